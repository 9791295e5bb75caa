#!/usr/bin/env bash
# Interpreter speed and memory: the programs in bench/interpreter/, run by the test runner `vorn-run -O2` against
# Debian's `lua5.4`, `lua5.1` and `luajit -joff` (installed with apt-get when missing and only run), every tool pinned
# to one core (taskset -c 0), the best of RUNS runs each. The runs are interleaved (one run of every tool, RUNS
# times over), so a change in the machine's load falls on all tools alike. Every tool must print the same first
# line (each program prints a checksum of its work).
#   (a) time ratios per program, against luajit -joff and lua5.4, and their geometric means; the goals are a
#       geometric mean at least luajit -joff's speed and no program slower than lua5.4;
#   (b) the median peak memory (maximum resident set) on binarytrees, against lua5.4's; the goal is at most 1.3 times;
#   (c) the floor: the median peak memory of a script that only prints 1, against lua5.4's; the goal is at most 3 MB.
#
# Usage: bench/interpreter.sh [VORN_RUN] [RUNS]
#   VORN_RUN  the runner to measure (default: build/release/tests/vorn-run, from scripts/build.sh test)
#   RUNS      runs per tool and program, the best one counts (default 5)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VORN_RUN=$(realpath "${1:-$ROOT/build/release/tests/vorn-run}")
RUNS=${2:-5}
PROGRAMS="$ROOT/bench/interpreter"

if [ ! -x "$VORN_RUN" ]; then
    echo "vorn-run not found at $VORN_RUN; build it first (scripts/build.sh test) or pass its path" >&2
    exit 1
fi

bash "$ROOT/scripts/install-deps.sh" lua5.4 lua5.1 luajit time >/dev/null

declare -A TOOLS=([vorn]="$VORN_RUN -O2" [lua54]="lua5.4" [lua51]="lua5.1" [luajit]="luajit -joff")
TOOL_ORDER="vorn lua54 lua51 luajit"

# Runs one tool once on one program; prints "SECONDS KILOBYTES FIRST-LINE".
run_once() {
    local command=$1 program=$2 log seconds kilobytes line
    log=$(mktemp)
    # shellcheck disable=SC2086
    (cd "$PROGRAMS" && command time -f "%e %M" -o "$log" taskset -c 0 $command "$program" >"$log.out")
    read -r seconds kilobytes <"$log"
    line=$(head -n 1 "$log.out")
    rm -f "$log" "$log.out"
    echo "$seconds $kilobytes $line"
}

# The median of the numbers given (the collector's pacing makes the peak vary from run to run).
median() {
    printf "%s\n" "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

printf "%-14s %9s %9s %9s %12s %10s %10s %10s\n" program vorn lua5.4 lua5.1 "luajit -joff" "vs luajit" "vs lua5.4" "vs lua5.1"
sum_log_jit=0
sum_log_lua=0
sum_log_lua51=0
count=0
slower_than_lua=()
failed=0
for file in "$PROGRAMS"/*.lua; do
    program=$(basename "$file")
    declare -A seconds=() peaks=() output=()
    for _ in $(seq "$RUNS"); do
        for tool in $TOOL_ORDER; do
            read -r s m line < <(run_once "${TOOLS[$tool]}" "$program")
            if [ -z "${seconds[$tool]:-}" ] || awk -v a="$s" -v b="${seconds[$tool]}" 'BEGIN { exit !(a < b) }'; then
                seconds[$tool]=$s
            fi
            peaks[$tool]="${peaks[$tool]:-} $m"
            output[$tool]=$line
        done
    done
    for tool in lua54 lua51 luajit; do
        if [ "${output[vorn]}" != "${output[$tool]}" ]; then
            echo "$program: the tools disagree: vorn '${output[vorn]}', ${TOOLS[$tool]} '${output[$tool]}'" >&2
            failed=1
        fi
    done
    # speed ratio: how many times faster than the peer (above 1 is faster)
    vs_jit=$(awk -v v="${seconds[vorn]}" -v p="${seconds[luajit]}" 'BEGIN { printf "%.2f", p / (v > 0 ? v : 0.01) }')
    vs_lua=$(awk -v v="${seconds[vorn]}" -v p="${seconds[lua54]}" 'BEGIN { printf "%.2f", p / (v > 0 ? v : 0.01) }')
    vs_lua51=$(awk -v v="${seconds[vorn]}" -v p="${seconds[lua51]}" 'BEGIN { printf "%.2f", p / (v > 0 ? v : 0.01) }')
    printf "%-14s %8ss %8ss %8ss %11ss %9sx %9sx %9sx\n" "${program%.lua}" "${seconds[vorn]}" "${seconds[lua54]}" "${seconds[lua51]}" \
        "${seconds[luajit]}" "$vs_jit" "$vs_lua" "$vs_lua51"
    sum_log_jit=$(awk -v s="$sum_log_jit" -v r="$vs_jit" 'BEGIN { print s + log(r) }')
    sum_log_lua=$(awk -v s="$sum_log_lua" -v r="$vs_lua" 'BEGIN { print s + log(r) }')
    sum_log_lua51=$(awk -v s="$sum_log_lua51" -v r="$vs_lua51" 'BEGIN { print s + log(r) }')
    count=$((count + 1))
    if awk -v r="$vs_lua" 'BEGIN { exit !(r < 1) }'; then
        slower_than_lua+=("${program%.lua}")
    fi
    if [ "$program" = binarytrees.lua ]; then
        # shellcheck disable=SC2086
        tree_memory="$(median ${peaks[vorn]}) $(median ${peaks[lua54]})"
    fi
done

geo_jit=$(awk -v s="$sum_log_jit" -v n="$count" 'BEGIN { printf "%.2f", exp(s / n) }')
geo_lua=$(awk -v s="$sum_log_lua" -v n="$count" 'BEGIN { printf "%.2f", exp(s / n) }')
geo_lua51=$(awk -v s="$sum_log_lua51" -v n="$count" 'BEGIN { printf "%.2f", exp(s / n) }')
echo
echo "geometric mean of the speed: ${geo_jit}x luajit -joff (goal: at least 1.00), ${geo_lua}x lua5.4, ${geo_lua51}x lua5.1"
if ((${#slower_than_lua[@]})); then
    echo "slower than lua5.4 (goal: none): ${slower_than_lua[*]}"
else
    echo "slower than lua5.4 (goal: none): none"
fi
read -r vorn_kb lua_kb <<<"$tree_memory"
echo "median peak memory on binarytrees: vorn ${vorn_kb} kB, lua5.4 ${lua_kb} kB, ratio $(awk -v a="$vorn_kb" -v b="$lua_kb" 'BEGIN { printf "%.2f", a / b }') (goal: at most 1.30)"

# The floor: what a state costs before a program does anything.
floor_dir=$(mktemp -d)
echo 'print(1)' >"$floor_dir/floor.lua"
declare -A floor=()
for _ in $(seq "$RUNS"); do
    for tool in vorn lua54; do
        # shellcheck disable=SC2086
        floor[$tool]="${floor[$tool]:-} $(cd "$floor_dir" && command time -f "%M" taskset -c 0 ${TOOLS[$tool]} floor.lua 2>&1 >/dev/null | tail -n 1)"
    done
done
rm -rf "$floor_dir"
# shellcheck disable=SC2086
echo "median peak memory of print(1): vorn $(median ${floor[vorn]}) kB, lua5.4 $(median ${floor[lua54]}) kB (goal: at most 3072 kB)"
exit $failed
