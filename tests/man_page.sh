#!/usr/bin/env bash
# Checks the manual page: mandoc finds nothing to warn of, and every message and exit status of
# the README's table of messages appears in it (a message anywhere in the page, a status in EXIT
# STATUS).
# Usage: man_page.sh MANDOC README PAGE
set -u
mandoc=$1
readme=$2
page=$3
# shellcheck source=tests/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

lint=$("$mandoc" -T lint -W warning "$page" 2>&1) && [ -z "$lint" ]
check "mandoc -T lint finds nothing to warn of" $?
[ -z "$lint" ] || echo "$lint"

# The page as text without overstrikes, one line per output line (wide enough to break no line),
# and as one line with runs of blanks made one blank.
text=$("$mandoc" -T ascii -O width=400 "$page" | sed 's/.\x08//g')
flat=$(tr -s ' \t\n' ' ' <<<"$text")
exit_status=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/{/^[A-Z]/!p}' <<<"$text")

# The rows of the table under "Messages and exit statuses": "| situation | message | status |".
rows=$(sed -n '/^### Messages and exit statuses$/,/^#/p' "$readme" | grep '^| ' | tail -n +2)
[ -n "$rows" ]
check "the README has a table of messages" $?
while IFS='|' read -r _ _ messages statuses _; do
    while IFS= read -r message; do
        [ -n "$message" ] || continue
        grep -qF -- " $message " <<<" $flat "
        check "message: $message" $?
    done < <(grep -o '`[^`]*`' <<<"$messages" | tr -d '`')
    for status in $(grep -oE -- '-?[0-9]+' <<<"$statuses"); do
        if [ "${status:0:1}" = - ]; then
            grep -qE -- "(^|[^0-9])$status([^0-9]|$)" <<<"$exit_status"
        else
            grep -qE "^ +$status( |$)" <<<"$exit_status"
        fi
        check "exit status $status" $?
    done
done <<<"$rows"
exit "$failed"
