# Shared by the end-to-end suites: the bookkeeping of cases and the checks on a run. A suite
# defines start_case (sets $case_name, $case_dir and $dest, clears $case_failures and enters the
# working folder of the case), a function case_NAME for each case, and a way to run the tool that
# leaves standard output in $case_dir/out and the exit status in $status.
# shellcheck shell=bash

passed=0
failed=0

fail() {
    echo "    $case_name: $*"
    case_failures=$((case_failures + 1))
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }

# The file (FILE WHAT TEXT) holds exactly the text.
expect_text() {
    if ! cmp -s "$1" <(printf '%s' "$3"); then
        fail "$2 differs:"
        diff <(printf '%s' "$3") "$1" | head -n 20 | cut -c 1-200 | sed 's/^/      /'
    fi
}

# Standard output is exactly the given text.
expect_output() { expect_text "$case_dir/out" "standard output" "$1"; }

expect_empty_dest() { [ -z "$(ls -A "$dest")" ] || fail "destination not empty: $(ls -A "$dest")"; }

end_case() {
    if [ "$case_failures" -eq 0 ]; then echo "ok - $case_name"; else echo "not ok - $case_name"; fi
    [ "$case_failures" -eq 0 ]
}

# Mounts a file system of 4 KiB at the folder $1 (made), filled up: a copy there fails with "No
# space left on device", as to a full board. Needs root: false (the case to skip) without it. The
# case unmounts it (unmount_under at the latest).
mount_full_folder() {
    mkdir -p "$1"
    mount -t tmpfs -o size=4k none "$1" 2>/dev/null || return 1
    head -c 4096 /dev/zero >"$1/filler" 2>/dev/null
    return 0
}

# Unmounts every mount under the folder $1, the deepest first (a case's bind mounts and file
# systems, before its folders are removed).
unmount_under() {
    findmnt -rn -o TARGET | grep "^$1/" | sort -r | while read -r target; do umount "$target"; done
}

# Each case runs in a subshell of its own.
run_case() {
    if (start_case "$1" && "case_$2" && end_case); then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
}

# Runs the cases named (case_NAME for each NAME), tells how many passed and fails if any failed.
run_cases() {
    local name
    for name in "$@"; do
        run_case "${name//_/ }" "$name"
    done
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
