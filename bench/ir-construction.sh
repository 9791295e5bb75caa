#!/usr/bin/env bash
# IR construction time over the real Lua code of bench/corpus.sh against the compile time of the
# same files (compile at -O2 with type information; then the IR of every loaded function, and the
# constant propagation of it), so that later work sees what the native code generator adds on top
# of compiling.
#
# Usage: bench/ir-construction.sh [BENCH] [ROUNDS]
#   BENCH   the Vorn.IrBuildBench executable (default: build/release/bench/Vorn.IrBuildBench)
#   ROUNDS  rounds of each phase, the best one counts (default 5)
# BENCH_DIR overrides where the packages are kept (default: build/bench/compile-throughput).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$(realpath "${1:-$ROOT/build/release/bench/Vorn.IrBuildBench}")
ROUNDS=${2:-5}
WORK=${BENCH_DIR:-$ROOT/build/bench/compile-throughput}

if [ ! -x "$BENCH" ]; then
    echo "Vorn.IrBuildBench not found at $BENCH; build it first (scripts/build.sh test) or pass its path" >&2
    exit 1
fi

source "$ROOT/bench/corpus.sh"
corpus_fetch "$WORK"
taskset -c 0 "$BENCH" "$ROUNDS" "${CORPUS_FILES[@]}"
