#!/usr/bin/env bash
# Fault injection, end to end: the real hexsend, real folders and real commands, with the
# destination, the device, the working folder, the source or the user failing the run on purpose.
# Standard output is compared byte for byte.
# Usage: faults.sh HEXSEND HEXGEN
set -u
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"
umask 022

# Runs hexsend on prog.hex towards dest/ with a slow TOOL ($1, standing in for the real $2) and
# plays a Ctrl-C to its process group once that tool has started; sets $status.
interrupt_while() {
    make_slow_tool "$1" "$2"
    start_run prog.hex dest/
    wait_for "$case_dir/$1-started" && kill -INT -- -"$pid"
    finish_run
}

# The first $2 chunks of the source $1 arrived, in order, and no other.
expect_first_chunks_of() {
    local expected=$case_dir/expected n
    mkdir -p "$expected"
    split -l 2000 -a 4 -d "$work/$1" "$expected/chunk-"
    for ((n = 1; n <= $2; n++)); do
        cmp -s "$expected/chunk-$(printf %04d $((n - 1)))" "$arrived/chunk-$(printf %04d "$n")" ||
            fail "chunk $n differs from the source"
    done
    expect_arrived "$2"
}

# The destination's folder goes after the second chunk: the board went away, and nothing more is
# written there.
case_destination_removed_after_the_second_chunk() {
    make_source --records 7000
    cat >"$case_dir/bin/rm" <<TOOL
#!/bin/sh
echo "[rm]"
"$real_rm" "\$@" || exit
[ "\$(ls "\$ARRIVED" | wc -l)" -eq 2 ] && "$real_rm" -rf "$dest"
exit 0
TOOL
    run prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 2)"$'\nLa destination a disparu : dest/\n'
    expect_first_chunks_of prog.hex 2
}

