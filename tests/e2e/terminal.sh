#!/usr/bin/env bash
# The progress line in a real terminal: hexsend runs in a tmux pane with a slow destination (a cp
# that sleeps first), and the screen is read during and after the run. The transcript's lines
# must stay whole, the progress line must be the last row while the run goes on, and nothing of it
# may be left when the run ends, whichever way it ends.
# Usage: terminal.sh HEXSEND HEXGEN
set -u

hexsend=$(realpath "$1")
hexgen=$(realpath "$2")
command -v tmux >/dev/null || {
    echo "terminal.sh: tmux is missing" >&2
    exit 1
}
root=$(mktemp -d)
trap 'for socket in "$root"/case-*/tmux*; do tmux -S "$socket" kill-server 2>/dev/null; done
unmount_under "$root"; rm -rf "$root"' EXIT
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rows=15
columns=100

# Each case has a pane of its own, running a plain shell in the case's working folder, with hexsend
# and a cp first on PATH; cp sleeps before it copies (0.4 s, or what the file "slow" says), and
# fails as the real one does.
start_case() {
    case_name=$1
    case_dir=$root/case-$((passed + failed))
    work=$case_dir/work
    mkdir -p "$work/dest" "$case_dir/bin"
    echo 0.4 >"$case_dir/slow"
    printf '#!/bin/sh\nsleep "$(cat %s)"\nexec %s "$@"\n' "$case_dir/slow" "$(command -v cp)" \
        >"$case_dir/bin/cp"
    chmod +x "$case_dir/bin/cp"
    ln -s "$hexsend" "$case_dir/bin/hexsend"
    case_failures=0
    cd "$work" || exit 1
    "$hexgen" --records 9990 >prog.hex
    open_terminal "$case_dir/tmux"
}

# Starts a terminal of its own for the case (its tmux socket $1) running the plain shell.
open_terminal() {
    socket=$1
    tmux -S "$socket" -f /dev/null new-session -d -x "$columns" -y "$rows" \
        "env -i PATH='$case_dir/bin:$PATH' TERM=screen PS1='$ ' bash --norc --noprofile -i"
    tmux -S "$socket" set-option -g status off
    # Keys typed before the shell is ready would be echoed twice.
    wait_for '^\$'
}

type_line() { tmux -S "$socket" send-keys -l "$1" && tmux -S "$socket" send-keys Enter; }
screen() { tmux -S "$socket" capture-pane -p -t 0; }
last_row() { screen | tail -n 1; }

# Waits up to 30 s until the screen matches the extended regular expression.
wait_for() {
    local i
    for ((i = 0; i < 300; i++)); do
        screen | grep -qE "$1" && return 0
        sleep 0.1
    done
    fail "the screen never showed /$1/:"
    screen | sed 's/^/      | /'
    return 1
}

# Waits up to 30 s until the screen shows COUNT lines that match the pattern (PATTERN COUNT).
wait_for_count() {
    local i
    for ((i = 0; i < 300; i++)); do
        [ "$(screen | grep -cE "$1")" -ge "$2" ] && return 0
        sleep 0.1
    done
    fail "the screen never showed $2 lines /$1/"
    return 1
}

# The run is over once the shell printed the status.
wait_for_status() { wait_for "^status [0-9]+$"; }

# No trace of the progress line anywhere on the screen.
expect_no_progress() {
    ! screen | grep -qE "morceau [0-9]+(/[0-9]+)? \|" || {
        fail "the progress line is left:"
        screen | sed 's/^/      | /'
    }
}

# The whole screen scrolls again: lines printed now reach its last row.
expect_screen_back() {
    type_line "clear; seq 1 $((rows + 5))"
    wait_for "^$((rows + 5))$" || return
    sleep 0.2
    [ "$(screen | grep -v '^\$' | tail -n 1)" = "$((rows + 5))" ] ||
        fail "the screen still keeps a row apart"
}

# Every line on the screen between the prompt and the status is a line of the transcript, whole.
expect_whole_lines() {
    local line
    while IFS= read -r line; do
        case $line in
        "" | '$' | '$ '* | "status "* | "Ouverture de prog.hex reussie" | "envoi de fichier" | \
            "attente fin de transfert" | "effacement de fichier" | \
            "Echec de l'envoi, transfert interrompu" | *"cp: "* | "sync: "*) ;;
        *) fail "a broken line on the screen: [$line]" ;;
        esac
    done < <(screen)
}

