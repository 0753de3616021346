#!/usr/bin/env bash
# The layering rule, checked over the source tree given as the first argument (src/):
#   core <- web <- shell <- domain areas <- app <- main.
# src/core, src/web and src/shell include no domain area, no app/ and no main/ header;
# src/web and src/core include nothing of shell/, and src/core nothing of web/.
# src/ai, the AI tool access that receipts and insights share, includes no other area.
# Prints every offending include as file:line: text and exits 1 when there is one.
set -u
src=${1:?usage: check_layering.sh SRC_FOLDER}
if [ ! -d "$src/core" ] || [ ! -d "$src/web" ] || [ ! -d "$src/shell" ]; then
    echo "check_layering.sh: $src does not hold core/, web/ and shell/" >&2
    exit 2
fi

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
areas='ledger|receipts|bank|insights|planning|backup|updates'
upper="(ai|${areas}|app|main)/"
failed=0

# Lists the includes of `pattern` in the C++ files of one folder, as a failure.
refuse() {
    local folder=$1 pattern=$2 rule=$3 found
    found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
        "${include}${pattern}" "$src/$folder")
    if [ -n "$found" ]; then
        echo "src/$folder $rule:"
        echo "$found"
        failed=1
    fi
}

for folder in core web shell; do
    refuse "$folder" "$upper" "includes a domain, app or main header"
done
refuse web 'shell/' "includes the shell"
if [ -d "$src/ai" ]; then
    refuse ai "(${areas}|app|main)/" "includes another area, app or main header"
fi
refuse core '(shell|web)/' "includes the web layer or the shell"

if [ "$failed" -ne 0 ]; then
    echo "Layering: move the code up to the layer that owns it, or pass what it needs down."
    exit 1
fi
echo "Layering: src/core, src/web, src/shell and src/ai include no header above them."
