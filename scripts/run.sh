#!/usr/bin/env bash
# Sets up, builds and runs the engine with its defaults. Builds only what runs: the engine, the
# camera module and its PipeWire host. Everything of the set-up and the build goes to standard
# error, so standard output carries the engine's own lines alone (run.sh | a JSON reader).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${BRENIC_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/brenic-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
{
  bash scripts/setup.sh
  cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/normal -j "$JOBS" --target BrenicEngine BrenicVCam brenic-vcam-host
} >&2
exec build/normal/host/BrenicEngine "$@"
