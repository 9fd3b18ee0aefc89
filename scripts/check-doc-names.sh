#!/usr/bin/env bash
# Fails when a document cites, in backticks, a name or a file that the tree does not have:
# a walk-through that names what is gone misleads its reader.
# Usage: check-doc-names.sh <source dir> <document>...
# A cited path must exist (from the root or from src/); a cited name, or each part of a
# qualified one (Relay::Run), must stand as a whole word in the code or the build files of
# src/, tests/ or bench/.
# Placeholders (<Unit>, T...) and commands with arguments are not names and are passed.
set -uo pipefail

root=$1
shift
# The naming rule's own pattern, not a name of the code.
placeholders=(kName)

missing=0
for document in "$@"; do
    while IFS= read -r cited; do
        [[ $cited == *'<'* || $cited == *...* ]] && continue
        first=${cited%% *}
        if [[ $first == */* || $first =~ \.(h|cpp|md|sh|cmake)$ ]]; then
            [[ -e $root/$first || -e $root/src/$first ]] && continue
            echo "$document: no file $first"
            missing=1
            continue
        fi
        [[ $cited == *' '* || ! $cited =~ ^[A-Za-z_][A-Za-z0-9_:]*$ ]] && continue
        for name in ${cited//::/ }; do
            [[ " ${placeholders[*]} " == *" $name "* ]] && continue
            grep -rqw --include='*.h' --include='*.cpp' --include=CMakeLists.txt -- "$name" \
                "$root/src" "$root/tests" "$root/bench" && continue
            echo "$document: no name $name (in \`$cited\`)"
            missing=1
        done
    done < <(grep -o '`[^`]*`' "$document" | tr -d '`' | sort -u)
done
exit $missing
