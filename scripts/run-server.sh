#!/usr/bin/env bash
# Sets up the machine, builds the server and starts it; arguments go to tarn-server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target tarn-server
exec build/tools/server/tarn-server "$@"
