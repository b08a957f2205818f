#!/usr/bin/env bash
# End-to-end cases of --list and --label for hexsend.exe under Wine: boards found by their volume
# label among drives Windows programs take, or must not take, for a board's, on one Wine server.
#
# The drives, all made before the server that runs the cases starts (Wine reads drives, types and
# labels once, when its server starts):
#   X:, Y:  removable, a FAT12 image labelled DFU on a loop device (Y: holding README.TXT), their
#           folders fusefat mounts of the same images, so that cmd's copies land in the images
#   W:      the same, labelled "MY BOARD"
#   S:      removable, a FAT32 image labelled BIG32 on a loop device, its folder a plain one
#   T:      removable, a FAT12 image labelled LATE, its folder missing until a case plugs it in
#   V:      fixed (hd), a FAT12 image labelled DFU: never a board
#   U:      removable, a plain folder (NTFS to Windows) labelled DFU: never a board
# Standard output is compared byte for byte, CR LF line ends included. It needs root, /dev/fuse and
# loop devices; without them it is skipped (status 77), but when CI is set.
# Usage: wine_labels.sh WINE HEXSEND_EXE
set -u

lacking=""
if [ "$(id -u)" -ne 0 ]; then
    lacking="root"
elif [ ! -c /dev/fuse ]; then
    lacking="/dev/fuse"
elif ! losetup --find >/dev/null 2>&1; then
    lacking="a free loop device"
fi
if [ -n "$lacking" ]; then
    if [ -n "${CI:-}" ]; then
        echo "wine_labels.sh: CI runs this suite, but this machine lacks $lacking"
        exit 1
    fi
    echo "drive label suite under Wine skipped: this machine lacks $lacking"
    exit 77
fi
for tool in mkfs.vfat fsck.fat fusefat mdir mcopy losetup; do
    command -v "$tool" >/dev/null || {
        echo "wine_labels.sh: $tool is missing (Debian: dosfstools, fusefat, mtools, mount)"
        exit 1
    }
done

wine=$1
hexsend=$(realpath "$2")
example=$(realpath "$(dirname "$0")/../../examples/prog.hex")
root=$(mktemp -d)
drives=$root/drives
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/wine_drives.sh
source "$(dirname "$0")/wine_drives.sh"

# True once the process $1 has ended, within 5 s.
ended() {
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.05
    done
    return 1
}

