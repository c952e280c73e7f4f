# Installs the named Debian packages that are missing: quiet, non-interactive, nothing when all are there.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building the plugin needs.
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libwebsocketpp-dev libasio-dev libfmt-dev libpulse-dev)
# What the test suite needs besides.
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber chromium)
# The sanitizer and fuzzing stages build with clang. The runtime package is named after the clang
# of Debian 12 (bookworm), clang 14; another release names it after its own version.
HARDENING_PACKAGES=(clang libclang-rt-14-dev)
# velloran.exe is cross-built with MinGW-w64 (POSIX threads); the Windows stage of the test command
# runs what it built under Wine (64-bit only), also in the code pages of locales it makes (locales).
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix)
WINDOWS_PACKAGES=("${WINDOWS_BUILD_PACKAGES[@]}" wine wine64 libwine locales)

# Configures and builds in build/ (or $VELLORAN_BUILD_DIR), as $VELLORAN_BUILD_TYPE (default
# RelWithDebInfo). Arguments are more cmake options and, after "--", the targets to build (all when
# none are named):
#   build_project -DCMAKE_CXX_COMPILER=clang++ -- velloran-sim plugin_tests
build_project() {
  local dir="${VELLORAN_BUILD_DIR:-build}" options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${VELLORAN_BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$(nproc)" --target "$@"
  else
    cmake --build "$dir" -j "$(nproc)"
  fi
}
