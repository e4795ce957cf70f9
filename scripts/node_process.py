"""One mirl-p2p-node process as the driver scripts run it (the soak and scale
runs, scripts/soak*.py, and the network lab, scripts/netlab/): its folder,
its command line, what it prints and its main log.

A node runs in a folder of its own: node.ini, a mirl_server that answers a
fixed score, and the logs and keys folders. It learns its public address
from the URL in MIRL_PUBLIC_IP_URL.
"""

import os
import re

# The node address it prints once it listens: (address, port, peer ID).
ADDRESS_LINE = re.compile(r"Run './mirl-p2p-node -d (/ip4/[^ ]*/tcp/(\d+)/p2p/(\w+))' on another console\.")
# One main log entry: (level, stamp, message).
LOG_LINE = re.compile(r"^\[(\w+)\]: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) - (.*)$")
# Where an entry starts; some messages end without a line feed, so the next
# entry may follow on the same line.
ENTRY_START = re.compile(r"(?=\[[A-Z]+\]: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d - )")
# The stack's errors and warnings as the node logs them.
STACK_TROUBLE = re.compile(r"^p2p (?:error|warning): ")


def prepare_folder(folder, port, explorer_url, score=1, metrics_port=None):
    """Makes the node's folder: configuration, mirl_server, logs and keys;
    with `metrics_port`, its metrics endpoint on 127.0.0.1 at that port."""
    for sub in ("srv", "logs", "keys"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, "node.ini"), "w") as ini:
        ini.write(f"[server]\npath = srv\nsourcePort = {port}\n"
                  f"[explorer]\nserver = {explorer_url}\n"
                  "[log]\npath = logs\n[nodeKey]\npath = keys\n")
        if metrics_port is not None:
            ini.write(f"[metrics]\nlisten = 127.0.0.1:{metrics_port}\n")
    server = os.path.join(folder, "srv", "mirl_server")
    with open(server, "w") as script:
        script.write(f"#!/bin/sh\necho {score}\n")
    os.chmod(server, 0o755)


def command(binary, dial=None, extra=(), cpus=None, wrapper=()):
    """The node's command line, run in its folder; with `cpus` (a list such
    as "0,1"), the node runs on those CPUs only; `wrapper` goes before the
    binary (a profiler, say)."""
    argv = [*wrapper, binary, "-config", "node.ini", *extra]
    if cpus:
        argv = ["taskset", "-c", cpus, *argv]
    if dial:
        argv += ["-d", dial]
    return argv


def environment(address_url):
    """The node's environment: its public address comes from `address_url`."""
    return dict(os.environ, MIRL_PUBLIC_IP_URL=address_url)


def main_log_entries(folder):
    """[level, stamp, message] of the main log in the node's `folder` and its
    rotated copies, oldest first; continuation lines join their entry."""
    entries = []
    logs = os.path.join(folder, "logs")
    names = sorted(n for n in os.listdir(logs) if n.startswith("mirl-p2p-node") and "discover" not in n)
    # Rotated copies carry their time in the name; the current file is the newest.
    names.sort(key=lambda n: (n == "mirl-p2p-node.log", n))
    for name in names:
        with open(os.path.join(logs, name), errors="replace") as log:
            for line in log:
                for piece in ENTRY_START.split(line.rstrip("\n")):
                    match = LOG_LINE.match(piece)
                    if match:
                        entries.append([match.group(1), match.group(2), match.group(3)])
                    elif entries and piece.strip():
                        entries[-1][2] += " " + piece.strip()
    return entries
