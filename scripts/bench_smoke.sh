#!/usr/bin/env bash
# Runs every benchmark binary of BENCH_DIR (default build/release/bench)
# once, each benchmark at its smallest size only and for one iteration
# (unless the benchmark fixes its own count), so that a benchmark that
# aborts, crashes, hangs or reports an error is caught without paying for
# its measurements. The figures it prints are not measurements.
#
# A family is a benchmark's name with its numeric arguments taken out
# (BM_Foo/bar/1000 and BM_Foo/bar/100000 are one, and so are
# BM_X/n:100/order:3 and BM_X/n:200/order:0); of each family only the case
# with the smallest arguments, compared in order, runs. Prints a line per binary with its time and fails when a binary
# exits non-zero (an abort, a crash, a timeout: each binary gets
# BENCH_SMOKE_TIMEOUT seconds, 300 by default), lists no case, leaves a
# chosen case unreported, or a case reports an error. A case that skips
# itself (its error message starts with "SKIPPED:", as the kernel
# benchmarks do without root) is reported as skipped and does not fail the
# run; as root those benchmarks fail instead when they cannot set up.
set -uo pipefail

if [ $# -gt 1 ]; then
  echo "usage: scripts/bench_smoke.sh [BENCH_DIR]" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  dir=$(cd "$1" 2>/dev/null && pwd) || { echo "bench smoke: no directory $1" >&2; exit 2; }
else
  dir=$(cd "$(dirname "$0")/.." && pwd)/build/release/bench
fi
limit=${BENCH_SMOKE_TIMEOUT:-300}

mapfile -t bins < <(find -L "$dir" -maxdepth 1 -type f -name '*_bench' -perm -u+x 2>/dev/null | sort)
if [ ${#bins[@]} -eq 0 ]; then
  echo "bench smoke: FAIL: no benchmark binary (*_bench) in $dir" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# select LIST: the anchored filter of each family's smallest case, then
# the chosen names, one a line.
select_cases() {
  python3 - "$1" <<'PY'
import re, sys

# Components that are run options rather than arguments.
option = re.compile(r"(iterations|repeats|threads):\d+|(min_time|min_warmup_time):[0-9.eE+-]+"
                    r"|manual_time|real_time|process_time")
# Components that carry arguments: 1000, n:1000, 10x10.
size = re.compile(r"(?:[A-Za-z_]\w*:)?\d+(?:x\d+)*")
chosen = {}
order = []
for name in open(sys.argv[1]).read().split():
    parts = name.split("/")
    key, args = [parts[0]], []
    for p in parts[1:]:
        if not option.fullmatch(p) and size.fullmatch(p):
            key.append(re.sub(r"\d+", "#", p))
            args += [int(d) for d in re.findall(r"\d+", p)]
        else:
            key.append(p)
    key = "/".join(key)
    if key not in chosen:
        order.append(key)
        chosen[key] = (args, name)
    elif args < chosen[key][0]:
        chosen[key] = (args, name)
names = [chosen[k][1] for k in order]
# Google Benchmark reads the filter as an extended regular expression.
ere = lambda s: re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", s)
print("^(" + "|".join(ere(n) for n in names) + ")$")
print("\n".join(names))
PY
}

# check JSON CHOSEN: one line per case that errored or skipped ("error
# NAME: MESSAGE", "skip NAME: MESSAGE", "missing NAME"); exit 1 on any
# error or missing case, 0 otherwise.
check_results() {
  python3 - "$1" "$2" <<'PY'
import json, sys

try:
    runs = json.load(open(sys.argv[1]))["benchmarks"]
except (OSError, ValueError, KeyError) as e:
    print(f"error: no readable results ({e})")
    sys.exit(1)
chosen = open(sys.argv[2]).read().split()
seen = {r.get("run_name", r["name"]) for r in runs} | {r["name"] for r in runs}
bad = False
for r in runs:
    if not r.get("error_occurred"):
        continue
    msg = r.get("error_message", "")
    if msg.startswith("SKIPPED:"):
        print(f"skip {r['name']}: {msg[len('SKIPPED:'):].strip()}")
    else:
        print(f"error {r['name']}: {msg}")
        bad = True
for n in chosen:
    if n not in seen:
        print(f"missing {n}")
        bad = True
sys.exit(1 if bad else 0)
PY
}

failed=0
skipped=0
skipped_cases=0
start=$EPOCHREALTIME
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  t0=$EPOCHREALTIME
  log=$work/$name.log
  json=$work/$name.json
  list=$work/$name.list
  status=ok
  detail=
  notes=
  if ! timeout -k 10 60 "$bin" --benchmark_list_tests=true >"$list" 2>"$log"; then
    status=FAIL detail="listing its cases failed"
  elif ! [ -s "$list" ]; then
    status=FAIL detail="no benchmark cases"
  elif ! select_cases "$list" >"$work/$name.sel"; then
    status=FAIL detail="choosing its cases failed"
  else
    filter=$(head -n 1 "$work/$name.sel")
    tail -n +2 "$work/$name.sel" >"$work/$name.chosen"
    cases=$(wc -l <"$work/$name.chosen")
    # Google Benchmark 1.7.1 reads the minimum time as plain seconds (no
    # suffix); 0 stops after the first iteration.
    timeout -k 10 "$limit" "$bin" --benchmark_filter="$filter" --benchmark_min_time=0 \
      --benchmark_out="$json" --benchmark_out_format=json >"$log" 2>&1
    rc=$?
    notes=$(check_results "$json" "$work/$name.chosen")
    bad=$?
    nskip=$(grep -c '^skip ' <<<"$notes")
    skipped_cases=$((skipped_cases + nskip))
    if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
      status=FAIL detail="timed out after ${limit} s"
    elif [ $rc -ne 0 ]; then
      status=FAIL detail="exit status $rc"
    elif [ $bad -ne 0 ]; then
      status=FAIL detail="a case failed"
    elif [ "$nskip" -eq "$cases" ]; then
      status=SKIP detail="$cases of $cases cases skipped"
    elif [ "$nskip" -gt 0 ]; then
      status=ok detail="$cases cases, $nskip skipped"
    elif [ "$cases" -eq 1 ]; then
      detail="1 case"
    else
      detail="$cases cases"
    fi
  fi
  secs=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  printf '%-4s  %-22s %7s s  %s\n' "$status" "$name" "$secs" "$detail"
  [ -n "$notes" ] && sed 's/^/        /' <<<"$notes"
  case $status in
    FAIL)
      failed=$((failed + 1))
      if [ -s "$log" ]; then
        echo "        last lines of its output:"
        tail -n 15 "$log" | sed 's/^/        | /'
      fi
      ;;
    SKIP) skipped=$((skipped + 1)) ;;
  esac
done
total=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
echo "bench smoke: ${#bins[@]} binaries, $failed failed, $skipped skipped whole;" \
  "$skipped_cases cases skipped; $total s"
[ $failed -eq 0 ]
