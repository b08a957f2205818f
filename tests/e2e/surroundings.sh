#!/usr/bin/env bash
# What surrounds a run, end to end: a stop signal at each moment of a run, standard output that
# can't be written, the descriptors the command lines inherit, a log that names a file of the run,
# and the lines given at the prompt between two batches. Standard output is compared byte for byte.
# Usage: surroundings.sh HEXSEND HEXGEN
set -u
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"
read_log=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/run_log.py

# The log's rows, read back by Python's CSV reader (see run_log.py): LOG ROW...
expect_log_rows() {
    local log=$1
    shift
    /usr/bin/python3 "$read_log" "$log" "$since" "$(date +%s)" >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the log's rows" "$(printf '%s\n' "$@")"$'\n'
}

# A cp that says it runs, marks that it started, waits until the suite has sent its signal (ten
# seconds at the most), then copies.
make_unhurried_cp() {
    cat >"$case_dir/bin/cp" <<TOOL
#!/bin/sh
echo "[cp]"
: >"$case_dir/cp-started"
for i in \$(seq 200); do [ -e "$case_dir/signalled" ] && break; sleep 0.05; done
exec "$real_cp" "\$@"
TOOL
    chmod +x "$case_dir/bin/cp"
}

# The moments of a run at which a signal comes, each with what sets it up and the file that tells
# it has come (or "awaiting": hexsend waits in poll, its commands over); then what the run must
# have printed and logged.
#   awaiting: --wait for a board that keeps the file and stays (never answers)
#   copying: the signal to hexsend alone while its cp runs, which is let end
#   prompt: between two batches, at the prompt
#   reading: a FIFO that gave 1900 records and stalls
#   unopened: a FIFO that no writer opened yet
moment_awaiting() {
    since=$(date +%s)
    start_run --wait 30 --log log.csv prog.hex dest/
    moment_reached=awaiting
    expected_out="$(opened prog.hex; printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'
        leftover_removed; echo "Transfert interrompu")"$'\n'
    expected_rows=("1|dest/|interrompu|1|0|0|prog.hex|$sha")
}
moment_copying() {
    make_unhurried_cp
    since=$(date +%s)
    start_run --log log.csv prog.hex dest/
    moment_reached=$case_dir/cp-started
    expected_out="$(opened prog.hex; printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'
        leftover_removed; echo "Echec de l'envoi, transfert interrompu")"$'\n'
    expected_rows=("1|dest/|interrompu|1|0|0|prog.hex|$sha")
}
moment_prompt() {
    mkfifo answers
    sleep 600 >answers &
    holder=$!
    since=$(date +%s)
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid env --default-signal=INT,QUIT \
        "$hexsend" --batch --log log.csv prog.hex dest/ >"$case_dir/out" 2>"$case_dir/err" <answers &
    pid=$!
    moment_reached=$case_dir/prompted
    (until grep -q '^Lot suivant' "$case_dir/err" 2>/dev/null; do sleep 0.05; done
        : >"$case_dir/prompted") &
    expected_out="$(opened prog.hex; chunks 3; echo "Lot 1 : 1 carte sur 1 programmee"
        echo "Transfert interrompu"; echo "Total : 1 carte sur 1 programmee en 1 lot")"$'\n'
    expected_rows=("1|dest/|ok||3|0|prog.hex|$sha")
}
moment_reading() {
    mkfifo prog.fifo
    (
        head -n 1900 prog.hex
        : >"$case_dir/fed"
        exec sleep 600
    ) >prog.fifo 2>/dev/null &
    holder=$!
    since=$(date +%s)
    start_run --log log.csv prog.fifo dest/
    # Fed once hexsend has read most of it; it then waits for the 2000th record.
    moment_reached=awaiting
    expected_out="$(opened prog.fifo; echo "Transfert interrompu")"$'\n'
    expected_rows=("1|dest/|interrompu|1|0|0|prog.fifo|")
}

