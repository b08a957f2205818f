#!/usr/bin/env bash
# A seeded random campaign over the simulated board: single and gang runs (2 to 6 boards), each
# board with faults, answers and drops off the bus drawn at random, hexsend's options drawn to fit
# the boards, several cases at once. Each run is checked for what no status or summary may hide:
# a board said to be programmed holds the whole image, no board is given a file after one it
# refused (or, with --retry, one sent again as many times at most), nothing hangs, a board without a
# fault is programmed, and --log's row of each board agrees with its summary. Skipped (status 77)
# on a machine without /dev/fuse.
# Usage: campaign.sh HEXSEND HEXGEN BOARD
# CAMPAIGN_SEED replays a campaign (its seed is printed at the start), CAMPAIGN_CASE one case of it;
# CAMPAIGN_RUNS (400) cases, CAMPAIGN_JOBS at once (4 per core), no new case started after
# CAMPAIGN_SECONDS (100).
set -u
if [ ! -c /dev/fuse ]; then
    echo "board campaign skipped: this machine has no /dev/fuse"
    exit 77
fi

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$1" "$2"
# shellcheck source=tests/board/board.sh
. "$(dirname "${BASH_SOURCE[0]}")/board.sh" "$3"

read_log=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../e2e/run_log.py
seed=${CAMPAIGN_SEED:-$((SRANDOM % 1000000))}
runs=${CAMPAIGN_RUNS:-400}
jobs=${CAMPAIGN_JOBS:-$((4 * $(nproc)))}
budget=${CAMPAIGN_SECONDS:-100}
# Every run of hexsend is bounded: the longest a drawn case may take is about 10 s (4 chunks, each
# waited for 2 s at most, and 2 s for a board plugged in late).
run_limit=30

# The sources, made once: NAME and how it is made (hexgen's options, the example, or the example
# with the checksum of its record N broken: break:N). Kept for each: its chunks, the records of its
# largest chunk, the bytes hexsend writes of it (its records with LF ends) and srec_cat's image of
# it; a source with a broken record has none, and no board may be said to be programmed by it
# (source_broken: the chunk that holds that record, 0 for a whole source).
sources=() source_chunks=() source_largest=() source_bytes=() source_image=() source_broken=()
make_sources() {
    local name how file records
    mkdir -p "$root/sources"
    while read -r name how; do
        file=$root/sources/$name.hex
        case $how in
        example) "$real_cp" "$example" "$file" ;;
        break:*)
            awk -v n="${how#break:}" 'NR == n {
                    $0 = substr($0, 1, 9) (substr($0, 10, 1) == "0" ? "1" : "0") substr($0, 11) }
                { print }' "$example" >"$file"
            ;;
        *) # shellcheck disable=SC2086 # hexgen's options are words
            "$hexgen" $how >"$file" ;;
        esac || return
        records=$(grep -c . "$file")
        sources+=("$file")
        source_chunks+=($(((records + 1999) / 2000)))
        source_largest+=($((records < 2000 ? records : 2000)))
        source_bytes+=("$(tr -d '\r' <"$file" | wc -c)")
        source_broken+=(0)
        if [[ $how == break:* ]]; then
            source_image+=("")
            source_broken[-1]=$(((${how#break:} + 1999) / 2000))
        else
            srec_cat "$file" -Intel -offset - -minimum-addr "$file" -Intel -o "$file.bin" -Binary ||
                return
            source_image+=("$file.bin")
        fi
    done <<'SOURCES'
small --records 40
full --records 1998
spill --records 1999
mixed --records 2500 --mixed
example example
wide --records 6400 --data-bytes 32 --crlf
broken-first break:7
broken-second break:2500
broken-last break:4992
SOURCES
}

# A case is drawn from $RANDOM, seeded by the campaign's seed and the case's number (never in a
# command substitution, which seeds its own). chance N: true once in N.
chance() { [ $((RANDOM % $1)) -eq 0 ]; }

# Draws a kind of board: how it answers a file it was given ($kind_answer: keep, gone or rename)
# and whether it drops off the bus after each file ($kind_detach: its time away in ms, or 0).
draw_kind() {
    case $((RANDOM % 10)) in
    0 | 1 | 2) kind_answer=keep ;;
    3 | 4 | 5) kind_answer=gone ;;
    *) kind_answer=rename ;;
    esac
    kind_detach=0
    if chance 2; then kind_detach=$((20 + RANDOM % 131)); fi
}

