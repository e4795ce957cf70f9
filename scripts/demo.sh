#!/usr/bin/env bash
# A small local network on loopback: three service nodes (alice, bob, carol)
# and one client, with stand-ins for the address and explorer services. Shows
# chat, a nickname, discovery and the client's answer, then stops everything
# it started. Usage: scripts/demo.sh [path of mirl-p2p-node]
set -euo pipefail
cd "$(dirname "$0")/.."
node_bin=$(realpath "${1:-build/mirl-p2p-node}")
demo=$(mktemp -d /tmp/mirl-demo.XXXXXX)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

# Waits up to $3 seconds for the pattern $2 in the file $1.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      echo "demo: gave up waiting for '$2' in $1" >&2
      return 1
    fi
    sleep 0.2
  done
}

say "address and explorer services"
node scripts/demo/services.js >"$demo/services.out" 2>&1 &
pids+=($!)
wait_for "$demo/services.out" listening 10
services_port=$(awk '/listening/ {print $2}' "$demo/services.out")
echo "on http://127.0.0.1:$services_port/"

# start_node NAME ADDRESS SCORE [options...]: a node in its own folder, its
# console fed from a FIFO ($demo/NAME/console), its output in $demo/NAME/out.
start_node() {
  local name=$1 address=$2 score=$3
  shift 3
  local dir="$demo/$name"
  mkdir -p "$dir/logs" "$dir/keys" "$dir/server"
  cp scripts/demo/mirl_server "$dir/server/"
  cat >"$dir/node.ini" <<INI
[server]
path = $dir/server
sourcePort = 0
[explorer]
server = http://127.0.0.1:$services_port/
[log]
path = $dir/logs
[nodeKey]
path = $dir/keys
INI
  mkfifo "$dir/console"
  (cd "$dir" && MIRL_PUBLIC_IP_URL="http://127.0.0.1:$services_port/ip/$address" DEMO_SCORE=$score \
    exec "$node_bin" -config "$dir/node.ini" "$@" 0<>"$dir/console" >"$dir/out" 2>&1) &
  pids+=($!)
  wait_for "$dir/out" "on another console" 20
}

address_of() { sed -n "s/^Run '.\/mirl-p2p-node -d \(.*\)' on another console.$/\1/p" "$demo/$1/out"; }
type_into() { printf '%s\n' "$2" >"$demo/$1/console"; }
show() { echo "--- $1 sees:"; sed 's/^/    /' "$demo/$1/out"; }

say "three service nodes: alice, bob (-d alice), carol (-d bob)"
start_node alice 127.0.0.11 7
start_node bob 127.0.0.12 42 -d "$(address_of alice)"
start_node carol 127.0.0.13 19 -d "$(address_of bob)"
sleep 3

say "chat: alice takes a nickname and says hello; carol answers"
type_into alice "/name alice"
type_into alice "hello from alice"
wait_for "$demo/carol/out" "hello from alice" 15
type_into carol "hi alice, carol here"
wait_for "$demo/alice/out" "carol here" 15

say "discovery: carol announces herself; alice connects to her directly"
type_into carol "/discover"
wait_for "$demo/alice/logs/mirl-p2p-node.log" "with 127.0.0.13" 15 || true
sleep 2

say "client: which node serves this app best? (about 20 s)"
printf 'demo certificate\n' >"$demo/app.pem"
mkdir -p "$demo/client/logs" "$demo/client/keys"
cat >"$demo/client/node.ini" <<INI
[server]
sourcePort = 0
[log]
path = $demo/client/logs
[nodeKey]
path = $demo/client/keys
INI
MIRL_PUBLIC_IP_URL="http://127.0.0.1:$services_port/ip/127.0.0.20" \
  "$node_bin" -config "$demo/client/node.ini" -client -appIdPath "$demo/app.pem" \
  -d "$(address_of alice)" </dev/null >"$demo/client/out" 2>&1 || true

say "what each one printed"
show alice
show bob
show carol
show client
echo "--- alice's log, discovery lines:"
grep -E "joined network|on the network|Connected Peer Number" "$demo/alice/logs/mirl-p2p-node.log" | head -4 | sed 's/^/    /' || true
echo "--- explorer service received:"
grep "explorer report" "$demo/services.out" | sed 's/^/    /' || true
say "done; stopping every process the demo started"
