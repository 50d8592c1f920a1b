#!/usr/bin/env bash
# zeldbf as a dependency of another project, checked from the outside:
#  1. a parent project doing add_subdirectory and linking zeldbf::zeldbf gets
#     the library alone (no test, benchmark or tool targets built, none of our
#     warning flags on its own files, C++20 from the exported target);
#  2. a shared build installs libzeldbf.so.N with that SONAME, the generated
#     zeldbf/version.h, and a zdbf that runs on the installed library; no
#     zeldbf/detail/ is installed and each installed header compiles on its
#     own;
#  3. a project finding that install with find_package builds and runs, and
#     its program written against zel::cxx writes a table dbfread reads and
#     reads a Visual FoxPro table python3-dbf wrote (tests/interop/cxx_interop.py).
# Exit status 0 when all holds. Used by scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/tests/consumer"
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "dependency check failed: $*" >&2
    exit 1
}
people="$work/people.dbf"
cp "$root/samples/people.dbf" "$people"
expected_records=$(/usr/bin/python3 -c 'import struct,sys; print(struct.unpack_from("<I", open(sys.argv[1], "rb").read(), 4)[0])' "$people")

echo "-- add_subdirectory"
cmake -S "$here" -B "$work/sub" -DZELDBF_SOURCE_DIR="$root" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
targets=$(cmake --build "$work/sub" --target help)
for t in unit_tests faults_tests crash_tests concurrency_tests dbf_builder interop_tool ndx_edit mdx_edit \
         zeldbf_bench zeldbf_index_bench zeldbf_bulk_bench; do
    if grep -qw "$t" <<<"$targets"; then fail "the parent project has our target $t"; fi
done
cmake --build "$work/sub" -j "$jobs" >/dev/null
[ -e "$work/sub/zeldbf/zdbf" ] && fail "the parent project's build built zdbf"
/usr/bin/python3 - "$work/sub/compile_commands.json" "$here/main.cpp" <<'PY' || fail "compile options (see above)"
import json, sys
entries = json.load(open(sys.argv[1]))
ours_flags = ("-Wall", "-Wextra", "-Werror", "-Wno-restrict", "-Wshadow", "-Wold-style-cast", "-Woverloaded-virtual",
              "-Wconversion", "-fsanitize")
mine = [e for e in entries if e["file"] == sys.argv[2]]
lib = [e for e in entries if "/src/" in e["file"]]
if len(mine) != 1 or not lib:
    sys.exit(f"compile_commands.json: {len(mine)} entries for main.cpp, {len(lib)} for the library")
command = mine[0]["command"]
leaked = [f for f in ours_flags if f in command]
if leaked:
    sys.exit(f"the parent's file is compiled with {leaked}: {command}")
if "-std=c++20" not in command and "-std=gnu++20" not in command:
    sys.exit(f"the parent's file is not compiled as C++20: {command}")
if not all("-Wall" in e["command"] for e in lib):
    sys.exit("the library's own files lost their warnings")
PY
out=$("$work/sub/consumer" "$people")
grep -q ": $expected_records records read" <<<"$out" || fail "consumer (add_subdirectory) printed: $out"
/usr/bin/python3 "$root/tests/interop/cxx_interop.py" --consumer "$work/sub/cxx_consumer" >/dev/null ||
    fail "cxx_consumer (add_subdirectory), see above"

echo "-- shared install"
cmake -S "$root" -B "$work/shared" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DZELDBF_WERROR=ON \
    -DZELDBF_TESTS=OFF -DZELDBF_BENCH=OFF -DZELDBF_TOOLS=ON >/dev/null
cmake --build "$work/shared" -j "$jobs" >/dev/null
cmake --install "$work/shared" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libzeldbf.so' | head -1)")
[ -n "$libdir" ] || fail "no libzeldbf.so installed"
major=$(sed -n 's/^#define ZELDBF_VERSION_MAJOR \([0-9]*\)$/\1/p' "$work/prefix/include/zeldbf/version.h")
[ -n "$major" ] || fail "no zeldbf/version.h with ZELDBF_VERSION_MAJOR installed"
version=$(sed -n 's/^#define ZELDBF_VERSION "\(.*\)"$/\1/p' "$work/prefix/include/zeldbf/version.h")
grep -q "project(zeldbf VERSION $version " "$root/CMakeLists.txt" || fail "version.h says $version"
[ -f "$libdir/libzeldbf.so.$version" ] || fail "no libzeldbf.so.$version"
[ -L "$libdir/libzeldbf.so.$major" ] || fail "no libzeldbf.so.$major"
soname=$(readelf -d "$libdir/libzeldbf.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzeldbf.so.$major" ] || fail "SONAME is '$soname'"
[ -e "$work/prefix/include/zeldbf/detail" ] && fail "zeldbf/detail/ is installed"
for header in "$work/prefix/include/zeldbf/"*.h "$work/prefix/include/zeldbf/"*.hpp; do
    name=zeldbf/$(basename "$header")
    printf '#include <%s>\nint main() { return 0; }\n' "$name" >"$work/alone.cpp"
    c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I "$work/prefix/include" "$work/alone.cpp" ||
        fail "the installed <$name> does not compile on its own"
done
LD_LIBRARY_PATH="$libdir" ldd "$work/prefix/bin/zdbf" | grep -q "libzeldbf.so.$major => $libdir" ||
    fail "the installed zdbf does not use the installed shared library"
LD_LIBRARY_PATH="$libdir" "$work/prefix/bin/zdbf" dump "$people" >/dev/null || fail "the installed zdbf failed"

echo "-- find_package on the shared install"
cmake -S "$here" -B "$work/pkg" -DZELDBF_CONSUMER_MODE=package -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/pkg" -j "$jobs" >/dev/null
LD_LIBRARY_PATH="$libdir" ldd "$work/pkg/consumer" | grep -q "libzeldbf.so.$major => $libdir" ||
    fail "the consumer does not use the shared library"
out=$(LD_LIBRARY_PATH="$libdir" "$work/pkg/consumer" "$people")
grep -q "^zeldbf $version ($version): $expected_records records read" <<<"$out" || fail "consumer (package) printed: $out"
LD_LIBRARY_PATH="$libdir" ldd "$work/pkg/cxx_consumer" | grep -q "libzeldbf.so.$major => $libdir" ||
    fail "cxx_consumer does not use the shared library"
LD_LIBRARY_PATH="$libdir" /usr/bin/python3 "$root/tests/interop/cxx_interop.py" --consumer "$work/pkg/cxx_consumer" ||
    fail "cxx_consumer (package), see above"
echo "-- zeldbf as a dependency: all holds"
