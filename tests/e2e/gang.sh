#!/usr/bin/env bash
# Many boards, end to end: a gang run to several destination folders, each step's commands run for
# every board at once, the boards that fail dropping out, and the summary; and the lock that keeps
# two runs out of one working folder. Standard output is compared byte for byte.
# Usage: gang.sh HEXSEND HEXGEN
set -u
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"

# The cp of a gang: it says it runs, waits at the first chunk until the cp of every board has
# started ($BOARDS of them: the step runs them at once, or they all fail after ten seconds), fails where
# FAIL_AT (PREFIX:CHUNK) says, makes the board refuse a file where REFUSE_AT says (it writes
# FAIL.TXT), keeps each chunk a board took in $ARRIVED/BOARD/, and copies.
make_gang_cp() {
    cat >"$case_dir/bin/cp" <<TOOL
#!/bin/bash
echo "[cp]"
for prefix; do :; done
board=\$ARRIVED/\${prefix//\//}
mkdir -p "\$board"
n=\$((\$(ls "\$board" | grep -c chunk) + 1))
: >"\$ARRIVED/started-\$n-\${prefix//\//}"
for ((i = 0; n == 1 && i < 1000; i++)); do
    [ "\$(ls "\$ARRIVED" | grep -c "^started-1-")" -ge "\${BOARDS:-1}" ] && break
    sleep 0.01
done
[ "\$i" -lt 1000 ] || { echo "cp: the boards' copies did not run at once" >&2; exit 1; }
[ "\${FAIL_AT:-}" != "\$prefix:\$n" ] || exit 1
[ "\${INTERRUPT:-}" != cp ] || kill -INT 0
"$real_cp" fic1.hex "\$board/chunk-\$(printf %04d "\$n")"
"$real_cp" "\$@" || exit
[ "\${REFUSE_AT:-}" != "\$prefix:\$n" ] || echo "trop d'enregistrements" >"\${prefix}FAIL.TXT"
TOOL
    chmod +x "$case_dir/bin/cp"
}

# Runs a gang run to the boards named (folders of the working folder), with $BOARDS set.
run_gang() {
    local board prefixes=()
    for board in "$@"; do
        mkdir -p "$board"
        prefixes+=("$board/")
    done
    BOARDS=${BOARDS:-$#} run --gang "${gang_options[@]}" prog.hex "${prefixes[@]}"
}
gang_options=()
gang_usage=$'Usage : hexsend --gang fichier_hex destination...\n'

# The transcript of a step: the send to $1 boards, the remove at $1 boards.
gang_send() {
    printf 'envoi de fichier\nattente fin de transfert\n'
    repeat "$1" '[cp]\n'
}
gang_remove() {
    printf 'effacement de fichier\n'
    repeat "$1" '[rm]\n'
}
repeat() {
    local i
    for ((i = 0; i < $1; i++)); do printf "$2"; done
}
# A chunk sent to and removed from $1 boards, with the lines $2 between the two steps.
gang_chunk() {
    gang_send "$1"
    printf '%s' "${2:-}"
    gang_remove "$1"
}

# The board (a folder of the working folder) took the first $2 chunks of prog.hex, in order, and
# no other; its staged copy is gone.
expect_board_took() {
    local expected=$case_dir/expected n
    "$real_rm" -rf "$expected"
    mkdir -p "$expected"
    sed '/^.\{7\}01/q' "$work/prog.hex" | (cd "$expected" && split -l 2000 -a 4 -d - chunk-)
    for ((n = 1; n <= $2; n++)); do
        cmp -s "$expected/chunk-$(printf %04d $((n - 1)))" "$arrived/$1/chunk-$(printf %04d "$n")" ||
            fail "$1: chunk $n differs from the source"
    done
    [ "$(ls "$arrived/$1" 2>/dev/null | wc -l)" -eq "$2" ] ||
        fail "$1 took $(ls "$arrived/$1" 2>/dev/null | wc -l) chunks, expected $2"
    [ ! -e "$1/fic1.hex" ] || fail "$1: the staged copy is still there"
}

case_every_board_gets_every_chunk() {
    make_source
    make_gang_cp
    run_gang b1 b2 b3
    expect_status 0
    expect_output "$(opened prog.hex; for i in 1 2 3; do gang_chunk 3; done
        printf 'Bilan : 3 cartes sur 3 programmees\nb1/ : ok\nb2/ : ok\nb3/ : ok\n')"$'\n\n'
    local board
    for board in b1 b2 b3; do expect_board_took "$board" 3; done
    [ ! -s "$case_dir/err" ] || fail "standard error: $(cat "$case_dir/err")"
}

# A board whose copy fails at chunk 2 drops out there: its staged copy is removed in that chunk's
# remove step, and it gets nothing more; the others go on to the end.
case_a_failed_copy_drops_one_board() {
    make_source
    make_gang_cp
    FAIL_AT=b2/:2 run_gang b1 b2 b3
    expect_status 1
    expect_output "$(opened prog.hex; gang_chunk 3; gang_chunk 3 $'Echec de l\'envoi vers b2/\n'
        gang_chunk 2
        printf 'Bilan : 2 cartes sur 3 programmees\nb1/ : ok\nb2/ : echec au morceau 2\nb3/ : ok\n')"$'\n'
    expect_board_took b1 3
    expect_board_took b2 1
    expect_board_took b3 3
}

