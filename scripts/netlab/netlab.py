#!/usr/bin/env python3
"""Network lab: real network conditions for mirl-p2p-node in network namespaces.

Each node runs in a namespace of its own, on a bridge that stands for the
internet (see lab.py); scenarios cut the network in two, take a node's link
down, blackhole an address, lose packets at random or slow a link, and
measure what the nodes print and how soon chat works again. Prints a table of
the scenarios at the end. Needs root and ip, nft and tc; exits 77 (skipped)
where namespaces cannot be made.

  scripts/netlab/netlab.py --binary build/mirl-p2p-node            # every scenario (about 40 min)
  scripts/netlab/netlab.py --binary build/mirl-p2p-node --quick    # the short subset (under 2 min)
  scripts/netlab/netlab.py --binary build/mirl-p2p-node --only partition-5min
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scenarios  # noqa: E402
from lab import can_make_namespaces  # noqa: E402

SKIPPED = 77

# name -> (function, parameters); the quick ones run in `make test`.
FULL = {
    "partition-5min": (scenarios.partition, dict(nodes=20, cut_seconds=300)),
    "partition-20min": (scenarios.partition, dict(nodes=20, cut_seconds=1200)),
    "link-down-2min": (scenarios.link_down, dict(nodes=5, down_seconds=120)),
    # Longer than TCP's retransmission limit: the connections end.
    "link-down-20min": (scenarios.link_down, dict(nodes=5, down_seconds=1200)),
    "blackholed-first-peer": (scenarios.blackholed_first_peer, dict()),
    "loss-1-5pct": (scenarios.loss, dict(percents=(0, 1, 5), nodes=4, rounds=60)),
    # One path only: what the loss costs a single connection.
    "loss-1-5pct-two-nodes": (scenarios.loss, dict(percents=(0, 1, 5), nodes=2, rounds=100)),
    "slow-link-256kbit": (scenarios.slow_link, dict(nodes=5, kbit=256, seconds=60)),
    "nat": (scenarios.nat, dict()),
    # Needs the target netlab_autonat_server (--autonat-server).
    "nat-autonat": (scenarios.nat_autonat, dict()),
}
QUICK = {
    "quick-partition": (scenarios.partition, dict(nodes=4, cut_seconds=15, say_every=5, whole_limit=30,
                                                  lines_limit=30, settle_limit=30)),
    "quick-link-down": (scenarios.link_down, dict(nodes=3, down_seconds=10, limit=30)),
    "quick-loss-5pct": (scenarios.loss, dict(percents=(5,), nodes=3, rounds=20, rate=4.0)),
}


def print_table(rows):
    print()
    print("| Scenario | What broke | What the node printed | Time to recover | Lines lost | Verdict |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        verdict = "ok" if row.ok else "FAILED"
        print(f"| {row.scenario} | {row.broke} | {row.printed} | {row.recovery} | {row.lost} | {verdict} |")
    print()
    for row in rows:
        print(f"{row.scenario}: {row.command}")
        for detail in row.details:
            print(f"    {detail}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/mirl-p2p-node")
    parser.add_argument("--quick", action="store_true", help="only the short subset")
    parser.add_argument("--only", action="append", default=[], help="a scenario by name (repeatable)")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--autonat-server", default=None,
                        help="the lab's AutoNAT server (default: tests/netlab/netlab_autonat_server "
                             "beside the binary)")
    args = parser.parse_args()
    table = QUICK if args.quick else FULL
    every = FULL | QUICK
    if args.list:
        for name in every:
            print(name)
        return 0
    chosen = args.only or list(table)
    unknown = [name for name in chosen if name not in every]
    if unknown:
        parser.error(f"unknown scenario {', '.join(unknown)} (see --list)")
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        print(f"netlab: no program at {binary}: build it first", file=sys.stderr)
        return 2
    possible, why = can_make_namespaces()
    if not possible:
        print(f"netlab: skipped: {why}")
        return SKIPPED

    # SIGTERM (a test runner's timeout) and SIGINT (also when started in the
    # background, where it comes ignored) unwind, so every lab is removed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    workdir = args.workdir or tempfile.mkdtemp(prefix="mirl-netlab-")
    autonat_server = os.path.abspath(args.autonat_server or os.path.join(
        os.path.dirname(binary), "tests", "netlab", "netlab_autonat_server"))
    context = argparse.Namespace(binary=binary, workdir=workdir, autonat_server=autonat_server)
    rows = []
    started = time.time()
    try:
        for name in chosen:
            function, parameters = every[name]
            command = f"scripts/netlab/netlab.py --binary {args.binary} --only {name}"
            rows.append(function(context, title=name, command=command, **parameters))
    except KeyboardInterrupt:
        print("netlab: interrupted; the labs are removed", file=sys.stderr)
    print_table(rows)
    print(f"netlab: {len(rows)} scenarios in {time.time() - started:.0f} s; folder {workdir}")
    ok = rows and all(row.ok for row in rows) and len(rows) == len(chosen)
    if ok and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
