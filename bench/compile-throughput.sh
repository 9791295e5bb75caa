#!/usr/bin/env bash
# Compile throughput and peak memory of `vornc --null` at -O1 and -O2 against one luajit process
# compiling the same files to bytecode (`string.dump(loadfile(f))` for each; Debian's luajit, installed
# with apt-get when missing and only run), over real Lua code (bench/corpus.sh's wide corpus) in two shapes:
#   many files  the corpus as separate files, the list given REPEAT times to one process: each file's tree
#               and bytecode are released before the next, so this measures the per-file costs too;
#   one file    the corpus joined into one module of at least JOINED_MB megabytes (default 64).
# Both tools are pinned to one core and take turns, ROUNDS rounds each; the rates are lines per second of
# processor time, with the range of the ratio over the rounds and the kernel's share of each side's time.
# Goals: -O1 at least 1.2 times luajit's rate and -O2 at least 1.0 times, in both shapes; the peak memory
# (maximum resident set) of --null at most 4 times the source plus 8 MB (for many files, the largest one).
#
# Usage: bench/compile-throughput.sh [VORNC] [ROUNDS] [REPEAT] [JOINED_MB]
#   VORNC      the vornc to measure (default: build/release/cli/vornc, from scripts/build.sh)
#   ROUNDS     rounds of each tool, the best one counts (default 5)
#   REPEAT     how often the file list is given in the many-files shape (default 4)
#   JOINED_MB  the least size of the joined file (default 64)
# BENCH_DIR overrides where the packages are kept (default: build/bench/throughput-corpus).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VORNC=$(realpath "${1:-$ROOT/build/release/cli/vornc}")
ROUNDS=${2:-5}
REPEAT=${3:-4}
JOINED_MB=${4:-64}
WORK=${BENCH_DIR:-$ROOT/build/bench/throughput-corpus}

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

# on one core, as a build that runs many compiles at once gives each
PIN=(taskset -c 0)

MANY=()
for _ in $(seq "$REPEAT"); do
    MANY+=("${CORPUS_FILES[@]}")
done
MANY_LINES=$(($(cat "${CORPUS_FILES[@]}" | wc -l) * REPEAT))
LARGEST_KB=$(($(wc -c <"$(ls -S "${CORPUS_FILES[@]}" | head -n 1)") / 1024))

JOINED="$WORK/joined-${JOINED_MB}mb.lua"
[ -f "$JOINED" ] || join_corpus "$JOINED" $((JOINED_MB << 20))
JOINED_LINES=$(wc -l <"$JOINED")
JOINED_KB=$(($(wc -c <"$JOINED") / 1024))

# peak_line LABEL RUNS SOURCE_KB: the peak memory over the rounds against the goal for that much source
peak_line() {
    local range goal=$((4 * $3 + 8 * 1024))
    range=$(peak_range "$2")
    local high=${range#*-}
    printf '  %-24s %s KB, %.1fx the source (goal at most %d KB, 4x + 8 MB: %s)\n' "$1 peak" "$range" \
        "$(echo "$high / $3" | bc -l)" "$goal" "$( ((high <= goal)) && echo met || echo "not met")"
}

measure() {
    local shape=$1 lines=$2 source_kb=$3
    shift 3
    local goals=([1]=1.2 [2]=1.0)
    for level in 1 2; do
        VORN_CMD=("${PIN[@]}" "$VORNC" --null "-O$level" "$@")
        PEER_CMD=("${PIN[@]}" luajit "$DUMP" "$@")
        "${VORN_CMD[@]}" >/dev/null
        pair_rounds "$ROUNDS"
        echo "$shape, -O$level:"
        report_pair "vornc --null -O$level" "$lines" "${goals[$level]}"
        peak_line "vornc --null -O$level" "$VORN_RUNS" "$source_kb"
        printf '  %-24s %s KB\n' "luajit peak" "$(peak_range "$PEER_RUNS")"
    done
}

printf 'corpus: %d files, %d lines; best of %d rounds on one core\n' "${#CORPUS_FILES[@]}" "$((MANY_LINES / REPEAT))" "$ROUNDS"
measure "many files (the list $REPEAT times, largest file $LARGEST_KB KB)" "$MANY_LINES" "$LARGEST_KB" "${MANY[@]}"
measure "one file ($JOINED_KB KB, $JOINED_LINES lines)" "$JOINED_LINES" "$JOINED_KB" "$JOINED"
