#!/usr/bin/env bash
# A station (--station) against simulated boards mounted and unmounted at fixed mount points, its
# sockets: boards one after another, two boards at their own pace, a board pulled out during its
# image, a done board left in, q and a stop signal during an image, a board that goes away after
# each file, the refusals, a plain folder. Standard output and standard error are compared byte
# for byte (a board's seconds as S), and so are the journal's rows, each board's log and image.
# The cases run at once, each in folders of its own. Skipped (status 77) without /dev/fuse.
# Usage: station.sh HEXSEND HEXGEN BOARD
set -u
if [ ! -c /dev/fuse ]; then
    echo "station suite skipped: this machine has no /dev/fuse"
    exit 77
fi

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$1" "$2"
# shellcheck source=tests/board/board.sh
. "$(dirname "${BASH_SOURCE[0]}")/board.sh" "$3"
read_log=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../e2e/run_log.py")

run() { run_bounded "$@"; }

usage='Usage : hexsend --station fichier_hex destination...'
whole=("$took_1" "$deleted" "$took_2" "$deleted" "$took_3" "$deleted")
back=(away back)
whole_through_detaches=("$took_1" "${back[@]}" "$took_2" "${back[@]}" "$took_3" "${back[@]}")

# Output pieces: the lines of a board's arrival and end, S standing for its seconds (see
# expect_station_output), the station's total, and what cp and rm say of N chunks.
arrived() { printf '%s : carte %s arrivee\n' "$1" "$2"; }
board_done() { printf '%s : carte %s ok (3 morceaux, S s)\n' "$1" "$2"; }
given_up() { printf '%s : carte %s en echec au morceau %s\n' "$1" "$2" "$3"; }
plural() { [ "$1" -le 1 ] || echo s; }
total() { printf 'Total : %s carte%s sur %s programmee%s\n' "$1" "$(plural "$1")" "$2" "$(plural "$1")"; }
copied_and_removed() { local i; for ((i = 0; i < $1; i++)); do printf '[cp]\n[rm]\n'; done; }
# Standard error's pieces.
station_open() { printf 'Station : %s ; q puis Entree pour finir\n' "$1"; }
unknown() { printf "Identite inconnue pour %s : un echange pendant l'envoi ne se voit pas\n" "$1"; }
end_asked() { printf 'Fin demandee : %s carte%s en cours\n' "$1" "$(plural "$1")"; }

# Starts hexsend --station with the arguments given, as start_run does, its standard input a FIFO
# that the case types lines into (type_line) and closes (end_typing); the journal's rows are those
# of runs ended from now on (expect_rows). Once it started, a case goes on to finish_run whatever
# fails on the way, so that no station is left running.
start_station() {
    since=$(date +%s)
    mkfifo "$case_dir/typed"
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid env --default-signal=INT,QUIT \
        "$hexsend" --station "$@" >"$case_dir/out" 2>"$case_dir/err" <"$case_dir/typed" &
    pid=$!
    exec {typist}>"$case_dir/typed"
    # (A station that ended before a line is typed must not end the case by SIGPIPE.)
    trap '' PIPE
}
type_line() { printf '%s\n' "$1" 1>&"$typist" 2>/dev/null; }
end_typing() { exec {typist}>&-; }

# Types q, waits for the station to end; sets $status.
quit_station() {
    type_line q
    end_typing
    finish_run
}

# Waits, 20 s at most, until the file $1 holds the text $2 (at least $3 times, once by default).
wait_for_text() {
    local i
    for ((i = 0; i < 400; i++)); do
        [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -ge "${3:-1}" ] && return 0
        sleep 0.05
    done
    fail "$(basename "$1") never held \"$2\" ${3:-1} times"
    return 1
}

# Standard output is exactly the text, each board's seconds (a decimal point, one decimal) as S.
expect_station_output() {
    sed -E 's/^(.* : carte [0-9]+ ok \([0-9]+ morceaux?, )[0-9]+\.[0-9]( s\))$/\1S\2/' \
        "$case_dir/out" >"$case_dir/out.seen"
    expect_text "$case_dir/out.seen" "standard output" "$1"
}
expect_errors() { expect_text "$case_dir/err" "standard error" "$1"; }