case_during_and_after_a_run() {
    type_line "hexsend prog.hex dest/; echo status \$?"
    wait_for "^morceau [3-5] \| [0-9]+ % \| [0-9.]+ Mio/s \| reste [0-9:]+$" || return
    [[ "$(last_row)" == "morceau "* ]] || fail "the progress line is not the last row: $(last_row)"
    screen | head -n -1 | grep -q "^attente fin de transfert$" || fail "no transcript above the line"
    wait_for_status || return
    screen | grep -qx "status 0" || fail "the run failed"
    expect_no_progress
    expect_whole_lines
    expect_screen_back
}

case_an_error_of_the_interpreter() {
    if ! mount_full_folder full; then
        echo "    (skipped: a full file system needs root, for mount)"
        return 0
    fi
    type_line "hexsend prog.hex full/; echo status \$?"
    wait_for_status || return
    umount full
    screen | grep -qx "status 1" || fail "the run did not fail"
    screen | grep -qE "^(/.*/)?cp: error writing 'full/fic1.hex': No space left on device$" ||
        fail "cp's message is not whole on the screen"
    screen | grep -qx "Echec de l'envoi, transfert interrompu" || fail "no failure message"
    expect_no_progress
    expect_whole_lines
}

# Runs the hexsend command line ($1) and hits Ctrl-C once its first copy runs (cp sleeps 5 s before
# it copies), not while hexsend reads; the run must end by the signal.
interrupt_first_copy() {
    echo 5 >"$case_dir/slow"
    type_line "$1"
    wait_for "^morceau 1 " || return
    wait_for "^attente fin de transfert$" || return
    sleep 1
    tmux -S "$socket" send-keys C-c
    # (The shell drops the rest of a command line whose command Ctrl-C ended.) The status is asked
    # once the prompt is back, so that what is typed does not mix with hexsend's last lines.
    wait_for '^\$ ?$' || return
    type_line "echo status \$?"
    wait_for_status || return
    screen | grep -qx "status 130" || fail "the run did not end by the signal"
}

case_ctrl_c_during_a_copy() {
    interrupt_first_copy "hexsend prog.hex dest/" || return
    # The terminal shows the Ctrl-C as ^C where the cursor was.
    screen | grep -qE "^(\^C)?Echec de l'envoi, transfert interrompu$" || fail "no failure message"
    expect_no_progress
    expect_screen_back
}

# Ctrl-C while the copies of a gang run go on: every copy stops, nothing runs after them, and the
# summary follows, with the line of progress that tells the boards in the run gone.
case_ctrl_c_during_a_gang_run() {
    mkdir -p b1 b2 b3
    interrupt_first_copy "hexsend --gang prog.hex b1/ b2/ b3/" || return
    screen | grep -qE "^(\^C)?Transfert interrompu$" || fail "no interruption message"
    screen | grep -qx "Bilan : 0 carte sur 3 programmee" || fail "no summary"
    local board
    for board in b1 b2 b3; do
        screen | grep -qx "$board/ : echec au morceau 1" || fail "$board is not in the summary"
        [ -z "$(ls "$board")" ] || fail "$board got a copy"
    done
    ! screen | grep -qx "effacement de fichier" || fail "a command ran after the interrupt"
    expect_no_progress
    expect_screen_back
}

# Ctrl-C while hexsend waits for the source: it ends by the signal, and gives the screen back.
case_ctrl_c_while_reading() {
    mkfifo source.fifo
    # More than a block of the source, so that two chunks go through and the third waits.
    (head -n 8000 prog.hex; sleep 60) >source.fifo &
    local feeder=$!
    type_line "hexsend source.fifo dest/"
    wait_for "^morceau 2 " || return
    # The second chunk's delete is announced just before it runs; then hexsend waits for the FIFO.
    wait_for_count "^effacement de fichier$" 2 || return
    sleep 2
    tmux -S "$socket" send-keys C-c
    # (The shell drops the rest of a command line whose command Ctrl-C ended.)
    type_line "echo status \$?"
    wait_for_status || return
    kill "$feeder" 2>/dev/null
    screen | grep -qx "status 130" || fail "hexsend did not end by the signal"
    expect_no_progress
    expect_screen_back
}

