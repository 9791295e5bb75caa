#!/usr/bin/env bash
# Parse throughput, in lines per second, of `vornc --null --only-parse` and of `luac5.1 -p` over the
# same real Lua code: the .lua files of a few Debian packages, fetched with apt-get download and
# unpacked next to the build without being installed (luac5.1 comes from Debian's lua5.1 the same way).
# The null mode prepares no listing, so vornc only reads and parses, as luac5.1 -p does.
#
# Usage: bench/parse-throughput.sh [VORNC] [RUNS] [REPEAT]
#   VORNC   the vornc to measure (default: build/cli/vornc; use a Release build)
#   RUNS    runs per tool, the best one counts (default 5)
#   REPEAT  how often each tool is given the file list in one run, so start-up costs little (default 20)
# BENCH_DIR overrides where the packages are kept (default: build-bench/parse-throughput).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VORNC=$(realpath "${1:-$ROOT/build/cli/vornc}")
RUNS=${2:-5}
REPEAT=${3:-20}
WORK=${BENCH_DIR:-$ROOT/build-bench/parse-throughput}
PACKAGES="lua-penlight lua-json lua-inspect lua-argparse lua-moses lua5.1 liblua5.1-0"

if [ ! -x "$VORNC" ]; then
    echo "vornc not found at $VORNC; build it first (Release) or pass its path" >&2
    exit 1
fi

fetch() {
    mkdir -p "$WORK/debs" "$WORK/root"
    if [ ! -f "$WORK/root/.complete" ]; then
        (cd "$WORK/debs" && apt-get download $PACKAGES >/dev/null)
        for deb in "$WORK"/debs/*.deb; do
            dpkg-deb -x "$deb" "$WORK/root"
        done
        touch "$WORK/root/.complete"
    fi
}

fetch

LUAC="$WORK/root/usr/bin/luac5.1"
export LD_LIBRARY_PATH="$WORK/root/usr/lib/x86_64-linux-gnu:$WORK/root/usr/lib/aarch64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# Each file once (the packages install the same file for several Lua versions through links),
# and only what Lua 5.1 itself accepts, so both tools do the same work.
FILES=()
while IFS= read -r file; do
    if "$LUAC" -p "$file" 2>/dev/null; then
        FILES+=("$file")
    fi
done < <(find "$WORK/root/usr/share" -name '*.lua' -type f | sort)

if [ ${#FILES[@]} -eq 0 ]; then
    echo "no Lua files found under $WORK/root" >&2
    exit 1
fi

LINES=$(cat "${FILES[@]}" | wc -l)

ARGS=()
for _ in $(seq "$REPEAT"); do
    ARGS+=("${FILES[@]}")
done

best_seconds() {
    local best=""
    for _ in $(seq "$RUNS"); do
        local start end elapsed
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        elapsed=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$elapsed < $best" | bc -l)" = 1 ]; then
            best=$elapsed
        fi
    done
    echo "$best"
}

VORN_TIME=$(best_seconds "$VORNC" --null --only-parse "${ARGS[@]}")
LUAC_TIME=$(best_seconds "$LUAC" -p "${ARGS[@]}")

TOTAL=$((LINES * REPEAT))
VORN_RATE=$(echo "$TOTAL / $VORN_TIME" | bc -l)
LUAC_RATE=$(echo "$TOTAL / $LUAC_TIME" | bc -l)

printf 'files: %d, lines: %d, each parsed %d times per run, best of %d runs\n' "${#FILES[@]}" "$LINES" "$REPEAT" "$RUNS"
printf 'vornc --null --only-parse: %10.0f lines/s (%.3f s)\n' "$VORN_RATE" "$VORN_TIME"
printf 'luac5.1 -p:                %10.0f lines/s (%.3f s)\n' "$LUAC_RATE" "$LUAC_TIME"
printf 'ratio:                     %10.2fx\n' "$(echo "$VORN_RATE / $LUAC_RATE" | bc -l)"
