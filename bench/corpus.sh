# Sourced by the benchmark scripts. The corpus is the .lua files of a few Debian packages, fetched
# with apt-get download and unpacked under a work directory without being installed; luac5.1 comes
# from Debian's lua5.1 the same way.
#
# corpus_fetch WORK [PACKAGE...]: fetches the packages (CORPUS_PACKAGES when none are named) once,
# then sets LUAC to that luac5.1 and CORPUS_FILES to each Lua file once (the packages install the
# same file for several Lua versions through links), keeping only what Lua 5.1 itself accepts and
# what starts as vornc reads it, so every tool measured does the same work.
CORPUS_PACKAGES="lua-penlight lua-json lua-inspect lua-argparse lua-moses"
# About a thousand files of real code: the throughput benchmarks' corpus.
CORPUS_WIDE_PACKAGES="$CORPUS_PACKAGES lua-ljsyscall lua-http lua-busted lua-luassert lua-ldoc lua-check luarocks
    lua-markdown lua-messagepack lua-dkjson lua-logging lua-leg lua-lpeg-patterns lua-say lua-cliargs lua-mediator lua-uri
    lua-resty-core lua-nginx-redis lua-nginx-websocket lua-nginx-dns lua-copas lua-cosmo lua-orbit lua-wsapi lua-unit lua-nvim
    prosody prosody-modules lmod"

corpus_fetch() {
    local work=$1
    shift
    local packages=("$@")
    ((${#packages[@]})) || read -r -a packages <<<"$CORPUS_PACKAGES"
    mkdir -p "$work/debs" "$work/root"
    if [ ! -f "$work/root/.complete" ]; then
        (cd "$work/debs" && apt-get download "${packages[@]}" lua5.1 liblua5.1-0 >/dev/null)
        for deb in "$work"/debs/*.deb; do
            dpkg-deb -x "$deb" "$work/root"
        done
        touch "$work/root/.complete"
    fi

    LUAC="$work/root/usr/bin/luac5.1"
    export LD_LIBRARY_PATH="$work/root/usr/lib/x86_64-linux-gnu:$work/root/usr/lib/aarch64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

    CORPUS_FILES=()
    while IFS= read -r file; do
        # Lua 5.1 skips a first line starting with #, vornc only one starting with #!
        if "$LUAC" -p "$file" 2>/dev/null && { [ "$(head -c 1 "$file")" != "#" ] || [ "$(head -c 2 "$file")" = "#!" ]; }; then
            CORPUS_FILES+=("$file")
        fi
    done < <(find "$work/root" -name '*.lua' -type f | sort)

    if [ ${#CORPUS_FILES[@]} -eq 0 ]; then
        echo "no Lua files found under $work/root" >&2
        exit 1
    fi
}

# best_seconds RUNS COMMAND...: the shortest wall-clock time of RUNS runs of the command, output discarded.
best_seconds() {
    local runs=$1 best=""
    shift
    for _ in $(seq "$runs"); do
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

# shorter A B: the smaller of two durations in seconds, either of which may be empty.
shorter() {
    if [ -z "$1" ] || { [ -n "$2" ] && [ "$(echo "$2 < $1" | bc -l)" = 1 ]; }; then
        echo "$2"
    else
        echo "$1"
    fi
}

# The throughput benchmarks' peer: one luajit process compiling every file named on its command line to
# bytecode, so that neither side pays a process per file. Written into WORK as dump.lua.
peer_script() {
    local work=$1
    echo 'for i = 1, #arg do string.dump(assert(loadfile(arg[i]))) end' >"$work/dump.lua"
    echo "$work/dump.lua"
}

# join_corpus FILE BYTES: writes the corpus into FILE as one module, each source wrapped as a function of
# its own so that no limit of a single function is reached, the whole repeated until FILE holds at least BYTES.
join_corpus() {
    local joined=$1 bytes=$2 corpus_bytes copies
    corpus_bytes=$(cat "${CORPUS_FILES[@]}" | wc -c)
    copies=$(((bytes + corpus_bytes - 1) / corpus_bytes))
    {
        echo "local F = {}"
        for _ in $(seq "$copies"); do
            for file in "${CORPUS_FILES[@]}"; do
                echo "F[#F + 1] = function(...)"
                # a first line starting with #! is not Lua
                sed '1{/^#!/d}' "$file"
                echo
                echo "end"
            done
        done
        echo "return F"
    } >"$joined"
}

# timed COMMAND...: runs the command once, output discarded, and prints "wall user system peak-KB".
timed() {
    local record
    record=$(mktemp)
    /usr/bin/time -f '%e %U %S %M' -o "$record" "$@" >/dev/null
    cat "$record"
    rm -f "$record"
}

# pair_rounds ROUNDS: runs the arrays VORN_CMD and PEER_CMD in turns, so that a slow spell of a shared
# machine weighs on both alike, and sets VORN_RUNS and PEER_RUNS to one `timed` line per round.
pair_rounds() {
    VORN_RUNS="" PEER_RUNS=""
    for _ in $(seq "$1"); do
        VORN_RUNS+="$(timed "${VORN_CMD[@]}")"$'\n'
        PEER_RUNS+="$(timed "${PEER_CMD[@]}")"$'\n'
    done
}

# report_pair LABEL LINES GOAL: the rounds of pair_rounds as lines per second of processor time (user plus
# system, which the other loads of a shared machine disturb less than the wall clock), each side's best
# round, their ratio from the best rounds with its range over the rounds, each side's share of time
# spent in the kernel, and whether the ratio reaches GOAL.
report_pair() {
    paste -d ' ' <(printf '%s' "$VORN_RUNS") <(printf '%s' "$PEER_RUNS") | awk -v label="$1" -v lines="$2" -v goal="$3" '
        {
            vorn = $2 + $3; peer = $6 + $7
            if (vorn <= 0) vorn = 0.005
            if (peer <= 0) peer = 0.005
            ratio = peer / vorn
            if (NR == 1 || vorn < bestVorn) bestVorn = vorn
            if (NR == 1 || peer < bestPeer) bestPeer = peer
            if (NR == 1 || ratio < low) low = ratio
            if (NR == 1 || ratio > high) high = ratio
            vornSys += $3; vornAll += vorn; peerSys += $7; peerAll += peer
        }
        END {
            ratio = bestPeer / bestVorn
            printf "  %-24s %10.0f lines/s (%.2f s), kernel %4.1f%%\n", label, lines / bestVorn, bestVorn, 100 * vornSys / vornAll
            printf "  %-24s %10.0f lines/s (%.2f s), kernel %4.1f%%\n", "luajit string.dump", lines / bestPeer, bestPeer, 100 * peerSys / peerAll
            printf "  %-24s %10.2fx luajit (rounds %.2f-%.2fx; goal at least %sx: %s)\n", "ratio", ratio, low, high, goal, (ratio >= goal ? "met" : "not met")
        }'
}

# peak_range RUNS: the least and most of the peak memory column of `timed` lines, in KB.
peak_range() {
    printf '%s' "$1" | awk 'NR == 1 || $4 < low { low = $4 } NR == 1 || $4 > high { high = $4 } END { printf "%d-%d", low, high }'
}
