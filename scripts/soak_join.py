"""Join mode of the soak (scripts/soak.py --mode join): N nodes join one
after another; then the convergence, an idle minute's cost, one more join's
cost, chat delivery and delay, and how fast every node ends on SIGINT."""

import collections
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import threading
import time

import join_cost
from node_process import ADDRESS_LINE
from soak_common import (Node, connection_map, log, percentile, process_figures, set_up,
                         socket_table, tear_down)

CHAT_LINE = re.compile(r"^[^\n]*?: soak (\d+) (\d+)(?: [^\n]*)?$")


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
            lines = [message for other in members for _, _, message in other.log_entries()
                     if node.peer_id and node.peer_id in message]
            kinds = collections.Counter(re.sub(r"\d+", "N", m.replace(node.peer_id, "<id>"))[:110]
                                        for m in lines)
            out.append(f"{label} n{node.index}: {len(lines)} lines naming it in the others' logs; "
                       + "; ".join(f"{count}x {kind}" for kind, count in kinds.most_common(3)))
        return out


def cost_snapshot(nodes, with_bytes=True):
    """CPU seconds and bytes sent on open connections (None without
    `with_bytes`), summed over the nodes."""
    cpu = 0.0
    for node in nodes:
        figures = process_figures(node.process.pid) if node.up else None
        if figures:
            cpu += figures[3]
    if not with_bytes:
        return cpu, None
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


