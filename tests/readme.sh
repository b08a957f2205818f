#!/usr/bin/env bash
# Checks that the README is still true of the tool: every file and section it links to exists, its
# usage lines and options are those of --help, every message of its table is one the program's
# sources print, and the command lines it shows are those the program runs.
# Usage: readme.sh README HEXSEND COMMAND_LINES
set -u
readme=$1
hexsend=$2
command_lines=$3
top=$(dirname "$readme")
# shellcheck source=tests/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# Links: a file or folder of the project (with or without a section of it), or a section of the
# README, named as GitHub names a heading (lower case, blanks as '-', other punctuation dropped).
anchors=$(sed -n 's/^#\{1,6\} //p' "$readme" | tr '[:upper:]' '[:lower:]' | tr ' ' '-' |
    tr -cd 'a-z0-9_\n-')
while IFS= read -r link; do
    case $link in
    http://* | https://*) continue ;;
    '#'*) grep -qxF -- "${link#\#}" <<<"$anchors" ;;
    *) [ -e "$top/${link%%#*}" ] ;;
    esac
    check "link: $link" $?
done < <(grep -oE '\]\([^)]+\)' "$readme" | sed 's/^](//; s/)$//' | sort -u)

help=$("$hexsend" --help)

# The lines of the Usage section's first code block, each a line of --help.
while IFS= read -r line; do
    grep -qF -- "$line" <<<"$help"
    check "usage line in --help: $line" $?
done < <(sed -n '/^## Usage$/,/^## /p' "$readme" | sed -n '/^```$/,/^```$/{/^```$/!p}' |
    sed -n '1,/^$/p' | grep -v '^$')

# Every option of the options table is one --help explains.
while IFS= read -r option; do
    grep -qE -- "(^|[ ,])$option([ ,=]|$)" <<<"$help"
    check "option in --help: $option" $?
done < <(sed -n '/^| Option | What it does |$/,/^$/p' "$readme" | tail -n +3 | cut -d '|' -f 2 |
    grep -oE -- '--?[a-z-]+')

# Every message of the table under "Messages and exit statuses" is one the program prints: each
# piece of it between the words that stand for a value (NAME, PREFIX, ...) is in a string of its
# sources (the binary is no judge: an optimiser may build a short string without its text).
strings=$(cat "$top"/src/*.cpp "$top"/src/*.hpp)
placeholders='NAME|PREFIX|LINE|OPT|N|REASON|PATH|K|M|S|TEXT'
while IFS= read -r message; do
    found=0
    while IFS= read -r piece; do
        [ -z "$piece" ] || grep -qF -- "$piece" <<<"$strings" || found=1
    done < <(sed -E "s/(^| )($placeholders)([ ,]|$)/\n\3/g; s/(^| )($placeholders)([ ,]|$)/\n\3/g" <<<"$message" |
        sed 's/^ *//; s/ *$//')
    check "message in the program: $message" "$found"
done < <(sed -n '/^### Messages and exit statuses$/,/^#/p' "$readme" | grep '^| ' | tail -n +2 |
    cut -d '|' -f 3 | grep -o '`[^`]*`' | tr -d '`' | grep -v '^hexsend [0-9]')

# The command lines shown for Linux and macOS are those the program runs for the prefix PREFIX,
# FOLDER standing for the folder that the remove line syncs.
shown=$(sed -n '/^### Commands run at the destination$/,/^#/p' "$readme" |
    sed -n '/^```$/,/^```$/{/^```$/!p}' | sed -n '1,2p')
run_lines=$("$command_lines" PREFIX | sed '2s/ \.$/ FOLDER/')
[ "$shown" = "$run_lines" ]
check "the command lines shown are those run" $?
[ "$shown" = "$run_lines" ] || diff <(echo "$shown") <(echo "$run_lines")

exit "$failed"