# Draws board $1 of the kind drawn: its options (board_options), how it answers (answers), whether
# it goes away after a file (detaches), and whether a fault may keep it from being programmed
# (faulty): one board in three has a fault, a few two.
draw_board() {
    local k=$1 words=() chunks=${source_chunks[source]} faults=0 records
    answers[k]=$kind_answer
    # (keep is the board's own answer: given or not.)
    if [ "$kind_answer" != keep ] || chance 2; then words+=(--answer "$kind_answer"); fi
    [ "$kind_detach" -eq 0 ] || words+=(--detach-ms "$kind_detach")
    detaches[k]=$((kind_detach > 0))
    if chance 4; then words+=(--program-ms $((10 + RANDOM % 91))); fi
    faulty[k]=0 hasty[k]=0
    if chance 3; then
        faults=1
        if chance 4; then faults=2; fi
    fi
    local fault drawn=" "
    for ((; faults > 0; faults--)); do
        fault=$((RANDOM % 7))
        [[ $drawn != *" $fault "* ]] || continue
        drawn+="$fault "
        case $fault in
        0)
            words+=(--stay-away-after $((1 + RANDOM % chunks)))
            faulty[k]=1 detaches[k]=1
            ;;
        1)
            records=$((1000 + RANDOM % 1000))
            # (A board that refused a file takes nothing more, and tells so of the files after it only
            # by renaming them: with --retry, one that keeps them or lets them go would seem to take
            # the chunk sent again. Such a board refuses nothing.)
            [ "$retry" -eq 0 ] || [ "$kind_answer" = rename ] ||
                [ "$records" -ge "${source_largest[source]}" ] || records=${source_largest[source]}
            words+=(--max-records "$records")
            [ "$records" -ge "${source_largest[source]}" ] || faulty[k]=1
            ;;
        2) words+=(--unplug-after $((1 + RANDOM % chunks))) faulty[k]=1 ;;
        3)
            words+=(--no-space-after $(((RANDOM * 32768 + RANDOM) % source_bytes[source])))
            faulty[k]=1
            ;;
        4) words+=(--eio-at $((1 + RANDOM % 8))) faulty[k]=1 ;;
        5) words+=(--read-only) faulty[k]=1 ;;
        *) # Not a fault: its folder removed while it is away, as an automounter does.
            [ "${detaches[k]}" -eq 1 ] || words+=(--detach-ms $((20 + RANDOM % 131)))
            detaches[k]=1
            words+=(--remove-mount-point)
            local after=0
            if ! chance 3; then
                after=$((RANDOM % 101))
                words+=(--remove-after-ms "$after")
            fi
            [ "$after" -ge 5 ] || hasty[k]=1
            ;;
        esac
    done
    # The K-th file refused once, as a board asks for a file again: a fault but with --retry.
    refuse_at[k]=0
    if chance 5; then
        refuse_at[k]=$((1 + RANDOM % chunks))
        words+=(--refuse-file "${refuse_at[k]}")
        [ "$retry" -gt 0 ] || faulty[k]=1
    fi
    board_options[k]="${words[*]}"
    late[k]=0
}

# Draws the whole case: its source (one in six broken), a single run or a gang of 2 to 6 boards
# (of one kind, but for one gang in three), each board, then hexsend's options in a random order,
# fitted to the boards: always the fail files they make (a refusal hexsend cannot see would make
# any status a lie), --wait mostly where every board answers by itself or goes away (then some
# boards plugged in after the start), a ready file mostly where every board renames what it took;
# sometimes --check, --verbose, a progress option, --; the source read from a pipe, one run in six.
draw_case() {
    local good=() i
    for i in "${!sources[@]}"; do [ -z "${source_image[i]}" ] || good+=("$i"); done
    retry=0
    if chance 3; then retry=$((1 + RANDOM % 3)); fi
    source=${good[RANDOM % ${#good[@]}]}
    # (A board that refused a broken record takes nothing more and tells nothing of the files after
    # it but by their rename: with --retry, the chunk sent again may seem taken. So no broken source
    # is sent again.)
    if [ "$retry" -eq 0 ] && chance 6; then source=$((RANDOM % ${#sources[@]})); fi
    gang=0 boards=1
    if chance 2; then
        gang=1
        boards=$((2 + RANDOM % 5))
    fi
    answers=() board_options=() detaches=() faulty=() hasty=() late=() refuse_at=()
    local k answering=0 renaming=0 groups=() name mixed=0
    if chance 3; then mixed=1; fi
    draw_kind
    for ((k = 0; k < boards; k++)); do
        [ "$mixed" -eq 0 ] || draw_kind
        draw_board "$k"
        [ "${answers[k]}" != rename ] || renaming=$((renaming + 1))
        # (A board answers by itself when it goes away, or by its ready file when it renames.)
        [ "${answers[k]}" != rename ] && [ "${detaches[k]}" -eq 0 ] || answering=$((answering + 1))
    done
    wait_s=0
    if { [ "$answering" -eq "$boards" ] && ! chance 5; } ||
        { [ "$answering" -gt 0 ] && chance 2; } || chance 5; then
        wait_s=1
        if chance 5; then wait_s=2; fi
        if chance 2; then groups+=("--wait $wait_s"); else groups+=("-w $wait_s"); fi
        for ((k = 0; k < boards; k++)); do
            if chance 7; then late[k]=$((30 + RANDOM % 271)); fi
        done
    fi
    fail_files=()
    [ "$renaming" -eq "$boards" ] || fail_files+=(FAIL.TXT)
    [ "$renaming" -eq 0 ] || fail_files+=(FIC1.ERR)
    if chance 4; then fail_files+=(FIC1.NOT); fi
    for name in "${fail_files[@]}"; do
        if chance 3; then name=${name,,}; fi
        groups+=("--fail-file $name")
    done
    ready_file=""
    if { [ "$renaming" -eq "$boards" ] && ! chance 3; } || chance 20; then
        ready_file=FIC1.RDY
        if chance 3; then ready_file=fic1.rdy; fi
        groups+=("--ready-file $ready_file")
    fi
    check=0
    if chance 7; then
        check=1
        groups+=(--check)
    fi
    if [ "$gang" -eq 1 ]; then
        if chance 2; then groups+=(--gang); else groups+=(-g); fi
    fi
    if chance 7; then groups+=(--verbose); fi
    [ "$retry" -eq 0 ] || groups+=("--retry $retry")
    logged=0
    if chance 4; then
        logged=1
        groups+=("--log $case_dir/log.csv")
    fi
    case $((RANDOM % 10)) in
    0) groups+=(--progress) ;;
    1) groups+=(--no-progress) ;;
    esac
    local i j swap
    for ((i = ${#groups[@]} - 1; i > 0; i--)); do
        j=$((RANDOM % (i + 1)))
        swap=${groups[i]} groups[i]=${groups[j]} groups[j]=$swap
    done
    # shellcheck disable=SC2206 # each group is an option and its value
    args=(${groups[@]})
    if chance 5; then args+=(--); fi
    stream=0
    if chance 6; then stream=1; fi
    if [ "$stream" -eq 1 ]; then args+=(/dev/stdin); else args+=("${sources[source]}"); fi
    # Each board's folder, named plainly or with a character the interpreter must be kept from,
    # and its prefix, as a folder, through ., by its full path or with a doubled separator.
    folders=() prefixes=()
    for ((k = 0; k < boards; k++)); do
        case $((RANDOM % 10)) in
        0) folders[k]="b $k" ;;
        1) folders[k]="b'$k" ;;
        2) folders[k]="b\$$k" ;;
        *) folders[k]=b$k ;;
        esac
        case $((RANDOM % 10)) in
        0 | 1) prefixes[k]=./${folders[k]}/ ;;
        2) prefixes[k]=$work/${folders[k]}/ ;;
        3) prefixes[k]=${folders[k]}// ;;
        *) prefixes[k]=${folders[k]}/ ;;
        esac
    done
    args+=("${prefixes[@]}")
}

