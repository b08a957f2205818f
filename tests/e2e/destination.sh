#!/usr/bin/env bash
# What is at the destination, end to end: the real hexsend against a destination that holds, under
# the staged copy's or the fail file's name, something that is not a file (each run must end at
# once, never wait on it), and the working folder given as the destination by any of its names.
# Standard output is compared byte for byte.
# Usage: destination.sh HEXSEND HEXGEN
set -u
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/posix.sh" "$@"

# Runs hexsend as run does, killed if it still runs after 20 seconds (status 137): a probe that
# waits on a FIFO would never end.
run_bounded() {
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" timeout -s KILL 20 setsid -w "$hexsend" "$@" \
        >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
    [ "$status" -ne 137 ] || fail "the run did not end"
}

# Puts a KIND (fifo, folder, or link, a symbolic link to a FIFO) at PATH.
make_thing() {
    case $1 in
    fifo) mkfifo "$2" ;;
    folder) mkdir "$2" ;;
    link) mkfifo "$case_dir/elsewhere.fifo" && ln -s "$case_dir/elsewhere.fifo" "$2" ;;
    esac
}

expect_untouched_thing() {
    case $1 in
    fifo) [ -p "$2" ] || fail "$2 is no longer a FIFO" ;;
    folder) [ -d "$2" ] || fail "$2 is no longer a folder" ;;
    link) [ -L "$2" ] && [ -p "$2" ] || fail "$2 is no longer a link to a FIFO" ;;
    esac
}

