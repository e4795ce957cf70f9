"""The hourly re-announcements in a churn soak (scripts/soak.py --hourly):
every node announces itself again an hour after its start, so nodes started
together make the join storm again each hour. While the run goes, the
network's CPU, its connections and its log bytes are sampled; afterwards each
hourly storm is found in the long-running nodes' logs (their announcements
and answers) and reported: when it began and ended, what it cost all nodes
in CPU, when the network was whole again, and the log bytes a node writes a
day."""

import datetime
import glob
import os
import time

from soak_common import connection_map

ANNOUNCED = "A new node "
ANSWERED = "There is a node "


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def log_bytes(node):
    total = 0
    for path in glob.glob(os.path.join(node.folder, "logs", "*")):
        try:
            total += os.path.getsize(path)
        except OSError:
            pass
    return total


class HourlyWatch:
    """Samples, every `interval` seconds: the CPU seconds all nodes used so
    far (ended incarnations keep what they last showed), the fewest
    long-running peers a long-running node holds a connection with, how many
    nodes are up, the nodes' log bytes and the long-running nodes' mean
    resident memory. Each sample is also appended to `path` (CSV), so that a
    run can be looked at again."""

    FIELDS = ("time", "cpu_s", "fewest_stable_peers", "nodes_up", "log_bytes", "stable_rss_kib")

    def __init__(self, nodes, stable, interval, path=None):
        self.nodes = nodes
        self.stable = stable
        self.interval = interval
        self.samples = []  # tuples as in FIELDS
        self.last_cpu = {}  # (node, incarnation) -> CPU last seen
        self.next_at = 0.0
        self.path = path
        if path is not None:
            with open(path, "w") as f:
                f.write(",".join(self.FIELDS) + "\n")

    def poll(self, now):
        if now < self.next_at:
            return
        self.next_at = now + self.interval
        for node in self.nodes:
            if node.up:
                cpu = cpu_seconds(node.process.pid)
                if cpu is not None:
                    self.last_cpu[(node.index, len(node.incarnations))] = cpu
        peers = connection_map(self.nodes)
        stable_indexes = {node.index for node in self.stable}
        up = sum(1 for node in self.nodes if node.up)
        fewest = min((len(peers.get(node.index, set()) & stable_indexes)
                      for node in self.stable if node.up), default=0)
        rss = [node.resident_kib() for node in self.stable if node.up]
        rss = [r for r in rss if r is not None]
        sample = (now, sum(self.last_cpu.values()), fewest, up,
                  sum(log_bytes(node) for node in self.nodes), sum(rss) / len(rss) if rss else 0.0)
        self.samples.append(sample)
        if self.path is not None:
            with open(self.path, "a") as f:
                f.write(",".join(f"{v:.1f}" if isinstance(v, float) else str(v) for v in sample) + "\n")


def discovery_stamps(node):
    """Seconds since the epoch of each announcement and answer the node logged."""
    stamps = []
    for _, stamp, message in node.log_entries():
        if message.startswith(ANNOUNCED) or message.startswith(ANSWERED):
            moment = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
            stamps.append(moment.timestamp())
    return stamps


def cpu_between(samples, start, end):
    """CPU all nodes used from the sample at or before `start` to the one at or after `end`."""
    before = [s for s in samples if s[0] <= start]
    after = [s for s in samples if s[0] >= end]
    if not before or not after:
        return None, None
    return after[0][1] - before[-1][1], after[0][0] - before[-1][0]


def storm_of_hour(stamps, hour_at, gap=30):
    """The discovery lines of the burst that the long-running nodes' hourly
    announcements set off: from the first line in the minute before the
    hour on, until the first pause of `gap` seconds (churned nodes announce
    at hours of their own, minutes apart, and are left out)."""
    window = [s for s in stamps if s >= hour_at - 60]
    burst = []
    for stamp in window:
        if burst and stamp - burst[-1] > gap:
            break
        burst.append(stamp)
    return burst


