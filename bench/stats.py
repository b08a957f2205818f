#!/usr/bin/env python3
"""The medians, ratios and verdicts of bench/run's table, taken with Python's json and statistics.

Usage:
  stats.py times FILE       the median time in seconds of each command in hyperfine's JSON export
                            FILE, one a line, in its order
  stats.py columns FILE     for the lines of FILE, each the times of one round of commands (see
                            bench/run's in_rounds), the median of each column, one a line
  stats.py figure FILE EXPRESSION...
                            for each EXPRESSION, a figure of each round of FILE, computed from the
                            round's times (a the first command's, b the second's, ...; max of
                            several may be taken, as in max(b, c) / a): one line of
                            its median, its lower and upper quartile, and "tight" when they lie
                            within 15 % of the median, "wide" when not (or with fewer than three
                            rounds, whose range is shown for the quartiles)
  stats.py judge FIGURE LOW HIGH SPREAD
                            the verdict on a figure whose bound is LOW to HIGH ("" for none on that
                            side): "pass", or "FAIL: ..." saying why; a timing whose SPREAD is
                            "wide" fails, as it says nothing of the bound ("" for a figure that is
                            not a timing)
"""
import json
import math
import statistics
import sys

# A timing is taken when the quartiles of its rounds lie within this share of their median.
SPREAD = 0.15


def rounds_of(name):
    with open(name, encoding="utf-8") as lines:
        return [list(map(float, line.split())) for line in lines if line.strip()]


def figure(rounds, expression):
    """The figure of each round: EXPRESSION over the round's times, named a, b, c, ... (and max)."""
    code = compile(expression, "<figure>", "eval")
    values = []
    for times in rounds:
        names = {chr(ord("a") + i): t for i, t in enumerate(times)}
        values.append(eval(code, {"__builtins__": {}, "max": max}, names))  # pylint: disable=eval-used
    median = statistics.median(values)
    if len(values) < 3:
        # Too few rounds to have quartiles: their range stands for them, and the timing is none.
        return median, min(values), max(values), "wide"
    low, _, high = statistics.quantiles(values, n=4, method="inclusive")
    tight = low >= median * (1 - SPREAD) and high <= median * (1 + SPREAD)
    return median, low, high, "tight" if tight else "wide"


def verdict(value, low, high, spread):
    if spread == "wide":
        return (f"FAIL: no timing, its quartiles wider than {SPREAD * 100:.0f} % of its median "
                "after a second try")
    if low != "" and value < float(low):
        return f"FAIL: below {low}"
    if high != "" and value > float(high):
        return f"FAIL: above {high}"
    return "pass"


def main(command, *args):
    if command == "times":
        with open(args[0], encoding="utf-8") as export:
            for result in json.load(export)["results"]:
                print(statistics.median(result["times"]))
    elif command == "columns":
        for column in zip(*rounds_of(args[0])):
            print(statistics.median(column))
    elif command == "figure":
        rounds = rounds_of(args[0])
        for expression in args[1:]:
            median, low, high, spread = figure(rounds, expression)
            print(f"{median:.6g} {low:.6g} {high:.6g} {spread}")
    elif command == "judge":
        value = float(args[0])
        print(verdict(value, args[1], args[2], args[3]) if math.isfinite(value) else "FAIL: no figure")
    else:
        sys.exit(f"stats.py: unknown command {command}")


if __name__ == "__main__":
    main(*sys.argv[1:])