# The source changes while it is sent: the cp of the first chunk rewrites it (20,000 records) from
# line 15,000 on, in place, with lines that are no records, as a build that writes its output
# again would. The run stops before the next chunk, with or without --check: the chunk sent is
# the only one, and the log's row fails at the second. A source renamed over (a new file in its
# place) is no change: the run reads and sends the one it opened.
case_source_changed_while_it_is_sent() {
    make_source --records 19990
    "$real_cp" prog.hex original.hex
    local options how
    while IFS='|' read -r options how; do
        "$real_rm" -f "$arrived"/* log.csv
        "$real_cp" original.hex prog.hex
        cat >"$case_dir/bin/cp" <<TOOL
#!/bin/sh
echo "[cp]"
n=\$(ls "\$ARRIVED" | wc -l)
"$real_cp" fic1.hex "\$ARRIVED/chunk-\$(printf %04d \$((n + 1)))"
if [ "\$n" -eq 0 ]; then
    sed '15000,\$s/./Z/g' original.hex >changed.hex
    case $how in
    in-place) dd if=changed.hex of=prog.hex conv=notrunc status=none ;;
    renamed) mv changed.hex prog.hex ;;
    esac
    sleep 0.1
fi
exec "$real_cp" "\$@"
TOOL
        # shellcheck disable=SC2086 # the options are words
        run $options --log log.csv prog.hex dest/
        if [ "$how" = renamed ]; then
            expect_status 0
            expect_output "$(opened prog.hex; chunks 10)"$'\n\n'
            expect_chunks_of original.hex
            grep -q ',dest/,ok,,10,0,' log.csv || fail "$options $how: the log holds $(cat log.csv)"
        else
            expect_status 1
            expect_output "$(opened prog.hex; chunks 1)"$'\nLe fichier source a change pendant l\'envoi\n'
            expect_first_chunks_of original.hex 1
            grep -q ',dest/,echec,2,1,0,' log.csv || fail "$options $how: the log holds $(cat log.csv)"
        fi
    done <<'TABLE'
|in-place
--check|in-place
|renamed
--check|renamed
TABLE
}

case_full_device() {
    make_source
    if ! mount_full_folder full; then
        echo "    (skipped: a full file system needs root, for mount)"
        return 0
    fi
    run prog.hex full/
    umount full
    expect_status 1
    expect_output "$(opened prog.hex; chunks 1)"$'\nEchec de l\'envoi, transfert interrompu\n'
    expect_first_chunks_of prog.hex 1
}

# Run as root, hexsend runs as nobody, to whom the working folder is closed; run as anyone else,
# the folder is made read-only.
case_working_folder_not_writable() {
    make_source
    chmod 755 "$root"
    chmod 777 "$dest" "$arrived"
    "$real_cp" "$hexsend" "$case_dir/bin/hexsend"
    local as_user=()
    [ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    chmod a-w "$work"
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" "${as_user[@]}" "$case_dir/bin/hexsend" prog.hex \
        dest/ >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
    chmod u+w "$work"
    expect_status 1
    expect_output "$(opened prog.hex)"$'\nImpossible d\'ecrire le fichier fic1.hex\n'
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
    expect_arrived 0
}

# A FIFO as the source, its writer there from the start, or coming only once hexsend has opened it
# and waits (it is opened without waiting: what it reads before a writer came is no end); and one
# whose writer comes and goes without a byte, which is an empty source.
case_source_through_a_fifo() {
    make_source
    mkfifo prog.fifo
    local late
    for late in 0 1; do
        "$real_rm" -f "$arrived"/*
        (sleep "$late" && exec dd if=prog.hex bs=777 status=none >prog.fifo) &
        local feeder=$!
        run prog.fifo dest/
        kill "$feeder" 2>/dev/null
        wait "$feeder"
        expect_status 0
        expect_output "$(opened prog.fifo; chunks 3)"$'\n\n'
        expect_chunks_of prog.hex
        expect_empty_dest
    done
    (sleep 1 && : >prog.fifo) &
    run prog.fifo dest/
    wait
    expect_status 1
    expect_output "$(opened prog.fifo; chunks 1)"$'\nPas d\'enregistrement de fin dans prog.fifo, transfert incomplet\n'
}

# A FIFO fed in two parts, LINES lines and then the rest after a pause of 3 s: a chunk goes as soon
# as it holds 2000 records or the end record, so COPIES copies run within 1 s of the pause's start
# (with --check, the last chunk still waits for the rest of the source to be checked). cp logs the
# time at which it runs.
case_fifo_chunk_goes_before_the_pause_ends() {
    make_source
    mkdir "$case_dir/timed"
    printf '#!/bin/sh\ndate +%%s.%%N >>"%s"\nexec "%s" "$@"\n' "$case_dir/copies" \
        "$case_dir/bin/cp" >"$case_dir/timed/cp"
    chmod +x "$case_dir/timed/cp"
    mkfifo prog.fifo
    local lines options copies
    while IFS='|' read -r lines options copies; do
        "$real_rm" -f "$arrived"/* "$case_dir/copies"
        (
            head -n "$lines" prog.hex
            date +%s.%N >"$case_dir/paused"
            sleep 3
            tail -n +$((lines + 1)) prog.hex
        ) >prog.fifo &
        local feeder=$!
        # shellcheck disable=SC2086
        ARRIVED=$arrived PATH="$case_dir/timed:$case_dir/bin:$PATH" "$hexsend" $options prog.fifo \
            dest/ >"$case_dir/out" 2>"$case_dir/err" </dev/null
        status=$?
        wait "$feeder"
        expect_status 0
        expect_output "$(opened prog.fifo; chunks 3)"$'\n\n'
        expect_chunks_of prog.hex
        local early
        early=$(awk -v paused="$(cat "$case_dir/paused")" '$1 < paused + 1' "$case_dir/copies" | wc -l)
        [ "$early" -eq "$copies" ] ||
            fail "[$lines $options] $early copies within 1 s of the pause, expected $copies"
    done <<'TABLE'
2300||1
2300|--check|1
4993||3
4993|--check|2
TABLE
}

case_source_read_through_standard_input() {
    make_source
    local through
    for through in file pipe; do
        "$real_rm" -f "$arrived"/*
        if [ "$through" = file ]; then
            ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid -w "$hexsend" /dev/stdin dest/ \
                <prog.hex >"$case_dir/out" 2>"$case_dir/err"
            status=$?
        else
            # shellcheck disable=SC2002 # the source must be a pipe
            cat prog.hex | ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid -w "$hexsend" \
                /dev/stdin dest/ >"$case_dir/out" 2>"$case_dir/err"
            status=${PIPESTATUS[1]}
        fi
        expect_status 0
        expect_output "$(opened /dev/stdin; chunks 3)"$'\n\n'
        expect_chunks_of prog.hex
        expect_empty_dest
    done
}

case_chunk_file_as_standard_input_refused() {
    make_source --records 10
    "$real_cp" prog.hex fic1.hex
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid -w "$hexsend" /dev/stdin dest/ \
        <fic1.hex >"$case_dir/out" 2>"$case_dir/err"
    status=$?
    expect_status 1
    expect_output $'Le fichier source ne peut pas etre fic1.hex\n'
    cmp -s prog.hex fic1.hex || fail "the source was changed"
    expect_arrived 0
}

# With the prefix "" the staged copy would be fic1.hex of the working folder itself.
case_refused_prefix_runs_nothing() {
    echo keep >fic1.hex
    run missing.hex ""
    expect_status 2
    expect_output $'Destination invalide : \n'
    [ "$(cat fic1.hex)" = keep ] || fail "fic1.hex was touched"
    expect_arrived 0
}

# The source is a FIFO whose feeder, outside hexsend's process group, writes 1900 records and
# holds it open: hexsend is reading its first chunk when the user hits Ctrl-C. The read ends there,
# nothing is sent, and hexsend ends by the signal.
case_ctrl_c_while_chunking() {
    make_source
    mkfifo prog.fifo
    (
        head -n 1900 prog.hex
        : >"$case_dir/fed"
        exec sleep 600
    ) >prog.fifo 2>/dev/null &
    local feeder=$!
    start_run prog.fifo dest/
    wait_for "$case_dir/fed" && kill -INT -- -"$pid"
    finish_run
    kill "$feeder"
    wait "$feeder"
    expect_status 130
    expect_output "$(opened prog.fifo)"$'\nTransfert interrompu\n'
    expect_arrived 0
    expect_empty_dest
}

case_ctrl_c_while_sending() {
    make_source
    interrupt_while cp "$real_cp"
    expect_status 130
    expect_output "$(opened prog.hex)"$'\nenvoi de fichier\nattente fin de transfert\n[cp]\nEchec de l\'envoi, transfert interrompu\n'
    expect_empty_dest
}

case_ctrl_c_while_removing_a_chunk() {
    make_source
    interrupt_while rm "$real_rm"
    expect_status 130
    expect_output "$(opened prog.hex)"$'\nenvoi de fichier\nattente fin de transfert\n[cp]\neffacement de fichier\n[rm]\nTransfert interrompu\n'
    expect_first_chunks_of prog.hex 1
    cmp -s dest/fic1.hex fic1.hex || fail "the staged copy is not the first chunk"
}

case_ctrl_c_while_removing_a_leftover() {
    make_source
    echo stale >dest/fic1.hex
    interrupt_while rm "$real_rm"
    expect_status 130
    expect_output "$(opened prog.hex)"$'\neffacement de fichier\n[rm]\nTransfert interrompu\n'
    expect_arrived 0
}

# Each run has its own working folder, source and destination; the rm of the device keeps what
# the device held before each removal, so that what arrived there is checked, chunk by chunk.
case_eight_runs_at_once() {
    cat >"$case_dir/bin/rm" <<TOOL
#!/bin/sh
echo "[rm]"
for staged; do :; done
n=\$(ls "\$RECEIVED" | wc -l)
[ ! -f "\$staged" ] || "$real_cp" "\$staged" "\$RECEIVED/chunk-\$(printf %04d \$((n + 1)))"
exec "$real_rm" "\$@"
TOOL
    chmod +x "$case_dir/bin/rm"
    local runs=$case_dir/runs i
    for i in 1 2 3 4 5 6 7 8; do
        mkdir -p "$runs/$i/work/dest" "$runs/$i/arrived" "$runs/$i/received"
        "$hexgen" --records $((3000 + 600 * i)) --data-bytes $((8 + i)) >"$runs/$i/work/prog.hex"
    done
    for i in 1 2 3 4 5 6 7 8; do
        (
            cd "$runs/$i/work" &&
                ARRIVED=$runs/$i/arrived RECEIVED=$runs/$i/received PATH="$case_dir/bin:$PATH" \
                    "$hexsend" prog.hex dest/ >"$runs/$i/out" 2>"$runs/$i/err"
            echo $? >"$runs/$i/status"
        ) &
    done
    wait
    for i in 1 2 3 4 5 6 7 8; do
        case_dir=$runs/$i work=$runs/$i/work dest=$runs/$i/work/dest
        status=$(cat "$case_dir/status")
        expect_status 0
        expect_output "$(opened prog.hex; chunks $((($(wc -l <"$work/prog.hex") + 1999) / 2000)))"$'\n\n'
        expect_empty_dest
        arrived=$case_dir/arrived
        expect_chunks_of prog.hex
        arrived=$case_dir/received
        expect_chunks_of prog.hex
    done
}

run_cases destination_removed_after_the_second_chunk source_changed_while_it_is_sent full_device working_folder_not_writable \
    source_through_a_fifo source_read_through_standard_input \
    fifo_chunk_goes_before_the_pause_ends chunk_file_as_standard_input_refused \
    refused_prefix_runs_nothing ctrl_c_while_chunking \
    ctrl_c_while_sending ctrl_c_while_removing_a_chunk ctrl_c_while_removing_a_leftover \
    eight_runs_at_once
