#!/usr/bin/env bash
# Installs 100,000 OSPF routes into the kernel of a fresh network namespace
# through the RIB and with `ip -batch`, side by side in one run, and checks
# that the RIB takes at most 1.5 times as long. Needs root.
#
#   scripts/bench_rib_install.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs root to create a network namespace" >&2
  exit 0
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
    -DQUARNRTD_TESTS=OFF -DQUARNRTD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j4 --target rib_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/rib_bench" --benchmark_filter='BM_InstallOspfRoutes' --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
for b in runs.values():
    if b.get("error_occurred"):
        print(f'{b["name"]}: {b.get("error_message")}')
        sys.exit(1)
rib = runs["BM_InstallOspfRoutesRib"]["real_time"]
ip = runs["BM_InstallOspfRoutesIpBatch"]["real_time"]
unit = runs["BM_InstallOspfRoutesRib"]["time_unit"]
ratio = rib / ip
print(f"100000 OSPF routes: RIB {rib:.0f} {unit}, ip -batch {ip:.0f} {unit}, ratio {ratio:.2f} (target <= 1.5)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
