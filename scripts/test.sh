#!/usr/bin/env bash
# Builds and runs every test: the unit and interop suites in a g++ Release
# build (-O3, assertions off as a user's build has them) with the benchmark,
# the same suites under AddressSanitizer and UndefinedBehaviorSanitizer (a
# Debug build, assertions on), the example programs on copies of the sample
# tables, the library as a dependency of another project
# (tests/consumer/check.sh), a clang++ Release build with its tests, and a
# short run of every fuzz target (with clang). Every build treats warnings as
# errors and adds the stricter warnings (ZELDBF_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the tests need, as Debian packages.
packages=(cmake g++ make libgtest-dev python3-dbfread python3-dbf libdbd-xbase-perl fpc fp-units-db postgresql libsqlite3-dev gdal-bin libshp-dev clang libclang-rt-dev)
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
/usr/bin/python3 -c 'import dbfread' 2>/dev/null || missing+=(python3-dbfread)
/usr/bin/python3 -c 'import dbf' 2>/dev/null || missing+=(python3-dbf)
perl -MXBase -MJSON::PP -e 1 2>/dev/null || missing+=(libdbd-xbase-perl)
command -v fpc >/dev/null || missing+=(fpc)
# Free Pascal's TDbf (unit dbf), the MDX peer of the interop tests.
ls /usr/lib/*/fpc/*/units/*/fcl-db/dbf.ppu >/dev/null 2>&1 || missing+=(fp-units-db)
# The SQL export test runs a throw-away PostgreSQL server; SQLite is built in.
compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null && command -v psql >/dev/null || missing+=(postgresql)
[ -f /usr/include/sqlite3.h ] || missing+=(libsqlite3-dev)
command -v ogrinfo >/dev/null || missing+=(gdal-bin)
# shapelib's DBF API, the table benchmark's peer (built with the tests).
[ -f /usr/include/shapefil.h ] || missing+=(libshp-dev)
# clang++ for its Release build and the libFuzzer targets, with the
# libFuzzer runtime (only recommended by clang's packages).
if ! command -v clang++ >/dev/null; then
    missing+=(clang libclang-rt-dev)
else
    probe=$(mktemp -d)
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
    clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null || missing+=(libclang-rt-dev)
    rm -rf "$probe"
fi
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

# No function of the library, its headers or the tool is over 120 lines.
echo "== functions over 120 lines"
python3 scripts/long_functions.py --strict

# The one g++ build: Release, the optimiser that finds the most warnings.
echo "== g++ release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZELDBF_WERROR=ON -DZELDBF_TESTS=ON \
    -DZELDBF_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
(cd build/release && ctest --no-tests=error --output-on-failure -j "$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZELDBF_SANITIZE=ON -DZELDBF_WERROR=ON -DZELDBF_TESTS=ON -DZELDBF_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --no-tests=error --output-on-failure -j "$jobs")

echo "== as a dependency: add_subdirectory, shared install, find_package"
bash tests/consumer/check.sh

echo "== example program"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp samples/people.dbf "$work/people.dbf"
build/asan/zeldbf_example "$work/people.dbf" | tee "$work/out.txt"
grep -q "records after pack: 3" "$work/out.txt"
build/asan/zdbf dump "$work/people.dbf"
echo "== example programs through zel::cxx"
build/asan/zeldbf_walk samples/people.dbf NAME AGE | tee "$work/walk.txt"
grep -q "^1 Alice 34$" "$work/walk.txt"
build/asan/zeldbf_create_and_find "$work/new.dbf" | tee "$work/find.txt"
grep -q "^record 998: 998009.98 20020925 1 memo 998$" "$work/find.txt"
build/asan/zeldbf_foxpro_values samples/prices.dbf | tee "$work/foxpro.txt"
grep -q "^2 -0.0001 1999-12-31 23:59:59 -1.5$" "$work/foxpro.txt"

# The other compiler: clang++ Release, with its tests and the benchmark
# (installed above with the fuzzing runtime).
echo "== clang++ release build"
cmake -S . -B build/clang-release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
    -DZELDBF_WERROR=ON -DZELDBF_TESTS=ON -DZELDBF_BENCH=ON >/dev/null
cmake --build build/clang-release -j "$jobs"
(cd build/clang-release && ctest --no-tests=error --output-on-failure -j "$jobs")

echo "== fuzz targets, short run"
fuzz_rc=0
bash scripts/fuzz.sh --runs 20000 || fuzz_rc=$?
if [ "$fuzz_rc" -eq 77 ]; then
    echo "the fuzz targets could not be built (clang++ with libFuzzer)" >&2
    exit 1
fi
if [ "$fuzz_rc" -ne 0 ]; then
    echo "a fuzz target failed; the input is in build/fuzz/artifacts" >&2
    exit 1
fi
echo "== all tests passed"
