# The Windows stage of the test command: velloran.exe and the Windows tests cross-built with
# MinGW-w64 in build/windows, run under Wine in a prefix of their own against the private PulseAudio
# server (VELLORAN_PULSEAUDIO_SERVER). The Linux build (build/) must be there: its windows_exe_tests
# plays the host for velloran.exe.
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

windows_dir() {
  echo "${VELLORAN_WINDOWS_DIR:-${VELLORAN_BUILD_DIR:-build}/windows}"
}

# velloran.exe and the Windows tests, compiled with the Linux build's flags (as the package test of
# the Linux suite, scripts/package --build, compiles velloran.exe in the same folder); the tests are
# switched on here, since that build leaves them out.
windows_build() {
  local host_bin same_flags=() option
  host_bin="$(pwd)/${VELLORAN_BUILD_DIR:-build}/bin"
  while IFS= read -r option; do same_flags+=("$option"); done < <(same_flags_options "${VELLORAN_BUILD_DIR:-build}")
  VELLORAN_BUILD_DIR="$(windows_dir)" build_project -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW.cmake \
    -DVELLORAN_BUILD_TESTS=ON -DVELLORAN_HOST_BIN_DIR="$host_bin" "${same_flags[@]}"
}

# A subshell, so that its exit trap stops Wine's server on every way out and leaves the caller's.
windows_suite() (
  set -euo pipefail
  local dir
  dir=$(windows_dir)
  ensure_packages "${WINDOWS_PACKAGES[@]}"
  windows_build

  export PULSE_SERVER="${VELLORAN_PULSEAUDIO_SERVER:?the private PulseAudio server is not started}"
  # No Mono or Gecko installers, no debug output; the prefix is made on the first start (about 14 s).
  WINEPREFIX=$(mktemp -d /tmp/velloran-wine.XXXXXX)
  export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
  # The server writes the prefix's registry as it ends: the folder goes once it has ended.
  stop_wine() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  }
  trap stop_wine EXIT
  trap 'exit 130' INT TERM HUP
  # Kept running, Wine's server makes each later start take a fraction of a second. Its output goes
  # nowhere: it would hold the caller's open.
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1

  # The tests that change the prefix's defaults take turns (RESOURCE_LOCK); the rest run beside them.
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
)
