#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/) and runs them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]   fuzz each target SECONDS (default 60)
#   scripts/fuzz.sh --replay [TARGET|all]    run every committed seed once (CI)
#   SECONDS=0 is the same as --replay.
#
# TARGET is a file name in fuzz/ without .cpp (frames, noise, http, ...).
# A fuzzing run starts from fuzz/corpus/TARGET and keeps what it finds in a
# scratch corpus outside the repository; crashes and hangs land in the
# artifacts folder. Each run's log ends with libFuzzer's final coverage line.
#
# Environment:
#   QOR_FUZZ_OUT      scratch folder (default ${TMPDIR:-/tmp}/qor-fuzz): corpus/,
#                     artifacts/ and logs/ per target
#   QOR_FUZZ_PARALLEL targets fuzzed at the same time (default 1)
#   QOR_FUZZ_FLAGS    more libFuzzer flags, e.g. "-max_len=16384"
#   JOBS              build jobs (default: the number of cores)
#   CXX               the clang++ to use (default clang++-16, else clang++)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-fuzz
out=${QOR_FUZZ_OUT:-${TMPDIR:-/tmp}/qor-fuzz}
parallel=${QOR_FUZZ_PARALLEL:-1}
jobs=${JOBS:-$(nproc)}

replay=0
if [[ ${1:-} == --replay ]]; then
  replay=1
  shift
fi
target=${1:-all}
seconds=${2:-60}
[[ $seconds == 0 ]] && replay=1

all_targets() {
  local f
  for f in "$here"/fuzz/*.cpp; do basename "$f" .cpp; done
}
if [[ $target == all ]]; then
  mapfile -t targets < <(all_targets)
else
  [[ -f $here/fuzz/$target.cpp ]] || { echo "no fuzz target $target (have: $(all_targets | xargs))" >&2; exit 2; }
  targets=("$target")
fi

# libstdc++ 12's std::source_location needs clang 15 or later.
if [[ -z ${CXX:-} ]]; then
  if command -v clang++-16 >/dev/null; then CXX=clang++-16; else CXX=clang++; fi
fi
cc=${CXX/clang++/clang}
# Stack traces with function names and lines.
symbolizer=$(command -v "llvm-symbolizer${CXX#clang++}" || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [[ ! -f $build/build.ninja ]]; then
  CC=$cc CXX=$CXX cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" "${launcher[@]}" \
    -DQOR_BUILD_FUZZ=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

if ((replay)); then
  passed=0 failed=0
  for t in "${targets[@]}"; do
    seeds=("$here/fuzz/corpus/$t"/*)
    if [[ ! -e ${seeds[0]} ]]; then
      echo "fuzz replay $t: no seeds in fuzz/corpus/$t" >&2
      failed=$((failed + 1))
    elif "$build/fuzz/fuzz_$t" -timeout=30 "${seeds[@]}" >"$build/replay_$t.log" 2>&1; then
      echo "fuzz replay $t: ${#seeds[@]} seeds ok"
      passed=$((passed + 1))
    else
      echo "fuzz replay $t: FAILED (log below)" >&2
      tail -n 40 "$build/replay_$t.log" >&2
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: $passed passed, $failed failed"
  exit $((failed > 0))
fi

fuzz_one() {
  local t=$1
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t" "$out/logs"
  local log=$out/logs/$t.log
  local rc=0
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t/" ${QOR_FUZZ_FLAGS:-} \
    "$out/corpus/$t" "$here/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local done_line execs
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  if ((rc == 0)); then
    echo "fuzz $t: ${seconds}s, ${execs:-?} executions; ${done_line:-no final line}"
  else
    echo "fuzz $t: FINDING (exit $rc), see $log and $out/artifacts/$t/" >&2
  fi
  return $rc
}

status=0
running=0
for t in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
