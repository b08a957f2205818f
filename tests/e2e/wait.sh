#!/usr/bin/env bash
# Boards that answer after each file, end to end: with --wait, hexsend waits after each copy for
# the board's answer (the staged copy gone, a ready file, a fail file) before it goes on, and gives
# up on a board that does not answer in time; --ready-file's remove line; several --fail-file. Here
# cp plays such a board: it copies, then answers a little later, as a board does once it has
# programmed the file. Standard output is compared byte for byte.
# Usage: wait.sh HEXSEND HEXGEN
set -u
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"

usage='Usage : hexsend fichier_hex destination'$'\n'

# The board's cp: the copy as every suite's cp makes it (the chunk kept in $ARRIVED), then, 100 ms
# later and in the background, the board's answer to the copy at PREFIXfic1.hex: ANSWER is gone
# (the board goes away with its folder and comes back 500 ms later without the file: long enough
# for hexsend, slowed by the sanitizers on a loaded machine, to see it away), stays (the
# file deleted, the board never away), ready (renamed FIC1.RDY) or none (kept), or, for a board of
# ANSWERS (words
# PREFIX:ANSWER), that board's own. At the chunk that REFUSE_AT gives it (words PREFIX:CHUNK) a board
# refuses the file instead, as REFUSAL says: FIC1.NOT (renamed so) or FAIL.TXT (FAIL.TXT made whole
# with "bad checksum", then the file deleted: a board comes back with both done).
make_board_cp() {
    mkdir -p "$case_dir/board" "$case_dir/taken"
    cat >"$case_dir/board/cp" <<TOOL
#!/bin/bash
"$case_dir/bin/cp" "\$@" || exit
for prefix; do :; done
copy=\${prefix}fic1.hex
echo >>"$case_dir/taken/\${prefix//\//}"
n=\$(wc -l <"$case_dir/taken/\${prefix//\//}")
answer=\$ANSWER
for word in \$ANSWERS; do [ "\${word%:*}" != "\$prefix" ] || answer=\${word##*:}; done
for word in \$REFUSE_AT; do [ "\$word" != "\$prefix:\$n" ] || answer=\$REFUSAL; done
respond() {
    sleep 0.1
    case \$answer in
    gone)
        mv "\${prefix%/}" "\${prefix%/}.away" && "$real_rm" "\${prefix%/}.away/fic1.hex" &&
            sleep 0.5 && mv "\${prefix%/}.away" "\${prefix%/}"
        ;;
    stays) "$real_rm" "\$copy" ;;
    ready) mv "\$copy" "\${prefix}FIC1.RDY" ;;
    FIC1.NOT) mv "\$copy" "\${prefix}FIC1.NOT" ;;
    FAIL.TXT)
        echo 'bad checksum' >"\${prefix}.fail" && mv "\${prefix}.fail" "\${prefix}FAIL.TXT" &&
            "$real_rm" "\$copy"
        ;;
    esac
}
respond >/dev/null 2>&1 </dev/null &
TOOL
    chmod +x "$case_dir/board/cp"
}

# Runs hexsend with the board's cp first on PATH; ANSWER, REFUSE_AT and REFUSAL as they are set.
run_board() {
    ARRIVED=$arrived ANSWER=${ANSWER:-gone} ANSWERS=${ANSWERS:-} REFUSE_AT=${REFUSE_AT:-} \
        REFUSAL=${REFUSAL:-} \
        PATH="$case_dir/board:$case_dir/bin:$PATH" timeout 60 "$hexsend" "$@" \
        >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
}

# A chunk the board took, with the ready file's remove line after the staged copy's.
taken_with_ready_file() {
    printf 'envoi de fichier\nattente fin de transfert\n[cp]\neffacement de fichier\n[rm]\n[rm]\n'
}

