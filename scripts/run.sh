#!/usr/bin/env bash
# Builds the bridge and runs it in the foreground. Scans stay on loopback unless
# KOVRA_ZENDOOR_SCAN says otherwise: this project's machines never scan real networks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build
export KOVRA_ZENDOOR_SCAN="${KOVRA_ZENDOOR_SCAN:-127.0.0.1:9100}"
exec ./build/kovra-zendoor "$@"
