#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests under
# ASan + UBSan, and a short run of each fuzz target when clang is available.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" || status=1
if [ -d build/fuzz ]; then
  ctest --test-dir build/fuzz --output-on-failure -j "$(nproc)" || status=1
fi
exit $status
