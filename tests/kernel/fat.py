"""Reads a FAT12 image as a stick's firmware would: its boot sector's layout, the root folder's
entries, a file's cluster chain and data. And the Intel HEX records of a file's data."""

import struct

ENTRY_SIZE = 32
ATTR_VOLUME, ATTR_LONG_NAME = 0x08, 0x0F


class Layout:
    """Where things are in the image, from its boot sector, BASE bytes into the image (a
    partition's start; 0 for a volume that is the whole disk)."""

    def __init__(self, boot, base=0):
        (self.sector_size, self.cluster_sectors, reserved, fats, self.root_entries, _, _,
         fat_sectors) = struct.unpack_from("<HBHBHHBH", boot, 11)
        self.base = base
        self.fat_offset = base + reserved * self.sector_size
        self.fat_size = fat_sectors * self.sector_size
        self.root_offset = self.fat_offset + fats * self.fat_size
        root_bytes = self.root_entries * ENTRY_SIZE
        root_bytes += -root_bytes % self.sector_size
        self.data_offset = self.root_offset + root_bytes
        self.cluster_size = self.cluster_sectors * self.sector_size

    def cluster_offset(self, cluster):
        return self.data_offset + (cluster - 2) * self.cluster_size


def read_layout(read, base=0):
    """The layout of the volume BASE bytes into the image that READ(offset, length) reads."""
    return Layout(read(base, 512), base)


def root_entry(layout, read, name):
    """The root folder's entry of the 8.3 NAME (b"FIC1    HEX", upper case, as stored): its
    first cluster and size, or None."""
    table = read(layout.root_offset, layout.root_entries * ENTRY_SIZE)
    for at in range(0, len(table), ENTRY_SIZE):
        entry = table[at:at + ENTRY_SIZE]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5 or entry[11] in (ATTR_LONG_NAME,) or entry[11] & ATTR_VOLUME:
            continue
        if entry[:11].upper() == name:
            first, size = struct.unpack_from("<HI", entry, 26)
            return first, size
    return None


def chain(layout, read, first, count):
    """The first COUNT clusters of the chain from FIRST, or None when it ends, or leaves the FAT,
    before that."""
    fat = read(layout.fat_offset, layout.fat_size)
    clusters = []
    cluster = first
    while len(clusters) < count:
        if cluster < 2 or cluster >= 0xFF0 or (cluster * 3) // 2 + 1 >= len(fat):
            return None
        clusters.append(cluster)
        pair = fat[(cluster * 3) // 2] | fat[(cluster * 3) // 2 + 1] << 8
        cluster = pair >> 4 if cluster & 1 else pair & 0xFFF
    return clusters


def file_extents(layout, read, name):
    """Where the root file NAME's data lie: a list of (offset, length) and its size; None when
    it has no entry, no data yet or a chain too short for its size."""
    entry = root_entry(layout, read, name)
    if entry is None or entry[1] == 0:
        return None
    first, size = entry
    clusters = chain(layout, read, first, -(-size // layout.cluster_size))
    if clusters is None:
        return None
    extents = []
    left = size
    for cluster in clusters:
        length = min(left, layout.cluster_size)
        extents.append((layout.cluster_offset(cluster), length))
        left -= length
    return extents, size


def hex_lines(data):
    """The records of a file's data, one per line (LF or CR LF ends), when the data are whole lines
    shaped as records (':', hexadecimal pairs, as many as the byte count says); None when they are
    not (a file whose data are still being written, or zeros). Checksums are not checked here."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        return None
    if not text.endswith("\n"):
        return None
    records = []
    for line in text.split("\n")[:-1]:
        record = line[:-1] if line.endswith("\r") else line
        if not record_shaped(record):
            return None
        records.append(record)
    return records


def record_shaped(record):
    if len(record) < 11 or record[0] != ":" or len(record) % 2 == 0:
        return False
    try:
        count = int(record[1:3], 16)
        bytes.fromhex(record[1:])
    except ValueError:
        return False
    return len(record) == 11 + 2 * count


def checksum_ok(record):
    return sum(bytes.fromhex(record[1:])) % 256 == 0
