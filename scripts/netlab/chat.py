"""Chat lines through the lab's nodes: who said what when, and who heard it."""

import itertools
import statistics
import time


class Chat:
    def __init__(self):
        self.counter = itertools.count()
        self.said = []  # (sender node, number, time)

    def say(self, node, pad=0):
        number = next(self.counter)
        text = f"lab {node.name} {number}" + (" " + "p" * pad if pad else "")
        when = time.time()
        if not node.say(text):
            raise RuntimeError(f"{node.name} no longer reads its console")
        self.said.append((node, number, when))
        return number, when

    @staticmethod
    def delay(receiver, sender, number, said_at):
        times = receiver.heard(sender.name, number)
        return times[0] - said_at if times else None

    def wait_heard(self, sender, number, receivers, limit):
        """Waits until every receiver printed the line once; returns the receivers that did not."""
        deadline = time.time() + limit
        missing = list(receivers)
        while missing and time.time() < deadline:
            missing = [r for r in missing if not r.heard(sender.name, number)]
            if missing:
                missing[0].wait_until(lambda: bool(missing[0].chat.get((sender.name, number))),
                                      min(0.5, max(0.0, deadline - time.time())))
        return [r for r in receivers if not r.heard(sender.name, number)]

    def whole(self, nodes, limit):
        """Every node says one line; True when every other node printed each within `limit` s."""
        lines = [(node, self.say(node)[0]) for node in nodes]
        return all(not self.wait_heard(sender, number, [n for n in nodes if n is not sender], limit)
                   for sender, number in lines)

    def wait_whole(self, nodes, limit, attempt=10):
        """Repeats whole() until it holds; returns the seconds it took, or None after `limit`."""
        start = time.time()
        while time.time() - start < limit:
            if self.whole(nodes, min(attempt, max(1.0, limit - (time.time() - start)))):
                return time.time() - start
        return None

    def tally(self, lines, receivers_of):
        """For lines [(sender, number, time)]: (expected, delivered, duplicates, delays in s)."""
        expected = delivered = duplicates = 0
        delays = []
        for sender, number, when in lines:
            for receiver in receivers_of(sender):
                expected += 1
                times = receiver.heard(sender.name, number)
                if times:
                    delivered += 1
                    duplicates += len(times) - 1
                    delays.append(times[0] - when)
        return expected, delivered, duplicates, delays


def percentiles(values, points=(50, 90, 99)):
    if not values:
        return {p: None for p in points} | {"max": None}
    ordered = sorted(values)
    result = {}
    for p in points:
        index = min(len(ordered) - 1, max(0, round(p / 100 * len(ordered)) - 1))
        result[p] = ordered[index]
    result["max"] = ordered[-1]
    result["mean"] = statistics.fmean(ordered)
    return result


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.0f} ms"
