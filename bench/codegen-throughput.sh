#!/usr/bin/env bash
# Native code generation throughput and peak memory over the real Lua code of bench/corpus.sh, as
# separate files (joined into one, the module's code would be beyond the arm64 assembler's reach):
#   (a) lines per second of one `vornc --codegennull -O2` run over all the files against one luajit
#       process compiling the same files (`string.dump(loadfile(f))` for each, so neither pays a
#       process per file), both pinned to one core and taking turns; the goal is at least 0.5 times
#       luajit's rate;
#   (b) the peak memory (maximum resident set) of that run against `vornc --null -O2` over the
#       same files; the goal is at most 1.2 times.
#
# Usage: bench/codegen-throughput.sh [VORNC] [ROUNDS]
#   VORNC   the vornc to measure (default: build/release/cli/vornc, from scripts/build.sh)
#   ROUNDS  rounds of each tool, the shortest counts (default 8)
# BENCH_DIR overrides where the packages are kept (default: build/bench/compile-throughput).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VORNC=$(realpath "${1:-$ROOT/build/release/cli/vornc}")
ROUNDS=${2:-8}
WORK=${BENCH_DIR:-$ROOT/build/bench/compile-throughput}
RATE_GOAL=0.5
PEAK_GOAL=1.2

if [ ! -x "$VORNC" ]; then
    echo "vornc not found at $VORNC; build it first (Release) or pass its path" >&2
    exit 1
fi

bash "$ROOT/scripts/install-deps.sh" luajit bc time >/dev/null

source "$ROOT/bench/corpus.sh"
corpus_fetch "$WORK"

# luajit reads the file list from its arguments
DUMP='for _, f in ipairs(arg) do string.dump(assert(loadfile(f))) end'
PIN=(taskset -c 0)

"${PIN[@]}" "$VORNC" --codegennull -O2 "${CORPUS_FILES[@]}" >/dev/null
"${PIN[@]}" luajit -e "$DUMP" "${CORPUS_FILES[@]}"

LINES=$(cat "${CORPUS_FILES[@]}" | wc -l)

VORN_TIME=""
LUAJIT_TIME=""
for _ in $(seq "$ROUNDS"); do
    VORN_TIME=$(shorter "$VORN_TIME" "$(best_seconds 1 "${PIN[@]}" "$VORNC" --codegennull -O2 "${CORPUS_FILES[@]}")")
    LUAJIT_TIME=$(shorter "$LUAJIT_TIME" "$(best_seconds 1 "${PIN[@]}" luajit -e "$DUMP" "${CORPUS_FILES[@]}")")
done

VORN_RATE=$(echo "$LINES / $VORN_TIME" | bc -l)
LUAJIT_RATE=$(echo "$LINES / $LUAJIT_TIME" | bc -l)
RATIO=$(echo "$VORN_RATE / $LUAJIT_RATE" | bc -l)

met() {
    [ "$(echo "$1" | bc -l)" = 1 ] && echo met || echo "not met"
}

# the maximum resident set of a command, in KB
peak_kb() {
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}

CODEGEN_PEAK=$(peak_kb "${PIN[@]}" "$VORNC" --codegennull -O2 "${CORPUS_FILES[@]}")
NULL_PEAK=$(peak_kb "${PIN[@]}" "$VORNC" --null -O2 "${CORPUS_FILES[@]}")
PEAK_RATIO=$(echo "$CODEGEN_PEAK / $NULL_PEAK" | bc -l)

printf '%d files, %d lines, shortest of %d rounds on one core\n' "${#CORPUS_FILES[@]}" "$LINES" "$ROUNDS"
printf '(a) vornc --codegennull -O2: %10.0f lines/s (%.3f s)\n' "$VORN_RATE" "$VORN_TIME"
printf '    luajit string.dump:      %10.0f lines/s (%.3f s)\n' "$LUAJIT_RATE" "$LUAJIT_TIME"
printf '    ratio:                   %10.2fx (goal at least %sx: %s)\n' "$RATIO" "$RATE_GOAL" "$(met "$RATIO >= $RATE_GOAL")"
printf '(b) peak memory: --codegennull -O2 %d KB, --null -O2 %d KB, %.2fx (goal at most %sx: %s)\n' "$CODEGEN_PEAK" \
    "$NULL_PEAK" "$PEAK_RATIO" "$PEAK_GOAL" "$(met "$PEAK_RATIO <= $PEAK_GOAL")"
