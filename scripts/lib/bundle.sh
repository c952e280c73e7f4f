# Assembling the plugin bundle: shared by scripts/bundle and scripts/package.
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
source "$(dirname "${BASH_SOURCE[0]}")/node.sh"

VELLORAN_BUNDLE_NAME=com.halvane.velloran.sdPlugin

# The executable's file name in the bundle for this platform.
platform_executable_name() {
  if [ "$(uname -s)" = Darwin ]; then echo velloran-macos; else echo velloran-linux; fi
}

# Fails unless FILE is a Mach-O executable (thin or universal): an ELF file given by mistake would be
# packed for the Stream Deck app, which could not run it.
require_mac_executable() {
  local file="$1" magic
  if [ ! -f "$file" ]; then
    echo "scripts: the macOS executable $file does not exist" >&2
    return 1
  fi
  magic=$(od -An -tx1 -N4 "$file" | tr -d ' \n')
  case "$magic" in
    cffaedfe|cefaedfe|cafebabe) ;;
    *) echo "scripts: $file is not a macOS (Mach-O) executable" >&2; return 1 ;;
  esac
}

# Fails unless FILE is a Windows (PE) executable: its file starts with "MZ" and the header it points
# to with "PE\0\0".
require_windows_executable() {
  local file="$1" offset
  if [ ! -f "$file" ]; then
    echo "scripts: the Windows executable $file does not exist" >&2
    return 1
  fi
  offset=$(od -An -tu4 -j60 -N4 "$file" 2>/dev/null | tr -d ' \n')
  if [ "$(od -An -c -N2 "$file" | tr -d ' \n')" != MZ ] || [ -z "$offset" ] ||
     [ "$(od -An -tx1 -j"$offset" -N4 "$file" | tr -d ' \n')" != 50450000 ]; then
    echo "scripts: $file is not a Windows (PE) executable" >&2
    return 1
  fi
}

# Cross-builds only velloran.exe in BUILD_DIR with MinGW-w64 (cmake/MinGW.cmake), with any more cmake
# options given.
build_windows_executable() {
  local dir="$1"
  shift
  ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}"
  VELLORAN_BUILD_DIR="$dir" build_project -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW.cmake -DVELLORAN_BUILD_TESTS=OFF \
    -DVELLORAN_BUILD_BENCH=OFF "$@" -- velloran
}

# Builds only the plugin executable in BUILD_DIR, with any cmake options given.
build_plugin_executable() {
  local dir="$1"
  shift
  if [ "$(uname -s)" = Linux ] && [ ! -f "$dir/CMakeCache.txt" ]; then
    # Configuring also looks for GoogleTest unless the tests are off.
    ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev
  fi
  # A configured folder is only built: the bundle test runs this while ctest reads the same folder.
  if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
    VELLORAN_BUILD_DIR="$dir" build_project "$@" -- velloran
  else
    cmake --build "$dir" --target velloran -j "$(nproc)"
  fi
}

# Writes the bundle folder OUT from this platform's EXECUTABLE and, when given, a MAC_EXECUTABLE built
# elsewhere and a WINDOWS_EXECUTABLE (velloran.exe). An existing OUT is replaced.
assemble_bundle() {
  local executable="$1" mac_executable="$2" out="$3" windows_executable="${4:-}"
  local source_dir="$VELLORAN_BUNDLE_NAME" own_name
  own_name=$(platform_executable_name)
  if [ ! -x "$executable" ]; then
    echo "scripts: $executable is missing" >&2
    return 1
  fi
  rm -rf "$out"
  mkdir -p "$out"
  cp "$source_dir/manifest.json" "$source_dir/manifest.linux.json" "$source_dir/en.json" "$source_dir/de.json" "$out/"
  cp -R "$source_dir/images" "$source_dir/pi" "$out/"
  cp "$executable" "$out/$own_name"
  if [ -n "$mac_executable" ]; then
    cp "$mac_executable" "$out/velloran-macos"
    chmod 755 "$out/velloran-macos"
  fi
  if [ -n "$windows_executable" ]; then
    cp "$windows_executable" "$out/velloran.exe"
    chmod 755 "$out/velloran.exe"
  fi
  # The manifest names only executables that are there: without a macOS one, CodePath names this
  # platform's and there is neither a macOS entry point nor "mac" in OS, so the Stream Deck app on a
  # Mac does not take the bundle; without a Windows one, no Windows entry.
  if [ ! -e "$out/velloran-macos" ] || [ ! -e "$out/velloran.exe" ]; then
    ensure_node
    node -e '
      const fs = require("fs");
      const [file, executable, hasMac, hasWindows] = process.argv.slice(1);
      const manifest = JSON.parse(fs.readFileSync(file, "utf8"));
      if (hasMac !== "yes") {
        manifest.CodePath = executable;
        delete manifest.CodePathMac;
        manifest.OS = manifest.OS.filter((os) => os.Platform !== "mac");
      }
      if (hasWindows !== "yes") {
        delete manifest.CodePathWin;
        manifest.OS = manifest.OS.filter((os) => os.Platform !== "windows");
      }
      fs.writeFileSync(file, JSON.stringify(manifest, null, 2) + "\n");
    ' "$out/manifest.json" "$own_name" "$([ -e "$out/velloran-macos" ] && echo yes)" \
      "$([ -e "$out/velloran.exe" ] && echo yes)"
  fi
}
