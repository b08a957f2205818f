#!/usr/bin/env bash
# The board cases for hexsend.exe under Wine: drive X: is the simulated board's mount, so Wine's
# cmd carries out the real copy and del lines on it. Standard output is compared byte for byte,
# CR LF line ends included. Skipped (status 77) on a machine without /dev/fuse.
# Usage: wine.sh WINE HEXSEND_EXE BOARD   (BOARD: the native board, from the default build)
set -u
if [ ! -c /dev/fuse ]; then
    echo "board suite under Wine skipped: this machine has no /dev/fuse"
    exit 77
fi
[ -x "$3" ] || {
    echo "wine.sh: no board at $3 (build the default preset first)"
    exit 1
}

wine=$1
hexsend=$(realpath "$2")
root=$(mktemp -d)
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
# shellcheck source=tests/board/board.sh
. "$(dirname "${BASH_SOURCE[0]}")/board.sh" "$3"
# Drive X: is the board's mount: each case mounts its board on $dest.
# shellcheck source=tests/e2e/wine_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/wine_lib.sh" unmount_all_and_remove s t

make_objcopy_image "$root" || {
    echo "wine.sh: objcopy did not make the image the cases need"
    exit 1
}

run() { wine_run "$hexsend" "$@"; }
read_log=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../e2e/run_log.py

# Mounts a fresh board on X: with the options that follow the source $1, and sends the source (as
# prog.hex in the working folder) there.
send_to_board() {
    cp "$1" "$work/prog.hex"
    shift
    mount_board "$dest" "$@" && run prog.hex 'X:\'
}

case_whole_images() {
    local source
    for source in "$example" "$root/firmware.hex"; do
        send_to_board "$source"
        expect_status 0
        sent_lines prog.hex $((($(wc -l <"$source") + 1999) / 2000))
        expect_lines "${lines[@]}" ""
        expect_text "$case_dir/err" "standard error" ""
        expect_image_of "$source"
        expect_log_of_whole_run "$source"
        expect_board_holds DONE
        unmount_board
    done
}

# The first chunk, left on the board by an earlier run, is deleted before anything is sent.
case_leftover_staged_copy_removed_first() {
    mount_board "$dest" || return
    head -n 2000 "$example" >"$dest/fic1.hex"
    cp "$example" prog.hex
    run prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[0]}" "effacement de fichier" "${lines[@]:1}" ""
    expect_board_log "$took_1" "$deleted" "$took_1" "$deleted" "$took_2" "$deleted" "$took_3" \
        "$deleted"
    expect_image_of "$example"
    expect_board_holds DONE
}

# Without a way to hear of it, hexsend.exe takes a refused file for a copy that went through.
case_too_many_records() {
    send_to_board "$example" --max-records 1999
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" ""
    expect_board_holds FAIL.TXT
    expect_text "$dest/FAIL.TXT" FAIL.TXT $'2000 records, more than 1999\n'
    expect_no_image
}

# Pulled out once it has taken the second file: X: no longer lists after that copy, so the board
# is told gone; the del of that copy still runs (and fails), and nothing more is sent.
case_unplugged_after_the_second_file() {
    send_to_board "$example" --unplug-after 2
    expect_status 1
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" "envoi de fichier" "attente fin de transfert" \
        'La destination a disparu : X:\' "effacement de fichier"
    expect_board_log "$took_1" "$deleted" "$took_2"
    expect_board_unplugged
    expect_no_image
}

# With --fail-file, hexsend.exe reads the board's FAIL.TXT after the copy: the refused chunk's copy
# is deleted and nothing more is sent; the next run stops before anything is sent.
case_fail_file() {
    cp "$example" prog.hex
    mount_board "$dest" --max-records 1999 || return
    run --fail-file FAIL.TXT prog.hex 'X:\'
    expect_status 1
    expect_lines "Ouverture de prog.hex reussie" "envoi de fichier" "attente fin de transfert" \
        "Echec signale par la carte : 2000 records, more than 1999" "effacement de fichier"
    expect_board_log "take fic1.hex 2000 - refused: 2000 records, more than 1999" "$deleted"
    run --fail-file FAIL.TXT prog.hex 'X:\'
    expect_status 1
    expect_lines "Ouverture de prog.hex reussie" \
        "Echec signale par la carte : 2000 records, more than 1999"
    expect_board_holds FAIL.TXT
    expect_no_image
}

