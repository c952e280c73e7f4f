# macOS for the commands: Homebrew instead of apt-get, the CoreAudio build against the real frameworks,
# and only what does not need Linux. packages.sh sources this on Darwin, whichever is sourced first.
[ -n "${VELLORAN_LIB_MACOS:-}" ] && return 0
VELLORAN_LIB_MACOS=1
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
source "$(dirname "${BASH_SOURCE[0]}")/node.sh"

# What building and testing need, from Homebrew. websocketpp and the asio it needs come from their
# release archives (cmake/Websocketpp.cmake, cmake/Asio.cmake). The libpulse backend, the sound servers
# and the simulated audio service are not built here.
MACOS_PACKAGES=(cmake ninja nlohmann-json fmt googletest)
# Node.js, for the bundle's tests, unless one is on PATH already.
command -v node >/dev/null || MACOS_PACKAGES+=(node)

# CMake finds Homebrew's packages under its prefix, wherever cmake itself came from.
if command -v brew >/dev/null; then
  export CMAKE_PREFIX_PATH="${CMAKE_PREFIX_PATH:+$CMAKE_PREFIX_PATH:}$(brew --prefix)"
fi

# The Debian names the commands pass mean nothing here: the Homebrew set is made complete instead.
ensure_packages() {
  if ! command -v brew >/dev/null; then
    echo "macOS: Homebrew (https://brew.sh) installs what the build needs; it is not on PATH" >&2
    return 1
  fi
  local missing=()
  local formula
  for formula in "${MACOS_PACKAGES[@]}"; do
    brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing with Homebrew: ${missing[*]}"
  brew install --quiet "${missing[@]}"
}

if ! command -v nproc >/dev/null; then
  nproc() { sysctl -n hw.ncpu; }
fi

# The simulated audio service is built off Apple only.
VELLORAN_SIM_BUILT=0

# The test command here: the build and every test of ctest that does not need Linux. The sound
# servers, and the sanitizer, thread and fuzz stages, which run on the simulated service, are
# Linux's.
macos_test() {
  ensure_packages
  build_project
  ensure_node_modules
  ctest --test-dir "${VELLORAN_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
  echo "macOS: the libpulse, sound-server, sanitizer and fuzz stages run on Linux only"
}
