# shellcheck shell=bash
# Helpers of the end-to-end suites on POSIX systems, sourced by each of them: the real hexsend in a
# fresh working folder, sending to a real destination folder through /bin/sh, cp, rm and sync.
# Sourced as: . posix.sh HEXSEND HEXGEN

hexsend=$(realpath "$1")
hexgen=$(realpath "$2")
real_cp=$(command -v cp)
real_rm=$(command -v rm)
root=$(mktemp -d)
trap 'unmount_under "$root"; "$real_rm" -rf "$root"' EXIT
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# cp and rm first on PATH: each says on standard output that it runs, cp keeps a copy of every
# chunk it is given in $arrived, and either can play a user's Ctrl-C (INTERRUPT=cp or rm); cp can
# fail (FAIL=cp).
make_tools() {
    mkdir -p "$1"
    cat >"$1/cp" <<TOOL
#!/bin/sh
echo "[cp]"
n=\$(ls "\$ARRIVED" | wc -l)
"$real_cp" fic1.hex "\$ARRIVED/chunk-\$(printf %04d \$((n + 1)))"
[ "\${INTERRUPT:-}" = cp ] && kill -INT 0
[ "\${FAIL:-}" = cp ] && exit 1
exec "$real_cp" "\$@"
TOOL
    cat >"$1/rm" <<TOOL
#!/bin/sh
echo "[rm]"
[ "\${INTERRUPT:-}" = rm ] && kill -INT 0
exec "$real_rm" "\$@"
TOOL
    chmod +x "$1/cp" "$1/rm"
}

# Each case runs in a subshell with its own folders: $work (the working folder), $dest (the
# destination folder, passed as "dest/") and $arrived (the chunks cp was given).
start_case() {
    case_name=$1
    case_dir=$root/case-$((passed + failed))
    work=$case_dir/work
    dest=$work/dest
    arrived=$case_dir/arrived
    mkdir -p "$work" "$dest" "$arrived"
    make_tools "$case_dir/bin"
    case_failures=0
    cd "$work" || exit 1
}

# Runs hexsend in $work, in a session of its own so that a played Ctrl-C reaches only its
# process group; standard output goes to $case_dir/out, the exit status to $status.
run() {
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid -w "$hexsend" "$@" >"$case_dir/out" 2>"$case_dir/err" </dev/null
    status=$?
}

expect_arrived() {
    local n
    n=$(ls "$arrived" | wc -l)
    [ "$n" -eq "$1" ] || fail "$n chunks arrived, expected $1"
}

# The chunks that arrived are the source's lines, 2000 at a time, up to the end record; the chunk
# file left behind is the last of them.
expect_chunks_of() {
    local expected=$case_dir/expected
    mkdir -p "$expected"
    sed '/^.\{7\}01/q' "$work/$1" | (cd "$expected" && split -l 2000 -a 4 -d - chunk-)
    for f in "$expected"/*; do
        local n=$((10#${f##*-} + 1))
        cmp -s "$f" "$arrived/chunk-$(printf %04d "$n")" || fail "chunk $n differs from the source"
    done
    expect_arrived "$(ls "$expected" | wc -l)"
    cmp -s "$work/fic1.hex" "$(ls "$expected"/* | tail -n 1)" || fail "fic1.hex is not the last chunk"
}

# Output pieces.
opened() { printf 'Ouverture de %s reussie\n' "$1"; }
sent_and_removed() { printf 'envoi de fichier\nattente fin de transfert\n[cp]\neffacement de fichier\n[rm]\n'; }
chunks() { local i; for ((i = 0; i < $1; i++)); do sent_and_removed; done; }
leftover_removed() { printf 'effacement de fichier\n[rm]\n'; }

# 4993 lines: two ELA records, 4990 data records, the end record: chunks of 2000, 2000 and 993.
make_source() { "$hexgen" --records 4990 "$@" >"$work/prog.hex"; }

# Waits for a file that a command creates once it runs; a bound of two minutes keeps a broken
# run from hanging the suite.
wait_for() {
    local i
    for ((i = 0; i < 1200; i++)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    fail "$(basename "$1") never appeared"
    return 1
}

# Starts hexsend in the background in a session and process group of its own, $pid, with SIGINT
# and SIGQUIT at their defaults as a terminal starts it (a script's background jobs ignore them).
start_run() {
    ARRIVED=$arrived PATH="$case_dir/bin:$PATH" setsid env --default-signal=INT,QUIT \
        "$hexsend" "$@" >"$case_dir/out" 2>"$case_dir/err" </dev/null &
    pid=$!
}

# Kills process group $1 if it still runs after two minutes, unless this watch is ended first.
watch_group() {
    sleep 120 &
    local timer=$!
    trap 'kill "$timer"; exit 0' TERM
    wait "$timer"
    kill -KILL -- -"$1"
    : >"$case_dir/timed-out"
}

# True while a process of group $1 is alive.
group_alive() {
    local stat fields state pgrp
    for stat in /proc/[0-9]*/stat; do
        { read -r fields <"$stat"; } 2>/dev/null || continue
        read -r state _ pgrp _ <<<"${fields##*) }"
        [ "$pgrp" = "$1" ] && [ "$state" != Z ] && return 0
    done
    return 1
}

# Waits for the background run and for every process it started; sets $status. Whatever a
# command still wrote to standard output after hexsend ended is then in $case_dir/out.
finish_run() {
    watch_group "$pid" >/dev/null 2>&1 &
    local watch=$!
    wait "$pid"
    status=$?
    while group_alive "$pid"; do sleep 0.1; done
    kill "$watch" 2>/dev/null
    wait "$watch"
    [ ! -e "$case_dir/timed-out" ] || fail "the run did not end within two minutes"
}

# A cp or rm that says it runs, marks that it has started, and takes ten minutes.
make_slow_tool() {
    cat >"$case_dir/bin/$1" <<TOOL
#!/bin/sh
echo "[$1]"
: >"$case_dir/$1-started"
sleep 600
exec "$2" "\$@"
TOOL
    chmod +x "$case_dir/bin/$1"
}
