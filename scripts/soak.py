#!/usr/bin/env python3
"""Soak and scale runs: a loopback network of mirl-p2p-node processes.

Churn (the default mode): starts N nodes on 127.0.0.1 (each with its own
folder, key and fixed port, below the kernel's ephemeral port range so that
outbound connections never take a node's port), keeps half of them up for the
whole run ("long-running") and kills and restarts the others (SIGKILL or
SIGINT, restarted with the same key file, so with the same peer ID and
address). Several nodes publish chat lines all the time. A node incarnation
counts as settled once it holds a connection to every other live node (read
from the kernel's socket table every few seconds), not after a fixed time. At
the end it checks that every line published while its publisher was settled
reached every node that was settled at that moment and stayed up a little
longer, exactly once, and reports each lost line with the connections that the
publisher and the receiver had (from their own main logs), and how long the
incarnations took to settle. It samples VmRSS and open descriptors of the
long-running nodes every 30 s and reports the slope from minute 2 on.

Join (--mode join): starts N nodes one after another (--join-interval apart,
each with -d to a random node already up), measures the convergence time
(last start to every node connected to every other), the cost of an idle
minute and of one more join (CPU seconds and bytes sent, all nodes), then
lets 5 nodes type 10 lines each and reports delivery and typing-to-printing
delay, and the time each node takes from SIGINT to its end.

Stops by itself: every wait is bounded, then every node is ended (by PID).
Exit status 0 when nothing was lost or duplicated, no node crashed and, in
join mode, the network converged.

  scripts/soak.py --binary build/mirl-p2p-node --nodes 10 --minutes 2   # quick
  scripts/soak.py --binary build/mirl-p2p-node --nodes 50 --minutes 10  # full
  scripts/soak.py --binary build/mirl-p2p-node --mode join --nodes 100  # scale
"""

import argparse
import collections
import datetime
import http.server
import os
import random
import re
import shutil
import statistics
import signal
import subprocess
import sys
import tempfile
import threading
import time

ADDRESS_LINE = re.compile(r"Run './mirl-p2p-node -d (/ip4/[^ ]*/tcp/(\d+)/p2p/(\w+))' on another console\.")
CHAT_LINE = re.compile(r"^[^\n]*?: soak (\d+) (\d+)(?: [^\n]*)?$")
LOG_LINE = re.compile(r"^\[(\w+)\]: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) - (.*)$")
STACK_TROUBLE = re.compile(r"^p2p (?:error|warning): ")


def log(text):
    stamp = time.strftime("%H:%M:%S")
    print(f"[soak {stamp}] {text}", flush=True)


class AddressService(http.server.BaseHTTPRequestHandler):
    """Answers GET /<address> with that address: each node asks for its own."""

    def do_GET(self):
        body = self.path.lstrip("/").split("?")[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Explorer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"noted")

    def log_message(self, *args):
        pass


def ephemeral_ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(v) for v in f.read().split())
    return low, high


SS_USER = re.compile(r'pid=(\d+),')
SS_BYTES = re.compile(r'bytes_sent:(\d+)')


def socket_table():
    """Established TCP sockets of processes: (pid, local port, peer port, bytes sent)."""
    try:
        out = subprocess.run(["ss", "-tinpH", "state", "established"], capture_output=True,
                             text=True, timeout=300).stdout
    except subprocess.TimeoutExpired:
        return []
    rows = []
    current = None
    for line in out.splitlines():
        if not line.startswith(("\t", " ")) or "users:" in line:
            fields = line.split()
            current = None
            pid = SS_USER.search(line)
            if pid and len(fields) >= 4:
                current = [int(pid.group(1)), int(fields[2].rsplit(":", 1)[1]),
                           int(fields[3].rsplit(":", 1)[1]), 0]
                rows.append(current)
        elif current is not None:
            sent = SS_BYTES.search(line)
            if sent:
                current[3] = int(sent.group(1))
    return rows


def connection_map(nodes):
    """Node index -> indexes of the nodes it holds a connection with, from the
    kernel's table of established TCP sockets and the nodes' descriptors
    (cheaper than ss -p on a saturated machine)."""
    owner_of_inode = {}
    for node in nodes:
        if not node.up:
            continue
        folder = f"/proc/{node.process.pid}/fd"
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            try:
                target = os.readlink(f"{folder}/{name}")
            except OSError:
                continue
            if target.startswith("socket:["):
                owner_of_inode[int(target[8:-1])] = node.index
    ends = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] != "01":  # established
                continue
            index = owner_of_inode.get(int(fields[9]))
            if index is not None:
                ends[(int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16))] = index
    peers = {node.index: set() for node in nodes if node.up}
    for (local, peer), index in ends.items():
        other = ends.get((peer, local))
        if other is not None and other != index:
            peers[index].add(other)
    return peers


