#!/usr/bin/env bash
# Builds the zdbf tool and shows the sample tables shipped in samples/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELDBF_TESTS=OFF -DZELDBF_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)" --target zdbf >/dev/null
for table in samples/people.dbf samples/notes.dbf; do
    build/demo/zdbf info "$table"
    build/demo/zdbf dump "$table"
    echo
done
