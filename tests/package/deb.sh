#!/usr/bin/env bash
# Checks the .deb for real, as root, and leaves the machine's own hexsend (installed or not) as it
# was: lintian finds no error, its control fields and files, then dpkg installs it into a folder
# and a package database of its own, the installed hexsend tells its version, man finds its page
# there, it sends the example it ships to a real folder, and dpkg removes it all again.
# Usage: deb.sh PACKAGE VERSION HEXGEN
set -u
package=$(realpath "$1")
version=$2
source_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")

if [ "$(id -u)" -ne 0 ]; then
    echo "deb.sh: installing the package takes root" >&2
    exit 1
fi
# dpkg's own folder and database: the database knows the machine's packages but hexsend, so that
# dpkg checks the package's dependencies against what is installed, while every file goes below
# $instdir and nothing into the machine's database.
private=$(mktemp -d)
instdir=$private/root
admindir=$private/dpkg
mkdir -p "$instdir/usr/bin" "$admindir/info" "$admindir/updates" "$admindir/triggers"
awk -v RS= -v ORS='\n\n' '!/^Package: hexsend\n/' /var/lib/dpkg/status >"$admindir/status"
private_dpkg() { dpkg --admindir="$admindir" --instdir="$instdir" "$@"; }
installed=$instdir/usr/bin/hexsend

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$installed" "$3"
trap '"$real_rm" -rf "$root" "$private"' EXIT

# The machine's hexsend: its state and version in dpkg's database, and what each file of its and
# of this package holds at its place, or that it is not there.
machine_hexsend() {
    local file
    dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' hexsend 2>&1
    {
        dpkg-query -L hexsend 2>/dev/null
        dpkg-deb --fsys-tarfile "$package" | tar -t | sed 's/^\.//'
    } | LC_ALL=C sort -u | while read -r file; do
        if [ -f "$file" ]; then
            md5sum "$file"
        elif [ ! -e "$file" ]; then
            echo "no $file"
        fi
    done
}
machine_before=$(machine_hexsend)

# The files the package puts where they belong, folders left out.
package_files="/usr/bin/hexsend
/usr/share/bash-completion/completions/hexsend
/usr/share/doc/hexsend/CONTRIBUTING.md
/usr/share/doc/hexsend/LICENSE
/usr/share/doc/hexsend/README.md
/usr/share/doc/hexsend/bench/README.md
/usr/share/doc/hexsend/bench/throughput.png
/usr/share/doc/hexsend/changelog.gz
/usr/share/doc/hexsend/copyright
/usr/share/doc/hexsend/doc/design.md
/usr/share/doc/hexsend/doc/testing.md
/usr/share/doc/hexsend/examples/prog.hex
/usr/share/lintian/overrides/hexsend
/usr/share/man/man1/hexsend.1.gz
/usr/share/zsh/vendor-completions/_hexsend"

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
    dpkg-deb -f "$package" Depends | grep -Eq '\blibssl3(t64)? ' || fail "no dependency on libcrypto"
}

# Exactly the package's files, owned by root, and its folders 755.
case_contents() {
    dpkg-deb -c "$package" >"$case_dir/contents"
    expect_text <(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' "$case_dir/contents") \
        "the list of files" "$package_files"$'\n'
    ! awk '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x")' "$case_dir/contents" | grep . ||
        fail "a file not root's or a folder not 755"
}

# A machine trimmed for containers may tell dpkg to leave out every manual page and document
# (path-exclude in /etc/dpkg/dpkg.cfg.d); the package's own are taken in anyway, since they are
# what is checked here.
case_install() {
    local file
    private_dpkg --path-include='/usr/share/man/man1/hexsend.1.gz' \
        --path-include='/usr/share/doc/hexsend/*' -i "$package" >"$case_dir/dpkg" 2>&1 ||
        { cat "$case_dir/dpkg"; fail "dpkg -i failed"; }
    [ "$(dpkg-query --admindir="$admindir" -W -f='${db:Status-Abbrev}' hexsend)" = "ii " ] ||
        fail "dpkg does not count hexsend as installed"
    expect_text <(cd "$instdir" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort) \
        "the files installed" "$package_files"$'\n'
    # The project's files, each with its place below /usr/share: the completion, and the
    # documentation at its place in the project (so that the README's links lead to its pages).
    for file in completion/hexsend:bash-completion/completions/hexsend \
        completion/_hexsend:zsh/vendor-completions/_hexsend README.md LICENSE CONTRIBUTING.md \
        doc/design.md doc/testing.md bench/README.md bench/throughput.png examples/prog.hex; do
        [[ $file == *:* ]] || file=$file:doc/hexsend/$file
        cmp -s "$source_dir/${file%%:*}" "$instdir/usr/share/${file#*:}" ||
            fail "the installed ${file%%:*} is not the project's"
    done
}

case_version() {
    "$installed" --version >"$case_dir/out"
    status=$?
    expect_status 0
    expect_output "hexsend $version"$'\n'
}

case_manual_page() {
    local manpath=$instdir/usr/share/man page
    page=$(man -M "$manpath" -w hexsend 2>&1)
    if [ "$page" != "$manpath/man1/hexsend.1.gz" ]; then
        fail "man -w hexsend: $page"
        grep -rs 'path-exclude' /etc/dpkg/dpkg.cfg.d | sed 's/^/    dpkg excludes: /'
    fi
    MANPAGER=cat MANWIDTH=80 man -M "$manpath" hexsend 2>/dev/null | grep -q "hexsend $version" ||
        fail "the page man shows does not name version $version"
}

case_send_the_example() {
    cp "$instdir/usr/share/doc/hexsend/examples/prog.hex" prog.hex
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
    expect_chunks_of prog.hex
    expect_empty_dest
}

case_remove() {
    private_dpkg -r hexsend >"$case_dir/dpkg" 2>&1 ||
        { cat "$case_dir/dpkg"; fail "dpkg -r failed"; }
    [ -z "$(ls -A "$instdir")" ] || fail "left behind: $(cd "$instdir" && find . -mindepth 1)"
    ! compgen -G "$admindir/info/hexsend.*" >/dev/null || fail "dpkg keeps hexsend's records"
    ! man -M "$instdir/usr/share/man" -w hexsend >/dev/null 2>&1 || fail "man still finds a page"
}

case_machine_untouched() {
    expect_text <(machine_hexsend) "the machine's hexsend" "$machine_before"$'\n'
}

run_cases lintian control_fields contents install version manual_page send_the_example remove \
    machine_untouched
