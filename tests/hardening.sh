#!/usr/bin/env bash
# Checks that an executable carries the hardening of the release builds: a position-independent
# executable, relocations read-only and bound at start-up, the stack protector and, when the build
# is optimised, fortified libc calls.
# Usage: hardening.sh READELF EXECUTABLE FORTIFIED(0|1)
set -u
readelf=$1
binary=$2
fortified=$3
failed=0

check() {
    if [ -n "$2" ]; then
        echo "ok - $1"
    else
        echo "not ok - $1"
        failed=1
    fi
}

header=$("$readelf" -hW "$binary") || exit 1
dynamic=$("$readelf" -dW "$binary") || exit 1
segments=$("$readelf" -lW "$binary") || exit 1
symbols=$("$readelf" --dyn-syms -W "$binary") || exit 1

check "position-independent executable" "$(grep -E 'Type: +DYN' <<<"$header")"
check "PIE flag" "$(grep -E '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic")"
check "relocations bound at start-up" "$(grep -E '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic")"
check "read-only relocations segment" "$(grep -E '\bGNU_RELRO\b' <<<"$segments")"
check "stack protector" "$(grep -E '\b__stack_chk_fail\b' <<<"$symbols")"
if [ "$fortified" = 1 ]; then
    check "fortified libc calls" "$(grep -E '\b__[a-z_]+_chk\b' <<<"$symbols" | grep -v __stack_chk_fail)"
fi
exit "$failed"
