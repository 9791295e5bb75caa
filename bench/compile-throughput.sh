#!/usr/bin/env bash
# Compile throughput and peak memory of `vornc --null -O1` against `luajit -b FILE /dev/null` (Debian's luajit,
# installed with apt-get when missing and only run) over the same real Lua code: the corpus of bench/corpus.sh joined
# into one large file, each source wrapped as its own function so that no limit of a single function is reached, and
# the whole joined COPIES times.
#   (a) lines per second of each, both pinned to one core (taskset -c 0), and their ratio; the goal is 1.2 times
#       luajit's rate;
#   (b) the peak memory (maximum resident set) of each on the joined file, against its size; the goal for vornc is at
#       most 6 times the source plus 16 MB.
# Then, for comparison, vornc over the corpus given as many files: each file's tree and bytecode are released before
# the next, so many files need about what the largest one needs.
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

bash "$ROOT/scripts/install-deps.sh" luajit bc time >/dev/null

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

# on one core, as a build that runs many compiles at once gives each
PIN=(taskset -c 0)

"${PIN[@]}" "$VORNC" --null -O1 "$JOINED" >/dev/null
"${PIN[@]}" luajit -b "$JOINED" /dev/null

LINES=$(wc -l <"$JOINED")
BYTES=$(wc -c <"$JOINED")

# The two take turns, so that a slow spell of a shared machine weighs on both alike.
VORN_TIME=""
LUAJIT_TIME=""
for _ in $(seq "$RUNS"); do
    VORN_TIME=$(shorter "$VORN_TIME" "$(best_seconds 1 "${PIN[@]}" "$VORNC" --null -O1 "$JOINED")")
    LUAJIT_TIME=$(shorter "$LUAJIT_TIME" "$(best_seconds 1 "${PIN[@]}" luajit -b "$JOINED" /dev/null)")
done

VORN_RATE=$(echo "$LINES / $VORN_TIME" | bc -l)
LUAJIT_RATE=$(echo "$LINES / $LUAJIT_TIME" | bc -l)
RATIO=$(echo "$VORN_RATE / $LUAJIT_RATE" | bc -l)

met() {
    [ "$(echo "$1" | bc -l)" = 1 ] && echo met || echo "not met"
}

printf 'joined file: %d sources, %d lines, %d KB, best of %d runs on one core\n' "$((${#CORPUS_FILES[@]} * COPIES))" "$LINES" "$((BYTES / 1024))" "$RUNS"
printf '(a) vornc --null -O1:  %10.0f lines/s (%.3f s)\n' "$VORN_RATE" "$VORN_TIME"
printf '    luajit -b:         %10.0f lines/s (%.3f s)\n' "$LUAJIT_RATE" "$LUAJIT_TIME"
printf '    ratio:             %10.2fx (goal %sx: %s)\n' "$RATIO" "$GOAL" "$(met "$RATIO >= $GOAL")"

# the maximum resident set of a command, in KB
peak_kb() {
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}

SOURCE_KB=$((BYTES / 1024))
VORN_PEAK=$(peak_kb "${PIN[@]}" "$VORNC" --null -O1 "$JOINED")
LUAJIT_PEAK=$(peak_kb "${PIN[@]}" luajit -b "$JOINED" /dev/null)
PEAK_GOAL=$((6 * SOURCE_KB + 16 * 1024))

printf '(b) peak memory on the joined file (%d KB of source):\n' "$SOURCE_KB"
printf '    vornc --null -O1:  %8d KB, %.1fx the source (goal at most %d KB, 6x + 16 MB: %s)\n' "$VORN_PEAK" \
    "$(echo "$VORN_PEAK / $SOURCE_KB" | bc -l)" "$PEAK_GOAL" "$(met "$VORN_PEAK <= $PEAK_GOAL")"
printf '    luajit -b:         %8d KB, %.1fx the source\n' "$LUAJIT_PEAK" "$(echo "$LUAJIT_PEAK / $SOURCE_KB" | bc -l)"

# The same code as separate files, for comparison: one small tree at a time stays in the caches.
MANY=()
for _ in $(seq "$COPIES"); do
    MANY+=("${CORPUS_FILES[@]}")
done
MANY_LINES=$(($(cat "${CORPUS_FILES[@]}" | wc -l) * COPIES))
MANY_TIME=$(best_seconds "$RUNS" "${PIN[@]}" "$VORNC" --null -O1 "${MANY[@]}")
LARGEST=$(ls -S "${CORPUS_FILES[@]}" | head -n 1)

printf 'vornc --null -O1 over %d separate files: %.0f lines/s (%.3f s)\n' "${#MANY[@]}" "$(echo "$MANY_LINES / $MANY_TIME" | bc -l)" "$MANY_TIME"
printf '  peak memory: %d KB; of the largest file alone (%d lines): %d KB\n' "$(peak_kb "$VORNC" --null -O1 "${MANY[@]}")" \
    "$(wc -l <"$LARGEST")" "$(peak_kb "$VORNC" --null -O1 "$LARGEST")"
