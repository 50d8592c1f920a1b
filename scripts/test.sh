#!/usr/bin/env bash
# Builds and runs every test: the unit and interop suites in a release build,
# the same suites under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the example program on a copy of the sample table.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the tests need, as Debian packages.
packages=(cmake g++ make libgtest-dev python3-dbfread python3-dbf libdbd-xbase-perl)
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
/usr/bin/python3 -c 'import dbfread' 2>/dev/null || missing+=(python3-dbfread)
/usr/bin/python3 -c 'import dbf' 2>/dev/null || missing+=(python3-dbf)
perl -MXBase -MJSON::PP -e 1 2>/dev/null || missing+=(libdbd-xbase-perl)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "== installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "The tests need these Debian packages: ${missing[*]}" >&2
        echo "Install them (sudo apt-get install ${packages[*]}) and run again." >&2
        exit 1
    fi
fi

jobs=$(nproc 2>/dev/null || echo 2)

echo "== release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELDBF_TESTS=ON -DZELDBF_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
(cd build/release && ctest --no-tests=error --output-on-failure -j "$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZELDBF_SANITIZE=ON -DZELDBF_TESTS=ON -DZELDBF_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --no-tests=error --output-on-failure -j "$jobs")

echo "== example program"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp samples/people.dbf "$work/people.dbf"
build/asan/zeldbf_example "$work/people.dbf" | tee "$work/out.txt"
grep -q "records after pack: 3" "$work/out.txt"
build/asan/zdbf dump "$work/people.dbf"
echo "== all tests passed"
