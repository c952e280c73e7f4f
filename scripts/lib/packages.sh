# Installing what the commands need and building the project. On a Mac this sources macos.sh,
# which installs with Homebrew instead; every other library sources this one, so a script gets the
# same functions whatever the order of its source lines.
[ -n "${VELLORAN_LIB_PACKAGES:-}" ] && return 0
VELLORAN_LIB_PACKAGES=1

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
  pipewire pipewire-pulse wireplumber chromium unicode-data)
# The sanitizer and fuzzing stages build with clang. The runtime package is named after the clang
# of Debian 12 (bookworm), clang 14; another release names it after its own version.
HARDENING_PACKAGES=(clang libclang-rt-14-dev)
# velloran.exe is cross-built with MinGW-w64 (POSIX threads); the Windows stage of the test command
# runs what it built under Wine (64-bit only), also in the code pages of locales it makes (locales).
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix)
WINDOWS_PACKAGES=("${WINDOWS_BUILD_PACKAGES[@]}" wine wine64 libwine locales)

# The compiler launcher for a new build folder: ccache where it is installed (VELLORAN_CCACHE=0 turns
# it off), nothing otherwise. A folder already configured keeps what it has.
compiler_launcher_options() {
  local dir="$1"
  [ -f "$dir/CMakeCache.txt" ] && return 0
  [ "${VELLORAN_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null || return 0
  echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  echo -DCMAKE_C_COMPILER_LAUNCHER=ccache
}

# Configures and builds in build/ (or $VELLORAN_BUILD_DIR), as $VELLORAN_BUILD_TYPE (default
# RelWithDebInfo). Arguments are more cmake options and, after "--", the targets to build (all when
# none are named):
#   build_project -DCMAKE_CXX_COMPILER=clang++ -- velloran-sim plugin_tests
# One build of a folder at a time (where flock exists): a second waits until the first is done.
build_project() {
  local dir="${VELLORAN_BUILD_DIR:-build}" options=() option status=0
  while IFS= read -r option; do options+=("$option"); done < <(compiler_launcher_options "$dir")
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  mkdir -p "$dir"
  if command -v flock >/dev/null; then
    exec 9>"$dir/.velloran-build-lock"
    flock 9
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${VELLORAN_BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" >/dev/null &&
    if [ $# -gt 0 ]; then
      cmake --build "$dir" -j "$(nproc)" --target "$@"
    else
      cmake --build "$dir" -j "$(nproc)"
    fi || status=$?
  exec 9>&-
  return "$status"
}

# The compiler flags of build type RelWithDebInfo in the configured build folder $1, as a cmake
# option (nothing when it has no cache): a cross build made to go with that folder is compiled alike.
same_flags_options() {
  local cache="$1/CMakeCache.txt" flags
  [ -f "$cache" ] || return 0
  flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=//p' "$cache")
  [ -z "$flags" ] || echo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags"
}

# A Mac installs with Homebrew and builds against the real frameworks.
if [ "$(uname -s)" = Darwin ]; then
  source "$(dirname "${BASH_SOURCE[0]}")/macos.sh"
fi
