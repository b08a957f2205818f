#!/usr/bin/env bash
# Checks that zsh's completion system loads the zsh completion without a word on standard error:
# compinit finds it on fpath and takes it for hexsend, and its function reads.
# Usage: zsh.sh ZSH COMPLETION_FOLDER
set -u
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# shellcheck disable=SC2016 # the script is zsh's
HOME=$root "$1" -f -c 'fpath=("$1" $fpath)
autoload -U compinit && compinit -u -d "$2/zcompdump" &&
[[ ${_comps[hexsend]} == _hexsend ]] && autoload +X _hexsend' zsh "$2" "$root" 2>"$root/err"
status=$?
if [ "$status" -eq 0 ] && [ ! -s "$root/err" ]; then
    echo "ok - zsh loads _hexsend for hexsend"
else
    echo "not ok - zsh loads _hexsend for hexsend (status $status)"
    cat "$root/err"
    exit 1
fi