# Three boards on X:, Y: and W: in one gang run, the one on Y: pulled out once it has taken its
# second file: Y: is told gone after that copy, so it drops out at the second chunk (its del still
# runs); the two others get the image whole.
case_gang_of_three_one_unplugged() {
    cp "$example" prog.hex
    mount_board "$dest" || return
    mount_board "$case_dir/board-y" --unplug-after 2 || return
    mount_board "$case_dir/board-w" || return
    map_drive y "$case_dir/board-y"
    map_drive w "$case_dir/board-w"
    run --gang prog.hex 'X:\' 'Y:\' 'W:\'
    expect_status 1
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" "envoi de fichier" "attente fin de transfert" \
        'La destination a disparu : Y:\' "effacement de fichier" "envoi de fichier" \
        "attente fin de transfert" "effacement de fichier" "Bilan : 2 cartes sur 3 programmees" \
        'X:\ : ok' 'Y:\ : echec au morceau 2' 'W:\ : ok'
    local board
    for board in 0 2; do
        use_board "$board"
        expect_board_log "$took_1" "$deleted" "$took_2" "$deleted" "$took_3" "$deleted"
        expect_image_of "$example"
        expect_board_holds DONE
    done
    use_board 1
    expect_board_log "$took_1" "$deleted" "$took_2"
    expect_board_unplugged
    expect_no_image
}

# Boards that drop off the bus after each file. Under Wine drive X: keeps its volume serial number
# when the board is unmounted from its folder; only the folder's attributes change (0x410 while
# mounted, 0x10 bare), and a folder removed gives "path not found".
removed="--remove-mount-point --remove-after-ms 100"
back=(away back)

# Without --wait, a board that drops off after the first file (for 3 s, longer than the case):
# X:'s folder is found bare after the copy; the del still runs, and nothing is left in the folder.
case_detach_without_wait() {
    cp "$example" prog.hex
    mount_board "$dest" --detach-ms 3000 || return
    run prog.hex 'X:\'
    expect_status 1
    expect_lines "Ouverture de prog.hex reussie" "envoi de fichier" "attente fin de transfert" \
        'La destination a disparu : X:\' "effacement de fichier"
    expect_board_log "$took_1" away
    unmount_board
    [ -z "$(ls -A "$dest")" ] || fail "the bare folder holds $(ls -A "$dest")"
}

# With --wait, runs of the example to X:, one row each: the board's options, hexsend.exe's options,
# its status, the lines after the opening one, what the board lists once back ("away": it stays
# away) and its log. Nothing is left in the folder under the board.
expect_wine_run() {
    local board_options=$1 options=$2 status_expected=$3 listing=$4 i
    shift 4
    local texts=()
    while [ "$1" != -- ]; do texts+=("$1") && shift; done
    shift
    cp "$example" prog.hex
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" $board_options || return
    # shellcheck disable=SC2086
    run $options prog.hex 'X:\'
    expect_status "$status_expected"
    expect_lines "Ouverture de prog.hex reussie" "${texts[@]}"
    expect_board_log "$@"
    if [ "$listing" = away ]; then
        mountpoint -q "$dest" 2>/dev/null && fail "the board came back"
    else
        for ((i = 0; i < 100; i++)); do mountpoint -q "$dest" 2>/dev/null && break; sleep 0.05; done
        # shellcheck disable=SC2086 # the listing is words
        expect_board_holds $listing
    fi
    if [ "$listing" = DONE ]; then expect_image_of "$example"; else expect_no_image; fi
    unmount_board
    [ ! -d "$dest" ] || [ -z "$(ls -A "$dest")" ] || fail "the bare folder holds $(ls -A "$dest")"
}

