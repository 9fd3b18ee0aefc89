#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what the repo's .clang-format makes of it;
# `scripts/check-format.sh fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == fix ]]; then
    clang-format -i "${files[@]}"
else
    clang-format --dry-run --Werror "${files[@]}"
    echo "format: ${#files[@]} files as .clang-format has them"
fi