class JoinRun:
    """One join-then-chat run: its nodes (the members, the newcomer whose join
    is measured, then the fault nodes), what each printed, and the figures."""

    def __init__(self, args):
        self.args = args
        (self.workdir, self.address_server, self.explorer_server, address_url,
         explorer_url) = set_up(args, "mirl-scale-")
        log(f"folder {self.workdir}; {args.nodes} nodes joining {args.join_interval} s apart, then chat")
        # The ones after the members measure the cost of a join; then the faults.
        total = args.nodes + args.joins + (3 if args.faults else 0)
        self.nodes = [Node(i, os.path.join(self.workdir, f"node-{i:03d}"), args.base_port + i,
                           args.binary, address_url, explorer_url, pipe_out=True,
                           cpus=args.start_cpus if i < args.nodes and args.start_cpus else args.cpus,
                           metrics_port=args.base_port + 10000 + i if args.metrics else None)
                      for i in range(total)]
        self.members = self.nodes[:args.nodes]
        self.newcomers = self.nodes[args.nodes:args.nodes + args.joins]
        self.everyone = self.members + self.newcomers
        self.faults = (JoinFaults(self.nodes[args.nodes + args.joins:], address_url)
                       if args.faults else None)
        self.profiled = None
        if args.callgrind:
            # One member counts its instructions during the first measured join.
            self.profiled = self.members[len(self.members) // 2]
            self.profiled.wrapper = ("valgrind", "--tool=callgrind", "--instr-atstart=no",
                                     f"--callgrind-out-file={args.callgrind}")
        self.watchers = {}
        self.result = {"nodes": args.nodes}
        self.ok = True

    def start(self, node, dial):
        """Starts `node` dialling `dial`; true once it printed its address."""
        node.start(dial)
        self.watchers[node.index] = LineWatcher(node)
        deadline = time.time() + 60
        while self.watchers[node.index].address is None and time.time() < deadline and node.up:
            time.sleep(0.05)
        return self.watchers[node.index].address is not None

    def run(self):
        try:
            if self.faults:
                self.faults.block()
            self.join_members()
            self.idle_minute()
            self.one_more_join()
            self.chat()
            self.interrupt_everyone()
        finally:
            if self.faults:
                self.faults.unblock()
            tear_down(self.nodes, self.address_server, self.explorer_server)
        self.report()
        if self.ok and not self.args.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return 0 if self.ok else 1

    def join_members(self):
        """Each member dials a random one already up, --join-interval apart;
        halfway through, the fault nodes."""
        args = self.args
        first_start = time.time()
        for node in self.members:
            up = [n for n in self.members if n.index < node.index and n.up]
            if self.faults and node.index == args.nodes // 2:
                self.faults.start(self.start, up)
            if not self.start(node, random.choice(up).address if up else None):
                raise SystemExit(f"n{node.index} printed no address")
            pause = first_start + (node.index + 1) * args.join_interval - time.time()
            if pause > 0 and node is not self.members[-1]:
                time.sleep(pause)
        last_start = time.time()
        log(f"all {args.nodes} started in {last_start - first_start:.0f} s; waiting for every "
            f"connection")
        converged = wait_converged(self.members, args.converge_limit, "joining")
        self.result["convergence"] = converged
        if converged is None:
            self.ok = False
            log(f"not converged within {args.converge_limit} s")
        else:
            log(f"converged {converged:.1f} s after the last start")

    def move_to_measured_cpus(self):
        """Members started on --start-cpus move, with all their threads, to --cpus."""
        if not (self.args.start_cpus and self.args.cpus):
            return
        for node in self.members:
            if node.up:
                subprocess.run(["taskset", "-a", "-p", "-c", self.args.cpus, str(node.process.pid)],
                               stdout=subprocess.DEVNULL, check=False)
        log(f"members moved to CPUs {self.args.cpus}")

    def wait_calm(self, nodes, window=5.0, limit=600):
        """Waits until the nodes' CPU rate stops falling (a window within a
        tenth of the lowest seen, or below 2 ms a second per node): what
        remains of the joins' backlog is worked off before idle is measured."""
        lowest = None
        deadline = time.time() + limit
        cpu, at = cost_snapshot(nodes, with_bytes=False)[0], time.time()
        while time.time() < deadline:
            time.sleep(window)
            cpu1, at1 = cost_snapshot(nodes, with_bytes=False)[0], time.time()
            rate = (cpu1 - cpu) / (at1 - at)
            cpu, at = cpu1, at1
            if rate < 0.002 * len(nodes) or (lowest is not None and rate <= lowest * 1.1):
                return
            lowest = rate if lowest is None else min(lowest, rate)
        log(f"the nodes did not calm down within {limit} s")

    def idle_minute(self):
        """What the network costs when nobody types."""
        self.move_to_measured_cpus()
        members = self.members
        self.wait_calm(members)
        cpu0, sent0 = cost_snapshot(members)
        start = time.time()
        time.sleep(self.args.idle_seconds)
        figures1 = {n.index: process_figures(n.process.pid) for n in members}
        cpu1, sent1 = cost_snapshot(members)
        minutes = (time.time() - start) / 60
        self.result["idle_cpu_per_node"] = (cpu1 - cpu0) / len(members) / minutes
        self.result["idle_bytes_per_node"] = (sent1 - sent0) / len(members) / minutes
        resident = [f[0] for f in figures1.values() if f]
        fds = [f[1] for f in figures1.values() if f]
        threads = [f[2] for f in figures1.values() if f]
        self.result["rss_kib"] = statistics.median(resident)
        self.result["fds"] = statistics.median(fds)
        self.result["threads"] = statistics.median(threads)

    def idle_rate(self, nodes):
        """CPU seconds per second that `nodes` take when nobody joins or types."""
        return self.result["idle_cpu_per_node"] * len(nodes) / 60

    def wait_idle(self, nodes, limit=180):
        """Waits until `nodes` use no more CPU than when idle (three seconds in
        a row within half again the idle rate and 0.05 of a core); true then."""
        threshold = self.idle_rate(nodes) * 1.5 + 0.05
        deadline = time.time() + limit
        calm = 0
        last_cpu, last_at = cost_snapshot(nodes, with_bytes=False)[0], time.time()
        while time.time() < deadline:
            time.sleep(1)
            cpu, at = cost_snapshot(nodes, with_bytes=False)[0], time.time()
            calm = calm + 1 if (cpu - last_cpu) / (at - last_at) <= threshold else 0
            if calm >= 3:
                return True
            last_cpu, last_at = cpu, at
        return False

    def one_more_join(self):
        """More joins, one at a time, with everyone else quiet: the discovery
        storm. Each is counted from the newcomer's start until the network is
        idle again, the idle rate taken off, and set beside its floor."""
        joined = list(self.members)
        joins = []
        for newcomer in self.newcomers:
            before = join_cost.Snapshot(joined)
            syscalls = join_cost.SyscallCount(
                [n.process.pid for n in joined if n.up] if self.args.count_syscalls else [],
                allocations=self.args.count_allocations)
            if self.profiled is not None and not joins:
                subprocess.run(["callgrind_control", "-i", "on", str(self.profiled.process.pid)],
                               stdout=subprocess.DEVNULL, check=False)
            profile = None
            if self.args.perf_record and not joins:
                # The first join, sampled with call graphs on the nodes' CPUs.
                # With --perf-event, that event of one member instead of the CPU clock.
                where = (["-e", self.args.perf_event, "-p",
                          str(self.members[len(self.members) // 2].process.pid)]
                         if self.args.perf_event else
                         ["-F", "499"] + (["-C", self.args.cpus] if self.args.cpus else ["-a"]))
                profile = subprocess.Popen(
                    ["perf", "record", "--call-graph", "dwarf,16384", "-o",
                     self.args.perf_record] + where,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sent0 = cost_snapshot(joined)[1]
            start = time.time()
            if not self.start(newcomer, random.choice(joined).address):
                raise SystemExit("the newcomer printed no address")
            converged = wait_converged(joined + [newcomer], self.args.converge_limit,
                                       "one more join")
            if converged is None:
                self.ok = False
            idle = self.wait_idle(joined + [newcomer])
            elapsed = time.time() - start
            calls = syscalls.stop()
            if self.profiled is not None and not joins:
                subprocess.run(["callgrind_control", "-d", str(self.profiled.process.pid)],
                               stdout=subprocess.DEVNULL, check=False)
                subprocess.run(["callgrind_control", "-i", "off", str(self.profiled.process.pid)],
                               stdout=subprocess.DEVNULL, check=False)
            if profile is not None:
                profile.send_signal(signal.SIGINT)
                profile.wait(120)
            after = join_cost.Snapshot(joined + [newcomer])
            sent1 = cost_snapshot(joined + [newcomer])[1]
            cpu = after.cpu() - before.cpu() - self.idle_rate(joined) * elapsed
            floor = join_cost.floor(self.args.binary, len(joined), self.args.cpus)
            joins.append({
                "nodes": len(joined), "convergence": converged, "idle": idle, "seconds": elapsed,
                "cpu": cpu, "bytes": sent1 - sent0, "floor": floor,
                "details": join_cost.per_node_lines(before, after, [n.index for n in joined], calls),
            })
            log(f"join into {len(joined)}: CPU {cpu:.2f} s"
                + (f", floor {floor[0]:.3f} s, ratio {cpu / floor[0]:.1f}" if floor else ""))
            joined.append(newcomer)
        self.result["joins"] = joins
        # The first join's figures, as the report has always given them.
        first = joins[0]
        self.result["join_convergence"] = first["convergence"]
        self.result["join_cpu"] = first["cpu"]
        self.result["join_bytes"] = first["bytes"]

    def chat(self):
        """5 nodes type --lines lines each. A saturated network delays lines
        by seconds: a line counts as lost only if it has not arrived
        --chat-limit seconds after the last was typed; those that took longer
        than --grace are reported as late."""
        args = self.args
        publishers = random.sample(self.everyone, min(5, len(self.everyone)))
        typed = []
        for seq in range(args.lines):
            for p in publishers:
                when = time.time()
                if p.say(f"soak {p.index} {seq} x"):
                    typed.append((p.index, seq, when))
            time.sleep(args.line_interval)
        deadline = time.time() + max(args.grace, args.chat_limit)
        expected = len(typed) * (len(self.everyone) - 1)
        while time.time() < deadline and self.count_heard(typed)[0] < expected:
            time.sleep(0.5)
        delivered, duplicates = self.count_heard(typed)
        delays = []
        for node in self.everyone:
            heard = self.watchers[node.index].heard
            for p, seq, when in typed:
                if p != node.index and heard.get((p, seq)):
                    delays.append(heard[(p, seq)][0] - when)
        self.result.update(expected=expected, delivered=delivered, duplicates=duplicates,
                           late=sum(1 for d in delays if d > args.grace),
                           delay_median=statistics.median(delays) if delays else float("nan"),
                           delay_p99=percentile(delays, 0.99))
        self.ok = self.ok and delivered == expected and duplicates == 0

    def count_heard(self, typed):
        """(lines heard by the nodes that did not type them, copies beyond the first)."""
        got = dups = 0
        for node in self.everyone:
            heard = self.watchers[node.index].heard
            for p, seq, _ in typed:
                if p == node.index:
                    continue
                n = len(heard.get((p, seq), ()))
                got += 1 if n else 0
                dups += max(0, n - 1)
        return got, dups

    def interrupt_everyone(self):
        """Ctrl-C for everyone at once; each must end, with status 0, within 30 s."""
        sent_at = time.time()
        for node in self.everyone:
            node.process.send_signal(signal.SIGINT)
        ends = []
        for node in self.everyone:
            try:
                node.process.wait(max(1, 30 - (time.time() - sent_at)))
                ends.append(time.time() - sent_at)
            except subprocess.TimeoutExpired:
                self.ok = False
        statuses = [node.process.returncode for node in self.everyone]
        self.result["sigint_max"] = max(ends) if ends else float("nan")
        self.result["bad_exits"] = sum(1 for st in statuses if st != 0)
        self.ok = self.ok and self.result["bad_exits"] == 0

    def report(self):
        args, result = self.args, self.result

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
        for join in result.get("joins", ()):
            n = join["nodes"]
            print(f"one more join into {n}: converged in {show(join['convergence'], '{:.1f} s')}, "
                  f"idle again {'after' if join['idle'] else 'not within'} {join['seconds']:.0f} s; "
                  f"all nodes together CPU {join['cpu']:.2f} s (idle rate taken off), sent "
                  f"{join['bytes'] / 1024:.0f} KiB (per node {join['cpu'] / (n + 1):.3f} s, "
                  f"{join['bytes'] / 1024 / (n + 1):.1f} KiB)")
            if join["floor"]:
                floor_s, verify_us, handshake_us = join["floor"]
                print(f"  floor: {n}x{n + 1} verifications of {verify_us:.1f} us + {n} handshakes of "
                      f"{handshake_us:.0f} us = {floor_s:.3f} s; join / floor = "
                      f"{join['cpu'] / floor_s:.1f}")
            for line in join["details"]:
                print(f"  {line}")
        if "expected" in result:
            print(f"chat: expected {result['expected']}, delivered {result['delivered']}, lost "
                  f"{result['expected'] - result['delivered']} (not within {max(args.grace, args.chat_limit):.0f} s), "
                  f"duplicates {result['duplicates']}, later than {args.grace:.0f} s {result['late']}; "
                  f"typing to printing median {result['delay_median'] * 1000:.0f} ms, 99th percentile "
                  f"{result['delay_p99'] * 1000:.0f} ms")
        if "sigint_max" in result:
            print(f"SIGINT to every node at once: last one ended after {result['sigint_max']:.2f} s; "
                  f"exits not 0: {result['bad_exits']}")
        if self.faults:
            for line in self.faults.report(self.members):
                print(f"faults: {line}")
        print(f"folder: {self.workdir}")


def run_join(args):
    return JoinRun(args).run()