case_wait_through_detaches() {
    sent_lines prog.hex 3
    expect_wine_run "--detach-ms 200 --answer gone" "--wait 5" 0 DONE "${lines[@]:1}" "" -- \
        "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
}

case_wait_through_detaches_with_the_folder_removed() {
    sent_lines prog.hex 3
    expect_wine_run "--detach-ms 200 --answer gone $removed" "--wait 5" 0 DONE "${lines[@]:1}" "" \
        -- "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
}

case_wait_for_the_ready_file() {
    sent_lines prog.hex 3
    expect_wine_run "--detach-ms 200 --answer rename" "--wait 5 --ready-file FIC1.RDY" 0 DONE \
        "${lines[@]:1}" "" -- "$took_1" "${back[@]}" "delete FIC1.RDY" "$took_2" "${back[@]}" \
        "delete FIC1.RDY" "$took_3" "${back[@]}" "delete FIC1.RDY"
}

case_refused_by_rename() {
    expect_wine_run "--max-records 1999 --detach-ms 200 --answer rename $removed" \
        "--wait 5 --ready-file FIC1.RDY --fail-file FIC1.ERR" 1 FIC1.ERR "envoi de fichier" \
        "attente fin de transfert" 'Echec signale par la carte : FIC1.ERR' \
        "effacement de fichier" -- \
        "take fic1.hex 2000 - refused: 2000 records, more than 1999" "${back[@]}"
}

case_never_comes_back() {
    sent_lines prog.hex 1
    expect_wine_run "--detach-ms 200 --answer gone --stay-away-after 2" "--wait 1" 1 away \
        "${lines[@]:1}" "envoi de fichier" "attente fin de transfert" \
        "La carte n'a pas repondu en 1 s : X:\\" "effacement de fichier" -- \
        "$took_1" "${back[@]}" "$took_2" away
}

case_never_comes_back_and_its_folder_gone() {
    sent_lines prog.hex 1
    expect_wine_run "--detach-ms 200 --answer gone --stay-away-after 2 $removed" "--wait 1" 1 \
        away "${lines[@]:1}" "envoi de fichier" "attente fin de transfert" \
        "La carte n'a pas repondu en 1 s : X:\\" "effacement de fichier" -- \
        "$took_1" "${back[@]}" "$took_2" away
}

# A board at X:\Ω\ beside a plain folder X:\O\ (what the 8-bit calls would have made of Ω), sent
# a source named beyond the code page too: the image reaches the board whole, and O stays empty.
# In a gang, X:'s board takes its file, leaves and is back while Y:'s copy still runs (a slow
# medium: 2 s a file). X: keeps its serial through it, so it is seen away only when it is looked
# at from the end of its own copy: both boards are programmed. (X: stays away 1 s, so that a cmd
# slow to end on a loaded machine does not hide its going.)
case_answer_during_another_copy() {
    cp "$example" prog.hex
    mount_board "$dest" --detach-ms 1000 --answer gone || return
    mount_board "$case_dir/board-y" --program-ms 2000 --detach-ms 600 --answer gone || return
    map_drive y "$case_dir/board-y"
    run --gang --wait 10 prog.hex 'X:\' 'Y:\'
    expect_status 0
    local chunk=("envoi de fichier" "attente fin de transfert" "effacement de fichier")
    expect_lines "Ouverture de prog.hex reussie" "${chunk[@]}" "${chunk[@]}" "${chunk[@]}" \
        "Bilan : 2 cartes sur 2 programmees" 'X:\ : ok' 'Y:\ : ok' ""
    local board
    for board in 0 1; do
        use_board "$board"
        expect_board_log "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
        expect_image_of "$example"
    done
}

case_board_in_a_folder_named_beyond_the_code_page() {
    mkdir -p "$dest/O"
    mount_board "$dest/Ω" || return
    cp "$example" "Ωprog.hex"
    run "Ωprog.hex" 'X:\Ω\'
    expect_status 0
    sent_lines "Ωprog.hex" $((($(wc -l <"$example") + 1999) / 2000))
    expect_lines "${lines[@]}" ""
    expect_image_of "$example"
    expect_log_of_whole_run "$example"
    expect_board_holds DONE
    [ -z "$(ls -A "$dest/O")" ] || fail "X:\\O\\ holds $(ls -A "$dest/O")"
}

