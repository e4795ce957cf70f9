#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian root made with
# debootstrap boots systemd as PID 1 in private PID, mount, network (loopback
# only, no route out), UTS, IPC and cgroup namespaces, and dpkg installs,
# upgrades, removes and purges the package there while the checks below look
# at systemd's view of the unit, the node's metrics endpoint and the files.
#
#   first install   enabled, not started; start waits for READY=1 (Type=notify),
#                   STATUS= shows peers and reachability, the watchdog is set,
#                   /metrics and /status answer, promtool accepts /metrics
#   watchdog        with WatchdogSec lowered to 5 s, the pings arrive; a stopped
#                   process (SIGSTOP: every thread halts) is killed and restarted
#   bad config      exit status 2, the unit stays failed and is not restarted
#   remove, purge   remove stops the node; purge leaves no file named *mirl*
#   upgrade         from the previous package: a running node restarts on the
#                   new program, a stopped one stays stopped, enable or disable
#                   stays; so does a reinstall of the same version
#   lintian         no error and no warning
#
# Usage: check_package_under_systemd.sh <package.deb> [<previous package.deb>]
# (or `make package-check`, PREVIOUS_DEB=... for the previous package). Without
# a previous package, a copy of the given one with the first release's
# packaging stands in: version 0.1.0+repack and no maintainer scripts.
# Root only; exits 77 (skipped) where it cannot run: no unshare, nsenter,
# debootstrap or cgroup2, no way to make namespaces, or Debian's mirror out of
# reach. Set MIRL_DEBIAN_MIRROR to choose the mirror (default: apt's first).
# MIRL_PKGCHECK_BASE=<folder> copies a root made before by
#   debootstrap --variant=minbase --include=systemd,python3,curl,<Depends>
# instead of making one (for repeated runs by hand).
# Takes about two minutes, most of it debootstrap. Everything it starts ends
# with it: systemd is killed by PID (which ends its PID namespace and so every
# process and mount in it), then its cgroup and the work folder go.
set -uo pipefail

new_deb=${1:?usage: check_package_under_systemd.sh <package.deb> [<previous package.deb>]}
prev_deb=${2:-}
unit=mirl-p2p-node.service
ini=/etc/mirl-p2p-node/mirl-p2p-node.ini
metrics_url=http://127.0.0.1:9464
# The node's public-address lookup is answered on loopback inside the namespace.
ip_port=8080

skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root (namespaces, mounts, dpkg in the root)"
for tool in unshare nsenter setpriv pivot_root dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (Debian package util-linux or dpkg)"
done
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed (Debian package debootstrap)"
[ -f "$new_deb" ] || { echo "FAIL: no package at $new_deb"; exit 1; }
[ -z "$prev_deb" ] || [ -f "$prev_deb" ] || { echo "FAIL: no package at $prev_deb"; exit 1; }
new_deb=$(realpath "$new_deb")
[ -z "$prev_deb" ] || prev_deb=$(realpath "$prev_deb")

