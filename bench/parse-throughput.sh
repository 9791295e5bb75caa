#!/usr/bin/env bash
# Parse throughput, in lines per second, of `vornc --null --only-parse` and of `luac5.1 -p` over the
# same real Lua code: the .lua files of a few Debian packages, fetched with apt-get download and
# unpacked next to the build without being installed (luac5.1 comes from Debian's lua5.1 the same way).
# The null mode prepares no listing, so vornc only reads and parses, as luac5.1 -p does.
#
# Usage: bench/parse-throughput.sh [VORNC] [RUNS] [REPEAT]
#   VORNC   the vornc to measure (default: build/release/cli/vornc, from scripts/build.sh)
#   RUNS    runs per tool, the best one counts (default 5)
#   REPEAT  how often each tool is given the file list in one run, so start-up costs little (default 20)
# BENCH_DIR overrides where the packages are kept (default: build/bench/parse-throughput).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VORNC=$(realpath "${1:-$ROOT/build/release/cli/vornc}")
RUNS=${2:-5}
REPEAT=${3:-20}
WORK=${BENCH_DIR:-$ROOT/build/bench/parse-throughput}

if [ ! -x "$VORNC" ]; then
    echo "vornc not found at $VORNC; build it first (Release) or pass its path" >&2
    exit 1
fi

bash "$ROOT/scripts/install-deps.sh" bc >/dev/null

source "$ROOT/bench/corpus.sh"
corpus_fetch "$WORK"
FILES=("${CORPUS_FILES[@]}")

LINES=$(cat "${FILES[@]}" | wc -l)

ARGS=()
for _ in $(seq "$REPEAT"); do
    ARGS+=("${FILES[@]}")
done

VORN_TIME=$(best_seconds "$RUNS" "$VORNC" --null --only-parse "${ARGS[@]}")
LUAC_TIME=$(best_seconds "$RUNS" "$LUAC" -p "${ARGS[@]}")

TOTAL=$((LINES * REPEAT))
VORN_RATE=$(echo "$TOTAL / $VORN_TIME" | bc -l)
LUAC_RATE=$(echo "$TOTAL / $LUAC_TIME" | bc -l)

printf 'files: %d, lines: %d, each parsed %d times per run, best of %d runs\n' "${#FILES[@]}" "$LINES" "$REPEAT" "$RUNS"
printf 'vornc --null --only-parse: %10.0f lines/s (%.3f s)\n' "$VORN_RATE" "$VORN_TIME"
printf 'luac5.1 -p:                %10.0f lines/s (%.3f s)\n' "$LUAC_RATE" "$LUAC_TIME"
printf 'ratio:                     %10.2fx\n' "$(echo "$VORN_RATE / $LUAC_RATE" | bc -l)"
# Both tools share the machine with whatever else runs; the load says how much that was.
printf 'load average:              %s\n' "$(cut -d ' ' -f 1-3 /proc/loadavg 2>/dev/null || uptime)"
