#!/usr/bin/env bash
# The systemd unit as packaged: `systemd-analyze verify` reports nothing, and
# `systemd-analyze security --offline=true` rates its sandbox at or below the
# bound (an exposure from 0.0 to 10.0).
# Usage: check_unit.sh <unit file> <manual page> <bound>
# Exits 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
unit=$1
manual=$2
bound=$3

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify looks up the man: page of Documentation= with man(1); it is found
# among the sources, as it will be once the package is installed.
man_check=--man=no
if command -v man >/dev/null 2>&1; then
  mkdir -p "$work/man/man1"
  cp "$manual" "$work/man/man1/"
  export MANPATH=$work/man
  man_check=--man=yes
fi
if ! verified=$(systemd-analyze verify "$man_check" "$unit" 2>&1) || [ -n "$verified" ]; then
  printf '%s\n' "$verified"
  echo "FAIL: systemd-analyze verify $unit reports the above"
  exit 1
fi
echo "systemd-analyze verify $man_check: clean"

# --threshold counts in tenths: an exposure of 2.5 is 25.
threshold=$(awk -v b="$bound" 'BEGIN { printf "%d", b * 10 + 0.5 }')
if ! rated=$(systemd-analyze security --offline=true --threshold="$threshold" "$unit" 2>&1); then
  printf '%s\n' "$rated"
  echo "FAIL: the unit's exposure is above $bound"
  exit 1
fi
overall=$(printf '%s\n' "$rated" | grep 'Overall exposure level' || true)
if [ -z "$overall" ]; then
  printf '%s\n' "$rated"
  echo "FAIL: systemd-analyze security gave no overall exposure"
  exit 1
fi
echo "$overall (bound $bound)"