def process_figures(pid):
    """(resident KiB, descriptors, threads, CPU seconds) of a process, or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(status["VmRSS"].split()[0]), len(os.listdir(f"/proc/{pid}/fd")),
                int(status["Threads"]), (int(fields[11]) + int(fields[12])) / ticks)
    except (OSError, KeyError, ValueError, IndexError):
        return None


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Incarnation:
    """One run of a node process, from start to its end."""

    def __init__(self, number, started):
        self.number = number
        self.started = started
        self.ended = None  # time the driver ended it (or saw it end)
        self.settled_at = None  # first time it held a connection to every other live node
        self.how = None  # "SIGKILL", "SIGINT", "end of run", or "died: <status>"
        self.exit_status = None


class Node:
    def __init__(self, index, folder, port, binary, address_url, explorer_url, pipe_out=False):
        self.pipe_out = pipe_out
        self.index = index
        self.folder = folder
        self.port = port
        self.binary = binary
        self.address_url = address_url
        self.process = None
        self.incarnations = []
        self.peer_id = None
        self.write_lock = threading.Lock()
        for sub in ("srv", "logs", "keys"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        with open(os.path.join(folder, "node.ini"), "w") as ini:
            ini.write(
                f"[server]\npath = srv\nsourcePort = {port}\n"
                f"[explorer]\nserver = {explorer_url}\n"
                "[log]\npath = logs\n[nodeKey]\npath = keys\n"
            )
        with open(os.path.join(folder, "srv", "mirl_server"), "w") as server:
            server.write("#!/bin/sh\necho 1\n")
        os.chmod(os.path.join(folder, "srv", "mirl_server"), 0o755)

    @property
    def up(self):
        return self.process is not None and self.process.poll() is None

    @property
    def address(self):
        return f"/ip4/127.0.0.1/tcp/{self.port}/p2p/{self.peer_id}" if self.peer_id else None

    def out_path(self, number):
        return os.path.join(self.folder, f"out.{number}.txt")

    def start(self, dial):
        number = len(self.incarnations)
        argv = [self.binary, "-config", "node.ini"]
        if dial:
            argv += ["-d", dial]
        env = dict(os.environ, MIRL_PUBLIC_IP_URL=self.address_url)
        out = subprocess.PIPE if self.pipe_out else open(self.out_path(number), "wb")
        err = open(os.path.join(self.folder, f"err.{number}.txt"), "wb")
        self.process = subprocess.Popen(
            argv, cwd=self.folder, env=env, stdin=subprocess.PIPE, stdout=out, stderr=err,
            start_new_session=True,  # the driver's Ctrl-C is not theirs
        )
        if not self.pipe_out:
            out.close()
        err.close()
        self.incarnations.append(Incarnation(number, time.time()))

    def wait_for_address(self, limit=60):
        deadline = time.time() + limit
        path = self.out_path(len(self.incarnations) - 1)
        while time.time() < deadline:
            with open(path, errors="replace") as out:
                match = ADDRESS_LINE.search(out.read())
            if match:
                self.peer_id = match.group(3)
                return True
            if not self.up:
                return False
            time.sleep(0.05)
        return False

    def say(self, line):
        with self.write_lock:
            if not self.up:
                return False
            try:
                self.process.stdin.write(line.encode() + b"\n")
                self.process.stdin.flush()
                return True
            except (BrokenPipeError, OSError):
                return False

    def stop(self, how, limit=20):
        current = self.incarnations[-1]
        with self.write_lock:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGKILL if how == "SIGKILL" else signal.SIGINT)
                try:
                    self.process.wait(limit)
                except subprocess.TimeoutExpired:
                    how += " (did not end in time: killed)"
                    self.process.kill()
                    self.process.wait()
            else:
                how = f"died: {self.process.returncode}"
            try:
                self.process.stdin.close()
            except OSError:
                pass
        current.ended = time.time()
        current.how = how
        current.exit_status = self.process.returncode
        self.process = None

    def note_unexpected_end(self):
        if self.process is not None and self.process.poll() is not None:
            current = self.incarnations[-1]
            current.ended = time.time()
            current.how = f"died: {self.process.returncode}"
            current.exit_status = self.process.returncode
            self.process = None
            return True
        return False

    def resident_kib(self):
        try:
            with open(f"/proc/{self.process.pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (OSError, AttributeError):
            pass
        return None

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.process.pid}/fd"))
        except (OSError, AttributeError):
            return None


def slope_per_minute(samples):
    """Least-squares slope of (seconds, value) pairs, per minute."""
    if len(samples) < 2:
        return 0.0
    n = len(samples)
    mean_t = sum(t for t, _ in samples) / n
    mean_v = sum(v for _, v in samples) / n
    var = sum((t - mean_t) ** 2 for t, _ in samples)
    if var == 0:
        return 0.0
    return sum((t - mean_t) * (v - mean_v) for t, v in samples) / var * 60


def local_stamp(seconds):
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def main_log_entries(node):
    """(stamp, message) of the node's main log and its rotated copies, oldest first."""
    folder = os.path.join(node.folder, "logs")
    names = sorted(n for n in os.listdir(folder) if n.startswith("mirl-p2p-node") and "discover" not in n)
    # Rotated copies carry their time in the name; the current file is the newest.
    names.sort(key=lambda n: (n == "mirl-p2p-node.log", n))
    entries = []
    for name in names:
        with open(os.path.join(folder, name), errors="replace") as f:
            for line in f:
                match = LOG_LINE.match(line.rstrip("\n"))
                if match:
                    entries.append((match.group(2), match.group(3)))
    return entries


