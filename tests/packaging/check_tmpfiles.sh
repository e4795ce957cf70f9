#!/usr/bin/env bash
# The package's tmpfiles.d file, applied by systemd-tmpfiles itself to a
# copy of the log folder under a root of its own: rotated logs last written
# more than 30 days ago go, newer ones and the two logs being written stay,
# and the folder keeps its owner and mode.
# Usage: check_tmpfiles.sh <tmpfiles.d file>
# Exits 77 (skipped) where systemd-tmpfiles is not installed.
set -euo pipefail
conf=$1

if ! command -v systemd-tmpfiles >/dev/null 2>&1; then
  echo "skipped: systemd-tmpfiles is not installed (Debian package systemd)"
  exit 77
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
logs=$root/var/log/private/mirl-p2p-node
mkdir -p "$logs"
chmod 0700 "$logs"
old='40 days ago'
young='20 days ago'
for file in mirl-p2p-node.log mirl-p2p-node-discover.log \
            mirl-p2p-node-2026-10-01T08-00-00.000.log \
            mirl-p2p-node-2026-10-15T08-00-00.000.log; do
  printf 'line\n' > "$logs/$file"
  touch -d "$old" "$logs/$file"
done
printf 'line\n' > "$logs/mirl-p2p-node-2026-11-20T08-00-00.000.log"
touch -d "$young" "$logs/mirl-p2p-node-2026-11-20T08-00-00.000.log"
# Read just now: reading does not keep a backup.
cat "$logs/mirl-p2p-node-2026-10-01T08-00-00.000.log" >/dev/null
touch -a "$logs/mirl-p2p-node-2026-10-01T08-00-00.000.log"

# Installed where the package puts it; under --root, systemd-tmpfiles looks
# for it there. As at boot (--create) and as the daily timer (--clean).
mkdir -p "$root/usr/lib/tmpfiles.d"
cp "$conf" "$root/usr/lib/tmpfiles.d/mirl-p2p-node.conf"
systemd-tmpfiles --root="$root" --create --clean mirl-p2p-node.conf

expected='mirl-p2p-node-2026-11-20T08-00-00.000.log
mirl-p2p-node-discover.log
mirl-p2p-node.log'
left=$(ls "$logs" | LC_ALL=C sort)
if [ "$left" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
  printf 'left:\n%s\n' "$left"
  echo "FAIL: expected exactly the two live logs and the backup of 20 days"
  exit 1
fi
mode=$(stat -c %a "$logs")
if [ "$mode" != 700 ]; then
  echo "FAIL: the log folder's mode changed to $mode"
  exit 1
fi
echo "tmpfiles: old backups removed, the live logs and a newer backup kept"
