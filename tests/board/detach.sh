#!/usr/bin/env bash
# End-to-end cases against simulated boards that drop off the bus after each file, as many
# drag-and-drop bootloaders do: the board is unmounted (its folder left bare, or removed) and
# mounted again a moment later, and it answers by the file's absence, FAIL.TXT, or a rename
# (FIC1.RDY, FIC1.ERR). The real hexsend sends through /bin/sh, cp, rm and sync, with and without
# --wait; standard output is compared byte for byte, the board's image, log and listing tell what
# reached it. Skipped (status 77) on a machine without /dev/fuse.
# Usage: detach.sh HEXSEND HEXGEN BOARD
set -u
if [ ! -c /dev/fuse ]; then
    echo "detaching board suite skipped: this machine has no /dev/fuse"
    exit 77
fi

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$1" "$2"
# shellcheck source=tests/board/board.sh
. "$(dirname "${BASH_SOURCE[0]}")/board.sh" "$3"

run() { run_bounded "$@"; }

gone_msg() { printf 'La destination a disparu : %s\n' "$1"; }
silent_msg() { printf "La carte n'a pas repondu en %s s : %s\n" "$1" "$2"; }
refused_msg() { printf 'Echec signale par la carte : %s\n' "$1"; }

# A chunk's lines whose copy went through; with the ready file's remove line too (ready_chunks).
sent() { printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'; }
removed() { printf 'effacement de fichier\n[rm]\n'; }
ready_chunks() { local i; for ((i = 0; i < $1; i++)); do sent; removed; echo "[rm]"; done; }

# A board whose folder is removed while it is away, as an automounter removes it: 100 ms after the
# board left (by then the sync after the copy has long run).
removed="--remove-mount-point --remove-after-ms 100"

# What the board logs of a file it was given, then left the bus and came back (away and back),
# and of the ready file deleted.
back=(away back)
ready_deleted="delete FIC1.RDY"

# The board on dest/ after its run, once it is back on the bus if it was away: it lists the files
# that follow ("away": it stays off the bus) and wrote the example's image if it lists DONE, no
# image if not; and the folder under it, if there, holds nothing (no copy went there while the
# board was away).
expect_board_after_run() {
    if [ "${1-}" = away ]; then
        mountpoint -q "$dest" 2>/dev/null && fail "the board came back"
    else
        wait_for_return || return
        expect_board_holds "$@"
    fi
    if [[ " $* " == *" DONE "* ]]; then expect_image_of "$example"; else expect_no_image; fi
    unmount_board
    [ ! -d "$dest" ] || expect_empty_dest
}

# Without --wait, a board that drops off after the first file (for 3 s: the case is over before it
# would come back): the folder is found bare after the copy, hexsend stops there (its remove line
# still runs, on the bare folder) and leaves nothing in it; the same with the folder removed while
# the board is away.
expect_detach_without_wait() {
    "$real_cp" "$example" prog.hex
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" --detach-ms 3000 "$@" || return
    run prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; sent; gone_msg dest/; removed)"$'\n'
    expect_arrived 1
    expect_board_log "$took_1" away
    expect_board_after_run away
}

case_detach_without_wait() { expect_detach_without_wait; }

case_detach_and_folder_removed_without_wait() {
    # shellcheck disable=SC2086 # the options are words
    expect_detach_without_wait $removed --answer gone
}

# With --wait, runs of the example that end well, one row each: the board's options, hexsend's
# options, the transcript of the three chunks (a function of the count), what the board lists at
# the end and the lines it logged.
expect_whole_run() {
    local board_options=$1 options=$2 chunk_lines=$3 listing=$4
    shift 4
    "$real_cp" "$example" prog.hex
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" $board_options || return
    # shellcheck disable=SC2086
    run $options prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; "$chunk_lines" 3)"$'\n\n'
    expect_text "$case_dir/err" "standard error" ""
    expect_arrived 3
    expect_board_log "$@"
    # shellcheck disable=SC2086 # the listing is words
    expect_board_after_run $listing
}

# The file is gone when the board comes back, at a fixed mount point and with the folder removed
# while it is away (as an automounter does): each chunk is sent once the board is back.
case_wait_through_detaches() {
    expect_whole_run "--detach-ms 200 --answer gone" "--wait 5" chunks DONE \
        "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
}

case_wait_through_detaches_with_the_folder_removed() {
    expect_whole_run "--detach-ms 200 --answer gone $removed" "--wait 5" chunks DONE \
        "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
}

# Renamed FIC1.RDY: the ready file is the answer, then removed after the staged copy. Its name is
# found whatever its case (a FAT drive's), and without --ready-file the staged copy gone is taken
# as the answer.
case_wait_for_the_ready_file() {
    expect_whole_run "--detach-ms 200 --answer rename" "--wait 5 --ready-file FIC1.RDY" \
        ready_chunks DONE "$took_1" "${back[@]}" "$ready_deleted" "$took_2" "${back[@]}" \
        "$ready_deleted" "$took_3" "${back[@]}" "$ready_deleted"
}