# Under the staged copy's name, or under the fail file's before the first chunk: the run stops
# before any command.
case_not_a_file_before_the_first_chunk() {
    make_source
    local kind name
    for kind in fifo folder link; do
        for name in fic1.hex FAIL.TXT; do
            "$real_rm" -rf "${dest:?}"/* "${arrived:?}"/* "$case_dir/elsewhere.fifo"
            make_thing "$kind" "$dest/$name"
            run_bounded --fail-file FAIL.TXT prog.hex dest/
            expect_status 1
            expect_output "$(opened prog.hex)"$'\n'"dest/$name n'est pas un fichier"$'\n'
            expect_arrived 0
            expect_untouched_thing "$kind" "$dest/$name"
        done
    done
}

# The board makes the thing under the fail file's name as it takes the first chunk: the run stops
# there, before the remove line and before anything more is sent.
case_not_a_file_as_the_fail_file_after_a_copy() {
    make_source
    cat >"$case_dir/bin/cp" <<TOOL
#!/bin/sh
echo "[cp]"
n=\$(ls "\$ARRIVED" | wc -l)
"$real_cp" fic1.hex "\$ARRIVED/chunk-\$(printf %04d \$((n + 1)))"
"$real_cp" "\$@" && . "$case_dir/make_thing"
TOOL
    local kind
    for kind in fifo folder link; do
        "$real_rm" -rf "${dest:?}"/* "${arrived:?}"/* "$case_dir/elsewhere.fifo"
        printf '%s\n' "case_dir='$case_dir'" "$(declare -f make_thing)" \
            "make_thing $kind '$dest/FAIL.TXT'" >"$case_dir/make_thing"
        run_bounded --fail-file FAIL.TXT prog.hex dest/
        expect_status 1
        expect_output "$(opened prog.hex)"$'\nenvoi de fichier\nattente fin de transfert\n[cp]\n'"dest/FAIL.TXT n'est pas un fichier"$'\n'
        expect_arrived 1
        expect_untouched_thing "$kind" "$dest/FAIL.TXT"
    done
}

# A board whose fail file is a folder has not refused anything: only a regular file says so.
case_folder_as_the_fail_file_is_no_failure() {
    make_source
    mkdir "$dest/FAIL.TXT"
    run_bounded --fail-file FAIL.TXT prog.hex dest/
    expect_status 1
    case "$(cat "$case_dir/out")" in
    *"Echec signale par la carte"*) fail "a folder was taken for the board's failure" ;;
    esac
}

# The working folder as the destination: the staged copy would be the chunk file itself. Nothing
# is opened, written or run, whether or not a chunk file is there.
case_working_folder_refused() {
    make_source
    local prefix here
    here=$(pwd)
    for prefix in ./ .// "$here/" "../work/" "dest/../" "$here//" . "$here"; do
        for before in none kept; do
            "$real_rm" -f fic1.hex
            [ "$before" = none ] || echo keep >fic1.hex
            run_bounded prog.hex "$prefix"
            expect_status 2
            expect_output "La destination est le dossier de travail : $prefix"$'\n'
            expect_arrived 0
            if [ "$before" = none ]; then
                [ ! -e fic1.hex ] || fail "$prefix: fic1.hex was created"
            else
                [ "$(cat fic1.hex)" = keep ] || fail "$prefix: fic1.hex was touched"
            fi
        done
    done
    # A folder of the working folder is a destination as ever.
    run_bounded prog.hex ./dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
}

# A prefix without its separator names the file the copy makes: where nothing is there, the copy
# could only leave a file of that name (never the staged copy the remove line names), so it is a
# destination not found, as a missing folder is: told before anything runs, awaited with --wait,
# out from the start in a gang. Where anything but a folder is there (links followed), the copy
# would overwrite it: an invalid destination. A folder there keeps its warning.
case_prefix_that_names_no_folder() {
    make_source --records 10
    local prefix
    for prefix in dest/BOARD "$work/dest/BOARD" BOARD dest/prog_; do
        run_bounded prog.hex "$prefix"
        expect_status 1
        expect_output "Destination introuvable : $prefix"$'\n'
        run_bounded --wait 1 prog.hex "$prefix"
        expect_status 1
        expect_output "$(opened prog.hex)"$'\n'"La carte n'a pas repondu en 1 s : $prefix"$'\n'
    done
    [ ! -e dest/BOARD ] && [ ! -e BOARD ] && [ ! -e dest/prog_ ] || fail "a chunk was left as a file"
    expect_arrived 0
    mkdir other
    run_bounded --gang prog.hex dest/BOARD other/
    expect_status 1
    expect_output "Destination introuvable : dest/BOARD"$'\n'"$(opened prog.hex; chunks 1)"$'\nBilan : 1 carte sur 2 programmee\ndest/BOARD : echec au morceau 0\nother/ : ok\n'
    [ ! -e dest/BOARD ] || fail "the gang left a chunk as dest/BOARD"
    # Anything but a folder there: nothing is opened, written or run, and it stays as it was.
    "$real_rm" fic1.hex
    echo notes >notes.txt
    ln -s notes.txt link.txt
    ln -s /dev/null null
    mkfifo fifo
    for prefix in notes.txt link.txt null fifo /dev/null "$work/notes.txt"; do
        run_bounded prog.hex "$prefix"
        expect_status 2
        expect_output "Destination invalide : $prefix"$'\n'
        run_bounded --gang prog.hex other/ "$prefix"
        expect_status 2
        expect_output "Destination invalide : $prefix"$'\n'
    done
    [ "$(cat notes.txt)" = notes ] && [ -p fifo ] || fail "notes.txt or the FIFO was touched"
    [ ! -e fic1.hex ] || fail "fic1.hex was written"
    # A folder there, or a link to one: the copy lands inside, and the warning says so.
    ln -s dest folder_link
    for prefix in dest folder_link; do
        run_bounded prog.hex "$prefix"
        expect_status 0
        expect_text "$case_dir/err" "standard error" "Attention : $prefix est un dossier, la copie restera dans $prefix/fic1.hex ; ajoutez le separateur final"$'\n'
    done
}

run_cases not_a_file_before_the_first_chunk not_a_file_as_the_fail_file_after_a_copy \
    folder_as_the_fail_file_is_no_failure working_folder_refused prefix_that_names_no_folder
