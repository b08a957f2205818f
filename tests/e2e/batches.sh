# shellcheck shell=bash disable=SC2034,SC2154 # status and prompt are the suite's, so is case_dir
# Shared by the suites that drive hexsend --batch as an operator does: each "Lot B" line is read,
# the case does what it does between two batches, then answers on hexsend's standard input.

# run_batches HOOK COMMAND...: runs COMMAND (hexsend and its arguments, bounded by the caller) as a
# coprocess, its standard output line by line into $case_dir/out, its standard error into
# $case_dir/err. At each line "Lot B : ...", calls HOOK B, which sets $answer: the line to write to
# the command's standard input, or EOF to close it. Sets $status. A command that says nothing for
# a minute is killed.
run_batches() {
    local hook=$1 line="" in out pid
    shift
    : >"$case_dir/out"
    coproc batch_run { "$@" 2>"$case_dir/err"; }
    # Copies of the coprocess's descriptors, which bash closes as soon as it has ended: its last
    # lines are still read from the copy.
    local given_in=${batch_run[1]} given_out=${batch_run[0]}
    exec {in}>&"$given_in" {out}<&"$given_out"
    eval "exec $given_in>&- $given_out<&-"
    pid=$batch_run_PID
    # (A command that ended before it is answered must not end the case by SIGPIPE.)
    trap '' PIPE
    while IFS= read -r -t 60 line <&"$out"; do
        printf '%s\n' "$line" >>"$case_dir/out"
        [[ $line =~ ^Lot\ ([0-9]+)\ :\  ]] || { line="" && continue; }
        line=""
        answer=EOF
        "$hook" "${BASH_REMATCH[1]}"
        if [ "$answer" = EOF ]; then
            exec {in}>&-
        else
            printf '%s\n' "$answer" 1>&"$in" 2>/dev/null
        fi
    done
    local ended=$?
    printf '%s' "$line" >>"$case_dir/out"
    if [ "$ended" -gt 128 ]; then
        fail "the batches said nothing for a minute"
        kill "$pid" 2>/dev/null
    fi
    exec {in}>&- {out}<&- 2>/dev/null
    wait "$pid"
    status=$?
    trap - PIPE
}

# The lines of a batch's end (batch_line B K M) and of the run's (total_line K M B), the words in
# the singular for K (or B) of 0 or 1.
plural() { [ "$1" -gt 1 ] && echo s; }
batch_line() { printf 'Lot %s : %s carte%s sur %s programmee%s\n' "$1" "$2" "$(plural "$2")" "$3" "$(plural "$2")"; }
total_line() {
    printf 'Total : %s carte%s sur %s programmee%s en %s lot%s\n' "$1" "$(plural "$1")" "$2" \
        "$(plural "$1")" "$3" "$(plural "$3")"
}
prompt='Lot suivant : Entree ; fin : q puis Entree'
