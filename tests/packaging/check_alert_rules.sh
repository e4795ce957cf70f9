#!/usr/bin/env bash
# The packaged Prometheus alert rules: valid for Prometheus, and each alert
# fires on the test series of a node in trouble and not on a healthy one.
# Usage: check_alert_rules.sh <tests of the rules (promtool test rules)>
# Exits 77 (skipped) where promtool is not installed.
set -euo pipefail
tests=$1

if ! command -v promtool >/dev/null 2>&1; then
  echo "skipped: promtool is not installed (Debian package prometheus)"
  exit 77
fi
# The rule files are named relative to the test file.
cd "$(dirname "$tests")"
rules=$(sed -n 's/^  - \(.*\.rules\.yml\)$/\1/p' "$(basename "$tests")")
promtool check rules $rules
promtool test rules "$(basename "$tests")"
