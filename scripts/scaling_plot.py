#!/usr/bin/env python3
"""Draws docs/scaling.png from the measured rows in docs/scaling-runs.csv:
against the network's size, the time from the last start until every node
is connected to every other, and one more join's CPU (all nodes) as a
multiple of its floor, for each stack measured ("before" and "after").

Needs Debian's python3-matplotlib (make scaling-plot runs it with Debian's
Python). Rows without a figure (a run that did not converge, a figure not
measured) are left out of that panel; a run that did not converge within
its limit is drawn at the limit, hollow."""

import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "docs")


def read_rows(path):
    with open(path, newline="") as f:
        return [row for row in csv.DictReader(f) if not row["stack"].startswith("#")]


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def main():
    rows = read_rows(os.path.join(DOCS, "scaling-runs.csv"))
    stacks = []
    for row in rows:
        if row["stack"] not in stacks:
            stacks.append(row["stack"])
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    markers = ["o", "s", "^", "D", "v", "P"]
    for i, stack in enumerate(stacks):
        mine = sorted((r for r in rows if r["stack"] == stack), key=lambda r: number(r["nodes"]))
        marker = markers[i % len(markers)]
        converged = [(number(r["nodes"]), number(r["convergence_s"])) for r in mine
                     if number(r["convergence_s"]) is not None]
        unconverged = [(number(r["nodes"]), number(r["limit_s"])) for r in mine
                       if number(r["convergence_s"]) is None and number(r["limit_s"]) is not None]
        if converged:
            left.plot(*zip(*converged), marker=marker, label=stack)
        if unconverged:
            left.scatter(*zip(*unconverged), marker=marker, facecolors="none",
                         edgecolors=left.lines[-1].get_color() if converged else None,
                         label=f"{stack}: not converged by then")
        ratios = [(number(r["nodes"]), number(r["join_cpu_s"]) / number(r["floor_s"])) for r in mine
                  if number(r["join_cpu_s"]) and number(r["floor_s"])]
        if ratios:
            right.plot(*zip(*ratios), marker=marker, label=stack)
    left.set_xlabel("nodes (joining one a second)")
    left.set_ylabel("seconds from the last start to every connection")
    left.set_title("Convergence on two cores")
    left.legend(fontsize=8)
    left.grid(alpha=0.3)
    right.axhline(5, color="grey", linestyle="--", linewidth=1, label="5 times the floor")
    right.set_xlabel("nodes in the network")
    right.set_ylabel("one more join: CPU of all nodes / floor")
    right.set_title("A join against its signature and handshake floor")
    right.legend(fontsize=8)
    right.grid(alpha=0.3)
    figure.tight_layout()
    out = os.path.join(DOCS, "scaling.png")
    figure.savefig(out, dpi=110)
    print(f"wrote {os.path.relpath(out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
