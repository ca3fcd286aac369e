#!/usr/bin/env bash
# Builds the whole project (the program, the tools and the tests, so that the
# programs the tests start are instrumented too) with a sanitizer, in a build
# folder of its own, and runs the test suite there.
#
#   scripts/sanitize.sh asan [CTEST ARGS...]   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   scripts/sanitize.sh tsan [CTEST ARGS...]   ThreadSanitizer, in build-tsan
#
# Extra arguments go to ctest, e.g. `scripts/sanitize.sh asan -L unit` or
# `-R Session`. QOR_JOBS sets the build and test parallelism (default: the
# number of processors). The first report of any sanitizer fails its test.
# Chromium and Node.js, which some tests start, are not instrumented.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 asan|tsan [CTEST ARGS...]" >&2; exit 2; }
(($# >= 1)) || usage
kind=$1
shift

case $kind in
  asan)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    build=$here/build-asan
    ;;
  tsan)
    # Boost.Asio guards handler hand-overs with std::atomic_thread_fence,
    # which ThreadSanitizer does not model, and g++ warns about each use.
    # Every such hand-over also goes through the scheduler's mutex, which it
    # does see; an unmodelled fence could only add false reports, never hide
    # a race, so the warning alone is silenced.
    flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
    build=$here/build-tsan
    ;;
  *) usage ;;
esac
# -Og keeps the code close to the source for the reports and builds in a
# third of the time -O2 takes with the sanitizers; line tables (-g1) are all
# the reports need.
opt="-Og -g1 -DNDEBUG"
jobs=${QOR_JOBS:-$(nproc)}

# Stop at the first finding, with a stack for every report.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The benchmarks are not part of the suite and are left out.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DQOR_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
