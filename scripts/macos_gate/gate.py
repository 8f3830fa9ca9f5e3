#!/usr/bin/env python3
"""Compiles every translation unit of the project for macOS (arm64 and x86_64)
with Zig's clang, its bundled macOS headers and libc++, to catch what does not
build on a Mac before a Mac sees it. Only compile-checks; nothing is linked.

Each file's defines, include folders, language standard and warnings come from
CMake's compile_commands.json. Third-party headers come from Debian's packages
through a small folder of links that holds only those libraries, never the C
library's own headers; Boost is 1.81, the Mac build's, unpacked from Debian's
libboost1.81-dev by scripts/setup.sh. The macOS halves (*_darwin.cpp), which
CMake lists only on Apple, are compiled with the flags of their Linux sibling.
The Windows files (*_windows.cpp, support/win32.cpp) are never for macOS: the
Linux configuration does not list them, and they are left out should it.

The targets are those of the Mac build: macOS 11.0 as the oldest system, with
Apple's availability annotations on (Zig switches libc++'s off), so a call that
macOS 11 lacks, in the C library or in libc++, fails here as on a Mac.

The program's files are compiled for both targets, as it ships for both; the
tools, tests, benchmarks and fuzz targets for the first one only, as nothing in
them differs between the two processors (the hosted workflow builds and runs
them on both).

A file+target that compiled once is not compiled again until the file, its
flags, a project header it includes, the linked header set or this script
changes.
"""

import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# The oldest macOS the bundle runs on (CMAKE_OSX_DEPLOYMENT_TARGET). The first
# target checks every file, the others only the program's (PROGRAM_DIR).
TARGETS = {"aarch64-macos.11.0": "arm64", "x86_64-macos.11.0": "amd64"}
PROGRAM_DIR = "src"
SOURCE_DIRS = ["src", "tools", "tests", "bench", "fuzz"]
# zig c++ defines this, which hides what libc++ on an older macOS lacks.
GATE_DEFINES = ["-U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS"]
# Warnings only GCC knows; clang would reject them under -Werror.
GCC_ONLY = {"-Wno-tsan"}


def multiarch_dirs():
    return sorted(glob.glob("/usr/include/*-linux-gnu"))


def find_header(rel):
    for base in ["/usr/include"] + multiarch_dirs():
        p = os.path.join(base, rel)
        if os.path.exists(p):
            return p
    return None


def link(src, dst):
    if os.path.lexists(dst):
        if os.path.islink(dst) and os.readlink(dst) == src:
            return
        os.remove(dst)
    os.symlink(src, dst)


def make_include_dir(path, boost):
    """The third-party headers, one link each; returns what was linked."""
    os.makedirs(path, exist_ok=True)
    version = os.path.join(boost, "version.hpp")
    if not os.path.exists(version):
        sys.exit(f"macOS gate: Boost 1.81's headers are missing in {boost} (run: bash scripts/setup.sh test)")
    link(boost, os.path.join(path, "boost"))
    with open(version, "rb") as f:
        linked = [boost + "@" + hashlib.sha256(f.read()).hexdigest()]
    required = ["nlohmann", "spdlog", "fmt", "re2", "curl", "gtest", "gmock",
                "freetype2/ft2build.h", "freetype2/freetype", "zlib.h", "zconf.h", "zint.h", "qrencode.h"]
    optional = ["benchmark"]
    required.append("cups")  # the print system's client headers (libcups2-dev)
    for rel in required + optional:
        src = find_header(rel)
        if src is None:
            if rel in required:
                sys.exit(f"macOS gate: the headers of '{rel}' are missing (run: bash scripts/setup.sh test)")
            continue
        link(src, os.path.join(path, os.path.basename(rel)))
        linked.append(src)
    # OpenSSL keeps its configuration headers in the multiarch folder.
    ssl = os.path.join(path, "openssl")
    os.makedirs(ssl, exist_ok=True)
    parts = [d for d in ["/usr/include/openssl"] + [m + "/openssl" for m in multiarch_dirs()] if os.path.isdir(d)]
    if not parts:
        sys.exit("macOS gate: the OpenSSL headers are missing (run: bash scripts/setup.sh test)")
    for d in parts:
        for name in sorted(os.listdir(d)):
            link(os.path.join(d, name), os.path.join(ssl, name))
            linked.append(os.path.join(d, name))
    return linked


def under(path, roots):
    real = os.path.realpath(path)
    return any(real == r or real.startswith(r + os.sep) for r in roots)


def gate_flags(args, roots, arch):
    """The flags of one compile command that matter for a macOS compile."""
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        nxt = args[i + 1] if i + 1 < len(args) else ""
        if a in ("-I", "-isystem", "-iquote", "-include"):
            # Only the project's own folders; system folders would bring glibc.
            if under(nxt, roots):
                out += [a, nxt]
            i += 2
            continue
        if a.startswith("-I"):
            if under(a[2:], roots):
                out.append(a)
        elif a.startswith("-DZENDOOR_OS="):
            out.append('-DZENDOOR_OS="darwin"')
        elif a.startswith("-DZENDOOR_ARCH="):
            out.append(f'-DZENDOOR_ARCH="{arch}"')
        elif a.startswith(("-D", "-U", "-std=")):
            out.append(a)
        elif a.startswith("-W") and not a.startswith("-Wl,") and a not in GCC_ONLY:
            out.append(a)
        i += 1
    return out


