#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
#   scripts/test.sh             release build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build with clang in build-asan/, fuzz targets included
#   scripts/test.sh --werror    compiler warnings are errors (the CI run uses it)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build
extra=()
for arg in "$@"; do
  case "$arg" in
    # Shared libraries, line tables only (-g1) and no benchmarks: some 300 sanitizer test programs
    # each linked with the whole static stack and full debug info fill tens of gigabytes; stack
    # traces still carry file and line.
    # Built with clang, whose libFuzzer lets the same build run the fuzz targets as tests.
    --sanitize) build=build-asan
                extra+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARN_FUZZ=ON
                        -DTARN_SANITIZE=ON -DTARN_SHARED_LIBS=ON -DTARN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
                        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
    --werror)   extra+=(-DTARN_WERROR=ON) ;;
    *) echo "scripts/test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
case " ${extra[*]} " in *TARN_WERROR*) ;; *) extra+=(-DTARN_WERROR=OFF) ;; esac
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${extra[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900
