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
# The sanitizer and fuzzing stages build with clang.
HARDENING_PACKAGES=(clang libclang-rt-14-dev)

# Configures and builds in build/ (or $VELLORAN_BUILD_DIR).
build_project() {
  local dir="${VELLORAN_BUILD_DIR:-build}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${VELLORAN_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