# systemd needs a cgroup2 hierarchy of its own: a child of the host's, made the
# root of a new cgroup namespace.
if [ "$(stat -f -c %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then
  cgroup_base=/sys/fs/cgroup
elif [ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
  cgroup_base=/sys/fs/cgroup/unified
else
  skip "no cgroup2 hierarchy mounted"
fi
unshare --pid --fork --mount --net --uts --ipc --cgroup true 2>/dev/null ||
  skip "cannot make PID, mount, network and cgroup namespaces here"

work=$(mktemp -d /var/tmp/mirl-pkgcheck.XXXXXX)
root=$work/root
cgroup=$cgroup_base/${work##*/}
unshare_pid=
nspid=

cleanup() {
  # Killing PID 1 of the namespace ends every process in it; the namespace's
  # mounts go with its last process.
  if [ -n "$nspid" ]; then kill -KILL "$nspid" 2>/dev/null; fi
  if [ -n "$unshare_pid" ]; then
    kill -KILL "$unshare_pid" 2>/dev/null
    wait "$unshare_pid" 2>/dev/null
  fi
  if [ -d "$cgroup" ]; then
    for _ in $(seq 50); do
      find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
      [ -d "$cgroup" ] || break
      sleep 0.1
    done
  fi
  # Only once nothing can be mounted below it any more.
  if [ -z "$unshare_pid" ] || ! kill -0 "$unshare_pid" 2>/dev/null; then
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
# check <description> <command...>: one check, counted.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# wait_for <seconds> <command...>: polls the condition until it holds.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

in_ns() { nsenter -t "$nspid" -a -- "$@"; }
prop() { in_ns systemctl show -P "$2" "$1"; }
prop_is() { [ "$(prop "$unit" "$1")" = "$2" ]; }
state_is() { prop_is ActiveState "$1"; }
enabled_is() { [ "$(in_ns systemctl is-enabled "$unit" 2>/dev/null)" = "$1" ]; }
main_pid() { prop "$unit" MainPID; }
# The running node's program is the installed file, not one dpkg replaced.
runs_installed_program() {
  local pid
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$(in_ns readlink "/proc/$pid/exe")" = /usr/bin/mirl-p2p-node ]
}
journal_since() { in_ns journalctl --no-pager -q -o cat --after-cursor="$1" -u "$unit"; }
journal_cursor() { in_ns journalctl -q -n 1 --show-cursor | sed -n 's/^-- cursor: //p'; }
pkg_version() { dpkg-deb -f "$1" Version; }

# --- the root -------------------------------------------------------------
mirror=${MIRL_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(sed -n -e 's/^URIs: *\([^ ]*\).*/\1/p' -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' \
    /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | grep -v security | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
# debootstrap does not read apt's proxy setting.
eval "$(apt-config shell http_proxy Acquire::http::Proxy 2>/dev/null)"
[ -z "${http_proxy:-}" ] || export http_proxy
depends=$(dpkg-deb -f "$new_deb" Depends | sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/ //g')
if [ -n "${MIRL_PKGCHECK_BASE:-}" ]; then
  # A root made before (by hand, for repeated runs) is copied instead.
  echo "root copied from $MIRL_PKGCHECK_BASE"
  cp -a "$MIRL_PKGCHECK_BASE" "$root"
else
  echo "debootstrap $suite from $mirror (systemd, python3, curl, $depends)"
fi
if [ -z "${MIRL_PKGCHECK_BASE:-}" ] && ! debootstrap --variant=minbase --include="systemd,python3,curl,$depends" \
  "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 5 "$work/debootstrap.log"
  skip "debootstrap from $mirror failed (is Debian's mirror out of reach?)"
fi
# No console and no login: the getty would fail for want of a terminal.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
echo pkgcheck >"$root/etc/hostname"
mkdir -p "$root/srv/pkg" "$root/srv/ip"
cp "$new_deb" "$root/srv/pkg/new.deb"
if [ -n "$prev_deb" ]; then
  cp "$prev_deb" "$root/srv/pkg/prev.deb"
else
  # The first release's packaging around the current files.
  dpkg-deb -R "$new_deb" "$work/prev"
  rm -f "$work/prev/DEBIAN/postinst" "$work/prev/DEBIAN/prerm" "$work/prev/DEBIAN/postrm"
  sed -i 's/^Version: .*/Version: 0.1.0+repack/' "$work/prev/DEBIAN/control"
  dpkg-deb -b "$work/prev" "$root/srv/pkg/prev.deb" >/dev/null
fi
new_version=$(pkg_version "$new_deb")
prev_version=$(pkg_version "$root/srv/pkg/prev.deb")
printf 127.0.0.1 >"$root/srv/ip/ip"

# --- boot -----------------------------------------------------------------
# /proc/sys and /sys stay read-only and the bounding set lacks the
# capabilities that reach the whole machine (modules, clock, raw I/O, kernel
# log), so nothing in the namespace changes the host.
mkdir -p "$cgroup"
touch "$work/console.log"
(
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  exec unshare --pid --fork --mount --net --uts --ipc --cgroup --propagation private \
    bash -c '
      set -e
      root=$1
      console=$2
      mount --bind "$root" "$root"
      mount -t proc proc "$root/proc"
      mount --bind "$root/proc/sys" "$root/proc/sys"
      mount -o remount,bind,ro "$root/proc/sys"
      [ ! -e "$root/proc/sysrq-trigger" ] || mount --bind /dev/null "$root/proc/sysrq-trigger"
      mount -t sysfs -o ro sysfs "$root/sys"
      mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
      mount -t tmpfs -o mode=755,size=4m tmpfs "$root/dev"
      for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
        set -- $node
        mknod -m 666 "$root/dev/$1" c "$2" "$3"
      done
      mkdir "$root/dev/pts" "$root/dev/shm"
      mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
      ln -s pts/ptmx "$root/dev/ptmx"
      ln -s /proc/self/fd "$root/dev/fd"
      touch "$root/dev/console"
      mount --bind "$console" "$root/dev/console"
      cd "$root"
      mkdir -p .oldroot
      pivot_root . .oldroot
      umount -l /.oldroot
      rmdir /.oldroot
      exec env -i container=mirl-pkgcheck setpriv \
        --bounding-set -sys_module,-sys_time,-sys_rawio,-syslog,-mac_admin,-mac_override,-wake_alarm,-block_suspend \
        /lib/systemd/systemd --log-target=journal --show-status=no
    ' boot "$root" "$work/console.log"
) </dev/null >>"$work/console.log" 2>&1 &
unshare_pid=$!
child_of() {
  local stat
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ _ ppid _ 2>/dev/null <"$stat" || continue
    [ "$ppid" = "$1" ] && echo "$pid" && return 0
  done
  return 1
}
find_init() { nspid=$(child_of "$unshare_pid") && [ "$(cat "/proc/$nspid/comm" 2>/dev/null)" = systemd ]; }
if ! wait_for 30 find_init; then
  tail -n 20 "$work/console.log"
  echo "FAIL: systemd did not start in the namespaces"
  exit 1
fi
booted() { case $(in_ns systemctl is-system-running 2>/dev/null) in running | degraded) return 0 ;; esac; return 1; }
if ! wait_for 60 booted; then
  tail -n 20 "$work/console.log"
  in_ns systemctl --failed --no-pager
  echo "FAIL: systemd did not finish booting"
  exit 1
fi
ok "systemd runs as PID 1 ($(in_ns systemctl --version | head -n 1)), network: $(in_ns ls /sys/class/net | tr '\n' ' ')"

in_ns systemd-run -q --unit=public-ip -p WorkingDirectory=/srv/ip \
  python3 -m http.server --bind 127.0.0.1 "$ip_port"
ip_answers() { [ "$(in_ns curl -fsS -m 2 "http://127.0.0.1:$ip_port/ip" 2>/dev/null)" = 127.0.0.1 ]; }
wait_for 20 ip_answers || { echo "FAIL: the public-address service does not answer"; exit 1; }

# The test's own settings, as an operator's `systemctl edit --runtime` would
# give them: the public address from the service above, a restart after 1 s
# instead of 10 s, and no core file from the watchdog's SIGABRT.
dropins=/run/systemd/system/$unit.d
set_dropin() { # <name> <[Service] lines>
  in_ns mkdir -p "$dropins"
  printf '[Service]\n%s\n' "$2" | in_ns tee "$dropins/$1.conf" >/dev/null
  in_ns systemctl daemon-reload
}
set_dropin test "Environment=MIRL_PUBLIC_IP_URL=http://127.0.0.1:$ip_port/ip
RestartSec=1
LimitCORE=0"
# Purges whatever is installed and installs <package>.
fresh_install() {
  in_ns dpkg --purge mirl-p2p-node >/dev/null 2>&1
  in_ns dpkg -i "$1" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
}

# --- first install --------------------------------------------------------
echo "== first install of $new_version"
check "dpkg -i installs $new_version" fresh_install /srv/pkg/new.deb
check "the unit is enabled" enabled_is enabled
check "the unit is not started" state_is inactive
check "systemctl start returns once the node is ready" in_ns timeout 130 systemctl start "$unit"
check "Type=notify" prop_is Type notify
check "active (running)" eval 'state_is active && prop_is SubState running'
status=$(prop "$unit" StatusText)
check "STATUS= names peers and reachability ('$status')" \
  eval '[[ $status =~ ^[0-9]+\ peers\ connected,\ reachability\ (unknown|public|private)$ ]]'
check "the watchdog is set: WatchdogUSec=$(prop "$unit" WatchdogUSec)" prop_is WatchdogUSec 1min
metrics() { in_ns curl -fsS -m 5 "$metrics_url/metrics"; }
check "GET /metrics answers with the version" eval 'metrics | grep -qxF "mirl_build_info{version=\"$new_version\"} 1"'
check "GET /status answers" eval 'in_ns curl -fsS -m 5 "$metrics_url/status" | grep -q "\"peer_id\":"'
if command -v promtool >/dev/null 2>&1; then
  check "promtool check metrics accepts /metrics" eval 'metrics | promtool check metrics'
else
  echo "skipped: promtool check metrics (Debian package prometheus)"
fi

# --- watchdog -------------------------------------------------------------
echo "== watchdog"
set_dropin watchdog "WatchdogSec=5s"
in_ns systemctl restart "$unit"
check "WatchdogUSec=5s after the drop-in" prop_is WatchdogUSec 5s
ping_stamp=$(prop "$unit" WatchdogTimestampMonotonic)
check "the node pings the watchdog" wait_for 10 eval '[ "$(prop "$unit" WatchdogTimestampMonotonic)" != "$ping_stamp" ]'
restarts=$(prop "$unit" NRestarts)
hung_pid=$(main_pid)
cursor=$(journal_cursor)
in_ns sh -c 'kill -STOP "$1"' sh "$hung_pid"
restarted() { [ "$(prop "$unit" NRestarts)" -gt "$restarts" ] && state_is active && [ "$(main_pid)" != "$hung_pid" ]; }
check "a stopped node is killed and started again (NRestarts $restarts -> more)" wait_for 40 restarted
check "systemd logged the watchdog timeout" eval 'journal_since "$cursor" | grep -q "Watchdog timeout"'
check "the hung process got SIGABRT" eval 'journal_since "$cursor" | grep -q "status=6/ABRT"'
in_ns rm -f "$dropins/watchdog.conf"
in_ns systemctl daemon-reload

# --- bad configuration ----------------------------------------------------
echo "== bad configuration"
in_ns cp "$ini" /srv/ini.orig
# An unparseable address, a port out of range, a port in use.
for listen in "not-an-address" "127.0.0.1:70000" "127.0.0.1:$ip_port"; do
  in_ns sed -i "s|^listen = .*|listen = $listen|" "$ini"
  in_ns systemctl reset-failed "$unit" 2>/dev/null
  restarts=$(prop "$unit" NRestarts)
  in_ns timeout 60 systemctl restart "$unit" 2>/dev/null
  check "listen = $listen: the start fails" wait_for 20 state_is failed
  check "listen = $listen: Result=exit-code, ExecMainStatus=2" \
    eval 'prop_is Result exit-code && prop_is ExecMainStatus 2'
  # Three times RestartSec: a restart would have come by then.
  end=$((SECONDS + 3))
  stays_failed=true
  while [ "$SECONDS" -lt "$end" ]; do
    { state_is failed && prop_is NRestarts "$restarts"; } || stays_failed=false
    sleep 0.5
  done
  check "listen = $listen: no restart (NRestarts stays $restarts)" $stays_failed
done
in_ns cp /srv/ini.orig "$ini"
in_ns rm /srv/ini.orig
in_ns systemctl reset-failed "$unit"
check "with the configuration mended, it starts" in_ns timeout 130 systemctl start "$unit"

# --- remove and purge -----------------------------------------------------
echo "== remove and purge"
running_pid=$(main_pid)
cursor=$(journal_cursor)
check "dpkg -r removes the package" eval 'in_ns dpkg -r mirl-p2p-node >"$work/dpkg.log" 2>&1'
check "the node was stopped" eval '[ "$running_pid" != 0 ] && ! in_ns test -e "/proc/$running_pid"'
check "its stop was a clean exit" eval 'journal_since "$cursor" | grep -q "Deactivated successfully"'
check "the configuration, key and logs stay" \
  in_ns test -f "$ini" -a -f /var/lib/private/mirl-p2p-node/node.key -a -d /var/log/private/mirl-p2p-node
in_ns rm -rf "$dropins"
in_ns systemctl daemon-reload
check "dpkg --purge purges it" eval 'in_ns dpkg --purge mirl-p2p-node >"$work/dpkg.log" 2>&1'
left=$(in_ns find / /run -xdev -name '*mirl*' 2>/dev/null)
check "nothing named *mirl* is left${left:+: $(echo $left)}" test -z "$left"
check "the unit is unknown to systemd" eval '[ "$(prop "$unit" LoadState)" = not-found ]'

# --- upgrade --------------------------------------------------------------
echo "== upgrade from $prev_version to $new_version"
set_dropin test "Environment=MIRL_PUBLIC_IP_URL=http://127.0.0.1:$ip_port/ip
RestartSec=1
LimitCORE=0"
# <from> <running|stopped> <enabled|disabled>
upgrade_case() {
  local from=$1 run=$2 enable=$3 what="$1 $2 $3" old_pid
  fresh_install "/srv/pkg/$from.deb" || { fail "$what: installing the old package"; return; }
  if [ "$enable" = enabled ]; then
    in_ns systemctl enable -q "$unit"
  else
    in_ns systemctl disable -q "$unit"
  fi
  if [ "$run" = running ]; then
    in_ns timeout 130 systemctl start "$unit"
    wait_for 20 eval 'state_is active && runs_installed_program' || { fail "$what: the old node does not run"; return; }
  fi
  old_pid=$(main_pid)
  if ! in_ns dpkg -i /srv/pkg/new.deb >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log"
    fail "$what: dpkg -i of $new_version"
    return
  fi
  if [ "$run" = running ]; then
    check "$what: restarted on the new program" \
      eval 'state_is active && [ "$(main_pid)" != "$old_pid" ] && runs_installed_program'
    check "$what: /metrics shows $new_version" wait_for 10 eval \
      'metrics 2>/dev/null | grep -qxF "mirl_build_info{version=\"$new_version\"} 1"'
  else
    check "$what: stays stopped" state_is inactive
  fi
  check "$what: stays $enable" enabled_is "$enable"
}
upgrade_case prev running enabled
upgrade_case prev running disabled
upgrade_case prev stopped enabled
upgrade_case prev stopped disabled
# Between two packages with maintainer scripts (the same version again).
upgrade_case new running enabled
upgrade_case new stopped disabled
in_ns systemctl stop "$unit"
in_ns dpkg --purge mirl-p2p-node >/dev/null 2>&1

# --- lintian --------------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
  check "lintian: no error, no warning" eval 'lintian --fail-on error,warning "$new_deb" 2>&1 | grep -v "root privileges" | sed "s/^/  /"; [ "${PIPESTATUS[0]}" = 0 ]'
else
  echo "skipped: lintian (Debian package lintian)"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
