#!/usr/bin/env bash
# Layers only look down. Fails (exit 1, one line per offending include)
# when:
#   - a library folder (base/, bufrw/, netlink/, packet/) includes from src/;
#   - the RIB (src/rib/) or the OS layer (src/os/) includes the OSPF code;
#   - the loop's machinery (src/core/) includes anything of the daemon
#     outside it, or the OS layer (src/os/) anything but src/core/ and
#     itself: the RIB, the configuration, the protocols, the views and the
#     wiring all sit above them;
#   - a leaf of the OSPF wing (the LSA, the LSDB, SPF, the route paths)
#     includes the instance, src/ospf/ospf_inst.h;
#   - anything in src/ but the wiring (src/daemon/) includes the wiring:
#     it sits on top and drives everything else;
#   - the process record (src/system/) includes more than the libraries,
#     the loop's machinery, the OS layer and the configuration: the views
#     read it and the wiring drives it, so it stays below both;
#   - src/ holds source files beside its folders, beyond one pair (a .h
#     and a .cc of one name), or a file named after one of its folders.
# Reads only #include lines; run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# rule TEXT PATTERN FILES...: every include line of FILES matching PATTERN
# is a violation of the rule named by TEXT.
rule() {
  local text=$1 pattern=$2; shift 2
  local hits
  [ $# -gt 0 ] || return 0
  hits=$(grep -HnP "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$pattern" "$@" || true)
  if [ -n "$hits" ]; then
    echo "layering: $text" >&2
    printf '  %s\n' "$hits" >&2
    status=1
  fi
}

sources() { find "$@" -type f \( -name '*.h' -o -name '*.cc' \) 2>/dev/null | sort; }

mapfile -t libs < <(sources base bufrw netlink packet)
rule "a library folder includes the daemon (src/)" 'src/' "${libs[@]}"

mapfile -t lower < <(sources src/rib src/os)
rule "the RIB or the OS layer includes the OSPF code" 'src/ospf/' "${lower[@]}"

mapfile -t core < <(sources src/core)
rule "the loop's machinery (src/core/) includes the daemon above it" 'src/(?!core/)' "${core[@]}"

mapfile -t os_layer < <(sources src/os)
rule "the OS layer (src/os/) includes the daemon above it" 'src/(?!core/|os/)' "${os_layer[@]}"

mapfile -t leaves < <(find src/ospf -maxdepth 1 -type f \( -name 'lsa.*' -o -name 'ls_db*' -o -name 'spf*' \) \
  | sort; find src/ospf/route -type f -name 'path*' 2>/dev/null | sort)
rule "a leaf of the OSPF wing includes the instance" 'src/ospf/ospf_inst\.h' "${leaves[@]}"

mapfile -t below_wiring < <(sources src | grep -v '^src/daemon/')
rule "the wiring (src/daemon/) is included from below it" 'src/daemon/' "${below_wiring[@]}"

mapfile -t system_rec < <(sources src/system)
rule "the process record (src/system/) includes the daemon above it" 'src/(?!core/|os/|config/|system/)' "${system_rec[@]}"

# One pair is a .h and a .cc of one name; a file named after a folder
# beside it is a concern that moved into that folder and was left behind.
mapfile -t top < <(find src -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' \) | sort)
mapfile -t stems < <(printf '%s\n' "${top[@]}" | sed -n 's|^src/\(.*\)\.[^.]*$|\1|p' | sort -u)
if [ ${#stems[@]} -gt 1 ]; then
  echo "layering: src/ holds more than one file pair beside its folders" >&2
  printf '  %s\n' "${top[@]}" >&2
  status=1
fi
for stem in "${stems[@]}"; do
  if [ -d "src/$stem" ]; then
    echo "layering: src/$stem.* sits beside the folder src/$stem/" >&2
    status=1
  fi
done

[ $status -eq 0 ] && echo "layering: ok"
exit $status
