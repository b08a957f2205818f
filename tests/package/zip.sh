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
root=$(mktemp -d)
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
# shellcheck source=tests/e2e/wine_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/wine_lib.sh" 'rm -rf "$root"'
unpacked=$root/unpacked
mkdir "$unpacked"
unzip -q "$zip" -d "$unpacked" || exit 1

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
    cp "$source_dir/examples/prog.hex" prog.hex
    wine_run "$unpacked/hexsend.exe" --version
    expect_lines "hexsend $version"
    wine_run "$unpacked/hexsend.exe" prog.hex 'X:\'
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" ""
    expect_errors
    expect_empty_dest
    # The last chunk: the example's lines after the first 4000, with CR LF ends.
    tr -d '\r' <prog.hex | tail -n +4001 | sed 's/$/\r/' | cmp -s - fic1.hex ||
        fail "fic1.hex does not hold the last chunk of the example"
}

run_cases name_and_files manual_text send_the_example
