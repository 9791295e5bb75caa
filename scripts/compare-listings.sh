#!/usr/bin/env bash
# Compares the native listings of two vornc builds over the corpus: the .lua and .vorn files under
# tests/ and, when a test run has fetched them, the Debian packages' Lua files in the build tree.
# Every level, both type levels, every listing target and the binary code sizes are compared; a
# change of code generation that must not change output runs this before and after.
#   scripts/compare-listings.sh OLD_VORNC NEW_VORNC [source directory...]
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 2)); then
    echo "usage: $0 OLD_VORNC NEW_VORNC [source directory...]" >&2
    exit 2
fi
old=$(realpath "$1") new=$(realpath "$2")
shift 2
roots=("$@")
if ((${#roots[@]} == 0)); then
    roots=(tests)
    for dir in build/*/tests/debian-lua-corpus/unpacked; do
        [ -d "$dir" ] && { roots+=("$dir"); break; }
    done
fi

mapfile -t files < <(find "${roots[@]}" -type f \( -name '*.lua' -o -name '*.vorn' \) | sort)
echo "comparing listings of ${#files[@]} files from ${roots[*]}"

# Each row is one set of options; the file list follows them.
option_sets=()
for target in a64 a64_nf x64 x64_ms; do
    for level in 0 1 2; do
        for types in 0 1; do
            option_sets+=("--codegenverbose --target=$target -O$level -t$types")
        done
    done
    option_sets+=("--codegen --target=$target -O2 -t1 --dump-regspills")
    option_sets+=("--codegennull --target=$target -O2 -t1")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differences=0
for options in "${option_sets[@]}"; do
    for side in old new; do
        vornc=${!side}
        # word splitting of the options is intended; exit codes are compared, not trusted
        # shellcheck disable=SC2086
        (cd "$work" && "$vornc" $options "${files[@]/#/$OLDPWD/}" > "$side.out" 2> "$side.err"; echo "$?" > "$side.status") || true
    done
    for stream in out err status; do
        # timing figures in the summary lines differ from run to run
        if ! cmp -s <(sed -E 's/[0-9]+\.[0-9]+ ?(s|ms)\b/T/g' "$work/old.$stream") \
                    <(sed -E 's/[0-9]+\.[0-9]+ ?(s|ms)\b/T/g' "$work/new.$stream"); then
            echo "DIFFERENT ($stream): $options"
            diff <(sed -E 's/[0-9]+\.[0-9]+ ?(s|ms)\b/T/g' "$work/old.$stream") \
                 <(sed -E 's/[0-9]+\.[0-9]+ ?(s|ms)\b/T/g' "$work/new.$stream") | head -20 || true
            differences=$((differences + 1))
        fi
    done
done

if ((differences)); then
    echo "$differences outputs differ"
    exit 1
fi
echo "all ${#option_sets[@]} option sets list identically"
