# Times the phases of a set-up or test run, so that a slow phase is seen at
# once. Sourced by setup.sh and test.sh.
#
#   phase NAME CMD...   runs CMD, prints "phase NAME: N s" and records the
#                       line in $QUARNRTD_PHASES (a file the outermost script
#                       creates), keeping CMD's exit status; CMD runs in a
#                       subshell under set -e
#   phase_table         prints every recorded phase, their sum and the
#                       time since the record was created (phases that ran
#                       side by side make the sum exceed it)
#
# The first script to source this file owns the record and removes it.
phases_owner=false
if [ -z "${QUARNRTD_PHASES:-}" ]; then
  QUARNRTD_PHASES=$(mktemp "${TMPDIR:-/tmp}/quarnrtd-phases.XXXXXX")
  QUARNRTD_PHASES_START=$(date +%s)
  export QUARNRTD_PHASES QUARNRTD_PHASES_START
  phases_owner=true
  trap 'rm -f "$QUARNRTD_PHASES"' EXIT
fi

phase() {
  local name=$1; shift
  local start=$SECONDS rc
  # A subshell outside any "||" context, so that set -e still stops CMD at
  # its first failing step.
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  local took=$((SECONDS - start))
  printf '%-22s %5d s%s\n' "$name" "$took" "$([ $rc -eq 0 ] || echo "  (exit $rc)")" >>"$QUARNRTD_PHASES"
  echo "phase $name: $took s$([ $rc -eq 0 ] || echo " (exit $rc)")"
  return $rc
}

phase_table() {
  echo "---- phases"
  cat "$QUARNRTD_PHASES"
  awk '{ s += $2 } END { printf "%-22s %5d s\n", "total", s }' "$QUARNRTD_PHASES"
  printf '%-22s %5d s\n' wall $(($(date +%s) - QUARNRTD_PHASES_START))
}