# The journal log.csv holds exactly the rows given as LOT:DESTINATION:RESULT:CHUNK:CHUNKS, each
# from this case's source, none retried, every run having ended since the station started. None:
# the journal is empty (its header comes with its first row).
expect_rows() {
    if [ "$#" -eq 0 ]; then
        [ ! -s log.csv ] || fail "the journal holds: $(cat log.csv)"
        return
    fi
    local sha row rows=""
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    for row in "$@"; do
        IFS=: read -r lot dest result chunk chunks <<<"$row"
        rows+="$lot|$dest|$result|$chunk|$chunks|0|prog.hex|$sha"$'\n'
    done
    /usr/bin/python3 "$read_log" log.csv "$since" "$(date +%s)" >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the journal's rows" "$rows"
}

# Board $1 of the case got the example's image whole, its log exactly the lines that follow.
expect_programmed() {
    use_board "$1"
    shift
    expect_image_of "$example"
    expect_board_log "$@"
}

# Waits until the journal holds the row of board $1 of the station (its result $2): the station
# is done with the board's end, and sees the board leave. (Where a board's identity is unknown, a
# board pulled out and another plugged in before the station looks again is the board it had.)
wait_for_row() { wait_for_text log.csv ",$1,dest/,$2,"; }

# Pulls board $1 of the case out: its mount goes (at once, as fusermount3 -uz does, though a file
# of its may be open), and the board's process ends by itself.
pull_board() {
    use_board "$1"
    fusermount3 -u -z "$board_mount" || fail "could not unmount $board_mount"
}

# Three boards one after another at one socket, each mounted, programmed and unmounted before the
# next is mounted there: three arrivals, three whole images, three rows.
# The station's one board, at dest/, got the whole image (the files it took: the arguments after
# the first two) and its row; the station told its sockets as `$1` and ended on q with $2 boards
# in progress.
expect_one_board_done() {
    local sockets=$1 in_progress=$2
    shift 2
    expect_station_output "$(opened prog.hex; arrived dest/ 1; copied_and_removed 3
        board_done dest/ 1; total 1 1)"$'\n\n'
    expect_errors "$(station_open "$sockets"; unknown dest/; end_asked "$in_progress")"$'\n'
    expect_rows 1:dest/:ok::3
    expect_programmed 0 "$@"
}

case_boards_one_after_another() {
    "$real_cp" "$example" prog.hex
    start_station --log log.csv prog.hex dest/
    local i
    for i in 0 1 2; do
        mount_board "$dest"
        wait_for_row $((i + 1)) ok
        expect_programmed "$i" "${whole[@]}"
        pull_board "$i"
    done
    quit_station
    expect_status 0
    expect_station_output "$(opened prog.hex
        for i in 1 2 3; do arrived dest/ "$i"; copied_and_removed 3; board_done dest/ "$i"; done
        total 3 3)"$'\n\n'
    expect_errors "$(station_open "1 emplacement"; unknown dest/; unknown dest/; unknown dest/
        end_asked 0)"$'\n'
    expect_rows 1:dest/:ok::3 2:dest/:ok::3 3:dest/:ok::3
    expect_empty_dest
    [ ! -e fic1.morceaux ] || fail "the station's chunks are left: $(ls -R fic1.morceaux)"
}

# Two sockets, each board away after each file (--wait): the second arrives 2 s after the first
# and is away 0.2 s against 1 s, so it ends first; neither waits for the other.
case_two_boards_each_at_its_own_pace() {
    "$real_cp" "$example" prog.hex
    "$real_rm" "$case_dir/bin/cp" "$case_dir/bin/rm"
    mkdir a b
    start_station --wait 5 --log log.csv prog.hex a/ b/
    mount_board "$work/a" --detach-ms 1000 --answer gone
    sleep 2
    mount_board "$work/b" --detach-ms 200 --answer gone
    wait_for_text "$case_dir/out" "a/ : carte 1 ok ("
    quit_station
    expect_status 0
    expect_station_output "$(opened prog.hex; arrived a/ 1; arrived b/ 2; board_done b/ 2
        board_done a/ 1; total 2 2)"$'\n\n'
    expect_errors "$(station_open "2 emplacements"; unknown a/; unknown b/; end_asked 0)"$'\n'
    expect_rows 2:b/:ok::3 1:a/:ok::3
    local i
    for i in 0 1; do expect_programmed "$i" "${whole_through_detaches[@]}"; done
}