# Stations. The board number $1 of the case is pulled out: it unmounts itself, leaving its folder
# bare (unmount_board still waits for its process, which ended).
pull_board() {
    local i
    kill -TERM "${board_pids[$1]}"
    for ((i = 0; i < 250; i++)); do
        mountpoint -q "${board_mounts[$1]}" 2>/dev/null || return 0
        sleep 0.02
    done
    fail "the board on ${board_mounts[$1]} did not unmount"
    return 1
}

# The rows of the station's journal (see run_log.py) are exactly these, each board's run having
# ended since $since.
expect_station_rows() {
    /usr/bin/python3 "$read_log" journal.csv "$since" "$(date +%s)" mark >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the journal's rows" "$(printf '%s\n' "$@")"$'\n'
}

# What a station tells on standard error of boards whose identity it can't know (every FUSE
# board): one line as each arrives.
unknown_lines() {
    local prefix
    lines=()
    for prefix in "$@"; do
        lines+=("Identite inconnue pour $prefix : un echange pendant l'envoi ne se voit pas")
    done
}

# Three boards in turn at S:, each mounted in a folder of its own that S: is then linked to, and
# S: unmapped again 1 s after the board's end (a done board left in is not programmed again); S:
# is unmapped at the start. Each board got the image whole, once; q then Enter ends the station.
case_station_boards_in_turn_at_a_mapped_letter() {
    cp "$example" prog.hex
    local i sha since
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    since=$(date +%s)
    for i in 0 1 2; do mount_board "$case_dir/socket-$i" || return; done
    rm -f "$WINEPREFIX/dosdevices/s:"
    station_start --log journal.csv prog.hex 'S:\'
    for i in 0 1 2; do
        sleep 1
        map_drive s "$case_dir/socket-$i"
        await_line "S:\\ : carte $((i + 1)) ok (3 morceaux, S s)" || break
        sleep 1
        rm -f "$WINEPREFIX/dosdevices/s:"
    done
    station_type q
    station_end
    expect_status 0
    expect_station_lines "Ouverture de prog.hex reussie" 'S:\ : carte 1 arrivee' \
        'S:\ : carte 1 ok (3 morceaux, S s)' 'S:\ : carte 2 arrivee' \
        'S:\ : carte 2 ok (3 morceaux, S s)' 'S:\ : carte 3 arrivee' \
        'S:\ : carte 3 ok (3 morceaux, S s)' "Total : 3 cartes sur 3 programmees" ""
    unknown_lines 'S:\' 'S:\' 'S:\'
    expect_errors "Station : 1 emplacement ; q puis Entree pour finir" "${lines[0]}" \
        "${lines[1]}" "${lines[2]}" "Fin demandee : 0 carte en cours"
    for i in 0 1 2; do
        use_board "$i"
        expect_log_of_whole_run "$example"
        expect_image_of "$example"
        expect_board_holds DONE
    done
    expect_station_rows "1|S:\\\\|ok||3|0|prog.hex|$sha" "2|S:\\\\|ok||3|0|prog.hex|$sha" \
        "3|S:\\\\|ok||3|0|prog.hex|$sha"
    [ ! -e fic1.morceaux ] || fail "the chunks' folder is left"
}

