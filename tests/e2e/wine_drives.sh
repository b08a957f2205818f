# shellcheck shell=bash
# Drive letters of a Wine prefix that Windows programs take for a board's removable drive: its type
# in the registry, its label, and its file system read from a FAT block device. Sourced.
#
# What Wine 8 does, as measured: it reads a prefix's drives (dosdevices/), their types and their
# labels when its server starts, and keeps them for the server's life. A folder's drive is NTFS to
# GetVolumeInformationW, whatever its type and whatever is mounted on the folder (a FUSE FAT mount
# too), with the label of .windows-label at its root (read as UTF-8) and the serial of
# .windows-serial (hexadecimal; without it, the drive's letter in the top byte). With LETTER::
# linked to a block device that holds a FAT file system, the drive is FAT or FAT32, with the label
# and the serial of that device's boot sector, while its files and its sizes stay the folder's.

# wine_drive WINE PREFIX LETTER FOLDER LABEL [TYPE [DEVICE]]
# Makes the drive LETTER: (lower case) of the Wine prefix PREFIX a link to FOLDER, of the drive
# type TYPE: floppy (the default), which GetDriveTypeW reports as DRIVE_REMOVABLE; hd (and any
# unknown name) DRIVE_FIXED, network DRIVE_REMOTE, cdrom DRIVE_CDROM, ramdisk DRIVE_RAMDISK. LABEL
# goes into FOLDER/.windows-label ("" removes it). With DEVICE, a block device that holds a FAT
# file system (see wine_fat_device), LETTER:: is linked to it. The prefix's server is stopped at
# the end, and every Wine program of the prefix with it, so that the next Wine command starts one
# that sees the drive as made (a persistent server, wineserver -p, must be started again).
wine_drive() {
    local wine=$1 prefix=$2 letter=$3 folder=$4 label=$5 type=${6:-floppy} device=${7:-}
    local wineserver
    wineserver=$(command -v wineserver) || {
        echo "wine_drive: wineserver not found" >&2
        return 1
    }
    mkdir -p "$folder" || return 1
    if [ -n "$label" ]; then
        printf '%s' "$label" >"$folder/.windows-label" || return 1
    else
        rm -f "$folder/.windows-label"
    fi
    ln -sfn "$folder" "$prefix/dosdevices/$letter:" || return 1
    if [ -n "$device" ]; then
        ln -sfn "$device" "$prefix/dosdevices/$letter::" || return 1
    else
        rm -f "$prefix/dosdevices/$letter::"
    fi
    WINEPREFIX=$prefix setarch "$(uname -m)" -R "$wine" reg add 'HKLM\Software\Wine\Drives' \
        /v "$letter:" /t REG_SZ /d "$type" /f >/dev/null 2>&1 || {
        echo "wine_drive: the type of $letter: could not be set" >&2
        return 1
    }
    WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
    WINEPREFIX=$prefix "$wineserver" -w
}

# wine_fat_device IMAGE LABEL KIB [BITS]
# Makes IMAGE a FAT file system of KIB KiB labelled LABEL (BITS 12, 16 or 32; by default
# mkfs.vfat's choice for the size: FAT12 up to about 16 MiB, which Wine, like FAT16, calls FAT)
# and prints the loop device it is then attached to (root only; `losetup -d DEVICE` detaches it).
# Files written through Wine's drive land in its folder, not in the image: to have them in it,
# mount the image on the folder (fusefat -o rw+ IMAGE FOLDER).
wine_fat_device() {
    local bits=()
    [ -z "${4:-}" ] || bits=(-F "$4")
    rm -f "$1"
    mkfs.vfat "${bits[@]}" -n "$2" -C "$1" "$3" >/dev/null || return 1
    losetup --find --show "$1"
}
