#!/usr/bin/env bash
# Checks what `cmake --install` puts under DESTDIR and the prefix, under a umask that makes private
# files: exactly the program, its manual page, the documentation (the README, the pages it links to)
# with the example image, and the shell completion (not in a Windows build); every folder it makes
# 755, every file 644 but the program 755, and a folder that was there already left as it was.
# Usage: install_layout.sh CMAKE BUILD_DIR PROGRAM_NAME
set -u
cmake=$1
build_dir=$2
program=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# shellcheck source=tests/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# /opt is there before the install, private to its group; /opt/hexsend and below are the install's.
mkdir -p "$root/stage/opt"
chmod 2750 "$root/stage/opt"
(umask 077 && DESTDIR=$root/stage "$cmake" --install "$build_dir" --prefix /opt/hexsend) \
    >"$root/log" 2>&1 || {
    cat "$root/log"
    exit 1
}
cd "$root/stage" || exit 1

documents=(LICENSE README.md CONTRIBUTING.md doc/design.md doc/testing.md bench/README.md
    bench/throughput.png examples/prog.hex)
wanted=("bin/$program" share/man/man1/hexsend.1 "${documents[@]/#/share/doc/hexsend/}")
[[ $program == *.exe ]] ||
    wanted+=(share/bash-completion/completions/hexsend share/zsh/vendor-completions/_hexsend)
expected=$(printf './opt/hexsend/%s\n' "${wanted[@]}" | LC_ALL=C sort)
files=$(find . ! -type d | LC_ALL=C sort)
[ "$files" = "$expected" ]
check "installed files" $?
[ "$files" = "$expected" ] || diff <(echo "$expected") <(echo "$files")

# The mode of every file and folder below the prefix, and of the folder that was there.
wrong_modes=$(find ./opt | while IFS= read -r path; do
    if [ "$path" = ./opt ]; then
        mode=2750
    elif [ -d "$path" ] || [ "$path" = "./opt/hexsend/bin/$program" ]; then
        mode=755
    else
        mode=644
    fi
    [ "$(stat -c %a "$path")" = "$mode" ] || echo "    $path: $(stat -c %a "$path"), not $mode"
done)
[ -z "$wrong_modes" ]
check "modes under umask 077" $?
[ -z "$wrong_modes" ] || echo "$wrong_modes"
exit "$failed"
