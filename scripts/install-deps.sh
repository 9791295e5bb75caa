#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named as arguments, when missing.
# Installing takes root: the script runs apt-get itself as root, through sudo otherwise.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev ccache "$@")
# clang's sanitizer runtime is only a recommendation of the clang package, which --no-install-recommends skips
if [[ " $* " == *" clang "* ]]; then
    packages+=(libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "installing ${missing[*]} needs root: run this as root, or install sudo" >&2
            exit 1
        fi
        as_root=(sudo)
    fi
    # env carries the setting through sudo, which clears the environment
    "${as_root[@]}" apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