# With --fail-file: a board that refuses chunk 1 drops out, and so does a board whose fail file an
# earlier run left (before the first chunk, at chunk 0). The leftover staged copy of another is
# removed first, as in a single run.
case_fail_files_drop_their_boards() {
    make_source
    make_gang_cp
    mkdir -p b1 b2 b3 b4
    printf 'ancien refus\r\n' >b3/FAIL.TXT
    echo stale >b4/fic1.hex
    gang_options=(--fail-file FAIL.TXT)
    BOARDS=3 REFUSE_AT=b1/:1 run_gang b1 b2 b3 b4
    expect_status 1
    expect_output "$(opened prog.hex)"$'\nEchec signale par la carte b3/ : ancien refus\n'"$(
        leftover_removed
        gang_chunk 3 $'Echec signale par la carte b1/ : trop d\'enregistrements\n'
        gang_chunk 2; gang_chunk 2
        printf 'Bilan : 2 cartes sur 4 programmees\nb1/ : echec au morceau 1\nb2/ : ok\nb3/ : echec au morceau 0\nb4/ : ok\n')"$'\n'
    expect_board_took b1 1
    expect_board_took b2 3
    expect_board_took b4 3
    [ ! -e "$arrived/b3" ] || fail "b3 was sent a chunk"
}

# Once every board has dropped out, the source is read no further.
case_no_board_left_ends_the_run() {
    make_source
    make_gang_cp
    mkdir b1
    FAIL_AT=b1/:1 BOARDS=1 run --gang prog.hex b1/ missing/ 2>/dev/null
    expect_status 1
    expect_output "$(printf 'Destination introuvable : missing/\n'; opened prog.hex
        gang_chunk 1 $'Echec de l\'envoi vers b1/\n'
        printf 'Bilan : 0 carte sur 2 programmee\nb1/ : echec au morceau 1\nmissing/ : echec au morceau 0\n')"$'\n'
    expect_board_took b1 0
}

# A gang run to one board is a single run with its summary.
case_one_board() {
    make_source
    make_gang_cp
    run_gang b1
    expect_status 0
    expect_output "$(opened prog.hex; for i in 1 2 3; do gang_chunk 1; done
        printf 'Bilan : 1 carte sur 1 programmee\nb1/ : ok\n')"$'\n\n'
    expect_board_took b1 3
}

# The same destination twice, by any name, and the working folder: refused before anything runs.
case_refused_destinations() {
    make_source
    mkdir -p media/x media/y
    local line
    while IFS='|' read -r line; do
        # shellcheck disable=SC2086 # the words of the line
        set -- $line
        local expected=$1
        shift
        run --gang prog.hex "$@"
        expect_status 2
        if [ "$expected" = ./ ]; then
            expect_output "La destination est le dossier de travail : ./"$'\n'
        else
            expect_output "Destination en double : $expected"$'\n'"$gang_usage"
        fi
    done <<'CASES'
media/x/ media/x/ media/y/ media/x/
media/x// media/x/ media/x//
./media/x/ media/y/ media/x/ ./media/x/
media/y/../x/ media/x/ media/y/../x/
./ media/x/ ./
CASES
    expect_arrived 0
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
}

# One board reached through two mount points (a bind mount) is one destination: its folder's
# device and inode are compared, not only the staged copies' names. A board awaited with --wait is
# compared as it appears, and is out of the run (the other boards are two folders of one file
# system, and stay a gang). Needs root, for mount.
case_one_board_by_two_mount_points() {
    make_source --records 10
    mkdir b1 b2 bb
    if ! mount --bind b1 bb 2>/dev/null; then
        echo "    (skipped: mount --bind needs root)"
        return 0
    fi
    local line
    while IFS='|' read -r line; do
        # shellcheck disable=SC2086 # the words of the line
        run --gang --log j.csv prog.hex $line
        expect_status 2
        expect_output "Destination en double : ${line##* }"$'\n'"$gang_usage"
    done <<'CASES'
b1/ bb/
bb/ b2/ b1/
b1/ bb
CASES
    umount bb
    expect_arrived 0
    [ ! -e fic1.hex ] && [ ! -e j.csv ] || fail "fic1.hex or the log was written"
    # Awaited: bb/ is not there at the start, then b1's own file system (a tmpfs) is bound there.
    rmdir bb
    mount -t tmpfs none b1
    cat >"$case_dir/bin/cp" <<TOOL
#!/bin/sh
echo "[cp]"
for prefix; do :; done
"$real_cp" "\$@" && : >"\${prefix}FIC1.RDY"
TOOL
    start_run --gang --wait 20 --ready-file FIC1.RDY --log j.csv prog.hex b1/ bb/ b2/
    sleep 1 # while the run awaits bb/ (its transcript is held in its buffer until it ends)
    mkdir bb && mount --bind b1 bb
    finish_run
    umount bb
    umount b1
    expect_status 1
    expect_output "$(opened prog.hex; echo "Destination en double : bb/"; gang_send 2
        gang_remove 4; printf 'Bilan : 2 cartes sur 3 programmees\nb1/ : ok\nbb/ : echec au morceau 0\nb2/ : ok\n')"$'\n'
    [ "$(cut -d , -f 3-5 j.csv | tail -n 3)" = $'b1/,ok,\nbb/,echec,0\nb2/,ok,' ] ||
        fail "the log's rows: $(cat j.csv)"
}