# A board pulled out during its image: after its second file it fails every access (--unplug-after
# 2, a board gone before its unmount; its mount is taken away once the station gave it up), or its
# mount goes while its second file is being programmed. It fails at chunk 2, its row echec; its
# socket is free again, and the next board there is programmed. (The board that fails every
# access makes the commands say so on standard error: those lines are left out.)
pull_once_given_up() {
    wait_for_row 1 echec
    sleep 0.5
    pull_board 0
}
pull_during_chunk_2() {
    wait_for "$arrived/chunk-0002" # (cp's last step before it copies to the board)
    sleep 0.3
    pull_board 0
}
expect_pulled_out() {
    local faults=$1 pull=$2 failed=$3
    "$real_cp" "$example" prog.hex
    start_station --log log.csv prog.hex dest/
    # shellcheck disable=SC2086 # the faults are words
    mount_board "$dest" $faults
    "$pull"
    wait_for_row 1 echec
    use_board 0
    expect_no_image
    expect_board_log "$took_1" "$deleted" "$took_2"
    mount_board "$dest"
    wait_for_text "$case_dir/out" "dest/ : carte 2 ok ("
    quit_station
    expect_status 1
    expect_station_output "$(opened prog.hex; arrived dest/ 1; copied_and_removed 1; echo "[cp]"
        echo "$failed"; echo "[rm]"; given_up dest/ 1 2
        arrived dest/ 2; copied_and_removed 3; board_done dest/ 2; total 1 2)"$'\n'
    grep -v -e '^[^ ]*sync: ' -e '^[^ ]*rm: ' "$case_dir/err" >"$case_dir/err.own"
    expect_text "$case_dir/err.own" "standard error" "$(station_open "1 emplacement"
        unknown dest/; unknown dest/; end_asked 0)"$'\n'
    expect_rows 1:dest/:echec:2:1 2:dest/:ok::3
    expect_programmed 1 "${whole[@]}"
    pull_board 1
}

case_board_unplugged_during_its_image() {
    expect_pulled_out "--unplug-after 2" pull_once_given_up "Echec de l'envoi vers dest/"
}

case_board_unmounted_during_its_image() {
    expect_pulled_out "--program-ms 1500" pull_during_chunk_2 "La destination a disparu : dest/"
}

# A board programmed and left in its socket is not programmed again, however many looks the
# station takes at it; the station ends on q.
case_done_board_left_in() {
    "$real_cp" "$example" prog.hex
    start_station --log log.csv prog.hex dest/
    mount_board "$dest"
    wait_for_text "$case_dir/out" "dest/ : carte 1 ok ("
    sleep 1.5
    quit_station
    expect_status 0
    expect_one_board_done "1 emplacement" 0 "${whole[@]}"
    expect_board_holds DONE
}

# q while a board takes its image (a second at each file): the board in progress finishes, a
# board plugged into the other socket after q is not taken, a line typed after q is not answered,
# status 0.
case_q_during_an_image() {
    "$real_cp" "$example" prog.hex
    mkdir b
    start_station --log log.csv prog.hex dest/ b/
    mount_board "$dest" --program-ms 1000
    wait_for_text "$case_dir/board.log" "$took_1"
    type_line q
    wait_for_text "$case_dir/err" "Fin demandee"
    mount_board "$work/b"
    type_line oui
    end_typing
    finish_run
    expect_status 0
    expect_one_board_done "2 emplacements" 1 "${whole[@]}"
    use_board 1
    expect_board_log
    expect_no_image
}

# SIGTERM while a board is given its second file, standard input ended long before (its end is
# no end of the station): the orderly stop, the copy that runs waited for and the staged copy
# removed, the row interrompu, death by the signal.
case_signal_during_an_image() {
    "$real_cp" "$example" prog.hex
    start_station --log log.csv prog.hex dest/
    end_typing
    sleep 0.5
    mount_board "$dest" --program-ms 1000
    wait_for_text "$case_dir/out" "[cp]" 2
    sleep 0.3
    kill -TERM "$pid"
    finish_run
    expect_status 143
    expect_station_output "$(opened prog.hex; arrived dest/ 1; copied_and_removed 2
        given_up dest/ 1 2; echo "Transfert interrompu"; total 0 1)"$'\n'
    expect_errors "$(station_open "1 emplacement"; unknown dest/)"$'\n'
    expect_rows 1:dest/:interrompu:2:1
    use_board 0
    expect_board_log "$took_1" "$deleted" "$took_2" "$deleted"
    expect_board_holds
    expect_no_image
    [ ! -e fic1.morceaux ] || fail "the station's chunks are left: $(ls -R fic1.morceaux)"
}

