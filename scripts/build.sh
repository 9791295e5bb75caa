#!/usr/bin/env bash
# Builds Vorn and runs it.
#   scripts/build.sh run     install what is missing, build vornc, compile the example
#   scripts/build.sh test    install what is missing, build everything, run every test
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer instead.
# SANITIZE=thread builds with ThreadSanitizer only the test of the native module store, the one
# structure several threads share, and runs it.
# WERROR=1 fails the build on any compiler warning.
# CXX=clang++ builds with clang (installed when missing), in build directories of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

action=${1:-run}
case "$action" in
    run | test) ;;
    *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

compiler_suffix=""
compiler_packages=()
case "${CXX:-}" in
    *clang*) compiler_suffix=-clang compiler_packages=(clang) ;;
esac
# The IR's tests render their graphs with Graphviz; the arm64 assembler's tests check its words
# with llvm-mc and its listing with the aarch64 objdump; python3 regenerates the number printer's table.
test_packages=()
[ "$action" = test ] && test_packages=(graphviz llvm binutils-aarch64-linux-gnu python3)
bash scripts/install-deps.sh "${compiler_packages[@]}" "${test_packages[@]}"

targets=()
if [ "${SANITIZE:-0}" = thread ]; then
    build_dir=${BUILD_DIR:-build/sanitize-thread$compiler_suffix}
    cmake_flags=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE_THREAD=ON)
    targets=(--target Vorn.CodeGen.Store.Test)
elif [ "${SANITIZE:-0}" = 1 ]; then
    build_dir=${BUILD_DIR:-build/sanitize$compiler_suffix}
    cmake_flags=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON)
else
    build_dir=${BUILD_DIR:-build/release$compiler_suffix}
    cmake_flags=(-DCMAKE_BUILD_TYPE=Release)
fi
jobs=${JOBS:-$(nproc)}
# ccache when installed; an empty launcher clears one a build directory kept from an earlier run
cmake_flags+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$(command -v ccache || true)")

cmake -S . -B "$build_dir" -G Ninja "${cmake_flags[@]}" "-DVORN_WERROR=${WERROR:-0}"
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"

case "$action" in
    run) "$build_dir/cli/vornc" --text examples/hello.lua ;;
    test)
        if [ ${#targets[@]} -ne 0 ]; then
            exec "$build_dir/tests/Vorn.CodeGen.Store.Test"
        fi
        status=0
        ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || status=$?
        # ctest names the skipped tests but not why; their output in the log says
        grep -h -A1 ': Skipped$' "$build_dir"/Testing/Temporary/LastTest.log || true
        exit "$status" ;;
esac
