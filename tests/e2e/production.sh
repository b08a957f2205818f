#!/usr/bin/env bash
# A production line, end to end, with folders as the boards: the journal of --log read back by
# Python's CSV reader, the journals hexsend must refuse, --retry's and --batch's values and sources,
# and batches that end at the end of input or at q. Standard output is compared byte for byte.
# Usage: production.sh HEXSEND HEXGEN
set -u
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"
# shellcheck source=tests/e2e/batches.sh
. "$(dirname "${BASH_SOURCE[0]}")/batches.sh"
read_log=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/run_log.py

usage='Usage : hexsend fichier_hex destination'
log_header=date,lot,destination,resultat,morceau,morceaux,essais,secondes,source,sha256

# A board played by cp: the copy as every suite's cp makes it; at the copies that REFUSE_AT names
# (words KEY:N, KEY the prefix with each character but letters and digits as _, N counting that
# board's copies), FAIL.TXT "bad checksum" beside it, as a board that refused the file; at those
# FAIL_AT names, no copy and status 1, its folder removed too at those GONE_AT names.
make_refusing_cp() {
    mkdir -p "$case_dir/board"
    cat >"$case_dir/board/cp" <<TOOL
#!/bin/bash
for prefix; do :; done
key=\${prefix//[^A-Za-z0-9]/_}
echo >>"$case_dir/copies-\$key"
n=\$(wc -l <"$case_dir/copies-\$key")
for word in \$GONE_AT; do [ "\$word" != "\$key:\$n" ] || "$real_rm" -rf "\$prefix"; done
for word in \$FAIL_AT \$GONE_AT; do [ "\$word" != "\$key:\$n" ] || { echo "[cp]"; exit 1; }; done
"$case_dir/bin/cp" "\$@" || exit
for word in \$REFUSE_AT; do
    [ "\$word" != "\$key:\$n" ] || echo 'bad checksum' >"\${prefix}FAIL.TXT"
done
TOOL
    chmod +x "$case_dir/board/cp"
}

# Runs hexsend for a minute at most, with the board's cp first on PATH and standard input $input
# (a file; /dev/null by default).
run_board() {
    ARRIVED=$arrived REFUSE_AT=${REFUSE_AT:-} FAIL_AT=${FAIL_AT:-} GONE_AT=${GONE_AT:-} PATH="$case_dir/board:$case_dir/bin:$PATH" \
        timeout -k 5 60 "$hexsend" "$@" >"$case_dir/out" 2>"$case_dir/err" <"${input:-/dev/null}"
    status=$?
}

# The journal $1, read back, is exactly these rows (see run_log.py), every run having ended since
# $since (seconds since the epoch).
expect_log_rows() {
    local log=$1
    shift
    /usr/bin/python3 "$read_log" "$log" "$since" "$(date +%s)" >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the journal's rows" "$(printf '%s\n' "$@")"$'\n'
}

refused() { printf 'Echec signale par la carte %s : bad checksum\n' "$1"; }
gang_step() { printf 'envoi de fichier\nattente fin de transfert\n' && repeat "$1" '[cp]\n'; }
gang_remove() { printf 'effacement de fichier\n' && repeat "$1" '[rm]\n'; }
repeat() { local i; for ((i = 0; i < $1; i++)); do printf '%b' "$2"; done; }

# A gang of three whose prefixes hold a blank, a comma, a quote and a line end, with --retry 2: one
# board refuses its second chunk once (retried, ok), one refuses it three times (failed at chunk 2,
# one chunk taken, two retries); then a single run to the third appends its row, under one header.
# Every field comes back exactly; the dates are UTC times of the runs, sha256 is sha256sum's.
case_journal_read_back() {
    make_source
    make_refusing_cp
    local sha
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    mkdir 'a b' 'c,"d"' "$(printf 'e\nf')"
    since=$(date +%s)
    REFUSE_AT="a_b_:2 e_f_:2 e_f_:3 e_f_:4" run_board --gang --retry 2 --fail-file FAIL.TXT \
        --log 'journal, du jour.csv' prog.hex 'a b/' 'c,"d"/' "$(printf 'e\nf/')"
    expect_status 1
    expect_output "$(opened prog.hex; gang_step 3; gang_remove 3; gang_step 3
        refused 'a b/'; refused "$(printf 'e\nf/')"; gang_remove 3; echo "[rm]"; echo "[rm]"
        echo "Nouvel essai 1/2 : a b/"; echo "Nouvel essai 1/2 : $(printf 'e\nf/')"
        gang_step 2; refused "$(printf 'e\nf/')"; gang_remove 2; echo "[rm]"
        echo "Nouvel essai 2/2 : $(printf 'e\nf/')"; gang_step 1; refused "$(printf 'e\nf/')"
        gang_remove 1; gang_step 2; gang_remove 2
        echo "Bilan : 2 cartes sur 3 programmees"; echo "a b/ : ok"; echo 'c,"d"/ : ok'
        echo "$(printf 'e\nf/') : echec au morceau 2")"$'\n'
    run_board --log 'journal, du jour.csv' prog.hex 'c,"d"/'
    expect_status 0
    expect_log_rows 'journal, du jour.csv' "1|a b/|ok||3|1|prog.hex|$sha" \
        "1|c,\"d\"/|ok||3|0|prog.hex|$sha" "1|e\\nf/|echec|2|1|2|prog.hex|$sha" \
        "1|c,\"d\"/|ok||3|0|prog.hex|$sha"
}

