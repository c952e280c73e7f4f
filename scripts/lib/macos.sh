# macOS for the test and demo commands: Homebrew instead of apt-get, the CoreAudio build against the
# real frameworks, and only what does not need Linux. Source packages.sh first; sourced on Darwin only.

# What building and testing need, from Homebrew. The libpulse backend, the sound servers and the
# simulated audio service are not built here.
MACOS_PACKAGES=(cmake ninja nlohmann-json websocketpp asio fmt googletest node)

if ! command -v brew >/dev/null; then
  echo "macOS: Homebrew (https://brew.sh) installs what the build needs; it is not on PATH" >&2
  exit 1
fi
# CMake finds Homebrew's packages under its prefix, wherever cmake itself came from.
export CMAKE_PREFIX_PATH="${CMAKE_PREFIX_PATH:+$CMAKE_PREFIX_PATH:}$(brew --prefix)"

# The Debian names the commands pass mean nothing here: the Homebrew set is made complete instead.
ensure_packages() {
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
