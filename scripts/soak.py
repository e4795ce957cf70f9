#!/usr/bin/env python3
"""Soak and scale runs: a loopback network of mirl-p2p-node processes.

Churn (the default mode): starts N nodes on 127.0.0.1 (each with its own
folder, key and fixed port, below the kernel's ephemeral port range so that
outbound connections never take a node's port), keeps half of them up for the
whole run ("long-running") and kills and restarts the others (SIGKILL or
SIGINT, restarted with the same key file, so with the same peer ID and
address). Several nodes publish chat lines all the time. A node incarnation
counts as settled once it holds a connection to every other live node (read
from the kernel's socket table every few seconds), not after a fixed time. At
the end it checks that every line published while its publisher was settled
reached every node that was settled at that moment and stayed up a little
longer, exactly once, and reports each lost line with the connections that the
publisher and the receiver had (from their own main logs), and how long the
incarnations took to settle. It samples VmRSS and open descriptors of the
long-running nodes every 30 s and reports the slope from minute 2 on.

Join (--mode join): starts N nodes one after another (--join-interval apart,
each with -d to a random node already up), measures the convergence time
(last start to every node connected to every other), the cost of an idle
minute and of one more join (CPU seconds and bytes sent, all nodes), then
lets 5 nodes type 10 lines each and reports delivery and typing-to-printing
delay, and the time each node takes from SIGINT to its end.

The two modes are scripts/soak_churn.py and scripts/soak_join.py, over the
loopback network of scripts/soak_common.py; the node process, its folder and
its log lines are scripts/node_process.py, shared with the network lab.

Stops by itself: every wait is bounded, then every node is ended (by PID).
Exit status 0 when nothing was lost or duplicated, no node crashed and, in
join mode, the network converged.

  scripts/soak.py --binary build/mirl-p2p-node --nodes 10 --minutes 2   # quick
  scripts/soak.py --binary build/mirl-p2p-node --nodes 50 --minutes 10  # full
  scripts/soak.py --binary build/mirl-p2p-node --mode join --nodes 100  # scale
"""

import argparse
import os
import sys

import soak_churn
import soak_join
from soak_common import check_ports


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/mirl-p2p-node")
    parser.add_argument("--mode", choices=("churn", "join"), default="churn")
    parser.add_argument("--nodes", type=int, default=50)
    parser.add_argument("--join-interval", type=float, default=1.0, help="join mode: seconds between starts")
    parser.add_argument("--converge-limit", type=float, default=600,
                        help="join mode: longest wait for every connection (s)")
    parser.add_argument("--lines", type=int, default=10, help="join mode: lines each of 5 nodes types")
    parser.add_argument("--joins", type=int, default=1,
                        help="join mode: joins measured one after another once the network formed")
    parser.add_argument("--idle-seconds", type=float, default=60,
                        help="join mode: how long the idle cost is measured (s)")
    parser.add_argument("--cpus", default=None,
                        help="CPUs the nodes run on, as taskset takes them (\"0,1\"); the driver is not pinned")
    parser.add_argument("--start-cpus", default=None,
                        help="join mode: CPUs the members run on while the network forms; they "
                             "move to --cpus before the idle minute (a quick start, measured joins "
                             "on the CPUs given)")
    parser.add_argument("--perf-record", default=None, metavar="FILE",
                        help="join mode: perf record with call graphs of the first measured join "
                             "(on --cpus, else the whole machine) into FILE")
    parser.add_argument("--perf-event", default=None,
                        help="join mode, with --perf-record: record this event (probe_libc:malloc, "
                             "say) of one member instead of sampling the CPUs")
    parser.add_argument("--count-syscalls", action="store_true",
                        help="join mode: count the nodes' system calls during each measured join "
                             "(perf stat; its tracing adds about a microsecond to every call)")
    parser.add_argument("--count-allocations", action="store_true",
                        help="join mode, with --count-syscalls: count allocations through a malloc "
                             "probe set up beforehand (perf probe -x <libc> --add malloc); slows "
                             "the nodes, so their CPU figures do not hold")
    parser.add_argument("--callgrind", default=None, metavar="FILE",
                        help="join mode: one member runs under callgrind, counting instructions "
                             "during the first measured join only (output FILE.<pid>...)")
    parser.add_argument("--metrics", action="store_true",
                        help="join mode: nodes serve metrics (port: theirs + 10000) and the joins' "
                             "counters are read from them")
    parser.add_argument("--faults", action="store_true",
                        help="join mode: halfway through the joins, start a node behind an unreachable "
                             "address, one that freezes and one that is killed (needs root and nft)")
    parser.add_argument("--line-interval", type=float, default=1.0,
                        help="join mode: seconds between two rounds of lines")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--churn-interval", type=float, default=10, help="seconds between two kills")
    parser.add_argument("--down-min", type=float, default=3, help="shortest time a killed node stays down (s)")
    parser.add_argument("--down-max", type=float, default=12, help="longest time a killed node stays down (s)")
    parser.add_argument("--hourly", action="store_true",
                        help="churn mode: sample the network's CPU, connections and log bytes and "
                             "report each hourly re-announcement storm (runs of an hour and more)")
    parser.add_argument("--publishers", type=int, default=6)
    parser.add_argument("--rate", type=float, default=1.0, help="lines per second per publisher")
    parser.add_argument("--big-bytes", type=int, default=30000, help="size of every tenth line")
    parser.add_argument("--settle", type=float, default=15,
                        help="seconds a node is up before others must be connected to it")
    parser.add_argument("--connection-interval", type=float, default=3,
                        help="seconds between two readings of who is connected to whom")
    parser.add_argument("--after", type=float, default=10, help="seconds a node must stay up after a line")
    parser.add_argument("--grace", type=float, default=10, help="wait after the last line (s)")
    parser.add_argument("--chat-limit", type=float, default=120,
                        help="join mode: how long after the last line a line may still arrive (s)")
    parser.add_argument("--sample-interval", type=float, default=30)
    parser.add_argument("--steady-from", type=float, default=2, help="minute from which growth is measured")
    parser.add_argument("--base-port", type=int, default=20000,
                        help="first node's port; must lie outside the ephemeral port range")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-reports", type=int, default=40)
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--keep", action="store_true", help="keep the folder even when all went well")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        raise SystemExit(f"no program at {args.binary}: run make first")
    check_ports(args)
    sys.exit(soak_join.run_join(args) if args.mode == "join" else soak_churn.run(args))


if __name__ == "__main__":
    main()
