# The hardening stages of the test command: the suite under sanitizers and the fuzz targets.
# Each function configures and builds its own directory (relative to the repository root, the
# current directory), runs, and fails on the first report.
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

# Sanitizer reports end the process with an error; the leak check runs at every exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

# The sanitizer builds' flags: -O1, which the sanitizers' documentation names for a reasonable
# speed, and line tables, which is what a report's stack needs; both compile faster than -O2 -g.
# The test programs' own sources are compiled without optimization, as in the plain build, which
# halves their share of the build (instrumented at -O1 they take twice as long); the hardening
# tests keep -O1 there too, since their own side of the bursts and the soak takes several times as
# long unoptimized (tests/CMakeLists.txt).
VELLORAN_SANITIZER_BUILD_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG")

# The targets whose tests carry the ctest label "concurrency", and velloran-sim, which the process
# tests among them start.
VELLORAN_THREAD_TARGETS=(velloran-sim hardening_audio_tests hardening_soak plugin_tests coreaudio_tests)

# The whole suite with AddressSanitizer and UndefinedBehaviorSanitizer (clang), in build-asan. The
# same build has the fuzz targets (their libraries carry libFuzzer's coverage instrumentation, which
# the sanitizer runtime answers with no-ops in the other programs), so fuzz_smoke needs no build of
# its own.
sanitizer_build() {
  VELLORAN_BUILD_DIR="${VELLORAN_ASAN_DIR:-build-asan}" VELLORAN_BUILD_TYPE=RelWithDebInfo \
    build_project -DCMAKE_CXX_COMPILER=clang++ -DVELLORAN_SANITIZE=address,undefined -DVELLORAN_FUZZ=ON \
    "${VELLORAN_SANITIZER_BUILD_FLAGS[@]}"
}

sanitizer_suite() {
  local dir="${VELLORAN_ASAN_DIR:-build-asan}"
  sanitizer_build
  # The soak at a size the slower build gets through in CI.
  # The PipeWire runs repeat the PulseAudio runs' code paths but for the short-lived connections that
  # read PipeWire's defaults; to keep the stage's time, the PulseAudio runs stand for both here.
  # Tests that run nothing of the build (label source-only) would only repeat the suite's runs.
  VELLORAN_SOAK_EVENTS="${VELLORAN_SOAK_EVENTS:-50000}" \
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -E '^pipewire\.' -LE '^source-only$'
}

# The concurrency tests with ThreadSanitizer (clang), in build-tsan: only the targets they need.
# ThreadSanitizer has a process wait a second at its exit while another of its threads still runs
# (atexit_sleep_ms, for races with what exit tears down), which most of these test processes do:
# idle time, so four tests run per core.
thread_build() {
  VELLORAN_BUILD_DIR="${VELLORAN_TSAN_DIR:-build-tsan}" VELLORAN_BUILD_TYPE=RelWithDebInfo \
    build_project -DCMAKE_CXX_COMPILER=clang++ -DVELLORAN_SANITIZE=thread "${VELLORAN_SANITIZER_BUILD_FLAGS[@]}" \
    -- "${VELLORAN_THREAD_TARGETS[@]}"
}

thread_suite() {
  local dir="${VELLORAN_TSAN_DIR:-build-tsan}"
  thread_build
  VELLORAN_SOAK_EVENTS="${VELLORAN_SOAK_EVENTS:-50000}" \
    ctest --test-dir "$dir" -L concurrency --output-on-failure -j "$((4 * $(nproc)))"
}

# The libFuzzer targets (clang), in build-fuzz, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
build_fuzz_targets() {
  local dir="${VELLORAN_FUZZ_DIR:-build-fuzz}"
  VELLORAN_BUILD_DIR="$dir" VELLORAN_BUILD_TYPE=RelWithDebInfo build_project -DCMAKE_CXX_COMPILER=clang++ \
    -DVELLORAN_FUZZ=ON -DVELLORAN_SANITIZE=address,undefined -DVELLORAN_BUILD_TESTS=OFF -- fuzz_targets
}

# Runs every fuzz target for $1 seconds on its seed corpus and on what earlier runs added in the
# work directory $2 (default: a temporary one); a crash is kept in <work>/<target>/crashes and
# fails.
run_fuzz_targets() {
  local seconds="$1"
  local work="${2:-}"
  local temporary=""
  if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/velloran-fuzz.XXXXXX)
    temporary="$work"
  fi
  local dir="${VELLORAN_FUZZ_DIR:-build-fuzz}"
  local failed=0 corpus target targets=() running=0
  # As many targets at a time as there are cores, each on its own core for its whole time.
  local jobs
  jobs=$(nproc)
  for corpus in fuzz/corpus/*/; do
    target=$(basename "$corpus")
    targets+=("$target")
    local flags=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1)
    # Its connection's threads allocate between inputs, which the leak check per input would
    # take for leaks; leaks are still checked when the run ends.
    [ "$target" = fuzz_host_message ] && flags+=(-detect_leaks=0)
    mkdir -p "$work/$target/corpus" "$work/$target/crashes"
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    (
      if "$dir/fuzz/$target" "${flags[@]}" -artifact_prefix="$work/$target/crashes/" \
           "$work/$target/corpus" "fuzz/corpus/$target" >"$work/$target/log" 2>&1; then
        touch "$work/$target/passed"
      fi
    ) &
    running=$((running + 1))
  done
  wait
  for target in "${targets[@]}"; do
    if [ -e "$work/$target/passed" ]; then
      rm -f "$work/$target/passed"
      echo "$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$target/log" | grep -o '[0-9]*$') runs"
    else
      echo "$target: FAILED, see $work/$target/log and $work/$target/crashes"
      tail -n 30 "$work/$target/log"
      failed=1
    fi
  done
  # A temporary work directory is kept only when it holds a crash.
  [ -n "$temporary" ] && [ "$failed" -eq 0 ] && rm -rf "$temporary"
  return "$failed"
}

# Every fuzz target for a bounded time (tens of seconds each), as CI runs it, from the sanitizer
# suite's build when it has them.
fuzz_smoke() {
  local asan_dir="${VELLORAN_ASAN_DIR:-build-asan}"
  if [ -z "${VELLORAN_FUZZ_DIR:-}" ] && [ -x "$asan_dir/fuzz/fuzz_settings" ]; then
    VELLORAN_FUZZ_DIR="$asan_dir" run_fuzz_targets "${VELLORAN_FUZZ_SECONDS:-20}"
  else
    build_fuzz_targets
    run_fuzz_targets "${VELLORAN_FUZZ_SECONDS:-20}"
  fi
}
