#!/usr/bin/env bash
# Checks that an executable carries the hardening of the release builds.
# ELF: a position-independent executable, relocations read-only and bound at start-up, the stack
# protector and, when the build is optimised, fortified libc calls.
# PE (Windows): an image loaded at a random address, high in the address space, with data that
# can't be executed, and the stack protector.
# Usage: hardening.sh elf READELF EXECUTABLE FORTIFIED(0|1)
#        hardening.sh pe OBJDUMP NM EXECUTABLE
set -u
failed=0

check() {
    if [ -n "$2" ]; then
        echo "ok - $1"
    else
        echo "not ok - $1"
        failed=1
    fi
}

check_elf() {
    local readelf=$1 binary=$2 fortified=$3 header dynamic segments symbols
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
}

check_pe() {
    local objdump=$1 nm=$2 binary=$3 headers symbols
    headers=$("$objdump" -p "$binary") || exit 1
    symbols=$("$nm" "$binary") || exit 1
    check "address space layout randomisation" "$(grep -E '^\s+DYNAMIC_BASE$' <<<"$headers")"
    check "high-entropy addresses" "$(grep -E '^\s+HIGH_ENTROPY_VA$' <<<"$headers")"
    check "data not executable" "$(grep -E '^\s+NX_COMPAT$' <<<"$headers")"
    check "stack protector" "$(grep -E ' T __stack_chk_fail$' <<<"$symbols")"
}

case "${1:-}" in
elf) check_elf "$2" "$3" "$4" ;;
pe) check_pe "$2" "$3" "$4" ;;
*) echo "usage: hardening.sh elf READELF EXECUTABLE FORTIFIED | pe OBJDUMP NM EXECUTABLE" >&2; exit 2 ;;
esac
exit "$failed"
