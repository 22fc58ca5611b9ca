#!/usr/bin/env bash
# Sets up, builds and runs every test: the layering check
# (scripts/check_layers.sh), unit and integration tests under ASan + UBSan,
# each benchmark once at its smallest sizes (scripts/bench_smoke.sh), and a
# short run of each fuzz target when clang is available.
# Each phase prints its time, and a table of them closes the run.
#
# The integration tests (tests/integration, one CTest entry per file) spend
# most of their time waiting on protocol timers in their own namespaces, so
# they run side by side, more of them at once than there are cores, the
# longest first; the unit tests and fuzz runs are bound by the CPU and run
# one per core, before and after them (beside them, they starve the
# integration tests' helpers on a two-core machine; so does a build). The
# fuzz runs are the tests labelled "fuzz", in build/asan when the set-up
# built them there, else in build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh
bash scripts/setup.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# What the tests may leave outside the clone: /etc, the scratch directories
# and network namespaces, listed before and after. Anything new is printed;
# something new in /etc fails the run. FRR's own runtime directory
# (/var/tmp/frr, made by its daemons' first start) is the package's; what
# the tests' FRR daemons put in it is listed.
outside() {
  { find /etc /tmp /var/tmp /var/tmp/frr /run/netns -maxdepth 1 -mindepth 1; find /etc -mindepth 2; } 2>/dev/null |
    grep -vx /var/tmp/frr | LC_ALL=C sort
}
outside >"$QUARNRTD_PHASES.outside"
# The tests put this run's tag in the names of the namespaces and scratch
# directories they make (tests/integration/nsutil.py), so that what a test
# killed at its time limit left is known as ours even on a host where
# other runs make namespaces of their own.
QUARNRTD_RUN_TAG=${QUARNRTD_RUN_TAG:-t$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')}
export QUARNRTD_RUN_TAG
ours_left() {
  { find /run/netns /tmp /var/tmp -maxdepth 1 -mindepth 1; } 2>/dev/null |
    grep -E "/(qmain|qlab|quarnrtd-itest)$QUARNRTD_RUN_TAG-" || true
}
# Lists what is new outside the clone; fails on anything new in /etc and
# on what this run made and left (namespaces, scratch directories), which
# it removes, with the processes still running in or for it.
left_nothing() {
  local new ours rc=0 p
  new=$(outside | LC_ALL=C comm -13 "$QUARNRTD_PHASES.outside" - | grep -v "^$QUARNRTD_PHASES" || true)
  rm -f "$QUARNRTD_PHASES.outside"
  ours=$(ours_left)
  if [ -n "$new" ]; then
    echo "the tests left these outside the clone:"
    echo "$new"
    grep -q "^/etc/" <<<"$new" && rc=1
  fi
  if [ -n "$ours" ]; then
    echo "this run's tests made these and left them (now removed):"
    echo "$ours"
    for p in $(pgrep -f "(qlab|qmain)$QUARNRTD_RUN_TAG-" || true); do kill -9 "$p" 2>/dev/null || true; done
    while read -r p; do
      case $p in
        /run/netns/*)
          ip netns pids "${p##*/}" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
          ip netns del "${p##*/}" 2>/dev/null || true ;;
        *) rm -rf "$p" ;;
      esac
    done <<<"$ours"
    rc=1
  fi
  return $rc
}

jobs=$(nproc)
itest_jobs=$(( jobs > 6 ? jobs : 6 ))
fuzz_dir=
if [ -n "$(ctest --test-dir build/asan -N -L fuzz | grep -E '^ +Test +#')" ]; then
  fuzz_dir=build/asan
elif [ -d build/fuzz ]; then
  fuzz_dir=build/fuzz
fi
status=0
phase layering bash scripts/check_layers.sh || status=1
phase unit-tests ctest --test-dir build/asan --output-on-failure -j "$jobs" -E '^py_' -LE fuzz || status=1
# Each benchmark binary once at its smallest sizes, so that one that aborts
# or reports an error fails the run; bound by the CPU and the kernel's
# routing lock, so not beside the integration tests.
phase bench-smoke bash scripts/bench_smoke.sh || status=1
phase integration-tests ctest --test-dir build/asan --output-on-failure -j "$itest_jobs" -R '^py_' || status=1
if [ -n "$fuzz_dir" ]; then
  phase fuzz-smoke ctest --test-dir "$fuzz_dir" --output-on-failure -j "$jobs" -L fuzz || status=1
fi
phase leftovers left_nothing || status=1
phase_table
exit $status