# Leaves the machine as it was: every mount under $root unmounted (lazily when it is busy), the
# fusefat processes ended, every image's loop device detached, $root removed. Run after the Wine
# server is stopped, which may hold a device open.
release_drives() {
    local mount image device pid
    for mount in $(awk -v root="$root/" 'index($2, root) == 1 { print $2 }' /proc/mounts); do
        umount "$mount" 2>/dev/null || umount -l "$mount"
    done
    for pid in "${fat_pids[@]}"; do ended "$pid" || kill "$pid"; done
    for image in "$drives"/*.img; do
        [ -e "$image" ] || continue
        for device in $(losetup --associated "$image" | cut -d : -f 1); do
            losetup --detach "$device"
        done
    done
    rm -rf "$root"
}
# The fusefat processes, each mounting an image.
fat_pids=()
trap release_drives EXIT
# shellcheck source=tests/e2e/wine_lib.sh
source "$(dirname "$0")/wine_lib.sh" release_drives
# A run stopped from outside still cleans up.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

setup_failed() {
    echo "wine_labels.sh: $*" >&2
    exit 1
}

# Wine reports a drive's sizes in allocation units of 4096 bytes (8 sectors of 512), rounded down.
in_units() { echo $(($1 / 4096 * 4096)); }

# The bytes of an image's data clusters, as fsck.fat counts them, and its free bytes, as mdir does,
# in Wine's units.
image_size() { in_units "$(fsck.fat -n -v "$1" | sed -n 's/.*data clusters (\([0-9]*\) bytes).*/\1/p')"; }
image_free() { in_units "$(mdir -i "$1" :: | sed -n 's/ bytes free//p' | tr -d ' ')"; }

# fat_drive LETTER LABEL KIB TYPE FOLDER [BITS]: an image $drives/LETTER.img of KIB KiB, FAT of
# BITS bits (mkfs.vfat's choice without), labelled LABEL and attached to a loop device, and the
# drive LETTER: of type TYPE linked to FOLDER ("mount": $drives/LETTER, a fusefat mount of the image;
# "plain": that folder plain; "missing": that folder not there). The label is the boot sector's
# alone: no .windows-label is written. The image's sizes, before anything mounts it, are left in
# $size_LETTER and $free_LETTER.
fat_drive() {
    local letter=$1 label=$2 kib=$3 type=$4 folder=$drives/$1 device
    device=$(wine_fat_device "$drives/$letter.img" "$label" "$kib" "${6:-}") ||
        setup_failed "no FAT image on a loop device for $letter:"
    [ "$letter" != y ] || mcopy -i "$drives/y.img" "$root/readme.txt" ::README.TXT ||
        setup_failed "README.TXT could not be put into the image of y:"
    declare -g "size_$letter=$(image_size "$drives/$letter.img")"
    declare -g "free_$letter=$(image_free "$drives/$letter.img")"
    mkdir -p "$folder"
    if [ "$5" = mount ]; then
        # fusefat (FUSE 2) mounts on an empty folder only: it is mounted before wine_drive runs,
        # which then writes nothing, the label being "".
        fusefat -f -o rw+ "$drives/$letter.img" "$folder" >>"$root/fusefat.log" 2>&1 &
        fat_pids+=("$!")
        declare -g "fat_pid_$letter=$!"
        local i
        for ((i = 0; i < 100; i++)); do
            mountpoint -q "$folder" && break
            sleep 0.05
        done
        mountpoint -q "$folder" || setup_failed "fusefat did not mount the image of $letter:"
    fi
    wine_drive "$wine" "$WINEPREFIX" "$letter" "$folder" "" "$type" "$device" ||
        setup_failed "drive $letter: could not be made"
    [ "$5" != missing ] || rmdir "$folder"
}

mkdir -p "$drives"
head -c 10000 /dev/urandom >"$root/readme.txt"
fat_drive x DFU 2048 floppy mount
fat_drive y DFU 2048 floppy mount
fat_drive w "MY BOARD" 4096 floppy mount
fat_drive s BIG32 40960 floppy plain 32
fat_drive t LATE 2048 floppy missing
fat_drive v DFU 2048 hd plain
wine_drive "$wine" "$WINEPREFIX" u "$drives/u" DFU floppy || setup_failed "drive u: could not be made"

# The drives' --list lines, from what the images hold (S:'s sizes are its folder's: the total of the
# file system under it, its free bytes whatever they are at the time). Wine's drives, linked to
# folders, tell no USB disk: the serial number and port are empty.
tab=$'\t'
# shellcheck disable=SC2154 # set by fat_drive
line_x="X:\\${tab}DFU${tab}FAT$tab$size_x$tab$free_x$tab$tab"
# shellcheck disable=SC2154
line_y="Y:\\${tab}DFU${tab}FAT$tab$size_y$tab$free_y$tab$tab"
# shellcheck disable=SC2154
line_w="W:\\${tab}MY BOARD${tab}FAT$tab$size_w$tab$free_w$tab$tab"
s_size=$(in_units $(($(stat -f -c '%b * %S' "$drives/s"))))
# What each folder shows now (fusefat shows a volume label as an empty file at the root).
for letter in x y w s u v; do
    declare "held_$letter=$(ls -A "$drives/$letter")"
done

# The one server that runs every case.
"$wineserver" -p || setup_failed "the Wine server could not be started"

run() { wine_run "$hexsend" "$@"; }

# Each case runs in a working folder of its own holding the example as prog.hex; the drives stay
# what the setup made them.
start_case() {
    case_name=$1
    case_dir=$root/case-$((passed + failed))
    work=$case_dir/work
    dest=$work
    mkdir -p "$work"
    case_failures=0
    cd "$work" || exit 1
    cp "$example" prog.hex
}

# Every drive's folder shows what it showed after the setup: nothing was left on any of them.
expect_drives_as_they_were() {
    local letter held
    for letter in x y w s u v; do
        held=held_$letter
        [ "$(ls -A "$drives/$letter")" = "${!held}" ] ||
            fail "${letter^^}: holds $(ls -A "$drives/$letter" | tr '\n' ' ')"
    done
}

# Nothing was sent: no command line on standard error (the runs give --verbose where they may
# send), no chunk file left, every drive as it was.
expect_nothing_sent() {
    expect_errors
    [ ! -e fic1.hex ] || fail "fic1.hex was written"
    expect_drives_as_they_were
}

# fic1.hex holds the example's last chunk: its last 993 lines, with CR LF ends.
expect_last_chunk_of_example() {
    tail -n 993 prog.hex | sed 's/$/\r/' | cmp -s - fic1.hex || fail "fic1.hex is not the last chunk"
}

# Every drive that can be a board, sorted by prefix; T:, whose folder is not there, is not ready.
case_list() {
    run --list
    expect_status 0
    local first
    first=$(head -n 1 "$case_dir/out")
    if [[ "$first" =~ ^S:\\${tab}BIG32${tab}FAT32${tab}$s_size${tab}([0-9]+)$tab$tab$'\r'$ ]] &&
        [ "${BASH_REMATCH[1]}" -le "$s_size" ]; then
        expect_lines "S:\\${tab}BIG32${tab}FAT32${tab}$s_size${tab}${BASH_REMATCH[1]}$tab$tab" \
            "$line_w" "$line_x" "$line_y"
    else
        fail "the first line is not S:'s with its folder's size $s_size: $(cat -A "$case_dir/out")"
    fi
    expect_errors
}

# --list --label NAME: the drives of that label, its letters in either case; none, status 1.
case_list_by_label() {
    local label want
    while IFS='|' read -r label want; do
        run --list --label "$label"
        if [ -z "$want" ]; then
            expect_status 1
            expect_lines "Aucune carte trouvee"
        else
            expect_status 0
            local expected=() name
            for name in $want; do expected+=("${!name}"); done
            expect_lines "${expected[@]}"
        fi
        expect_errors
    done <<'TABLE'
DFU|line_x line_y
dfu|line_x line_y
my board|line_w
MY BOARD|line_w
nothing|
BIG|
MY|
LATE|
TABLE
    run --label dfu --list
    expect_status 0
    expect_lines "$line_x" "$line_y"
}

# Runs that send nothing: boards not found, found twice without --gang, and command lines refused.
case_nothing_sent() {
    local args want first second
    while IFS='|' read -r args want first second; do
        # shellcheck disable=SC2086
        run $args
        expect_status "$want"
        if [ -n "$second" ]; then expect_lines "$first" "$second"; else expect_lines "$first"; fi
        expect_nothing_sent
    done <<'TABLE'
-v --label DFU prog.hex|1|Plusieurs cartes nommees DFU : X:\ Y:\|
-v --label dfu prog.hex|1|Plusieurs cartes nommees dfu : X:\ Y:\|
-v --label NOBOARD prog.hex|1|Aucune carte nommee NOBOARD|
-v --gang --label NOBOARD prog.hex|1|Aucune carte nommee NOBOARD|
-v --label LATE prog.hex|1|Aucune carte nommee LATE|
-v --label DFU prog.hex X:\|2|--label remplace les destinations|Usage : hexsend --label NOM fichier_hex
-v --gang --label DFU prog.hex X:\ Y:\|2|--label remplace les destinations|Usage : hexsend --label NOM fichier_hex
-v --label|2|Argument manquant : --label|Usage : hexsend --label NOM fichier_hex
--list prog.hex|2|--list ne prend que --label|Usage : hexsend --list [--label NOM]
--list --gang|2|--list ne prend que --label|Usage : hexsend --list [--label NOM]
--list -v|2|--list ne prend que --label|Usage : hexsend --list [--label NOM]
TABLE
}

# The one board labelled "MY BOARD" gets the example, and keeps nothing of it.
case_label_with_a_blank() {
    run -v --label "MY BOARD" prog.hex
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" ""
    expect_errors '+ copy fic1.hex W:\' '+ del W:\fic1.hex ' '+ copy fic1.hex W:\' \
        '+ del W:\fic1.hex ' '+ copy fic1.hex W:\' '+ del W:\fic1.hex '
    expect_drives_as_they_were
    expect_last_chunk_of_example
}

# --gang --label DFU: both boards of that label, in prefix order, none of the others.
case_gang_by_label() {
    run -v --gang --label DFU prog.hex
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" "Bilan : 2 cartes sur 2 programmees" 'X:\ : ok' 'Y:\ : ok' ""
    local step=('+ copy fic1.hex X:\' '+ copy fic1.hex Y:\' '+ del X:\fic1.hex ' '+ del Y:\fic1.hex ')
    expect_errors "${step[@]}" "${step[@]}" "${step[@]}"
    expect_drives_as_they_were
    expect_last_chunk_of_example
}

# With --wait, a board of that label is awaited first: none comes, and the run gives up once the
# second is over.
case_wait_for_a_label_never_plugged_in() {
    local started
    started=$(date +%s%N)
    run -v --wait 1 --label NOBOARD prog.hex
    expect_status 1
    expect_lines "Aucune carte nommee NOBOARD"
    expect_nothing_sent
    [ $(($(date +%s%N) - started)) -ge 1000000000 ] || fail "the run did not wait a second"
}

# The board labelled LATE is plugged in (its folder made) half a second after the start, and then
# answers each file as a drag-and-drop bootloader does: away with its folder 100 ms after the file
# appears, back 100 ms later without it.
case_wait_for_a_board_plugged_in_later() {
    local folder=$drives/t
    (
        sleep 0.5
        mkdir "$folder"
        for ((i = 0; i < 3000; i++)); do
            if [ -e "$folder/fic1.hex" ]; then
                sleep 0.1
                mv "$folder" "$folder.away"
                rm -f "$folder.away/fic1.hex"
                sleep 0.1
                mv "$folder.away" "$folder"
            fi
            [ ! -e "$case_dir/ended" ] || break
            sleep 0.02
        done
    ) &
    run -v --wait 10 --label LATE prog.hex
    : >"$case_dir/ended"
    wait
    expect_status 0
    sent_lines prog.hex 3
    expect_lines "${lines[@]}" ""
    # Each del finds nothing: the board took the file.
    local step=('+ copy fic1.hex T:\' '+ del T:\fic1.hex ' 'T:\fic1.hex: File Not Found')
    expect_errors "${step[@]}" "${step[@]}" "${step[@]}"
    [ -z "$(ls -A "$folder")" ] || fail "T: holds $(ls -A "$folder")"
    rm -rf "$folder"
    expect_drives_as_they_were
    expect_last_chunk_of_example
}

# Once unmounted, the images the boards' folders were mounted from are clean and hold what they
# held (Y: its README.TXT, the others nothing), the last chunk's bytes in their free clusters show
# that the copies went into them, and nothing reached the folders under the mounts. The images of
# S: and V: got nothing. (The last case: the mounts are gone after it.)
case_images_after_the_runs() {
    "$wineserver" -k
    "$wineserver" -w
    local letter image want pid
    while IFS='|' read -r letter want; do
        image=$drives/$letter.img
        pid=fat_pid_$letter
        if [ -n "${!pid:-}" ]; then
            # fusefat has written the image once it has ended.
            umount "$drives/$letter" || fail "${letter^^}: could not be unmounted"
            ended "${!pid}" || fail "${letter^^}: fusefat did not end"
        fi
        fsck.fat -n "$image" >"$case_dir/fsck.txt" 2>&1 ||
            fail "${letter^^}: fsck.fat finds the image damaged: $(tr '\n' ' ' <"$case_dir/fsck.txt")"
        [ "$(mdir -b -i "$image" ::)" = "$want" ] ||
            fail "${letter^^}: the image holds $(mdir -b -i "$image" :: | tr '\n' ' ')"
        [ -z "$(ls -A "$drives/$letter")" ] ||
            fail "${letter^^}: the folder under the mount holds $(ls -A "$drives/$letter")"
        case $letter in
        [xyw]) grep -q -a -F ':00000001FF' "$image" || fail "${letter^^}: no chunk went into the image" ;;
        *) ! grep -q -a -F ':00000001FF' "$image" || fail "${letter^^}: a chunk went into the image" ;;
        esac
    done <<'TABLE'
x|
y|::/README.TXT
w|
s|
v|
TABLE
    "$wineserver" -p
}

run_cases list list_by_label nothing_sent label_with_a_blank gang_by_label \
    wait_for_a_label_never_plugged_in wait_for_a_board_plugged_in_later images_after_the_runs
