"""The lab's scenarios. Each builds a lab of its own, runs, measures and
returns a Row; the lab is removed whatever happens."""

import dataclasses
import datetime
import os
import re
import subprocess
import time

from chat import Chat, ms, percentiles
from lab import Lab
from nodes import NODE_PORT, AutonatServer, LabNode, Services, start_network

CONNECTION_ENDED = re.compile(r"p2p error: connection \d+ with (\w+) closed: (.*)")


@dataclasses.dataclass
class Row:
    scenario: str
    broke: str = ""
    printed: str = ""
    recovery: str = ""
    lost: str = ""
    ok: bool = False
    command: str = ""
    details: list = dataclasses.field(default_factory=list)


def note(row, text):
    stamp = time.strftime("%H:%M:%S")
    print(f"[netlab {stamp}] {row.scenario}: {text}", flush=True)
    row.details.append(text)


def log_stamp(seconds):
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def stamp_seconds(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S").timestamp()


def ended_connections(nodes, since, until=None):
    """[(node, seconds after `since`, peer, reason)] of connections that ended with an error."""
    found = []
    for node in nodes:
        for level, stamp, message in node.log_entries():
            match = CONNECTION_ENDED.search(message)
            when = stamp_seconds(stamp)
            if match and when >= int(since) and (until is None or when <= until):
                found.append((node, when - int(since), match.group(1), match.group(2)))
    return found


def summarise_ends(ends):
    if not ends:
        return "none"
    reasons = {}
    for _, after, _, reason in ends:
        reasons.setdefault(reason, []).append(after)
    parts = [f"{len(times)}x \"{reason}\" at {min(times):.0f}-{max(times):.0f} s"
             for reason, times in sorted(reasons.items(), key=lambda item: -len(item[1]))]
    return "; ".join(parts)


def settle_discovery(nodes, limit):
    """Waits until every node has handled every announcement and every answer
    (each ends with one "Connected Peer Number is" line: n - 1 announcements
    and (n - 1)(n - 1) answers), so that no discovery connect is under way."""
    want = len(nodes) * (len(nodes) - 1)
    start = time.time()
    while time.time() - start < limit:
        if all(len(n.log_lines(r"^Connected Peer Number is")) >= want for n in nodes):
            return time.time() - start
        time.sleep(1)
    return None


class Run:
    """A lab, its services and a work folder for one scenario."""

    def __init__(self, context, name):
        self.context = context
        self.folder = os.path.join(context.workdir, name)
        os.makedirs(self.folder, exist_ok=True)
        self.lab = Lab()
        try:
            self.services = Services(self.lab, self.folder)
        except Exception:
            self.lab.close()
            raise

    def network(self, names, **options):
        return start_network(self.lab, self.folder, self.context.binary, self.services, names, **options)

    def node(self, name, dial=None, host=None, score=1, extra=()):
        """One more node, started with -d `dial`; waits for its address line."""
        node = LabNode(self.lab, host or self.lab.add_host(name), name, os.path.join(self.folder, name),
                       self.context.binary, self.services, score=score)
        node.start(dial, extra)
        if not node.wait_for_address(60):
            raise RuntimeError(f"{name} printed no address")
        return node

    def close(self):
        self.lab.close()


def scenario(function):
    """Runs `function(context, run, row)` in a fresh lab; a failure becomes the row's verdict."""

    def wrapper(context, *args, **kwargs):
        row = Row(kwargs.pop("title", function.__name__.replace("_", " ")))
        row.command = kwargs.pop("command", "")
        run = None
        try:
            run = Run(context, re.sub(r"\W+", "-", row.scenario))
            function(context, run, row, *args, **kwargs)
        except Exception as error:  # a scenario that could not run is a finding too
            row.ok = False
            note(row, f"failed: {type(error).__name__}: {error}")
            if not row.broke:
                row.broke = f"scenario failed: {error}"
        finally:
            if run is not None:
                run.close()
        return row

    return wrapper


@scenario
def partition(context, run, row, nodes=20, cut_seconds=300, say_every=60, whole_limit=60, lines_limit=150,
              settle_limit=180):
    """Two halves cut apart at the bridge for `cut_seconds`, chat on both sides
    meanwhile, then healed: which connections broke, how soon chat crosses and
    the network is whole again, what became of the lines typed during the cut."""
    chat = Chat()
    names = [f"n{i:02d}" for i in range(nodes)]
    network = run.network(names)
    took = chat.wait_whole(network, 120)
    if took is None:
        raise RuntimeError("the network was never whole before the cut")
    note(row, f"{nodes} nodes whole after {took:.1f} s")
    settled = settle_discovery(network, settle_limit)
    note(row, f"discovery settled after {settled:.1f} s" if settled is not None else
         f"discovery did not settle within {settle_limit} s")
    half = nodes // 2
    side_a, side_b = network[:half], network[half:]
    cut_at = time.time()
    run.lab.cut([n.host for n in side_a], [n.host for n in side_b])
    note(row, f"cut {half} | {nodes - half} for {cut_seconds} s")
    typed = []  # lines typed during the cut, one per side each time
    next_say = cut_at + min(10, cut_seconds / 3)
    while time.time() < cut_at + cut_seconds:
        if time.time() >= next_say:
            for side in (side_a, side_b):
                speaker = side[len(typed) // 2 % len(side)]
                number, when = chat.say(speaker)
                typed.append((speaker, number, when))
            next_say += say_every
        time.sleep(0.2)
    # The lines reached their own side during the cut?
    same_side = lambda sender: [n for n in (side_a if sender in side_a else side_b) if n is not sender]
    other_side = lambda sender: side_b if sender in side_a else side_a
    expected, delivered, _, _ = chat.tally(typed, same_side)
    note(row, f"during the cut: {delivered}/{expected} deliveries within each side")
    ends_during = ended_connections(network, cut_at)
    note(row, f"connections ended during the cut: {summarise_ends(ends_during)}")

    healed_at = time.time()
    run.lab.heal()
    note(row, "healed")
    # How soon a line crosses: one from each side every 2 s until one is heard by the whole other side.
    crossed = {}
    deadline = healed_at + whole_limit + 60
    while len(crossed) < 2 and time.time() < deadline:
        for key, side in (("a->b", side_a), ("b->a", side_b)):
            if key in crossed:
                continue
            number, when = chat.say(side[0])
            if not chat.wait_heard(side[0], number, other_side(side[0]), 2):
                crossed[key] = when - healed_at
    note(row, "first line heard by the whole other side, sent after the heal: " +
         (", ".join(f"{k} at {v:.1f} s" for k, v in sorted(crossed.items())) or "never"))
    whole_after = chat.wait_whole(network, max(10, deadline - time.time()), attempt=5)
    whole_at = None if whole_after is None else time.time() - healed_at
    note(row, f"every node hears every other: " +
         (f"{whole_at:.1f} s after the heal" if whole_at is not None else "not within the limit"))
    # The lines typed during the cut, on the other side: what waited in a
    # connection that survived comes with its next retransmission, which the
    # kernel's back-off may hold up to 2 minutes.
    for sender, number, _ in typed:
        chat.wait_heard(sender, number, other_side(sender), max(0.0, healed_at + lines_limit - time.time()))
    expected, delivered, duplicates, delays = chat.tally(typed, other_side)
    arrival = []
    for sender, number, when in typed:
        for receiver in other_side(sender):
            times = receiver.heard(sender.name, number)
            if times:
                arrival.append(times[0] - healed_at)
    note(row, f"lines typed during the cut, across: {delivered}/{expected} delivered, {duplicates} duplicates"
         + (f", arrived {min(arrival):.1f}-{max(arrival):.1f} s after the heal" if arrival else ""))
    ends_after = ended_connections(network, healed_at)
    row.broke = (f"{len(ends_during)} connection ends during the cut ({summarise_ends(ends_during)}); "
                 f"{len(ends_after)} after the heal")
    row.printed = "main log (Debug): \"p2p error: connection N with <peer> closed: <reason>\"" if ends_during \
        else "nothing"
    row.recovery = (f"chat crosses {min(crossed.values()):.1f} s after the heal; whole after "
                    f"{whole_at:.1f} s" if crossed and whole_at is not None else
                    f"not whole within {whole_limit + 60} s")
    row.lost = f"{expected - delivered} of {expected} cut-time deliveries across"
    row.ok = whole_at is not None and whole_at <= whole_limit


@scenario
def link_down(context, run, row, nodes=5, down_seconds=120, limit=60):
    """One node's own interface down (its routes go with it), then up again."""
    chat = Chat()
    network = run.network([f"n{i}" for i in range(nodes)])
    if chat.wait_whole(network, 90) is None:
        raise RuntimeError("the network was never whole")
    sleeper, others = network[-1], network[:-1]
    down_at = time.time()
    sleeper.host.set_link(False)
    note(row, f"{sleeper.name} link down for {down_seconds} s")
    typed = []
    time.sleep(min(5, down_seconds / 3))
    for speaker in (sleeper, others[0]):
        number, when = chat.say(speaker)
        typed.append((speaker, number, when))
    while time.time() < down_at + down_seconds:
        time.sleep(0.5)
    up_at = time.time()
    sleeper.host.set_link(True)
    note(row, "link up")
    whole = chat.wait_whole(network, limit + 30, attempt=5)
    whole_at = None if whole is None else time.time() - up_at
    receivers_of = lambda sender: others if sender is sleeper else [sleeper]
    expected, delivered, duplicates, _ = chat.tally(typed, receivers_of)
    arrivals = [times[0] - up_at for sender, number, _ in typed for receiver in receivers_of(sender)
                for times in [receiver.heard(sender.name, number)] if times]
    if arrivals:
        note(row, f"lines typed while down arrived {min(arrivals) * 1000:.0f}-{max(arrivals) * 1000:.0f} ms "
                  "after the link came up")
    ends = ended_connections(network, down_at)
    note(row, f"connection ends: {summarise_ends(ends)}")
    note(row, f"lines typed while down: {delivered}/{expected}, {duplicates} duplicates")
    row.broke = f"{len(ends)} connection ends ({summarise_ends(ends)})"
    row.printed = "main log (Debug): \"p2p error: connection N with <peer> closed: <reason>\"" if ends \
        else "nothing"
    row.recovery = f"every node hears every other {whole_at * 1000:.0f} ms after the link is up" \
        if whole_at is not None else f"not whole within {limit + 30} s"
    row.lost = f"{expected - delivered} of {expected} deliveries of lines typed while down"
    row.ok = whole_at is not None and whole_at <= limit


@scenario
def blackholed_first_peer(context, run, row, bound=60):
    """The -d peer's address swallows every packet: the start-up connect ends at
    its bound with the node's error line, and the node goes on."""
    chat = Chat()
    first = run.network(["target"])[0]
    run.lab.blackhole(first.host.address)
    note(row, f"blackholed {first.host.address}")
    started = time.time()
    late = run.node("late", dial=first.address)
    line = r"Invalid address .* is not pingable"
    deadline = started + bound + 30
    entries = []
    while time.time() < deadline and not entries:
        entries = late.log_lines(line)
        time.sleep(0.5)
    took = (stamp_seconds(entries[0][1]) - int(started)) if entries else None
    note(row, f"error line after {took} s: {entries[0][2] if entries else 'none'}")
    # The node goes on: a third node dialling it chats with it.
    third = run.node("third", dial=late.address)
    goes_on = chat.wait_whole([late, third], 60) is not None
    note(row, f"chats with a third node afterwards: {goes_on}")
    row.broke = "the -d target never answers"
    row.printed = "main log (Error): \"" + (entries[0][2] if entries else "nothing") + "\""
    row.recovery = (f"error line {took:.0f} s after start; chats on" if took is not None else "no error line") \
        + ("" if goes_on else "; console does not work")
    row.lost = "-"
    row.ok = took is not None and took <= bound + 5 and goes_on


def _chat_rounds(chat, senders, rounds, rate, pad=0):
    typed = []
    period = 1.0 / rate
    for _ in range(rounds):
        for sender in senders:
            number, when = chat.say(sender, pad)
            typed.append((sender, number, when))
        time.sleep(period)
    return typed


@scenario
def loss(context, run, row, percents=(0, 1, 5), nodes=4, rounds=60, rate=2.0):
    """Random loss on one node's link: every line arrives once; delays against loss-free."""
    chat = Chat()
    network = run.network([f"n{i}" for i in range(nodes)])
    if chat.wait_whole(network, 90) is None:
        raise RuntimeError("the network was never whole")
    lossy = network[-1]
    summary = []
    lost_total = duplicates_total = 0
    for percent in percents:
        lossy.host.set_loss(percent)
        typed = _chat_rounds(chat, [network[0], lossy], rounds, rate)
        time.sleep(0.5)
        receivers_of = lambda sender: [n for n in network if n is not sender]
        # Wait for stragglers (retransmissions) before counting.
        for sender, number, _ in typed[-2:]:
            chat.wait_heard(sender, number, receivers_of(sender), 30)
        expected, delivered, duplicates, delays = chat.tally(typed, receivers_of)
        into = chat.tally([t for t in typed if t[0] is not lossy], lambda s: [lossy])[3]
        out_of = chat.tally([t for t in typed if t[0] is lossy], receivers_of)[3]
        p_in, p_out = percentiles(into), percentiles(out_of)
        text = (f"{percent}% loss: {delivered}/{expected} delivered, {duplicates} duplicates; to the lossy "
                f"node p50 {ms(p_in[50])} p90 {ms(p_in[90])} p99 {ms(p_in[99])} max {ms(p_in['max'])}; "
                f"from it p50 {ms(p_out[50])} p90 {ms(p_out[90])} p99 {ms(p_out[99])} max {ms(p_out['max'])}")
        note(row, text)
        summary.append(f"{percent}%: p50/p99 in {ms(p_in[50])}/{ms(p_in[99])}, out "
                       f"{ms(p_out[50])}/{ms(p_out[99])}")
        lost_total += expected - delivered
        duplicates_total += duplicates
    lossy.host.set_loss(0)
    ends = ended_connections(network, 0)
    row.broke = f"packets lost at random; {len(ends)} connection ends"
    row.printed = "nothing" if not ends else summarise_ends(ends)
    row.recovery = "; ".join(summary)
    row.lost = f"{lost_total} lost, {duplicates_total} duplicates"
    row.ok = lost_total == 0 and duplicates_total == 0


def resident_kib(process):
    try:
        with open(f"/proc/{process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


@scenario
def slow_link(context, run, row, nodes=5, kbit=256, seconds=60, big=30000):
    """One node on a slow link while the others chat and one sends big lines."""
    chat = Chat()
    network = run.network([f"n{i}" for i in range(nodes)])
    if chat.wait_whole(network, 90) is None:
        raise RuntimeError("the network was never whole")
    slow, talker, bulk = network[-1], network[0], network[1]
    fast = [n for n in network if n is not slow]

    def phase(limited):
        slow.host.set_rate(kbit if limited else 10_000_000)
        typed_small, typed_big = [], []
        rss = {n.name: [resident_kib(n.process)] for n in (talker, bulk)}
        start = time.time()
        next_big = start
        while time.time() - start < seconds:
            typed_small.append((talker, *chat.say(talker)))
            if time.time() >= next_big:
                typed_big.append((bulk, *chat.say(bulk, big)))
                next_big += 1.0
            for n in (talker, bulk):
                rss[n.name].append(resident_kib(n.process))
            time.sleep(0.5)
        for sender, number, _ in (typed_small[-1:] + typed_big[-1:]):
            chat.wait_heard(sender, number, [n for n in fast if n is not sender], 20)
        fast_delays = chat.tally(typed_small, lambda s: [n for n in fast if n is not s])[3]
        slow_got = chat.tally(typed_small + typed_big, lambda s: [slow])
        return typed_small, typed_big, fast_delays, slow_got, rss

    _, _, base_delays, _, _ = phase(False)
    small, bigs, delays, slow_got, rss = phase(True)
    # The slow node gets time to drain what it was sent.
    drain_start = time.time()
    for sender, number, _ in (small[-1:] + bigs[-1:]):
        chat.wait_heard(sender, number, [slow], 120)
    slow_final = chat.tally(small + bigs, lambda s: [slow])
    drained = time.time() - drain_start
    # The link is fast again: chat must reach the slow node again, whatever
    # its peers dropped for it meanwhile.
    slow.host.set_rate(10_000_000)
    after = [(talker, *chat.say(talker))]
    chat.wait_heard(talker, after[0][1], [slow], 60)
    heard_after = chat.tally(after, lambda s: [slow])[1] == 1
    base, limited = percentiles(base_delays), percentiles(delays)
    # A sender that gives up on the slow node says so once: the stall cut
    # ("resetting our stream to <peer>: it took nothing for 10 s while N bytes
    # waited") or a full queue ("dropping messages for <peer>").
    given_up = r"drop|behind|stall|took nothing"
    drops = slow.log_lines(r"drop|behind|overflow") + talker.log_lines(given_up) + \
        bulk.log_lines(given_up)
    peak = {name: max(v for v in values if v) for name, values in rss.items()}
    first = {name: values[0] for name, values in rss.items()}
    note(row, f"fast nodes, small lines: without the slow link p50 {ms(base[50])} p99 {ms(base[99])}; "
              f"with it p50 {ms(limited[50])} p99 {ms(limited[99])} max {ms(limited['max'])}")
    note(row, f"slow node received {slow_got[1]}/{slow_got[0]} by the end of sending, {slow_final[1]}/"
              f"{slow_final[0]} after {drained:.0f} s more")
    note(row, f"a line typed once the link was fast again reached the slow node: "
              f"{'yes' if heard_after else 'no'}")
    note(row, "senders' VmRSS: " + ", ".join(f"{k} {first[k]} -> peak {peak[k]} KiB" for k in peak))
    for level, stamp, message in drops[:5]:
        note(row, f"log: [{level}] {message[:200]}")
    row.broke = f"{slow.name} at {kbit} kbit/s; {len(bigs)} lines of {big} bytes, {len(small)} small"
    row.printed = "; ".join(sorted({m[:80] for _, _, m in drops})[:3]) or "nothing"
    row.recovery = (f"fast nodes p99 {ms(base[99])} -> {ms(limited[99])}; slow node got "
                    f"{slow_final[1]}/{slow_final[0]}")
    row.lost = f"{slow_final[0] - slow_final[1]} at the slow node; fast nodes " \
               f"{len(delays)}/{len(small) * (len(fast) - 1)}"
    row.ok = len(delays) == len(small) * (len(fast) - 1) and (
        limited[99] is not None and base[99] is not None and limited[99] <= max(1.0, 3 * base[99])) and (
        slow_final[1] == slow_final[0] or bool(drops)) and heard_after


def _wait_log(node, pattern, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        found = node.log_lines(pattern)
        if found:
            return found
        time.sleep(0.5)
    return []


def _start_relay(run):
    """A js-libp2p 0.29 node that relays for others, on a public host of its own."""
    js = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "tests", "interop", "js")
    if not os.path.isdir(os.path.join(js, "node_modules")):
        raise RuntimeError(f"no js peers: run 'npm ci' in {js}")
    host = run.lab.add_host("relay")
    process = run.lab.start(host, ["node", "relay_peer.js", "hop"], cwd=js,
                            env=dict(os.environ, RELAY_LISTEN_IP=host.address),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    peer_id = listen = None
    deadline = time.time() + 60
    while time.time() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        if line.startswith("ID "):
            peer_id = line.split()[1]
        elif line.startswith("LISTEN "):
            listen = line.split()[1]
        elif line.startswith("READY"):
            break
    if not (peer_id and listen):
        raise RuntimeError("the js relay did not start")
    return f"{listen}/p2p/{peer_id}" if "/p2p/" not in listen else listen


@scenario
def nat(context, run, row, relay=True):
    """A node behind a masquerading router, no port forwarded: what the others
    log when their discovery connects fail, whether it chats and answers
    app-node requests; then the port forwarded; then a node reached through a
    js-libp2p relay."""
    chat = Chat()
    p0 = run.node("p0")
    p1 = run.node("p1", dial=p0.address)
    router = run.lab.add_router("router")
    home = run.node("home", dial=p0.address, host=run.lab.add_host_behind(router, "home"), score=9)
    note(row, f"home at {home.host.address} behind {router.address}; announces {home.public_address}")
    whole = chat.wait_whole([p0, p1, home], 60)
    note(row, f"chat with the node behind the router: {'whole after %.1f s' % whole if whole is not None else 'NO'}")
    # By the time the others handle its announcement it has usually dialled
    # them itself (its DHT refresh at start-up), so their connect succeeds.
    refused = [n for n in (p0, p1) if _wait_log(n, rf"Invalid address /ip4/{router.address}/tcp/\d+/p2p/{home.peer_id} is not pingable", 10)]
    note(row, f"discovery connects to it failed at {len(refused)}/2 public nodes")
    # An app-node request: the node behind the router has the best score.
    cert = os.path.join(run.folder, "app-cert.pem")
    with open(cert, "w") as out:
        out.write("-----BEGIN CERTIFICATE-----\nnetlab\n-----END CERTIFICATE-----\n")
    client = run.node("client", dial=p1.address, extra=["-client", "-appIdPath", cert])
    client.wait_until(lambda: any("IP Address is" in text for _, text in client.lines), 60)
    answer = [text for _, text in client.lines if "IP Address is" in text]
    note(row, f"client: {answer[0] if answer else 'no answer'} (router {router.address})")
    # Dialling the router's address directly: refused, then forwarded.
    started = time.time()
    before = run.node("direct1", dial=home.address)
    lines = _wait_log(before, r"is not pingable", 70)
    failed_before = bool(lines)
    if lines:
        note(row, f"-d <its address> without forwarding: \"{lines[0][2]}\" "
                  f"{stamp_seconds(lines[0][1]) - int(started):.0f} s after start")
    router.forward_port(home.port, home.host)
    after = run.node("direct2", dial=home.address)
    failed_after = bool(_wait_log(after, r"is not pingable", 5))
    chats_after = chat.wait_whole([after, home], 30) is not None
    note(row, f"dial of the router's address: without forwarding failed={failed_before}; "
              f"forwarded failed={failed_after}, chats={chats_after}")
    relayed = None
    if relay:
        relay_address = _start_relay(run)
        home2 = run.node("home2", dial=relay_address, host=run.lab.add_host_behind(router, "home2"))
        far = run.node("far", dial=f"{relay_address}/p2p-circuit/p2p/{home2.peer_id}")
        failed_relay = bool(_wait_log(far, r"is not pingable", 3))
        relayed = chat.wait_whole([far, home2], 60)
        note(row, f"-d <relay>/p2p-circuit/p2p/<home2>: connect failed={failed_relay}; chat " +
             (f"after {relayed:.1f} s" if relayed is not None else "NO"))
    row.broke = "no inbound connection to the node behind the router"
    row.printed = (f"the error line at {len(refused)} of 2 public nodes (the others it had dialled first); "
                   f"a node started with -d <its address>: \"{lines[0][2][:60]}... is not pingable\""
                   if lines else "nothing")
    row.recovery = (f"chats through its own connections; client answer: {answer[0] if answer else 'none'}; "
                    f"forwarded port dialled ok: {not failed_after}" +
                    (f"; via relay chat after {relayed:.1f} s" if relayed is not None else ""))
    row.lost = "0" if whole is not None else "chat failed"
    row.ok = (whole is not None and bool(answer) and router.address in answer[0]
              and failed_before and not failed_after and chats_after and (not relay or relayed is not None))


def _wait(condition, limit):
    """condition()'s first true value within `limit` s, else its last value."""
    deadline = time.time() + limit
    while True:
        value = condition()
        if value or time.time() >= deadline:
            return value
        time.sleep(0.5)


def _verdict_at_servers(servers, node, outcome):
    """When the servers that answered `node` with `outcome` first did so,
    one time per server, earliest first."""
    times = []
    for server in servers:
        found = [when for when, got, _, _ in server.answers(node.peer_id) if got == outcome]
        if found:
            times.append(found[0])
    return sorted(times)


@scenario
def nat_autonat(context, run, row, servers=3, limit=120, quiet=30):
    """The node's AutoNAT client behind a masquerading router: three AutoNAT
    servers on the public side (each connected to a public node, which they
    make public, so that they are in its DHT); a node behind the router with
    -d to the public node meets them through its DHT refresh and asks them.
    Without a forwarded port every dial-back fails: private, no DHT serving;
    with the port forwarded they work: public, it serves the DHT."""
    binary = context.autonat_server
    if not binary or not os.access(binary, os.X_OK):
        raise RuntimeError(f"no AutoNAT server at {binary}: build the target netlab_autonat_server")
    p0 = run.node("p0")
    fleet = []
    for i in range(servers):
        name = f"an{i}"
        server = AutonatServer(run.lab, run.lab.add_host(name, kind="services"), name,
                               os.path.join(run.folder, name), binary)
        server.start(dial=p0.address)
        if not server.wait_until(lambda: server.address is not None, 30):
            raise RuntimeError(f"{name} printed no address")
        fleet.append(server)
    # The public node hears three agreeing answers, turns public and serves
    # the DHT: each server sees it offer the protocol (an identify push).
    started = time.time()
    public = _wait(lambda: all(any(kad for _, kad in s.kad_seen(p0.peer_id)) for s in fleet), limit)
    note(row, f"p0 (public, no NAT) offers kad to every server: {bool(public)} after "
              f"{time.time() - started:.1f} s; answers " +
         ", ".join(f"{s.name}: {'/'.join(o for _, o, _, _ in s.answers(p0.peer_id)) or '-'}" for s in fleet))
    if not public:
        raise RuntimeError("the public node never turned public, so the servers are not in its DHT")
    router = run.lab.add_router("router")

    def observe(node, outcome, want_kad):
        """Waits for `servers` answers of `outcome` to `node`, then for it to
        offer kad (`want_kad`) or watches `quiet` s that it does not. Returns
        the seconds from its start to the last of those answers and to its
        first identify that offers kad (each None for never), and whether
        every answer it got was `outcome`."""
        since = node.started_at
        answered = _wait(lambda: len(_verdict_at_servers(fleet, node, outcome)) >= servers, limit)
        times = _verdict_at_servers(fleet, node, outcome)
        verdict_after = times[servers - 1] - since if answered else None
        offering = lambda: [w for s in fleet for w, kad in s.kad_seen(node.peer_id) if kad]
        seen = _wait(offering, limit if want_kad else quiet)
        kad_after = min(seen) - since if seen else None
        met = sum(1 for s in fleet if s.kad_seen(node.peer_id) or s.answers(node.peer_id))
        every = [(s.name, o, a, d) for s in fleet for _, o, a, d in s.answers(node.peer_id)]
        # Its address line and its first identify at a server (it dialled them: they cannot dial in).
        printed = next((when for when, text in node.lines if "Run './mirl-p2p-node -d" in text), None)
        identified = [w for s in fleet for w, _ in s.kad_seen(node.peer_id)]
        summary = (f"{node.name}: address printed after " +
                   (f"{printed - since:.2f} s" if printed else "-") + "; first server met after " +
                   (f"{min(identified) - since:.2f} s" if identified else "-") +
                   f"; connected to {met}/{servers} servers; answers " +
                   ("; ".join(f"{n} {o} to {a} ({d})" for n, o, a, d in every) or "none") +
                   f"; {servers} x {outcome} after " +
                   (f"{verdict_after:.2f} s" if verdict_after is not None else "never") +
                   "; offers kad: " + (f"yes, {kad_after:.2f} s after start" if kad_after is not None else
                                       "no"))
        note(row, summary)
        return verdict_after, kad_after, all(o == outcome for _, o, _, _ in every)

    home = run.node("home", dial=p0.address, host=run.lab.add_host_behind(router, "home"))
    note(row, f"home at {home.host.address} behind {router.address}, no port forwarded")
    private_after, private_kad, private_only = observe(home, "E_DIAL_ERROR", False)
    home.stop()
    forwarded_host = run.lab.add_host_behind(router, "home-fwd")
    router.forward_port(NODE_PORT, forwarded_host)
    fwd = run.node("home-fwd", dial=p0.address, host=forwarded_host)
    note(row, f"home-fwd at {forwarded_host.address} behind {router.address}, port {NODE_PORT} forwarded")
    public_after, public_kad, public_only = observe(fwd, "OK", True)
    row.broke = f"a node behind a masquerading router asks {servers} AutoNAT servers to dial it back"
    row.printed = "nothing (the verdict is read at the servers: their answers, the node's identify)"
    row.recovery = ("no port forwarded: " +
                    (f"{servers} x E_DIAL_ERROR {private_after:.1f} s after start, private" if private_after is not None
                     else "no verdict") +
                    (", kad never offered" if private_kad is None else ", but offers kad!") +
                    "; port forwarded: " +
                    (f"{servers} x OK {public_after:.1f} s after start, public" if public_after is not None
                     else "no verdict") +
                    (f", offers kad {public_kad:.1f} s after start" if public_kad is not None else
                     ", kad not offered"))
    row.lost = "-"
    row.ok = (private_after is not None and private_kad is None and private_only and public_after is not None
              and public_kad is not None and public_only)
