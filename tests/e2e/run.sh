#!/usr/bin/env bash
# End-to-end cases: the real hexsend in a fresh working folder, sending to a real destination
# folder through /bin/sh, cp, rm and sync. Standard output is compared byte for byte.
# Usage: run.sh HEXSEND HEXGEN
set -u

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"

case_usage() {
    local args
    run
    expect_status 2
    expect_output $'Usage : hexsend fichier_hex destination\n        hexsend --gang fichier_hex destination...\n        hexsend --label NOM fichier_hex\n        hexsend --list [--label NOM]\n'
    run prog.hex
    expect_status 2
    expect_output $'Usage : hexsend fichier_hex destination\n'
    for args in --help -h; do
        run "$args"
        expect_status 0
        [ "$(head -n 1 "$case_dir/out")" = "Usage : hexsend [OPTION]... [--] fichier_hex destination" ] ||
            fail "$args does not start with the usage line"
        [ "$(wc -l <"$case_dir/out")" -gt 3 ] || fail "$args explains nothing"
    done
    run --version
    expect_status 0
    grep -qxE 'hexsend [0-9]+\.[0-9]+\.[0-9]+' "$case_dir/out" || fail "version: $(cat "$case_dir/out")"
    expect_arrived 0
}

case_missing_source() {
    run missing.hex dest/
    expect_status 255
    expect_output $'Impossible d\'ouvrir le fichier missing.hex\n'
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
    expect_arrived 0
    mkdir folder.hex
    touch dest/fic1.hex
    run folder.hex dest/
    expect_status 255
    expect_output $'Impossible d\'ouvrir le fichier folder.hex\n'
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
    [ -e dest/fic1.hex ] || fail "the destination was touched"
}

case_three_chunks() {
    make_source
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
    expect_chunks_of prog.hex
    expect_empty_dest
    [ "$(wc -l <fic1.hex)" -eq 993 ] || fail "the last chunk has $(wc -l <fic1.hex) lines"
}

case_third_argument_ignored() {
    make_source --records 100
    run prog.hex dest/ "rm -rf ." another
    expect_status 0
    expect_output "$(opened prog.hex; chunks 1)"$'\n\n'
    expect_text "$case_dir/err" "standard error" $'Argument ignore : rm -rf .\nArgument ignore : another\n'
    expect_chunks_of prog.hex
}

case_end_record_first() {
    printf ':00000001FF\n:10000000000102030405060708090A0B0C0D0E0F78\n' >prog.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 1)"$'\n\n'
    expect_chunks_of prog.hex
    [ "$(cat fic1.hex)" = ":00000001FF" ] || fail "fic1.hex: $(cat fic1.hex)"
}

case_leftover_staged_copy() {
    make_source --records 2500
    echo stale >dest/fic1.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; leftover_removed; chunks 2)"$'\n\n'
    expect_chunks_of prog.hex
    expect_empty_dest
}

# A copy that fails still gets its remove line; a destination whose folder is not there is told
# before anything is opened or run.
case_send_fails() {
    make_source
    FAIL=cp run prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 1)"$'\nEchec de l\'envoi, transfert interrompu\n'
    expect_arrived 1
    run prog.hex missing/
    expect_status 1
    expect_output $'Destination introuvable : missing/\n'
    expect_arrived 1
    [ ! -e fic1.hex ] || [ "$(wc -l <fic1.hex)" -eq 2000 ] || fail "fic1.hex was written again"
}

case_send_interrupted() {
    make_source
    INTERRUPT=cp run prog.hex dest/
    expect_status 130
    expect_output "$(opened prog.hex)"$'\nenvoi de fichier\nattente fin de transfert\n[cp]\nEchec de l\'envoi, transfert interrompu\n'
    expect_arrived 1
}

case_remove_interrupted() {
    make_source
    INTERRUPT=rm run prog.hex dest/
    expect_status 130
    expect_output "$(opened prog.hex; chunks 1)"$'\nTransfert interrompu\n'
    expect_arrived 1
}

case_no_end_record() {
    make_source --records 2500
    sed -i '$d' prog.hex
    run prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex; chunks 2)"$'\nPas d\'enregistrement de fin dans prog.hex, transfert incomplet\n'
    expect_chunks_of prog.hex
    expect_empty_dest
}

case_source_is_the_chunk_file() {
    make_source --records 10
    "$real_cp" prog.hex fic1.hex
    ln -s fic1.hex symbolic.hex
    ln fic1.hex hard.hex
    local name
    for name in fic1.hex ./fic1.hex "$work/fic1.hex" symbolic.hex hard.hex; do
        run "$name" dest/
        expect_status 1
        expect_output $'Le fichier source ne peut pas etre fic1.hex\n'
        cmp -s prog.hex fic1.hex || fail "$name: the source was changed"
    done
    expect_arrived 0
}

case_source_is_the_staged_copy() {
    make_source --records 10
    "$real_cp" prog.hex dest/fic1.hex
    run dest/fic1.hex dest/
    expect_status 1
    expect_output $'Le fichier source ne peut pas etre fic1.hex\n'
    cmp -s prog.hex dest/fic1.hex || fail "the source was changed"
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
    expect_arrived 0
}

case_prefixes_that_shells_act_on() {
    make_source --records 2100
    local folder
    for folder in "my dev" "it's" '$(touch pwned)' '`touch pwned`' "a;touch pwned" "-x" \
        "a&b|c>d<e" "*" '"q"' $'tab\there' $'new\nline' '\' '~' '--'; do
        "$real_rm" -rf "$arrived"/* "$dest"
        mkdir -p "$dest/$folder"
        run prog.hex "dest/$folder/"
        expect_status 0
        expect_output "$(opened prog.hex; chunks 2)"$'\n\n'
        [ -z "$(ls -A "$dest/$folder")" ] || fail "[$folder] staged copy left behind"
        expect_arrived 2
    done
    [ -z "$(find "$case_dir" -name 'pwned*')" ] || fail "a prefix ran a command"
    # A prefix that starts with '-' is not an option: the folder "-x/" under the working folder.
    "$real_rm" -rf "$arrived"/*
    mkdir -- -x
    run prog.hex -x/
    expect_status 0
    expect_arrived 2
    [ -z "$(ls -A -- -x)" ] || fail "[-x/] staged copy left behind"
}

case_empty_prefix() {
    make_source --records 10
    run prog.hex ""
    expect_status 2
    expect_output $'Destination invalide : \n'
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
    expect_arrived 0
}

case_chunk_file_cannot_be_written() {
    make_source
    local kind
    for kind in folder device; do
        "$real_rm" -rf fic1.hex
        if [ "$kind" = folder ]; then mkdir fic1.hex; else ln -s /dev/full fic1.hex; fi
        run prog.hex dest/
        expect_status 1
        expect_output "$(opened prog.hex)"$'\nImpossible d\'ecrire le fichier fic1.hex\n'
        expect_arrived 0
    done
}

case_output_on_a_pipe() {
    make_source --records 10
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" "$hexsend" prog.hex dest/ 2>/dev/null | cat >"$case_dir/out"
    expect_output "$(opened prog.hex; chunks 1)"$'\n\n'
}

run_cases usage missing_source three_chunks third_argument_ignored end_record_first \
    leftover_staged_copy send_fails send_interrupted remove_interrupted no_end_record \
    source_is_the_chunk_file source_is_the_staged_copy prefixes_that_shells_act_on \
    empty_prefix chunk_file_cannot_be_written output_on_a_pipe
