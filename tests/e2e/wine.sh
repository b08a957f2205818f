#!/usr/bin/env bash
# End-to-end cases for hexsend.exe under Wine: the real program in a fresh working folder, its
# copy and del command lines carried out by Wine's cmd on drive X:, a link to a real destination
# folder. Standard output is compared byte for byte, CR LF line ends included.
# Usage: wine.sh WINE HEXSEND_EXE HEXGEN_EXE SPAWN_WIDE_EXE
set -u

wine=$1
hexsend=$(realpath "$2")
hexgen=$(realpath "$3")
spawn_wide=$(realpath "$4")
root=$(mktemp -d)
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/wine_lib.sh
source "$(dirname "$0")/wine_lib.sh" 'rm -rf "$root"' s t

run() { wine_run "$hexsend" "$@"; }

# Runs hexsend.exe with the command line "hexsend.exe ARGUMENTS" as typed at a Windows prompt
# (spawned ARGUMENTS), split by the Windows program itself, each \uXXXX in it that UTF-16 unit.
spawned() { wine_run "$spawn_wide" "Z:${hexsend//\//\\} $1"; }

# Names beyond any code page: Latin-1, Latin Extended, Greek, Cyrillic, CJK, and an emoji outside
# the BMP (a surrogate pair in UTF-16).
names=("Café" "Łódź" "Ω" "Дата" "中文" "🔌")

# 4993 lines with CR LF ends: two ELA records, 4990 data records, the end record; chunks of 2000,
# 2000 and 993.
make_source() { wine_steady "$hexgen" --records 4990 "$@" >"$work/prog.hex"; }

# The file holds the last chunk of the source: its lines up to the end record, the last 2000 at
# most (a full last chunk when the count is a multiple of 2000), each ended by CR LF.
expect_last_chunk() {
    local records
    records=$(tr -d '\r' <"$work/$1" | sed '/^.\{7\}01/q' | wc -l)
    tr -d '\r' <"$work/$1" | sed '/^.\{7\}01/q' | tail -n $(((records - 1) % 2000 + 1)) |
        sed 's/$/\r/' | cmp -s - "$2" || fail "$2 does not hold the last chunk of $1"
}

case_usage() {
    local args
    run
    expect_status 2
    expect_lines "Usage : hexsend fichier_hex destination" \
        "        hexsend --gang fichier_hex destination..." "        hexsend --label NOM fichier_hex" \
        "        hexsend --list [--label NOM]"
    run prog.hex
    expect_status 2
    expect_lines "Usage : hexsend fichier_hex destination"
    run --gang prog.hex
    expect_status 2
    expect_lines "Usage : hexsend --gang fichier_hex destination..."
    run --versionx prog.hex 'X:\'
    expect_status 2
    expect_lines "Option inconnue : --versionx" "Usage : hexsend fichier_hex destination"
    # MinGW-w64's getopt_long too: the first refusal ends the reading, before --help.
    local shown
    while IFS='|' read -r args shown; do
        # shellcheck disable=SC2086
        run $args
        expect_status 2
        expect_lines "Option inconnue : $shown" "Usage : hexsend fichier_hex destination"
    done <<'TABLE'
--zzz --help|--zzz
-x.hex X:|-x
TABLE
    for args in --help -h "-c --help"; do
        # shellcheck disable=SC2086
        run $args
        expect_status 0
        [ "$(head -n 1 "$case_dir/out")" = $'Usage : hexsend [OPTION]... [--] fichier_hex destination\r' ] ||
            fail "$args does not start with the usage line"
        [ "$(wc -l <"$case_dir/out")" -gt 3 ] || fail "$args explains nothing"
    done
    run --version
    expect_status 0
    grep -qxE $'hexsend [0-9]+\\.[0-9]+\\.[0-9]+\r' "$case_dir/out" || fail "version: $(cat "$case_dir/out")"
}

case_missing_source() {
    run missing.hex 'X:\'
    expect_status 255
    expect_lines "Impossible d'ouvrir le fichier missing.hex"
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
    mkdir folder.hex
    touch "$dest/fic1.hex"
    run folder.hex 'X:\'
    expect_status 255
    expect_lines "Impossible d'ouvrir le fichier folder.hex"
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
    [ -e "$dest/fic1.hex" ] || fail "the destination was touched"
}

case_three_chunks() {
    make_source
    run prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" ""
    expect_errors
    expect_empty_dest
    expect_last_chunk prog.hex fic1.hex
    [ "$(wc -l <fic1.hex)" -eq 993 ] || fail "the last chunk has $(wc -l <fic1.hex) lines"
}

case_third_argument_ignored() {
    make_source --records 100
    run prog.hex 'X:\' "del /q *" another
    expect_status 0
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" ""
    expect_errors "Argument ignore : del /q *" "Argument ignore : another"
    expect_last_chunk prog.hex fic1.hex
    [ -e prog.hex ] || fail "the third argument ran"
}

case_end_record_first() {
    printf ':00000001FF\n:10000000000102030405060708090A0B0C0D0E0F78\n' >prog.hex
    run prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" ""
    cmp -s fic1.hex <(printf ':00000001FF\r\n') || fail "fic1.hex: $(cat -A fic1.hex)"
}

case_leftover_staged_copy() {
    make_source --records 2500
    echo stale >"$dest/fic1.hex"
    run prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 2
    expect_lines "${lines[0]}" "effacement de fichier" "${lines[@]:1}" ""
    expect_errors
    expect_empty_dest
    expect_last_chunk prog.hex fic1.hex
}

# cmd's copy fails (status 1) into a folder that isn't there; the del after it finds nothing.
# A destination whose folder or drive is not there is told before anything is opened or run.
case_send_to_a_missing_folder() {
    make_source
    run prog.hex 'X:\missing\'
    expect_status 1
    expect_lines 'Destination introuvable : X:\missing\'
    expect_errors
    expect_empty_dest
}

case_send_to_a_missing_drive() {
    [ ! -e "$WINEPREFIX/dosdevices/q:" ] || fail "drive Q: exists"
    make_source
    run prog.hex 'Q:\'
    expect_status 1
    expect_lines 'Destination introuvable : Q:\'
    expect_errors
}

