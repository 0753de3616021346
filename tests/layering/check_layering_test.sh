#!/usr/bin/env bash
# Runs the layering check over small made-up trees: each case adds one include to one file and
# names the exit status the check must give.
set -u
here=$(cd "$(dirname "$0")" && pwd)
check="$here/check_layering.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cases=(
    "core/money.cpp|#include \"core/text.hpp\"|0"
    "web/app.cpp|#include \"web/router.hpp\"|0"
    "shell/profile.cpp|#include \"web/app.hpp\"|0"
    "shell/profile.cpp|#include \"ledger/accounts/accounting.hpp\"|1"
    "core/db.hpp|#include <insights/reports.hpp>|1"
    "web/app.cpp|  #  include \"app/pages.hpp\"|1"
    "shell/config.hpp|#include \"updates/updater.hpp\"|1"
    "web/server.cpp|#include \"shell/config.hpp\"|1"
    "core/clock.cpp|#include \"web/http.hpp\"|1"
    "shell/audit.cpp|// #include \"ledger/x.hpp\" was here|0"
    "shell/config.cpp|#include \"ai/cli_tools.hpp\"|1"
    "ai/cli_tools.cpp|#include \"shell/managed_scratch.hpp\"|0"
    "ai/claude_code.cpp|#include \"receipts/receipt_records.hpp\"|1"
    "receipts/reader.cpp|#include \"ai/claude_code.hpp\"|0"
)
failures=0
for entry in "${cases[@]}"; do
    IFS='|' read -r file line expected <<<"$entry"
    tree="$work/src"
    rm -rf "$tree"
    mkdir -p "$tree/core" "$tree/web" "$tree/shell" "$tree/ai" "$tree/receipts"
    printf '%s\n' "$line" >"$tree/$file"
    bash "$check" "$tree" >/dev/null 2>&1
    status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "FAIL: $file with '$line' gave $status, expected $expected"
        failures=1
    fi
done
exit "$failures"
