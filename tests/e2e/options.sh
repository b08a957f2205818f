#!/usr/bin/env bash
# End-to-end cases of the options: how the command line is read, --verbose, the warning about a
# folder named without its separator, and the progress line when standard error is not a terminal.
# Usage: options.sh HEXSEND HEXGEN
set -u

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"

usage=$'Usage : hexsend fichier_hex destination\n'

# Runs hexsend with standard error on standard output, to see the order of both.
run_merged() {
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" "$hexsend" "$@" >"$case_dir/out" 2>&1 </dev/null
    status=$?
}

expect_no_errors() { expect_text "$case_dir/err" "standard error" ""; }

# The last progress line drawn with a carriage return on standard error, before the one that
# clears it.
last_progress_line() { tr '\r' '\n' <"$case_dir/err" | grep -a '^morceau' | tail -n 1 | sed 's/\x1b\[K$//'; }

case_unknown_options() {
    make_source --records 10
    echo stale >dest/fic1.hex
    local option shown
    while IFS='|' read -r option shown; do
        run "$option" prog.hex dest/
        expect_status 2
        expect_output "Option inconnue : $shown"$'\n'"$usage"
        run -v "$option" prog.hex dest/
        expect_status 2
        expect_output "Option inconnue : $shown"$'\n'"$usage"
    done <<'TABLE'
-x|-x
-cx|-x
--bogus|--bogus
--check=yes|--check=yes
--no-progress=1|--no-progress=1
-x.hex|-x
TABLE
    # The first refusal ends the reading: --help and --version after it, or before it, do not win.
    # (-x.hex is a source whose name starts with '-', given without "--".)
    "$real_cp" prog.hex ./-x.hex
    local words
    while IFS='|' read -r words shown; do
        # shellcheck disable=SC2086
        run $words
        expect_status 2
        expect_output "$shown"$'\n'"$usage"
    done <<'TABLE'
-x.hex dest/|Option inconnue : -x
--zzz --help|Option inconnue : --zzz
-c --zzz --version prog.hex dest/|Option inconnue : --zzz
--help --zzz prog.hex dest/|Option inconnue : --zzz
-x --help|Option inconnue : -x
--version --fail-file|Argument manquant : --fail-file
TABLE
    [ ! -e fic1.hex ] || fail "fic1.hex was written"
    [ "$(cat dest/fic1.hex)" = stale ] || fail "the destination was touched"
    expect_arrived 0
}

case_help_and_version_among_the_other_options() {
    local options
    for options in "--help" "-c --help" "-v -h --check" "-c --help x y" "-ch" \
        "--no-progress --fail-file F --help prog.hex dest/"; do
        # shellcheck disable=SC2086
        run $options
        expect_status 0
        [ "$(head -n 1 "$case_dir/out")" = "Usage : hexsend [OPTION]... [--] fichier_hex destination" ] ||
            fail "$options: no help"
    done
    local option
    for option in -c --check -v --verbose --progress --no-progress -h --help --version; do
        grep -q -- "$option\b" "$case_dir/out" || fail "the help does not list $option"
    done
    # An 80-column console shows every line whole.
    awk 'length($0) > 79 { exit 1 }' "$case_dir/out" || fail "a line of the help is over 79 characters"
    # /? is an operand on POSIX systems (the help on Windows alone): one operand is too few.
    run '/?'
    expect_status 2
    expect_output $'Usage : hexsend fichier_hex destination\n'
    for options in "--version" "-c --version" "--progress --version prog.hex dest/"; do
        # shellcheck disable=SC2086
        run $options
        expect_status 0
        grep -qxE 'hexsend [0-9]+\.[0-9]+\.[0-9]+' "$case_dir/out" || fail "$options: no version"
    done
    expect_arrived 0
}

# Options stop at the first operand: what follows is an operand even when it starts with '-'.
case_operands() {
    make_source --records 10
    "$real_cp" prog.hex ./-prog.hex
    local args
    for args in "prog.hex dest/ --bogus" "-- -prog.hex dest/" "./-prog.hex dest/" \
        "-v -- -prog.hex dest/ -x"; do
        # shellcheck disable=SC2086
        run $args
        expect_status 0
        local name
        name=$(sed 's/^-v //; s/^-- //' <<<"$args" | cut -d ' ' -f 1)
        expect_output "$(opened "$name"; chunks 1)"$'\n\n'
    done
    run -c -- prog.hex
    expect_status 2
    expect_output "$usage"
    expect_arrived 4
}

