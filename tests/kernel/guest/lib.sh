# What the host's jobs share (each job is a busybox sh script that sources this file, with its
# id as $1): reports on the control port (fd 3), the automounter, the sticks' mounts and
# hexsend's run in a process group of its own.
job=$1

# One line to the host: "@ID KEY VALUE...".
say() { echo "@$job $*" >&3; }

# A file to the host, as base64 on one line under KEY.
send_file() { say "$1 $(base64 -w 0 "$2")"; }

start_automounter() {
    stop_automounter
    /etc/kernel-suite/automount "$1" "$2" &
    echo "$!" >/run/automount.pid
}

stop_automounter() {
    [ -e /run/automount.pid ] || return 0
    read -r pid </run/automount.pid
    kill "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
    rm -f /run/automount.pid
}

# The vfat mount points, one a line (a blank, which /proc/mounts writes \040, as itself).
vfat_mounts() { awk '$3 == "vfat" { gsub(/\\040/, " ", $2); print $2 }' /proc/mounts; }

is_mounted() { vfat_mounts | grep -qx "$1"; }

# Waits for each FOLDER to be a mount point (up to 60 s each).
wait_mounted() {
    for folder; do
        tries=0
        until is_mounted "$folder"; do
            tries=$((tries + 1))
            [ "$tries" -lt 6000 ] || { say "error $folder never mounted"; return 1; }
            sleep 0.01
        done
    done
}

# True when the automounter has every disk there mounted, with its diskseq, and none that left.
automounter_caught_up() {
    for entry in /sys/block/sd*; do
        [ -e "$entry" ] || continue
        read -r seq <"$entry/diskseq" || return 1
        noted=""
        [ -e "/run/automount/${entry##*/}" ] && read -r noted _ <"/run/automount/${entry##*/}"
        [ "$noted" = "$seq" ] || return 1
    done
    for noted in /run/automount/sd*; do
        [ -e "$noted" ] || continue
        [ -e "/sys/block/${noted##*/}" ] || return 1
    done
}

# Waits (up to 20 s) until the automounter has caught up with the disks there.
wait_caught_up() {
    tries=0
    until automounter_caught_up; do
        tries=$((tries + 1))
        [ "$tries" -lt 2000 ] || { say "error the automounter never caught up"; return 1; }
        sleep 0.01
    done
}

# Waits (up to 20 s) until no vfat mount point is under FOLDER (the automounter's unmounts of the
# disks that left, done after it noted them gone).
wait_unmounted() {
    tries=0
    while vfat_mounts | grep -q "^$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt 2000 ] || { say "error still mounted: $(vfat_mounts)"; return 1; }
        sleep 0.01
    done
}

# Unmounts every stick: cleanly when it can (its writes go out first), lazily when not (a stick
# already gone).
unmount_all() {
    vfat_mounts | while IFS= read -r folder; do
        umount "$folder" 2>/dev/null || umount -l "$folder"
    done
}

# Waits until the kernel has no disk sd* left (up to 30 s).
wait_no_disks() {
    tries=0
    while ls -d /sys/block/sd* >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 3000 ] || { say "error disks still there: $(ls /sys/block)"; return 1; }
        sleep 0.01
    done
}

# Waits (up to 120 s) until the CSV log FILE holds N rows below its header.
wait_rows() {
    tries=0
    until [ -e "$1" ] && [ "$(wc -l <"$1")" -gt "$2" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 12000 ] || { say "error $1 never held $2 rows"; return 1; }
        sleep 0.01
    done
}

# Waits (up to 60 s) until FILE holds TEXT.
wait_line() {
    tries=0
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 6000 ] || { say "error $1 never held $2"; return 1; }
        sleep 0.01
    done
}

set_delay_use() { echo "$1" >/sys/module/usb_storage/parameters/delay_use; }

# Runs a command in a new session (its own process group, as a terminal's foreground job), noted
# for the agent's SIGNAL; its status in $status; its standard input the file $input (default
# /dev/null). A command put in the background by a shell without job control ignores SIGINT and
# SIGQUIT: GNU env gives them back their default, as a terminal's job has them. (GNU env by its
# path: busybox sh prefers its own applets.)
run_in_group() {
    setsid /usr/bin/env --default-signal=INT,QUIT "$@" <"${input:-/dev/null}" &
    echo "$!" >"/run/job.$job.group"
    wait "$!"
    status=$?
    rm -f "/run/job.$job.group"
}
