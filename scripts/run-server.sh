#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the server; arguments go to tarn-server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
if [ -x build/tools/server/tarn-server ]; then
  exec build/tools/server/tarn-server "$@"
fi
echo "tarn-server is not part of this build yet: the libraries were built in build/." >&2