moment_unopened() {
    mkfifo prog.fifo
    since=$(date +%s)
    start_run --log log.csv prog.fifo dest/
    moment_reached=awaiting
    expected_out="$(opened prog.fifo; echo "Transfert interrompu")"$'\n'
    expected_rows=("1|dest/|interrompu|1|0|0|prog.fifo|")
}

# Waits until hexsend ($1) waits in poll (x86-64's system call 7), with no command line running.
awaits() {
    local i call children
    for ((i = 0; i < 1200; i++)); do
        read -r call _ 2>/dev/null <"/proc/$1/syscall"
        # (The list of children ends without a line end: read would fail on it.)
        children=$(cat "/proc/$1/task/$1/children" 2>/dev/null)
        [ "$call" = 7 ] && [ -z "$children" ] && return 0
        sleep 0.05
    done
    fail "hexsend never waited"
    return 1
}

# The end of an orderly stop by signal NUMBER: death by that signal, what the moment's run prints
# and logs ($expected_out, $expected_rows), and nothing left at the board.
expect_orderly_stop() {
    expect_status $((128 + $1))
    expect_output "$expected_out"
    expect_empty_dest
    expect_log_rows log.csv "${expected_rows[@]}"
}

# Every stop signal at every moment: hexsend removes what it left at the board, says so once, logs
# the batch, and ends by the signal itself.
case_a_stop_signal_at_each_moment() {
    make_source
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    local signal number moment
    for signal in INT:2 TERM:15 HUP:1; do
        number=${signal#*:} signal=${signal%:*}
        for moment in awaiting copying prompt reading unopened; do
            (
                mkdir "$moment-$signal" && cd "$moment-$signal" || exit 1
                mv ../dest . 2>/dev/null || mkdir dest
                dest=$PWD/dest
                "$real_cp" ../prog.hex .
                "$real_rm" -f "$arrived"/* "$case_dir/fed" "$case_dir/prompted" \
                    "$case_dir/cp-started" "$case_dir/signalled"
                make_tools "$case_dir/bin"
                holder=""
                "moment_$moment"
                case_name="$moment, SIG$signal"
                if [ "$moment_reached" = awaiting ]; then
                    awaits "$pid"
                else
                    wait_for "$moment_reached"
                fi && sleep 0.2 && kill -"$signal" "$pid" && : >"$case_dir/signalled"
                { finish_run; } 2>/dev/null # (not the shell's word of a job ended by SIGHUP)
                [ -z "$holder" ] || kill "$holder" 2>/dev/null
                expect_orderly_stop "$number"
                [ "$case_failures" -eq 0 ]
            ) || case_failures=$((case_failures + 1))
        done
    done
    [ "$case_failures" -eq 0 ]
}

# A second signal ends hexsend at once, while its first one waits for a command line to end: one
# that comes a second or more after the first.
case_a_second_signal_ends_at_once() {
    make_source
    make_slow_tool cp "$real_cp"
    start_run prog.hex dest/
    wait_for "$case_dir/cp-started" && kill -TERM "$pid" && sleep 1.3 && kill -TERM "$pid"
    local started=$SECONDS
    wait "$pid"
    status=$?
    pkill -KILL -s "$pid" 2>/dev/null
    expect_status 143
    [ $((SECONDS - started)) -lt 60 ] || fail "hexsend waited for the command line"
    expect_output "$(opened prog.hex)"$'\nenvoi de fichier\nattente fin de transfert\n[cp]\n'
}

# What repeats the first signal is ignored, and the orderly stop goes on to its end: a signal less
# than a second after the first (one signal delivered twice), and a hang-up at any time (a terminal
# that closes sends one from its shell, then one from the kernel). Each row: the first signal and
# its number, the one 0.3 s later; a SIGHUP follows 1.3 s after the first.
case_signals_that_repeat_the_first_are_ignored() {
    make_source
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    local first number again
    while IFS='|' read -r first number again; do
        (
            mkdir "$first-$again" && cd "$first-$again" || exit 1
            mkdir dest
            dest=$PWD/dest
            "$real_cp" ../prog.hex .
            "$real_rm" -f "$arrived"/* "$case_dir/cp-started" "$case_dir/signalled"
            make_tools "$case_dir/bin"
            moment_copying
            case_name="SIG$first, then SIG$again and SIGHUP"
            wait_for "$moment_reached" && sleep 0.2 && kill -"$first" "$pid" && sleep 0.3 &&
                kill -"$again" "$pid" && sleep 1 && kill -HUP "$pid" && sleep 0.3 &&
                : >"$case_dir/signalled"
            { finish_run; } 2>/dev/null
            expect_orderly_stop "$number"
            [ "$case_failures" -eq 0 ]
        ) || case_failures=$((case_failures + 1))
    done <<'TABLE'
INT|2|INT
TERM|15|TERM
TERM|15|INT
HUP|1|HUP
HUP|1|TERM
TABLE
    [ "$case_failures" -eq 0 ]
}

# Standard output that can't be written (a pipe closed after the first line, a full device, a
# closed descriptor): the run goes on to the end, and its status says how it went. A closed
# standard output is no file of the run: nothing the run opens takes its place.
case_standard_output_that_cannot_be_written() {
    make_source
    local how
    for how in pipe full closed; do
        "$real_rm" -f "$arrived"/*
        case $how in
        pipe)
            # (With the real cp and rm: the ones that print would end by the closed pipe.)
            "$hexsend" prog.hex dest/ 2>"$case_dir/err" | head -n 1 >"$case_dir/out"
            status=${PIPESTATUS[0]}
            expect_output "$(opened prog.hex)"$'\n'
            [ "$(wc -l <fic1.hex)" -eq 993 ] || fail "$how: the run did not end with the last chunk"
            ;;
        full)
            ARRIVED=$arrived PATH="$case_dir/bin:$PATH" "$hexsend" prog.hex dest/ >/dev/full
            status=$?
            ;;
        closed)
            ARRIVED=$arrived PATH="$case_dir/bin:$PATH" "$hexsend" --log log.csv prog.hex dest/ >&-
            status=$?
            [ "$(wc -l <log.csv)" -eq 2 ] || fail "$how: the log holds $(wc -l <log.csv) lines"
            ;;
        esac
        [ "$status" -eq 0 ] || fail "$how: exit status $status, expected 0"
        [ "$how" = pipe ] || expect_chunks_of prog.hex
        expect_empty_dest
    done
}

# The command lines inherit standard input, output and error alone, whatever hexsend holds open
# (the source, the chunk file and its lock, the log): the descriptors that a cp first on PATH lists
# (but its own script's) are those it has when the suite starts it itself, with what the suite was
# given. They start with SIGPIPE at its default action.
case_what_the_command_lines_inherit() {
    make_source
    # (Listed by the shell's builtins alone, so that no descriptor of its own is among them: the
    # folder's, open while it is listed, is closed when it is looked at.)
    cat >"$case_dir/bin/cp" <<TOOL
#!/bin/bash
list=""
for fd in /proc/\$\$/fd/*; do
    [ -e "\$fd" ] && ! [ "\$fd" -ef "\$0" ] && list+="\${fd##*/} "
done
echo "\$list" >>"$case_dir/descriptors"
ignored=\$(sed -n 's/^SigIgn:\t//p' /proc/\$\$/status)
[ \$((0x\$ignored & (1 << 12))) -eq 0 ] || echo "SIGPIPE ignored" >>"$case_dir/descriptors"
exec "$real_cp" "\$@"
TOOL
    chmod +x "$case_dir/bin/cp"
    "$case_dir/bin/cp" /dev/null "$case_dir/copied" >"$case_dir/out" 2>"$case_dir/err" </dev/null
    local alone
    alone=$(cat "$case_dir/descriptors")
    "$real_rm" "$case_dir/descriptors"
    mkfifo prog.fifo
    "$real_cp" prog.hex prog.fifo &
    run --log log.csv prog.fifo dest/
    expect_status 0
    expect_text "$case_dir/descriptors" "the descriptors cp inherited" \
        "$(printf '%s\n' "$alone" "$alone" "$alone")"$'\n'
}

# A log named like a file of the run, existing or not yet, by any name or link: refused before
# anything is sent (status 1), and a log this run made is gone again.
case_a_log_that_names_a_file_of_the_run() {
    make_source --records 10
    ln prog.hex linked.hex
    echo "kept" >dest/kept.txt
    local row log options existed
    while IFS='|' read -r log options; do
        existed=false
        [ -e "$log" ] && existed=true
        # shellcheck disable=SC2086 # the options are words
        run --log "$log" $options prog.hex dest/
        expect_status 1
        expect_output "Impossible d'ecrire le journal $log"$'\n'
        expect_arrived 0
        if $existed; then
            [ -e "$log" ] || fail "$log, which was there, was removed"
        else
            [ ! -e "$log" ] || fail "$log is left behind"
        fi
    done <<'TABLE'
dest/fic1.hex|
./dest/../dest/fic1.hex|
dest/FAIL.TXT|--fail-file FAIL.TXT
dest/FIC1.ERR|--fail-file FAIL.TXT --fail-file FIC1.ERR
dest/FIC1.RDY|--wait 1 --ready-file FIC1.RDY
dest/kept.txt|--fail-file kept.txt
prog.hex|
linked.hex|
fic1.hex|
./fic1.hex|
TABLE
    [ "$(cat dest/kept.txt)" = kept ] || fail "a board's file was written"
    [ -z "$(ls -A dest | grep -v kept.txt)" ] || fail "the destination holds $(ls -A dest)"
}

# The answers at the prompt, a line of any length read whole: an empty one (LF or CR LF) starts
# the next batch, q (or the end of the input) ends, anything else is told it was not understood.
# Each row: the answers (printf's escapes), how many batches run, how many answers were not
# understood.
case_the_prompt_reads_whole_lines() {
    make_source --records 10
    local answers batches refusals long
    long=$(head -c 5000 /dev/zero | tr '\0' x)
    while IFS='|' read -r answers batches refusals; do
        answers=${answers//LONG/$long}
        run_with_answers "$answers"
        expect_status 0
        [ "$(grep -c '^Lot [0-9]* :' "$case_dir/out")" -eq "$batches" ] ||
            fail "answers [${answers:0:20}]: $(grep -c '^Lot [0-9]* :' "$case_dir/out") batches, expected $batches"
        [ "$(grep -cx 'Reponse non comprise : Entree pour le lot suivant, q pour finir' "$case_dir/err")" -eq "$refusals" ] ||
            fail "answers [${answers:0:20}]: not understood $(grep -c 'Reponse' "$case_dir/err") times, expected $refusals"
        [ "$(grep -cx 'Lot suivant : Entree ; fin : q puis Entree' "$case_dir/err")" -eq $((batches + refusals)) ] ||
            fail "answers [${answers:0:20}]: $(grep -c 'Lot suivant' "$case_dir/err") prompts"
    done <<TABLE
\n\nq\n|3|0
q\n|1|0
|1|0
\r\n\n|3|0
q\r\n|1|0
x\n\nq\n|2|1
$(head -c 254 /dev/zero | tr '\0' a)\n\nq\n|2|1
$(head -c 255 /dev/zero | tr '\0' a)\n\nq\n|2|1
$(head -c 256 /dev/zero | tr '\0' a)\n\nq\n|2|1
LONG\nq\n|1|1
qq\n q\nq \n\nq|2|3
\nLONG|2|1
TABLE
}
run_with_answers() {
    # shellcheck disable=SC2059 # the answers are printf's escapes
    printf "$1" >"$case_dir/answers"
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" "$hexsend" --batch prog.hex dest/ \
        >"$case_dir/out" 2>"$case_dir/err" <"$case_dir/answers"
    status=$?
}

run_cases a_stop_signal_at_each_moment a_second_signal_ends_at_once \
    signals_that_repeat_the_first_are_ignored \
    standard_output_that_cannot_be_written what_the_command_lines_inherit \
    a_log_that_names_a_file_of_the_run the_prompt_reads_whole_lines