def slope_per_hour(points):
    """Least-squares slope of (seconds, value) pairs, per hour."""
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    return 3600 * sum((t - mean_t) * (v - mean_v) for t, v in points) / var if var else 0.0


def sample_at(samples, when):
    """The first sample at or after `when`, else the last one."""
    return next((s for s in samples if s[0] >= when), samples[-1] if samples else None)


def report(watch, stable, begin, finish):
    """Text lines: each hourly storm of the long-running nodes (its length,
    CPU beyond idle, the long-running nodes' connections to each other and
    their memory before and after), and log bytes a day."""
    lines = []
    samples = watch.samples
    stamps = sorted(s for node in stable for s in discovery_stamps(node))
    # The idle rate: the CPU of the ten minutes before the first storm.
    hour = 3600
    idle_cpu, idle_span = cpu_between(samples, begin + hour - 900, begin + hour - 300)
    idle_rate = idle_cpu / idle_span if idle_cpu is not None and idle_span else 0.0
    lines.append(f"idle: all nodes {idle_rate:.3f} CPU seconds a second (minutes 45 to 55)")
    whole = len(stable) - 1
    quiet_from = begin + 300  # the stretches between storms, for memory slopes
    stretches = []
    h = 1
    while begin + h * hour < finish:
        burst = storm_of_hour(stamps, begin + h * hour)
        if not burst:
            lines.append(f"hour {h}: no announcement seen")
            h += 1
            continue
        start, end = burst[0], burst[-1]
        cpu, span = cpu_between(samples, start - 1, end + 1)
        excess = cpu - idle_rate * span if cpu is not None else None
        during = [x for x in samples if start - 10 <= x[0] <= end + 10]
        fewest = min((x[2] for x in during), default=None)
        if fewest is None:
            connected = "connections not sampled"
        elif fewest >= whole:
            connected = "every long-running node stayed connected to every other"
        else:
            low_at = next(x[0] for x in during if x[2] == fewest)
            back = next((x[0] for x in samples if x[0] >= low_at and x[2] >= whole), None)
            connected = (f"long-running nodes down to {fewest} of {whole} long-running peers, "
                         + (f"all connected again {back - start:.0f} s after its start" if back is not None
                            else "not all connected again by the end"))
        before, after = sample_at(samples, start - 30), sample_at(samples, end + 60)
        memory = (f"; long-running nodes' mean resident memory {before[5] / 1024:.1f} MiB before, "
                  f"{after[5] / 1024:.1f} MiB a minute after" if before and after and before[5] else "")
        stretches.append((quiet_from, start - 30))
        quiet_from = end + 120
        lines.append(
            f"hour {h}: storm from minute {(start - begin) / 60:.1f}, {end - start:.0f} s to its last "
            f"discovery line ({len(burst)} lines in the long-running nodes' logs); all nodes' CPU "
            f"{excess if excess is not None else float('nan'):.1f} s beyond idle; {connected}{memory}")
        h += 1
    stretches.append((quiet_from, finish))
    for first, last in stretches:
        points = [(x[0], x[5]) for x in samples if first <= x[0] <= last and x[5]]
        if len(points) >= 10:
            lines.append(f"between storms, minutes {(first - begin) / 60:.0f} to {(last - begin) / 60:.0f}: "
                         f"long-running nodes' mean resident memory {points[0][1] / 1024:.1f} to "
                         f"{points[-1][1] / 1024:.1f} MiB, {slope_per_hour(points):+.0f} KiB an hour")
    steady = [s for s in samples if s[0] >= begin + 300]
    if len(steady) >= 2:
        first, last = steady[0], steady[-1]
        days = (last[0] - first[0]) / 86400
        per_node = (last[4] - first[4]) / max(1, len(watch.nodes)) / days if days > 0 else 0
        lines.append(f"log bytes: {per_node / 1024 / 1024:.1f} MiB a node a day (from minute 5 "
                     f"to the end, storms included)")
    if watch.path is not None:
        lines.append(f"samples: {watch.path}")
    return lines
