"""What one join costs the network of the join soak (scripts/soak_join.py),
counted per node from outside the processes, and the floor it is held
against: the verifications and handshakes the protocol itself demands,
timed on this machine in the same run (build/bench/join_floor_bench).

Counted for each node between two snapshots: CPU seconds (also per thread,
by the names the node gives its threads), context switches of all its
threads, main-log lines and bytes, and, where the node serves metrics, the
deltas of its counters. System calls are counted by `perf stat` when it is
there and may trace the nodes (root)."""

import collections
import glob
import os
import shutil
import signal
import subprocess
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")


def _cpu_of_stat(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class ProcessSample:
    """One node process at one moment: CPU seconds, context switches of all
    threads, CPU seconds per thread name, and its main log's size."""

    def __init__(self, pid, folder):
        self.cpu = 0.0
        self.switches = 0
        self.threads = collections.Counter()
        self.thread_switches = collections.Counter()
        self.log_lines = 0
        self.log_bytes = 0
        try:
            self.cpu = _cpu_of_stat(f"/proc/{pid}/stat")
            for task in glob.glob(f"/proc/{pid}/task/*"):
                try:
                    with open(f"{task}/comm") as f:
                        name = f.read().strip()
                    # Numbered threads of one pool count as one name.
                    name = name.rstrip("0123456789-")
                    with open(f"{task}/status") as f:
                        for line in f:
                            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                                self.switches += int(line.split()[1])
                                self.thread_switches[name] += int(line.split()[1])
                    self.threads[name] += _cpu_of_stat(f"{task}/stat")
                except OSError:
                    continue  # the thread ended meanwhile
        except OSError:
            pass
        for path in glob.glob(os.path.join(folder, "logs", "mirl-p2p-node*.log*")):
            if "discover" in os.path.basename(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
                self.log_lines += data.count(b"\n")
                self.log_bytes += len(data)
            except OSError:
                pass


def scrape(port):
    """{family{labels}: value} of a node's /metrics, or {} when it does not answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
            text = answer.read().decode()
    except OSError:
        return {}
    values = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name, _, value = line.rpartition(" ")
        try:
            values[name] = float(value)
        except ValueError:
            pass
    return values


class Snapshot:
    """Every node's sample and, where it serves them, its metrics."""

    def __init__(self, nodes):
        self.samples = {}
        self.metrics = {}
        for node in nodes:
            if not node.up:
                continue
            self.samples[node.index] = ProcessSample(node.process.pid, node.folder)
            if node.metrics_port is not None:
                self.metrics[node.index] = scrape(node.metrics_port)

    def cpu(self):
        return sum(s.cpu for s in self.samples.values())


# The calls a node makes most, counted apart.
SYSCALLS = ("sendto", "recvfrom", "write", "writev", "read", "epoll_wait", "epoll_ctl", "futex")


# An uprobe on the C library's malloc, where one was set up beforehand
# (perf probe -x /lib/x86_64-linux-gnu/libc.so.6 --add malloc): allocations.
MALLOC_PROBE = "probe_libc:malloc"


def malloc_probe_exists():
    try:
        out = subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True,
                             timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return MALLOC_PROBE in out


class SyscallCount:
    """`perf stat` of the system calls of some processes while it runs:
    {"all": n, name: n for SYSCALLS, "malloc": n where the probe exists};
    None where perf cannot trace them."""

    def __init__(self, pids, allocations=False):
        self.process = None
        if shutil.which("perf") is None or os.geteuid() != 0 or not pids:
            return
        events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{name}" for name in SYSCALLS]
        # The probe costs every allocation a trap: the join's CPU is then not its own.
        if allocations and malloc_probe_exists():
            events.append(MALLOC_PROBE)
        self.process = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", ",".join(events), "-p",
             ",".join(str(p) for p in pids)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.process is None:
            return None
        self.process.send_signal(signal.SIGINT)
        try:
            _, err = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None
        counts = {}
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) <= 2:
                continue
            name = ("all" if fields[2] == "raw_syscalls:sys_enter"
                    else "malloc" if fields[2] == MALLOC_PROBE
                    else fields[2].replace("syscalls:sys_enter_", ""))
            try:
                counts[name] = int(fields[0])
            except ValueError:
                pass
        return counts if "all" in counts else None


def floor(binary, nodes, cpus):
    """(floor seconds, verification us, handshake us) from join_floor_bench
    beside the node's binary, run on the nodes' first CPU; None without it."""
    bench = os.path.join(os.path.dirname(binary), "bench", "join_floor_bench")
    if not os.access(bench, os.X_OK):
        return None
    argv = [bench, "--nodes", str(nodes)]
    if cpus:
        argv = ["taskset", "-c", cpus.split(",")[0].split("-")[0], *argv]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=120).stdout
    pairs = dict(item.split("=", 1) for item in out.split() if "=" in item)
    try:
        return float(pairs["floor_s"]), float(pairs["verify_us"]), float(pairs["handshake_us"])
    except (KeyError, ValueError):
        return None


