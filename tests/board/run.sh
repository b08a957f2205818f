#!/usr/bin/env bash
# End-to-end cases against the simulated board: the real hexsend sends through /bin/sh, cp, rm and
# sync to a FUSE drive that programs every file it is given, with the board's faults chosen at
# mount. Standard output is compared byte for byte; the board's flash image, log and listing tell
# what reached it. Skipped (status 77) on a machine without /dev/fuse.
# Usage: run.sh HEXSEND HEXGEN BOARD
set -u
if [ ! -c /dev/fuse ]; then
    echo "board suite skipped: this machine has no /dev/fuse"
    exit 77
fi

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$1" "$2"
# shellcheck source=tests/board/board.sh
. "$(dirname "${BASH_SOURCE[0]}")/board.sh" "$3"

make_objcopy_image "$root" || {
    echo "run.sh: objcopy did not make the image the cases need"
    exit 1
}

sent=$'\n\n'
send_failed=$'\nEchec de l\'envoi, transfert interrompu\n'

# Mounts a fresh board on dest/ with the options that follow the source $1, and sends the source
# (as prog.hex in the working folder) there.
send_to_board() {
    "$real_cp" "$1" "$work/prog.hex"
    shift
    mount_board "$dest" "$@" && run prog.hex dest/
}

# Both images reach the board whole, 2000 records at most per file, the files in order.
case_whole_images() {
    local source
    for source in "$example" "$root/firmware.hex"; do
        "$real_rm" -f "$arrived"/*
        send_to_board "$source"
        expect_status 0
        expect_output "$(opened prog.hex; chunks $((($(wc -l <"$source") + 1999) / 2000)))$sent"
        expect_image_of "$source"
        expect_log_of_whole_run "$source"
        expect_board_holds DONE
        tr -d '\r' <"$source" >prog.lf
        expect_chunks_of prog.lf
        unmount_board
    done
}

# Once it has written an image the board starts a new one: a second run on the same mount leaves
# the image of its own source alone.
case_second_image_on_the_same_mount() {
    send_to_board "$root/firmware.hex"
    "$real_cp" "$example" prog.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)$sent"
    expect_image_of "$example"
    expect_board_holds DONE
    [ "$(tail -n 6 "$case_dir/board.log")" = "$(printf '%s\n' "$took_1" "$deleted" "$took_2" \
        "$deleted" "$took_3" "$deleted")" ] || fail "the second run's log: $(tail -n 6 "$case_dir/board.log")"
}

# A run interrupted while it deleted its first chunk leaves that chunk on the board; the next run
# deletes it before it sends anything.
case_leftover_staged_copy_removed_first() {
    "$real_cp" "$example" prog.hex
    mount_board "$dest" || return
    INTERRUPT=rm run prog.hex dest/
    expect_status 130
    expect_output "$(opened prog.hex; sent_and_removed)"$'\nTransfert interrompu\n'
    expect_board_holds fic1.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; leftover_removed; chunks 3)$sent"
    expect_board_log "$took_1" "$deleted" "$took_1" "$deleted" "$took_2" "$deleted" "$took_3" \
        "$deleted"
    expect_image_of "$example"
    expect_board_holds DONE
}

# A board mounted with the options $1 is sent the source $2: hexsend ends with the status $3 after
# $4 chunks and the text $5, the board then lists $6 ("unplugged": it answers no more) and its log
# holds the lines that follow. A board that lists FAIL.TXT gives in it the reason it logged; one
# that lists DONE wrote the source's image, and no other wrote any.
# Usage: expect_fault OPTIONS SOURCE STATUS CHUNKS TEXT LISTING LOG_LINE...
expect_fault() {
    local options=$1 source=$2 status_expected=$3 chunks_sent=$4 text=$5 listing=$6
    shift 6
    # shellcheck disable=SC2086 # the options are words
    send_to_board "$source" $options
    expect_status "$status_expected"
    expect_output "$(opened prog.hex; chunks "$chunks_sent")$text"
    expect_arrived "$chunks_sent"
    expect_board_log "$@"
    case $listing in
    unplugged) expect_board_unplugged ;;
    FAIL.TXT)
        expect_board_holds FAIL.TXT
        expect_text "$dest/FAIL.TXT" FAIL.TXT "$(sed -n 's/.* refused: //p' "$case_dir/board.log")"$'\n'
        ;;
    *) expect_board_holds $listing ;;
    esac
    if [ "$listing" = DONE ]; then expect_image_of "$source"; else expect_no_image; fi
}

# The faults a board can show, one case each. Without a way to hear of them, hexsend takes a
# refused file for a copy that went through.
case_too_many_records() {
    expect_fault "--max-records 1999" "$example" 0 3 "$sent" FAIL.TXT \
        "take fic1.hex 2000 - refused: 2000 records, more than 1999" "$deleted" \
        "take fic1.hex 2000 - ignored" "$deleted" "take fic1.hex 993 - ignored" "$deleted"
}

# The 2500th record has a wrong checksum: the board programs the second file up to it and refuses
# it; once mounted again it takes the image whole.
case_bad_record() {
    awk 'NR == 2500 { $0 = substr($0, 1, 9) (substr($0, 10, 1) == "0" ? "1" : "0") substr($0, 11) }
        { print }' "$example" >"$case_dir/bad.hex"
    expect_fault "" "$case_dir/bad.hex" 0 3 "$sent" FAIL.TXT "$took_1" "$deleted" \
        "take fic1.hex 2000 0x00007cf0-0x00009c1f refused: line 500: bad checksum" "$deleted" \
        "take fic1.hex 993 - ignored" "$deleted"
    unmount_board
    send_to_board "$example"
    expect_status 0
    expect_image_of "$example"
}

# Programming takes 300 ms per file: each copy waits for it, so each file is taken before it is
# deleted, and whole.
case_slow_programming() {
    expect_fault "--program-ms 300" "$example" 0 3 "$sent" DONE "$took_1" "$deleted" "$took_2" \
        "$deleted" "$took_3" "$deleted"
}

# Pulled out once it has taken the second file: the sync after that copy fails, and the third
# chunk is never sent.
case_unplugged_after_the_second_file() {
    expect_fault "--unplug-after 2" "$example" 1 2 "$send_failed" unplugged "$took_1" "$deleted" \
        "$took_2"
}

# Full after 100000 bytes: the second chunk (88000 bytes, as the first) does not fit.
case_no_space_left() {
    expect_fault "--no-space-after 100000" "$example" 1 2 "$send_failed" "" "$took_1" "$deleted" \
        "take fic1.hex 0 - write-failed" "$deleted"
}

# The second write fails: each chunk of the example goes in one write, so the second chunk's.
case_write_error() {
    expect_fault "--eio-at 2" "$example" 1 2 "$send_failed" "" "$took_1" "$deleted" \
        "take fic1.hex 0 - write-failed" "$deleted"
}

case_read_only() {
    expect_fault "--read-only" "$example" 1 1 "$send_failed" ""
}

# With --fail-file, hexsend reads the board's FAIL.TXT after each copy: the refused chunk's copy is
# deleted, nothing more is sent, and the status is 1. A FAIL.TXT still there at the next run stops
# it before anything is sent.
refused_chunk() {
    printf 'envoi de fichier\nattente fin de transfert\n[cp]\nEchec signale par la carte : %s\neffacement de fichier\n[rm]\n' "$1"
}

case_fail_file_too_many_records() {
    "$real_cp" "$example" prog.hex
    mount_board "$dest" --max-records 1999 || return
    run --fail-file FAIL.TXT prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)"$'\n'"$(refused_chunk "2000 records, more than 1999")"$'\n'
    expect_arrived 1
    expect_board_log "take fic1.hex 2000 - refused: 2000 records, more than 1999" "$deleted"
    expect_board_holds FAIL.TXT
    run --fail-file FAIL.TXT prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)"$'\nEchec signale par la carte : 2000 records, more than 1999\n'
    expect_arrived 1
    expect_no_image
}

case_fail_file_bad_record() {
    awk 'NR == 2500 { $0 = substr($0, 1, 9) (substr($0, 10, 1) == "0" ? "1" : "0") substr($0, 11) }
        { print }' "$example" >prog.hex
    mount_board "$dest" || return
    run --fail-file FAIL.TXT prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 1)"$'\n'"$(refused_chunk "line 500: bad checksum")"$'\n'
    expect_arrived 2
    expect_board_log "$took_1" "$deleted" \
        "take fic1.hex 2000 0x00007cf0-0x00009c1f refused: line 500: bad checksum" "$deleted"
    expect_board_holds FAIL.TXT
}

case_fail_file_on_a_board_that_takes_everything() {
    "$real_cp" "$example" prog.hex
    mount_board "$dest" || return
    run --fail-file FAIL.TXT prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)$sent"
    expect_image_of "$example"
    expect_board_holds DONE
}

# Mounts a board on b0/, b1/... in the working folder for each word that follows, its faults (""
# for none), and leaves the prefixes in $prefixes. The stand-ins of cp and rm go: commands run at
# once would race on their count of the chunks, and the boards' logs tell what each one got.
mount_gang() {
    "$real_rm" "$case_dir/bin/cp" "$case_dir/bin/rm"
    prefixes=()
    local faults
    for faults in "$@"; do
        # shellcheck disable=SC2086 # the faults are words
        mount_board "$work/b${#prefixes[@]}" $faults || return
        prefixes+=("b${#prefixes[@]}/")
    done
}

# Six boards in one gang run with --fail-file: the first pulled out once it has taken its second
# file, the second refusing the first file (2000 records), the third read-only, three healthy. Each
# failure is told as it happens, the board gets nothing more, and the others go on to the end; the
# summary names each board in the order given, with the chunk it failed at.
case_gang_of_six_three_failing() {
    "$real_cp" "$example" prog.hex
    mount_gang "--unplug-after 2" "--max-records 1999" --read-only "" "" "" || return
    run --gang --fail-file FAIL.TXT prog.hex "${prefixes[@]}"
    expect_status 1
    expect_output "$(opened prog.hex; printf 'envoi de fichier\nattente fin de transfert\n'
        printf "Echec de l'envoi vers b2/\n"
        printf 'Echec signale par la carte b1/ : 2000 records, more than 1999\n'
        printf 'effacement de fichier\nenvoi de fichier\nattente fin de transfert\n'
        printf "Echec de l'envoi vers b0/\n"
        printf 'effacement de fichier\n'; gang_chunks 1
        gang_summary 3 "b0/:echec au morceau 2" "b1/:echec au morceau 1" "b2/:echec au morceau 1" \
            b3/:ok b4/:ok b5/:ok)"$'\n'
    # What the interpreters said is about the two boards whose copy failed, and nothing else.
    grep -v -e "'b0/" -e "'b2/" "$case_dir/err" && fail "the interpreters complained of another board"
    use_board 0
    expect_board_log "$took_1" "$deleted" "$took_2"
    expect_board_unplugged
    expect_no_image
    use_board 1
    expect_board_log "take fic1.hex 2000 - refused: 2000 records, more than 1999" "$deleted"
    expect_board_holds FAIL.TXT
    expect_no_image
    use_board 2
    expect_board_log
    expect_board_holds
    expect_no_image
    local i
    for i in 3 4 5; do
        use_board "$i"
        expect_board_log "$took_1" "$deleted" "$took_2" "$deleted" "$took_3" "$deleted"
        expect_board_holds DONE
        expect_image_of "$example"
    done
}

# Six healthy boards get the toolchain's image whole, each chunk in order, from one gang run.
case_gang_of_six_healthy() {
    "$real_cp" "$root/firmware.hex" prog.hex
    mount_gang "" "" "" "" "" "" || return
    run --gang prog.hex "${prefixes[@]}"
    expect_status 0
    local i results=()
    for i in "${!prefixes[@]}"; do results+=("${prefixes[i]}:ok"); done
    expect_output "$(opened prog.hex; gang_chunks $((($(wc -l <prog.hex) + 1999) / 2000))
        gang_summary 6 "${results[@]}")"$'\n\n'
    expect_text "$case_dir/err" "standard error" ""
    for i in "${!prefixes[@]}"; do
        use_board "$i"
        expect_image_of prog.hex
        expect_log_of_whole_run prog.hex
        expect_board_holds DONE
    done
}

# --check of a large image on a slow disk (a board whose every read takes 50 ms, some 10 s for the
# whole image): the progress line tells the check's share while it reads, and a SIGTERM a second
# into it is heard at once (within 3 s; a read of the disk at a time): the run stops before
# anything is sent, logs its board interrupted, and ends by the signal.
case_a_stop_during_the_check_of_a_slow_disk() {
    mount_board "$case_dir/disk" --read-ms 50 || return
    "$hexgen" --records 500000 >"$case_dir/disk/big.hex"
    local image=$case_dir/disk/big.hex started
    start_run --check --progress --log log.csv "$image" dest/
    for ((i = 0; i < 100; i++)); do
        grep -qE "verification \| [0-9]+ %" "$case_dir/err" && break
        sleep 0.1
    done
    sleep 1
    kill -TERM "$pid"
    started=$SECONDS
    finish_run
    [ $((SECONDS - started)) -le 3 ] || fail "hexsend ended $((SECONDS - started)) s after the signal"
    expect_status 143
    expect_output "$(opened "$image")"$'\nTransfert interrompu\n'
    grep -qE "verification \| [0-9]+ %" "$case_dir/err" || fail "no progress line for the check"
    grep -qE "^[^,]*,1,dest/,interrompu,0,0,0,[0-9.]*,$image,"$'\r$' log.csv ||
        fail "the log holds $(cat log.csv)"
    expect_empty_dest
    unmount_board
}

# Three boards in one gang with serial numbers: each board's flash holds the image with its own
# number (across records 2000 and 2001, in two chunks), the numbers following each other in the
# order of the boards, as srec_cat makes the image with those bytes put in.
case_gang_with_serial_numbers() {
    "$real_cp" "$example" prog.hex
    printf '0x01020304\n' >numbers
    mount_gang "" "" "" || return
    run --gang --serial 0x7CEE,4,be --serial-file numbers prog.hex "${prefixes[@]}"
    expect_status 0
    expect_output "$(opened prog.hex; printf 'Numero de serie %s : %s\n' 16909060 b0/ 16909061 b1/ 16909062 b2/
        gang_chunks 3; gang_summary 3 b0/:ok b1/:ok b2/:ok)"$'\n\n'
    expect_text numbers "the file of numbers" $'0x01020307\n' # its width kept
    local i
    for i in 0 1 2; do
        srec_cat prog.hex -Intel -exclude 0x7CEE 0x7CF2 -generate 0x7CEE 0x7CF2 -repeat-data 1 2 3 $((4 + i)) \
            -o "$case_dir/numbered-$i.hex" -Intel
        use_board "$i"
        expect_image_of "$case_dir/numbered-$i.hex"
        expect_log_of_whole_run prog.hex
        expect_board_holds DONE
    done
}

run_cases whole_images second_image_on_the_same_mount leftover_staged_copy_removed_first too_many_records bad_record \
    slow_programming unplugged_after_the_second_file no_space_left write_error read_only \
    fail_file_too_many_records fail_file_bad_record fail_file_on_a_board_that_takes_everything \
    gang_of_six_three_failing gang_of_six_healthy gang_with_serial_numbers a_stop_during_the_check_of_a_slow_disk
