#!/usr/bin/env python3
"""The macOS link check: links the program's own objects for aarch64-macos.11.0
and x86_64-macos.11.0 against what macOS 11 offers, so a call that macOS 11
lacks fails here instead of stopping the program at launch there ("Symbol not
found" from dyld).

libcurl and libcups come from the system on a Mac, and the SDK's headers carry
no availability marks for them: a current SDK links any call its headers
declare. Here they are text stubs (.tbd) made from macos11/*.exports, the
symbols macOS 11.3's libraries export. libSystem and libc++ are Zig's (for
macOS 11). The statically linked libraries (OpenSSL, RE2, fmt, spdlog) are
stubbed from the objects' own undefined symbols, by library: a C symbol only
when Debian's libcrypto/libssl export it, a C++ symbol only when its outermost
namespace is the library's. So a curl or cups symbol can never land in one of
those stubs, and anything else the objects need must come from libSystem or
libc++.

The objects are compiled with the compile gate's flags (gate.py) and kept,
with the project headers each compile read, outside the clone: a fresh clone
of the same tree compiles nothing again, and a link that passed with the same
objects and stubs is not repeated.
"""

import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import gate

# Zig's target -> the target's name in a text stub.
TARGETS = {"aarch64-macos.11.0": "arm64-macos", "x86_64-macos.11.0": "x86_64-macos"}
HERE = os.path.dirname(os.path.realpath(__file__))
EXPORTS = os.path.join(HERE, "macos11")
# C++ libraries linked statically, by their outermost namespace.
CXX_LIBS = {"re2": "re2", "fmt": "fmt", "spdlog": "spdlog"}
# C libraries linked statically (OpenSSL), by Debian's build of them.
C_LIBS = {"crypto": "libcrypto.so", "ssl": "libssl.so"}


def cache_folder():
    folder = os.environ.get("ZENDOOR_MACLINK_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "kovra-zendoor", "macos-link")
    os.makedirs(folder, exist_ok=True)
    return folder


def read_exports(path):
    """(install name, symbols) of one export list: the install name is the
    /usr/lib path on its first line, a symbol per line after the comments."""
    with open(path) as f:
        lines = [l.strip() for l in f]
    m = re.search(r"(/usr/lib/\S+\.dylib)", lines[0] if lines else "")
    if not m:
        sys.exit(f"macOS link check: {path} names no install name on its first line")
    return m.group(1), sorted({l for l in lines if l and not l.startswith("#")})


def tbd(install_name, symbols):
    """A text stub (tbd-version 4) exporting symbols for both targets."""
    targets = "[ " + ", ".join(TARGETS.values()) + " ]"
    names = ", ".join("'" + s + "'" for s in symbols)
    return ("--- !tapi-tbd\ntbd-version: 4\n"
            f"targets: {targets}\ninstall-name: '{install_name}'\n"
            "current-version: 0\ncompatibility-version: 0\n"
            f"exports:\n  - targets: {targets}\n    symbols: [ {names} ]\n...\n")


def undefined_symbols(path):
    """The external undefined symbols of a 64-bit Mach-O object."""
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != 0xFEEDFACF:
        sys.exit(f"macOS link check: {path} is no 64-bit Mach-O object")
    off = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, off)
        if cmd == 0x2:  # LC_SYMTAB
            symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", data, off + 8)
            found = set()
            for i in range(nsyms):
                strx, ntype, _, _, value = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
                # external (N_EXT), undefined (N_UNDF), not debug (N_STAB), not common
                if (ntype & 0xE0) == 0 and (ntype & 0x01) and (ntype & 0x0E) == 0 and value == 0:
                    end = data.index(b"\0", stroff + strx)
                    found.add(data[stroff + strx:end].decode())
            return found
        off += size
    return set()