# Whether board $1 must be programmed: no fault, a whole source, and hexsend's options fit how it
# answers (with --wait it answers by itself, by the ready file if one is given; without, it stays
# on the bus).
must_be_programmed() {
    local k=$1
    [ "${faulty[k]}" -eq 0 ] && [ -n "${source_image[source]}" ] || return 1
    if [ "$wait_s" -eq 0 ]; then
        [ "${detaches[k]}" -eq 0 ]
    elif [ -n "$ready_file" ]; then
        [ "${answers[k]}" = rename ]
    else
        # Without a ready file, the file's absence is an answer only from a board seen away and back
        # since the copy: one that stays on the bus never answers. A board whose folder goes within a
        # few ms of its leaving fails the copy's sync; the file's absence when it comes back can't
        # tell that from a copy that failed, so such a board may be given up.
        [ "${answers[k]}" != keep ] && [ "${detaches[k]}" -eq 1 ] && [ "${hasty[k]}" -eq 0 ]
    fi
}

# What the case drew, to run it by hand.
print_draw() {
    local k when
    echo "    case $index of seed $seed (replay: CAMPAIGN_SEED=$seed CAMPAIGN_CASE=$index)"
    for ((k = 0; k < boards; k++)); do
        when=""
        [ "${late[k]}" -eq 0 ] || when=" (folder made and mounted ${late[k]} ms after hexsend awaited it)"
        echo "    b$k/: board --image IMAGE --log LOG ${board_options[k]} $(printf %q "${folders[k]}")$when"
    done
    local pipe=""
    [ "$stream" -eq 0 ] || pipe="cat ${sources[source]} | "
    echo "    in $work: $pipe""hexsend$(printf ' %q' "${args[@]}")"
}