case_wait_for_the_ready_file_in_lower_case() {
    expect_whole_run "--detach-ms 200 --answer rename $removed" \
        "--wait 5 --ready-file fic1.rdy" ready_chunks DONE "$took_1" "${back[@]}" \
        "$ready_deleted" "$took_2" "${back[@]}" "$ready_deleted" "$took_3" "${back[@]}" \
        "$ready_deleted"
}

case_renamed_without_ready_file() {
    expect_whole_run "--detach-ms 200 --answer rename" "--wait 5" chunks "DONE FIC1.RDY" \
        "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
}

# The folder removed the moment the board leaves: the copy's sync may then fail, as the folder it
# syncs is gone, but the board took the file, and its ready file tells so.
case_wait_for_the_ready_file_with_the_folder_removed_at_once() {
    "$real_cp" "$example" prog.hex
    mount_board "$dest" --detach-ms 200 --answer rename --remove-mount-point || return
    run --wait 5 --ready-file FIC1.RDY prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; ready_chunks 3)"$'\n\n'
    expect_arrived 3
    expect_board_after_run DONE
}

# A board that renames at once and stays on the bus.
case_renamed_at_once() {
    expect_whole_run "--answer rename" "--wait 5 --ready-file FIC1.RDY" ready_chunks DONE \
        "$took_1" "$ready_deleted" "$took_2" "$ready_deleted" "$took_3" "$ready_deleted"
}

# Runs that fail, one row each: the board's options, hexsend's options, the status, the text after
# the opening line, what the board lists once back, and the lines it logged. The folder under the
# board is left empty.
expect_failed_run() {
    local board_options=$1 options=$2 status_expected=$3 text=$4 listing=$5
    shift 5
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" $board_options || return
    # shellcheck disable=SC2086
    run $options prog.hex dest/
    expect_status "$status_expected"
    expect_output "$(opened prog.hex)"$'\n'"$text"
    expect_board_log "$@"
    # shellcheck disable=SC2086 # the listing is words
    expect_board_after_run $listing
}

bad_record_source() {
    awk 'NR == 2500 { $0 = substr($0, 1, 9) (substr($0, 10, 1) == "0" ? "1" : "0") substr($0, 11) }
        { print }' "$example" >prog.hex
}

# The first file refused (2000 records where the board takes 1999): renamed FIC1.ERR, the name
# told; or gone with FAIL.TXT, whose line is told. Nothing more is sent.
case_refused_by_rename() {
    "$real_cp" "$example" prog.hex
    expect_failed_run "--max-records 1999 --detach-ms 200 --answer rename" \
        "--wait 5 --ready-file FIC1.RDY --fail-file FIC1.ERR" 1 \
        "$(sent; refused_msg FIC1.ERR; removed; echo "[rm]")"$'\n' FIC1.ERR \
        "take fic1.hex 2000 - refused: 2000 records, more than 1999" "${back[@]}"
    expect_arrived 1
}

case_refused_by_fail_txt() {
    "$real_cp" "$example" prog.hex
    expect_failed_run "--max-records 1999 --detach-ms 200 --answer gone" \
        "--wait 5 --fail-file FAIL.TXT" 1 \
        "$(sent; refused_msg "2000 records, more than 1999"; removed)"$'\n' FAIL.TXT \
        "take fic1.hex 2000 - refused: 2000 records, more than 1999" "${back[@]}"
    expect_arrived 1
}

# A bad record in the second file: the first is taken, the second renamed FIC1.ERR; the other of
# the two fail files given is not there.
case_second_file_refused_by_rename() {
    bad_record_source
    expect_failed_run "--detach-ms 200 --answer rename $removed" \
        "--wait 5 --ready-file FIC1.RDY --fail-file FIC1.NOT --fail-file FIC1.ERR" 1 \
        "$(ready_chunks 1; sent; refused_msg FIC1.ERR; removed; echo "[rm]")"$'\n' FIC1.ERR \
        "$took_1" "${back[@]}" "$ready_deleted" \
        "take fic1.hex 2000 0x00007cf0-0x00009c1f refused: line 500: bad checksum" "${back[@]}"
    expect_arrived 2
}

# No answer within the time given: a board that never comes back after its second file (at a
# fixed mount point, and with its folder gone), and one that keeps the file it took.
case_never_comes_back() {
    "$real_cp" "$example" prog.hex
    expect_failed_run "--detach-ms 200 --answer gone --stay-away-after 2" "--wait 1" 1 \
        "$(chunks 1; sent; silent_msg 1 dest/; removed)"$'\n' away \
        "$took_1" "${back[@]}" "$took_2" away
}

