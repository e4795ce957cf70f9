"""Node processes in the lab, the services they need, and what they print.

Every node runs in its own folder with its own configuration, key and logs,
in its own namespace. Its standard output is read by a thread that stamps
each line with the time it arrived, so delivery delays are measured at the
moment the node printed the line. Chat lines of the lab read
"lab <sender> <number> <padding>"; a receiving node prints them after the
sender's short peer ID and a colon.
"""

import collections
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import node_process  # noqa: E402  (scripts/node_process.py, shared with the soak)
from node_process import ADDRESS_LINE  # noqa: E402

CHAT_LINE = re.compile(r": lab (\S+) (\d+)(?: |$)")
NODE_PORT = 4001


class Services:
    """The address service and the explorer, on one service host of the lab."""

    def __init__(self, lab, folder):
        self.host = lab.add_host("svc", kind="services")
        self.reports = os.path.join(folder, "explorer-reports.txt")
        open(self.reports, "w").close()
        self.process = lab.start(
            self.host, [sys.executable, os.path.join(HERE, "services.py"), "--bind", self.host.address,
                        "--reports", self.reports],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.process.stdout.readline().strip() != "listening":
            raise RuntimeError("the lab's web services did not start")
        self.address_url = f"http://{self.host.address}/ip"
        self.explorer_url = f"http://{self.host.address}/"


class StampedOutput:
    """A lab process whose standard output is read by a thread that stamps
    each line with the time it arrived, keeps it (and a copy in stdout.txt of
    its folder), and hands it to on_line() under the lock."""

    def __init__(self, folder):
        self.folder = folder
        self.process = None
        self.lines = []  # (time, text) of everything printed, in order
        self.changed = threading.Condition()

    @property
    def up(self):
        return self.process is not None and self.process.poll() is None

    def read_output(self):
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()

    def on_line(self, now, text):
        pass

    def _read(self, process):
        with open(os.path.join(self.folder, "stdout.txt"), "ab") as copy:
            for raw in process.stdout:
                now = time.time()
                copy.write(raw)
                text = raw.decode(errors="replace").rstrip("\n")
                with self.changed:
                    self.lines.append((now, text))
                    self.on_line(now, text)
                    self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_until(self, predicate, limit):
        """Waits up to `limit` s for predicate() (called under the lock); returns it."""
        deadline = time.time() + limit
        with self.changed:
            while not predicate():
                left = deadline - time.time()
                if left <= 0 or not self.up:
                    return predicate()
                self.changed.wait(min(left, 0.5))
            return True


class LabNode(StampedOutput):
    def __init__(self, lab, host, name, folder, binary, services, port=NODE_PORT, score=1):
        super().__init__(folder)
        self.lab = lab
        self.host = host
        self.name = name
        self.binary = binary
        self.services = services
        self.port = port
        self.peer_id = None
        self.public_address = None
        self.chat = collections.defaultdict(list)  # (sender, number) -> [times printed]
        self.started_at = None
        node_process.prepare_folder(folder, port, services.explorer_url, score)

    @property
    def address(self):
        return f"/ip4/{self.public_address}/tcp/{self.port}/p2p/{self.peer_id}"

    def start(self, dial=None, extra=()):
        argv = node_process.command(self.binary, dial, extra)
        env = node_process.environment(self.services.address_url)
        self.stderr = open(os.path.join(self.folder, "stderr.txt"), "ab")
        self.process = self.lab.start(self.host, argv, cwd=self.folder, env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=self.stderr)
        self.started_at = time.time()
        self.read_output()

    def on_line(self, now, text):
        match = CHAT_LINE.search(text)
        if match:
            self.chat[(match.group(1), int(match.group(2)))].append(now)
        elif self.peer_id is None:
            found = ADDRESS_LINE.search(text)
            if found:
                self.peer_id = found.group(3)
                self.public_address = found.group(1).split("/")[2]

    def wait_for_address(self, limit=60):
        return self.wait_until(lambda: self.peer_id is not None, limit)

    def say(self, text):
        try:
            self.process.stdin.write(text.encode() + b"\n")
            self.process.stdin.flush()
            return True
        except (BrokenPipeError, OSError, AttributeError):
            return False

    def heard(self, sender, number):
        with self.changed:
            return list(self.chat.get((sender, number), []))

    def printed_after(self, since):
        with self.changed:
            return [text for when, text in self.lines if when >= since]

    def stop(self):
        if self.process is not None:
            status = self.lab.stop(self.process)
            self.stderr.close()
            return status
        return None

    def log_entries(self):
        """[level, stamp, message] of the main log, oldest first; continuation lines join their entry."""
        return node_process.main_log_entries(self.folder)

    def log_lines(self, pattern):
        regex = re.compile(pattern)
        return [entry for entry in self.log_entries() if regex.search(entry[2])]


def start_network(lab, folder, binary, services, names, dial_first=True, hosts=None, limit=60):
    """Starts one node per name (each on a host of its own unless `hosts` maps
    names to hosts); the first starts alone, the others dial it."""
    nodes = []
    for name in names:
        host = (hosts or {}).get(name) or lab.add_host(name)
        nodes.append(LabNode(lab, host, name, os.path.join(folder, name), binary, services))
    nodes[0].start()
    if not nodes[0].wait_for_address(limit):
        raise RuntimeError(f"{nodes[0].name} printed no address")
    for node in nodes[1:]:
        node.start(nodes[0].address if dial_first else None)
    for node in nodes[1:]:
        if not node.wait_for_address(limit):
            raise RuntimeError(f"{node.name} printed no address")
    return nodes


def short_id(peer_id):
    return f"<peer.ID {peer_id[:2]}*{peer_id[-6:]}>" if len(peer_id) > 10 else f"<peer.ID {peer_id}>"


AUTONAT_LISTENING = re.compile(r"^listening (\S+/p2p/(\w+))$")
AUTONAT_ANSWER = re.compile(r"^autonat peer=(\w+) addrs=(\S+) outcome=(\w+) detail=(.*)$")
AUTONAT_PROTOCOLS = re.compile(r"^protocols peer=(\w+) kad=(yes|no)$")


class AutonatServer(StampedOutput):
    """The lab's AutoNAT v1 server (tests/netlab/autonat_server.cpp) on a host
    of its own: it dials askers back and serves the DHT; its standard output,
    stamped as it arrives, tells which requests it answered how and which
    peers offer the DHT protocol."""

    def __init__(self, lab, host, name, folder, binary):
        super().__init__(folder)
        self.lab = lab
        self.host = host
        self.name = name
        self.binary = binary
        self.address = None
        self.peer_id = None
        os.makedirs(folder, exist_ok=True)

    def start(self, dial=None, port=NODE_PORT):
        argv = [self.binary, "--listen", f"/ip4/{self.host.address}/tcp/{port}"]
        if dial:
            argv += ["--dial", dial]
        self.stderr = open(os.path.join(self.folder, "stderr.txt"), "ab")
        self.process = self.lab.start(self.host, argv, cwd=self.folder, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=self.stderr)
        self.read_output()

    def on_line(self, now, text):
        found = AUTONAT_LISTENING.match(text)
        if found and self.address is None:
            self.address, self.peer_id = found.group(1), found.group(2)

    def answers(self, peer_id):
        """[(time, outcome, addresses, detail)] of the AutoNAT requests of `peer_id` it answered."""
        with self.changed:
            return [(when, m.group(3), m.group(2), m.group(4)) for when, text in self.lines
                    for m in [AUTONAT_ANSWER.match(text)] if m and m.group(1) == peer_id]

    def kad_seen(self, peer_id):
        """[(time, offers kad)] from each identify or identify push of `peer_id`."""
        with self.changed:
            return [(when, m.group(2) == "yes") for when, text in self.lines
                    for m in [AUTONAT_PROTOCOLS.match(text)] if m and m.group(1) == peer_id]
