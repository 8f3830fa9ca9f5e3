#!/usr/bin/env python3
"""Makes packaging/kovra-zendoor.icns, the macOS application icon, from
packaging/kovra-zendoor.svg: each size rendered to PNG by rsvg-convert
(librsvg2-bin, installed by `scripts/setup.sh test`) and packed into the icns
container (the magic "icns" and the file's length, then one chunk per size:
its four-letter type, its length with the 8-byte header, the PNG). Run it after
changing the SVG and commit both; the Mac build only copies the result.
"""

import os
import struct
import subprocess
import sys
import tempfile

# The chunk types that carry PNG data, and their pixel sizes (the @2x types
# are the Retina versions of the size below them).
CHUNKS = [
    ("icp4", 16), ("icp5", 32), ("ic11", 32), ("icp6", 64), ("ic12", 64),
    ("ic07", 128), ("ic08", 256), ("ic13", 256), ("ic09", 512), ("ic14", 512),
    ("ic10", 1024),
]


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    svg = os.path.join(root, "packaging", "kovra-zendoor.svg")
    out = os.path.join(root, "packaging", "kovra-zendoor.icns")
    rendered = {}
    with tempfile.TemporaryDirectory() as tmp:
        for _, size in CHUNKS:
            if size in rendered:
                continue
            png = os.path.join(tmp, f"{size}.png")
            subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", png, svg], check=True)
            with open(png, "rb") as f:
                rendered[size] = f.read()
    body = b"".join(kind.encode() + struct.pack(">I", 8 + len(rendered[size])) + rendered[size]
                    for kind, size in CHUNKS)
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
    print(f"{os.path.relpath(out, root)}: {8 + len(body)} bytes, {len(CHUNKS)} sizes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
