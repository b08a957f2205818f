#!/usr/bin/env python3
"""Measures what board_sim catches: applies each hand mutation of tests/sim/mutations.txt to a
scratch copy of the tree, builds board_sim there and counts the failed runs of each seed.

  tests/sim/mutations.py [--scratch DIR] [--seeds 1,11,22,33,44] [--runs 100000] [--first 10000]
                         [--only WORD]

Prints a Markdown row per mutation: its name, then the runs failed for each seed and, with
--first N, those of the first seed's first N runs (the runs a smaller CTest case draws). The tree
itself is never touched; a mutation whose text is not found exactly once is reported and
skipped. A mutation may give board_sim arguments of its own ('-- --station': the station's
runs)."""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def read_mutations(path):
    """Each mutation: '== name', at times '-- ARGS', then blocks '@@ file', '<<<', old lines, '===',
    new lines, '>>>'."""
    mutations, current, block, part = [], None, None, None
    for line in path.read_text().splitlines():
        if line.startswith("== "):
            current = {"name": line[3:], "edits": [], "args": []}
            mutations.append(current)
        elif line.startswith("@@ "):
            block = {"file": line[3:], "old": [], "new": []}
            current["edits"].append(block)
        elif part is None and line.startswith("-- "):
            current["args"] = line[3:].split()
        elif line in ("<<<", "===", ">>>"):
            part = {"<<<": "old", "===": "new", ">>>": None}[line]
        elif part is not None:
            block[part].append(line)
    return mutations


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", default="/tmp/hexsend-mutations")
    parser.add_argument("--seeds", default="1,11,22,33,44")
    parser.add_argument("--runs", default="100000")
    parser.add_argument("--jobs", default="8")
    parser.add_argument("--only", default="")
    parser.add_argument("--first", type=int, default=0)
    args = parser.parse_args()
    scratch = pathlib.Path(args.scratch)
    tree = scratch / "tree"
    build = scratch / "build"
    if tree.exists():
        shutil.rmtree(tree)
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns("build", ".git"))
    configured = run(["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja",
                      "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DHEXSEND_WERROR=OFF"], tree)
    if configured.returncode != 0:
        sys.exit(configured.stdout + configured.stderr)
    seeds = args.seeds.split(",")
    heads = ["seed " + s for s in seeds]
    if args.first:
        heads.append(f"seed {seeds[0]}, runs 0 to {args.first - 1}")
    print("| Mutation | " + " | ".join(heads) + " |")
    print("|---|" + "---|" * len(heads))
    for mutation in read_mutations(ROOT / "tests/sim/mutations.txt"):
        if args.only and args.only not in mutation["name"]:
            continue
        originals = {}
        applied = True
        for edit in mutation["edits"]:
            path = tree / edit["file"]
            text = originals.setdefault(path, path.read_text())
            text = path.read_text()
            old = "\n".join(edit["old"]) + "\n"
            if text.count(old) != 1:
                applied = False
                break
            path.write_text(text.replace(old, "\n".join(edit["new"]) + "\n" if edit["new"] else ""))
        built = run(["cmake", "--build", str(build), "--target", "board_sim"], tree) if applied else None
        cells = []
        if not applied:
            cells = ["text not found"] * len(heads)
        elif built.returncode != 0:
            cells = ["does not build"] * len(heads)
        else:
            first = None
            for seed in seeds:
                out = run([str(build / "tests/sim/board_sim"), *mutation["args"], "--seed", seed,
                           "--runs", args.runs,
                           "--jobs", args.jobs], tree).stdout
                found = re.search(r"(\d+) passed, (\d+) failed\s*$", out)
                cells.append(found.group(2) if found else "crashed")
                if first is None:
                    failed = [int(k) for k in re.findall(r"^seed \d+ run (\d+) failed", out, re.M)]
                    first = str(sum(k < args.first for k in failed)) if found else "crashed"
            if args.first:
                cells.append(first)
        for path, text in originals.items():
            path.write_text(text)
        print("| " + mutation["name"] + " | " + " | ".join(cells) + " |", flush=True)
    run(["cmake", "--build", str(build), "--target", "board_sim"], tree)


if __name__ == "__main__":
    main()
