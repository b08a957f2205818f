#!/usr/bin/env bash
# Checks what `cmake --install` puts under DESTDIR and the prefix: exactly the program, its manual
# page, the documentation with the example image, and the shell completion (not in a Windows
# build).
# Usage: install_layout.sh CMAKE BUILD_DIR PROGRAM_NAME
set -u
cmake=$1
build_dir=$2
program=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR=$root/stage "$cmake" --install "$build_dir" --prefix /opt/hexsend >"$root/log" 2>&1 || {
    cat "$root/log"
    exit 1
}
wanted=("bin/$program" share/doc/hexsend/LICENSE share/doc/hexsend/README.md
    share/doc/hexsend/examples/prog.hex share/man/man1/hexsend.1)
[[ $program == *.exe ]] ||
    wanted+=(share/bash-completion/completions/hexsend share/zsh/vendor-completions/_hexsend)
expected=$(printf '/opt/hexsend/%s\n' "${wanted[@]}" | LC_ALL=C sort)
files=$(cd "$root/stage" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort)
if [ "$files" != "$expected" ]; then
    echo "not ok - installed files:"
    diff <(echo "$expected") <(echo "$files")
    exit 1
fi
echo "ok - installed files"
