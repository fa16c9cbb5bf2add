#include "commands/collections/feature_tests/materialize.hpp"

namespace davuriderivo::commands::collections::feature_tests {

// Test scripts run with `set -e` more often than not, so nothing here may end in a failing status
// outside a condition (no `((n++))` from 0), and every variable of the script is left alone but
// the four documented ones.
const std::string_view kTestLibrary = R"lib(#!/bin/bash
# Sourced by the test scripts of `features test`.

SCRIPT_FOLDER="$(cd "$(dirname "$0")" && pwd)"
USERNAME="${1:-}"
if [ -z "$USERNAME" ]; then
    USERNAME=root
fi
if [ -z "${HOME:-}" ]; then
    HOME=/root
fi
FAILED=()

echoStderr() {
    echo "$@" 1>&2
}

check() {
    local label="$1"
    shift
    echo -e "\n"
    echo "🔄 Testing '${label}'"
    echo -e "\033[37m"
    if "$@"; then
        echo -e "\n"
        echo "✅  Passed '${label}'!"
        return 0
    fi
    echo -e "\n"
    echoStderr "❌ ${label} check failed."
    FAILED+=("${label}")
    return 1
}

checkMultiple() {
    local label="$1"
    local minimum="$2"
    shift 2
    local passed=0
    local expression
    local -a words
    echo -e "\n"
    echo "🔄 Testing '${label}'."
    for expression in "$@"; do
        if [ -z "$expression" ]; then
            break
        fi
        words=()
        IFS=$' \t\n' read -r -d '' -a words <<< "$expression" || true
        if [ "${#words[@]}" -gt 0 ] && "${words[@]}"; then
            passed=$((passed + 1))
        fi
    done
    if [ "$passed" -ge "$minimum" ]; then
        echo -e "\n"
        echo "✅ Passed!"
        return 0
    fi
    echo -e "\n"
    echoStderr "❌ '${label}' check failed."
    FAILED+=("${label}")
    return 1
}

reportResults() {
    if [ "${#FAILED[@]}" -ne 0 ]; then
        local IFS=' '
        echo -e "\n"
        echoStderr "💥  Failed tests: ${FAILED[*]}"
        exit 1
    fi
    echo -e "\n"
    echo "Test Passed!"
    exit 0
}
)lib";

}  // namespace davuriderivo::commands::collections::feature_tests
