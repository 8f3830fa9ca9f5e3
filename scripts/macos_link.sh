#!/usr/bin/env bash
# The macOS link check: links the program's own objects for aarch64-macos and
# x86_64-macos (macOS 11.0) against macOS 11's libcurl and libcups (text stubs
# from scripts/macos_gate/macos11/), Zig's libSystem and libc++. Fails naming
# each symbol macOS 11 lacks and the files that use it. The compile gate's
# set-up and configuration, with the link step in place of the compile check.
exec bash "$(dirname "$0")/macos_gate.sh" --link "$@"
