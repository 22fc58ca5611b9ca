#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), installs the sample OSPF
# configuration when the host has none, and runs the daemon in the
# foreground as root. The log filter is QUARNRTD_LOG (default: info).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

bash scripts/setup.sh

conf=/etc/quarnrtd/ospfv2.toml
if [ ! -e "$conf" ]; then
  $SUDO install -d -m 0755 /etc/quarnrtd
  $SUDO install -m 0644 etc/ospfv2.toml "$conf"
  echo "run: installed etc/ospfv2.toml as $conf"
fi

bin=build/release/quarnrtd
export QUARNRTD_LOG="${QUARNRTD_LOG:-info}"
exec $SUDO env QUARNRTD_LOG="$QUARNRTD_LOG" ${QUARNRTD_LOG_STYLE:+QUARNRTD_LOG_STYLE="$QUARNRTD_LOG_STYLE"} "$bin"