# The board answers every chunk, by the file's going or by its ready file: every chunk is sent
# after the board answered the one before, whole and in order, and the board is left empty.
case_board_answers_every_chunk() {
    make_source
    make_board_cp
    ANSWER=gone run_board --wait 10 prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
    expect_chunks_of prog.hex
    expect_empty_dest
    "$real_rm" -f "$arrived"/*
    ANSWER=ready run_board -w 10 --ready-file FIC1.RDY prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; taken_with_ready_file; taken_with_ready_file
        taken_with_ready_file)"$'\n\n'
    expect_chunks_of prog.hex
    expect_empty_dest
    expect_text "$case_dir/err" "standard error" ""
}

# --verbose shows the ready file's remove line after the staged copy's.
case_verbose_shows_the_ready_file_s_remove_line() {
    make_source --records 10
    make_board_cp
    ANSWER=ready run_board -v --wait 10 --ready-file FIC1.RDY prog.hex dest/
    expect_status 0
    expect_text "$case_dir/err" "standard error" "+ cp -- fic1.hex dest/ && sync -f -- dest/
+ rm -f -- dest/fic1.hex && sync -f -- dest/
+ rm -f -- dest/FIC1.RDY && sync -f -- dest/
"
}

# A board refuses the second chunk: by the file renamed (named, not quoted) or by a fail file of
# its own (quoted). Its remove lines still run, and nothing more is sent.
case_board_refuses_the_second_chunk() {
    make_source
    make_board_cp
    local refusal shown
    while IFS='|' read -r refusal shown; do
        "$real_rm" -f "$arrived"/* "$case_dir"/taken/* dest/*
        ANSWER=ready REFUSE_AT=dest/:2 REFUSAL=$refusal run_board --wait 10 --ready-file FIC1.RDY \
            --fail-file FIC1.ERR --fail-file FIC1.NOT --fail-file FAIL.TXT prog.hex dest/
        expect_status 1
        expect_output "$(opened prog.hex; taken_with_ready_file)
envoi de fichier
attente fin de transfert
[cp]
Echec signale par la carte : $shown
effacement de fichier
[rm]
[rm]
"
        expect_arrived 2
        [ "$(ls dest)" = "$refusal" ] || fail "the board holds $(ls dest), expected $refusal"
    done <<'TABLE'
FIC1.NOT|FIC1.NOT
FAIL.TXT|bad checksum
TABLE
}

# A board that keeps the file and never answers is given up after --wait's seconds; its staged copy
# is still removed. So is one that deletes the file but never goes away: the file's absence alone
# is no answer, since a board that has gone leaves a folder where nothing is found either.
case_board_that_never_answers() {
    make_source
    make_board_cp
    local answer
    for answer in none stays; do
        "$real_rm" -f "$arrived"/* "$case_dir"/taken/*
        expect_never_answered_by "$answer"
    done
}

# The transcript of a board that answers the first chunk as ANSWER says, which is no answer.
expect_never_answered_by() {
    ANSWER=$1 run_board --progress --wait 1 prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)
envoi de fichier
attente fin de transfert
[cp]
La carte n'a pas repondu en 1 s : dest/
effacement de fichier
[rm]
"
    expect_arrived 1
    expect_empty_dest
    # The progress line tells that the board is awaited, and for how long out of how many seconds.
    tr '\r' '\n' <"$case_dir/err" | grep -aq '^morceau 1 | [0-9]* % | attente de la carte 0 s / 1 s' ||
        fail "no progress line of the wait: $(tr '\r' '\n' <"$case_dir/err" | cat -v | tail -n 3)"
}

# A ready file and a staged copy left by an earlier run are both removed before the first chunk,
# under one line; a ready file that is not a file stops the run before anything is sent.
case_leftovers_removed_before_the_first_chunk() {
    make_source
    make_board_cp
    echo stale >dest/FIC1.RDY
    ANSWER=ready run_board --wait 10 --ready-file FIC1.RDY prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; leftover_removed; taken_with_ready_file
        taken_with_ready_file; taken_with_ready_file)"$'\n\n'
    echo stale >dest/FIC1.RDY
    echo stale >dest/fic1.hex
    ANSWER=ready run_board --wait 10 --ready-file FIC1.RDY prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; printf 'effacement de fichier\n[rm]\n[rm]\n'
        taken_with_ready_file; taken_with_ready_file; taken_with_ready_file)"$'\n\n'
    expect_empty_dest
    mkdir dest/FIC1.RDY
    "$real_rm" -f "$arrived"/*
    ANSWER=ready run_board --wait 10 --ready-file FIC1.RDY prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)"$'\ndest/FIC1.RDY n\'est pas un fichier\n'
    expect_arrived 0
}

# A destination whose folder is not there at the start is waited for; a folder made on the file
# system its parent is on is not a board that was plugged in, and nothing is sent to it.
case_folder_made_later_on_the_same_disk() {
    make_source
    make_board_cp
    (sleep 0.2 && mkdir later) &
    run_board --wait 1 prog.hex later/
    expect_status 1
    expect_output "$(opened prog.hex)"$'\nLa carte n\'a pas repondu en 1 s : later/\n'
    expect_arrived 0
    [ -z "$(ls -A later)" ] || fail "something was written to later/: $(ls -A later)"
}

# A gang of three, waited for in one loop: one board refuses the second chunk, one never answers;
# the other goes on to the end, and the summary tells each one's fate.
case_gang_waits_for_every_board() {
    make_source
    make_board_cp
    mkdir b0 b1 b2
    ANSWERS="b2/:none" REFUSE_AT="b1/:2" REFUSAL=FAIL.TXT run_board --gang --wait 1 \
        --fail-file FAIL.TXT prog.hex b0/ b1/ b2/
    expect_status 1
    expect_output "$(opened prog.hex)
envoi de fichier
attente fin de transfert
[cp]
[cp]
[cp]
La carte n'a pas repondu en 1 s : b2/
effacement de fichier
[rm]
[rm]
[rm]
envoi de fichier
attente fin de transfert
[cp]
[cp]
Echec signale par la carte b1/ : bad checksum
effacement de fichier
[rm]
[rm]
$(sent_and_removed)
Bilan : 1 carte sur 3 programmee
b0/ : ok
b1/ : echec au morceau 2
b2/ : echec au morceau 1
"
    [ -z "$(ls -A b0)$(ls -A b2)" ] || fail "b0/ or b2/ is not empty: $(ls -A b0 b2)"
    [ "$(ls b1)" = FAIL.TXT ] || fail "b1/ holds $(ls b1)"
}

case_bad_wait_values() {
    make_source --records 10
    local words shown
    while IFS='|' read -r words shown; do
        # shellcheck disable=SC2086 # the words are words
        run $words prog.hex dest/
        expect_status 2
        expect_output "$shown"$'\n'"$usage"
    done <<'TABLE'
--wait 0|Valeur invalide pour --wait : 0
--wait 3601|Valeur invalide pour --wait : 3601
-w -1|Valeur invalide pour --wait : -1
--wait=1.5|Valeur invalide pour --wait : 1.5
--wait 30s|Valeur invalide pour --wait : 30s
--wait=|Valeur invalide pour --wait : 
--ready-file=|Argument manquant : --ready-file
TABLE
    run prog.hex dest/ --wait
    expect_status 2
    expect_output "L'option --wait doit preceder fichier_hex"$'\n'"$usage"
    run --wait
    expect_status 2
    expect_output "Argument manquant : --wait"$'\n'"$usage"
    run --ready-file
    expect_status 2
    expect_output "Argument manquant : --ready-file"$'\n'"$usage"
}

run_cases board_answers_every_chunk verbose_shows_the_ready_file_s_remove_line \
    board_refuses_the_second_chunk board_that_never_answers leftovers_removed_before_the_first_chunk \
    folder_made_later_on_the_same_disk gang_waits_for_every_board bad_wait_values
