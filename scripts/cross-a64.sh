#!/usr/bin/env bash
# Builds the libraries native code runs on for 64-bit arm Linux, with the tests that execute
# arm64 code, and runs those tests under qemu-aarch64 (release build, in build/aarch64).
# WERROR=1 fails the build on any compiler warning.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user

build_dir=${BUILD_DIR:-build/aarch64}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake "-DVORN_WERROR=${WERROR:-0}"
cmake --build "$build_dir" -j "$jobs"
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || status=$?
grep -h -A1 ': Skipped$' "$build_dir"/Testing/Temporary/LastTest.log || true
exit "$status"
