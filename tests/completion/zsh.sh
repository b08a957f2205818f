#!/usr/bin/env bash
# Checks the zsh completion: compinit loads it without a word on standard error, and, in an
# interactive zsh on a pseudo-terminal (zsh/zpty) given each partial command line and a Tab, the
# words it offers, in a working folder with sources, other files and folders.
# Usage: zsh.sh ZSH COMPLETION_FOLDER
set -u
zsh=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir "$root/work"
cd "$root/work" || exit 1
touch prog.hex boot.ihex BIG.HEX notes.txt hexsend.1 -- -dash.hex
mkdir board drive
# A hexsend that lists three drives, one of them without a label, for the labels after --label.
mkdir "$root/bin"
printf '%s\n' '#!/bin/sh' "[ \"\$1\" = --list ] && printf '/media/a/\\tDFU\\tvfat\\t1\\t1\\n/media/b/\\tMY BOARD\\tvfat\\t1\\t1\\n/media/c/\\t\\tvfat\\t1\\t1\\n'" >"$root/bin/hexsend"
chmod +x "$root/bin/hexsend"
PATH=$root/bin:$PATH

failed=0
# shellcheck disable=SC2016 # the script is zsh's
HOME=$root timeout 10 "$zsh" -f -c 'fpath=("$1" $fpath)
autoload -U compinit && compinit -u -d "$2/zcompdump" &&
[[ ${_comps[hexsend]} == _hexsend ]] && autoload +X _hexsend' zsh "$2" "$root" 2>"$root/err"
status=$?
if [ "$status" -eq 0 ] && [ ! -s "$root/err" ]; then
    echo "ok - zsh loads _hexsend for hexsend"
else
    echo "not ok - zsh loads _hexsend for hexsend (status $status)"
    cat "$root/err"
    failed=1
fi

# Read by the interactive zsh: the completion system with the completion, Tab bound to a
# completion that then prints between the bytes 02 and 03 the words offered (every word a
# completion function gave compadd and compadd kept as matching), sorted, on one line.
cat >"$root/completing.zsh" <<'EOF'
fpath=("$COMPLETION_FOLDER" $fpath)
autoload -U compinit && compinit -u -d "$HOME/zcompdump"
bindkey -e
PS1='> '
typeset -ga offered
compadd() {
    # compadd's calls that only test words (-O, -A, -D) add nothing.
    if ((${@[(I)-[OAD]*]})); then
        builtin compadd "$@"
        return
    fi
    local -a matching
    builtin compadd -O matching "$@"
    offered+=($matching)
    builtin compadd "$@"
}
complete_and_tell() {
    offered=()
    _main_complete
    print -rn -- $'\x02'"${(j: :)${(@ou)offered}}"$'\x03' >/dev/tty
}
zle -C complete-and-tell complete-word complete_and_tell
bindkey '^I' complete-and-tell
print -rn -- $'\x02'ready$'\x03' >/dev/tty
EOF

