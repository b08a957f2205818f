"""The board, at the USB level: a stick whose FAT12 image the harness serves over NBD, so that it
sees each write as the guest makes it. On the write that completes FIC1.HEX (its entry has a
size, the clusters of its chain were all written since the board last looked, and they hold whole
Intel HEX lines) it takes the file: it notes its records, checks them, and then does what its
behaviour says, as a drag-and-drop bootloader does: it leaves the bus (QMP device_del, a surprise
removal for the guest), answers on the medium while it is away (mtools: the file removed, renamed
FIC1.RDY or FIC1.ERR, or FAIL.TXT written) and comes back (device_add: a new disk to the kernel),
or stays away."""

import dataclasses
import os
import subprocess
import threading
import time

import fat
import nbd

FILE_NAME = b"FIC1    HEX"
MAX_RECORDS = 2000
# Where a partitioned stick's one FAT partition starts (as fdisk puts it: sector 2048).
PARTITION_START = 2048


@dataclasses.dataclass
class Behaviour:
    """What a board does with each file; files are counted from 1."""

    answer: str = "gone"        # a file taken: "gone" (removed), "ready" (renamed FIC1.RDY), or
                                # "stays": the board keeps it and stays on the bus, as most do
    refuse_at: int = 0          # the file it refuses (0: none)
    refuse_by: str = "rename"   # "rename": renamed FIC1.ERR; "fail_txt": removed, FAIL.TXT
    leave_ms: int = 50          # from the file to leaving the bus
    away_ms: int = 100          # off the bus, before the kernel's own re-enumeration
    stays_away_after: int = 0   # leaves after this file and never comes back (0: always back)

    def describe(self):
        words = [self.answer]
        if self.refuse_at:
            words.append(f"refuses file {self.refuse_at} by {self.refuse_by}")
        if self.stays_away_after:
            words.append(f"gone for good after file {self.stays_away_after}")
        words.append(f"leaves {self.leave_ms} ms after a file, away {self.away_ms} ms")
        return ", ".join(words)


REFUSAL_LINE = "fichier refuse par la carte"


@dataclasses.dataclass
class Taken:
    """A file the board took: its number, its records, and its verdict (None: programmed;
    otherwise the reason of the refusal)."""

    number: int
    records: list
    refusal: str = None