# Mounts board $1 on b$1 as mount_board does (its files in $case_dir, or $case_dir/board-N for
# the Nth after the first; board_index[$1] is N, for use_board), with the options the case drew.
mount_case_board() {
    local k=$1 n=${#board_pids[@]}
    board_index[k]=$n
    board_mount=$work/${folders[k]} board_dir=$case_dir
    [ "$n" -eq 0 ] || board_dir=$case_dir/board-$n
    mkdir -p "$board_mount" "$board_dir"
    : >"$board_dir/board.log"
    # shellcheck disable=SC2086 # the options are words
    "$board" --image "$board_dir/image.bin" --log "$board_dir/board.log" ${board_options[k]} \
        "$board_mount" 2>"$board_dir/board.err" &
    board_pids+=($!)
    board_mounts+=("$board_mount")
    board_dirs+=("$board_dir")
    board_came_up "$board_mount" "$board_dir/board.log" && return 0
    fail "b$k/ did not mount: $(cat "$board_dir/board.err")"
    return 1
}

# Waits until hexsend, run by timeout as process $1, sleeps between two looks at the boards it
# awaits (5 s at most): it has then looked at every board's folder, so that a board plugged in now
# is plugged in after the start. False if hexsend ended first or never slept.
hexsend_awaits() {
    local i child="" wchan call
    for ((i = 0; i < 1000; i++)); do
        [ -n "$child" ] || read -r child _ 2>/dev/null <"/proc/$1/task/$1/children"
        wchan="" call=""
        # (wchan ends without a line end: read fails, but reads it. Where the kernel hides it,
        # the system call it sleeps in: poll, or clock_nanosleep or nanosleep, on x86-64.)
        [ -z "$child" ] || read -r wchan 2>/dev/null <"/proc/$child/wchan"
        [ -z "$child" ] || read -r call _ 2>/dev/null <"/proc/$child/syscall"
        [[ $wchan == *nanosleep* || $wchan == *poll* || $call == 7 || $call == 230 ||
            $call == 35 ]] && return 0
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.005
    done
    return 1
}

# Runs hexsend in the case's working folder, bounded by timeout, with the boards plugged in at the
# start mounted first and each one plugged in late mounted once its time after hexsend first
# awaited has come. Sets $status.
run_hexsend() {
    local k order=() entry at=0
    for ((k = 0; k < boards; k++)); do
        if [ "${late[k]}" -eq 0 ]; then
            mount_case_board "$k" || return 1
        else
            order+=("${late[k]}:$k")
        fi
    done
    if [ "$stream" -eq 1 ]; then
        "$real_cp" "${sources[source]}" /dev/stdout |
            timeout -k 5 "$run_limit" "$hexsend" "${args[@]}" >"$case_dir/out" 2>"$case_dir/err" &
    else
        timeout -k 5 "$run_limit" "$hexsend" "${args[@]}" >"$case_dir/out" 2>"$case_dir/err" \
            </dev/null &
    fi
    local pid=$!
    [ "${#order[@]}" -eq 0 ] || hexsend_awaits "$pid"
    for entry in $(printf '%s\n' "${order[@]}" | sort -n); do
        sleep "$(printf '0.%03d' $((${entry%:*} - at)))"
        at=${entry%:*}
        mount_case_board "${entry#*:}" || break
    done
    wait "$pid"
    status=$?
}

# Stops the case's boards (each ends by itself on SIGTERM, within 5 s, with status 0 and nothing
# on its standard error; use_board still finds their files), and checks that the folders they were mounted on, if there, are empty:
# nothing was written there while a board was off the bus.
stop_boards() {
    local i j k
    for i in "${!board_pids[@]}"; do kill -TERM "${board_pids[i]}" 2>/dev/null; done
    for i in "${!board_pids[@]}"; do
        for ((j = 0; j < 250; j++)); do
            kill -0 "${board_pids[i]}" 2>/dev/null || break
            sleep 0.02
        done
        if kill -0 "${board_pids[i]}" 2>/dev/null; then
            fail "the board on ${board_mounts[i]} did not end within 5 s of SIGTERM"
            kill -KILL "${board_pids[i]}"
            fusermount3 -u -z "${board_mounts[i]}" 2>/dev/null
        fi
        wait "${board_pids[i]}" || fail "the board on ${board_mounts[i]} ended with status $?"
        [ ! -s "${board_dirs[i]}/board.err" ] ||
            fail "the board on ${board_mounts[i]} said: $(head -c 300 "${board_dirs[i]}/board.err")"
    done
    board_pids=()
    local left
    for ((k = 0; k < boards; k++)); do
        left=("$work/${folders[k]}"/*)
        [ "${#left[@]}" -eq 0 ] || fail "b$k/ holds ${left[*]##*/} under the board's mount"
    done
}

# Whether $1 is the prefix of a board of the run.
board_named() {
    local k
    for ((k = 0; k < boards; k++)); do [ "$1" != "${prefixes[k]}" ] || return 0; done
    return 1
}

# Counts a retry told of a board ("PREFIX" in a gang run, nothing in a single run) in retried[k];
# false if it names no board of the run.
told_retry() {
    local k
    if [ "$gang" -eq 0 ]; then
        [ -z "$1" ] || return 1
        retried[0]=$((${retried[0]:-0} + 1))
        return 0
    fi
    for ((k = 0; k < boards; k++)); do
        if [ "$1" = "${prefixes[k]}" ]; then
            retried[k]=$((${retried[k]:-0} + 1))
            return 0
        fi
    done
    return 1
}

# Keeps what hexsend told of a board's fail file, "PREFIX : LINE" in a gang run (": LINE" alone
# in a single run), as refused_text[k]; false if it names no board of the run.
told_refusal() {
    local k
    if [ "$gang" -eq 0 ]; then
        [[ $1 == ": "* ]] || return 1
        [ -n "${refused_text[0]+said}" ] || refused_text[0]=${1#: }
        return 0
    fi
    for ((k = 0; k < boards; k++)); do
        if [[ $1 == "${prefixes[k]} : "* ]]; then
            [ -n "${refused_text[k]+said}" ] || refused_text[k]=${1#"${prefixes[k]} : "}
            return 0
        fi
    done
    return 1
}

# Reads hexsend's transcript: every line must be one hexsend prints. Leaves how many chunks were
# sent ($sends), what it said of each board (verdict[k]: ok, or the chunk it failed at, or empty
# when it said neither; refused_text[k]: the fail file's line or name it told), and checks the
# status and the summary against each other.
read_transcript() {
    local lines line i k summary_at=-1 failure="" opened="${args[-boards - 1]}"
    mapfile -t lines <"$case_dir/out"
    sends=0 verdict=() refused_text=() retried=()
    for i in "${!lines[@]}"; do
        line=${lines[i]}
        # (A single run goes on after a failure it sends the chunk again for.)
        [[ $retry -eq 0 || $line != "Nouvel essai "* ]] || failure=""
        if [ "$gang" -eq 0 ] && [ -n "$failure" ] && [ "$line" = "envoi de fichier" ]; then
            fail "a chunk sent after the run failed: $failure"
        fi
        [[ ! $line =~ ^(Echec|La\ carte|La\ destination|Transfert) ]] || failure=${failure:-$line}
        case $line in
        "envoi de fichier") sends=$((sends + 1)) ;;
        "Ouverture de $opened reussie" | "attente fin de transfert" | "effacement de fichier" | "" | \
            "Echec de l'envoi, transfert interrompu" | "Transfert interrompu") ;;
        "Echec signale par la carte "*) told_refusal "${line#Echec signale par la carte }" ;;
        "Nouvel essai "[1-9]*"/$retry"*)
            [ "$retry" -gt 0 ] && [[ ${line%% : *} =~ ^Nouvel\ essai\ ([0-9]+)/ ]] &&
                [ "${BASH_REMATCH[1]}" -le "$retry" ] && { [[ $line != *" : "* ]] &&
                told_retry "" || told_retry "${line#* : }"; }
            ;;
        "La carte n'a pas repondu en $wait_s s : "*) board_named "${line#*s : }" ;;
        "La destination a disparu : "*) board_named "${line#*disparu : }" ;;
        "Echec de l'envoi vers "*) [ "$gang" -eq 1 ] && board_named "${line#*vers }" ;;
        "Bilan : "*" cartes sur $boards programmees")
            [ "$gang" -eq 1 ] && [ "$summary_at" -lt 0 ] && summary_at=$i
            ;;
        "Enregistrement invalide ligne "[0-9]*" : "?*) [ "$check" -eq 1 ] ;;
        *) [ "$summary_at" -ge 0 ] && [ "$i" -le $((summary_at + boards)) ] ;;
        esac || fail "line $((i + 1)) is none that hexsend prints here: $line"
    done
    case $status in
    0 | 1 | 3) ;;
    124 | 137) fail "hexsend did not end within $run_limit s" ;;
    *) fail "exit status $status" ;;
    esac
    if [ "${#lines[@]}" -eq 0 ]; then
        fail "nothing on standard output"
    elif [ "$status" -eq 0 ]; then
        [ -z "${lines[-1]}" ] || fail "status 0 without the empty line at the end"
    else
        [ -n "${lines[-1]}" ] || fail "status $status after the empty line of a whole run"
    fi
    # --check refuses a broken file whole (status 3); a broken stream as it reads it, each chunk
    # before the broken one sent (status 1, or 3 when it is the first).
    local broken=${source_broken[source]}
    if [ "$check" -eq 1 ] && [ "$broken" -gt 0 ]; then
        [ "$status" -eq $((stream == 1 && broken > 1 ? 1 : 3)) ] ||
            fail "--check of a source broken in chunk $broken: status $status"
        [ "$sends" -le $((stream == 1 ? broken - 1 : 0)) ] ||
            fail "--check of a source broken in chunk $broken: $sends chunks sent"
    else
        [ "$status" -ne 3 ] || fail "status 3 for a whole source"
    fi
    if [ "$gang" -eq 0 ]; then
        [ "$status" -ne 0 ] || verdict[0]=ok
        [ "$status" -ne 0 ] || sent_whole || fail "status 0 after $sends chunks sent of ${source_chunks[source]}"
        [ "$status" -ne 1 ] || [[ "${lines[*]}" =~ Echec|disparu|repondu|interrompu|Enregistrement\ invalide|Pas\ d\'enregistrement ]] ||
            fail "status 1 without a word of why"
        return
    fi
    [ "$status" -ne 3 ] || return
    if [ "$summary_at" -lt 0 ]; then
        fail "no summary"
        return
    fi
    # The summary: a line per board, in the order given, then the empty line if all are ok.
    local programmed=0 chunk
    for ((k = 0; k < boards; k++)); do
        line=${lines[summary_at + 1 + k]-}
        chunk=${line#"${prefixes[k]} : echec au morceau "}
        if [ "$line" = "${prefixes[k]} : ok" ]; then
            verdict[k]=ok
            programmed=$((programmed + 1))
        elif [ "$chunk" != "$line" ] && [[ $chunk =~ ^[0-9]+$ ]] &&
            [ "$chunk" -le "${source_chunks[source]}" ]; then
            verdict[k]=$chunk
        else
            fail "the summary's line for b$k/: $line"
        fi
    done
    [ "${lines[summary_at]}" = "Bilan : $programmed cartes sur $boards programmees" ] ||
        fail "the summary says ${lines[summary_at]}, its lines $programmed ok of $boards"
    [ "$((summary_at + boards + 1 + (status == 0)))" -eq "${#lines[@]}" ] ||
        fail "lines after the summary"
    [ $((status == 0)) -eq $((programmed == boards)) ] ||
        fail "status $status with $programmed boards of $boards ok"
    [ "$status" -ne 0 ] || sent_whole || fail "status 0 after $sends chunks sent of ${source_chunks[source]}"
}

# Whether the send steps told ($sends) are those of the whole source: one per chunk, and with
# --retry as many more at most per chunk.
sent_whole() {
    local chunks=${source_chunks[source]}
    [ "$sends" -eq "$chunks" ] || { [ "$retry" -gt 0 ] && [ "$sends" -gt "$chunks" ] &&
        [ "$sends" -le $((chunks * (retry + 1))) ]; }
}

# Board $1 (stopped) against what hexsend said of it: its log's files taken (take lines), no file
# given after one it refused or failed to write, no more files than chunks sent or than the chunk
# it failed at; said to be programmed, it took each chunk once and its image is srec_cat's; said
# to refuse, it refused, and the line told is its reason or the name of a fail file given; and one
# that must be programmed was.
# shellcheck disable=SC2015 # a check and its failure: A && B || fail
check_board() {
    local k=$1 lines line takes=0 taken=0 streak=0 bad="" bad_line="" words removed=1 unremoved=""
    # (Every file the board did not take, and the chunk it was: with --retry, the refusal told may
    # be of any of them.)
    local bad_lines=() bad_chunks=() i fits
    use_board "${board_index[k]}"
    mapfile -t lines <"$board_dir/board.log"
    # What hexsend removes after each file the board took: the staged copy a board keeps, or the
    # ready file it was told of (which a board that renames makes).
    local remove=""
    [ "${answers[k]}" != keep ] || remove=fic1.hex
    [ "${answers[k]}" != rename ] || [ -z "$ready_file" ] || remove=FIC1.RDY
    for line in "${lines[@]}"; do
        [ "$line" != "delete $remove" ] || removed=1
        [[ $line == take\ * ]] || continue
        takes=$((takes + 1))
        # (With --retry, a chunk not taken is sent again, as many times at most.)
        [ -z "$bad" ] || { [ "$retry" -gt 0 ] && [ "$streak" -le "$retry" ]; } ||
            fail "b$k/ was given a file after the one it did not take ($bad): $line"
        read -ra words <<<"$line"
        [ "$removed" -eq 1 ] || unremoved+=" $((takes - 1))"
        if [[ ${words[4]} == ok || ${words[4]} == "done" ]]; then
            taken=$((taken + 1)) streak=0 removed=0
        else
            [ -n "$bad" ] || bad="file $takes" bad_line=$line
            bad_lines+=("$line") bad_chunks+=("$((taken + 1))")
            streak=$((streak + 1)) removed=1
        fi
    done
    [ "$removed" -eq 1 ] || unremoved+=" $takes"
    [ "$takes" -le "$sends" ] || fail "b$k/ took $takes files, $sends chunks were sent"
    [ "$status" -ne 3 ] || [ "$takes" -eq 0 ] || fail "b$k/ took $takes files in a run refused by --check"
    case ${verdict[k]-} in
    ok)
        [ -n "${source_image[source]}" ] || fail "b$k/ said to be programmed with a broken source"
        [ -z "$bad" ] || { [ "$retry" -gt 0 ] && [ "$streak" -eq 0 ]; } ||
            fail "b$k/ said to be programmed, it did not take $bad"
        [ "$taken" -eq "${source_chunks[source]}" ] && { [ "$retry" -gt 0 ] || [ "$takes" -eq "$taken" ]; } ||
            fail "b$k/ said to be programmed, it took $taken files of ${source_chunks[source]} ($takes given)"
        [ -z "$remove" ] || [ -z "$unremoved" ] ||
            fail "b$k/ said to be programmed, $remove was not removed after file$unremoved"
        if [ -z "${source_image[source]}" ]; then
            :
        elif [ ! -e "$board_dir/image.bin" ]; then
            fail "b$k/ said to be programmed, it wrote no flash image"
        elif ! cmp -s "${source_image[source]}" "$board_dir/image.bin"; then
            fail "b$k/ said to be programmed, its flash image differs from the source's"
        fi
        ;;
    "") ;;
    *)
        [ "$taken" -le "${verdict[k]}" ] && [ "$takes" -le $((verdict[k] * (retry + 1))) ] ||
            fail "b$k/ failed at chunk ${verdict[k]} but took $taken files ($takes given)"
        ;;
    esac
    if [ -n "${refused_text[k]+said}" ]; then
        if [ -z "$bad" ]; then
            fail "b$k/ said to refuse a file, it took every file it was given"
        else
            fits=1
            for i in "${!bad_lines[@]}"; do
                told_of "${refused_text[k]}" "${bad_lines[i]}" "${bad_chunks[i]}" && fits=0 && break
            done
            [ "$fits" -eq 0 ] || fail "b$k/ logged \"$bad_line\", told: ${refused_text[k]}"
        fi
    fi
    if must_be_programmed "$k" && [ "${verdict[k]-}" != ok ]; then
        fail "b$k/ has no fault and the options fit it, it was not programmed"
    fi
}

