#!/usr/bin/env bash
# Checks the Windows zip: its name, exactly its four files, the manual page as text with CR LF
# line ends, and the hexsend.exe unpacked from it sending the example image under Wine, whose
# cmd copies to and deletes on drive X:, a link to a real folder.
# Usage: zip.sh WINE ZIP VERSION SOURCE_DIR
set -u
wine=$1
zip=$(realpath "$2")
version=$3
source_dir=$(realpath "$4")
wineserver=$(command -v wineserver) || {
    echo "zip.sh: wineserver not found" >&2
    exit 1
}
root=$(mktemp -d)
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"

export WINEPREFIX=$root/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k 2>/dev/null; "$wineserver" -w; rm -rf "$root"' EXIT
unpacked=$root/unpacked
mkdir "$unpacked" "$WINEPREFIX"
unzip -q "$zip" -d "$unpacked" || exit 1

start_case() {
    case_name=$1
    case_dir=$root/case-$((passed + failed))
    work=$case_dir/work
    dest=$case_dir/dest
    mkdir -p "$work" "$dest"
    case_failures=0
    cd "$work" || exit 1
}

case_name_and_files() {
    [ "$(basename "$zip")" = "hexsend-$version-win64.zip" ] || fail "file name $(basename "$zip")"
    expect_text <(unzip -Z1 "$zip" | sort) "the list of files" $'LICENSE\nREADME.md\nhexsend.exe\nhexsend.txt\n'
    cmp -s "$unpacked/README.md" "$source_dir/README.md" || fail "README.md is not the project's"
    cmp -s "$unpacked/LICENSE" "$source_dir/LICENSE" || fail "LICENSE is not the project's"
}

case_manual_text() {
    local text=$unpacked/hexsend.txt
    [ "$(grep -c $'\r$' "$text")" -eq "$(wc -l <"$text")" ] || fail "a line does not end with CR LF"
    ! grep -q $'\b' "$text" || fail "overstrikes are left"
    grep -q "^hexsend $version " "$text" || fail "the page does not name version $version"
    grep -q '^EXIT STATUS'$'\r$' "$text" || fail "no EXIT STATUS section"
}

case_send_the_example() {
    if ! "$wineserver" -p || ! "$wine" wineboot --init >"$case_dir/boot" 2>&1; then
        cat "$case_dir/boot"
        fail "the Wine prefix could not be made"
        return
    fi
    ln -sfn "$dest" "$WINEPREFIX/dosdevices/x:"
    cp "$source_dir/examples/prog.hex" prog.hex
    timeout 60 "$wine" "$unpacked/hexsend.exe" --version >"$case_dir/out" </dev/null
    expect_output "hexsend $version"$'\r\n'
    timeout 60 "$wine" "$unpacked/hexsend.exe" prog.hex 'X:\' >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
    expect_status 0
    local sent=$'envoi de fichier\r\nattente fin de transfert\r\neffacement de fichier\r\n'
    expect_output $'Ouverture de prog.hex reussie\r\n'"$sent$sent$sent"$'\r\n'
    expect_text "$case_dir/err" "standard error" ""
    expect_empty_dest
    # The last chunk: the example's lines after the first 4000, with CR LF ends.
    tr -d '\r' <prog.hex | tail -n +4001 | sed 's/$/\r/' | cmp -s - fic1.hex ||
        fail "fic1.hex does not hold the last chunk of the example"
}

run_cases name_and_files manual_text send_the_example
