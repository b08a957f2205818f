# shellcheck shell=bash
# Helpers of the suites that send to the simulated board (tests/board/board): a board mounted on a
# folder for a case, what it logged and what it holds, and sources made by real tools. Sourced,
# after tests/e2e/lib.sh, by a suite that sets $root and $case_dir, as: . board.sh [BOARD] (a suite
# that mounts no board, only other drives under $root, leaves BOARD out)

board=${1:+$(realpath "$1")}
example=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../examples/prog.hex")

# What the board logs of the bundled example's three chunks.
took_1="take fic1.hex 2000 0x00000000-0x00007cef ok"
took_2="take fic1.hex 2000 0x00007cf0-0x0000f9ef ok"
took_3="take fic1.hex 993 0x0000f9f0-0x000137df done"
deleted="delete fic1.hex"

# Runs hexsend as posix.sh's run does, for 30 s at most (status 124 past that): the suites whose
# boards may keep hexsend waiting use it as their run.
run_bounded() {
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid -w timeout -k 5 30 "$hexsend" "$@" \
        >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
}

# Leaves the suite with every board under $root unmounted, then removes $root.
unmount_all_and_remove() {
    local mount
    for mount in $(awk -v root="$root/" 'index($2, root) == 1 { print $2 }' /proc/mounts); do
        fusermount3 -u -z "$mount"
    done
    rm -rf "$root"
}
trap unmount_all_and_remove EXIT

# The boards mounted in the case, in the order they were mounted: their folders, the folders of
# their files and their processes.
board_mounts=() board_dirs=() board_pids=()

