#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing) and builds:
#   build/release  the daemon (-O2) and the benchmarks
#   build/asan     the unit and integration tests under ASan + UBSan
#   build/fuzz     the libFuzzer targets, when clang is available
# With --daemon only what building the daemon needs is installed, and only
# the daemon of build/release is built (what scripts/run.sh uses).
# Under CI=true only what the test run uses is built: the release tree gives
# the daemon that the integration tests run and the benchmarks that
# scripts/bench_smoke.sh runs once each (built with clang when it is
# installed, for its precompiled headers); the asan tree
# builds its tests but not a daemon of its own, with one CTest entry per unit
# test binary; the sanitizer trees are compiled without optimisation (half
# the compile time; the tests and fuzz smoke runs are short) and with line
# tables only as debug information (stack traces keep file and line; the
# objects and the link shrink); when clang is installed the asan tree is
# built with clang and holds the fuzz targets too, so the code is compiled
# once for both (there is no build/fuzz), linked with lld. Each phase prints
# its time.
# ccache, when installed, caches the compiles of every tree, also across
# clones of the repository at other paths, except those that read a
# precompiled header (clang trees), which are reused only in the tree that
# made them: the header's image holds its tree's paths. Nothing of the host
# changes but the packages installed (scripts/packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh
source scripts/packages.sh

daemon_only=false
case "${1:-}" in
  --daemon) daemon_only=true ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--daemon]" >&2; exit 2 ;;
esac

if $daemon_only; then
  phase packages install_packages "${PACKAGES_BUILD[@]}"
else
  phase packages install_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_TEST[@]}"
fi

jobs=$(nproc)
ci=false
[ "${CI:-}" = true ] && ci=true
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  # The clang trees precompile their common headers; ccache caches the
  # compiles that read such a header only when told to trust its contents
  # over its times and macros.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # A CI machine's cache is mostly cold: depend mode takes the headers
  # from the compiler's dependency file instead of running the
  # preprocessor once more before each compile that misses.
  $ci && export CCACHE_DEPEND=true
fi
# Optimisation and debug information of the sanitizer trees.
san_flags="-O1 -g"
$ci && san_flags="-O0 -g1"

# build DIR "TARGET..."|all CMAKE-OPTIONS...: configures (again, so changed
# options take effect) and builds.
build() {
  local dir=$1 targets=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  if [ "$targets" = all ]; then
    cmake --build "$dir" -j "$jobs"
  else
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" --target $targets
  fi
}

clang=false
command -v clang++-14 >/dev/null 2>&1 && clang=true
release_target=all
release_options=()
if $ci; then
  # Precompiled headers and lld: a cold two-core build of the daemon takes
  # some 180 s with clang against some 300 s with g++. The benchmarks link
  # the daemon's library and share one precompiled header (which halves
  # their compile time): they add some 6% to it.
  $clang && release_options=(-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
fi
# Without the test packages there is no benchmark library to configure.
bench=ON
$daemon_only && { release_target=quarnrtd; bench=OFF; }
phase build-release build build/release "$release_target" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DQUARNRTD_TESTS=OFF -DQUARNRTD_BENCH=$bench "${release_options[@]}"
if $daemon_only; then
  if $phases_owner; then phase_table; fi
  exit 0
fi
# The integration tests run build/release/quarnrtd; the asan tree's own
# daemon is left out under CI.
asan_target=all
$ci && asan_target=tests/all
asan_options=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$san_flags" -DQUARNRTD_SANITIZE=ON
  -DQUARNRTD_TEST_BINARY_ENTRIES=$($ci && echo ON || echo OFF))
if $ci && $clang; then
  asan_target="tests/all fuzz/all"
  asan_options+=(-DCMAKE_CXX_COMPILER=clang++-14 -DQUARNRTD_FUZZ=ON
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi
phase build-asan build build/asan "$asan_target" "${asan_options[@]}"
if $clang && ! $ci; then
  phase build-fuzz build build/fuzz all -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$san_flags" -DCMAKE_CXX_COMPILER=clang++-14 -DQUARNRTD_FUZZ=ON
fi
if $phases_owner; then phase_table; fi