# Types each line of its arguments and a Tab into the interactive zsh, and prints the line, "|"
# and the words offered; then the line is cleared (Ctrl-U) for the next one.
cat >"$root/type.zsh" <<'EOF'
zmodload zsh/zpty || exit 1
zpty typist "HOME=${(q)ROOT} TERM=dumb LC_ALL=C timeout --foreground 15 ${(q)ZSH} -f -i 2>${(q)ROOT}/errors"
zpty -w typist ". ${(q)ROOT}/completing.zsh"
zpty -r -m typist out $'*\x02ready\x03' || exit 1
for line; do
    zpty -w -n typist "$line"$'\t'
    zpty -r -m typist out $'*\x03' || exit 1
    out=${out##*$'\x02'}
    print -r -- "$line|${out%$'\x03'}"
    zpty -w -n typist $'\x15'
done
zpty -d typist
EOF

all_options='--batch --check --fail-file --gang --help --label --list --log --no-progress --progress'
all_options+=' --ready-file --retry --serial --serial-file --station --verbose --version --wait -c'
all_options+=' -dash.hex -g -h -v -w'
# What is offered once --station is typed: neither --gang nor --batch, which it excludes.
station_options='--check --fail-file --help --label --list --log --no-progress --progress'
station_options+=' --ready-file --retry --serial --serial-file --verbose --version --wait -c'
station_options+=' -dash.hex -h -v -w'
sources='-dash.hex BIG.HEX board boot.ihex drive prog.hex'
names='FAIL.TXT FIC1.ERR FIC1.NOT'
# The partial command line | the words offered. A shortened long option is one to zsh (and
# written whole when its argument is completed after "=").
cases=(
    "hexsend -|$all_options"
    "hexsend --p|--progress"
    "hexsend --s|--serial --serial-file --station"
    "hexsend --st|--station"
    "hexsend --serial 0x10 --serial-file n.txt |$sources"
    "hexsend --f|--fail-file"
    "hexsend --w|--wait"
    "hexsend --r|--ready-file --retry"
    "hexsend --rea|--ready-file"
    "hexsend --b|--batch"
    "hexsend --v|--verbose --version"
    "hexsend -c --no|--no-progress"
    "hexsend --ch --verb -|--batch --fail-file --gang --help --label --list --log --no-progress --progress --ready-file --retry --serial --serial-file --station --version --wait -dash.hex -g -h -w"
    "hexsend --no --p|"
    "hexsend --fail-file |$names"
    "hexsend --fail-file=F|$names"
    "hexsend --fail |$names"
    "hexsend --f |$names"
    "hexsend --f=|$names"
    "hexsend --f=FIC1.N|FIC1.NOT"
    "hexsend --fail-file FIC1.ERR --fail-file |$names"
    "hexsend --fail-file FIC1.ERR --f FIC1.N|FIC1.NOT"
    "hexsend --fail-file FIC1.ERR --fail|--fail-file"
    "hexsend --ready-file |FIC1.RDY"
    "hexsend --rea |FIC1.RDY"
    "hexsend --rea=|FIC1.RDY"
    "hexsend --rea FIC1.RDY --rea|"
    "hexsend --retry |1 2 3"
    "hexsend --ret=|1 2 3"
    "hexsend --log j.csv --batch |$sources"
    "hexsend --label |DFU MY BOARD"
    "hexsend --la=D|DFU"
    "hexsend --label DFU |$sources"
    "hexsend --wait |10 30 60"
    "hexsend --wa=|10 30 60"
    "hexsend --wait 3|30"
    "hexsend -w |10 30 60"
    "hexsend -cw |10 30 60"
    "hexsend --wa 30 --w|"
    "hexsend -w 30 -w|"
    "hexsend --check=|"
    "hexsend |$sources"
    "hexsend b|board boot.ihex"
    "hexsend --fail-file FAIL.TXT |$sources"
    "hexsend --fail-file=FAIL.TXT -cv p|prog.hex"
    "hexsend --f FAIL.TXT |$sources"
    "hexsend --fail FAIL.TXT --fail-file FIC1.NOT |$sources"
    "hexsend --wait 30 |$sources"
    "hexsend -w30 |$sources"
    "hexsend -cvw 30 p|prog.hex"
    "hexsend --wait --check |$sources"
    "hexsend --rea FIC1.RDY -v --wa=60 |$sources"
    "hexsend --ready-file FIC1.RDY prog.hex |board drive"
    "hexsend --rea FIC1.RDY prog.hex |board drive"
    "hexsend -- |$sources"
    "hexsend -- -|-dash.hex"
    "hexsend -- -w |board drive"
    "hexsend -- --f |board drive"
    "hexsend prog.hex |board drive"
    "hexsend prog.hex d|drive"
    "hexsend prog.hex --wait |"
    "hexsend -v prog.hex --gang |"
    "hexsend prog.hex board/ |"
    "hexsend -cg prog.hex board/ |board drive"
    "hexsend --ga prog.hex board/ d|drive"
    "hexsend --wait 30 -g prog.hex board/ |board drive"
    "hexsend --fail-file -g prog.hex board/ |"
    "hexsend --gang prog.hex board/ |board drive"
    "hexsend -g -- -dash.hex board/ drive/ b|board"
    "hexsend --station -|$station_options"
    "hexsend --sta -|$station_options"
    "hexsend --gang --st|"
    "hexsend -cg --st|"
    "hexsend --batch --st|"
    "hexsend --station --g|"
    "hexsend --station --b|"
    "hexsend --station |$sources"
    "hexsend --station prog.hex |board drive"
    "hexsend --station prog.hex board/ |board drive"
    "hexsend --st -v --wait 30 --log j.csv prog.hex board/ d|drive"
    "hexsend --station -- -dash.hex board/ drive/ b|board"
    "hexsend --station --label DFU |$sources"
    "hexsend --station --label |DFU MY BOARD"
)

lines=()
for row in "${cases[@]}"; do
    lines+=("${row%%|*}")
done
ROOT=$root ZSH=$zsh COMPLETION_FOLDER=$2 timeout 20 "$zsh" -f "$root/type.zsh" "${lines[@]}" \
    >"$root/offered"
status=$?
declare -A offered=()
while IFS= read -r row; do
    offered[${row%%|*}]=${row#*|}
done <"$root/offered"

for row in "${cases[@]}"; do
    line=${row%%|*}
    want=${row#*|}
    if [ -z "${offered[$line]+set}" ]; then
        echo "not ok - '$line': zsh completed nothing (status $status)"
        failed=1
    elif [ "${offered[$line]}" = "$want" ]; then
        echo "ok - '$line'"
    else
        echo "not ok - '$line': offers '${offered[$line]}', expected '$want'"
        failed=1
    fi
done
if [ -s "$root/errors" ]; then
    echo "not ok - zsh wrote on standard error while completing:"
    cat "$root/errors"
    failed=1
fi
exit "$failed"