# Two letters, S: and T:, linked to fixed folders where boards are mounted and pulled out, with
# --wait: S:'s board goes away 2 s after each file, T:'s arrives once S:'s is taken and goes away
# 1 s: it is done first (no lockstep), and stays in while S:'s finishes (not programmed again).
# Both are pulled out; 1 s later a third board is mounted at S:, while T:'s folder stays bare (a
# bare folder is no board).
case_station_boards_at_two_letters() {
    cp "$example" prog.hex
    map_drive s "$dest"
    map_drive t "$case_dir/board-t"
    mkdir -p "$case_dir/board-t"
    station_start --wait 10 prog.hex 'S:\' 'T:\'
    sleep 1
    mount_board "$dest" --detach-ms 2000 --answer gone && await_line 'S:\ : carte 1 arrivee' &&
        mount_board "$case_dir/board-t" --detach-ms 1000 --answer gone &&
        await_line 'S:\ : carte 1 ok (3 morceaux, S s)' && use_board 1 && wait_for_return &&
        pull_board 0 && pull_board 1 && sleep 1 &&
        mount_board "$dest" --detach-ms 1000 --answer gone &&
        await_line 'S:\ : carte 3 ok (3 morceaux, S s)'
    sleep 1
    station_type "" q
    station_end
    expect_status 0
    expect_station_lines "Ouverture de prog.hex reussie" 'S:\ : carte 1 arrivee' \
        'T:\ : carte 2 arrivee' 'T:\ : carte 2 ok (3 morceaux, S s)' \
        'S:\ : carte 1 ok (3 morceaux, S s)' 'S:\ : carte 3 arrivee' \
        'S:\ : carte 3 ok (3 morceaux, S s)' "Total : 3 cartes sur 3 programmees" ""
    # (cmd's del finds no staged copy left where the board took it and went away.)
    unknown_lines 'S:\' 'T:\' 'S:\'
    crlf_text "Station : 2 emplacements ; q puis Entree pour finir" "${lines[@]}" \
        "Reponse non comprise : q puis Entree pour finir" "Fin demandee : 0 carte en cours"
    grep -avxF -e 'S:\fic1.hex: File Not Found'$'\r' -e 'T:\fic1.hex: File Not Found'$'\r' \
        "$case_dir/err" >"$case_dir/err.station"
    expect_text "$case_dir/err.station" "standard error" "$text"
    local board
    for board in 0 1 2; do
        use_board "$board"
        expect_board_log "$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}"
        expect_image_of "$example"
    done
    pull_board 2
}

# A board pulled out during its image (it stops answering once it took its second file, then it
# unmounts): its row is echec, and its socket is free again for the next board, which gets the
# image whole.
case_station_board_pulled_out_during_its_image() {
    cp "$example" prog.hex
    local sha since
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    since=$(date +%s)
    map_drive s "$dest"
    mount_board "$dest" --unplug-after 2 || return
    station_start --log journal.csv prog.hex 'S:\'
    await_line 'S:\ : carte 1 en echec au morceau 2' && pull_board 0 && sleep 1 &&
        mount_board "$dest" && await_line 'S:\ : carte 2 ok (3 morceaux, S s)'
    station_type q
    station_end
    expect_status 1
    expect_station_lines "Ouverture de prog.hex reussie" 'S:\ : carte 1 arrivee' \
        'La destination a disparu : S:\' 'S:\ : carte 1 en echec au morceau 2' \
        'S:\ : carte 2 arrivee' 'S:\ : carte 2 ok (3 morceaux, S s)' \
        "Total : 1 carte sur 2 programmee"
    unknown_lines 'S:\' 'S:\'
    expect_errors "Station : 1 emplacement ; q puis Entree pour finir" "${lines[0]}" \
        'S:\fic1.hex: File Not Found' "${lines[1]}" "Fin demandee : 0 carte en cours"
    use_board 0
    expect_board_log "$took_1" "$deleted" "$took_2"
    expect_no_image
    use_board 1
    expect_log_of_whole_run "$example"
    expect_image_of "$example"
    expect_station_rows "1|S:\\\\|echec|2|1|0|prog.hex|$sha" "2|S:\\\\|ok||3|0|prog.hex|$sha"
    pull_board 1
}

run_cases whole_images board_in_a_folder_named_beyond_the_code_page answer_during_another_copy \
    leftover_staged_copy_removed_first too_many_records \
    unplugged_after_the_second_file fail_file gang_of_three_one_unplugged detach_without_wait \
    wait_through_detaches wait_through_detaches_with_the_folder_removed wait_for_the_ready_file \
    refused_by_rename never_comes_back never_comes_back_and_its_folder_gone \
    station_boards_in_turn_at_a_mapped_letter station_boards_at_two_letters \
    station_board_pulled_out_during_its_image