# Names a spreadsheet would misread, and one that is no UTF-8: read back by Python as UTF-8, the
# formula's cell shows its text after a quote mark, and the bytes that are no UTF-8 are U+FFFD;
# the transcript names every board as given.
case_journal_of_names_no_spreadsheet_runs() {
    make_source --records 10
    local sha latin1 prefix
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    latin1=$(printf 'caf\xe9')
    mkdir '=cmd|x' '+1' '@a' "$latin1"
    since=$(date +%s)
    run_board --gang --log j.csv prog.hex '=cmd|x/' '+1/' '@a/' "$latin1/"
    expect_status 0
    expect_output "$(opened prog.hex; gang_step 4; gang_remove 4; echo "Bilan : 4 cartes sur 4 programmees"
        for prefix in '=cmd|x/' '+1/' '@a/' "$latin1/"; do echo "$prefix : ok"; done)"$'\n\n'
    expect_log_rows j.csv "1|'=cmd|x/|ok||1|0|prog.hex|$sha" "1|'+1/|ok||1|0|prog.hex|$sha" \
        "1|'@a/|ok||1|0|prog.hex|$sha" "1|caf$(printf '\xef\xbf\xbd')/|ok||1|0|prog.hex|$sha"
    grep -qF "\"'=cmd|x/\"" j.csv || fail "the formula's cell is not quoted: $(cat j.csv)"
}

# A source read as a stream: its SHA-256 when it was read to its end, none when the run stopped
# before (a board that refused the first of three chunks); the source as it was given.
case_journal_of_a_stream() {
    make_source
    make_refusing_cp
    since=$(date +%s)
    input=<("$real_cp" prog.hex /dev/stdout) run_board --log log.csv /dev/stdin dest/
    expect_status 0
    "$real_rm" -f "$case_dir"/copies-*
    input=<("$real_cp" prog.hex /dev/stdout) REFUSE_AT="dest_:1" run_board --fail-file FAIL.TXT --log log.csv /dev/stdin dest/
    expect_status 1
    expect_log_rows log.csv "1|dest/|ok||3|0|/dev/stdin|$(sha256sum prog.hex | cut -d ' ' -f 1)" \
        "1|dest/|echec|1|0|0|/dev/stdin|"
}