def command_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def project_files(root, pattern):
    found = []
    for d in SOURCE_DIRS:
        found += glob.glob(os.path.join(root, d, "**", pattern), recursive=True)
    return sorted(f for f in found if "node_modules" not in f)


def windows_only(path):
    name = os.path.basename(path)
    return name.endswith("_windows.cpp") or name == "win32.cpp"


def units(root, build):
    """(source, flags) for every unit CMake knows, plus the macOS halves."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = json.load(f)
    roots = [os.path.realpath(root), os.path.realpath(build)]
    known = {}
    for e in db:
        src = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
        if windows_only(src):
            continue
        if under(src, [roots[0]]) and os.path.exists(src):
            known.setdefault(src, command_args(e))
    result = dict(known)
    for darwin in project_files(root, "*_darwin.cpp"):
        darwin = os.path.realpath(darwin)
        if darwin in result:
            continue
        folder, name = os.path.split(darwin)
        stem = name[: -len("_darwin.cpp")]
        sibling = os.path.join(folder, stem + "_linux.cpp")
        if sibling not in known:
            same = sorted(s for s in known if os.path.dirname(s) == folder)
            sibling = same[0] if same else None
        if sibling is None:
            sys.exit(f"macOS gate: no unit beside {os.path.relpath(darwin, root)} to take its flags from")
        result[darwin] = known[sibling]
    return result, roots


def tree_key(zig_version, linked):
    """What every stamp depends on; the project headers a file includes are
    checked per stamp (see Stamps)."""
    h = hashlib.sha256()
    h.update(zig_version.encode())
    with open(__file__, "rb") as f:
        h.update(f.read())
    for p in linked:
        h.update(p.encode())
    return h.hexdigest()


class Stamps:
    """One file per file+target that compiled, named by its flags and content,
    holding the project headers the compile read with their hashes: the stamp
    holds while each of them is unchanged. Paths are kept without the clone's
    folder, so a fresh clone of the same tree skips what passed before."""

    def __init__(self, folder, root, build):
        self.folder, self.root, self.build = folder, root, build
        self.hashes = {}

    def placeless(self, text):
        return text.replace(self.build, "<build>").replace(self.root, "<root>")

    def placed(self, text):
        return text.replace("<build>", self.build).replace("<root>", self.root)

    def digest(self, path):
        # Threads may hash the same header twice; the result is the same.
        if path not in self.hashes:
            try:
                with open(path, "rb") as f:
                    self.hashes[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.hashes[path] = ""
        return self.hashes[path]

    def holds(self, stamp):
        try:
            with open(stamp) as f:
                deps = json.load(f)
        except (OSError, ValueError):
            return False
        if not isinstance(deps, dict) or not all(self.digest(self.placed(p)) == h for p, h in deps.items()):
            return False
        os.utime(stamp)  # in use: not old (see the clean-up below)
        return True

    def write(self, stamp, depfile, skip):
        """Records the compile's project headers (in SOURCE_DIRS, or made by the
        build) from its depfile; Zig's and the linked third-party headers, under
        skip, are covered by the tree key."""
        with open(depfile) as f:
            text = f.read().replace("\\\n", " ")
        paths = shlex.split(text.split(":", 1)[1]) if ":" in text else []
        def inside(p, folder):  # as named, not through links: the linked folder
            return p.startswith(folder + os.sep)  # points into the clone
        mine = [os.path.join(self.root, d) for d in SOURCE_DIRS] + [self.build]
        deps = {}
        for p in paths[1:]:  # the first is the source itself
            p = os.path.normpath(os.path.join(self.root, p))
            if any(inside(p, d) for d in mine) and not inside(p, skip):
                deps[self.placeless(p)] = self.digest(p)
        tmp = stamp + ".tmp"
        with open(tmp, "w") as f:
            json.dump(deps, f)
        os.replace(tmp, stamp)


def driver_flags(zig, target, scratch, env, cwd):
    """The flags zig c++ hands its clang for a target: macOS headers, libc++.

    zig c++ cannot stop after the syntax check (it insists on an object file),
    so the gate asks it once per target how it calls clang and then runs
    `zig clang -fsyntax-only` with the same flags, skipping code generation.
    Zig names its folders relative to the working folder: compile from cwd too.
    """
    probe = os.path.join(scratch, "probe.cpp")
    with open(probe, "w") as f:
        f.write("int probe() { return 0; }\n")
    r = subprocess.run([zig, "c++", "-target", target, "-c", probe, "-o", probe + ".o"],
                       capture_output=True, text=True, env=dict(env, ZIG_VERBOSE_CC="1"), cwd=cwd)
    for line in (r.stderr + r.stdout).splitlines():
        args = shlex.split(line)
        if len(args) > 2 and args[1] == "clang" and probe in args:
            break
    else:
        sys.exit(f"macOS gate: cannot read how zig calls clang for {target}:\n{r.stderr}")
    out = []
    i = 2
    while i < len(args):
        a = args[i]
        if a in ("-MF", "-o"):
            i += 2
            continue
        if a not in (probe, "-MD", "-MV", "-c"):
            out.append(a)
        i += 1
    return [args[0], "clang"] + out


def stamps_folder():
    """Outside the clone, so a fresh clone of the same tree (as CI makes) skips
    what already passed on this machine."""
    folder = os.environ.get("ZENDOOR_MACGATE_STAMPS") or os.path.join(
        os.path.expanduser("~"), ".cache", "kovra-zendoor", "macos-gate")
    os.makedirs(folder, exist_ok=True)
    return folder


def first_error(text):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if "error:" in line:
            return "\n".join(lines[i : i + 4])
    return "\n".join(lines[:4]) or "(no output)"


def prepare():
    """The options both checks take, the folders, Zig and its version, and the
    linked header folder: (opt, root, build, zig, zig_version, linked)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--zig", required=True)
    ap.add_argument("--root", default=".")
    ap.add_argument("--build", default="build-macgate")
    ap.add_argument("--boost", required=True, help="the boost folder of the Mac build's Boost headers")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)) or 4)
    ap.add_argument("--without-program", action="store_true",
                    help="leave the program's files to the link check, which compiles them in full")
    opt = ap.parse_args()
    root, build = os.path.realpath(opt.root), os.path.realpath(opt.build)
    zig = os.path.realpath(opt.zig)
    zig_version = subprocess.run([zig, "version"], capture_output=True, text=True, check=True).stdout.strip()
    linked = make_include_dir(os.path.join(build, "macos-include"), os.path.realpath(opt.boost))
    return opt, root, build, zig, zig_version, linked


