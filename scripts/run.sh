#!/usr/bin/env bash
# Sets up, builds and runs the engine with its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/brenic-ccache}
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)"
if [ -x build/normal/host/BrenicEngine ]; then
  exec build/normal/host/BrenicEngine "$@"
fi
echo "Built everything; the engine program (BrenicEngine) is not there yet."
