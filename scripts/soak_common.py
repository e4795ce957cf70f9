"""The loopback network of the soak and scale runs (scripts/soak.py): the
address and explorer services, node processes on 127.0.0.1 with fixed ports,
who is connected to whom (from the kernel's socket tables), and what each
process costs."""

import datetime
import http.server
import os
import random
import re
import signal
import subprocess
import tempfile
import threading
import time

import node_process
from node_process import ADDRESS_LINE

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
    def __init__(self, index, folder, port, binary, address_url, explorer_url, pipe_out=False,
                 cpus=None, metrics_port=None):
        self.pipe_out = pipe_out
        self.cpus = cpus
        self.wrapper = ()
        self.metrics_port = metrics_port
        self.index = index
        self.folder = folder
        self.port = port
        self.binary = binary
        self.address_url = address_url
        self.process = None
        self.incarnations = []
        self.peer_id = None
        self.write_lock = threading.Lock()
        node_process.prepare_folder(folder, port, explorer_url, metrics_port=metrics_port)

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
        argv = node_process.command(self.binary, dial, cpus=self.cpus, wrapper=self.wrapper)
        env = node_process.environment(self.address_url)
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

    def log_entries(self):
        """[level, stamp, message] of the main log and its rotated copies, oldest first."""
        return node_process.main_log_entries(self.folder)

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


def local_stamp(seconds):
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def check_ports(args):
    low, high = ephemeral_ports()
    # Members, newcomers and faults; in join mode their metrics ports lie 10,000 above.
    first = args.base_port
    last = args.base_port + args.nodes + getattr(args, "joins", 1) + 3
    if getattr(args, "metrics", False):
        last += 10000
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
