#!/usr/bin/env bash
# Serial numbers end to end, with folders as the boards: the image each board got judged by
# srecord (the source with the number's bytes put in, every chunk's checksums right), a gang's own
# numbers, the refusals before anything is sent, runs on one file of numbers at once and runs
# killed at random moments. Standard output is compared byte for byte.
# Usage: serial.sh HEXSEND HEXGEN
set -u
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"

usage='Usage : hexsend fichier_hex destination'
chunk_steps() {
    local i
    for ((i = 0; i < $1; i++)); do printf 'envoi de fichier\nattente fin de transfert\n[cp]\neffacement de fichier\n[rm]\n'; done
}

# A cp that keeps every file it is given in $arrived/KEY/chunk-N (KEY: the prefix, each character
# but letters and digits as _), then copies it.
make_keeping_cp() {
    mkdir -p "$case_dir/board"
    cat >"$case_dir/board/cp" <<TOOL
#!/bin/bash
echo "[cp]"
for prefix; do :; done
key=\${prefix//[^A-Za-z0-9]/_}
mkdir -p "$arrived/\$key"
n=\$(ls "$arrived/\$key" | wc -l)
"$real_cp" "\$2" "$arrived/\$key/chunk-\$(printf %04d \$((n + 1)))"
exec "$real_cp" "\$@"
TOOL
    chmod +x "$case_dir/board/cp"
}

run_keeping() {
    PATH="$case_dir/board:$case_dir/bin:$PATH" timeout -k 5 60 "$hexsend" "$@" >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
}

# The board KEY got the image of prog.hex with the bytes (hex, srec_cat's -repeat-data) from
# ADDRESS on, and no chunk it got has a bad checksum: srecord judges.
expect_image() {
    local key=$1 address=$2
    shift 2
    local end=$((address + $#)) chunk
    for chunk in "$arrived/$key"/chunk-*; do
        srec_info "$chunk" -intel >/dev/null 2>"$case_dir/srec_info" ||
            fail "srec_info refuses $(basename "$chunk"): $(cat "$case_dir/srec_info")"
    done
    cat "$arrived/$key"/chunk-* >"$case_dir/$key.hex"
    srec_cat "$case_dir/$key.hex" -intel -o "$case_dir/$key.got" -intel 2>/dev/null
    srec_cat prog.hex -intel -exclude "$address" "$end" -generate "$address" "$end" -repeat-data "$@" \
        -o "$case_dir/$key.want" -intel 2>/dev/null
    cmp -s "$case_dir/$key.got" "$case_dir/$key.want" || fail "board $key did not get the numbered image"
}

# One board, the number across two records in two chunks (records 2000 and 2001 of the source: the
# first is the extended address record), big-endian; the file's number written back in hex.
case_one_board_judged_by_srecord() {
    "$hexgen" --records 4500 >prog.hex
    printf '0x1a2b3c4d 0X1A2B3C4F\n' >numbers
    make_keeping_cp
    run_keeping --serial 0x7CEE,4,be --serial-file numbers prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex)
Numero de serie : 439041101
$(chunk_steps 3)

"
    expect_text numbers "the file of numbers" $'0x1A2B3C4E 0X1A2B3C4F\n'
    expect_image dest_ 0x7CEE 0x1a 0x2b 0x3c 0x4d
    [ -e numbers.lock ] || fail "numbers.lock is not there"
    # A second run takes the next number, in decimal digits this time.
    "$real_rm" -rf "$arrived"/*
    run_keeping --serial 0x10,12,dec --serial-file numbers --check prog.hex dest/
    expect_status 0
    expect_image dest_ 0x10 0x30 0x30 0x30 0x34 0x33 0x39 0x30 0x34 0x31 0x31 0x30 0x32
    # The last number allowed is taken, and then there are none left.
    run_keeping --serial 0x10,1 --serial-file numbers prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)
Plus de numero de serie dans numbers
"
    expect_text numbers "the file of numbers" $'0x1A2B3C4F 0X1A2B3C4F\n'
}

# Each refusal comes before anything is sent, in the order of the checks, and leaves the file of
# numbers as it was.
case_refusals_send_nothing() {
    "$hexgen" --records 300 >prog.hex
    printf '5 9\n' >numbers
    printf '10 0x10\n' >spent # 10 is no decimal digit
    sed '3s/.$/0/' prog.hex >damaged.hex # the record of 0x10-0x1F, its checksum wrong
    [ "$(sed -n 3p prog.hex)" != "$(sed -n 3p damaged.hex)" ] || sed -i '3s/.$/1/' damaged.hex
    local expected_fault
    expected_fault=$("$hexsend" --check damaged.hex dest/ | sed -n 2p)
    "$real_rm" -f fic1.hex
    local -a cases=(
        "3|$(opened prog.hex)"$'\n'"Numero de serie hors de l'image : 0x000012FF|--serial 0x12FF,2 --serial-file numbers prog.hex dest/"
        "3|$(opened damaged.hex)"$'\n'"$expected_fault|--serial 0x1F --serial-file numbers --check damaged.hex dest/"
        "1|$(opened prog.hex)"$'\n'"Fichier de numeros invalide : missing|--serial 0x10 --serial-file missing prog.hex dest/"
        "1|$(opened prog.hex)"$'\n'"Plus de numero de serie dans spent|--serial 0x10,1,dec --serial-file spent --log log.csv prog.hex dest/"
        "2|--serial demande un fichier source"$'\n'"$usage|--serial 0x10 --serial-file numbers - dest/"
        "2|Valeur invalide pour --serial : 0x10,3,hex"$'\n'"$usage|--serial 0x10,3,hex --serial-file numbers prog.hex dest/"
        "2|--serial-file demande --serial"$'\n'"$usage|--serial-file numbers prog.hex dest/"
        "1|Destination introuvable : nowhere/|--serial 0x99999999 --serial-file missing prog.hex nowhere/"
    )
    local each want words
    for each in "${cases[@]}"; do
        IFS='|' read -r want _ <<<"$each"
        words=${each##*|}
        local text=${each#*|}
        text=${text%|*}
        # shellcheck disable=SC2086
        run $words
        [ "$status" -eq "$want" ] || fail "$words: status $status, expected $want"
        expect_output "$text"$'\n'
        expect_arrived 0
    done
    expect_text numbers "the file of numbers" $'5 9\n'
    printf 'date,lot,destination\r\n' >other.csv
    run --serial 0x10 --serial-file numbers --log other.csv prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)
Impossible d'ecrire le journal other.csv : en-tete different
"
    run --serial 0x10 --serial-file numbers --log log.csv prog.hex dest/
    expect_status 0
    run --log log.csv prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)
Impossible d'ecrire le journal log.csv : en-tete different
"
    expect_text numbers "the file of numbers" $'6 9\n'
    [ "$(head -n 1 log.csv)" = $'date,lot,destination,resultat,morceau,morceaux,essais,secondes,source,sha256,serie\r' ] ||
        fail "the journal's header is $(head -n 1 log.csv)"
    [ "$(tail -n 1 log.csv | tr -d '\r' | cut -d , -f 11)" = 5 ] || fail "the journal's row: $(tail -n 1 log.csv)"
}

# A gang: each board its own number, in the order of the boards, its own copy of the chunk that
# holds it copied from its folder inside fic1.serie (removed at the end); the other chunks one and
# the same for every board; the journal names each board's number.
case_gang_of_three() {
    "$hexgen" --records 4500 >prog.hex
    printf '41\n' >numbers
    mkdir -p b1 b2 b3
    make_keeping_cp
    run_keeping --gang --verbose --serial 0x8000,2,le --serial-file numbers --log log.csv prog.hex b1/ b2/ b3/
    expect_status 0
    expect_text numbers "the file of numbers" $'44\n'
    local k n=41
    for k in b1_ b2_ b3_; do
        expect_image "$k" 0x8000 "$n" 0
        n=$((n + 1))
    done
    grep -q '^Numero de serie 41 : b1/$' "$case_dir/out" || fail "no number told for b1/"
    grep -q '^Numero de serie 43 : b3/$' "$case_dir/out" || fail "no number told for b3/"
    grep -q "^+ cp -- fic1.serie/2/fic1.hex b2/" "$case_dir/err" || fail "b2/ did not get its own chunk: $(grep cp "$case_dir/err")"
    for n in 0001 0003; do
        cmp -s "$arrived/b1_/chunk-$n" "$arrived/b3_/chunk-$n" || fail "shared chunk $n differs"
    done
    cmp -s "$arrived/b1_/chunk-0002" "$arrived/b2_/chunk-0002" && fail "chunk 2 is the same for two boards"
    [ ! -e fic1.serie ] || fail "fic1.serie is still there"
    [ "$(tr -d '\r' <log.csv | tail -n 3 | cut -d , -f 3,11 | tr '\n' ' ')" = "b1/,41 b2/,42 b3/,43 " ] ||
        fail "the journal's rows: $(cat log.csv)"
    # Numbers for two boards when one is left: the run stops before its first chunk.
    printf '50 51\n' >numbers
    "$real_rm" -rf "$arrived"/*
    run_keeping --gang --serial 0x8000,2,le --serial-file numbers --log log.csv prog.hex b1/ b2/ b3/
    expect_status 1
    expect_arrived 0
    grep -q '^Plus de numero de serie dans numbers$' "$case_dir/out" || fail "run out not told"
    [ "$(tr -d '\r' <log.csv | tail -n 3 | cut -d , -f 4,5,11 | tr '\n' ' ')" = "echec,0, echec,0, echec,0, " ] ||
        fail "the journal's rows: $(tail -n 3 log.csv)"
    expect_text numbers "the file of numbers" $'50 51\n'
}

# A board of a gang that refuses the chunk holding its number renames its own copy FIC1.ERR: the
# fail file is named, as for the chunk every board shares, not shown as its first record.
case_gang_board_renames_its_own_chunk() {
    "$hexgen" --records 4500 >prog.hex
    printf '7\n' >numbers
    mkdir -p b1 b2
    cat >"$case_dir/bin/cp" <<TOOL
#!/bin/sh
echo "[cp]"
for prefix; do :; done
n=\$(cat "$case_dir/count-\${prefix%/}" 2>/dev/null || echo 0)
echo \$((n + 1)) >"$case_dir/count-\${prefix%/}"
[ "\$prefix" = b2/ ] && [ "\$n" = 1 ] && exec "$real_cp" "\$2" b2/FIC1.ERR
exec "$real_cp" "\$@"
TOOL
    run --gang --serial 0x7CF0,4 --serial-file numbers --fail-file FIC1.ERR prog.hex b1/ b2/
    expect_status 1
    grep -q '^Echec signale par la carte b2/ : FIC1.ERR$' "$case_dir/out" ||
        fail "the refusal told: $(grep Echec "$case_dir/out")"
    grep -q '^b2/ : echec au morceau 2$' "$case_dir/out" || fail "b2/ did not fail at chunk 2"
}

# Each batch reserves new numbers: a gang of two in two batches numbers its boards 20 and 21, then
# 22 and 23, and the journal's rows name them, batch by batch.
case_each_batch_reserves_new_numbers() {
    "$hexgen" --records 300 >prog.hex
    printf '20\n' >numbers
    mkdir -p b1 b2
    printf '\n' >answers
    PATH="$case_dir/bin:$PATH" timeout -k 5 60 "$hexsend" --gang --batch --serial 0x10,2,be \
        --serial-file numbers --log log.csv prog.hex b1/ b2/ >"$case_dir/out" 2>"$case_dir/err" <answers
    status=$?
    expect_status 0
    [ "$(sed -n 's/^Numero de serie //p' "$case_dir/out" | tr '\n' ' ')" = "20 : b1/ 21 : b2/ 22 : b1/ 23 : b2/ " ] ||
        fail "the numbers told: $(grep '^Numero' "$case_dir/out")"
    expect_text numbers "the file of numbers" $'24\n'
    [ "$(tr -d '\r' <log.csv | tail -n 4 | cut -d , -f 2,3,11 | tr '\n' ' ')" = "1,b1/,20 1,b2/,21 2,b1/,22 2,b2/,23 " ] ||
        fail "the journal's rows: $(cat log.csv)"
}

# Two runs on one file of numbers at once, many times over: no number is given twice.
case_runs_at_once_never_share_a_number() {
    "$hexgen" --records 50 >prog.hex
    printf '1\n' >numbers
    local i
    for i in 1 2; do mkdir -p "w$i/dest"; cp prog.hex "w$i/"; done
    for ((i = 0; i < 30; i++)); do
        (cd w1 && "$hexsend" --serial 0x10 --serial-file ../numbers prog.hex dest/ >>../told1) &
        (cd w2 && "$hexsend" --serial 0x10 --serial-file ../numbers prog.hex dest/ >>../told2) &
        wait
    done
    cat told1 told2 | sed -n 's/^Numero de serie : //p' | sort -n >given
    [ "$(wc -l <given)" -eq 60 ] || fail "$(wc -l <given) numbers told, expected 60"
    [ -z "$(uniq -d given)" ] || fail "numbers given twice: $(uniq -d given | tr '\n' ' ')"
    expect_text numbers "the file of numbers" $'61\n'
}

# Runs killed by SIGKILL at random moments, the reservation among them: the file's number never
# goes back, and no number is told twice.
case_killed_runs_never_give_a_number_again() {
    "$hexgen" --records 20000 >prog.hex
    printf '100\n' >numbers
    local i last=100 now pid
    for ((i = 0; i < 40; i++)); do
        "$hexsend" --serial 0x10 --serial-file numbers prog.hex dest/ >>told 2>/dev/null &
        pid=$!
        sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        now=$(cut -d ' ' -f 1 numbers)
        [[ "$now" =~ ^[0-9]+$ ]] || { fail "the file of numbers holds '$(cat numbers)'"; break; }
        [ "$now" -ge "$last" ] || fail "the number went back from $last to $now"
        last=$now
        "$real_rm" -f dest/fic1.hex
    done
    sed -n 's/^Numero de serie : //p' told | sort -n >given
    [ -z "$(uniq -d given)" ] || fail "numbers given twice: $(uniq -d given | tr '\n' ' ')"
    [ -z "$(ls numbers.new 2>/dev/null)" ] || [ "$(cut -d ' ' -f 1 numbers)" -ge 100 ] || fail "bad numbers"
}

# Another run holds the lock: the run waits for it, and a stop signal ends the wait, with no number
# taken and the log's row empty in `serie`.
case_stop_while_the_lock_is_held() {
    "$hexgen" --records 300 >prog.hex
    printf '7\n' >numbers
    flock numbers.lock sleep 5 &
    local holder=$! i
    for ((i = 0; i < 100; i++)); do
        flock -n numbers.lock true || break # held
        sleep 0.05
    done
    "$hexsend" --serial 0x10 --serial-file numbers --log log.csv prog.hex dest/ >"$case_dir/out" 2>&1 &
    local pid=$!
    sleep 0.5
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    kill "$holder" 2>/dev/null
    expect_status 143
    expect_output "$(opened prog.hex)
Transfert interrompu
"
    expect_text numbers "the file of numbers" $'7\n'
    [ "$(tail -n 1 log.csv | tr -d '\r' | cut -d , -f 4,5,11)" = "interrompu,0," ] ||
        fail "the journal's row: $(tail -n 1 log.csv)"
}

# Without the new options nothing of them shows.
case_without_the_options() {
    "$hexgen" --records 300 >prog.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex)
$(chunk_steps 1)

"
    [ "$(echo *)" = "dest fic1.hex prog.hex" ] || fail "the working folder holds $(echo *)"
}

if ! command -v srec_cat >/dev/null || ! command -v srec_info >/dev/null; then
    echo "srecord is not installed: skipped"
    exit 77
fi
run_cases one_board_judged_by_srecord refusals_send_nothing gang_of_three gang_board_renames_its_own_chunk \
    each_batch_reserves_new_numbers runs_at_once_never_share_a_number \
    killed_runs_never_give_a_number_again stop_while_the_lock_is_held without_the_options
