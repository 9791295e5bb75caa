#!/usr/bin/env bash
# Compile throughput, in lines per second, of `vornc --null -O1` and of `luajit -b FILE /dev/null`
# (Debian's luajit, installed with apt-get when missing and only run) over the same real Lua code:
# the corpus of bench/corpus.sh joined into one large file, each source wrapped as its own function
# so that no limit of a single function is reached, and the whole joined COPIES times.
# Then the peak memory of `vornc --null` over the largest file alone, over the corpus given as many
# files, and over the joined file: each file's tree and bytecode are released before the next, so
# many files need about what the largest one needs.
#
# Usage: bench/compile-throughput.sh [VORNC] [RUNS] [COPIES]
#   VORNC   the vornc to measure (default: build/release/cli/vornc, from scripts/build.sh)
#   RUNS    runs per tool, the best one counts (default 5)
#   COPIES  how often the corpus is repeated, in the joined file and in the file list (default 10)
# BENCH_DIR overrides where the packages are kept (default: build/bench/compile-throughput).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VORNC=$(realpath "${1:-$ROOT/build/release/cli/vornc}")
RUNS=${2:-5}
COPIES=${3:-10}
WORK=${BENCH_DIR:-$ROOT/build/bench/compile-throughput}
GOAL=1.2

if [ ! -x "$VORNC" ]; then
    echo "vornc not found at $VORNC; build it first (Release) or pass its path" >&2
    exit 1
fi

bash "$ROOT/scripts/install-deps.sh" luajit >/dev/null

source "$ROOT/bench/corpus.sh"
corpus_fetch "$WORK"

JOINED="$WORK/joined.lua"
{
    echo "local F = {}"
    for _ in $(seq "$COPIES"); do
        for file in "${CORPUS_FILES[@]}"; do
            echo "F[#F + 1] = function(...)"
            # a first line starting with #! is not Lua
            sed '1{/^#!/d}' "$file"
            echo
            echo "end"
        done
    done
    echo "return F"
} >"$JOINED"

"$VORNC" --null -O1 "$JOINED" >/dev/null
luajit -b "$JOINED" /dev/null

LINES=$(wc -l <"$JOINED")

# The two take turns, so that a slow spell of a shared machine weighs on both alike.
VORN_TIME=""
LUAJIT_TIME=""
for _ in $(seq "$RUNS"); do
    VORN_TIME=$(shorter "$VORN_TIME" "$(best_seconds 1 "$VORNC" --null -O1 "$JOINED")")
    LUAJIT_TIME=$(shorter "$LUAJIT_TIME" "$(best_seconds 1 luajit -b "$JOINED" /dev/null)")
done

VORN_RATE=$(echo "$LINES / $VORN_TIME" | bc -l)
LUAJIT_RATE=$(echo "$LINES / $LUAJIT_TIME" | bc -l)
RATIO=$(echo "$VORN_RATE / $LUAJIT_RATE" | bc -l)

printf 'joined file: %d sources, %d lines, best of %d runs\n' "$((${#CORPUS_FILES[@]} * COPIES))" "$LINES" "$RUNS"
printf 'vornc --null -O1:  %10.0f lines/s (%.3f s)\n' "$VORN_RATE" "$VORN_TIME"
printf 'luajit -b:         %10.0f lines/s (%.3f s)\n' "$LUAJIT_RATE" "$LUAJIT_TIME"
printf 'ratio:             %10.2fx (goal %sx: %s)\n' "$RATIO" "$GOAL" "$([ "$(echo "$RATIO >= $GOAL" | bc -l)" = 1 ] && echo met || echo "not met")"

# The same code as separate files, for comparison: one small tree at a time stays in the caches.
MANY=()
for _ in $(seq "$COPIES"); do
    MANY+=("${CORPUS_FILES[@]}")
done
MANY_LINES=$(($(cat "${CORPUS_FILES[@]}" | wc -l) * COPIES))
MANY_TIME=$(best_seconds "$RUNS" "$VORNC" --null -O1 "${MANY[@]}")
printf 'vornc --null -O1 over %d separate files: %.0f lines/s (%.3f s)\n' "${#MANY[@]}" "$(echo "$MANY_LINES / $MANY_TIME" | bc -l)" "$MANY_TIME"

peak_kb() {
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}

LARGEST=$(ls -S "${CORPUS_FILES[@]}" | head -n 1)

printf 'peak memory of vornc --null -O1:\n'
printf '  largest file alone (%d lines):     %8d KB\n' "$(wc -l <"$LARGEST")" "$(peak_kb "$VORNC" --null -O1 "$LARGEST")"
printf '  %5d files, one after another:      %8d KB\n' "${#MANY[@]}" "$(peak_kb "$VORNC" --null -O1 "${MANY[@]}")"
printf '  the same code as one file:          %8d KB\n' "$(peak_kb "$VORNC" --null -O1 "$JOINED")"
