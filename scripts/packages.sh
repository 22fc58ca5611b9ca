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
# without one, ours is removed. Debian also enables a package's services
# for the next boot when it installs it: those of the packages installed
# here are disabled again (systemd units and init scripts), so that FRR's
# zebra, say, does not start with the host. Packages that were installed
# before keep their services as the host has them.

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
  # Also after a failed installation: some of the packages may be in.
  disable_services "${missing[@]}"
  if [ -n "$saved" ]; then
    $sudo mv -f "$saved/policy-rc.d" "$prc"
    rm -rf "$saved"
  else
    $sudo rm -f "$prc"
  fi
  return $rc
}

# Disables, for the next boot, the services that the packages PKG... (just
# installed) ship: their systemd units (not templates) and init scripts.
# A service that cannot be disabled is named, with the command to do it.
disable_services() {
  local sudo= p f unit
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  for p in "$@"; do
    while IFS= read -r f; do
      case "$f" in
        /lib/systemd/system/*@.service | /usr/lib/systemd/system/*@.service) ;;
        /lib/systemd/system/*.service | /usr/lib/systemd/system/*.service)
          unit=${f##*/}
          # Works on the unit files alone: no running systemd is needed.
          if command -v systemctl >/dev/null 2>&1; then
            $sudo systemctl disable "$unit" >/dev/null 2>&1 ||
              echo "setup: could not disable $unit; disable it with: systemctl disable $unit" >&2
          fi
          ;;
        /etc/init.d/?*)
          unit=${f##*/}
          if command -v update-rc.d >/dev/null 2>&1; then
            $sudo update-rc.d "$unit" disable >/dev/null 2>&1 ||
              echo "setup: could not disable the init script $unit; disable it with: update-rc.d $unit disable" >&2
          fi
          ;;
      esac
    done < <(dpkg-query -L "$p" 2>/dev/null || true)
  done
}
