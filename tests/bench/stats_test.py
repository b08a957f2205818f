#!/usr/bin/env python3
"""bench/stats.py, by which the benchmarks judge their rows: the figures of rounds, their
quartiles and spread, and the verdicts against a bound.

Usage: stats_test.py STATS_PY
"""
import os
import subprocess
import sys
import tempfile
import unittest

STATS = sys.argv.pop(1) if len(sys.argv) > 1 else "bench/stats.py"


def stats(*args):
    return subprocess.run([sys.executable, STATS, *args], check=True, capture_output=True,
                          text=True).stdout.splitlines()


class Judge(unittest.TestCase):
    def test_each_verdict(self):
        cases = [
            # figure, low, high, spread: verdict
            (("1.49", "", "1.5", "tight"), "pass"),
            (("1.5", "", "1.5", "tight"), "pass"),
            (("1.51", "", "1.5", "tight"), "FAIL: above 1.5"),
            (("0.79", "0.8", "1.2", "tight"), "FAIL: below 0.8"),
            (("1.21", "0.8", "1.2", "tight"), "FAIL: above 1.2"),
            (("1.0", "0.8", "1.2", "tight"), "pass"),
            # A timing too wide fails within its bound as well as beyond it.
            (("1.0", "", "1.5", "wide"), "FAIL: no timing"),
            (("9.0", "", "1.5", "wide"), "FAIL: no timing"),
            # A figure that is not a timing (a peak of memory) has no spread.
            (("5.9", "", "6", ""), "pass"),
            (("300", "", "256", ""), "FAIL: above 256"),
            (("nan", "", "1.5", "tight"), "FAIL: no figure"),
        ]
        for args, verdict in cases:
            with self.subTest(args=args):
                self.assertTrue(stats("judge", *args)[0].startswith(verdict))


class Figure(unittest.TestCase):
    def figures(self, rounds, *expressions):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as lines:
            lines.write("".join(" ".join(map(str, times)) + "\n" for times in rounds))
        try:
            return ([line.split() for line in stats("figure", lines.name, *expressions)],
                    [float(median) for median in stats("columns", lines.name)])
        finally:
            os.unlink(lines.name)

    def test_each_round_gives_its_own_figure(self):
        # The second command is twice as slow in every round, however slow the round: the figure
        # of each round is 0.5, where the ratio of the two columns' medians would be 0.4.
        (ratio,), medians = self.figures([(1, 2), (2, 4), (4, 8), (1, 2), (2, 4)], "a / b")
        self.assertEqual(ratio, ["0.5", "0.5", "0.5", "tight"])
        self.assertEqual(medians, [2.0, 4.0])

    def test_quartiles_and_spread(self):
        cases = [
            # figures of the rounds: median, quartiles, spread
            ([1.0, 1.0, 1.0, 1.0, 3.0], ["1", "1", "1", "tight"]),  # one slow round is no spread
            ([0.9, 0.95, 1.0, 1.05, 1.1], ["1", "0.95", "1.05", "tight"]),
            ([0.8, 0.84, 1.0, 1.16, 1.2], ["1", "0.84", "1.16", "wide"]),  # 16 % off
            ([0.8, 0.86, 1.0, 1.14, 1.2], ["1", "0.86", "1.14", "tight"]),
            ([1.0, 2.0], ["1.5", "1", "2", "wide"]),  # too few rounds for quartiles
        ]
        for values, expected in cases:
            with self.subTest(values=values):
                (figure,), _ = self.figures([(v, 1) for v in values], "a / b")
                self.assertEqual(figure, expected)

    def test_many_expressions_over_named_commands(self):
        figures, _ = self.figures([(1, 3, 4), (1, 3, 4), (1, 3, 4)], "(b - a) / c", "c / a")
        self.assertEqual([f[0] for f in figures], ["0.5", "4"])

    def test_the_slowest_of_several_in_each_round(self):
        # Another board is the slowest in each round: the figure is each round's slowest, where
        # the slowest of the columns' medians would be 1.
        rounds = [(1, 1.1, 1.0, 1.0), (1, 1.0, 1.1, 1.0), (1, 1.0, 1.0, 1.1)]
        (slowest,), medians = self.figures(rounds, "max(b, c, d) / a")
        self.assertEqual(slowest, ["1.1", "1.1", "1.1", "tight"])
        self.assertEqual(medians, [1.0, 1.0, 1.0, 1.0])


if __name__ == "__main__":
    unittest.main()