# Counters worth a line per node and join: (label, family prefix).
METRIC_LINES = (
    ("messages delivered", "mirl_pubsub_messages_delivered_total"),
    ("duplicate copies", "mirl_pubsub_duplicate_messages_total"),
    ("RPCs received", "mirl_pubsub_rpcs_received_total"),
    ("RPCs sent", "mirl_pubsub_rpcs_sent_total"),
    ("stream writes", "mirl_pubsub_stream_writes_total"),
    ("gossip IDs received", "mirl_pubsub_gossip_ids_received_total"),
    ("gossip IDs sent", "mirl_pubsub_gossip_ids_sent_total"),
    ("gossip IDs held back", "mirl_pubsub_gossip_ids_held_total"),
    ("messages dropped", "mirl_pubsub_messages_dropped_total"),
    ("bytes received", "mirl_peer_received_bytes_total"),
    ("bytes sent", "mirl_peer_sent_bytes_total"),
    ("discovery connects", "mirl_discovery_connects_total"),
)


def metric_sum(values, prefix):
    return sum(v for k, v in values.items() if k == prefix or k.startswith(prefix + "{"))


def per_node_lines(before, after, members, syscalls):
    """Text lines: what a join cost each old node on average."""
    old = [i for i in members if i in before.samples and i in after.samples]
    if not old:
        return []
    count = len(old)
    lines = []
    switches = sum(after.samples[i].switches - before.samples[i].switches for i in old)
    log_lines = sum(after.samples[i].log_lines - before.samples[i].log_lines for i in old)
    log_bytes = sum(after.samples[i].log_bytes - before.samples[i].log_bytes for i in old)
    lines.append(f"per old node: context switches {switches / count:.0f}, main-log lines "
                 f"{log_lines / count:.0f} ({log_bytes / count / 1024:.1f} KiB)")
    if syscalls:
        lines.append(f"per old node: system calls {syscalls['all'] / count:.0f} (" + ", ".join(
            f"{name} {syscalls[name] / count:.0f}" for name in SYSCALLS if syscalls.get(name)) + ")"
            + (f"; allocations {syscalls['malloc'] / count:.0f}" if "malloc" in syscalls else ""))
    def by_thread(figure):
        """What `figure` of the samples grew by, per thread name, over the old nodes."""
        total = collections.Counter()
        for i in old:
            for name, value in getattr(after.samples[i], figure).items():
                total[name] += value - getattr(before.samples[i], figure).get(name, 0)
        return total.most_common()
    lines.append("CPU of the old nodes by thread: " + ", ".join(
        f"{name} {cpu:.2f} s" for name, cpu in by_thread("threads") if cpu > 0.005))
    lines.append("context switches per old node by thread: " + ", ".join(
        f"{name} {n / count:.0f}" for name, n in by_thread("thread_switches") if n > 0))
    scraped = [i for i in old if before.metrics.get(i) and after.metrics.get(i)]
    if scraped:
        parts = []
        for label, prefix in METRIC_LINES:
            delta = sum(metric_sum(after.metrics[i], prefix) - metric_sum(before.metrics[i], prefix)
                        for i in scraped)
            parts.append(f"{label} {delta / len(scraped):.0f}")
        lines.append(f"per old node (metrics of {len(scraped)}): " + ", ".join(parts))
    return lines