case_never_comes_back_and_its_folder_gone() {
    "$real_cp" "$example" prog.hex
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" --detach-ms 200 --answer gone --stay-away-after 2 $removed || return
    run --wait 1 prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 1; sent; silent_msg 1 dest/; removed)"$'\n'
    [ -e "$dest" ] && fail "the folder is there"
    expect_board_log "$took_1" "${back[@]}" "$took_2" away
    expect_board_after_run away
}

case_board_that_keeps_the_file() {
    "$real_cp" "$example" prog.hex
    expect_failed_run "" "--wait 1" 1 "$(sent; silent_msg 1 dest/; removed)"$'\n' "" \
        "$took_1" "$deleted"
}

# A ready file left by an earlier run (the board renamed the first chunk, copied by hand) is
# removed before the first chunk: the board's log shows it deleted before the run's first file.
case_leftover_ready_file_removed_first() {
    "$real_cp" "$example" prog.hex
    mount_board "$dest" --answer rename || return
    head -n 2000 "$example" >"$dest/fic1.hex"
    expect_board_holds FIC1.RDY
    run --wait 5 --ready-file FIC1.RDY prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; removed; ready_chunks 3)"$'\n\n'
    expect_board_log "$took_1" "$ready_deleted" "$took_1" "$ready_deleted" "$took_2" \
        "$ready_deleted" "$took_3" "$ready_deleted"
    expect_board_after_run DONE
}

# A board plugged in after the start: its folder made half a second after hexsend starts (bare for
# 300 ms, where nothing may be sent), then the board mounted on it.
case_board_plugged_in_after_the_start() {
    "$real_cp" "$example" prog.hex
    rmdir "$dest"
    start_run --wait 5 prog.hex dest/
    sleep 0.5
    mkdir "$dest"
    sleep 0.3
    [ -z "$(ls -A "$dest")" ] || fail "the bare folder was written to: $(ls -A "$dest")"
    mount_board "$dest" --detach-ms 200 --answer gone
    finish_run
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
    expect_board_log "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
    expect_board_after_run DONE
}

# Six boards in one gang run, each dropping off after every file, two of them failing: b1 renames
# its first file FIC1.ERR, b3 never comes back after its second file. Each is told as it fails and
# gets nothing more; the other four are sent the image whole. The summary names each board.
case_gang_of_six_two_failing() {
    "$real_cp" "$example" prog.hex
    "$real_rm" "$case_dir/bin/cp" "$case_dir/bin/rm"
    local faults=("" "--max-records 1999" "$removed" "--stay-away-after 2" "$removed" "")
    local prefixes=() i
    for i in "${!faults[@]}"; do
        # shellcheck disable=SC2086 # the faults are words
        mount_board "$work/b$i" --detach-ms 200 --answer rename ${faults[i]} || return
        prefixes+=("b$i/")
    done
    run --gang --wait 1 --ready-file FIC1.RDY --fail-file FIC1.ERR prog.hex "${prefixes[@]}"
    expect_status 1
    expect_output "$(opened prog.hex; printf 'envoi de fichier\nattente fin de transfert\n'
        printf 'Echec signale par la carte b1/ : FIC1.ERR\n'
        printf 'effacement de fichier\nenvoi de fichier\nattente fin de transfert\n'
        silent_msg 1 b3/
        printf 'effacement de fichier\n'; gang_chunks 1
        gang_summary 4 b0/:ok "b1/:echec au morceau 1" b2/:ok "b3/:echec au morceau 2" b4/:ok \
            b5/:ok)"$'\n'
    use_board 1
    expect_board_log "take fic1.hex 2000 - refused: 2000 records, more than 1999" "${back[@]}"
    expect_board_holds FIC1.ERR
    expect_no_image
    use_board 3
    expect_board_log "$took_1" "${back[@]}" "$ready_deleted" "$took_2" away
    expect_no_image
    for i in 0 2 4 5; do
        use_board "$i"
        expect_board_log "$took_1" "${back[@]}" "$ready_deleted" "$took_2" "${back[@]}" \
            "$ready_deleted" "$took_3" "${back[@]}" "$ready_deleted"
        expect_board_holds DONE
        expect_image_of "$example"
    done
}

run_cases detach_without_wait detach_and_folder_removed_without_wait wait_through_detaches \
    wait_through_detaches_with_the_folder_removed wait_for_the_ready_file \
    wait_for_the_ready_file_in_lower_case wait_for_the_ready_file_with_the_folder_removed_at_once \
    renamed_without_ready_file renamed_at_once refused_by_rename refused_by_fail_txt \
    second_file_refused_by_rename never_comes_back never_comes_back_and_its_folder_gone \
    board_that_keeps_the_file leftover_ready_file_removed_first board_plugged_in_after_the_start \
    gang_of_six_two_failing
