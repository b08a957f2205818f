#!/usr/bin/env python3
"""The medians and ratios of bench/run's table, taken with Python's json and statistics.

Usage:
  stats.py times FILE       the median time in seconds of each command in hyperfine's JSON export
                            FILE, one a line, in its order
  stats.py median VALUE...  the median of the values (of an even count, the lower middle one)
  stats.py pairs FILE       for the lines "FIRST SECOND" of FILE, the times of two commands run
                            back to back: the median of the pairs' ratios FIRST / SECOND (two
                            decimals), the median of the firsts and that of the seconds
  stats.py ratio A B        A / B, two decimals
  stats.py percent A B      A / B as a percentage, two decimals
"""
import json
import statistics
import sys


def main(command, *args):
    if command == "times":
        with open(args[0], encoding="utf-8") as export:
            for result in json.load(export)["results"]:
                print(statistics.median(result["times"]))
    elif command == "median":
        print(statistics.median_low(float(value) for value in args))
    elif command == "pairs":
        with open(args[0], encoding="utf-8") as lines:
            pairs = [tuple(map(float, line.split())) for line in lines if line.strip()]
        ratio = statistics.median_low(first / second for first, second in pairs)
        print(f"{ratio:.2f}")
        print(statistics.median_low(first for first, _ in pairs))
        print(statistics.median_low(second for _, second in pairs))
    elif command == "ratio":
        print(f"{float(args[0]) / float(args[1]):.2f}")
    elif command == "percent":
        print(f"{100 * float(args[0]) / float(args[1]):.2f} %")
    else:
        sys.exit(f"stats.py: unknown command {command}")


if __name__ == "__main__":
    main(*sys.argv[1:])
