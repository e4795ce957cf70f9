#!/usr/bin/env bash
# The manual page renders without a single warning, the way lintian and
# man(1) render it. Usage: check_manual_renders.sh <manual page>
# Exits 77 (skipped) where neither man nor groff is installed.
set -euo pipefail
manual=$1
export LC_ALL=C.UTF-8 MANWIDTH=80 MANROFFSEQ=

checked=0
fail=0
check() {
  local what=$1
  shift
  local warnings
  # Only the warnings matter; the rendered page goes nowhere.
  warnings=$("$@" 2>&1 >/dev/null) || warnings="exit status $?: $warnings"
  checked=$((checked + 1))
  if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    echo "FAIL: $what warns about $manual"
    fail=1
  else
    echo "$what: no warnings"
  fi
}

if command -v man >/dev/null 2>&1; then
  check "man --warnings" man --warnings -E UTF-8 -l -Tutf8 -Z "$manual"
fi
if command -v groff >/dev/null 2>&1; then
  check "groff -ww" groff -ww -b -z -man -Tutf8 "$manual"
fi
if [ "$checked" -eq 0 ]; then
  echo "skipped: neither man (man-db) nor groff (groff-base) is installed"
  exit 77
fi
exit "$fail"