# A board that goes away after each file, its last one too (--wait), at a fixed mount point and
# with its folder removed while it is away: followed to the end, and not taken again once back.
expect_followed_to_the_end() {
    "$real_cp" "$example" prog.hex
    start_station --wait 5 --log log.csv prog.hex dest/
    # shellcheck disable=SC2086 # the options are words
    mount_board "$dest" --detach-ms 200 --answer gone "$@"
    wait_for_text "$case_dir/out" "dest/ : carte 1 ok ("
    wait_for_return
    sleep 1
    quit_station
    expect_status 0
    expect_one_board_done "1 emplacement" 0 "${whole_through_detaches[@]}"
}

case_board_away_after_each_file() { expect_followed_to_the_end; }

case_board_away_after_each_file_its_folder_removed() {
    expect_followed_to_the_end --remove-mount-point --remove-after-ms 100
}

# What a station refuses before it opens anything, one row each: the arguments after --station,
# then standard output (standard error empty, status 2, nothing written in the working folder).
refusals=(
    "--gang prog.hex a/|--station exclut --gang et --batch\n$usage"
    "--batch prog.hex a/|--station exclut --gang et --batch\n$usage"
    "a a/|--station demande un fichier source\n$usage"
    "pipe a/|--station demande un fichier source\n$usage"
    "prog.hex a/ ./|La destination est le dossier de travail : ./"
    "prog.hex a/ b/ a/|Destination en double : a/\n$usage"
    "prog.hex a/ ./a/|Destination en double : ./a/\n$usage"
)
case_refusals() {
    "$real_cp" "$example" prog.hex
    mkdir a b
    mkfifo pipe
    local refusal args text left
    for refusal in "${refusals[@]}"; do
        args=${refusal%%|*} text=${refusal#*|}
        # shellcheck disable=SC2086 # the arguments are words
        run --station $args
        expect_status 2
        expect_output "$(printf '%b' "$text")"$'\n'
        expect_errors ""
        left=$(find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort | tr '\n' ' ')
        [ "$left" = "a b dest pipe prog.hex " ] || fail "--station $args left: $left"
    done
    expect_arrived 0
}

# A plain folder is never a board, however long it is looked at: nothing is sent there; a line
# but q is answered, Q ends the station, none taken: status 0.
case_plain_folder_as_a_socket() {
    "$real_cp" "$example" prog.hex
    start_station --log log.csv prog.hex dest/
    sleep 1
    type_line oui
    wait_for_text "$case_dir/err" "Reponse non comprise"
    type_line Q
    end_typing
    finish_run
    expect_status 0
    expect_station_output "$(opened prog.hex; total 0 0)"$'\n\n'
    expect_errors "$(station_open "1 emplacement"
        echo "Reponse non comprise : q puis Entree pour finir"; end_asked 0)"$'\n'
    expect_arrived 0
    expect_empty_dest
    expect_rows
}

# Runs the cases named at once, each in a subshell and folders of its own (case-I for the I-th),
# and tells each one's report in the order given, then how many passed; fails if any failed.
run_cases_at_once() {
    local i names=("$@") pids=()
    for i in "${!names[@]}"; do
        (passed=$i failed=0 && run_case "${names[i]//_/ }" "${names[i]}" && [ "$failed" -eq 0 ]) \
            >"$root/report-$i" 2>&1 &
        pids+=($!)
    done
    passed=0 failed=0
    for i in "${!names[@]}"; do
        if wait "${pids[i]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
        cat "$root/report-$i"
    done
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

run_cases_at_once boards_one_after_another two_boards_each_at_its_own_pace \
    board_unplugged_during_its_image board_unmounted_during_its_image done_board_left_in \
    q_during_an_image signal_during_an_image board_away_after_each_file \
    board_away_after_each_file_its_folder_removed refusals plain_folder_as_a_socket
