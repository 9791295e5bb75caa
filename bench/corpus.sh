# Sourced by the benchmark scripts. The corpus is the .lua files of a few Debian packages, fetched
# with apt-get download and unpacked under a work directory without being installed; luac5.1 comes
# from Debian's lua5.1 the same way.
#
# corpus_fetch WORK: fetches once, then sets LUAC to that luac5.1 and CORPUS_FILES to each Lua file
# once (the packages install the same file for several Lua versions through links), keeping only
# what Lua 5.1 itself accepts, so every tool measured does the same work.
CORPUS_PACKAGES="lua-penlight lua-json lua-inspect lua-argparse lua-moses lua5.1 liblua5.1-0"

corpus_fetch() {
    local work=$1
    mkdir -p "$work/debs" "$work/root"
    if [ ! -f "$work/root/.complete" ]; then
        (cd "$work/debs" && apt-get download $CORPUS_PACKAGES >/dev/null)
        for deb in "$work"/debs/*.deb; do
            dpkg-deb -x "$deb" "$work/root"
        done
        touch "$work/root/.complete"
    fi

    LUAC="$work/root/usr/bin/luac5.1"
    export LD_LIBRARY_PATH="$work/root/usr/lib/x86_64-linux-gnu:$work/root/usr/lib/aarch64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

    CORPUS_FILES=()
    while IFS= read -r file; do
        if "$LUAC" -p "$file" 2>/dev/null; then
            CORPUS_FILES+=("$file")
        fi
    done < <(find "$work/root/usr/share" -name '*.lua' -type f | sort)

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
