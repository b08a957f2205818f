#!/usr/bin/env bash
# Checks the .deb for real, as root: lintian finds no error, its control fields, then dpkg installs
# it, the installed hexsend tells its version, man finds its page, it sends the example it ships
# to a real folder, and dpkg removes it all again.
# Usage: deb.sh PACKAGE VERSION HEXGEN
set -u
package=$(realpath "$1")
version=$2
installed=/usr/bin/hexsend
# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$installed" "$3"

if [ "$(id -u)" -ne 0 ]; then
    echo "deb.sh: installing the package takes root" >&2
    exit 1
fi
if dpkg-query -W -f='${Status}' hexsend 2>/dev/null | grep -q 'install ok installed'; then
    echo "deb.sh: hexsend is already installed; remove it first (dpkg -r hexsend)" >&2
    exit 1
fi
trap 'dpkg -r hexsend >/dev/null 2>&1; "$real_rm" -rf "$root"' EXIT

case_lintian() {
    lintian --fail-on error -I --pedantic "$package" >"$case_dir/lintian" 2>&1 ||
        fail "lintian reports an error"
    grep -v '^running with root privileges' "$case_dir/lintian" | sed 's/^/    lintian: /'
}

case_control_fields() {
    local arch
    arch=$(dpkg --print-architecture)
    [ "$(basename "$package")" = "hexsend_${version}_$arch.deb" ] ||
        fail "file name $(basename "$package")"
    [ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$package" Version)"
    [ "$(dpkg-deb -f "$package" Section)" = utils ] || fail "section $(dpkg-deb -f "$package" Section)"
    [ -z "$(dpkg-deb -f "$package" Homepage)" ] || fail "a homepage is given"
    [ -n "$(dpkg-deb -f "$package" Maintainer)" ] || fail "no maintainer"
    dpkg-deb -f "$package" Depends | grep -q 'libstdc++6' || fail "no dependency on the C++ runtime"
    ! dpkg-deb -c "$package" | grep -E 'hexgen|chunk_only|command_lines|unit_tests' ||
        fail "the package holds test or benchmark programs"
}

# A machine trimmed for containers may tell dpkg to leave out every manual page and document
# (path-exclude in /etc/dpkg/dpkg.cfg.d); the package's own are taken in anyway, since they are
# what is checked here.
case_install() {
    dpkg --path-include='/usr/share/man/man1/hexsend.1.gz' --path-include='/usr/share/doc/hexsend/*' \
        -i "$package" >"$case_dir/dpkg" 2>&1 || { cat "$case_dir/dpkg"; fail "dpkg -i failed"; }
}

case_version() {
    [ "$(command -v hexsend)" = "$installed" ] || fail "hexsend on PATH is $(command -v hexsend)"
    "$installed" --version >"$case_dir/out"
    status=$?
    expect_status 0
    expect_output "hexsend $version"$'\n'
}

case_manual_page() {
    local page
    page=$(man -w hexsend 2>&1)
    if [ "$page" != /usr/share/man/man1/hexsend.1.gz ]; then
        fail "man -w hexsend: $page"
        grep -rs 'path-exclude' /etc/dpkg/dpkg.cfg.d | sed 's/^/    dpkg excludes: /'
    fi
    MANPAGER=cat MANWIDTH=80 man hexsend 2>/dev/null | grep -q "hexsend $version" ||
        fail "the page man shows does not name version $version"
}

case_send_the_example() {
    cp /usr/share/doc/hexsend/examples/prog.hex prog.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
    expect_chunks_of prog.hex
    expect_empty_dest
}

case_remove() {
    dpkg -r hexsend >"$case_dir/dpkg" 2>&1 || { cat "$case_dir/dpkg"; fail "dpkg -r failed"; }
    [ ! -e "$installed" ] || fail "$installed is still there"
    [ ! -e /usr/share/doc/hexsend ] || fail "/usr/share/doc/hexsend is still there"
    ! man -w hexsend >/dev/null 2>&1 || fail "man still finds a page"
}

run_cases lintian control_fields install version manual_page send_the_example remove
