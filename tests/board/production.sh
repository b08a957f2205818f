#!/usr/bin/env bash
# A production line against simulated boards: chunks a board refused sent again (--retry), through
# its drops off the bus too, and the boards swapped between batches (--batch). Standard output is
# compared byte for byte; the board's image, log and listing tell what reached it. Skipped (status
# 77) on a machine without /dev/fuse.
# Usage: production.sh HEXSEND HEXGEN BOARD
set -u
if [ ! -c /dev/fuse ]; then
    echo "production line suite skipped: this machine has no /dev/fuse"
    exit 77
fi

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$1" "$2"
# shellcheck source=tests/board/board.sh
. "$(dirname "${BASH_SOURCE[0]}")/board.sh" "$3"
# shellcheck source=tests/e2e/batches.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/batches.sh"

run() { run_bounded "$@"; }

sent() { printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'; }
removed() { printf 'effacement de fichier\n[rm]\n'; }
refused_msg() { printf 'Echec signale par la carte : %s\n' "$1"; }
retry_msg() { printf 'Nouvel essai %s\n' "$1"; }
ready_chunks() { local i; for ((i = 0; i < $1; i++)); do sent; removed; echo "[rm]"; done; }

back=(away back)
timed_out="take fic1.hex 2000 - refused: The transfer timed out"
too_long="take fic1.hex 2000 - refused: 2000 records, more than 1999"
ignored="take fic1.hex 2000 - ignored"

# The board on dest/ after its run, back on the bus if it went away: it lists the files given
# and wrote the example's image if it lists DONE, none if not; the folder under it holds nothing.
expect_board_after_run() {
    wait_for_return || return
    expect_board_holds "$@"
    if [[ " $* " == *" DONE "* ]]; then expect_image_of "$example"; else expect_no_image; fi
    unmount_board
    expect_empty_dest
}

# Runs of the example to one board, one row each: the board's options, hexsend's options, the
# status, the transcript after the opening line, what the board lists at the end, the lines it
# logged.
expect_run() {
    local board_options=$1 options=$2 status_expected=$3 text=$4 listing=$5
    shift 5
    "$real_cp" "$example" prog.hex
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

# The second file refused once (the board asks for it again): sent again after the staged copy and
# the fail file are removed, then the image goes on whole. A board that stays on the bus and keeps
# the file, one that goes away with it and leaves FAIL.TXT, one that renames it FIC1.ERR.
case_retry_after_a_refusal_board_that_stays() {
    expect_run "--refuse-file 2" "--retry 2 --fail-file FAIL.TXT" 0 \
        "$(chunks 1; sent; refused_msg "The transfer timed out"; removed; echo "[rm]"
            retry_msg 1/2; chunks 2)"$'\n\n' DONE \
        "$took_1" "$deleted" "$timed_out" "$deleted" "delete FAIL.TXT" "$took_2" "$deleted" \
        "$took_3" "$deleted"
}

case_retry_after_a_refusal_through_detaches() {
    expect_run "--refuse-file 2 --detach-ms 200 --answer gone" \
        "--wait 5 --retry 2 --fail-file FAIL.TXT" 0 \
        "$(chunks 1; sent; refused_msg "The transfer timed out"; removed; echo "[rm]"
            retry_msg 1/2; chunks 2)"$'\n\n' DONE \
        "$took_1" "${back[@]}" "$timed_out" "${back[@]}" "delete FAIL.TXT" "$took_2" \
        "${back[@]}" "$took_3" "${back[@]}"
}

case_retry_after_a_rename_through_detaches() {
    expect_run "--refuse-file 2 --detach-ms 200 --answer rename" \
        "--wait 5 --retry 2 --ready-file FIC1.RDY --fail-file FIC1.ERR" 0 \
        "$(ready_chunks 1; sent; refused_msg FIC1.ERR; removed; echo "[rm]"; echo "[rm]"
            retry_msg 1/2; ready_chunks 2)"$'\n\n' DONE \
        "$took_1" "${back[@]}" "delete FIC1.RDY" "$timed_out" "${back[@]}" "delete FIC1.ERR" \
        "$took_2" "${back[@]}" "delete FIC1.RDY" "$took_3" "${back[@]}" "delete FIC1.RDY"
}