# --verbose: every board's command line, before the step runs them.
case_verbose_names_every_line() {
    make_source --records 10
    make_gang_cp
    gang_options=(--verbose)
    run_gang b1 b2
    expect_status 0
    local expected="" board
    for board in b1 b2; do expected+="+ cp -- fic1.hex $board/ && sync -f -- $board/"$'\n'; done
    for board in b1 b2; do expected+="+ rm -f -- ${board}/fic1.hex && sync -f -- $board/"$'\n'; done
    expect_text "$case_dir/err" "standard error" "$expected"
}

# Ctrl-C while the boards' copies run: nothing runs after it, and the summary follows.
case_ctrl_c_during_a_gang_run() {
    make_source
    make_gang_cp
    mkdir -p b1 b2
    ARRIVED=$arrived BOARDS=2 INTERRUPT=cp PATH="$case_dir/bin:$PATH" setsid -w env \
        --default-signal=INT,QUIT "$hexsend" --gang prog.hex b1/ b2/ >"$case_dir/out" \
        2>"$case_dir/err" </dev/null
    status=$?
    expect_status 130
    expect_output "$(opened prog.hex; gang_send 2
        printf 'Transfert interrompu\nBilan : 0 carte sur 2 programmee\nb1/ : echec au morceau 1\nb2/ : echec au morceau 1\n')"$'\n'
}

# Two runs of one working folder, each to its own board: the one that finds the chunk file locked
# prints only its line, and writes and runs nothing; the other's chunks are whole. Rounds in both
# orders (the second started once the first copies), then rounds started together.
case_two_runs_share_a_working_folder() {
    make_source
    sed -i "2i sleep 0.2" "$case_dir/bin/cp"
    local round first second
    for round in 1 2 3 4 5 6 7 8 9 10 11 12; do
        "$real_rm" -rf a b "$case_dir"/run-*
        mkdir -p a/dest b/dest "$case_dir/run-a/arrived" "$case_dir/run-b/arrived"
        if ((round % 2)); then first=a second=b; else first=b second=a; fi
        start_lock_run "$first"
        if ((round <= 6)); then
            wait_for "$case_dir/run-$first/arrived/chunk-0001" || return
        fi
        start_lock_run "$second"
        wait "${lock_pids[@]}"
        check_lock_round "$round"
    done
}

lock_pids=()
# Starts hexsend prog.hex NAME/dest/ in the background, with its own arrivals and output.
start_lock_run() {
    local dir=$case_dir/run-$1
    (
        ARRIVED=$dir/arrived PATH="$case_dir/bin:$PATH" "$hexsend" prog.hex "$1/dest/" \
            >"$dir/out" 2>"$dir/err" </dev/null
        echo $? >"$dir/status"
    ) &
    lock_pids+=($!)
}

# Exactly one of the two runs sent the whole image; the other got the lock's line alone.
check_lock_round() {
    local winner="" name
    for name in a b; do
        local dir=$case_dir/run-$name
        if [ "$(cat "$dir/status")" -eq 0 ]; then
            [ -z "$winner" ] || fail "round $1: both runs sent"
            winner=$name
            (case_dir=$dir arrived=$dir/arrived && expect_output "$(opened prog.hex; chunks 3)"$'\n\n' &&
                expect_chunks_of prog.hex) || fail "round $1: run $name's chunks"
        else
            status=$(cat "$dir/status")
            expect_status 1
            (case_dir=$dir && expect_output $'Un autre envoi utilise deja fic1.hex dans ce dossier\n') ||
                fail "round $1: run $name"
            [ -z "$(ls "$dir/arrived")" ] || fail "round $1: run $name ran a command"
            [ -z "$(ls "$name/dest")" ] || fail "round $1: run $name's board was touched"
        fi
    done
    [ -n "$winner" ] || fail "round $1: no run sent"
    lock_pids=()
}

# A run killed in the middle of a copy (its cp still running) leaves no lock behind.
case_lock_gone_after_kill() {
    make_source
    make_slow_tool cp "$real_cp"
    start_run prog.hex dest/
    wait_for "$case_dir/cp-started" || return
    kill -KILL "$pid"
    { wait "$pid"; } 2>/dev/null
    make_tools "$case_dir/bin"
    run prog.hex dest/
    kill -KILL -- -"$pid" 2>/dev/null
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
}

run_cases every_board_gets_every_chunk a_failed_copy_drops_one_board fail_files_drop_their_boards \
    no_board_left_ends_the_run one_board refused_destinations one_board_by_two_mount_points \
    verbose_names_every_line \
    ctrl_c_during_a_gang_run two_runs_share_a_working_folder lock_gone_after_kill
