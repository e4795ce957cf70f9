"""Churn mode of the soak (scripts/soak.py): half the nodes stay up, the
others are killed and restarted while several nodes publish all the time;
every line published while its publisher was settled must reach every node
settled at that moment, exactly once."""

import collections
import dataclasses
import datetime
import os
import random
import re
import signal
import statistics
import shutil
import threading
import time

import soak_hourly
from node_process import STACK_TROUBLE
from soak_common import Node, connection_map, local_stamp, log, percentile, set_up, tear_down

CHAT_LINE = re.compile(r"^[^\n]*?: soak (\d+) (\d+)(?: [^\n]*)?$")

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


def stack_trouble_near(entries, stamp, seconds=10, most=5):
    """The stack's error and warning lines a node logged in the `seconds` before `stamp`
    (dropped connections and streams, misbehaving peers): the likely path of a loss."""
    moment = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
    start = (moment - datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M:%S")
    lines = [message for _, when, message in entries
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


def run(args):
    workdir, address_server, explorer_server, address_url, explorer_url = set_up(args, "mirl-soak-")
    log(f"folder {workdir}; {args.nodes} nodes, {args.minutes} min, churn every {args.churn_interval} s")

    stable_count = max(1, args.nodes // 2)
    nodes = [
        Node(i, os.path.join(workdir, f"node-{i:02d}"), args.base_port + i, args.binary, address_url,
             explorer_url, cpus=args.cpus)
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
        begin = time.time()
        log(f"all {len(nodes)} nodes up; long-running: n0..n{stable_count - 1}; "
            f"publishers: {', '.join('n%d' % p.index for p in publishers)}")

        threads = [threading.Thread(target=publish_loop, args=(p,), daemon=True) for p in publishers]
        for t in threads:
            t.start()

        samples = {node.index: [] for node in stable}  # (seconds since begin, rss KiB, fds)
        samples_path = os.path.join(workdir, "hourly-samples.csv") if args.keep else None
        hourly = soak_hourly.HourlyWatch(nodes, stable, 10, samples_path) if args.hourly else None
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
            if hourly is not None:
                hourly.poll(now)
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

    return analyse(args, ChurnRecord(nodes=nodes, stable=stable, publishers=publishers,
                                     published=published, samples=samples, kills=kills,
                                     finish=finish, workdir=workdir, begin=begin, hourly=hourly))


@dataclasses.dataclass
class ChurnRecord:
    """What a churn run did, for its analysis."""
    nodes: list
    stable: list  # the long-running nodes
    publishers: list
    published: list  # (publisher index, seq, time, incarnation number)
    samples: dict  # long-running node index -> [(seconds since begin, rss KiB, fds)]
    kills: collections.Counter
    finish: float  # when publishing and its grace were over
    workdir: str
    begin: float = 0.0  # when every node had started
    hourly: object = None  # soak_hourly.HourlyWatch, with --hourly


def read_incarnations(nodes):
    """What each incarnation printed, (node, incarnation) -> {(publisher, seq): count},
    and the process ends that were not the driver's SIGKILL or SIGINT with status 0."""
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
    return heard, crashes


@dataclasses.dataclass
class Deliveries:
    expected: int = 0
    delivered: int = 0
    lost: int = 0
    duplicates: int = 0
    lost_reports: list = dataclasses.field(default_factory=list)


def count_deliveries(args, record, heard, settled):
    """Every line published while its publisher was settled, at every node
    settled at that moment; the first --max-reports losses with the stack's
    trouble both ends logged around them."""
    result = Deliveries()
    log_cache = {}
    nodes = record.nodes
    for publisher, s, when, pub_inc in record.published:
        pub_node = nodes[publisher]
        if not settled(pub_node.incarnations[pub_inc], when):
            continue  # published while its publisher was joining or about to go
        for node in nodes:
            if node.index == publisher:
                continue
            for inc in node.incarnations:
                if not settled(inc, when):
                    continue
                result.expected += 1
                count = heard[(node.index, inc.number)][(publisher, s)]
                if count == 0:
                    result.lost += 1
                    if len(result.lost_reports) < args.max_reports:
                        for n in (pub_node, node):
                            if n.index not in log_cache:
                                log_cache[n.index] = n.log_entries()
                        stamp = local_stamp(when)
                        result.lost_reports.append(
                            f"soak {publisher} {s} published {stamp} by n{publisher} "
                            f"(incarnation {pub_inc}), missed by n{node.index} (incarnation "
                            f"{inc.number}, up since {local_stamp(inc.started)}); stack trouble at n{publisher}: "
                            f"{stack_trouble_near(log_cache[publisher], stamp)}; at n{node.index}: "
                            f"{stack_trouble_near(log_cache[node.index], stamp)}")
                else:
                    result.delivered += 1
                    if count > 1:
                        result.duplicates += count - 1
    return result


def print_growth(args, record):
    """VmRSS and open descriptors of the long-running nodes from --steady-from on."""
    print("long-running nodes (VmRSS KiB / open descriptors):")
    rss_slopes, fd_slopes = [], []
    at2_rss, at_end_rss, at2_fd, at_end_fd = [], [], [], []
    for node in record.stable:
        points = [p for p in record.samples[node.index] if p[0] >= args.steady_from * 60]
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
              f"{fd_slope:+.2f} fds/min ({rss_slope * 60:+.0f} KiB, {fd_slope * 60:+.1f} fds an hour)")
    if rss_slopes:
        mean = lambda values: sum(values) / len(values)
        print(f"  mean: minute {args.steady_from}: {mean(at2_rss):.0f} KiB {mean(at2_fd):.1f} fds; "
              f"end: {mean(at_end_rss):.0f} KiB {mean(at_end_fd):.1f} fds; slope "
              f"{mean(rss_slopes):+.1f} KiB/min (max {max(rss_slopes):+.1f}), "
              f"{mean(fd_slopes):+.2f} fds/min (max {max(fd_slopes):+.2f}); an hour "
              f"{mean(rss_slopes) * 60:+.0f} KiB, {mean(fd_slopes) * 60:+.1f} fds")


def analyse(args, record):
    nodes = record.nodes
    finish = record.finish
    heard, crashes = read_incarnations(nodes)

    def settled(inc, when):
        """Connected to every live node at `when`, and still up `after` seconds later."""
        ended = inc.ended if inc.ended is not None else finish
        return inc.settled_at is not None and inc.settled_at <= when and when + args.after <= ended

    d = count_deliveries(args, record, heard, settled)

    print()
    print("== soak result ==")
    print(f"nodes {len(nodes)} (long-running {len(record.stable)}), {args.minutes} min, churn every "
          f"{args.churn_interval} s: {record.kills['SIGKILL']} SIGKILL, {record.kills['SIGINT']} SIGINT, "
          f"{sum(len(n.incarnations) for n in nodes) - len(nodes)} restarts")
    print(f"lines published {len(record.published)} by {len(record.publishers)} nodes; "
          f"counted (publisher settled) {sum(1 for p, s, w, i in record.published if settled(nodes[p].incarnations[i], w))}")
    print(f"deliveries expected {d.expected}, delivered {d.delivered}, lost {d.lost}, duplicates {d.duplicates}")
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
    for report in d.lost_reports:
        print("  LOST " + report)
    if d.lost > len(d.lost_reports):
        print(f"  ... and {d.lost - len(d.lost_reports)} more")
    print_growth(args, record)
    if record.hourly is not None:
        print("hourly re-announcements:")
        for line in soak_hourly.report(record.hourly, record.stable, record.begin, finish):
            print("  " + line)
    print(f"process ends that were not the driver's SIGKILL/SIGINT with status 0: {len(crashes)}")
    for crash in crashes:
        print("  " + crash)
    print(f"folder: {record.workdir}")
    ok = d.lost == 0 and d.duplicates == 0 and not crashes and not never
    if ok and not args.keep:
        shutil.rmtree(record.workdir, ignore_errors=True)
    return 0 if ok else 1