def cxx_namespace(sym):
    """The outermost name of a mangled C++ symbol (Mach-O's extra '_' included),
    or None for C names, std and whatever this reading does not know."""
    if not sym.startswith("__Z"):
        return None
    s = sym[3:]
    # vtables, type info and names, VTTs, guard variables, thread-local wrappers
    if s[:2] in ("TV", "TI", "TS", "TT", "GV", "TW", "TH"):
        s = s[2:]
    elif s.startswith("Th"):  # this-adjusting thunk: Th <offset> _
        m = re.match(r"Thn?\d+_", s)
        s = s[m.end():] if m else ""
    elif s.startswith("Tv"):  # virtual thunk: Tv <offset> _ <offset> _
        m = re.match(r"Tvn?\d+_n?\d+_", s)
        s = s[m.end():] if m else ""
    if s.startswith("N"):
        s = re.sub(r"^N[rVK]*[RO]?", "", s)
    elif s.startswith("L"):
        s = s[1:]
    m = re.match(r"(\d+)", s)
    if not m:
        return None
    n = int(m.group(1))
    return s[m.end():m.end() + n]


def c_library_exports(name):
    """The functions and data a Debian shared library exports (Mach-O names)."""
    for d in ["/usr/lib"] + sorted(glob.glob("/usr/lib/*-linux-gnu")):
        path = os.path.join(d, name)
        if os.path.exists(path):
            out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                                 text=True, check=True).stdout
            return {"_" + l.split()[2].split("@")[0] for l in out.splitlines() if len(l.split()) >= 3}
    sys.exit(f"macOS link check: {name} is missing (run: bash scripts/setup.sh test)")


def static_stubs(undefined, c_exports):
    """The stubs of the statically linked libraries: library -> symbols."""
    stubs = {}
    for sym in sorted(undefined):
        ns = cxx_namespace(sym)
        lib = CXX_LIBS.get(ns) if ns else next((l for l, ex in c_exports.items() if sym in ex), None)
        if lib:
            stubs.setdefault(lib, []).append(sym)
    return stubs


def program_units(root, build):
    """(source, compile command) of each file the macOS program links: src/
    and what the build generates from it (the page's icon), the macOS halves
    in place of the others."""
    sources, roots = gate.units(root, build)
    program = [os.path.join(root, gate.PROGRAM_DIR), os.path.join(os.path.realpath(build), "generated")]
    return {s: a for s, a in sources.items()
            if gate.under(s, program) and not s.endswith("_linux.cpp")}, roots


