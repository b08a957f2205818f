#!/usr/bin/env bash
# Checks the bash completion with bash-completion's own helpers loaded: for each partial command
# line, the words it offers, in a working folder with sources, other files and folders.
# Usage: bash.sh BASH_COMPLETION COMPLETION
set -u
# shellcheck source=/dev/null
. "$1"
# shellcheck source=completion/hexsend
. "$2"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cd "$root" || exit 1
touch prog.hex boot.ihex BIG.HEX notes.txt hexsend.1 -- -dash.hex
mkdir board drive
# A hexsend that lists three drives, one of them without a label, for the labels after --label.
stub=$(mktemp -d)
trap 'rm -rf "$root" "$stub"' EXIT
mkdir "$stub/bin"
printf '%s\n' '#!/bin/sh' "[ \"\$1\" = --list ] && printf '/media/a/\\tDFU\\tvfat\\t1\\t1\\n/media/b/\\tMY BOARD\\tvfat\\t1\\t1\\n/media/c/\\t\\tvfat\\t1\\t1\\n'" >"$stub/bin/hexsend"
chmod +x "$stub/bin/hexsend"
PATH=$stub/bin:$PATH

# Completes the line as bash does at its end: the words split at blanks and at "=" (one of bash's
# word breaks), the last one (perhaps empty) completed. Prints the words offered, sorted, one line.
offered() {
    local line=${1//=/ = }
    read -ra COMP_WORDS <<<"$line"
    [[ $1 == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$1
    COMP_POINT=${#1}
    COMPREPLY=()
    _hexsend hexsend "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

all_options='-- --batch --check --fail-file --gang --help --label --list --log --no-progress'
all_options+=' --progress --ready-file --retry --serial --serial-file --station --verbose --version'
all_options+=' --wait -c -g -h -v -w'
sources='BIG.HEX board boot.ihex drive prog.hex'
names='FAIL.TXT FIC1.ERR FIC1.NOT'
# The partial command line | the words offered.
cases=(
    "hexsend -|$all_options"
    "hexsend --p|--progress"
    "hexsend --s|--serial --serial-file --station"
    "hexsend --st|--station"
    "hexsend --serial-f 0x|"
    "hexsend --serial 0x10 --serial-file n.txt |$sources"
    "hexsend --fail|--fail-file"
    "hexsend --w|--wait"
    "hexsend --r|--ready-file --retry"
    "hexsend --rea|--ready-file"
    "hexsend --b|--batch"
    "hexsend -c --no|--no-progress"
    "hexsend --fail-file |$names"
    "hexsend --fail-file=F|$names"
    "hexsend --fail |$names"
    "hexsend --f=FIC1.N|FIC1.NOT"
    "hexsend --fail-file FIC1.ERR --fail-file |$names"
    "hexsend --fail-file FIC1.ERR --f FIC1.N|FIC1.NOT"
    "hexsend --ready-file |FIC1.RDY"
    "hexsend --rea |FIC1.RDY"
    "hexsend --rea=|FIC1.RDY"
    "hexsend --retry |1 2 3"
    "hexsend --ret=|1 2 3"
    "hexsend --re |$sources"
    "hexsend --log |-dash.hex BIG.HEX board boot.ihex drive hexsend.1 notes.txt prog.hex"
    "hexsend --lo=b|board boot.ihex"
    "hexsend --log j.csv --batch |$sources"
    "hexsend --l|--label --list --log"
    "hexsend --label |DFU MY\\ BOARD"
    "hexsend --label M|MY\\ BOARD"
    "hexsend --la=D|DFU"
    "hexsend --label DFU |$sources"
    "hexsend --list --label |DFU MY\\ BOARD"
    "hexsend --wait |10 30 60"
    "hexsend --wa=|10 30 60"
    "hexsend --wait 3|30"
    "hexsend -w |10 30 60"
    "hexsend -cw |10 30 60"
    "hexsend --check=|"
    "hexsend |$sources"
    "hexsend b|board boot.ihex"
    "hexsend --fail-file FAIL.TXT |$sources"
    "hexsend --fail-file=FAIL.TXT -cv p|prog.hex"
    "hexsend --f FAIL.TXT |$sources"
    "hexsend --fail-file FIC1.ERR --fail-file FIC1.NOT |$sources"
    "hexsend --wait 30 |$sources"
    "hexsend --wa 30 -|$all_options"
    "hexsend -w30 |$sources"
    "hexsend -cvw 30 p|prog.hex"
    "hexsend --wait --check |$sources"
    "hexsend --rea FIC1.RDY -v --wait=60 |$sources"
    "hexsend --ready-file FIC1.RDY prog.hex |board drive"
    "hexsend -- |-dash.hex $sources"
    "hexsend -- -|-dash.hex"
    "hexsend -- -w |board drive"
    "hexsend prog.hex |board drive"
    "hexsend prog.hex d|drive"
    "hexsend prog.hex -|"
    "hexsend prog.hex --wait |"
    "hexsend -v prog.hex --gang |"
    "hexsend prog.hex board/ |"
    "hexsend -cg prog.hex board/ |board drive"
    "hexsend --ga prog.hex board/ d|drive"
    "hexsend --wait 30 -g prog.hex board/ |board drive"
    "hexsend --fail-file -g prog.hex board/ |"
    "hexsend --gang prog.hex board/ |board drive"
    "hexsend -g -- -dash.hex board/ drive/ b|board"
    "hexsend --station |$sources"
    "hexsend --station prog.hex |board drive"
    "hexsend --station prog.hex board/ |board drive"
    "hexsend --st -v --wait 30 --log j.csv prog.hex board/ d|drive"
    "hexsend --station -- -dash.hex board/ drive/ b|board"
    "hexsend --station --label DFU |$sources"
    "hexsend --station --label |DFU MY\\ BOARD"
    "hexsend --s prog.hex board/ |"
    "hexsend --stations prog.hex board/ |"
)

failed=0
for row in "${cases[@]}"; do
    line=${row%%|*}
    want=${row#*|}
    got=$(offered "$line")
    if [ "$got" = "$want" ]; then
        echo "ok - '$line'"
    else
        echo "not ok - '$line': offers '$got', expected '$want'"
        failed=1
    fi
done
exit "$failed"
