#!/usr/bin/env bash
# Runs dev/test, dev/run and dev/setup in a scratch checkout with stand-ins for the programs they
# call (the package tools, cmake, ctest, the browser tests, the server) and checks what they say
# and how they end. Exits non-zero when any check fails.
set -uo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvanta-dev-scripts.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_eq DESCRIPTION ACTUAL EXPECTED
expect_eq() {
    if [ "$2" != "$3" ]; then fail "$1: got [$2], expected [$3]"; fi
}

stub() {
    mkdir -p "$(dirname "$1")"
    printf '#!/bin/bash\n%s\n' "$2" >"$1"
    chmod +x "$1"
}

# A checkout holding only the script under test and stand-ins for what it calls.
checkout="$work/checkout"
mkdir -p "$checkout/dev" "$checkout/tests/e2e" "$checkout/build/release"
cp "$root/dev/test" "$root/dev/run" "$root/dev/setup" "$checkout/dev/"
stub "$checkout/dev/setup.stand-in" 'echo setting up; exit "${SETUP_STATUS:-0}"'
stub "$work/bin/cmake" '[ "$1" = --build ] && exit "${BUILD_STATUS:-0}"; exit 0'
stub "$work/bin/ctest" 'echo "$CTEST_LINE"; exit "${CTEST_STATUS:-0}"'
stub "$checkout/tests/e2e/run" 'printf "%b" "$E2E_OUTPUT"; exit "${E2E_STATUS:-0}"'
stub "$checkout/build/release/app" 'echo "app started"'

# dev/test, with the real dev/setup replaced by its stand-in for this part.
mv "$checkout/dev/setup" "$checkout/dev/setup.real"
cp "$checkout/dev/setup.stand-in" "$checkout/dev/setup"
run_dev_test() {
    env PATH="$work/bin:$PATH" SETUP_STATUS=0 BUILD_STATUS=0 CTEST_STATUS=0 E2E_STATUS=0 \
        CTEST_LINE="100% tests passed, 0 tests failed out of 7" \
        E2E_OUTPUT='ℹ pass 3\nℹ fail 0\n' "$@" bash "$checkout/dev/test" >"$work/out" 2>&1
    status=$?
    last=$(tail -n 1 "$work/out")
}

run_dev_test
expect_eq "dev/test, all passing: last line" "$last" "tests: 10 passed, 0 failed"
expect_eq "dev/test, all passing: status" "$status" 0

run_dev_test E2E_STATUS=2 E2E_OUTPUT='tests/e2e/run: node is not installed\n'
expect_eq "dev/test, browser tests cannot start: last line" "$last" "tests: 7 passed, 1 failed"
[ "$status" -ne 0 ] || fail "dev/test, browser tests cannot start: status 0"

run_dev_test CTEST_STATUS=8 CTEST_LINE="71% tests passed, 2 tests failed out of 7" \
    E2E_STATUS=1 E2E_OUTPUT='ℹ pass 2\nℹ fail 1\n'
expect_eq "dev/test, failing tests: last line" "$last" "tests: 7 passed, 3 failed"
[ "$status" -ne 0 ] || fail "dev/test, failing tests: status 0"

run_dev_test BUILD_STATUS=1
expect_eq "dev/test, failed build: last line" "$last" "tests: 0 passed, 1 failed"
[ "$status" -ne 0 ] || fail "dev/test, failed build: status 0"

run_dev_test SETUP_STATUS=100
expect_eq "dev/test, failed setup: last line" "$last" "tests: 0 passed, 1 failed"
[ "$status" -ne 0 ] || fail "dev/test, failed setup: status 0"

# dev/run says where it serves before the server starts.
for case in "||http://127.0.0.1:7337" "::1|8123|http://[::1]:8123"; do
    IFS='|' read -r host port address <<<"$case"
    env PATH="$work/bin:$PATH" ${host:+FINANCE_HOST=$host} ${port:+FINANCE_PORT=$port} \
        FINANCE_DATA_DIR="$work/var" bash "$checkout/dev/run" >"$work/out" 2>&1
    expect_eq "dev/run ($address): the line before the server's" "$(tail -n 2 "$work/out" | head -n 1)" \
        "dev/run: Quorvanta serves on $address (data in $work/var)"
    expect_eq "dev/run ($address): the server starts last" "$(tail -n 1 "$work/out")" "app started"
done

# dev/setup, with package tools that report everything installed but what MISSING names.
tools="$work/setup-bin"
mkdir -p "$tools"
for tool in grep id; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
stub "$tools/dpkg-query" 'for p in $MISSING; do [ "$p" = "${!#}" ] && exit 1; done; printf "install ok installed"'
stub "$tools/apt-get" 'echo "apt-get $*" >>"$APT_LOG"'
stub "$tools/sudo" 'exec "$@"'
run_setup() {  # NODE_VERSION (empty: no node), HAS_NPM, MISSING
    rm -f "$tools/node" "$tools/npm" "$work/apt.log"
    [ -n "$1" ] && stub "$tools/node" "echo $1"
    [ "$2" = yes ] && stub "$tools/npm" 'exit 0'
    env -i PATH="$tools" APT_LOG="$work/apt.log" MISSING="$3" /bin/bash "$checkout/dev/setup.real" \
        >"$work/out" 2>&1
    installed=$(grep -h 'install' "$work/apt.log" 2>/dev/null | sed 's/.*--no-install-recommends //')
}

run_setup "" no "nodejs npm"
expect_eq "dev/setup without Node.js installs Debian's" "$installed" "nodejs npm"

run_setup v20.11.1 no "npm"
expect_eq "dev/setup beside a Node.js without npm installs nothing" "$installed" ""
grep -q "npm is missing beside Node.js v20.11.1" "$work/out" || fail "dev/setup does not say npm is missing: $(cat "$work/out")"

run_setup v20.11.1 yes "nodejs npm"
expect_eq "dev/setup with Node.js and npm installs nothing" "$installed" ""
[ -s "$work/out" ] && fail "dev/setup with Node.js and npm says: $(cat "$work/out")"

run_setup v18.20.4 yes ""
grep -q "need Node.js 20 or later; this machine has v18.20.4" "$work/out" || fail "dev/setup does not name the Node.js it needs: $(cat "$work/out")"

if [ "$failures" -ne 0 ]; then
    echo "$failures checks of the developer scripts failed"
    exit 1
fi
echo "the developer scripts passed every check"
