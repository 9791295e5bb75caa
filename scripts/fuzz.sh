#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time on the seed corpus.
#   scripts/fuzz.sh [target ...]   targets: lexer parser compiler listing loader run ir (default: all seven)
# FUZZ_SECONDS is the time per target (default 60; FUZZ_SECONDS=1800 is the long run).
# WERROR=1 fails the build on any compiler warning.
# The corpus grows in $BUILD_DIR/corpus/<target>; an input that crashes, hangs or trips a
# sanitizer is kept in $BUILD_DIR/findings/<target>/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang (with its fuzzer runtime) comes on top of the usual build packages
bash scripts/install-deps.sh clang

build_dir=${BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
targets=("$@")
((${#targets[@]})) || targets=(lexer parser compiler listing loader run ir)

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Assertions stay on; -O1 keeps the runs fast enough to be worth their time.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
    -DVORN_SANITIZE=ON -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF "-DVORN_WERROR=${WERROR:-0}"
binaries=(vornc)
for t in "${targets[@]}"; do
    binaries+=("Vorn.Fuzz.${t^}")
done
cmake --build "$build_dir" -j "$jobs" --target "${binaries[@]}"

# The loader starts from what the compiler writes: the seed sources compiled at every level.
seeds_for() {
    if [ "$1" != loader ]; then
        echo fuzz/corpus
        return
    fi
    local seeds="$build_dir/seeds/loader"
    mkdir -p "$seeds"
    for source in fuzz/corpus/*.lua; do
        for level in -O0 -O1 -O2; do
            "$build_dir/cli/vornc" --binary "$level" -g2 --fflags=true "$source" >"$seeds/$(basename "$source" .lua)$level.bc" 2>/dev/null || true
        done
    done
    echo "$seeds"
}

for t in "${targets[@]}"; do
    corpus="$build_dir/corpus/$t"
    findings="$build_dir/findings/$t"
    log="$build_dir/logs/$t.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"

    echo "fuzzing $t for $seconds s"
    if ! "$build_dir/fuzz/Vorn.Fuzz.${t^}" -max_total_time="$seconds" -timeout=10 -dict=fuzz/vorn.dict \
        -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "$(seeds_for "$t")" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz target $t found a fault; the input is in $findings/" >&2
        exit 1
    fi
    grep -E "^Done [0-9]+ runs" "$log"
done
