#!/usr/bin/env bash
# Checks that the README is still true of the tool: every file and section it links to exists, in
# the project and where `cmake --install` puts the README (so do those of the pages installed beside
# it), its usage lines and options are those of --help, every message of its table is one the
# program's sources print, and the command lines it shows are those the program runs.
# Usage: readme.sh README HEXSEND COMMAND_LINES CMAKE BUILD_DIR
set -u
readme=$1
hexsend=$2
command_lines=$3
cmake=$4
build_dir=$5
top=$(dirname "$readme")
# shellcheck source=tests/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

# The sections of a Markdown page, named as GitHub names a heading (lower case, blanks as '-', other
# punctuation dropped).
anchors() {
    sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | tr ' ' '-' | tr -cd 'a-z0-9_\n-'
}

# Every link of the page PAGE: a file or folder beside it (with or without a section of a page), or
# a section of the page itself. NAME is how the checks name the page.
check_links() {
    local page=$1 name=$2 link target
    while IFS= read -r link; do
        target=$(dirname "$page")/${link%%#*}
        case $link in
        http://* | https://*) continue ;;
        '#'*) anchors "$page" | grep -qxF -- "${link#\#}" ;;
        *.md#*) [ -f "$target" ] && anchors "$target" | grep -qxF -- "${link#*#}" ;;
        *) [ -e "$target" ] ;;
        esac
        check "link of $name: $link" $?
    done < <(grep -oE '\]\([^)]+\)' "$page" | sed 's/^](//; s/)$//' | sort -u)
}

check_links "$readme" README.md
# The installed README and every page installed beside it.
"$cmake" --install "$build_dir" --prefix "$prefix/usr" >"$prefix/log" 2>&1 || cat "$prefix/log"
docs=$prefix/usr/share/doc/hexsend
[ -f "$docs/README.md" ]
check "the README is installed" $?
while IFS= read -r page; do
    check_links "$docs/$page" "the installed $page"
done < <(cd "$docs" && find . -name '*.md' | sed 's|^\./||' | LC_ALL=C sort)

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
# sources (the binary is no judge: an optimiser may build a short string without its text), a
# word's plural ending (s, x) perhaps as the "%s" the program builds it with.
in_sources() {
    grep -qF -- "$1" <<<"$strings" && return
    grep -qE -- "$(sed -E 's/[][\.*^$+?(){}|]/\\&/g; s/([a-z])([sx])([^a-z]|$)/\1(\2|%s)\3/g' <<<"$1")" \
        <<<"$strings"
}
strings=$(find "$top/src" -name '*.[ch]pp' -exec cat {} +)
placeholders='NAME|PREFIX|PREFIX2|LINE|OPT|N|REASON|PATH|K|M|S|B|TEXT|FILE|ADDRESS|SERIAL|\.\.\.'
while IFS= read -r message; do
    found=0
    while IFS= read -r piece; do
        [ -z "$piece" ] || in_sources "$piece" || found=1
    done < <(sed -E ":a; s/(^| |\/|\n)($placeholders)([ ,\/)]|\n|$)/\n\3/; ta
        s/\(($placeholders)([ ,\/)]|\n|$)/(\n\2/; ta" <<<"$message" |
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
