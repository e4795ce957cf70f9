#!/usr/bin/env bash
# The package's maintainer scripts parse as POSIX sh (dpkg runs them with
# /bin/sh, dash on Debian) and are executable, as dpkg needs them. What they
# do is checked by installing the package (README.md, "The Debian package").
# Usage: check_maintainer_scripts.sh <packaging folder>
set -euo pipefail
folder=$1
status=0
for script in postinst prerm postrm; do
  if ! sh -n "$folder/$script"; then
    echo "FAIL: $script does not parse"
    status=1
  fi
  if command -v dash >/dev/null 2>&1 && ! dash -n "$folder/$script"; then
    echo "FAIL: $script does not parse under dash"
    status=1
  fi
  if [ ! -x "$folder/$script" ]; then
    echo "FAIL: $script is not executable"
    status=1
  fi
done
[ "$status" = 0 ] && echo "postinst, prerm, postrm: parse and are executable"
exit "$status"