# Mounts a fresh board on the folder $1 with the options that follow (its faults) and makes it the
# board that the checks below look at (see use_board). Its flash image goes to $board_dir/image.bin,
# its log to $board_dir/board.log: the first board of a case keeps them in $case_dir, each one
# after it in $case_dir/board-N. The case's boards are unmounted when it ends.
mount_board() {
    board_mount=$1
    shift
    board_dir=$case_dir
    [ "${#board_pids[@]}" -eq 0 ] || board_dir=$case_dir/board-${#board_pids[@]}
    mkdir -p "$board_mount" "$board_dir"
    : >"$board_dir/board.log"
    rm -f "$board_dir/image.bin"
    "$board" --image "$board_dir/image.bin" --log "$board_dir/board.log" "$@" "$board_mount" \
        2>"$board_dir/board.err" &
    board_pids+=($!)
    board_mounts+=("$board_mount")
    board_dirs+=("$board_dir")
    trap unmount_board EXIT
    board_came_up "$board_mount" "$board_dir/board.log" && return 0
    fail "the board did not mount: $(cat "$board_dir/board.err")"
    return 1
}

# Waits, 10 s at most, until the board last started (the last of board_pids) is mounted on the
# folder $1, or has logged a file in its log $2: a board plugged in late may take its files and
# leave the bus for good between two looks. False if it ended first, or never came up.
board_came_up() {
    local i
    for ((i = 0; i < 500; i++)); do
        mountpoint -q "$1" || [ -s "$2" ] && return 0
        kill -0 "${board_pids[-1]}" 2>/dev/null || break
        sleep 0.02
    done
    return 1
}

# The checks below look at the case's board number $1 (from 0, in the order they were mounted).
use_board() {
    board_mount=${board_mounts[$1]}
    board_dir=${board_dirs[$1]}
}

# Stops every board of the case: each unmounts itself (it may be away, or gone for good) and ends
# with status 0; its folder is then no mount.
unmount_board() {
    local i
    for i in "${!board_pids[@]}"; do
        kill -TERM "${board_pids[i]}" 2>/dev/null
        wait "${board_pids[i]}" || fail "the board on ${board_mounts[i]} ended with status $?"
        ! mountpoint -q "${board_mounts[i]}" 2>/dev/null ||
            fail "the board on ${board_mounts[i]} is still mounted"
    done
    board_mounts=() board_dirs=() board_pids=()
}

# Waits up to 5 s for the board that went away to be mounted again.
wait_for_return() {
    local i
    for ((i = 0; i < 100; i++)); do
        mountpoint -q "$board_mount" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "the board on $board_mount did not come back"
    return 1
}

# The board lists exactly these files (none: it lists nothing).
expect_board_holds() {
    local listing
    listing=$(ls -A "$board_mount" 2>&1 | tr '\n' ' ')
    [ "$listing" = "$(printf '%s ' "$@" | sed 's/^ $//')" ] ||
        fail "the board holds [$listing], expected [$*]"
}

# The board no longer answers: every access fails as on a drive pulled out.
expect_board_unplugged() {
    ! ls "$board_mount" >/dev/null 2>&1 || fail "the board still answers"
}

# The board's log is exactly these lines.
expect_board_log() {
    local text=""
    [ "$#" -eq 0 ] || text=$(printf '%s\n' "$@")
    expect_text "$board_dir/board.log" "the board's log" "${text:+$text$'\n'}"
}

# The flash image the board wrote is, byte for byte, what srec_cat makes of the source $1 as a
# binary from its lowest address.
expect_image_of() {
    local expected=$case_dir/expected.bin
    srec_cat "$1" -Intel -offset - -minimum-addr "$1" -Intel -o "$expected" -Binary ||
        fail "srec_cat could not read $1"
    [ -e "$board_dir/image.bin" ] || { fail "the board wrote no flash image"; return; }
    cmp -s "$expected" "$board_dir/image.bin" ||
        fail "the flash image differs from the source: $(cmp "$expected" "$board_dir/image.bin" 2>&1)"
}

expect_no_image() { [ ! -e "$board_dir/image.bin" ] || fail "the board wrote a flash image"; }

# The log of a whole run of the source $1 (its line ends as they may be): for each chunk of 2000
# of its records (the last one up to the end record) a file taken then deleted, in order, each
# one's data starting right after the data of the one before it (the sources here have no gaps),
# the last file with the end record.
expect_log_of_whole_run() {
    local report
    report=$(tr -d '\r' <"$1" | sed '/^.\{7\}01/q' | awk -v log_file="$board_dir/board.log" '
        function address(text,   i, value) {
            for (i = 3; i <= length(text); i++)
                value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
            return value
        }
        END {
            chunks = int((NR + 1999) / 2000)
            while ((getline line < log_file) > 0) {
                n++
                split(line, w, " ")
                if (n % 2 == 0) {
                    if (line != "delete fic1.hex") { print "line " n ": " line; exit }
                    continue
                }
                file = (n + 1) / 2
                records = file < chunks ? 2000 : NR - 2000 * (chunks - 1)
                verdict = file < chunks ? "ok" : "done"
                if (w[1] != "take" || w[2] != "fic1.hex" || w[3] != records || w[5] != verdict) {
                    print "file " file ": " line " (expected " records " records, " verdict ")"
                    exit
                }
                split(w[4], range, "-")
                if (file > 1 && address(range[1]) != last + 1) {
                    print "file " file " does not follow the one before: " line
                    exit
                }
                last = address(range[2])
            }
            if (n != 2 * chunks) print n " lines in the log, expected " 2 * chunks
        }')
    [ -z "$report" ] || fail "the board's log: $report"
}

# A gang run's output: the lines of COUNT chunks, each step told once whatever the number of
# boards, with nothing of the interpreters (gang_chunks COUNT); and the summary of the boards
# given as PREFIX:RESULT words (gang_summary PROGRAMMED PREFIX:RESULT...).
gang_chunks() {
    local i
    for ((i = 0; i < $1; i++)); do
        printf 'envoi de fichier\nattente fin de transfert\neffacement de fichier\n'
    done
}
gang_summary() {
    local board s=s
    [ "$1" -gt 1 ] || s=
    printf 'Bilan : %s carte%s sur %s programmee%s\n' "$1" "$s" $(($# - 1)) "$s"
    for board in "${@:2}"; do printf '%s : %s\n' "${board%%:*}" "${board#*:}"; done
}

# An image as a toolchain makes it: 4 MiB of random bytes in an ELF section at 0x08000000, turned
# into Intel HEX by GNU objcopy (CR LF line ends, 16-byte records, extended linear address
# records, a start address record). Usage: make_objcopy_image FOLDER (makes FOLDER/firmware.hex)
make_objcopy_image() {
    head -c $((4 * 1024 * 1024)) /dev/urandom >"$1/firmware.bin"
    objcopy -I binary -O elf64-x86-64 -B i386:x86-64 --change-addresses 0x08000000 \
        --set-section-flags .data=alloc,load,contents "$1/firmware.bin" "$1/firmware.elf" &&
        objcopy -O ihex "$1/firmware.elf" "$1/firmware.hex" || return 1
    # What the cases rely on: CR LF ends and extended linear address records past the first.
    [ "$(grep -c $'\r$' "$1/firmware.hex")" -eq "$(wc -l <"$1/firmware.hex")" ] &&
        [ "$(grep -c '^:02000004' "$1/firmware.hex")" -eq 64 ]
}
