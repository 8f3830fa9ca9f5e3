#!/usr/bin/env bash
# The loopback addresses the tests use besides 127.0.0.1 (fake printers,
# devices and backoffices on 127.0.0.2 and up, and client addresses bound
# there), in one place: 127.0.0.2 to 127.0.0.63. Linux answers on all of
# 127.0.0.0/8 by itself; macOS has only 127.0.0.1 on lo0, so there each one is
# added as an alias (root; they last until the next restart). The macOS
# workflow runs this before the tests; on a developer's Mac: sudo bash scripts/loopback_aliases.sh
set -euo pipefail
first=2
last=63
if [ "$(uname -s)" != "Darwin" ]; then
  echo "loopback aliases: not needed here (127.0.0.0/8 is all local)"
  exit 0
fi
for n in $(seq "$first" "$last"); do
  ifconfig lo0 alias "127.0.0.$n" up
done
echo "loopback aliases: 127.0.0.$first to 127.0.0.$last on lo0"