def make_image(path, label, size_kib, base):
    """A stick's medium: a FAT12 volume of SIZE_KIB labelled LABEL, the whole disk (BASE 0) or
    the one partition of an MBR, BASE bytes in."""
    if not base:
        subprocess.run(["mkfs.fat", "-C", "-F", "12", "-n", label, path, str(size_kib)],
                       check=True, capture_output=True)
        return
    volume = path + ".volume"
    subprocess.run(["mkfs.fat", "-C", "-F", "12", "-h", str(base // 512), "-n", label, volume,
                    str(size_kib)], check=True, capture_output=True)
    mbr = bytearray(512)
    # The entry: not active, CHS "beyond 1024 cylinders", type 0x01 (FAT12), LBA start, sectors.
    mbr[446:462] = (bytes([0, 0xFE, 0xFF, 0xFF, 0x01, 0xFE, 0xFF, 0xFF])
                    + (base // 512).to_bytes(4, "little") + (size_kib * 2).to_bytes(4, "little"))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out, open(volume, "rb") as data:
        out.write(mbr + bytes(base - 512) + data.read())
    os.remove(volume)


class Stick(nbd.Listener):
    """One board on the guest's xHCI bus. STATE: "off" (not plugged yet), "plugging", "on" (on the bus),
    "busy" (took a file, about to leave), "leaving", "away", "gone" (for good)."""

    def __init__(self, name, label, folder, qmp, behaviour, size_kib=4096, partitioned=False,
                 port=None):
        self.name = name
        # The xHCI port it is plugged into each time ("1" to "8"); None: the first free one as
        # QEMU picks it, which after an unplug is another port (a freed port goes last).
        self.port = port
        self.label = label
        self.qmp = qmp
        self.behaviour = behaviour
        self.image = os.path.join(folder, f"{name}.img")
        self.node = f"{name}-nbd"
        self.base = PARTITION_START * 512 if partitioned else 0
        make_image(self.image, label, size_kib, self.base)
        self.server = nbd.Server(os.path.join(folder, f"{name}.sock"), self.image, self)
        self.layout = fat.read_layout(self.read_image, self.base)
        self.written = bytearray(os.path.getsize(self.image) // 512)
        self.data_written = 0
        self.taken = []
        self.events = []          # (host time, what, file number)
        self.problems = []        # what the board found wrong with what it was given
        self.hooks = []           # [file number, bytes, action, done]
        self.state = "off"
        self.lock = threading.RLock()
        self.closing = threading.Event()
        self.threads = []
        self.node_added = False

    # The medium.

    def read_image(self, offset, length):
        return os.pread(self.server.fd, length, offset)

    def all_written(self, extents):
        for offset, length in extents:
            for sector in range(offset // 512, (offset + length + 511) // 512):
                if not self.written[sector]:
                    return False
        return True

    def look_for_file(self):
        """The records of a complete FIC1.HEX written since the board last looked, or None."""
        found = fat.file_extents(self.layout, self.read_image, FILE_NAME)
        if found is None:
            return None
        extents, _ = found
        if not self.all_written(extents):
            return None
        data = b"".join(self.read_image(offset, length) for offset, length in extents)
        return fat.hex_lines(data)

    # What the server tells.

    def refuses_io(self):
        return self.state in ("leaving", "away", "gone")

    def read(self, offset, length):
        with self.lock:
            if self.state == "on" and self.events and self.events[-1][1] == "plugged":
                self.note("back", self.events[-1][2])

    def wrote(self, offset, length):
        with self.lock:
            for sector in range(offset // 512, (offset + length + 511) // 512):
                self.written[sector] = 1
            if self.state != "on":
                return
            if offset + length > self.layout.data_offset:
                self.data_written += offset + length - max(offset, self.layout.data_offset)
                self.run_hooks()
            if self.state == "on":
                records = self.look_for_file()
                if records is not None:
                    self.take(records)

    def on_writing(self, number, size, action):
        """Runs ACTION (in a thread of its own) once SIZE bytes of the data area were written
        while the board awaits file NUMBER."""
        self.hooks.append([number, size, action, False])

    def run_hooks(self):
        for hook in self.hooks:
            number, size, action, done = hook
            if not done and len(self.taken) + 1 == number and self.data_written >= size:
                hook[3] = True
                self.start(action)

    # The board's own doing.

    def note(self, what, number):
        self.events.append((time.monotonic(), what, number))

    def start(self, action, *arguments):
        thread = threading.Thread(target=action, args=arguments, daemon=True)
        self.threads.append(thread)
        thread.start()

    def verdict(self, number, records):
        """Why the board refuses file NUMBER, or None: its own checks, then its behaviour."""
        if len(records) > MAX_RECORDS:
            return f"{len(records)} enregistrements, plus de {MAX_RECORDS}"
        for line, record in enumerate(records, 1):
            if not fat.checksum_ok(record):
                return f"ligne {line} : somme de controle"
        if number == self.behaviour.refuse_at:
            return REFUSAL_LINE
        return None

    def take(self, records):
        number = len(self.taken) + 1
        refusal = self.verdict(number, records)
        if refusal and number != self.behaviour.refuse_at:
            self.problems.append(f"file {number} refused: {refusal}")
        self.taken.append(Taken(number, records, refusal))
        self.note("take", number)
        if self.behaviour.answer == "stays":
            self.written = bytearray(len(self.written))
            self.data_written = 0
            return
        self.state = "busy"
        self.data_written = 0
        self.start(self.after_file, number, refusal)

    def after_file(self, number, refusal):
        """Leaves, answers on the medium while away, and comes back unless it stays away."""
        if self.closing.wait(self.behaviour.leave_ms / 1000):
            return
        self.leave()
        self.answer(refusal)
        self.clear_dirty_mark()
        if number == self.behaviour.stays_away_after:
            self.state = "gone"
            return
        if self.closing.wait(self.behaviour.away_ms / 1000):
            return
        self.plug()

    def answer(self, refusal):
        """The medium as the board leaves it for the guest: with mtools on the image. (The file
        may be gone already: hexsend deletes it when it finds the board still there.)"""
        there = fat.root_entry(self.layout, self.read_image, FILE_NAME) is not None
        if refusal is None and not there:
            return
        if refusal is None and self.behaviour.answer == "ready":
            self.mtools("mren", "::FIC1.HEX", "::FIC1.RDY")
        elif refusal is None:
            self.mtools("mdel", "::FIC1.HEX")
        elif self.behaviour.refuse_by == "rename" and there:
            self.mtools("mren", "::FIC1.HEX", "::FIC1.ERR")
        elif self.behaviour.refuse_by == "fail_txt":
            if there:
                self.mtools("mdel", "::FIC1.HEX")
            reason = self.image + ".fail"
            with open(reason, "w") as out:
                out.write(refusal + "\r\n")
            self.mtools("mcopy", reason, "::FAIL.TXT")

    def clear_dirty_mark(self):
        """The volume as the board writes it afresh: without the mark that the guest's mount set
        and its surprise removal left (bit 0 of byte 37 of a FAT12 boot sector), so that a
        medium found dirty at the end was not cleanly unmounted since."""
        state = self.read_image(self.base + 37, 1)[0]
        os.pwrite(self.server.fd, bytes([state & ~1]), self.base + 37)

    def mtools(self, tool, *arguments):
        environment = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        image = f"{self.image}@@{self.base}" if self.base else self.image
        result = subprocess.run([tool, "-i", image, *arguments], env=environment,
                                capture_output=True, text=True)
        if result.returncode != 0:
            self.problems.append(f"{tool} {' '.join(arguments)}: {result.stderr.strip()}")

    # On and off the bus.

    def plug(self):
        """On the bus, as a new disk. (QEMU reads the medium while it adds the device: the lock
        is not held across the command, or the server could not answer.)"""
        with self.lock:
            if self.closing.is_set():
                return
            self.written = bytearray(len(self.written))
            self.data_written = 0
            self.state = "plugging"
        if not self.node_added:
            self.qmp.command("blockdev-add", **{
                "driver": "nbd", "node-name": self.node,
                "server": {"type": "unix", "path": self.server.path}})
            self.node_added = True
        where = {"port": self.port} if self.port else {}
        self.qmp.command("device_add", driver="usb-storage", id=self.name, bus="xhci.0",
                         drive=self.node, removable=True, serial=self.name, **where)
        with self.lock:
            self.state = "on"
            self.note("plugged", len(self.taken))

    def leave(self):
        """Off the bus now, as a pulled stick: the guest's writes from here on are lost."""
        with self.lock:
            if self.state in ("leaving", "away", "gone", "off", "plugging"):
                return
            self.state = "leaving"
        self.qmp.command("device_del", id=self.name)
        self.qmp.wait_event("DEVICE_DELETED", 30, device=self.name)
        with self.lock:
            self.state = "away"
            self.note("left", len(self.taken))

    def pull(self):
        """Pulled out for good (a hook's action)."""
        self.leave()
        self.state = "gone"

    def remove(self):
        """At the end of a case: off the bus for good, its node and server gone."""
        self.closing.set()
        for thread in self.threads:
            thread.join(60)
        self.leave()
        if self.node_added:
            self.qmp.command("blockdev-del", **{"node-name": self.node})
        self.server.close()

    # What the harness reads.

    def took_at(self, what, number):
        for at, each, each_number in self.events:
            if each == what and each_number == number:
                return at
        return None
