#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each of them
# over its seed corpus in tests/fuzz/corpus, all targets at once.
#
#   bash scripts/fuzz.sh 600            each target for 600 seconds; what it
#                                       learns stays in build/fuzz/corpus
#   bash scripts/fuzz.sh --runs 20000   each target for 20000 inputs with a
#                                       fixed seed from the seeds alone, or
#                                       for at most ZELDBF_FUZZ_SECONDS (300
#                                       unless set) when that comes first:
#                                       the short run of the test command
#   ... fuzz_memo4                      trailing names pick targets (default:
#                                       every tests/fuzz/fuzz_*.cpp)
#
# A failing input is saved as build/fuzz/artifacts/<target>-crash-... (or
# -leak-, -timeout-, -oom-); rerun it with build/fuzz/tests/fuzz/<target> FILE.
# Exit status 0 when every target finished clean, 1 when one found a failure,
# 77 when clang++ or its libFuzzer runtime is not available.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=time
amount=60
if [ "${1:-}" = "--runs" ]; then
    mode=runs
    amount=${2:?"--runs needs a number"}
    shift 2
elif [ $# -gt 0 ]; then
    amount=$1
    shift
fi
targets=("$@")
# Without names: every target, one per tests/fuzz/fuzz_*.cpp.
if [ ${#targets[@]} -eq 0 ]; then
    for src in tests/fuzz/fuzz_*.cpp; do
        name=${src##*/}
        targets+=("${name%.cpp}")
    done
fi

cxx=${ZELDBF_FUZZ_CXX:-clang++}
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! command -v "$cxx" >/dev/null || ! "$cxx" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    echo "fuzzing skipped: $cxx with libFuzzer (-fsanitize=fuzzer) is not available (Debian package: clang)"
    exit 77
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELDBF_FUZZ=ON -DZELDBF_WERROR=ON -DZELDBF_TESTS=OFF -DZELDBF_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"

mkdir -p build/fuzz/artifacts build/fuzz/logs
# Each target works on files in a private directory under TMPDIR; a memory
# file system keeps the pack's data syncs from dominating the run time.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
pids=()
for t in "${targets[@]}"; do
    if [ "$mode" = runs ]; then
        # A fresh scratch corpus each time, so that the short run depends on
        # the committed seeds only; new inputs go to the first directory.
        scratch=build/fuzz/scratch/$t
        rm -rf "$scratch"
        limit=(-runs="$amount" -seed=1 -max_total_time="${ZELDBF_FUZZ_SECONDS:-300}")
    else
        scratch=build/fuzz/corpus/$t
        limit=(-max_total_time="$amount")
    fi
    mkdir -p "$scratch"
    build/fuzz/tests/fuzz/"$t" "${limit[@]}" -timeout=10 -rss_limit_mb=512 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/artifacts/"$t"- "$scratch" tests/fuzz/corpus/"$t" \
        >build/fuzz/logs/"$t".log 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "== $t: $(grep -E '^Done [0-9]+ runs' build/fuzz/logs/"$t".log || echo done)"
    else
        failed=1
        echo "== $t FAILED (log build/fuzz/logs/$t.log):"
        grep -v -E '^#[0-9]+' build/fuzz/logs/"$t".log | tail -40
    fi
done
exit $failed