# An option after the operands, which getopt no longer reads, is refused as typed before anything
# is opened, written or run (a broken image is not sent, a log is not left unwritten); after "--"
# it is a word like any other. The words a single run ignores are each named on standard error.
case_options_after_the_operands() {
    make_source
    "$real_cp" prog.hex broken.hex
    sed -i '4000s/.$/0/' broken.hex
    mkdir other
    local words shown
    while IFS='|' read -r words shown; do
        # shellcheck disable=SC2086
        run $words
        expect_status 2
        case $words in
        --gang*) expect_output "L'option $shown doit preceder fichier_hex"$'\nUsage : hexsend --gang fichier_hex destination...\n' ;;
        *) expect_output "L'option $shown doit preceder fichier_hex"$'\n'"$usage" ;;
        esac
        expect_no_errors
    done <<'TABLE'
broken.hex dest/ --check|--check
broken.hex dest/ -c|-c
broken.hex dest/ --che|--che
prog.hex dest/ --log j.csv|--log
prog.hex dest/ --log=j.csv|--log=j.csv
prog.hex -v dest/|-v
prog.hex dest/ -w5|-w5
prog.hex dest/ --help|--help
prog.hex dest/ --version|--version
--help prog.hex dest/ -h|-h
--gang prog.hex dest/ other/ --verbose|--verbose
--gang prog.hex dest/ -g other/|-g
TABLE
    [ ! -e fic1.hex ] && [ ! -e j.csv ] || fail "fic1.hex or the log was written"
    expect_arrived 0
    # What is no option is ignored, and named: a folder with a word of --gang.
    local ignored
    while IFS='|' read -r words ignored; do
        "$real_rm" -f "$arrived"/*
        # shellcheck disable=SC2086
        run $words
        expect_status 0
        expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
        expect_text "$case_dir/err" "standard error" "$(printf '%s' "$ignored" | tr '+' '\n')"$'\n'
        expect_arrived 3
        [ -z "$(ls -A other)" ] || fail "$words: other/ got a chunk"
    done <<'TABLE'
prog.hex dest/ other/|Argument ignore : other/ ; plusieurs cartes : --gang
prog.hex dest/ other missing/ x|Argument ignore : other ; plusieurs cartes : --gang+Argument ignore : missing/+Argument ignore : x
prog.hex dest/ -- --check other/|Argument ignore : --check+Argument ignore : other/ ; plusieurs cartes : --gang
-- prog.hex dest/ --check|Argument ignore : --check
prog.hex -- dest/ -x --ver|Argument ignore : -x+Argument ignore : --ver
TABLE
}

# A board's fail and ready files are plain names in its folder: a name that leaves it (here the
# source beside the board) is refused before anything runs, and the file it names is left alone.
case_fail_and_ready_files_are_plain_names() {
    make_source --records 10
    "$real_cp" prog.hex src5.hex
    local option name
    for option in --ready-file --fail-file; do
        for name in ../src5.hex .. . dest/x /tmp/x x/; do
            run "$option" "$name" src5.hex dest/
            expect_status 2
            expect_output "Nom invalide pour $option : $name"$'\n'"$usage"
        done
        run "$option" 'FIC1.RDY' src5.hex dest/
        expect_status 0
    done
    cmp -s prog.hex src5.hex || fail "src5.hex was touched"
    expect_arrived 2
}

# A usage error prints the usage forms that fit what was typed: all of them for no argument.
case_usage_forms() {
    local words shown
    while IFS='|' read -r words shown; do
        # shellcheck disable=SC2086
        run $words
        expect_status 2
        expect_output "$(printf '%s' "$shown" | tr '+' '\n')"$'\n'
    done <<'TABLE'
prog.hex|Usage : hexsend fichier_hex destination
--gang prog.hex|Usage : hexsend --gang fichier_hex destination...
-g --zzz|Option inconnue : --zzz+Usage : hexsend --gang fichier_hex destination...
--label DFU|Usage : hexsend --label NOM fichier_hex
--label DFU prog.hex dest/|--label remplace les destinations+Usage : hexsend --label NOM fichier_hex
--list prog.hex|--list ne prend que --label+Usage : hexsend --list [--label NOM]
--gang --list|--list ne prend que --label+Usage : hexsend --list [--label NOM]
--station prog.hex|Usage : hexsend --station fichier_hex destination...
--station --label DFU|Usage : hexsend --station --label NOM fichier_hex
--station --gang prog.hex dest/|--station exclut --gang et --batch+Usage : hexsend --station fichier_hex destination...
--batch --station prog.hex dest/|--station exclut --gang et --batch+Usage : hexsend --station fichier_hex destination...
--station --label DFU prog.hex dest/|--label remplace les destinations+Usage : hexsend --station --label NOM fichier_hex
TABLE
}

case_no_option_writes_nothing_to_standard_error() {
    make_source
    echo stale >dest/fic1.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; leftover_removed; chunks 3)"$'\n\n'
    expect_no_errors
}

case_verbose() {
    make_source --records 2500
    mkdir "$dest/my dev"
    echo stale >"$dest/my dev/fic1.hex"
    run_merged -v prog.hex "dest/my dev/"
    expect_status 0
    local send="+ cp -- fic1.hex 'dest/my dev/' && sync -f -- 'dest/my dev/'"
    local remove="+ rm -f -- 'dest/my dev/fic1.hex' && sync -f -- 'dest/my dev/'"
    local chunk
    chunk=$(printf 'envoi de fichier\nattente fin de transfert\n%s\n[cp]\neffacement de fichier\n%s\n[rm]' \
        "$send" "$remove")
    expect_output "$(opened prog.hex)"$'\neffacement de fichier\n'"$remove"$'\n[rm]\n'"$chunk"$'\n'"$chunk"$'\n\n'
    expect_chunks_of prog.hex
}

case_folder_without_separator() {
    make_source --records 10
    mkdir dest/load
    run_merged prog.hex dest/load
    expect_status 0
    expect_output "$(opened prog.hex)"$'\nAttention : dest/load est un dossier, la copie restera dans dest/load/fic1.hex ; ajoutez le separateur final\n'"$(chunks 1)"$'\n\n'
    cmp -s dest/load/fic1.hex prog.hex || fail "the copy is not in the folder"
    local prefix
    for prefix in dest/load/ dest/load/../; do
        run prog.hex "$prefix"
        expect_status 0
        expect_no_errors
    done
}

case_progress_off_the_terminal() {
    make_source
    local options
    for options in "" "--no-progress" "--progress --no-progress"; do
        # shellcheck disable=SC2086
        run $options prog.hex dest/
        expect_status 0
        expect_no_errors
    done
    # The last chunk's line is drawn however soon it comes after the one before, at 100 % with
    # LF or CR LF line ends alike.
    local ends
    for ends in "" --crlf; do
        make_source $ends
        run --progress prog.hex dest/
        expect_status 0
        expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
        grep -q $'^\rmorceau 1 | [0-9]* %' "$case_dir/err" || fail "no progress line: $(cat -v "$case_dir/err")"
        [ "$(tail -c 4 "$case_dir/err" | od -An -c | tr -d ' ')" = '\r033[K' ] ||
            fail "the progress line is not cleared at the end"
        last_progress_line | grep -q '^morceau 3 | 100 %' ||
            fail "[$ends] the last line drawn is not that of the last chunk: $(last_progress_line)"
    done
    # With --verbose, each command line starts a line of its own, below the progress line.
    run --progress -v prog.hex dest/
    expect_status 0
    [ "$(grep -ac '^+ ' "$case_dir/err")" -eq 6 ] && ! grep -aq '.+ \(cp\|rm\) ' "$case_dir/err" ||
        fail "a command line is glued to the progress line: $(cat -v "$case_dir/err")"
}

# --check refuses a broken image before anything is written or run: the staged copy left at the
# destination stays, fic1.hex stays as it was, and the status is 3. Its lines are counted at each
# line end, LF, CR LF or CR alone.
case_check_refuses_a_broken_image() {
    make_source
    echo stale >dest/fic1.hex
    echo before >fic1.hex
    local edit message
    while IFS='|' read -r edit message; do
        "$real_cp" prog.hex broken.hex
        eval "$edit"
        run --check broken.hex dest/
        expect_status 3
        expect_output "$(opened broken.hex)"$'\n'"$message"$'\n'
        expect_no_errors
    done <<'TABLE'
sed -i '3s/^:10/:11/' broken.hex|Enregistrement invalide ligne 3 : longueur 43, attendue 45
sed -i '4000s/.$/0/' broken.hex|Enregistrement invalide ligne 4000 : somme de controle B0, attendue B3
sed -i '2500a hello' broken.hex|Enregistrement invalide ligne 2501 : premier caractere "h", attendu ":"
sed -i '$d' broken.hex|Pas d'enregistrement de fin dans broken.hex
echo :00000001FF >>broken.hex|Enregistrement invalide ligne 4994 : second enregistrement de fin (ligne 4993)
sed -i '4000s/.$/0/; s/$/\r/' broken.hex|Enregistrement invalide ligne 4000 : somme de controle B0, attendue B3
sed -i '4000s/.$/0/' broken.hex && tr '\n' '\r' <broken.hex >cr.hex && "$real_cp" cr.hex broken.hex|Enregistrement invalide ligne 4000 : somme de controle B0, attendue B3
sed -i '4000s/.$/0/' broken.hex && awk 'NR <= 1000 { printf "%s\r\n", $0; next } NR <= 2000 { printf "%s\r", $0; next } 1' broken.hex >cr.hex && "$real_cp" cr.hex broken.hex|Enregistrement invalide ligne 4000 : somme de controle B0, attendue B3
TABLE
    [ "$(cat fic1.hex)" = before ] || fail "fic1.hex was written"
    [ "$(cat dest/fic1.hex)" = stale ] || fail "the destination was touched"
    expect_arrived 0
}

# A valid image goes as it would without the check, lower-case digits and CR LF line ends too.
case_check_passes_a_valid_image() {
    local kind
    for kind in crlf lower; do
        if [ "$kind" = crlf ]; then
            make_source --crlf
        else
            make_source
            tr A-F a-f <prog.hex >lower.hex
            "$real_cp" lower.hex prog.hex
        fi
        echo stale >dest/fic1.hex
        "$real_rm" -f "$arrived"/*
        run -c prog.hex dest/
        expect_status 0
        expect_output "$(opened prog.hex; leftover_removed; chunks 3)"$'\n\n'
        expect_no_errors
        tr -d '\r' <prog.hex >lf.hex
        expect_chunks_of lf.hex
    done
}

# Puts a record of three million characters after line $1 of the file $2.
long_record_after() {
    { head -n "$1" "$2" && printf : && head -c 3000000 /dev/zero | tr '\0' 0 && echo &&
        tail -n +$(($1 + 1)) "$2"; } >"$2.long" && "$real_cp" "$2.long" "$2"
}

# A source that can't be read twice (here a pipe) is checked chunk by chunk: the chunks before the
# one that holds the first broken record are sent, that one and the rest are not, and the status
# is 1 (3 when nothing was sent). The last chunk goes only once the rest of the source is checked.
case_check_of_a_pipe() {
    make_source
    local edit sent message
    while IFS='|' read -r edit sent message; do
        "$real_cp" prog.hex piped.hex
        eval "$edit"
        "$real_rm" -f "$arrived"/*
        ARRIVED=$arrived PATH="$case_dir/bin:$PATH" "$hexsend" --check /dev/stdin dest/ \
            < <(cat piped.hex) >"$case_dir/out" 2>"$case_dir/err"
        status=$?
        expect_status "$([ "$sent" -eq 0 ] && echo 3 || echo 1)"
        expect_output "$(opened /dev/stdin; chunks "$sent")"$'\n'"$message"$'\n'
        expect_arrived "$sent"
        head -n $((sent * 2000)) piped.hex | cmp -s - <(cat "$arrived"/* 2>/dev/null) ||
            fail "the chunks sent are not the start of the source"
        expect_empty_dest
    done <<'TABLE'
sed -i '2s/^:/;/' piped.hex|0|Enregistrement invalide ligne 2 : premier caractere ";", attendu ":"
sed -i '4001s/^:10/:11/' piped.hex|2|Enregistrement invalide ligne 4001 : longueur 43, attendue 45
sed -i '$d' piped.hex|2|Pas d'enregistrement de fin dans /dev/stdin
echo :00000001FF >>piped.hex|2|Enregistrement invalide ligne 4994 : second enregistrement de fin (ligne 4993)
long_record_after 2100 piped.hex|1|Enregistrement invalide ligne 2101 : longueur plus de 521, attendue 11
TABLE
    # A record longer than any valid one is refused as soon as it is read that long: the chunk file
    # never holds much more of it, even from a source that would never end.
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" timeout -s KILL 20 "$hexsend" --check /dev/stdin \
        dest/ < <(head -c 50000000 /dev/zero) >"$case_dir/out" 2>"$case_dir/err"
    status=$?
    expect_status 3
    expect_output "$(opened /dev/stdin)"$'\nEnregistrement invalide ligne 1 : premier caractere 0x00, attendu ":"\n'
    [ "$(stat -c %s fic1.hex)" -le 300000 ] || fail "fic1.hex holds $(stat -c %s fic1.hex) bytes"
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" timeout -s KILL 20 "$hexsend" --check /dev/stdin \
        dest/ < <(printf :; cat /dev/zero | tr '\0' 0) >"$case_dir/out" 2>"$case_dir/err"
    status=$?
    expect_status 3
    expect_output "$(opened /dev/stdin)"$'\nEnregistrement invalide ligne 1 : longueur plus de 521, attendue 11\n'
}

# --fail-file: a board that refuses a file says so in a file of its own beside the copy. Here cp
# plays such a board and writes FAIL.TXT with the second chunk.
case_fail_file() {
    make_source
    mkdir "$case_dir/board"
    cat >"$case_dir/board/cp" <<TOOL
#!/bin/sh
"$case_dir/bin/cp" "\$@" || exit
[ "\$(ls "\$ARRIVED" | wc -l)" -lt 2 ] || printf 'ERROR: too many records\\tin file\\r\\nmore\\n' >dest/FAIL.TXT
TOOL
    chmod +x "$case_dir/board/cp"
    ARRIVED=$arrived PATH="$case_dir/board:$case_dir/bin:$PATH" "$hexsend" --fail-file FAIL.TXT \
        prog.hex dest/ >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
    expect_status 1
    expect_output "$(opened prog.hex; chunks 1)"$'\nenvoi de fichier\nattente fin de transfert\n[cp]\nEchec signale par la carte : ERROR: too many records?in file\neffacement de fichier\n[rm]\n'
    expect_arrived 2
    [ "$(ls dest)" = FAIL.TXT ] || fail "the board holds $(ls dest)"
    # A fail file left from an earlier run: nothing is sent, and the staged copy left stays.
    echo stale >dest/fic1.hex
    run --fail-file=FAIL.TXT prog.hex dest/
    expect_status 1
    expect_output "$(opened prog.hex)"$'\nEchec signale par la carte : ERROR: too many records?in file\n'
    expect_arrived 2
    [ "$(cat dest/fic1.hex)" = stale ] || fail "the staged copy was touched"
    # Without the option, nothing is looked for.
    run prog.hex dest/
    expect_status 0
    expect_arrived 5
    run --fail-file
    expect_status 2
    expect_output $'Argument manquant : --fail-file\n'"$usage"
}

run_cases unknown_options help_and_version_among_the_other_options operands \
    options_after_the_operands fail_and_ready_files_are_plain_names usage_forms \
    no_option_writes_nothing_to_standard_error verbose folder_without_separator \
    progress_off_the_terminal check_refuses_a_broken_image check_passes_a_valid_image \
    check_of_a_pipe fail_file
