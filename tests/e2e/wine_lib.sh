# shellcheck shell=bash
# Shared by the suites that run hexsend.exe under Wine: one fresh Wine prefix for the whole suite,
# booted once (its server stays up between the runs), drive X: linked to each case's destination
# folder, and the checks of CR LF output. Sourced after lib.sh, with $root and $wine set, as:
# . wine_lib.sh CLEANUP [LETTER...]   (CLEANUP: the command that removes the suite's files at its
# end; each LETTER, lower case, a drive that Wine's volume manager knows as a volume, see below)

# Wine without address randomization: a Wine built without its preloader (Debian's) places its
# loader at 0x7d000000 and lets the kernel start the heap up to 1 GiB above it, so that now and
# then the heap holds 0x7ffe0000 and a process fails to start ("failed to map the shared user
# data"). At hundreds of cmd processes a run, that was a copy or a del that never ran.
wine_steady() { setarch "$(uname -m)" -R "$wine" "$@"; }

wineserver=$(command -v wineserver) || {
    echo "wine: wineserver not found" >&2
    exit 1
}
export WINEPREFIX=$root/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck disable=SC2064 # the cleanup command is fixed now
trap "\"$wineserver\" -k 2>/dev/null; \"$wineserver\" -w; $1" EXIT
mkdir -p "$WINEPREFIX"
if ! "$wineserver" -p || ! wine_steady wineboot --init >"$root/boot.log" 2>&1; then
    cat "$root/boot.log" >&2
    echo "wine: the Wine prefix could not be made" >&2
    exit 1
fi
# The LETTERs are linked once the prefix is made, each to a folder of its own, and the server is
# started again with a first program: Wine's volume manager, started with it, reads dosdevices/
# and makes a volume of each letter there, as of a configured Wine's drives, whatever the letter
# is linked to later; a letter first linked after that (X:, and every other one the cases link)
# is no volume to it.
shift
if [ "$#" -gt 0 ]; then
    for letter in "$@"; do
        mkdir -p "$root/drive-$letter"
        ln -sfn "$root/drive-$letter" "$WINEPREFIX/dosdevices/$letter:"
    done
    "$wineserver" -k
    "$wineserver" -w
    if ! "$wineserver" -p || ! wine_steady cmd.exe /d /c exit 0 >>"$root/boot.log" 2>&1; then
        cat "$root/boot.log" >&2
        echo "wine: the Wine prefix's server could not be started again" >&2
        exit 1
    fi
fi

# Links the drive letter $1 (lower case) to the folder $2, which need not exist.
map_drive() { ln -sfn "$2" "$WINEPREFIX/dosdevices/$1:"; }

# Each case runs in a subshell with its own folders: $work (the working folder) and $dest (the
# destination folder, drive X:).
start_case() {
    case_name=$1
    case_dir=$root/case-$((passed + failed))
    work=$case_dir/work
    dest=$case_dir/dest
    mkdir -p "$work" "$dest"
    map_drive x "$dest"
    case_failures=0
    cd "$work" || exit 1
}

# Runs the Windows program PROGRAM in $work (wine_run PROGRAM ARGUMENTS...): standard output in
# $case_dir/out, standard error (where cmd reports what failed) in $case_dir/err, the exit status
# in $status. A run that waits for an answer fails after a minute instead of holding up the suite,
# and the Windows programs left are ended. Wine runs as wine_steady runs it.
wine_run() {
    wine_timed "$@" >"$case_dir/out" 2>"$case_dir/err"
    status=$?
    end_stuck_programs "$status"
}

# Runs Wine as wine_steady does, for a minute at most, with nothing to read.
wine_timed() { timeout 60 setarch "$(uname -m)" -R "$wine" "$@" </dev/null; }

# After a run that ended with the status $1: if it ran out of time (124), the Windows programs left
# are ended.
end_stuck_programs() {
    [ "$1" -eq 124 ] || return 0
    "$wineserver" -k
    "$wineserver" -w
    "$wineserver" -p
}

# Sets $text to the given lines, each ended by CR LF.
crlf_text() {
    local line
    text=""
    for line in "$@"; do text+=$line$'\r\n'; done
}

# Standard output is exactly these lines.
expect_lines() { crlf_text "$@" && expect_output "$text"; }

# What cmd wrote to standard error is exactly these lines.
expect_errors() { crlf_text "$@" && expect_text "$case_dir/err" "standard error" "$text"; }

# Sets $lines to what a run prints once it has opened the source NAME and sent COUNT chunks
# (NAME COUNT).
sent_lines() {
    local i
    lines=("Ouverture de $1 reussie")
    for ((i = 0; i < $2; i++)); do
        lines+=("envoi de fichier" "attente fin de transfert" "effacement de fichier")
    done
}

# A station of $hexsend (station_start ARGUMENTS...: what follows --station) runs in the
# background, its output in $case_dir/out and err, its standard input a pipe that station_type
# writes into (as typed: each line ended by CR LF); station_end closes the pipe and waits for its
# end, two minutes at most from its start (its status in $status).
station_start() {
    rm -f "$case_dir/in"
    mkfifo "$case_dir/in" || return 1
    timeout 120 setarch "$(uname -m)" -R "$wine" "$hexsend" --station "$@" <"$case_dir/in" \
        >"$case_dir/out" 2>"$case_dir/err" &
    station_pid=$!
    exec {station_input}>"$case_dir/in"
}
station_type() { crlf_text "$@" && printf '%s' "$text" >&"$station_input"; }
station_end() {
    exec {station_input}>&-
    wait "$station_pid"
    status=$?
    end_stuck_programs "$status"
}

# The station's standard output with the seconds of each "ok" line as S.
station_output() { sed -E 's/, [0-9]+\.[0-9] s\)\r$/, S s)\r/' "$case_dir/out"; }

# Waits, a minute at most, until the station has printed the line $1 (its seconds as S); false
# if it ended or ran out of time first.
await_line() {
    local i
    for ((i = 0; i < 600; i++)); do
        station_output | grep -qxF -- "$1"$'\r' && return 0
        kill -0 "$station_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "the station did not print \"$1\""
    return 1
}

# The station's standard output is exactly these lines (the seconds as S).
expect_station_lines() {
    station_output >"$case_dir/out.seen"
    crlf_text "$@" && expect_text "$case_dir/out.seen" "standard output" "$text"
}