def stack_trouble_near(entries, stamp, seconds=10, most=5):
    """The stack's error and warning lines a node logged in the `seconds` before `stamp`
    (dropped connections and streams, misbehaving peers): the likely path of a loss."""
    moment = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
    start = (moment - datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M:%S")
    lines = [message for when, message in entries
             if start <= when <= stamp and STACK_TROUBLE.match(message)]
    return lines[-most:]


def note_settled(nodes, grace):
    """Marks the incarnations that now hold a connection to every other live
    node. Only a node restarted under churn less than `grace` seconds ago is
    not waited for (the others must first learn of it); the first wave counts
    once the whole network has formed."""
    now = time.time()
    peers = connection_map(nodes)
    for node in nodes:
        if not node.up or node.incarnations[-1].settled_at is not None:
            continue
        required = {other.index for other in nodes
                    if other is not node and other.up
                    and (other.incarnations[-1].number == 0
                         or now - other.incarnations[-1].started >= grace)}
        if required <= peers.get(node.index, set()):
            node.incarnations[-1].settled_at = now


def check_ports(args):
    low, high = ephemeral_ports()
    first, last = args.base_port, args.base_port + args.nodes + 4  # members, a newcomer, faults
    if first <= high and last >= low:
        raise SystemExit(f"ports {first}..{last} overlap the ephemeral range {low}..{high}, where "
                         "outbound connections would take them: choose another --base-port")


def set_up(args, prefix):
    """Seeds the run, makes its folder and starts the address and explorer
    services: (folder, address server, explorer server, their URLs)."""
    random.seed(args.seed)
    workdir = args.workdir or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(workdir, exist_ok=True)
    address_server = serve(AddressService)
    explorer_server = serve(Explorer)
    address_url = f"http://127.0.0.1:{address_server.server_address[1]}/127.0.0.1"
    explorer_url = f"http://127.0.0.1:{explorer_server.server_address[1]}/"
    return workdir, address_server, explorer_server, address_url, explorer_url


def tear_down(nodes, *servers):
    """Ends every node process still running (by PID) and the services."""
    for node in nodes:
        if node.process is not None and node.process.poll() is None:
            node.process.kill()
            node.process.wait()
    for server in servers:
        server.shutdown()


def run(args):
    workdir, address_server, explorer_server, address_url, explorer_url = set_up(args, "mirl-soak-")
    log(f"folder {workdir}; {args.nodes} nodes, {args.minutes} min, churn every {args.churn_interval} s")

    stable_count = max(1, args.nodes // 2)
    nodes = [
        Node(i, os.path.join(workdir, f"node-{i:02d}"), args.base_port + i, args.binary, address_url,
             explorer_url)
        for i in range(args.nodes)
    ]
    stable = nodes[:stable_count]
    churned = nodes[stable_count:]
    publishers = stable[: min(len(stable), max(1, args.publishers - args.publishers // 3))]
    publishers += churned[: args.publishers - len(publishers)]
    published = []  # (publisher index, seq, time, incarnation number)
    stop_publishing = threading.Event()
    seq = collections.Counter()

    def publish_loop(node):
        period = 1.0 / args.rate
        next_at = time.time()
        while not stop_publishing.is_set():
            next_at += period
            if node.up and node.incarnations:
                s = seq[node.index]
                # Now and then a big line, so that transfers are under way when nodes die.
                pad = "p" * (args.big_bytes if s % 10 == 9 else 32)
                when = time.time()
                if node.say(f"soak {node.index} {s} {pad}"):
                    published.append((node.index, s, when, len(node.incarnations) - 1))
                    seq[node.index] += 1
            stop_publishing.wait(max(0.0, next_at - time.time()))

    try:
        # Start: node 0 first, the others dial it (and find the rest by discovery).
        nodes[0].start(None)
        if not nodes[0].wait_for_address():
            raise SystemExit("node 0 printed no address")
        for node in nodes[1:]:
            node.start(nodes[0].address)
        for node in nodes[1:]:
            if not node.wait_for_address():
                raise SystemExit(f"node {node.index} printed no address")
        names = {node.peer_id: f"n{node.index}" for node in nodes}
        begin = time.time()
        log(f"all {len(nodes)} nodes up; long-running: n0..n{stable_count - 1}; "
            f"publishers: {', '.join('n%d' % p.index for p in publishers)}")

        threads = [threading.Thread(target=publish_loop, args=(p,), daemon=True) for p in publishers]
        for t in threads:
            t.start()

        samples = {node.index: [] for node in stable}  # (seconds since begin, rss KiB, fds)
        down_until = {}
        kills = collections.Counter()
        next_sample = begin
        next_connections = time.time()
        next_churn = begin + args.churn_interval
        end = begin + args.minutes * 60
        while time.time() < end:
            now = time.time()
            for node in nodes:
                if node.note_unexpected_end():
                    log(f"n{node.index} ended by itself: {node.incarnations[-1].how}")
                    down_until[node.index] = now + 3
            if now >= next_connections:
                note_settled(nodes, args.settle)
                next_connections = time.time() + args.connection_interval
            if now >= next_sample:
                for node in stable:
                    rss, fds = node.resident_kib(), node.descriptors()
                    if rss is not None and fds is not None:
                        samples[node.index].append((now - begin, rss, fds))
                next_sample += args.sample_interval
            if now >= next_churn and churned:
                # Only nodes past their start-up: SIGINT before service mode
                # has its default effect, which is not what is tested here.
                candidates = [n for n in churned if n.up and now - n.incarnations[-1].started >= args.settle]
                if candidates:
                    victim = random.choice(candidates)
                    how = "SIGKILL" if kills["n"] % 2 == 0 else "SIGINT"
                    kills["n"] += 1
                    kills[how] += 1
                    victim.stop(how)
                    down_until[victim.index] = now + random.uniform(args.down_min, args.down_max)
                    log(f"{how} n{victim.index} (incarnation {len(victim.incarnations) - 1})")
                next_churn += args.churn_interval
            for index, until in list(down_until.items()):
                if now >= until:
                    node = nodes[index]
                    node.start(random.choice(stable).address)
                    del down_until[index]
                    log(f"restarted n{index} (incarnation {len(node.incarnations) - 1})")
            time.sleep(0.2)

        stop_publishing.set()
        for t in threads:
            t.join()
        log(f"publishing stopped; waiting {args.grace} s for the last lines")
        time.sleep(args.grace)
        finish = time.time()
        for node in nodes:
            if node.up:
                node.stop("SIGINT")
                node.incarnations[-1].how = "end of run"
    finally:
        tear_down(nodes, address_server, explorer_server)

    return analyse(args, nodes, stable, publishers, published, samples, kills, begin, finish, names,
                   workdir)


class LineWatcher:
    """Reads a node's standard output as it comes and notes when each chat
    line of the run was printed."""

    def __init__(self, node):
        self.node = node
        self.heard = collections.defaultdict(list)  # (publisher, seq) -> [times]
        self.address = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.node.process.stdout:
            when = time.time()
            line = raw.decode(errors="replace").rstrip("\n")
            m = CHAT_LINE.match(line)
            if m:
                self.heard[(int(m.group(1)), int(m.group(2)))].append(when)
            elif self.address is None:
                a = ADDRESS_LINE.search(line)
                if a:
                    self.address = a.group(1)
                    self.node.peer_id = a.group(3)


UNREACHABLE_IP = "127.0.0.77"


class JoinFaults:
    """Three nodes that go wrong while the others join (--faults), each once
    its announcement is out: one whose announcement names an address where
    every packet is dropped (a firewall table of the run's own, on loopback
    only), stopped then so that it dials nobody either; one frozen with
    SIGSTOP (the kernel still accepts TCP connections to it, and nothing ever
    speaks on them); and one killed with SIGKILL."""

    def __init__(self, nodes, address_url):
        self.unreachable, self.frozen, self.killed = nodes
        self.unreachable.address_url = address_url.rsplit("/", 1)[0] + "/" + UNREACHABLE_IP
        self.table = f"mirl_soak_{os.getpid()}"
        self.blocked = False
        self.timers = []

    def block(self):
        if shutil.which("nft") is None or os.geteuid() != 0:
            raise SystemExit("--faults needs nft and root, to make an address unreachable")
        script = (f"add table ip {self.table}\n"
                  f"add chain ip {self.table} out {{ type filter hook output priority 0 ; }}\n"
                  f"add rule ip {self.table} out ip daddr {UNREACHABLE_IP} drop\n")
        subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)
        self.blocked = True

    def unblock(self):
        for timer in self.timers:
            timer.cancel()
        if self.blocked:
            subprocess.run(["nft", "delete", "table", "ip", self.table], check=False)
            self.blocked = False

    def start(self, start_node, up, settle=3.0):
        """Starts the three, each dialling a node of `up`; `settle` seconds
        after its address (its announcement goes out 1 s after the start) one
        is frozen and one killed."""
        for node in (self.unreachable, self.frozen, self.killed):
            if not start_node(node, random.choice(up).address):
                raise SystemExit(f"fault node n{node.index} printed no address")
        self.timers = [
            threading.Timer(settle, lambda: self.unreachable.process.send_signal(signal.SIGSTOP)),
            threading.Timer(settle, lambda: self.frozen.process.send_signal(signal.SIGSTOP)),
            threading.Timer(settle, lambda: self.killed.process.kill()),
        ]
        for timer in self.timers:
            timer.start()
        log(f"faults: n{self.unreachable.index} announces {UNREACHABLE_IP}; it and "
            f"n{self.frozen.index} frozen and n{self.killed.index} killed {settle:.0f} s after "
            f"their address")

    def report(self, members):
        """What the others logged about each fault node: lines, and a few of them."""
        out = []
        for label, node in (("unreachable", self.unreachable), ("frozen", self.frozen),
                            ("killed", self.killed)):
            lines = [message for other in members for _, message in main_log_entries(other)
                     if node.peer_id and node.peer_id in message]
            kinds = collections.Counter(re.sub(r"\d+", "N", m.replace(node.peer_id, "<id>"))[:110]
                                        for m in lines)
            out.append(f"{label} n{node.index}: {len(lines)} lines naming it in the others' logs; "
                       + "; ".join(f"{count}x {kind}" for kind, count in kinds.most_common(3)))
        return out


def cost_snapshot(nodes):
    """CPU seconds and bytes sent on open connections, summed over the nodes."""
    cpu = 0.0
    for node in nodes:
        figures = process_figures(node.process.pid) if node.up else None
        if figures:
            cpu += figures[3]
    pids = {node.process.pid for node in nodes if node.up}
    sent = sum(row[3] for row in socket_table() if row[0] in pids)
    return cpu, sent


def wait_converged(nodes, limit, label):
    """Seconds until every node holds a connection to every other, or None."""
    start = time.time()
    last_report = start
    while time.time() - start < limit:
        peers = connection_map(nodes)
        counts = [len(peers.get(node.index, ())) for node in nodes]
        if min(counts) == len(nodes) - 1:
            return time.time() - start
        if time.time() - last_report >= 30:
            log(f"{label}: connections per node min {min(counts)}, median "
                f"{statistics.median(counts):.0f}, max {max(counts)} of {len(nodes) - 1}")
            last_report = time.time()
        time.sleep(2)
    return None


def run_join(args):
    workdir, address_server, explorer_server, address_url, explorer_url = set_up(args, "mirl-scale-")
    log(f"folder {workdir}; {args.nodes} nodes joining {args.join_interval} s apart, then chat")
    # The one after the members measures the cost of a join; then the faults.
    total = args.nodes + 1 + (3 if args.faults else 0)
    nodes = [Node(i, os.path.join(workdir, f"node-{i:03d}"), args.base_port + i, args.binary,
                  address_url, explorer_url, pipe_out=True)
             for i in range(total)]
    faults = JoinFaults(nodes[args.nodes + 1:], address_url) if args.faults else None
    watchers = {}
    result = {"nodes": args.nodes}
    ok = True

    def start(node, dial):
        node.start(dial)
        watchers[node.index] = LineWatcher(node)
        deadline = time.time() + 60
        while watchers[node.index].address is None and time.time() < deadline and node.up:
            time.sleep(0.05)
        return watchers[node.index].address is not None

    try:
        members = nodes[:args.nodes]
        if faults:
            faults.block()
        first_start = time.time()
        for node in members:
            up = [n for n in members if n.index < node.index and n.up]
            if faults and node.index == args.nodes // 2:
                faults.start(start, up)
            if not start(node, random.choice(up).address if up else None):
                raise SystemExit(f"n{node.index} printed no address")
            pause = first_start + (node.index + 1) * args.join_interval - time.time()
            if pause > 0 and node is not members[-1]:
                time.sleep(pause)
        last_start = time.time()
        log(f"all {args.nodes} started in {last_start - first_start:.0f} s; waiting for every "
            f"connection")
        converged = wait_converged(members, args.converge_limit, "joining")
        result["convergence"] = converged
        if converged is None:
            ok = False
            log(f"not converged within {args.converge_limit} s")
        else:
            log(f"converged {converged:.1f} s after the last start")

        # An idle minute: what the network costs when nobody types.
        time.sleep(5)
        figures0 = {n.index: process_figures(n.process.pid) for n in members}
        cpu0, sent0 = cost_snapshot(members)
        time.sleep(60)
        figures1 = {n.index: process_figures(n.process.pid) for n in members}
        cpu1, sent1 = cost_snapshot(members)
        result["idle_cpu_per_node"] = (cpu1 - cpu0) / len(members)
        result["idle_bytes_per_node"] = (sent1 - sent0) / len(members)
        resident = [f[0] for f in figures1.values() if f]
        fds = [f[1] for f in figures1.values() if f]
        threads = [f[2] for f in figures1.values() if f]
        result["rss_kib"] = statistics.median(resident)
        result["fds"] = statistics.median(fds)
        result["threads"] = statistics.median(threads)

        # One more join, with everyone else quiet: the discovery storm.
        newcomer = nodes[args.nodes]
        cpu0, sent0 = cost_snapshot(members)
        joined_at = time.time()
        if not start(newcomer, random.choice(members).address):
            raise SystemExit("the newcomer printed no address")
        everyone = members + [newcomer]
        join_converged = wait_converged(everyone, args.converge_limit, "one more join")
        time.sleep(5)
        cpu1, sent1 = cost_snapshot(everyone)
        result["join_convergence"] = join_converged
        result["join_cpu"] = cpu1 - cpu0
        result["join_bytes"] = sent1 - sent0
        if join_converged is None:
            ok = False

        # Chat: 5 nodes type 10 lines each.
        publishers = random.sample(everyone, min(5, len(everyone)))
        typed = []
        for seq in range(args.lines):
            for p in publishers:
                when = time.time()
                if p.say(f"soak {p.index} {seq} x"):
                    typed.append((p.index, seq, when))
            time.sleep(args.line_interval)
        # A saturated network delays lines by seconds: a line counts as lost
        # only if it has not arrived --chat-limit seconds after the last was
        # typed; those that took longer than --grace are reported as late.
        deadline = time.time() + max(args.grace, args.chat_limit)
        expected = len(typed) * (len(everyone) - 1)

        def count():
            got = dups = 0
            for node in everyone:
                heard = watchers[node.index].heard
                for p, seq, _ in typed:
                    if p == node.index:
                        continue
                    n = len(heard.get((p, seq), ()))
                    got += 1 if n else 0
                    dups += max(0, n - 1)
            return got, dups
        while time.time() < deadline and count()[0] < expected:
            time.sleep(0.5)
        delivered, duplicates = count()
        delays = []
        for node in everyone:
            heard = watchers[node.index].heard
            for p, seq, when in typed:
                if p != node.index and heard.get((p, seq)):
                    delays.append(heard[(p, seq)][0] - when)
        result.update(expected=expected, delivered=delivered, duplicates=duplicates,
                      late=sum(1 for d in delays if d > args.grace),
                      delay_median=statistics.median(delays) if delays else float("nan"),
                      delay_p99=percentile(delays, 0.99))
        ok = ok and delivered == expected and duplicates == 0

        # Ctrl-C for everyone at once.
        sent_at = time.time()
        for node in everyone:
            node.process.send_signal(signal.SIGINT)
        ends = []
        for node in everyone:
            try:
                node.process.wait(max(1, 30 - (time.time() - sent_at)))
                ends.append(time.time() - sent_at)
            except subprocess.TimeoutExpired:
                ok = False
        statuses = [node.process.returncode for node in everyone]
        result["sigint_max"] = max(ends) if ends else float("nan")
        result["bad_exits"] = sum(1 for st in statuses if st != 0)
        ok = ok and result["bad_exits"] == 0
    finally:
        if faults:
            faults.unblock()
        tear_down(nodes, address_server, explorer_server)

    def show(value, form):
        return "-" if value is None else form.format(value)
    print()
    print("== join-then-chat result ==")
    print(f"nodes {args.nodes} started {args.join_interval} s apart; convergence (last start to "
          f"every node connected to every other): {show(result.get('convergence'), '{:.1f} s')}")
    if "rss_kib" in result:
        print(f"per node: resident {result['rss_kib'] / 1024:.1f} MiB, descriptors "
              f"{result['fds']:.0f}, threads {result['threads']:.0f}; idle minute: CPU "
              f"{result['idle_cpu_per_node']:.3f} s, sent {result['idle_bytes_per_node'] / 1024:.1f} KiB")
    if "join_cpu" in result:
        print(f"one more join: converged in {show(result['join_convergence'], '{:.1f} s')}; all "
              f"nodes together CPU {result['join_cpu']:.2f} s, sent "
              f"{result['join_bytes'] / 1024:.0f} KiB (per node {result['join_cpu'] / (args.nodes + 1):.3f} s, "
              f"{result['join_bytes'] / 1024 / (args.nodes + 1):.1f} KiB)")
    if "expected" in result:
        print(f"chat: expected {result['expected']}, delivered {result['delivered']}, lost "
              f"{result['expected'] - result['delivered']} (not within {max(args.grace, args.chat_limit):.0f} s), "
              f"duplicates {result['duplicates']}, later than {args.grace:.0f} s {result['late']}; "
              f"typing to printing median {result['delay_median'] * 1000:.0f} ms, 99th percentile "
              f"{result['delay_p99'] * 1000:.0f} ms")
    if "sigint_max" in result:
        print(f"SIGINT to every node at once: last one ended after {result['sigint_max']:.2f} s; "
              f"exits not 0: {result['bad_exits']}")
    if faults:
        for line in faults.report(members):
            print(f"faults: {line}")
    print(f"folder: {workdir}")
    if ok and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


def analyse(args, nodes, stable, publishers, published, samples, kills, begin, finish, names, workdir):
    # What each incarnation printed: (publisher, seq) -> count.
    heard = {}
    crashes = []
    for node in nodes:
        for inc in node.incarnations:
            counts = collections.Counter()
            with open(node.out_path(inc.number), errors="replace") as out:
                for line in out:
                    m = CHAT_LINE.match(line.rstrip("\n"))
                    if m:
                        counts[(int(m.group(1)), int(m.group(2)))] += 1
            heard[(node.index, inc.number)] = counts
            err_path = os.path.join(node.folder, f"err.{inc.number}.txt")
            err = open(err_path, errors="replace").read()
            sigint_ok = inc.how in ("SIGINT", "end of run") and inc.exit_status == 0
            sigkill_ok = inc.how == "SIGKILL" and inc.exit_status == -signal.SIGKILL
            if not (sigint_ok or sigkill_ok) or "Sanitizer" in err or "runtime error" in err:
                crashes.append(f"n{node.index} incarnation {inc.number}: {inc.how}, status "
                               f"{inc.exit_status}, stderr {err[-300:]!r}")

    def settled(inc, when):
        """Connected to every live node at `when`, and still up `after` seconds later."""
        ended = inc.ended if inc.ended is not None else finish
        return inc.settled_at is not None and inc.settled_at <= when and when + args.after <= ended

    delivered = lost = duplicates = expected = 0
    lost_reports = []
    log_cache = {}
    for publisher, s, when, pub_inc in published:
        pub_node = nodes[publisher]
        if not settled(pub_node.incarnations[pub_inc], when):
            continue  # published while its publisher was joining or about to go
        for node in nodes:
            if node.index == publisher:
                continue
            for inc in node.incarnations:
                if not settled(inc, when):
                    continue
                expected += 1
                count = heard[(node.index, inc.number)][(publisher, s)]
                if count == 0:
                    lost += 1
                    if len(lost_reports) < args.max_reports:
                        for n in (pub_node, node):
                            if n.index not in log_cache:
                                log_cache[n.index] = main_log_entries(n)
                        stamp = local_stamp(when)
                        lost_reports.append(
                            f"soak {publisher} {s} published {stamp} by n{publisher} "
                            f"(incarnation {pub_inc}), missed by n{node.index} (incarnation "
                            f"{inc.number}, up since {local_stamp(inc.started)}); stack trouble at n{publisher}: "
                            f"{stack_trouble_near(log_cache[publisher], stamp)}; at n{node.index}: "
                            f"{stack_trouble_near(log_cache[node.index], stamp)}")
                else:
                    delivered += 1
                    if count > 1:
                        duplicates += count - 1

    print()
    print("== soak result ==")
    print(f"nodes {len(nodes)} (long-running {len(stable)}), {args.minutes} min, churn every "
          f"{args.churn_interval} s: {kills['SIGKILL']} SIGKILL, {kills['SIGINT']} SIGINT, "
          f"{sum(len(n.incarnations) for n in nodes) - len(nodes)} restarts")
    print(f"lines published {len(published)} by {len(publishers)} nodes; "
          f"counted (publisher settled) {sum(1 for p, s, w, i in published if settled(nodes[p].incarnations[i], w))}")
    print(f"deliveries expected {expected}, delivered {delivered}, lost {lost}, duplicates {duplicates}")
    settle_times = [inc.settled_at - inc.started for node in nodes for inc in node.incarnations
                    if inc.settled_at is not None]
    never = [(node.index, inc) for node in nodes for inc in node.incarnations
             if inc.settled_at is None and (inc.ended or finish) - inc.started >= 60]
    if settle_times:
        print(f"settling (connected to every live node): {len(settle_times)} incarnations, median "
              f"{statistics.median(settle_times):.1f} s, 99th percentile "
              f"{percentile(settle_times, 0.99):.1f} s, longest {max(settle_times):.1f} s")
    print(f"incarnations up 60 s or more that never settled: {len(never)}")
    for index, inc in never[:10]:
        print(f"  n{index} incarnation {inc.number}, up {(inc.ended or finish) - inc.started:.0f} s")
    for report in lost_reports:
        print("  LOST " + report)
    if lost > len(lost_reports):
        print(f"  ... and {lost - len(lost_reports)} more")
    print("long-running nodes (VmRSS KiB / open descriptors):")
    rss_slopes, fd_slopes = [], []
    at2_rss, at_end_rss, at2_fd, at_end_fd = [], [], [], []
    for node in stable:
        points = [p for p in samples[node.index] if p[0] >= args.steady_from * 60]
        if not points:
            continue
        rss_slope = slope_per_minute([(t, r) for t, r, _ in points])
        fd_slope = slope_per_minute([(t, f) for t, _, f in points])
        rss_slopes.append(rss_slope)
        fd_slopes.append(fd_slope)
        first, last = points[0], points[-1]
        at2_rss.append(first[1])
        at_end_rss.append(last[1])
        at2_fd.append(first[2])
        at_end_fd.append(last[2])
        print(f"  n{node.index}: minute {first[0] / 60:.1f} {first[1]} KiB {first[2]} fds -> minute "
              f"{last[0] / 60:.1f} {last[1]} KiB {last[2]} fds; slope {rss_slope:+.1f} KiB/min "
              f"{fd_slope:+.2f} fds/min")
    if rss_slopes:
        mean = lambda values: sum(values) / len(values)
        print(f"  mean: minute {args.steady_from}: {mean(at2_rss):.0f} KiB {mean(at2_fd):.1f} fds; "
              f"end: {mean(at_end_rss):.0f} KiB {mean(at_end_fd):.1f} fds; slope "
              f"{mean(rss_slopes):+.1f} KiB/min (max {max(rss_slopes):+.1f}), "
              f"{mean(fd_slopes):+.2f} fds/min (max {max(fd_slopes):+.2f})")
    print(f"process ends that were not the driver's SIGKILL/SIGINT with status 0: {len(crashes)}")
    for crash in crashes:
        print("  " + crash)
    print(f"folder: {workdir}")
    ok = lost == 0 and duplicates == 0 and not crashes and not never
    if ok and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/mirl-p2p-node")
    parser.add_argument("--mode", choices=("churn", "join"), default="churn")
    parser.add_argument("--nodes", type=int, default=50)
    parser.add_argument("--join-interval", type=float, default=1.0, help="join mode: seconds between starts")
    parser.add_argument("--converge-limit", type=float, default=600,
                        help="join mode: longest wait for every connection (s)")
    parser.add_argument("--lines", type=int, default=10, help="join mode: lines each of 5 nodes types")
    parser.add_argument("--faults", action="store_true",
                        help="join mode: halfway through the joins, start a node behind an unreachable "
                             "address, one that freezes and one that is killed (needs root and nft)")
    parser.add_argument("--line-interval", type=float, default=1.0,
                        help="join mode: seconds between two rounds of lines")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--churn-interval", type=float, default=10, help="seconds between two kills")
    parser.add_argument("--down-min", type=float, default=3, help="shortest time a killed node stays down (s)")
    parser.add_argument("--down-max", type=float, default=12, help="longest time a killed node stays down (s)")
    parser.add_argument("--publishers", type=int, default=6)
    parser.add_argument("--rate", type=float, default=1.0, help="lines per second per publisher")
    parser.add_argument("--big-bytes", type=int, default=30000, help="size of every tenth line")
    parser.add_argument("--settle", type=float, default=15,
                        help="seconds a node is up before others must be connected to it")
    parser.add_argument("--connection-interval", type=float, default=3,
                        help="seconds between two readings of who is connected to whom")
    parser.add_argument("--after", type=float, default=10, help="seconds a node must stay up after a line")
    parser.add_argument("--grace", type=float, default=10, help="wait after the last line (s)")
    parser.add_argument("--chat-limit", type=float, default=120,
                        help="join mode: how long after the last line a line may still arrive (s)")
    parser.add_argument("--sample-interval", type=float, default=30)
    parser.add_argument("--steady-from", type=float, default=2, help="minute from which growth is measured")
    parser.add_argument("--base-port", type=int, default=20000,
                        help="first node's port; must lie outside the ephemeral port range")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-reports", type=int, default=40)
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--keep", action="store_true", help="keep the folder even when all went well")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        raise SystemExit(f"no program at {args.binary}: run make first")
    check_ports(args)
    sys.exit(run_join(args) if args.mode == "join" else run(args))


if __name__ == "__main__":
    main()