# Three drive letters, one of them linked to a folder that is not there: that one is out from the
# start, no command names it, the two others go on to the end, and the summary names each drive
# in the order given.
case_gang_three_drives_one_failing() {
    make_source
    mkdir "$case_dir/dest-y"
    map_drive y "$case_dir/dest-y"
    map_drive w "$case_dir/missing"
    run -v --gang prog.hex 'X:\' 'W:\' 'Y:\'
    expect_status 1
    expect_lines 'Destination introuvable : W:\' "Ouverture de prog.hex reussie" \
        "envoi de fichier" "attente fin de transfert" "effacement de fichier" \
        "envoi de fichier" "attente fin de transfert" "effacement de fichier" \
        "envoi de fichier" "attente fin de transfert" "effacement de fichier" \
        "Bilan : 2 cartes sur 3 programmees" 'X:\ : ok' 'W:\ : echec au morceau 0' 'Y:\ : ok'
    local sends=('+ copy fic1.hex X:\' '+ copy fic1.hex Y:\')
    local removes=('+ del X:\fic1.hex ' '+ del Y:\fic1.hex ')
    expect_errors "${sends[@]}" "${removes[@]}" "${sends[@]}" "${removes[@]}" "${sends[@]}" \
        "${removes[@]}"
    expect_empty_dest
    [ -z "$(ls -A "$case_dir/dest-y")" ] || fail "Y: not empty: $(ls -A "$case_dir/dest-y")"
    expect_last_chunk prog.hex fic1.hex
}

# Serial numbers in a gang of two drives: each its number, in the order of the drives, taken under
# LockFileEx on numbers.txt.lock and written back through MoveFileExW; the chunk that holds them
# copied to each drive from its own folder in fic1.serie, removed at the end.
case_serial_numbers_in_a_gang() {
    make_source
    mkdir "$case_dir/dest-y"
    map_drive y "$case_dir/dest-y"
    printf '0x00fe 0x1FF\r\n' >"$work/numbers.txt"
    run -v --gang --serial 0x10,2,be --serial-file numbers.txt prog.hex 'X:\' 'Y:\'
    expect_status 0
    expect_lines "Ouverture de prog.hex reussie" 'Numero de serie 254 : X:\' 'Numero de serie 255 : Y:\' \
        "envoi de fichier" "attente fin de transfert" "effacement de fichier" \
        "envoi de fichier" "attente fin de transfert" "effacement de fichier" \
        "envoi de fichier" "attente fin de transfert" "effacement de fichier" \
        "Bilan : 2 cartes sur 2 programmees" 'X:\ : ok' 'Y:\ : ok' ""
    local sends=('+ copy fic1.hex X:\' '+ copy fic1.hex Y:\')
    local removes=('+ del X:\fic1.hex ' '+ del Y:\fic1.hex ')
    expect_errors '+ copy fic1.serie\1\fic1.hex X:\' '+ copy fic1.serie\2\fic1.hex Y:\' "${removes[@]}" \
        "${sends[@]}" "${removes[@]}" "${sends[@]}" "${removes[@]}"
    expect_text "$work/numbers.txt" "the file of numbers" $'0x0100 0x1FF\n'
    [ -e "$work/numbers.txt.lock" ] || fail "numbers.txt.lock is not there"
    [ ! -e "$work/fic1.serie" ] || fail "fic1.serie is still there"
    # None left for a third board: nothing is sent.
    printf '0x1FF 0x1FF\n' >"$work/numbers.txt"
    run --gang --serial 0x10,2,be --serial-file numbers.txt prog.hex 'X:\' 'Y:\'
    expect_status 1
    expect_lines "Ouverture de prog.hex reussie" "Plus de numero de serie dans numbers.txt" \
        "Bilan : 0 carte sur 2 programmee" 'X:\ : echec au morceau 0' 'Y:\ : echec au morceau 0'
    expect_text "$work/numbers.txt" "the file of numbers" $'0x1FF 0x1FF\n'
}

# One drive given twice, in either case (Windows' names ignore it), is refused before anything runs.
case_gang_same_drive_twice() {
    make_source --records 10
    local second
    for second in 'X:\' 'x:\' 'X:\.\'; do
        run -v --gang prog.hex 'X:\' "$second"
        expect_status 2
        expect_lines "Destination en double : $second" "Usage : hexsend --gang fichier_hex destination..."
        expect_errors
    done
    expect_empty_dest
    # Case folded as the file system folds it, beyond ASCII too: folders there and not there.
    mkdir "$dest/Ω" "$dest/Дата"
    local pair
    for pair in 'X:\Ω\|X:\ω\' 'X:\Дата\|x:\дАТА\' 'X:\Ψ\|X:\ψ\'; do
        run -v --gang prog.hex "${pair%|*}" "${pair#*|}"
        expect_status 2
        expect_lines "Destination en double : ${pair#*|}" "Usage : hexsend --gang fichier_hex destination..."
        expect_errors
    done
    [ -z "$(find "$dest/Ω" "$dest/Дата" -mindepth 1)" ] || fail "a folder was written"
}

# One folder by two drive letters (as subst makes them; Wine's drives are links) is one
# destination: compared by its identity, the volume and the folder's file ID. Drives on two
# folders of one file system, whose volumes share a serial number, stay a gang.
case_one_folder_by_two_drives() {
    make_source --records 10
    map_drive y "$dest"
    mkdir -p "$dest/sub" "$case_dir/dest-v"
    map_drive w "$dest/sub"
    map_drive v "$case_dir/dest-v"
    local pair
    for pair in 'X:\|Y:\' 'Y:\|X:\' 'X:\sub\|W:\' 'W:\|Y:\sub\' 'Y:\|X:\sub\..\'; do
        run -v --gang prog.hex "${pair%|*}" "${pair#*|}"
        expect_status 2
        expect_lines "Destination en double : ${pair#*|}" "Usage : hexsend --gang fichier_hex destination..."
        expect_errors
    done
    [ -z "$(find "$dest" -type f)" ] || fail "a file was written: $(find "$dest" -type f)"
    run --gang prog.hex 'X:\' 'W:\' 'V:\'
    expect_status 0
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" "Bilan : 3 cartes sur 3 programmees" 'X:\ : ok' 'W:\ : ok' 'V:\ : ok' ""
}

# Two hexsend.exe in one working folder: while the first sends a long image, the second finds the
# chunk file taken, says so and runs nothing (its --verbose would show any command line, and its
# destination holds a staged copy it would otherwise delete first); the first goes on to the end.
case_two_runs_in_one_working_folder() {
    make_source --records 60000
    mkdir "$case_dir/dest-y"
    echo stale >"$case_dir/dest-y/fic1.hex"
    map_drive y "$case_dir/dest-y"
    wine_timed "$hexsend" prog.hex 'X:\' >"$case_dir/first.out" 2>"$case_dir/first.err" &
    local first=$! i
    for ((i = 0; i < 600; i++)); do
        grep -q "envoi de fichier" "$case_dir/first.out" && break
        sleep 0.1
    done
    run -v prog.hex 'Y:\'
    kill -0 "$first" 2>/dev/null || fail "the first run ended before the second one did: no overlap"
    expect_status 1
    expect_lines "Un autre envoi utilise deja fic1.hex dans ce dossier"
    expect_errors
    [ "$(cat "$case_dir/dest-y/fic1.hex")" = stale ] || fail "the second run touched Y:"
    wait "$first"
    status=$?
    end_stuck_programs "$status"
    expect_status 0
    sent_lines prog.hex $((($(wc -l <prog.hex) + 1999) / 2000))
    crlf_text "${lines[@]}" ""
    expect_text "$case_dir/first.out" "the first run's output" "$text"
    expect_empty_dest
    expect_last_chunk prog.hex fic1.hex
}

# A folder on X: named like the staged copy, or like the fail file: the run stops as soon as it
# looks there, before any command runs (--verbose would show it), and the chunk file it made for
# its lock goes again.
case_folder_named_like_a_file_looked_at() {
    make_source --records 10
    local name
    for name in fic1.hex FAIL.TXT; do
        rm -rf "${dest:?}"/*
        mkdir "$dest/$name"
        run -v --fail-file FAIL.TXT prog.hex 'X:\'
        expect_status 1
        expect_lines "Ouverture de prog.hex reussie" "X:\\$name n'est pas un fichier"
        expect_errors
        [ "$(find "$dest" -mindepth 1)" = "$dest/$name" ] ||
            fail "[$name] the destination changed: $(find "$dest" -mindepth 1)"
        [ ! -e fic1.hex ] || fail "[$name] fic1.hex was left in the working folder"
    done
}

# The run was refused because the destination $1 is the working folder: nothing was run, and the
# chunk file is as it was before, $2 ("" for none).
expect_refused_as_working_folder() {
    expect_status 2
    expect_lines "La destination est le dossier de travail : $1"
    expect_errors
    if [ -z "$2" ]; then
        [ ! -e fic1.hex ] || fail "[$1] fic1.hex was made"
    else
        [ "$(cat fic1.hex)" = "$2" ] || fail "[$1] fic1.hex was written"
    fi
}

# X: is the working folder: its staged copy would be the chunk file itself, so the run is refused
# before the source is opened, whether an earlier run's chunk file is there or not, and in a gang
# run whatever the other destinations; nothing is written or run (Y: keeps a staged copy that the
# run would delete first).
case_working_folder_as_destination() {
    make_source --records 10
    map_drive x "$work"
    echo stale >"$dest/fic1.hex"
    map_drive y "$dest"
    local earlier prefix
    for earlier in "" "an earlier chunk"; do
        rm -f fic1.hex
        [ -z "$earlier" ] || echo "$earlier" >fic1.hex
        for prefix in 'X:\' 'x:\' 'X:' 'X:\.\' '.\'; do
            run -v prog.hex "$prefix"
            expect_refused_as_working_folder "$prefix" "$earlier"
        done
        run -v --gang prog.hex 'Y:\' 'X:\'
        expect_refused_as_working_folder 'X:\' "$earlier"
    done
    [ "$(cat "$dest/fic1.hex")" = stale ] || fail "Y: was touched"
}

case_no_end_record() {
    make_source --records 2500
    sed -i '$d' prog.hex
    run prog.hex 'X:\'
    expect_status 1
    sent_lines prog.hex 2
    expect_lines "${lines[@]}" "Pas d'enregistrement de fin dans prog.hex, transfert incomplet"
    expect_empty_dest
    expect_last_chunk prog.hex fic1.hex
}

case_source_is_the_chunk_file() {
    make_source --records 10
    cp prog.hex fic1.hex
    ln -s fic1.hex symbolic.hex
    ln fic1.hex hard.hex
    local name
    for name in fic1.hex 'FIC1.HEX' '.\fic1.hex' "Z:${work//\//\\}\\fic1.hex" symbolic.hex hard.hex; do
        run "$name" 'X:\'
        expect_status 1
        expect_lines "Le fichier source ne peut pas etre fic1.hex"
        cmp -s prog.hex fic1.hex || fail "$name: the source was changed"
    done
}

case_source_is_the_staged_copy() {
    make_source --records 10
    cp prog.hex "$dest/fic1.hex"
    local name
    for name in 'X:\fic1.hex' 'x:\FIC1.HEX'; do
        run "$name" 'X:\'
        expect_status 1
        expect_lines "Le fichier source ne peut pas etre fic1.hex"
        cmp -s prog.hex "$dest/fic1.hex" || fail "$name: the source was changed"
    done
    [ ! -e fic1.hex ] || fail "fic1.hex was created"
}

# cmd splits words at blanks and acts on & ( ) [ ] { } ^ = ; ' + , ` ~: each folder below gets
# every chunk and keeps none, and none runs a command. That a chunk went into the folder shows in
# its time of change, set back before the run. Windows' cmd also splits at the character 0xFF of
# the ANSI code page (here the UTF-8 form that Wine reads as it); Wine's does not, so those two
# folders show only that such a prefix, quoted, still works.
case_prefixes_that_cmd_acts_on() {
    make_source --records 2100
    local folder
    for folder in "my dev" "R&D" "x&mkdir pwned&" "a b&&c" "(1)^[2]{3}=;'+,\`~" "~" \
        $'a\xc3\xbfb' $'\xc3\xbfmkdir pwned'; do
        mkdir -p "$dest/$folder"
        touch -d 2000-01-01 "$dest/$folder"
        LC_ALL=C.UTF-8 run prog.hex "X:\\$folder\\"
        expect_status 0
        sent_lines prog.hex 2
        expect_lines "${lines[@]}" ""
        expect_errors
        [ -z "$(ls -A "$dest/$folder")" ] || fail "[$folder] staged copy left behind"
        [ -n "$(find "$dest/$folder" -maxdepth 0 -newermt 2001-01-01)" ] ||
            fail "[$folder] no chunk went into the folder"
    done
    [ -z "$(find "$case_dir" -name 'pwned*')" ] || fail "a prefix ran a command"
}

# No quoting keeps cmd from expanding %NAME% or !NAME!, a control character ends the line, and
# the rest can't be in a folder name ('/' is a switch to copy): such prefixes are refused.
case_refused_prefixes() {
    make_source --records 10
    local prefix
    for prefix in 'X:\100%\' 'X:\%PATH%\' 'X:\a!b!\' 'X:\"q"\' 'X:\*\' 'X:\?\' 'X:\a<b\' \
        'X:\a>b\' 'X:\a|b\' 'X:/' '/Y' $'X:\\a\tb\\' $'X:\\\e\\' ""; do
        run prog.hex "$prefix"
        expect_status 2
        expect_lines "Destination invalide : $prefix"
        [ ! -e fic1.hex ] || fail "[$prefix] fic1.hex was created"
    done
    expect_empty_dest
}

# A prefix that ends with neither \, / nor : names the file the copy makes: naming nothing there it
# is a destination not found (awaited with --wait, out of a gang), as a missing folder is; naming
# a file, an invalid destination, the file untouched; nothing runs, and no file is left as X:\load.
case_prefix_without_separator() {
    make_source --records 10
    local prefix
    for prefix in 'X:\load' 'X:\prog_' 'X:load'; do
        run -v prog.hex "$prefix"
        expect_status 1
        expect_lines "Destination introuvable : $prefix"
        expect_errors
    done
    run --wait 1 prog.hex 'X:\load'
    expect_status 1
    expect_lines "Ouverture de prog.hex reussie" "La carte n'a pas repondu en 1 s : X:\load"
    run --gang prog.hex 'X:\load' 'X:\'
    expect_status 1
    sent_lines prog.hex 1
    expect_lines "Destination introuvable : X:\load" "${lines[@]}" "Bilan : 1 carte sur 2 programmee" \
        'X:\load : echec au morceau 0' 'X:\ : ok'
    rm -f "$dest/fic1.hex"
    echo notes >"$dest/notes.txt"
    for prefix in 'X:\notes.txt' 'x:\NOTES.TXT' 'X:notes.txt'; do
        run -v prog.hex "$prefix"
        expect_status 2
        expect_lines "Destination invalide : $prefix"
        expect_errors
    done
    [ "$(cat "$dest/notes.txt")" = notes ] || fail "notes.txt was touched"
    [ "$(ls "$dest")" = notes.txt ] || fail "the destination holds $(ls "$dest")"
}

# With COPYCMD=/-Y in the user's environment, copy would ask before it writes over the staged copy
# that a del could not remove (read-only, as below), and wait for an answer.
case_copy_never_asks() {
    make_source --records 2500
    echo stale >"$dest/fic1.hex"
    chmod a-w "$dest/fic1.hex"
    COPYCMD=/-Y run prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 2
    expect_lines "${lines[0]}" "effacement de fichier" "${lines[@]:1}" ""
    expect_errors "Access denied." "" "Access denied." "" "Access denied." ""
    expect_last_chunk prog.hex "$dest/fic1.hex"
}

# A read-only staged copy left by an earlier run: Wine's del refuses it, and with COPYCMD=/Y the
# copies go over it instead of waiting for an answer. The last chunk stays at the destination,
# since a failed delete does not stop a run.
case_read_only_staged_copy() {
    make_source --records 2500
    echo stale >"$dest/fic1.hex"
    chmod a-w "$dest/fic1.hex"
    run prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 2
    expect_lines "${lines[0]}" "effacement de fichier" "${lines[@]:1}" ""
    expect_errors "Access denied." "" "Access denied." "" "Access denied." ""
    expect_last_chunk prog.hex "$dest/fic1.hex"
}

case_chunk_file_cannot_be_written() {
    make_source
    local kind
    for kind in folder device; do
        rm -rf fic1.hex
        if [ "$kind" = folder ]; then mkdir fic1.hex; else ln -s /dev/full fic1.hex; fi
        run prog.hex 'X:\'
        expect_status 1
        expect_lines "Ouverture de prog.hex reussie" "Impossible d'ecrire le fichier fic1.hex"
        expect_empty_dest
    done
}

case_output_on_a_pipe() {
    make_source --records 10
    wine_timed "$hexsend" prog.hex 'X:\' 2>/dev/null | cat >"$case_dir/out"
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" ""
}

# --verbose: each command line on standard error, just before cmd runs it.
case_verbose() {
    make_source --records 10
    mkdir "$dest/R&D"
    run -v prog.hex 'X:\R&D\'
    expect_status 0
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" ""
    expect_errors '+ copy fic1.hex "X:\R&D\"' '+ del "X:\R&D\fic1.hex" '
}

# A folder named without its separator: the copy lands inside it, and hexsend says so.
case_folder_without_separator() {
    make_source --records 10
    mkdir "$dest/load"
    run prog.hex 'X:\load'
    expect_status 0
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" ""
    # Wine's del then says that the file it was given is not there.
    expect_errors 'Attention : X:\load est un dossier, la copie restera dans X:\load\fic1.hex ; ajoutez le separateur final' \
        'X:\loadfic1.hex: File Not Found'
    [ -e "$dest/load/fic1.hex" ] || fail "the copy is not in the folder"
    local prefix
    for prefix in 'X:\load\' 'X:'; do
        run prog.hex "$prefix"
        expect_status 0
        expect_errors
    done
}

# --check: a broken image is refused before any command runs; a valid one goes as without it.
case_check() {
    make_source
    echo stale >"$dest/fic1.hex"
    sed '2500s/^:10/:11/' prog.hex >broken.hex
    run --check broken.hex 'X:\'
    expect_status 3
    expect_lines "Ouverture de broken.hex reussie" "Enregistrement invalide ligne 2500 : longueur 43, attendue 45"
    expect_errors
    [ "$(cat "$dest/fic1.hex")" = stale ] || fail "the destination was touched"
    [ ! -e fic1.hex ] || fail "fic1.hex was written"
    run -c prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[0]}" "effacement de fichier" "${lines[@]:1}" ""
    expect_errors
    expect_last_chunk prog.hex fic1.hex
}

# --fail-file: a fail file left at the destination is reported before anything is sent.
case_fail_file() {
    make_source --records 10
    printf 'ERREUR\tfichier refuse\r\n' >"$dest/FAIL.TXT"
    run --fail-file FAIL.TXT prog.hex 'X:\'
    expect_status 1
    expect_lines "Ouverture de prog.hex reussie" "Echec signale par la carte : ERREUR?fichier refuse"
    expect_errors
    [ ! -e fic1.hex ] || fail "fic1.hex was written"
    run prog.hex 'X:\'
    expect_status 0
}

# --progress with standard error in a file: the source (CR LF line ends) is counted as its size
# counts it. The first chunk has read its 2000 lines but the LF of the last one, and the last line
# drawn, that of the last chunk, shows 100 %.
case_progress_reaches_100() {
    make_source
    run --progress prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" ""
    local drawn share
    drawn=$(tr '\r' '\n' <"$case_dir/err" | grep -a '^morceau')
    share=$((($(head -n 2000 prog.hex | wc -c) - 1) * 100 / $(wc -c <prog.hex)))
    [[ "$(head -n 1 <<<"$drawn")" == "morceau 1 | $share %"* ]] ||
        fail "the first line drawn, not at $share %: $(head -n 1 <<<"$drawn" | cat -v)"
    [[ "$(tail -n 1 <<<"$drawn")" == "morceau 3 | 100 %"* ]] ||
        fail "the last line drawn: $(tail -n 1 <<<"$drawn" | cat -v)"
}

# --wait's values as MinGW-w64's getopt_long gives them.
case_wait_values() {
    make_source --records 10
    local args shown
    while IFS='|' read -r args shown; do
        # shellcheck disable=SC2086
        run $args prog.hex 'X:\'
        expect_status 2
        expect_lines "$shown" "Usage : hexsend fichier_hex destination"
    done <<'TABLE'
--wait 0|Valeur invalide pour --wait : 0
-w 3601|Valeur invalide pour --wait : 3601
--wait=5s|Valeur invalide pour --wait : 5s
--ready-file=|Argument manquant : --ready-file
TABLE
    run prog.hex 'X:\' -w
    expect_status 2
    expect_lines "L'option -w doit preceder fichier_hex" "Usage : hexsend fichier_hex destination"
    # A ready or fail file's name is a plain name: on Windows neither \ nor : either.
    local option name
    for option in --ready-file --fail-file; do
        for name in '..\prog.hex' 'a\b' 'C:x' 'X:' '\x' 'a/b' '..'; do
            run "$option" "$name" prog.hex 'X:\'
            expect_status 2
            expect_lines "Nom invalide pour $option : $name" "Usage : hexsend fichier_hex destination"
        done
    done
    [ -z "$(ls "$dest")" ] || fail "the destination holds $(ls "$dest")"
}

# Plays a board in the folder $1 that leaves with its folder 100 ms after each staged copy appears
# and, as $2 says, comes back 1 s later without the file (back), or never (leave). Stops once
# the file $case_dir/ended is there, or after a minute. (hexsend must see it away: a cmd under
# Wine can take more than 100 ms to end after its copy, on a loaded machine.)
board_in() {
    (
        for ((i = 0; i < 3000; i++)); do
            if [ -e "$1/fic1.hex" ]; then
                sleep 0.1
                mv "$1" "$1.away"
                rm -f "$1.away/fic1.hex"
                sleep 1
                if [ "$2" = back ]; then mv "$1.away" "$1"; else rm -rf "$1.away"; fi
            fi
            [ ! -e "$case_dir/ended" ] || break
            sleep 0.02
        done
    ) &
}

# Ends the boards of board_in.
end_boards() {
    : >"$case_dir/ended"
    wait
}

# With --wait, each chunk goes once the board took the one before; a board that leaves with its
# folder (cmd: "path not found") is "not yet", and is given up when --wait's seconds are over.
case_wait_for_the_board() {
    make_source
    board_in "$dest" back
    run --wait 10 prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" ""
    expect_empty_dest
    end_boards
    rm "$case_dir/ended"
    board_in "$dest" leave
    run --wait 1 prog.hex 'X:\'
    end_boards
    expect_status 1
    sent_lines prog.hex 1
    expect_lines "${lines[@]:0:3}" "La carte n'a pas repondu en 1 s : X:\\" "effacement de fichier"
}

# A board plugged in after the start: its drive's folder is not there yet (cmd: "path not found"),
# and is awaited; once it is there, the run goes on. When it never comes, nothing is sent.
case_wait_for_a_board_plugged_in_later() {
    make_source --records 10
    map_drive w "$case_dir/later"
    (sleep 0.5 && mkdir "$case_dir/later") &
    board_in "$case_dir/later" back
    run --wait 10 prog.hex 'W:\'
    end_boards
    expect_status 0
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" ""
    [ -z "$(ls -A "$case_dir/later")" ] || fail "W: is not empty: $(ls -A "$case_dir/later")"
    rm -rf "$case_dir/later"
    run --wait 1 prog.hex 'W:\'
    expect_status 1
    expect_lines "Ouverture de prog.hex reussie" "La carte n'a pas repondu en 1 s : W:\\"
}

# --log with hexsend.exe: the journal's rows read back by Python's CSV reader (CR LF ends, one
# header across two runs), a gang's row per board, prefixes with a blank and a comma quoted.
case_log() {
    make_source
    mkdir "$dest/a b" "$dest/c,d"
    local since sha
    since=$(date +%s)
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    run --gang --log journal.csv prog.hex 'X:\a b\' 'X:\c,d\'
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" "Bilan : 2 cartes sur 2 programmees" 'X:\a b\ : ok' \
        'X:\c,d\ : ok' ""
    run --log journal.csv prog.hex 'X:\'
    expect_status 0
    /usr/bin/python3 "$(dirname "$0")/run_log.py" journal.csv "$since" "$(date +%s)" mark \
        >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the journal's rows" "1|X:\\\\a b\\\\|ok||3|0|prog.hex|$sha
1|X:\\\\c,d\\\\|ok||3|0|prog.hex|$sha
1|X:\\\\|ok||3|0|prog.hex|$sha
"
}

# A journal on a drive that fills up in the middle of a gang's rows (L:, a 64 KiB tmpfs; root only):
# the write is undone, SetEndOfFile cutting the file back to what it held, whole rows only; once
# there is room again the next run's row follows them. A last line found without its end gets it
# first, and is told on standard error.
case_log_on_a_full_drive() {
    mkdir "$case_dir/full"
    if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=64k tmpfs "$case_dir/full" 2>/dev/null; then
        echo "    $case_name: skipped, a tmpfs can't be mounted here"
        return 0
    fi
    map_drive l "$case_dir/full"
    make_source --records 10
    mkdir "$dest/a" "$dest/b"
    local since sha log=$case_dir/full/j.csv name row
    since=$(date +%s)
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    # The header and an earlier run's row, whose destination is as long as leaves 20 bytes of the
    # page: the gang's rows begin in it and end past it.
    printf 'date,lot,destination,resultat,morceau,morceaux,essais,secondes,source,sha256\r\n' >"$log"
    row="$(date -u +%FT%TZ),1,/,ok,,1,0,0.00,prog.hex,$sha"
    name=$(head -c $((4096 - 20 - $(stat -c %s "$log") - ${#row} - 2)) /dev/zero | tr '\0' x)
    printf '%s\r\n' "${row/,\/,/,$name/,}" >>"$log"
    dd if=/dev/zero of="$case_dir/full/filler" bs=4k 2>/dev/null
    cp "$log" "$case_dir/before.csv"
    run --gang --log 'L:\j.csv' prog.hex 'X:\a\' 'X:\b\'
    expect_status 1
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" "Bilan : 2 cartes sur 2 programmees" 'X:\a\ : ok' 'X:\b\ : ok' \
        "Impossible d'ecrire le journal L:\\j.csv"
    cmp -s "$log" "$case_dir/before.csv" || fail "the journal changed: $(tail -c 100 "$log")"
    rm "$case_dir/full/filler"
    # A row cut before its end, as a run killed in its write leaves it.
    printf '%s' "${row/,\/,/,torn/,}" >>"$log"
    run --log 'L:\j.csv' prog.hex 'X:\'
    expect_status 0
    grep -qF "Journal L:\\j.csv : derniere ligne incomplete (ligne 3)" "$case_dir/err" ||
        fail "no word of the last line: $(cat "$case_dir/err")"
    /usr/bin/python3 "$(dirname "$0")/run_log.py" "$log" "$since" "$(date +%s)" >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the journal's rows" "1|$name/|ok||1|0|prog.hex|$sha
1|torn/|ok||1|0|prog.hex|$sha
1|X:\\\\|ok||1|0|prog.hex|$sha
"
    umount "$case_dir/full"
}

# Plays a board in the folder $1 that refuses the $2-th file it is given with FAIL.TXT (staying
# there, the file kept until hexsend deletes it) and takes the others as board_in's boards do
# (away with its folder 100 ms after the file appears, back 1 s later without it).
refusing_board_in() {
    (
        local n=0
        for ((i = 0; i < 3000; i++)); do
            if [ -e "$1/fic1.hex" ]; then
                n=$((n + 1))
                sleep 0.1
                if [ "$n" -eq "$2" ]; then
                    echo 'bad checksum' >"$1/FAIL.TXT"
                    while [ -e "$1/fic1.hex" ] && [ ! -e "$case_dir/ended" ]; do sleep 0.02; done
                else
                    mv "$1" "$1.away"
                    rm -f "$1.away/fic1.hex"
                    sleep 1
                    mv "$1.away" "$1"
                fi
            fi
            [ ! -e "$case_dir/ended" ] || break
            sleep 0.02
        done
    ) &
}

# --retry: the second chunk refused by FAIL.TXT is sent again once del removed the staged copy and
# the fail file, and the image goes on to the end.
case_retry_after_a_refusal() {
    make_source
    refusing_board_in "$dest" 2
    run --wait 10 --retry 2 --fail-file FAIL.TXT prog.hex 'X:\'
    end_boards
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]:0:6}" "Echec signale par la carte : bad checksum" \
        "effacement de fichier" "Nouvel essai 1/2" "${lines[@]:4}" ""
    expect_empty_dest
}

# --batch with its answers on a pipe: two batches, the prompt on standard error before each answer,
# and the answers that are neither Enter nor q (one of 300 characters) told so, and asked again.
case_batch_from_a_pipe() {
    make_source --records 10
    local long
    long=$(head -c 300 /dev/zero | tr '\0' x)
    printf 'x\r\n%s\r\n\r\n' "$long" |
        timeout 60 setarch "$(uname -m)" -R "$wine" "$hexsend" --batch prog.hex 'X:\' \
        >"$case_dir/out" 2>"$case_dir/err"
    status=$?
    end_stuck_programs "$status"
    expect_status 0
    sent_lines prog.hex 1
    expect_lines "${lines[@]}" "Lot 1 : 1 carte sur 1 programmee" "${lines[@]}" \
        "Lot 2 : 1 carte sur 1 programmee" "Total : 2 cartes sur 2 programmees en 2 lots" ""
    [ "$(grep -c 'Lot suivant : Entree ; fin : q puis Entree' "$case_dir/err")" -eq 4 ] ||
        fail "not four prompts: $(cat -v "$case_dir/err")"
    [ "$(grep -c 'Reponse non comprise : Entree pour le lot suivant, q pour finir' \
        "$case_dir/err")" -eq 2 ] || fail "not two answers not understood: $(cat -v "$case_dir/err")"
    expect_empty_dest
}

# A log named like a file the run makes at the board, there yet or not, in any case (Windows'
# names ignore it): refused before anything is sent, and the log the run made removed again.
case_log_that_names_a_file_of_the_run() {
    make_source --records 10
    local log options
    while IFS='|' read -r log options; do
        # shellcheck disable=SC2086 # the options are words
        run --log "$log" $options prog.hex 'X:\'
        expect_status 1
        expect_lines "Impossible d'ecrire le journal $log"
        expect_empty_dest
    done <<'TABLE'
X:\fic1.hex|
x:\FIC1.HEX|
X:\fail.txt|--fail-file FAIL.TXT
X:\FIC1.RDY|--wait 1 --ready-file fic1.rdy
TABLE
}

# Each name of the table as a source's name and as a destination's folder: the run reaches that
# folder, its command lines unquoted (--verbose; cmd takes every such character as a letter), and
# no other: X:\O\ beside X:\Ω\ (where the 8-bit calls would have taken Ω for O) stays as it was.
# The journal, read back by Python as UTF-8, starts with the byte-order mark and holds every name
# whole; standard output on a pipe decodes as UTF-8.
case_names_beyond_the_code_page() {
    make_source --records 10
    mkdir "$dest/O"
    touch -d 2000-01-01 "$dest/O"
    local since sha name rows=""
    since=$(date +%s)
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    for name in "${names[@]}"; do
        cp prog.hex "${name}prog.hex"
        mkdir "$dest/$name"
        touch -d 2000-01-01 "$dest/$name"
        run -v --log journal.csv "${name}prog.hex" "X:\\$name\\"
        expect_status 0
        sent_lines "${name}prog.hex" 1
        expect_lines "${lines[@]}" ""
        expect_errors "+ copy fic1.hex X:\\$name\\" "+ del X:\\$name\\fic1.hex "
        [ -z "$(ls -A "$dest/$name")" ] || fail "[$name] staged copy left behind"
        [ -n "$(find "$dest/$name" -maxdepth 0 -newermt 2001-01-01)" ] ||
            fail "[$name] no chunk went into the folder"
        rows+="1|X:\\\\$name\\\\|ok||1|0|${name}prog.hex|$sha"$'\n'
    done
    [ -z "$(find "$dest/O" -newermt 2001-01-01)" ] && [ -z "$(ls -A "$dest/O")" ] ||
        fail "X:\\O\\ was touched"
    /usr/bin/python3 "$(dirname "$0")/run_log.py" journal.csv "$since" "$(date +%s)" mark \
        >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the journal's rows" "$rows"
    name=${names[-1]}
    wine_timed "$hexsend" "${name}prog.hex" "X:\\$name\\" 2>/dev/null |
        /usr/bin/python3 -c 'import sys; sys.stdout.write(sys.stdin.buffer.read().decode("utf-8"))' \
            >"$case_dir/out"
    sent_lines "${name}prog.hex" 1
    expect_lines "${lines[@]}" ""
}

# A source that is not there, by a name beyond the code page; a lone surrogate, which only a
# Windows program can put on a command line: as the source's name shown with U+FFFD, and no file
# opened for it (not even one named with U+FFFD itself); as a destination refused as it is.
case_names_missing_or_no_utf8() {
    make_source --records 10
    run "Дprog.hex" 'X:\'
    expect_status 255
    expect_lines "Impossible d'ouvrir le fichier Дprog.hex"
    cp prog.hex "�prog.hex"
    spawned '\uD800prog.hex X:\'
    expect_status 255
    expect_lines "Impossible d'ouvrir le fichier �prog.hex"
    spawned 'prog.hex X:\\uDC00\'
    expect_status 2
    expect_lines "Destination invalide : X:\\�\\"
    [ ! -e fic1.hex ] || fail "fic1.hex was made"
    expect_empty_dest
}

# The console's conventions: /? alone is --help; "X:\My Board\" typed arrives as X:\My Board" (the
# backslash keeps the quote), which is refused with what to type instead, and what it says to type
# reaches the folder; the command line is split into words as the C runtime splits it.
case_console_conventions() {
    run --help
    cp "$case_dir/out" "$case_dir/help"
    run '/?'
    expect_status 0
    cmp -s "$case_dir/out" "$case_dir/help" || fail "/? does not print --help's text"
    tr -d '\r' <"$case_dir/help" | awk 'length($0) > 79 { exit 1 }' ||
        fail "a line of the help is over 79 characters"
    run '/?' 'X:\'
    expect_status 255
    expect_lines "Impossible d'ouvrir le fichier /?"
    make_source --records 10
    mkdir "$dest/My Board"
    spawned 'prog.hex "X:\My Board\"'
    expect_status 2
    expect_lines 'Destination invalide : X:\My Board"' \
        'Un \ juste avant le " final le garde dans le nom : ecrivez "X:\My Board"\ ou "X:\My Board\\"'
    local typed
    for typed in '"X:\My Board"\' '"X:\My Board\\"'; do
        touch -d 2000-01-01 "$dest/My Board"
        spawned "prog.hex $typed"
        expect_status 0
        sent_lines prog.hex 1
        expect_lines "${lines[@]}" ""
        [ -n "$(find "$dest/My Board" -maxdepth 0 -newermt 2001-01-01)" ] ||
            fail "[$typed] no chunk went into the folder"
    done
    expect_text <(ls -A "$dest") "the destination" "My Board"$'\n'
    # The words are split as the C runtime splits them for argv: "" inside double quotes is one
    # double quote, and the quotes go on.
    spawned '"Ωa""b.hex" X:\'
    expect_status 255
    expect_lines 'Impossible d'"'"'ouvrir le fichier Ωa"b.hex'
}

# Every cmd is started as cmd.exe /d /c LINE (/d: none of the registry's AutoRun commands first),
# as Wine's trace of the processes shows.
case_cmd_without_autorun() {
    make_source --records 10
    WINEDEBUG=+process run prog.hex 'X:\'
    expect_status 0
    grep -a 'CreateProcessInternalW' "$case_dir/err" | grep -ao 'cmdline L"cmd.exe[^"]*"' \
        >"$case_dir/cmd"
    expect_text "$case_dir/cmd" "the cmd lines" 'cmdline L"cmd.exe /d /c copy fic1.hex X:\\"
cmdline L"cmd.exe /d /c del X:\\fic1.hex "
'
}

# Standard output and standard error on a console: hexsend.exe runs in a tmux pane, where Wine
# gives it a console on the pane's terminal, and writes through WriteConsoleW; the screen shows
# every name whole. (Not the emoji: Wine's console on a terminal shows a character outside the BMP
# as two U+FFFD; what Windows' own console shows of it depends on its font.)
case_console_shows_every_character() {
    command -v tmux >/dev/null || { fail "tmux is missing"; return; }
    make_source --records 10
    local name prefixes=() expected=()
    for name in "${names[@]:0:5}"; do
        mkdir "$dest/$name"
        prefixes+=("X:\\$name\\")
    done
    local socket=$case_dir/tmux
    tmux -S "$socket" -f /dev/null new-session -d -x 100 -y 40 \
        "$(printf '%q ' setarch "$(uname -m)" -R "$wine" "$hexsend" -v --gang prog.hex \
            "${prefixes[@]}"); echo status \$?; sleep 60"
    local i
    for ((i = 0; i < 300; i++)); do
        tmux -S "$socket" capture-pane -p | grep -q '^status' && break
        sleep 0.2
    done
    tmux -S "$socket" capture-pane -p | sed '/^status/q' >"$case_dir/screen"
    tmux -S "$socket" kill-server
    expected=("Ouverture de prog.hex reussie" "envoi de fichier" "attente fin de transfert")
    for name in "${prefixes[@]}"; do expected+=("+ copy fic1.hex $name"); done
    expected+=("effacement de fichier")
    for name in "${prefixes[@]}"; do expected+=("+ del ${name}fic1.hex"); done
    expected+=("Bilan : 5 cartes sur 5 programmees")
    for name in "${prefixes[@]}"; do expected+=("$name : ok"); done
    expected+=("" "status 0")
    expect_text "$case_dir/screen" "the screen" "$(printf '%s\n' "${expected[@]}")"$'\n'
    for name in "${names[@]:0:5}"; do
        [ -z "$(ls -A "$dest/$name")" ] || fail "[$name] staged copy left behind"
    done
}

# Stations over plain folders that a file system (a tmpfs; root only) is mounted on and unmounted
# from, as a board's drive comes and goes: under Wine a drive letter keeps its serial through it,
# and only its folder's attributes change (0x410 mounted, 0x10 bare). station_folders FOLDER...
# makes the folders under $case_dir, bare; false (the case skipped) where a tmpfs can't be
# mounted. plug FOLDER mounts one, unplug FOLDER unmounts it.
station_folders() {
    local folder
    for folder in "$@"; do mkdir -p "$case_dir/$folder"; done
    if [ "$(id -u)" -ne 0 ] || ! plug "$1"; then
        echo "    $case_name: skipped, a tmpfs can't be mounted here"
        return 1
    fi
    unplug "$1"
}
plug() { mount -t tmpfs -o size=1m tmpfs "$case_dir/$1" 2>/dev/null; }
unplug() { umount "$case_dir/$1"; }
# Unmounts each of the folders still mounted (at the end of a case, whatever happened in it).
unplug_all() {
    local folder
    for folder in "$@"; do
        ! mountpoint -q "$case_dir/$folder" || unplug "$folder"
    done
}

# S: and T: linked to bare folders, then boards one after another: S:'s folder mounted, then T:'s;
# S:'s unmounted 1 s after its board's end, and mounted again 1 s later: a new board. A bare
# folder is never a board, nor a done board left in a new one; q then Enter through the pipe ends
# the station once no board is in progress.
case_station_boards_on_mounted_folders() {
    station_folders dest t || return 0
    map_drive s "$dest"
    map_drive t "$case_dir/t"
    make_source
    local since sha
    since=$(date +%s)
    sha=$(sha256sum prog.hex | cut -d ' ' -f 1)
    station_start --log journal.csv prog.hex 'S:\' 'T:\'
    sleep 1.5
    plug dest && await_line 'S:\ : carte 1 ok (3 morceaux, S s)' && plug t &&
        await_line 'T:\ : carte 2 ok (3 morceaux, S s)' && sleep 1 && unplug dest && sleep 1 &&
        plug dest && await_line 'S:\ : carte 3 ok (3 morceaux, S s)'
    sleep 1
    station_type q
    station_end
    expect_status 0
    expect_station_lines "Ouverture de prog.hex reussie" 'S:\ : carte 1 arrivee' \
        'S:\ : carte 1 ok (3 morceaux, S s)' 'T:\ : carte 2 arrivee' \
        'T:\ : carte 2 ok (3 morceaux, S s)' 'S:\ : carte 3 arrivee' \
        'S:\ : carte 3 ok (3 morceaux, S s)' "Total : 3 cartes sur 3 programmees" ""
    local unknown="un echange pendant l'envoi ne se voit pas"
    expect_errors "Station : 2 emplacements ; q puis Entree pour finir" \
        "Identite inconnue pour S:\\ : $unknown" "Identite inconnue pour T:\\ : $unknown" \
        "Identite inconnue pour S:\\ : $unknown" "Fin demandee : 0 carte en cours"
    /usr/bin/python3 "$(dirname "$0")/run_log.py" journal.csv "$since" "$(date +%s)" mark \
        >"$case_dir/rows" 2>&1
    expect_text "$case_dir/rows" "the journal's rows" "1|S:\\\\|ok||3|0|prog.hex|$sha
2|T:\\\\|ok||3|0|prog.hex|$sha
3|S:\\\\|ok||3|0|prog.hex|$sha
"
    [ -z "$(find "$case_dir/dest" "$case_dir/t" -mindepth 1)" ] || fail "a staged copy is left"
    [ ! -e fic1.morceaux ] || fail "the chunks' folder is left"
    unplug_all dest t
}

# The copy and del command lines a station's boards get, as Wine's trace of the processes shows
# them: each chunk copied from its own file in fic1.morceaux, to a drive's root and to a folder
# mounted under a drive, whose name cmd takes quoted.
case_station_copy_lines() {
    station_folders dest "t/My Board" || return 0
    map_drive s "$dest"
    map_drive t "$case_dir/t"
    make_source
    WINEDEBUG=+process station_start prog.hex 'S:\' 'T:\My Board\'
    sleep 1.5
    plug dest && await_line 'S:\ : carte 1 ok (3 morceaux, S s)' && plug "t/My Board" &&
        await_line 'T:\My Board\ : carte 2 ok (3 morceaux, S s)'
    station_type q
    station_end
    expect_status 0
    grep -a 'CreateProcessInternalW' "$case_dir/err" | grep -ao 'cmdline L"cmd.exe[^"]*\("[^"]*"\)*[^"]*"' \
        >"$case_dir/cmd"
    # Each board's copy target and staged copy, as the trace writes them (\ and " escaped).
    local chunk text="" target staged
    while IFS='|' read -r target staged; do
        for chunk in 1 2 3; do
            text+="cmdline L\"cmd.exe /d /c copy fic1.morceaux\\\\$chunk\\\\fic1.hex $target\""$'\n'
            text+="cmdline L\"cmd.exe /d /c del $staged \""$'\n'
        done
    done <<'TABLE'
S:\\|S:\\fic1.hex
\"T:\\My Board\\\"|\"T:\\My Board\\fic1.hex\"
TABLE
    expect_text "$case_dir/cmd" "the cmd lines" "$text"
    unplug_all dest "t/My Board"
}

# The end of standard input is no end: a station whose standard input is a pipe closed after one
# line, or NUL, still takes the board that arrives after it; a stop (Ctrl-C, which Wine makes of
# SIGINT) ends it in order: the board in its row, the transfer told interrupted, the total, and
# the status of a process ended by Ctrl-C (0xC000013A, of which Unix keeps the low byte).
case_station_end_of_input_is_no_end() {
    station_folders dest || return 0
    map_drive s "$dest"
    make_source --records 10
    local input
    for input in pipe nul; do
        if [ "$input" = pipe ]; then
            station_start prog.hex 'S:\'
            station_type x
            exec {station_input}>&-
        else
            timeout 120 setarch "$(uname -m)" -R "$wine" "$hexsend" --station prog.hex 'S:\' \
                </dev/null >"$case_dir/out" 2>"$case_dir/err" &
            station_pid=$!
        fi
        sleep 1.5
        plug dest && await_line 'S:\ : carte 1 ok (1 morceau, S s)'
        sleep 1
        kill -INT "$(pgrep -P "$station_pid")"
        wait "$station_pid"
        status=$?
        end_stuck_programs "$status"
        expect_status 58
        expect_station_lines "Ouverture de prog.hex reussie" 'S:\ : carte 1 arrivee' \
            'S:\ : carte 1 ok (1 morceau, S s)' "Transfert interrompu" \
            "Total : 1 carte sur 1 programmee"
        grep -qxF "Reponse non comprise : q puis Entree pour finir"$'\r' "$case_dir/err" ||
            [ "$input" = nul ] || fail "[$input] the line typed is not answered"
        unplug_all dest
    done
}

run_cases usage missing_source three_chunks third_argument_ignored end_record_first \
    one_folder_by_two_drives \
    leftover_staged_copy send_to_a_missing_folder send_to_a_missing_drive \
    gang_three_drives_one_failing serial_numbers_in_a_gang gang_same_drive_twice two_runs_in_one_working_folder \
    folder_named_like_a_file_looked_at working_folder_as_destination no_end_record \
    source_is_the_chunk_file source_is_the_staged_copy prefixes_that_cmd_acts_on refused_prefixes \
    prefix_without_separator copy_never_asks read_only_staged_copy chunk_file_cannot_be_written \
    output_on_a_pipe verbose folder_without_separator check fail_file progress_reaches_100 \
    wait_values wait_for_the_board wait_for_a_board_plugged_in_later log log_on_a_full_drive \
    retry_after_a_refusal \
    batch_from_a_pipe log_that_names_a_file_of_the_run names_beyond_the_code_page names_missing_or_no_utf8 console_conventions \
    cmd_without_autorun console_shows_every_character station_boards_on_mounted_folders \
    station_copy_lines station_end_of_input_is_no_end
