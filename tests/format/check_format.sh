#!/usr/bin/env bash
# The house format, checked over the C++ sources below the repository root given as the first
# argument: every file must be left unchanged by clang-format with the root's .clang-format.
# Prints the files that differ and exits 1 when there is one.
set -u
root=${1:?usage: check_format.sh REPOSITORY_ROOT}
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
    echo "check_format.sh: $formatter is missing (dev/setup installs it)" >&2
    exit 2
fi
cd "$root" || exit 2
failed=0
while IFS= read -r -d '' file; do
    if ! "$formatter" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "not in the house format (clang-format -i $file): $file"
        failed=1
    fi
done < <(find src tests bench fuzz \( -name node_modules -o -name build \) -prune -o \
              \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f -print0 | sort -z)
exit "$failed"
