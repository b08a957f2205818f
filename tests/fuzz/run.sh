#!/usr/bin/env bash
# Runs one fuzz target in a fresh working folder (the chunking writes fic1.hex there): first over
# its seeds, then for SECONDS more. A finding is kept in FINDINGS and shown, and fails the run.
# Usage: run.sh FUZZER SEEDS SECONDS FINDINGS
set -u
fuzzer=$(realpath "$1")
seeds=$(realpath "$2")
seconds=$3
findings=$4
mkdir -p "$findings"
rm -f "$findings/$(basename "$fuzzer")"-*
findings=$(realpath "$findings")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir corpus
name=$(basename "$fuzzer")

options=(-artifact_prefix="$findings/$name-" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1)
if [ "$seconds" -eq 0 ]; then
    options+=(-runs=0)
else
    options+=(-max_total_time="$seconds")
fi
"$fuzzer" "${options[@]}" corpus "$seeds" 2>"$work/log"
status=$?
grep -m 1 -E "^(chunking|destination|image_check): " "$work/log"
tail -n 25 "$work/log"
if [ "$status" -ne 0 ]; then
    for finding in "$findings/$name"-*; do
        [ -e "$finding" ] || continue
        echo "finding $finding:"
        od -An -c "$finding" | head -n 20
    done
    exit 1
fi
echo "$name: $(find corpus -type f | wc -l) new inputs, no finding"