def main():
    opt, root, build, zig, zig_version, linked = prepare()
    inc = os.path.join(build, "macos-include")
    sources, roots = units(root, build)
    record = Stamps(stamps_folder(), root, build)
    # Boost lies inside the clone: its place must not change the key either.
    key = tree_key(zig_version, [record.placeless(p) for p in linked])
    stamps = record.folder
    program = os.path.join(root, PROGRAM_DIR)
    primary = next(iter(TARGETS))
    env = dict(os.environ)
    env["ZIG_GLOBAL_CACHE_DIR"] = os.path.join(build, "zig-cache", "global")
    env["ZIG_LOCAL_CACHE_DIR"] = os.path.join(build, "zig-cache", "local")
    scratch = tempfile.mkdtemp(prefix="macgate-", dir=build)

    driver = {t: driver_flags(zig, t, scratch, env, root) for t in TARGETS}
    jobs = []
    for src, args in sorted(sources.items()):
        with open(src, "rb") as f:
            content = f.read()
        for target, arch in TARGETS.items():
            if target != primary and not under(src, [program]):
                continue
            if opt.without_program and under(src, [program]):
                continue
            flags = driver[target] + GATE_DEFINES + gate_flags(args, roots, arch) + ["-isystem", inc]
            stamp = hashlib.sha256(record.placeless("\0".join([key, src] + flags)).encode() + content).hexdigest()
            jobs.append((src, target, flags, os.path.join(stamps, stamp)))
    jobs = [j for j in jobs if not record.holds(j[3])]

    def compile_one(job):
        src, target, flags, stamp = job
        depfile = stamp + ".d"
        cmd = flags + ["-fno-color-diagnostics", "-fsyntax-only", "-MD", "-MF", depfile, src]
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=root)
        try:
            if r.returncode != 0:
                return (src, target, first_error(r.stderr + r.stdout))
            record.write(stamp, depfile, inc)
            return None
        finally:
            if os.path.exists(depfile):
                os.remove(depfile)

    which = "the program's left to the link check" if opt.without_program else f"the program's for {len(TARGETS)} targets"
    print(f"macOS gate: {len(sources)} files, {which}, {len(jobs)} to compile", flush=True)
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opt.jobs)) as pool:
        for res in pool.map(compile_one, jobs):
            if res:
                failures.append(res)
    shutil.rmtree(scratch, ignore_errors=True)
    # Stamps older than a month only take room.
    old = time.time() - 30 * 86400
    for name in os.listdir(stamps):
        path = os.path.join(stamps, name)
        if os.path.getmtime(path) < old:
            os.remove(path)
    for src, target, err in failures:
        print(f"macOS gate: {os.path.relpath(src, root)} does not compile for {target}:\n{err}\n", file=sys.stderr)
    if failures:
        print(f"macOS gate: {len(failures)} failed", file=sys.stderr)
        return 1
    print("macOS gate: all files compile for macOS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
