#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file of
# the library, zdbf, the examples, the tests and the benchmark, through the
# compile_commands.json of a clang++ configuration of its own (build/tidy;
# configured only, nothing is built). A finding is an error: the exit status
# is 0 when no check finds anything. Not part of the test command (it takes
# several minutes). Trailing arguments are passed to run-clang-tidy, e.g. a
# regular expression that picks files: bash scripts/tidy.sh src/index/
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v run-clang-tidy >/dev/null || ! command -v clang++ >/dev/null; then
    echo "clang-tidy and clang++ are needed (Debian packages: clang-tidy clang)" >&2
    exit 1
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build/tidy -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DZELDBF_WERROR=ON \
    -DZELDBF_TESTS=ON -DZELDBF_BENCH=ON >/dev/null
run-clang-tidy -p build/tidy -quiet -j "$jobs" "$@"