# --log's rows ($case_dir/log.csv, read back by Python's CSV reader) against the run: one per
# board, in the order given, none telling what the summary (or a single run's status) does not;
# ok only for a board that holds the whole image; the chunk it failed at the summary's, the chunks
# it took one fewer; its retries those told; the source's SHA-256, or none for a stream that a
# run which programmed no board did not read to its end.
# shellcheck disable=SC2015 # a check and its failure: A && B || fail
check_log() {
    local rows k fields sha
    [ -e "$case_dir/log.csv" ] || { fail "--log wrote no journal"; return; }
    mapfile -t rows < <(/usr/bin/python3 "$read_log" "$case_dir/log.csv" "$started_at" "$(date +%s)" 2>&1)
    [ "${#rows[@]}" -eq "$boards" ] || fail "--log: ${#rows[@]} rows for $boards boards: ${rows[*]}"
    sha=$(sha256sum "${sources[source]}" | cut -d ' ' -f 1)
    for ((k = 0; k < boards && k < ${#rows[@]}; k++)); do
        IFS='|' read -ra fields <<<"${rows[k]}|"
        local lot=${fields[0]} dest=${fields[1]} result=${fields[2]} chunk=${fields[3]}
        local took=${fields[4]} retries=${fields[5]} src=${fields[6]} row_sha=${fields[7]-}
        [ "$lot|$dest|$src" = "1|${prefixes[k]}|${args[-boards - 1]}" ] ||
            fail "--log's row for b$k/: ${rows[k]}"
        if [ "$result" = ok ]; then
            [ "${verdict[k]-}" = ok ] || fail "--log says b$k/ ok, hexsend did not: ${rows[k]}"
            [ -n "${board_index[k]-}" ] && [ -n "${source_image[source]}" ] &&
                cmp -s "${source_image[source]}" "${board_dirs[board_index[k]]}/image.bin" ||
                fail "--log says b$k/ ok, it does not hold the image"
            [ -z "$chunk" ] && [ "$took" = "${source_chunks[source]}" ] ||
                fail "--log's row for b$k/ ok: ${rows[k]}"
        else
            [ "$result" = echec ] && [ "${verdict[k]-}" != ok ] ||
                fail "--log's row for b$k/: ${rows[k]}, its verdict ${verdict[k]-none}"
            [ "$gang" -eq 0 ] || [ "$chunk" = "${verdict[k]-}" ] ||
                fail "--log says b$k/ failed at chunk $chunk, the summary ${verdict[k]-none}"
            [[ $chunk =~ ^[0-9]+$ ]] && [ "$took" -eq $((chunk > 0 ? chunk - 1 : 0)) ] ||
                fail "--log's row for b$k/: ${rows[k]}"
        fi
        [ "$retries" = "${retried[k]:-0}" ] ||
            fail "--log says b$k/ was retried $retries times, ${retried[k]:-0} told"
        [ "$row_sha" = "$sha" ] || { [ "$stream" -eq 1 ] && [ -z "$row_sha" ] &&
            [[ " ${verdict[*]-} " != *" ok "* ]]; } || fail "--log's sha256 for b$k/: $row_sha"
    done
}

# Whether the line $1 that hexsend told of a fail file fits a file of chunk $3 that the board did
# not take, of which it logged $2: the fail file's name, the reason it refused it for, or the first
# line of what it kept of it (renamed, after a write that failed): empty or a start of the
# chunk's first record.
told_of() {
    local name first
    for name in "${fail_files[@]}"; do [ "${1,,}" != "${name,,}" ] || return 0; done
    [[ $2 != *" refused: $1" ]] || return 0
    [[ $2 == *" write-failed" ]] || return 1
    first=$(sed -n "$((2000 * ($3 - 1) + 1))p" "${sources[source]}" | tr -d '\r')
    [[ $first == "$1"* ]]
}

# What board $1 lists once it answered (said to be programmed or to refuse): never the staged
# copy, nor a ready file that hexsend was told to remove; one programmed shows DONE and no fail
# file. It must be on the bus: it was when it answered, and no file went to it after.
check_answered_board_listing() {
    local k=$1 files i listing
    [ "${verdict[k]-}" = ok ] || { [ -n "${refused_text[k]+said}" ] && [ "${retried[k]:-0}" -eq 0 ]; } ||
        return 0
    for ((i = 0; i < 40; i++)); do
        mountpoint -q "$work/${folders[k]}" 2>/dev/null && break
        sleep 0.05
    done
    if [ "$i" -eq 40 ]; then
        fail "b$k/ answered, but is off the bus at the end"
        return
    fi
    files=("$work/${folders[k]}"/*)
    listing=" ${files[*]##*/} "
    [[ ${listing,,} != *" fic1.hex "* ]] || fail "b$k/ answered, it still holds the staged copy:$listing"
    [ -z "$ready_file" ] || [[ ${listing,,} != *" ${ready_file,,} "* ]] ||
        fail "b$k/ still holds the ready file:$listing"
    [ "${verdict[k]-}" != ok ] || [[ $listing == *" DONE "* && ${listing,,} != *" fail.txt "* &&
        ${listing,,} != *" fic1.err "* ]] || fail "b$k/ said to be programmed lists:$listing"
}

# One case of the campaign, in a subshell of its own (its folder $root/case-N, removed once it
# passed): drawn, run, checked. What it found goes to standard output, with its draw, its
# transcript and its boards' logs; it ends with 0 if nothing was wrong.
campaign_case() {
    index=$1
    case_name="case $index"
    case_dir=$root/case-$index
    work=$case_dir/work
    case_failures=0
    shopt -s nullglob dotglob
    mkdir -p "$work" && cd "$work" || return 1
    RANDOM=$(((seed * 1000003 + index * 7919) % 2147483647))
    draw_case
    board_index=() status=-1 sends=0 verdict=() refused_text=() retried=()
    started_at=$(date +%s)
    run_hexsend
    local k
    if [ "$status" -ge 0 ]; then
        read_transcript
        for ((k = 0; k < boards; k++)); do check_answered_board_listing "$k"; done
    fi
    stop_boards
    for k in "${!board_index[@]}"; do check_board "$k"; done
    # (An image refused by --check before anything is sent: see the production line suite.)
    [ "$logged" -eq 0 ] || [ "$status" -lt 0 ] || [ "$status" -eq 3 ] || check_log
    local programmed=0 recovered=0
    for ((k = 0; k < boards; k++)); do
        [ "${verdict[k]-}" != ok ] || programmed=$((programmed + 1))
        [ "${verdict[k]-}" != ok ] || [ "${retried[k]:-0}" -eq 0 ] || recovered=$((recovered + 1))
    done
    echo "$gang $boards $status $programmed $wait_s $stream $((retry > 0)) $logged $recovered" \
        >>"$root/tally"
    if [ "$case_failures" -eq 0 ] && [ -z "${CAMPAIGN_CASE-}" ]; then
        rm -rf "$case_dir"
        return 0
    fi
    print_draw
    echo "    status $status; standard output:"
    head -n 40 "$case_dir/out" | sed 's/^/      /'
    for k in "${!board_index[@]}"; do
        echo "    b$k/'s log (${folders[k]}):"
        head -n 30 "${board_dirs[board_index[k]]}/board.log" | sed 's/^/      /'
    done
    [ "$case_failures" -eq 0 ]
}

# Runs case $1 in the background, its words in $root/report-N; running[PID] is its number.
declare -A running=()
launch_case() {
    (campaign_case "$1") >"$root/report-$1" 2>&1 &
    running[$!]=$1
}

# Waits for a case to end and tells of it, with its report if it failed or was the one asked for.
passed=0 failed=0
collect_case() {
    local pid index
    wait -n -p pid "${!running[@]}"
    local result=$?
    index=${running[$pid]}
    unset "running[$pid]"
    if [ "$result" -eq 0 ]; then
        passed=$((passed + 1))
        [ -z "${CAMPAIGN_CASE-}" ] || echo "ok - case $index"
    else
        failed=$((failed + 1))
        echo "not ok - case $index"
    fi
    cat "$root/report-$index"
    rm -f "$root/report-$index"
}

make_sources || {
    echo "campaign.sh: the sources could not be made"
    exit 1
}
echo "campaign seed $seed (replay it with CAMPAIGN_SEED=$seed, one case with CAMPAIGN_CASE=N too)"
first=0 last=$runs
[ -z "${CAMPAIGN_CASE-}" ] || first=$CAMPAIGN_CASE last=$((CAMPAIGN_CASE + 1))
started=$SECONDS
for ((i = first; i < last; i++)); do
    if [ $((SECONDS - started)) -ge "$budget" ]; then
        echo "no case started after $budget s: $((i - first)) of $((last - first)) cases run"
        break
    fi
    launch_case "$i"
    [ "${#running[@]}" -lt "$jobs" ] || collect_case
done
while [ "${#running[@]}" -gt 0 ]; do collect_case; done
awk '{ gang += $1; boards += $2; status[$3]++; ok += $4; if ($5) waited++; piped += $6
        retried += $7; logged += $8; recovered += $9 }
    END { printf "%d runs (%d gang, %d with --wait, %d from a pipe, %d with --retry, %d with --log), " \
        "%d boards (%d programmed, %d of them after a retry); status 0: %d, 1: %d, 3: %d\n", NR, gang,
        waited, piped, retried, logged, boards, ok, recovered, status[0], status[1], status[3] }' \
    "$root/tally" 2>/dev/null
echo "in $((SECONDS - started)) s, $jobs at once"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