# The terminal closes under a run: tmux kills the session, or the shell gets a hang-up (kill -HUP),
# while hexsend awaits a board with --wait, while a copy runs (it has copied, and lingers), and in
# a gang. The hang-up comes twice (from the shell, then from the kernel) and reaches the copy: the
# run stops in order all the same, its orderly stop's rm untouched by the hang-up, the boards left
# empty, every row logged interrompu, and hexsend ends by SIGHUP. (A shell that ignores the
# hang-up runs it, for its status, with SIGHUP at its default action.)
case_the_terminal_closes() {
    local situation how lingering=$case_dir/lingering
    mkdir "$lingering"
    printf '#!/bin/sh\n%s "$@" || exit\n: >%s\nexec sleep 5\n' "$(command -v cp)" \
        "$case_dir/copied" >"$lingering/cp"
    chmod +x "$lingering/cp"
    tmux -S "$socket" kill-server
    while IFS='|' read -r situation how; do
        (
            case_name="$situation, $how"
            mkdir "$situation-$how" && cd "$situation-$how" || exit 1
            mkdir d1 d2 d3
            command cp ../prog.hex .
            local options="--wait 30 --log j.csv prog.hex d1/" boards="d1/" path="" board i
            case $situation in
            wait) echo 0 >"$case_dir/slow" ;;
            copy) path="PATH=$lingering:\$PATH " ;;
            gang) echo 5 >"$case_dir/slow" options="--gang --log j.csv prog.hex d1/ d2/ d3/" \
                boards="d1/ d2/ d3/" ;;
            esac
            rm -f "$case_dir/copied"
            open_terminal "$case_dir/tmux-$situation-$how"
            type_line "${path}sh -c 'trap \"\" HUP; env --default-signal=HUP hexsend $options; echo \$? >status'"
            if [ "$situation" = copy ]; then
                for ((i = 0; i < 300; i++)); do [ -e "$case_dir/copied" ] && break; sleep 0.1; done
            else
                wait_for "^attente fin de transfert$" || exit 1
            fi
            sleep 0.5
            case $how in
            kill-session) tmux -S "$socket" kill-session ;;
            kill-hup) kill -HUP "$(tmux -S "$socket" display-message -p '#{pane_pid}')" ;;
            esac
            for ((i = 0; i < 300; i++)); do [ -s status ] && break; sleep 0.1; done
            [ "$(cat status 2>/dev/null)" = 129 ] || fail "status $(cat status 2>/dev/null), expected 129"
            for board in d1 d2 d3; do
                [ -z "$(ls -A "$board")" ] || fail "$board holds $(ls -A "$board")"
            done
            for board in $boards; do
                grep -q "^[^,]*,1,$board,interrompu,1,0,0,[0-9.]*,prog.hex,[0-9a-f]\{64\}.$" j.csv ||
                    fail "no row interrompu for $board"
            done
            [ "$(grep -c , j.csv 2>/dev/null)" = $(($(wc -w <<<"$boards") + 1)) ] ||
                fail "the log holds: $(cat j.csv 2>/dev/null)"
            [ "$case_failures" -eq 0 ]
        ) || case_failures=$((case_failures + 1))
    done <<'TABLE'
wait|kill-session
wait|kill-hup
copy|kill-session
copy|kill-hup
gang|kill-session
gang|kill-hup
TABLE
    [ "$case_failures" -eq 0 ]
}

# A terminal that reports no size (a serial console, a pseudo-terminal nothing has sized): the line
# is redrawn with a carriage return on the cursor's row, and taken away at the end. Standard output
# goes to a file, unchanged.
case_terminal_without_a_size() {
    type_line "stty rows 0 cols 0; hexsend prog.hex dest/ >out; echo status \$?; stty size"
    wait_for "^morceau [2-4] \| [0-9]+ % \| [0-9.]+ Mio/s \| reste [0-9:]+$" || return
    wait_for_status || return
    screen | grep -qx "status 0" || fail "the run failed"
    screen | grep -qx "0 0" || fail "the terminal had a size: $(screen | tail -n 2)"
    expect_no_progress
    local expected="Ouverture de prog.hex reussie"$'\n' i
    for ((i = 0; i < 5; i++)); do
        expected+=$'envoi de fichier\nattente fin de transfert\neffacement de fichier\n'
    done
    expect_text out "standard output" "$expected"$'\n'
    type_line "stty rows $rows cols $columns"
    expect_screen_back
}

case_no_progress() {
    type_line "hexsend --no-progress prog.hex dest/; echo status \$?"
    wait_for "^attente fin de transfert$" || return
    ! screen | grep -q morceau || fail "--no-progress drew the line"
    wait_for_status
    expect_whole_lines
}

run_case "during and after a run" during_and_after_a_run
run_case "an error of the interpreter" an_error_of_the_interpreter
run_case "ctrl c during a copy" ctrl_c_during_a_copy
run_case "ctrl c during a gang run" ctrl_c_during_a_gang_run
run_case "ctrl c while reading" ctrl_c_while_reading
run_case "no progress" no_progress
run_case "the terminal closes" the_terminal_closes
run_case "terminal without a size" terminal_without_a_size
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
