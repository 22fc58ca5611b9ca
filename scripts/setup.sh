#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing) and builds:
#   build/release  the daemon (-O2) and the benchmarks
#   build/asan     the unit and integration tests under ASan + UBSan
#   build/fuzz     the libFuzzer targets, when clang is available
# Under CI=true only what the test run uses is built: the release tree gives
# the daemon that the integration tests run, but no benchmark, and the
# sanitizer trees are compiled without optimisation (half the compile time;
# the tests and fuzz smoke runs are short). Each phase prints its time.
# ccache, when installed, caches the compiles of every tree, also across
# clones of the repository at other paths.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh

packages=(cmake ninja-build g++ make pkg-config ccache libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev iproute2 clang-14 libclang-rt-14-dev
          python3 python3-pytest socat curl tcpdump procps frr bird2)

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # frr and bird2 are only test peers: keep their services from starting.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  $SUDO rm -f /usr/sbin/policy-rc.d
}
phase packages install_packages

jobs=$(nproc)
ci=false
[ "${CI:-}" = true ] && ci=true
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
fi
# Optimisation of the sanitizer trees.
san_opt=-O1
$ci && san_opt=-O0

# build DIR TARGET|all CMAKE-OPTIONS...: configures (again, so changed
# options take effect) and builds.
build() {
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  if [ "$target" = all ]; then
    cmake --build "$dir" -j "$jobs"
  else
    cmake --build "$dir" -j "$jobs" --target "$target"
  fi
}

release_target=all
$ci && release_target=quarnrtd
phase build-release build build/release "$release_target" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DQUARNRTD_TESTS=OFF -DQUARNRTD_BENCH=ON
phase build-asan build build/asan all -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="$san_opt -g" -DQUARNRTD_SANITIZE=ON
if command -v clang++-14 >/dev/null 2>&1; then
  phase build-fuzz build build/fuzz all -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$san_opt -g" -DCMAKE_CXX_COMPILER=clang++-14 -DQUARNRTD_FUZZ=ON
fi
if $phases_owner; then phase_table; fi
