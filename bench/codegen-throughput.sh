#!/usr/bin/env bash
# Native code generation throughput and peak memory of `vornc --codegennull -O2` against one luajit
# process compiling the same files to bytecode (`string.dump(loadfile(f))` for each), over real Lua code
# (bench/corpus.sh's wide corpus) in two shapes:
#   many files  the corpus as separate files, all given to one process;
#   one file    the corpus joined into one module of at least JOINED_MB megabytes (default 8).
# Both tools are pinned to one core and take turns, ROUNDS rounds each; the rates are lines per second of
# processor time, with the range of the ratio over the rounds and the kernel's share of each side's time.
# Goals: at least 0.25 times luajit's rate; a peak memory (maximum resident set) of at most 1.5 times
# that of `vornc --null -O2` over the same input.
#
# Usage: bench/codegen-throughput.sh [VORNC] [ROUNDS] [JOINED_MB]
#   VORNC      the vornc to measure (default: build/release/cli/vornc, from scripts/build.sh)
#   ROUNDS     rounds of each tool, the best one counts (default 5)
#   JOINED_MB  the least size of the joined file (default 8)
# BENCH_DIR overrides where the packages are kept (default: build/bench/throughput-corpus).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VORNC=$(realpath "${1:-$ROOT/build/release/cli/vornc}")
ROUNDS=${2:-5}
JOINED_MB=${3:-8}
WORK=${BENCH_DIR:-$ROOT/build/bench/throughput-corpus}
RATE_GOAL=0.25
PEAK_GOAL=1.5

if [ ! -x "$VORNC" ]; then
    echo "vornc not found at $VORNC; build it first (Release) or pass its path" >&2
    exit 1
fi

bash "$ROOT/scripts/install-deps.sh" luajit bc time >/dev/null

source "$ROOT/bench/corpus.sh"
# word splitting of the package list is intended
# shellcheck disable=SC2086
corpus_fetch "$WORK" $CORPUS_WIDE_PACKAGES
DUMP=$(peer_script "$WORK")

PIN=(taskset -c 0)

JOINED="$WORK/joined-${JOINED_MB}mb.lua"
[ -f "$JOINED" ] || join_corpus "$JOINED" $((JOINED_MB << 20))

measure() {
    local shape=$1 lines=$2
    shift 2

    echo "$shape:"
    # a module the code generator cannot finish is reported, not measured
    local failure
    if ! failure=$("${PIN[@]}" "$VORNC" --codegennull -O2 "$@" 2>&1 >/dev/null); then
        echo "  vornc --codegennull -O2 fails: $(printf '%s' "$failure" | head -n 1)"
        return
    fi

    VORN_CMD=("${PIN[@]}" "$VORNC" --codegennull -O2 "$@")
    PEER_CMD=("${PIN[@]}" luajit "$DUMP" "$@")
    pair_rounds "$ROUNDS"
    report_pair "vornc --codegennull -O2" "$lines" "$RATE_GOAL"

    local codegen_peak null_peak ratio
    codegen_peak=$(peak_range "$VORN_RUNS")
    null_peak=$(timed "${PIN[@]}" "$VORNC" --null -O2 "$@" | awk '{ print $4 }')
    ratio=$(echo "${codegen_peak#*-} / $null_peak" | bc -l)
    printf '  %-24s %s KB against --null -O2 %d KB: %.2fx (goal at most %sx: %s)\n' "peak" "$codegen_peak" "$null_peak" "$ratio" \
        "$PEAK_GOAL" "$([ "$(echo "$ratio <= $PEAK_GOAL" | bc -l)" = 1 ] && echo met || echo "not met")"
}

# the files whose native code the generator cannot finish are left out of the many-files shape, and counted
mapfile -t UNFINISHED < <("$VORNC" --codegennull -O2 "${CORPUS_FILES[@]}" 2>&1 >/dev/null | sed -n 's/^Error finalizing native code //p')
FILES=()
for file in "${CORPUS_FILES[@]}"; do
    printf '%s\n' "${UNFINISHED[@]}" | grep -qxF "$file" || FILES+=("$file")
done

printf 'corpus: %d files; best of %d rounds on one core\n' "${#CORPUS_FILES[@]}" "$ROUNDS"
measure "many files (${#FILES[@]}; ${#UNFINISHED[@]} left out, whose native code cannot be finished)" "$(cat "${FILES[@]}" | wc -l)" "${FILES[@]}"
measure "one file ($(($(wc -c <"$JOINED") / 1024)) KB)" "$(wc -l <"$JOINED")" "$JOINED"
