#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Quick when everything is present; uses sudo only when not root.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    libgtkmm-3.0-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libpcre2-dev libc-ares-dev
    libgtest-dev libgmock-dev
    xvfb xauth openssl curl locales
    matchbox-window-manager wmctrl python3 libx11-dev
)
# A target that needs more (`make fuzz`: clang and its fuzzer runtime) names it here.
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