def main():
    opt, root, build, zig, zig_version, linked = gate.prepare()
    inc = os.path.join(build, "macos-include")
    sources, roots = program_units(root, build)
    cache = cache_folder()
    record = gate.Stamps(cache, root, build)
    with open(__file__, "rb") as f:
        me = f.read()
    key = hashlib.sha256(gate.tree_key(zig_version, [record.placeless(p) for p in linked]).encode() + me).hexdigest()
    env = dict(os.environ)
    # Zig builds libc++ once per target into its global cache: kept outside the clone.
    env["ZIG_GLOBAL_CACHE_DIR"] = os.path.join(cache, "zig")
    env["ZIG_LOCAL_CACHE_DIR"] = os.path.join(build, "zig-cache", "link")
    work = os.path.join(build, "macos-link")
    os.makedirs(work, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="scratch-", dir=work)
    driver = {t: gate.driver_flags(zig, t, scratch, env, root) for t in TARGETS}

    # Objects: one per file and target, named by its flags and content like the
    # gate's stamps; the stamp beside it holds the project headers it read.
    objects = {t: {} for t in TARGETS}
    jobs = []
    for src, args in sorted(sources.items()):
        with open(src, "rb") as f:
            content = f.read()
        for target in TARGETS:
            arch = "arm64" if target.startswith("aarch64") else "amd64"
            flags = driver[target] + gate.GATE_DEFINES + gate.gate_flags(args, roots, arch) + ["-isystem", inc, "-g0"]
            stamp = os.path.join(cache, hashlib.sha256(
                record.placeless("\0".join([key, src] + flags)).encode() + content).hexdigest())
            objects[target][src] = stamp + ".o"
            if not (os.path.exists(stamp + ".o") and record.holds(stamp)):
                jobs.append((src, target, flags, stamp))
            else:
                os.utime(stamp + ".o")

    def compile_one(job):
        src, target, flags, stamp = job
        # Named per process: another clone's run may fill the same cache at once.
        depfile, tmp = f"{stamp}.{os.getpid()}.d", f"{stamp}.{os.getpid()}.o.tmp"
        cmd = flags + ["-fno-color-diagnostics", "-c", "-MD", "-MF", depfile, src, "-o", tmp]
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=root)
        try:
            if r.returncode != 0:
                return (src, target, gate.first_error(r.stderr + r.stdout))
            os.replace(tmp, stamp + ".o")
            record.write(stamp, depfile, inc)
            return None
        finally:
            for p in (depfile, tmp):
                if os.path.exists(p):
                    os.remove(p)

    print(f"macOS link check: {len(sources)} files of the program for {len(TARGETS)} targets, "
          f"{len(jobs)} to compile", flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opt.jobs)) as pool:
        failures = [r for r in pool.map(compile_one, jobs) if r]
    for src, target, err in failures:
        print(f"macOS link check: {os.path.relpath(src, root)} does not compile for {target}:\n{err}\n",
              file=sys.stderr)
    if failures:
        shutil.rmtree(scratch, ignore_errors=True)
        return 1

    system = [read_exports(p) for p in sorted(glob.glob(os.path.join(EXPORTS, "*.exports")))]
    c_exports = {lib: c_library_exports(name) for lib, name in C_LIBS.items()}
    failed = False
    for target in TARGETS:
        folder = os.path.join(work, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "obj"))
        # The objects under their sources' names, so the linker's messages name them.
        names, undefined, users = {}, set(), {}
        for src, obj in sorted(objects[target].items()):
            name = os.path.relpath(src, root).replace(os.sep, "__")[: -len(".cpp")] + ".o"
            names[name] = os.path.relpath(src, root)
            shutil.copyfile(obj, os.path.join(folder, "obj", name))
            for sym in undefined_symbols(obj):
                undefined.add(sym)
                users.setdefault(sym, []).append(os.path.relpath(src, root))
        stubs = [tbd(install, syms) for install, syms in system]
        stubs += [tbd(f"/zendoor-static/lib{lib}.dylib", syms)
                  for lib, syms in sorted(static_stubs(undefined, c_exports).items())]
        inputs = sorted(os.path.join(folder, "obj", n) for n in names)
        for i, text in enumerate(stubs):
            path = os.path.join(folder, f"stub{i}.tbd")
            with open(path, "w") as f:
                f.write(text)
            inputs.append(path)
        h = hashlib.sha256(f"{key}\0{target}".encode())
        for p in inputs:
            with open(p, "rb") as f:
                h.update(hashlib.sha256(f.read()).digest())
        passed = os.path.join(cache, "link-" + h.hexdigest())
        if os.path.exists(passed):
            os.utime(passed)
            print(f"macOS link check: {target}: links (as before)")
            continue
        r = subprocess.run([zig, "c++", "-target", target] + inputs + ["-o", os.path.join(folder, "kovra-zendoor")],
                           capture_output=True, text=True, env=env, cwd=root)
        if r.returncode == 0:
            open(passed, "w").close()
            print(f"macOS link check: {target}: links")
            continue
        failed = True
        missing = re.findall(r"undefined reference to symbol '([^']+)'", r.stderr)
        for sym in sorted(set(missing)):
            objs = ", ".join(f"{u} ({u.replace(os.sep, '__')[: -len('.cpp')]}.o)" for u in sorted(set(users.get(sym, []))))
            print(f"macOS link check: {target}: {sym} is not on macOS 11 (nor in a stub), "
                  f"needed by the object of {objs or 'an unknown file'}", file=sys.stderr)
        if not missing:
            print(f"macOS link check: {target}: the link failed:\n{r.stderr.strip()}", file=sys.stderr)
    shutil.rmtree(scratch, ignore_errors=True)
    # Objects and stamps older than a month only take room.
    old = time.time() - 30 * 86400
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        if os.path.isfile(path) and os.path.getmtime(path) < old:
            os.remove(path)
    if failed:
        print("macOS link check: the program would not start on macOS 11 (see above)", file=sys.stderr)
        return 1
    print("macOS link check: the program links for macOS 11 on both processors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