# A board that refuses every full chunk (it takes 1999 records) takes nothing more once it refused
# one, and renames each file it is given FIC1.ERR: refused three times with --retry 2, status 1,
# nothing sent after the last, FIC1.ERR left. On the bus, and dropping off it.
case_refused_more_than_retry_allows() {
    local detach
    for detach in "" "--detach-ms 200"; do
        local away=()
        [ -z "$detach" ] || away=("${back[@]}")
        expect_run "--max-records 1999 --answer rename $detach" \
            "--wait 5 --retry 2 --ready-file FIC1.RDY --fail-file FIC1.ERR" 1 \
            "$(sent; refused_msg FIC1.ERR; removed; echo "[rm]"; echo "[rm]"; retry_msg 1/2
                sent; refused_msg FIC1.ERR; removed; echo "[rm]"; echo "[rm]"; retry_msg 2/2
                sent; refused_msg FIC1.ERR; removed; echo "[rm]")"$'\n' FIC1.ERR \
            "$too_long" "${away[@]}" "delete FIC1.ERR" "$ignored" "${away[@]}" "delete FIC1.ERR" \
            "$ignored" "${away[@]}"
        expect_arrived 3
        "$real_rm" -f "$arrived"/*
    done
}

# FAIL.TXT can't be removed: on a board that stays, it would be read again, so the board fails as
# without --retry (status 1, nothing sent again). A board that drops off after each file and is
# waited for answers once seen away and back: the FAIL.TXT it kept until then is no refusal of the
# file sent again, which it takes (and FAIL.TXT goes with it).
case_fail_file_that_cannot_be_removed() {
    expect_run "--refuse-file 2 --keep-fail-file" "--retry 2 --fail-file FAIL.TXT" 1 \
        "$(chunks 1; sent; refused_msg "The transfer timed out"; removed; echo "[rm]")"$'\n' \
        "FAIL.TXT" "$took_1" "$deleted" "$timed_out" "$deleted"
    expect_arrived 2
}

case_fail_file_that_cannot_be_removed_through_detaches() {
    expect_run "--refuse-file 2 --keep-fail-file --detach-ms 200 --answer gone" \
        "--wait 5 --retry 2 --fail-file FAIL.TXT" 0 \
        "$(chunks 1; sent; refused_msg "The transfer timed out"; removed; echo "[rm]"
            retry_msg 1/2; chunks 2)"$'\n\n' DONE \
        "$took_1" "${back[@]}" "$timed_out" "${back[@]}" "$took_2" "${back[@]}" "$took_3" \
        "${back[@]}"
    expect_arrived 4
}

# A gang of three, b1 refusing its second file once: it alone is sent the chunk again (one send
# step), the others wait; all three are programmed.
case_gang_one_board_retries() {
    "$real_cp" "$example" prog.hex
    "$real_rm" "$case_dir/bin/cp" "$case_dir/bin/rm"
    local faults=("" "--refuse-file 2" "") i
    for i in "${!faults[@]}"; do
        # shellcheck disable=SC2086 # the faults are words
        mount_board "$work/b$i" ${faults[i]} || return
    done
    run --gang --retry 2 --fail-file FAIL.TXT prog.hex b0/ b1/ b2/
    expect_status 0
    expect_output "$(opened prog.hex; gang_chunks 1
        printf 'envoi de fichier\nattente fin de transfert\n'
        echo "Echec signale par la carte b1/ : The transfer timed out"
        echo "effacement de fichier"; echo "Nouvel essai 1/2 : b1/"; gang_chunks 2
        gang_summary 3 b0/:ok b1/:ok b2/:ok)"$'\n\n'
    use_board 1
    expect_board_log "$took_1" "$deleted" "$timed_out" "$deleted" "delete FAIL.TXT" "$took_2" \
        "$deleted" "$took_3" "$deleted"
    for i in 0 1 2; do
        use_board "$i"
        expect_image_of "$example"
        expect_board_holds DONE
    done
    for i in 0 2; do
        use_board "$i"
        expect_board_log "$took_1" "$deleted" "$took_2" "$deleted" "$took_3" "$deleted"
    done
}

# Between two batches the board programmed is unplugged and a fresh one (a new image) mounted on
# the same folder: the next batch is answered once the swap is done, the last by the end of input.
# The boards drop off the bus after each file; the second refuses its first file once, and is
# retried.
swaps=("--detach-ms 200 --answer gone" "--refuse-file 1 --detach-ms 200 --answer gone"
    "--detach-ms 200 --answer gone")
swap_board() {
    expect_image_of "$example"
    expect_board_log "${batch_logs[$1 - 1]}"
    unmount_board
    answer=EOF
    [ "$1" -lt "${#swaps[@]}" ] || return 0
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" ${swaps[$1]} && answer=""
}

case_batches_with_the_boards_swapped() {
    "$real_cp" "$example" prog.hex
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" ${swaps[0]} || return
    local whole
    whole=$(printf '%s\n' "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}")
    batch_logs=("$whole" "$(printf '%s\n' "$timed_out" "${back[@]}" "delete FAIL.TXT")"$'\n'"$whole"
        "$whole")
    run_batches swap_board env ARRIVED="$arrived" PATH="$case_dir/bin:$PATH" timeout -k 5 60 \
        "$hexsend" --batch --wait 5 --retry 1 --fail-file FAIL.TXT prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3; batch_line 1 1 1
        opened prog.hex; sent; refused_msg "The transfer timed out"; removed; echo "[rm]"
        retry_msg 1/1; chunks 3; batch_line 2 1 1
        opened prog.hex; chunks 3; batch_line 3 1 1; total_line 3 3 3)"$'\n\n'
    [ "$(grep -c "^$prompt" "$case_dir/err")" -eq 3 ] || fail "not three prompts: $(cat "$case_dir/err")"
}

# The source changed after the first batch (one record's data, its size the same): the second
# stops before anything reaches the fresh board, with the total of the first.
change_the_source() {
    unmount_board
    mount_board "$dest" && answer=""
    # (Written over in place: the same file, its size the same.)
    awk 'NR == 1000 { $0 = substr($0, 1, 9) (substr($0, 10, 1) == "0" ? "1" : "0") substr($0, 11) }
        { print }' prog.hex >changed.hex
    cat changed.hex >prog.hex
}

case_source_changed_between_batches() {
    "$real_cp" "$example" prog.hex
    mount_board "$dest" || return
    run_batches change_the_source env ARRIVED="$arrived" PATH="$case_dir/bin:$PATH" \
        timeout -k 5 60 "$hexsend" --batch prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 3; batch_line 1 1 1)
Le fichier source a change depuis le lot 1
$(total_line 1 1 1)
"
    cmp -s prog.hex "$example" && fail "the source did not change"
    expect_board_log
    expect_board_after_run
}

run_cases retry_after_a_refusal_board_that_stays retry_after_a_refusal_through_detaches \
    retry_after_a_rename_through_detaches refused_more_than_retry_allows \
    fail_file_that_cannot_be_removed fail_file_that_cannot_be_removed_through_detaches \
    gang_one_board_retries batches_with_the_boards_swapped source_changed_between_batches
