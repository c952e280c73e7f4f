# Node.js: for editing JSON, and for the bundle's tests the official validator (@elgato/cli) and
# Playwright (playwright-core), pinned in tests/bundle/package-lock.json.
[ -n "${VELLORAN_LIB_NODE:-}" ] && return 0
VELLORAN_LIB_NODE=1
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

# Node.js itself, when there is none on PATH.
ensure_node() {
  command -v node >/dev/null || ensure_packages nodejs
}

# Installs Node.js when there is none, then the pinned packages with npm ci when node_modules is
# missing or older than the lock file.
ensure_node_modules() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    ensure_packages nodejs npm
  fi
  local dir=tests/bundle
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
    [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
