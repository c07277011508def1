#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
#   scripts/test.sh             release build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build with clang in build-asan/, fuzz targets included
#   scripts/test.sh --tsan      ThreadSanitizer build with clang in build-tsan/ of the tests that run
#                               threads at once (TARN_TSAN_TESTS in tests/CMakeLists.txt)
#   scripts/test.sh --werror    compiler warnings are errors (the CI run uses it)
#   scripts/test.sh --cuda      also builds the CUDA backend (for compute capabilities 8.9 and 12.0,
#                               and PTX of 7.5, 8.0, 8.6, 9.0 and 10.0 as a check) and its tests;
#                               needs the CUDA toolkit, no GPU
set -euo pipefail
cd "$(dirname "$0")/.."
setup_args=()
case " $* " in *" --cuda "*) setup_args+=(--cuda) ;; esac
bash scripts/setup.sh "${setup_args[@]}"

build=build
extra=()
for arg in "$@"; do
  case "$arg" in
    # Shared libraries, line tables only (-g1) and no benchmarks: some 630 sanitizer test programs
    # each linked with the whole static stack and full debug info fill tens of gigabytes; stack
    # traces still carry file and line.
    # Built with clang, whose libFuzzer lets the same build run the fuzz targets as tests.
    --sanitize) build=build-asan
                extra+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARN_FUZZ=ON
                        -DTARN_SANITIZE=ON -DTARN_SHARED_LIBS=ON -DTARN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
                        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
    # The same shared libraries and line tables; only the programs of TARN_TSAN_TESTS are built.
    --tsan)     build=build-tsan
                extra+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                        -DTARN_TSAN=ON -DTARN_SHARED_LIBS=ON -DTARN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
                        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
    --werror)   extra+=(-DTARN_WERROR=ON) ;;
    # Two architectures built in full, not the seven of a release; the other five are compiled to
    # PTX only (no machine code, nothing linked), so every default architecture's device code is
    # proven to compile, warning-free, at a fraction of a release's build time.
    --cuda)     extra+=(-DTARN_CUDA=ON "-DTARN_CUDA_ARCHITECTURES=890;1200"
                        "-DTARN_CUDA_PTX_ARCHITECTURES=750;800;860;900;1000") ;;
    *) echo "scripts/test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
case " ${extra[*]} " in *TARN_WERROR*) ;; *) extra+=(-DTARN_WERROR=OFF) ;; esac
case " ${extra[*]} " in *TARN_CUDA=ON*) ;; *) extra+=(-DTARN_CUDA=OFF) ;; esac
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${extra[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
if [ "$build" != build-tsan ]; then
  ctest --output-on-failure -j "$jobs" --timeout 900
  exit 0
fi
# Every process of the suite, the server programs and children the tests start included, writes
# its race reports to a file of its own; any such file fails the run, whatever its test made of
# the child's exit code. The OpenMP runtime is not instrumented: its tool library (archer) tells
# the race detector about the team's fork, join and barriers.
reports="$PWD/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
archer="$(cd "$(clang++ -print-resource-dir)/../.." && pwd)/libarcher.so"
if [ ! -f "$archer" ]; then
  echo "scripts/test.sh: the ThreadSanitizer build needs the OpenMP runtime's libarcher.so (libomp-dev)" >&2
  exit 1
fi
status=0
TSAN_OPTIONS="log_path=$reports/report halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/../scripts/tsan.supp" \
OMP_TOOL_LIBRARIES="$archer" \
  ctest --output-on-failure -j "$jobs" --timeout 900 || status=$?
if compgen -G "$reports/report*" > /dev/null; then
  echo "scripts/test.sh: ThreadSanitizer reports:" >&2
  cat "$reports"/report* >&2
  status=1
fi
exit $status
