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
    connections a long-running node holds, how many nodes are up, and the
    nodes' log bytes."""

    def __init__(self, nodes, stable, interval):
        self.nodes = nodes
        self.stable = stable
        self.interval = interval
        self.samples = []  # (time, cpu, min connections of a stable node, nodes up, log bytes)
        self.last_cpu = {}  # (node, incarnation) -> CPU last seen
        self.next_at = 0.0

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
        up = sum(1 for node in self.nodes if node.up)
        fewest = min((len(peers.get(node.index, ())) for node in self.stable if node.up), default=0)
        self.samples.append((now, sum(self.last_cpu.values()), fewest, up,
                             sum(log_bytes(node) for node in self.nodes)))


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


def report(watch, stable, begin, finish):
    """Text lines: each hourly storm of the long-running nodes, and log bytes a day."""
    lines = []
    samples = watch.samples
    stamps = sorted(s for node in stable for s in discovery_stamps(node))
    # The idle rate: the CPU of the ten minutes before the first storm.
    hour = 3600
    idle_cpu, idle_span = cpu_between(samples, begin + hour - 900, begin + hour - 300)
    idle_rate = idle_cpu / idle_span if idle_cpu is not None and idle_span else 0.0
    lines.append(f"idle: all nodes {idle_rate:.3f} CPU seconds a second (minutes 45 to 55)")
    h = 1
    while begin + h * hour < finish:
        # Announcements of the long-running nodes, started together, fall a
        # second after the hour; what they set off is the storm.
        window = [s for s in stamps if begin + h * hour - 60 <= s <= begin + h * hour + 900]
        if not window:
            lines.append(f"hour {h}: no announcement seen")
            h += 1
            continue
        start, end = window[0], window[-1]
        cpu, span = cpu_between(samples, start - 1, end + 1)
        whole = next((t for t, _, fewest, up, _ in samples
                      if t >= end and fewest >= len(stable) - 1), None)
        excess = cpu - idle_rate * span if cpu is not None else None
        lines.append(
            f"hour {h}: storm from minute {(start - begin) / 60:.1f}, last discovery line "
            f"{end - start:.0f} s later ({len(window)} lines in the long-running nodes' logs); "
            f"all nodes' CPU {excess if excess is not None else float('nan'):.1f} s beyond idle; "
            + (f"every long-running node connected to every other again {whole - start:.0f} s "
               f"after its start" if whole is not None else "not whole again by the end"))
        h += 1
    steady = [s for s in samples if s[0] >= begin + 300]
    if len(steady) >= 2:
        first, last = steady[0], steady[-1]
        days = (last[0] - first[0]) / 86400
        per_node = (last[4] - first[4]) / max(1, len(watch.nodes)) / days if days > 0 else 0
        lines.append(f"log bytes: {per_node / 1024 / 1024:.1f} MiB a node a day (from minute 5 "
                     f"to the end, storms included)")
    return lines
