#!/usr/bin/env bash
# End-to-end cases on a real FAT: a FAT12 image made by mkfs.fat and mounted by fusefat, as the
# drive of a board that keeps what it is given. The real hexsend sends through /bin/sh, cp, rm and
# sync; standard output is compared byte for byte, and once the drive is unmounted fsck.fat must
# find the image clean and mtools list what it holds. Skipped (status 77) on a machine without
# /dev/fuse. Usage: fat.sh HEXSEND HEXGEN
set -u
if [ ! -c /dev/fuse ]; then
    echo "FAT suite skipped: this machine has no /dev/fuse"
    exit 77
fi
for tool in mkfs.fat fsck.fat fusefat mdir mcopy objcopy; do
    command -v "$tool" >/dev/null || {
        echo "fat.sh: $tool is missing (Debian: dosfstools, fusefat, mtools, binutils)"
        exit 1
    }
done

# shellcheck source=tests/e2e/posix.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/posix.sh" "$1" "$2"
# (For its helpers, and the drives left mounted unmounted at the end.)
# shellcheck source=tests/board/board.sh
. "$(dirname "${BASH_SOURCE[0]}")/board.sh"

run() { run_bounded "$@"; }
make_objcopy_image "$root" || {
    echo "fat.sh: objcopy did not make the image the cases need"
    exit 1
}

# Makes an empty FAT12 image of 8 MiB for the case, $image.
make_fat() {
    image=$case_dir/fat.img
    "$real_rm" -f "$image"
    mkfs.fat -C -F 12 "$image" 8192 >/dev/null
}

# Mounts $image on dest/ read-write through fusefat, in the foreground of a process of its own.
mount_fat() {
    fusefat -f -o rw+ "$image" "$dest" >>"$case_dir/fusefat.log" 2>&1 &
    fat_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        mountpoint -q "$dest" && return 0
        sleep 0.05
    done
    fail "fusefat did not mount the image"
    return 1
}

# Unmounts the drive and waits for fusefat to have written the image and ended.
unmount_fat() {
    fusermount3 -u "$dest" || fail "the drive could not be unmounted"
    wait "$fat_pid" || fail "fusefat ended with status $?"
}

# fsck.fat, changing nothing, finds the image clean; mtools lists exactly the files that follow.
expect_clean_fat_holding() {
    fsck.fat -n "$image" >"$case_dir/fsck.txt" 2>&1 ||
        fail "fsck.fat finds the image damaged: $(tr '\n' ' ' <"$case_dir/fsck.txt")"
    local listing
    listing=$(mdir -b -i "$image" ::/ 2>&1 | tr '\n' ' ')
    [ "$listing" = "$(printf '::/%s ' "$@" | sed 's/^::\/ $//')" ] ||
        fail "the image holds [$listing], expected [$*]"
}

# Both images sent whole; the chunks are what cp was given, the staged copy removed after the last.
case_whole_images() {
    local source
    for source in "$example" "$root/firmware.hex"; do
        "$real_rm" -f "$arrived"/*
        tr -d '\r' <"$source" >prog.hex
        make_fat
        mount_fat || return
        run prog.hex dest/
        expect_status 0
        expect_output "$(opened prog.hex; chunks $((($(wc -l <prog.hex) + 1999) / 2000)))"$'\n\n'
        expect_chunks_of prog.hex
        unmount_fat
        expect_clean_fat_holding
    done
}

# Ctrl-C while the second chunk is being copied (cp stands in for itself with the chunk's first
# part coming down a pipe that then stalls), 40000 of its bytes on the drive: the stop removes that
# part of a copy, and the image is clean and empty; the next run sends the image whole, and leaves
# the image clean and empty.
case_ctrl_c_during_a_copy_then_a_whole_run() {
    "$real_cp" "$example" prog.hex
    cat >"$case_dir/bin/cp" <<TOOL
#!/bin/sh
echo "[cp]"
n=\$(ls "\$ARRIVED" | wc -l)
"$real_cp" fic1.hex "\$ARRIVED/chunk-\$(printf %04d \$((n + 1)))"
[ "\$n" -eq 1 ] || exec "$real_cp" "\$@"
{
    head -c 40000 fic1.hex
    while [ "\$(stat -c %s "\${3}fic1.hex" 2>/dev/null)" != 40000 ]; do sleep 0.01; done
    : >"$case_dir/cp-started"
    sleep 600
} | exec "$real_cp" -- /dev/stdin "\${3}fic1.hex"
TOOL
    make_fat
    mount_fat || return
    start_run prog.hex dest/
    wait_for "$case_dir/cp-started" && kill -INT -- -"$pid"
    finish_run
    expect_status 130
    expect_output "$(opened prog.hex; chunks 1; printf 'envoi de fichier\nattente fin de transfert\n[cp]\n'; leftover_removed)"$'\nEchec de l\'envoi, transfert interrompu\n'
    unmount_fat
    expect_clean_fat_holding
    make_tools "$case_dir/bin"
    "$real_rm" -f "$arrived"/*
    mount_fat || return
    run prog.hex dest/
    expect_status 0
    expect_output "$(opened prog.hex; chunks 3)"$'\n\n'
    expect_chunks_of prog.hex
    unmount_fat
    expect_clean_fat_holding
}

run_cases whole_images ctrl_c_during_a_copy_then_a_whole_run
