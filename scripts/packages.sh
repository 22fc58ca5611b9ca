# The Debian packages of each use, and their installation. Sourced by
# setup.sh and run.sh.
#
#   install_packages PKG...   installs those of PKG not installed yet (with
#                             sudo when not root); nothing else of the
#                             host changes
#
# Services of the packages installed (FRR and BIRD are only test peers) are
# kept from starting by a /usr/sbin/policy-rc.d that denies them while
# apt-get runs. A policy-rc.d the host already had is put back as it was
# (content, mode, owner, times), whether the installation succeeds or not;
# without one, ours is removed.

# What building the daemon needs.
PACKAGES_BUILD=(cmake ninja-build g++ make pkg-config ccache libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
                iproute2)
# What the tests, fuzz targets and benchmarks add: their libraries,
# clang for libFuzzer, lld to link the CI run's sanitizer tree, and the
# peers and tools of the network labs.
PACKAGES_TEST=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev lld python3 python3-pytest socat
               curl tcpdump procps frr bird2)
# What the run script's lab adds: its FRR peer, and curl for the views.
PACKAGES_LAB=(frr procps curl)

install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  local prc=/usr/sbin/policy-rc.d saved=
  if [ -e "$prc" ] || [ -L "$prc" ]; then
    saved=$(mktemp -d "${TMPDIR:-/tmp}/quarnrtd-policy.XXXXXX")
    $sudo cp -a "$prc" "$saved/policy-rc.d"
  fi
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$prc.quarnrtd" >/dev/null
  $sudo chmod 0755 "$prc.quarnrtd"
  $sudo mv -f "$prc.quarnrtd" "$prc"
  local rc=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
  if [ -n "$saved" ]; then
    $sudo mv -f "$saved/policy-rc.d" "$prc"
    rm -rf "$saved"
  else
    $sudo rm -f "$prc"
  fi
  return $rc
}