# A copy that failed is sent again while the board's folder is there, up to --retry's count; one
# whose folder went is not. A single run tells nothing of the failure it retries.
case_copy_that_failed() {
    make_source
    make_refusing_cp
    local fail_at gone_at text
    while IFS='|' read -r fail_at gone_at text; do
        "$real_rm" -f "$case_dir"/copies-* "$arrived"/*
        mkdir -p dest
        FAIL_AT=$fail_at GONE_AT=$gone_at run_board --retry 1 prog.hex dest/
        case $text in
        retried)
            expect_status 0
            expect_output "$(opened prog.hex; chunks 1; printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'
                leftover_removed; echo 'Nouvel essai 1/1'; chunks 2)"$'\n\n'
            expect_chunks_of prog.hex
            ;;
        *)
            expect_status 1
            expect_output "$(opened prog.hex; chunks 1; printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'
                leftover_removed; [ "$text" = gone ] || { echo 'Nouvel essai 1/1'
                    printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'; leftover_removed; }
                echo "Echec de l'envoi, transfert interrompu")"$'\n'
            ;;
        esac
    done <<'TABLE'
dest_:2||retried
dest_:2 dest_:3||twice
|dest_:2|gone
TABLE
}

# An image that --check refuses is a run that programmed no board: each board's row tells it failed
# before the first chunk (status 3, nothing sent).
case_journal_of_an_image_refused_by_check() {
    make_source --records 10
    sed -i '3s/^:10/:11/' prog.hex
    mkdir other
    since=$(date +%s)
    run --check --gang --log log.csv prog.hex dest/ other/
    expect_status 3
    expect_output "$(opened prog.hex)
Enregistrement invalide ligne 3 : longueur 43, attendue 45
"
    expect_arrived 0
    local sha
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    [ -e log.csv ] || { fail "no journal written"; return; }
    expect_log_rows log.csv "1|dest/|echec|0|0|0|prog.hex|$sha" "1|other/|echec|0|0|0|prog.hex|$sha"
}

# Journals that can't be written: each refused before anything is sent, with its message and
# status 1, and left as it was (the source, the chunk file from an earlier run).
case_journal_that_cannot_be_opened() {
    make_source --records 10
    mkdir folder.csv
    mkfifo fifo.csv
    echo 'earlier chunk' >fic1.hex
    ln -s prog.hex link.hex
    local log sum
    sum=$(cat prog.hex fic1.hex | sha256sum)
    for log in folder.csv fifo.csv fic1.hex ./fic1.hex "$work/fic1.hex" missing/log.csv prog.hex \
        link.hex /dev/full; do
        "$real_rm" -f "$arrived"/*
        ARRIVED=$arrived PATH="$case_dir/bin:$PATH" timeout -k 5 20 "$hexsend" --log "$log" \
            prog.hex dest/ >"$case_dir/out" 2>"$case_dir/err" </dev/null
        status=$?
        expect_status 1
        expect_output "Impossible d'ecrire le journal $log"$'\n'
        expect_arrived 0
        [ "$(cat prog.hex fic1.hex | sha256sum)" = "$sum" ] || fail "--log $log changed a file"
    done
    [ ! -e missing ] || fail "the journal's folder was made"
    [ -d folder.csv ] || fail "the folder is gone"
    [ -p fifo.csv ] || fail "the FIFO is gone"
}

# A journal on a full file system (a tmpfs of a few KiB, filled up; as root): it opens, its rows
# can't be written. A single run tells so after its transcript; a batch after its Lot line, then
# the total, with no further prompt. Status 1 both.
case_journal_on_a_full_file_system() {
    mkdir "$case_dir/full"
    if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=8k tmpfs "$case_dir/full" 2>/dev/null; then
        echo "    $case_name: skipped, a tmpfs can't be mounted here"
        return 0
    fi
    dd if=/dev/zero of="$case_dir/full/filler" bs=1k 2>/dev/null
    : >"$case_dir/full/log.csv"
    make_source
    run --log "$case_dir/full/log.csv" prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 3)
Impossible d'ecrire le journal $case_dir/full/log.csv
"
    printf '\n\n' >answers
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" timeout -k 5 60 "$hexsend" --batch \
        --log "$case_dir/full/log.csv" prog.hex dest/ >"$case_dir/out" 2>"$case_dir/err" <answers
    status=$?
    expect_status 1
    expect_output "$(opened prog.hex; chunks 3; batch_line 1 1 1)
Impossible d'ecrire le journal $case_dir/full/log.csv
$(total_line 1 1 1)
"
    grep -q "$prompt" "$case_dir/err" && fail "a prompt after the journal failed"
    umount "$case_dir/full"
}

# A journal on a file system that fills up in the middle of a run's rows: the write that took part
# of them is undone, the journal left as it was, whole rows only; once there is room again, the
# next run's rows follow them. Both with a gang's two rows and with --batch. The journal is filled
# first with rows of earlier runs up to a few bytes short of a page of its tmpfs, the rest of which
# a filler takes: the next rows begin in that page and end past it.
case_journal_cut_by_a_full_disk() {
    mkdir "$case_dir/full"
    if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=64k tmpfs "$case_dir/full" 2>/dev/null; then
        echo "    $case_name: skipped, a tmpfs can't be mounted here"
        return 0
    fi
    make_source --records 10
    local sha log=$case_dir/full/j.csv how rows=() row
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    mkdir d1 d2
    since=$(date +%s)
    for how in gang batch; do
        "$real_rm" -f "$log" "$case_dir/full/filler"
        printf '%s\r\n' "$log_header" >"$log"
        rows=()
        # Rows of earlier runs, their destinations old-N/, until the next would leave less than 20
        # bytes of the page: the last one's destination is as long as leaves exactly 20.
        local last=false name fields left
        until $last; do
            name=old-${#rows[@]}
            fields="$(date -u +%FT%TZ),1,$name/,ok,,1,0,0.00,prog.hex,$sha"
            left=$((4096 - 20 - $(stat -c %s "$log") - ${#fields} - 2))
            if [ "$left" -lt $((${#fields} + 2)) ]; then
                last=true
                name+=$(head -c "$left" /dev/zero | tr '\0' x)
                fields="$(date -u +%FT%TZ),1,$name/,ok,,1,0,0.00,prog.hex,$sha"
            fi
            rows+=("1|$name/|ok||1|0|prog.hex|$sha")
            printf '%s\r\n' "$fields" >>"$log"
        done
        [ "$(stat -c %s "$log")" -eq 4076 ] || fail "the journal holds $(stat -c %s "$log") bytes"
        dd if=/dev/zero of="$case_dir/full/filler" bs=4k 2>/dev/null
        "$real_cp" "$log" "$case_dir/before.csv"
        if [ "$how" = gang ]; then
            run --gang --log "$log" prog.hex d1/ d2/
            expect_output "$(opened prog.hex; gang_step 2; gang_remove 2)
Bilan : 2 cartes sur 2 programmees
d1/ : ok
d2/ : ok
Impossible d'ecrire le journal $log
"
        else
            printf '\n\n' >answers
            input=answers run_board --batch --log "$log" prog.hex d1/
            expect_output "$(opened prog.hex; chunks 1; batch_line 1 1 1)
Impossible d'ecrire le journal $log
$(total_line 1 1 1)
"
        fi
        expect_status 1
        cmp -s "$log" "$case_dir/before.csv" || fail "$how: the journal changed: $(tail -c 100 "$log")"
        "$real_rm" "$case_dir/full/filler"
        run --log "$log" prog.hex d1/
        expect_status 0
        expect_log_rows "$log" "${rows[@]}" "1|d1/|ok||1|0|prog.hex|$sha"
    done
    umount "$case_dir/full"
}

# A journal whose last line has no end (a run killed in the middle of its write, a power cut):
# the next run ends that line before its rows, says so on standard error, and keeps what it holds.
case_journal_with_a_last_line_cut() {
    make_source --records 10
    local sha torn
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    since=$(date +%s)
    run --log j.csv prog.hex dest/
    torn="$(date -u +%FT%TZ),1,dest/,ok,,1,0,0.0"
    printf '%s' "$torn" >>j.csv
    run --log j.csv prog.hex dest/
    expect_status 0
    expect_text "$case_dir/err" "standard error" "Journal j.csv : derniere ligne incomplete (ligne 3)"$'\n'
    truncate -s -1 j.csv # (its CR kept)
    run --log j.csv prog.hex dest/
    expect_text "$case_dir/err" "standard error" "Journal j.csv : derniere ligne incomplete (ligne 4)"$'\n'
    run --log j.csv prog.hex dest/
    expect_text "$case_dir/err" "standard error" ""
    local row="1|dest/|ok||1|0|prog.hex|$sha" short
    short="error: 8 fields: ['${torn//,/\', \'}']"
    expect_log_rows j.csv "$row" "$short" "$row" "$row" "$row"
    grep -c $'\r$' j.csv | grep -qx 6 || fail "a line without CR LF"
}

# Values and operands refused before anything is opened: status 2, the usage line.
case_bad_values() {
    make_source --records 10
    mkfifo prog.fifo
    local words shown
    while IFS='|' read -r words shown; do
        # shellcheck disable=SC2086 # the words are words
        ARRIVED=$arrived PATH="$case_dir/bin:$PATH" timeout -k 5 20 "$hexsend" $words \
            >"$case_dir/out" 2>"$case_dir/err" </dev/null
        status=$?
        expect_status 2
        expect_output "$shown"$'\n'"$usage"$'\n'
        expect_arrived 0
    done <<'TABLE'
--retry 0 prog.hex dest/|Valeur invalide pour --retry : 0
--retry 11 prog.hex dest/|Valeur invalide pour --retry : 11
--retry=-1 prog.hex dest/|Valeur invalide pour --retry : -1
--retry +2 prog.hex dest/|Valeur invalide pour --retry : +2
--retry 2x prog.hex dest/|Valeur invalide pour --retry : 2x
--retry 1.5 prog.hex dest/|Valeur invalide pour --retry : 1.5
--retry 02x prog.hex dest/|Valeur invalide pour --retry : 02x
--retry|Argument manquant : --retry
--retry=|Valeur invalide pour --retry : 
--log|Argument manquant : --log
--log=|Argument manquant : --log
--batch prog.fifo dest/|--batch demande un fichier source
--batch /dev/stdin dest/|--batch demande un fichier source
TABLE
    "$real_cp" prog.hex /dev/stdout | run_board --batch /dev/stdin dest/
    expect_status 2
    expect_output "--batch demande un fichier source"$'\n'"$usage"$'\n'
    expect_arrived 0
    # The values that are good.
    for words in "--retry 1" "--retry 10" "--retry=3"; do
        # shellcheck disable=SC2086 # the words are words
        run $words prog.hex dest/
        expect_status 0
    done
}

# Batches answered from a file: the end of input and q end them, an empty line starts the next;
# each batch a whole run with its Lot line, the prompt on standard error before each answer read,
# the total and the empty line of a line where every board was programmed.
case_batches_end_at_q_or_the_end_of_input() {
    make_source --records 2500
    mkdir other
    local answers count
    while IFS='|' read -r answers count; do
        printf '%b' "$answers" >answers
        input=answers run_board --gang --batch prog.hex dest/ other/
        expect_status 0
        local expected="" b
        for ((b = 1; b <= count; b++)); do
            expected+="$(opened prog.hex; gang_step 2; gang_remove 2; gang_step 2; gang_remove 2
                printf 'Bilan : 2 cartes sur 2 programmees\ndest/ : ok\nother/ : ok\n'
                batch_line "$b" 2 2)"$'\n'
        done
        expect_output "$expected$(total_line $((2 * count)) $((2 * count)) "$count")"$'\n\n'
        [ "$(grep -c "^$prompt" "$case_dir/err")" -eq "$count" ] ||
            fail "$(printf %q "$answers"): $(grep -c "^$prompt" "$case_dir/err") prompts, expected $count"
        expect_empty_dest
    done <<'TABLE'
|1
q\n|1
\n|2
\nq\n|2
\n\n|3
\n\nq\nthis is never read\n|3
TABLE
}

# A batch that fails: the second board's folder removed after the first batch (its Lot line 1 of
# 2), and its board taken back before the third; the total tells, status 1 and no empty line. The
# journal's rows tell each batch by its number.
between_batches_one_board_away() {
    case $1 in
    1) "$real_rm" -rf other && answer="" ;;
    2) mkdir other && answer="" ;;
    *) answer=q ;;
    esac
}

case_batch_that_fails() {
    make_source --records 10
    mkdir other
    since=$(date +%s)
    run_batches between_batches_one_board_away env ARRIVED="$arrived" PATH="$case_dir/bin:$PATH" \
        timeout -k 5 60 "$hexsend" --gang --batch --log log.csv prog.hex dest/ other/
    expect_status 1
    local whole ok
    whole="$(opened prog.hex; gang_step 2; gang_remove 2)"
    ok=$'Bilan : 2 cartes sur 2 programmees\ndest/ : ok\nother/ : ok'
    expect_output "$whole
$ok
$(batch_line 1 2 2)
Destination introuvable : other/
$(opened prog.hex; gang_step 1; gang_remove 1)
Bilan : 1 carte sur 2 programmee
dest/ : ok
other/ : echec au morceau 0
$(batch_line 2 1 2)
$whole
$ok
$(batch_line 3 2 2)
$(total_line 5 6 3)
"
    local sha
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    expect_log_rows log.csv "1|dest/|ok||1|0|prog.hex|$sha" "1|other/|ok||1|0|prog.hex|$sha" \
        "2|dest/|ok||1|0|prog.hex|$sha" "2|other/|echec|0|0|0|prog.hex|$sha" \
        "3|dest/|ok||1|0|prog.hex|$sha" "3|other/|ok||1|0|prog.hex|$sha"
}

# A single board that is not back when Enter is typed: that batch logs it failed at chunk 0, tells
# its Lot line, and asks again, as a gang does; the batches go on, and Q ends them as q does.
between_batches_the_board_away() {
    case $1 in
    1) "$real_rm" -rf dest && answer="" ;;
    2) mkdir dest && answer="" ;;
    *) answer=Q ;;
    esac
}

case_single_board_not_back() {
    make_source --records 10
    since=$(date +%s)
    run_batches between_batches_the_board_away env ARRIVED="$arrived" PATH="$case_dir/bin:$PATH" \
        timeout -k 5 60 "$hexsend" --batch --log log.csv prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 1; batch_line 1 1 1)
Destination introuvable : dest/
$(opened prog.hex; batch_line 2 0 1)
$(opened prog.hex; chunks 1; batch_line 3 1 1)
$(total_line 2 3 3)
"
    [ "$(grep -c "^$prompt" "$case_dir/err")" -eq 3 ] || fail "$(grep -c "^$prompt" "$case_dir/err") prompts"
    local sha
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    expect_log_rows log.csv "1|dest/|ok||1|0|prog.hex|$sha" "2|dest/|echec|0|0|0|prog.hex|$sha" \
        "3|dest/|ok||1|0|prog.hex|$sha"
}

# Without the new options a run is exactly as before, and writes no journal.
case_without_the_options() {
    make_source
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
    expect_text "$case_dir/err" "standard error" ""
    [ "$(echo *)" = "dest fic1.hex prog.hex" ] || fail "the working folder holds $(echo *)"
}

run_cases journal_read_back journal_of_names_no_spreadsheet_runs journal_of_a_stream journal_cut_by_a_full_disk \
    journal_with_a_last_line_cut journal_of_an_image_refused_by_check copy_that_failed journal_that_cannot_be_opened \
    journal_on_a_full_file_system bad_values batches_end_at_q_or_the_end_of_input batch_that_fails \
    single_board_not_back \
    without_the_options
