"""The real-kernel suite's boot of --list and --label: Debian's own udev in the guest (its daemon
without systemd, its rules and helpers), so that each disk's record holds the blkid builtin's
ID_FS_LABEL_ENC; USB sticks labelled DFU (one of them partitioned: an MBR, one FAT partition),
MY BOARD and LATE, mounted by the guest's automounter in its numbered mode (a desktop's: /media/DFU,
then /media/DFU1 when the folder DFU is there); and beside them what must never be taken for a
board: a FAT labelled DFU on an internal virtio disk, another on a loop device, a tmpfs. One boot,
its steps in order, each checked for its status, its transcript byte for byte and what each board
took."""

import os
import shlex
import subprocess
import time

import board
import cases
import guest
from machine import GuestError

UDEV_DIR = "/usr/lib/udev"
UDEVADM = "/usr/bin/udevadm"
# GNU stat, for the sizes --list prints (f_blocks and f_bavail by f_frsize: %b, %a, %S).
STAT = "/usr/bin/stat"
EXTRA_MODULES = [("virtio_blk", ""), ("loop", "")]

UDEV_STEP = """#!/usr/bin/ash
# Debian's udev without systemd: the daemon (systemd-udevd is udevadm under that name), every
# device announced again, and the wait until each has its record in /run/udev/data.
mkdir -p /run/udev
/usr/lib/systemd/systemd-udevd --daemon
udevadm trigger --type=subsystems --action=add
udevadm trigger --type=devices --action=add
udevadm settle --timeout=60 || echo "udev: the queue did not settle"
"""

# udev's rules name the groups of the devices they set up.
ETC_FILES = {
    "/etc/passwd": "root:x:0:0:root:/root:/bin/sh\n",
    "/etc/group": "root:x:0:\ndisk:x:6:\ncdrom:x:24:\ntape:x:26:\naudio:x:29:\nvideo:x:44:\n"
                  "input:x:105:\nkvm:x:106:\nrender:x:107:\nsgx:x:108:\n",
}

MOUNT_MODE = "numbered"
REACTION = 0.05


def udev_programs():
    """udevadm and the helpers that udev's rules run (the ELF programs of /usr/lib/udev)."""
    found = [UDEVADM]
    for name in sorted(os.listdir(UDEV_DIR)):
        path = os.path.join(UDEV_DIR, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            with open(path, "rb") as program:
                if program.read(4) == b"\x7fELF":
                    found.append(path)
    return found


def add_udev(archive):
    for path in udev_programs()[1:]:
        guest.add_binary(archive, path)
    rules = os.path.join(UDEV_DIR, "rules.d")
    for name in sorted(os.listdir(rules)):
        archive.add_host_file(os.path.join(rules, name), os.path.join(rules, name))
    archive.add_symlink("/usr/lib/systemd/systemd-udevd", "../../bin/udevadm")
    archive.add_file(f"{guest.SUITE_DIR}/init.d/50-udev", UDEV_STEP.encode(), 0o755)
    for path, text in ETC_FILES.items():
        archive.add_file(path, text.encode())


def missing():
    return [path for path in (UDEVADM, STAT, os.path.join(UDEV_DIR, "rules.d"))
            if not os.path.exists(path)]


def make_fat(path, label, size_kib=1024):
    subprocess.run(["mkfs.fat", "-C", "-F", "12", "-n", label, path, str(size_kib)],
                   check=True, capture_output=True)


def make_initrd(suite):
    """The suite's initramfs with udev, GNU stat and the modules of virtio-blk and loop, and the
    data of cases.SOURCES with the loop device's FAT image (labelled DFU)."""
    os.makedirs(suite.build_dir, exist_ok=True)
    base = os.path.join(suite.build_dir, "initramfs-labels.cpio")
    guest.build_base(base, suite.hexsend, suite.release, udev_programs()[:1] + [STAT],
                     EXTRA_MODULES, add_udev)
    loop_image = os.path.join(suite.work, "data", "loop.img")
    make_fat(loop_image, "DFU")
    files = {f"/data/{name}": os.path.join(suite.work, "data", name) for name in suite.sources}
    files["/data/loop.img"] = loop_image
    data = os.path.join(suite.work, "data-labels.cpio")
    guest.build_data(data, files)
    suite.initrd = os.path.join(suite.work, "initrd-labels.cpio")
    with open(suite.initrd, "wb") as out:
        for part in (base, data):
            with open(part, "rb") as piece:
                out.write(piece.read())


# The boot's steps report through Check: each its name, problems and transcript.

class Check:
    def __init__(self, name, what):
        self.name, self.what = name, what
        self.problems = []
        self.shown = []
        self.started = time.monotonic()

    def expect(self, what, got, wanted):
        if got != wanted:
            self.problems.append(f"{what}: got {got!r}, expected {wanted!r}")

    def show(self, title, text):
        self.shown.append((title, text))

    def report(self, say):
        seconds = time.monotonic() - self.started
        if not self.problems:
            say(f"ok   {self.name} ({seconds:.1f} s)")
            return True
        say(f"FAIL {self.name}: {self.what}")
        for problem in self.problems:
            say(f"     - {problem}")
        for title, text in self.shown:
            say(f"     {title}:")
            for line in text.splitlines():
                say(f"     | {line}")
        return False


def follow(before, after):
    return f"La carte {before} est revenue en {after}\n"


def whole(source, chunks, between=lambda number: ""):
    """A whole run's transcript; BETWEEN(chunk number) the lines between a chunk's copy and its
    removal."""
    return (cases.opened(source) + "".join(cases.SENT + between(n) + cases.REMOVED
                                           for n in range(1, chunks + 1)))


class Boot:
    """The one guest of this suite, its sticks by name, and the steps' reports."""

    def __init__(self, suite, say):
        self.suite, self.say = suite, say
        internal = os.path.join(suite.work, "internal.img")
        make_fat(internal, "DFU")
        self.machine = suite.boot("labels", devices=[
            "-drive", f"file={internal},if=none,id=internal,format=raw",
            "-device", "virtio-blk-pci,drive=internal"])
        self.folder = os.path.join(self.machine.folder, "sticks")
        os.makedirs(self.folder)
        self.sticks = {}
        self.failed = []
        self.runs = 0

    def job(self, script, timeout=120):
        return self.machine.run_and_wait(script, timeout)

    def stick(self, name, label, behaviour, partitioned=False, port=None):
        stick = board.Stick(name, label, self.folder, self.machine.qmp, behaviour,
                            partitioned=partitioned, port=port)
        self.sticks[name] = stick
        return stick

    def plug(self, name, folder):
        """Plugs a stick and waits for the automounter to mount it at FOLDER."""
        self.sticks[name].plug()
        self.job(f"wait_mounted {shlex.quote(folder)} || exit; udevadm settle", 90)

    def finish(self, check):
        if not check.report(self.say):
            self.failed.append(check.name)

    def hexsend(self, arguments, source="prog.hex", before="", station=False):
        """A job that runs hexsend ARGUMENTS in a working folder of its own (BEFORE first, in the
        job's shell) and reports its status, output and error output. A STATION's standard input
        is the FIFO `in` there, kept open by the job (so that its end never comes), and its log
        log.csv is sent too."""
        self.runs += 1
        work = f"/work/run{self.runs}"
        command = " ".join(map(shlex.quote, ["hexsend", *arguments]))
        return "\n".join([
            before,
            f"mkdir {work} && cd {work} && cp /data/{source} . || exit",
            "mkfifo in && exec 5<>in && input=in || exit" if station else "",
            "say start",
            f"run_in_group {command} >out 2>err",
            "say ended $status",
            "send_file out out",
            "send_file err err",
            "send_file log log.csv" if station else "",
        ])

    def work(self):
        """The working folder of the last job hexsend made."""
        return f"/work/run{self.runs}"

    def outcome(self, job):
        return (int(job.value("ended")), job.file("out").decode(errors="replace"),
                job.file("err").decode(errors="replace"))

    def took(self, check, name, before, chunks):
        """The stick NAME took exactly the source's CHUNKS since it had taken BEFORE files."""
        stick = self.sticks[name]
        new = [taken.records for taken in stick.taken[before:]]
        if new != chunks:
            sizes = [len(records) for records in new]
            check.problems.append(f"{stick.label} ({name}) took {len(new)} files {sizes}, "
                                  f"expected the source's {len(chunks)} chunks")
        check.problems += [f"{stick.label} ({name}): {p}" for p in stick.problems]

    def leftovers(self, check):
        """Nothing landed in a folder under /media that a board left (the machine's own disk
        only: the sticks mounted there are not looked into)."""
        job = self.job("wait_caught_up; find /media -xdev -type f >/run/leftovers; "
                       "send_file leftovers /run/leftovers")
        found = job.file("leftovers").decode().split("\n")
        found = [path for path in found if path]
        if found:
            check.problems.append(f"left on the machine's own disk: {found}")

    def close(self):
        for stick in self.sticks.values():
            try:
                stick.remove()
            except (GuestError, OSError):
                pass
        self.machine.stop()


# The board kinds: one that keeps each file and stays (no --wait), one that goes away after
# each file for 150 ms and comes back as a new disk (see cases.gone_board).
STAYS = board.Behaviour(answer="stays")
GOES = cases.gone_board

LIST_FOLDERS = [("/media/DFU/", "DFU"), ("/media/DFU1/", "DFU"), ("/media/MY BOARD/", "MY BOARD")]
# The sticks at those folders: each one's USB serial number is its name.
LIST_STICKS = ["dfu", "dfu_part", "my_board"]
NOT_BOARDS = {"/dev/vda": "DFU", "/dev/loop0": "DFU"}


def setup(boot):
    """What must never be listed: the internal disk and the loop device (both FAT labelled DFU,
    as udev's records must show) and a tmpfs; then the automounter and the three sticks."""
    check = Check("setup", "udev's records of the disks that are not boards")
    job = boot.job(
        "mkdir -p /mnt/internal /mnt/loop /mnt/ram || exit\n"
        "mount -t vfat /dev/vda /mnt/internal || { say error vda not mounted; exit; }\n"
        "losetup /dev/loop0 /data/loop.img || { say error no loop device; exit; }\n"
        "mount -t vfat /dev/loop0 /mnt/loop || { say error loop0 not mounted; exit; }\n"
        "mount -t tmpfs -o size=1m ram /mnt/ram || exit\n"
        "udevadm settle\n"
        + "".join(f"say label{i} $(udevadm info --query=property --name={device} | "
                  f"sed -n 's/^ID_FS_LABEL_ENC=//p')\n"
                  for i, device in enumerate(NOT_BOARDS))
        + f"start_automounter {MOUNT_MODE} {REACTION}\n")
    for i, (device, label) in enumerate(NOT_BOARDS.items()):
        check.expect(f"{device}'s ID_FS_LABEL_ENC", job.value(f"label{i}", ""), label)
    boot.stick("dfu", "DFU", STAYS)
    boot.stick("dfu_part", "DFU", STAYS, partitioned=True)
    boot.stick("my_board", "MY BOARD", STAYS)
    for name, (prefix, _) in zip(LIST_STICKS, LIST_FOLDERS):
        boot.plug(name, prefix.rstrip("/"))
    # Each stick's record, as the blkid builtin wrote it (a blank as \x20).
    job = boot.job("".join(
        f"device=$(awk -v at={shlex.quote(prefix.rstrip('/'))} "
        f"'{{ gsub(/\\\\040/, \" \", $2) }} $2 == at {{ print $1 }}' /proc/mounts)\n"
        f"say stick{i} $device $(udevadm info --query=property --name=$device | "
        f"sed -n 's/^ID_FS_LABEL_ENC=//p')\n" for i, (prefix, _) in enumerate(LIST_FOLDERS)))
    for i, (prefix, label) in enumerate(LIST_FOLDERS):
        device, _, encoded = job.value(f"stick{i}", "").partition(" ")
        check.expect(f"the udev record of {prefix} ({device})", encoded,
                     label.replace(" ", "\\x20"))
    check.expect("the partitioned stick's mounted device",
                 job.value("stick1", "").partition(" ")[0][-1:], "1")
    boot.finish(check)


def listing(boot):
    """--list, --list --label dfu, --list --label NONE, against each volume's statvfs, its
    stick's serial number and udev's ID_PATH of its disk."""
    check = Check("list", "the three sticks listed with their serial numbers and ports, the "
                  "internal disk, the loop device and the tmpfs not; narrowed by a label in "
                  "another case; none of an unknown one")
    script = ["cd /work || exit"]
    for i, (prefix, _) in enumerate(LIST_FOLDERS):
        script.append(f"say size{i} $(stat -f -c '%b %S %a' {shlex.quote(prefix)})")
        script.append(f"device=$(awk -v at={shlex.quote(prefix.rstrip('/'))} "
                      f"'{{ gsub(/\\\\040/, \" \", $2) }} $2 == at {{ print $1 }}' /proc/mounts)")
        script.append(f"say path{i} $(udevadm info --query=property --name=$device | "
                      f"sed -n 's/^ID_PATH=//p')")
    for key, arguments in [("all", []), ("dfu", ["--label", "dfu"]), ("none", ["--label", "NONE"])]:
        script += [f"hexsend --list {' '.join(arguments)} >{key}.out 2>{key}.err",
                   f"say status_{key} $?", f"send_file {key} {key}.out",
                   f"send_file {key}_err {key}.err"]
    job = boot.job("\n".join(script))
    lines = []
    for i, (prefix, label) in enumerate(LIST_FOLDERS):
        blocks, size, free = map(int, job.value(f"size{i}").split())
        port = job.value(f"path{i}", "")
        check.expect(f"udev's ID_PATH of {prefix}", port.startswith("pci-"), True)
        lines.append(f"{prefix}\t{label}\tvfat\t{blocks * size}\t{free * size}\t"
                     f"{LIST_STICKS[i]}\t{port}\n")
    for key, status, text in [("all", 0, "".join(lines)), ("dfu", 0, "".join(lines[:2])),
                              ("none", 1, "Aucune carte trouvee\n")]:
        check.expect(f"--list {key}: status", int(job.value(f"status_{key}")), status)
        check.expect(f"--list {key}: output", job.file(key).decode(errors="replace"), text)
        check.expect(f"--list {key}: error output", job.file(f"{key}_err").decode(), "")
    boot.finish(check)


def by_label(boot, chunks):
    """The table of --label runs against the three sticks: (name, what, arguments, status,
    transcript, the sticks that must take the whole image; the others take nothing)."""
    whole_run = whole("prog.hex", len(chunks)) + "\n"
    table = [
        ("label_with_blank", "--label with a blank (\\x20 in udev's record)",
         ["--label", "MY BOARD", "prog.hex"], 0, whole_run, ["my_board"]),
        ("label_unknown", "no board with that label", ["--label", "NOBOARD", "prog.hex"], 1,
         "Aucune carte nommee NOBOARD\n", []),
        ("label_twice", "two boards labelled DFU without --gang: nothing sent",
         ["--label", "DFU", "prog.hex"], 1,
         "Plusieurs cartes nommees DFU : /media/DFU/ /media/DFU1/\n", []),
        ("label_gang", "--gang --label dfu: both DFU sticks (one partitioned), in prefix order",
         ["--gang", "--label", "dfu", "prog.hex"], 0,
         whole("prog.hex", len(chunks)) + cases.summary([("/media/DFU/", "ok"),
                                                         ("/media/DFU1/", "ok")]) + "\n",
         ["dfu", "dfu_part"]),
    ]
    for name, what, arguments, status, transcript, taking in table:
        check = Check(name, what)
        before = {key: len(stick.taken) for key, stick in boot.sticks.items()}
        got_status, out, err = boot.outcome(boot.job(boot.hexsend(arguments)))
        check.expect("status", got_status, status)
        check.expect("transcript", out, transcript)
        for key in before:
            boot.took(check, key, before[key], chunks if key in taking else [])
        check.show("error output", err)
        boot.finish(check)


def late(boot, chunks):
    """hexsend --wait 20 --label LATE, the stick plugged 2 s after hexsend started. It goes away
    after the file; back, the automounter finds /media/LATE there and mounts it at LATE1."""
    check = Check("label_late", "a board plugged in after the start, then followed to LATE1")
    board_ = boot.stick("late", "LATE", GOES)
    job = boot.machine.run(boot.hexsend(["--wait", "20", "--label", "LATE", "one.hex"], "one.hex"))
    job.wait_for("start", 60)
    time.sleep(2)
    board_.plug()
    job.wait_for("done", 90)
    status, out, err = boot.outcome(job)
    check.expect("status", status, 0)
    check.expect("transcript", out, whole("one.hex", len(chunks), lambda n: follow(
        "/media/LATE/", "/media/LATE1/")) + "\n")
    settle(boot)
    boot.took(check, "late", 0, chunks)
    check.show("error output", err)
    boot.leftovers(check)
    boot.finish(check)


def settle(boot):
    """Waits until every board is done with its last file (back on the bus)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if all(not any(t.is_alive() for t in s.threads) for s in boot.sticks.values()):
            break
        time.sleep(0.05)
    time.sleep(0.5)


def followed(boot, chunks):
    """The others out, /media emptied; a DFU board that goes away after each file, --gang (one
    board: the summary) --wait 30 --label DFU. Each time it comes back the folders it left are
    there: DFU1, DFU2, DFU3; the summary names it as it was found, /media/DFU/."""
    check = Check("label_followed", "a board followed from /media/DFU to DFU1, DFU2 and DFU3")
    for name in ["dfu", "dfu_part", "my_board", "late"]:
        boot.sticks[name].remove()
    boot.job("wait_caught_up || exit; wait_unmounted /media/ || exit\n"
             "find /media -type f >/run/leftovers; send_file leftovers /run/leftovers\n"
             "rmdir /media/* || say error a folder under /media not removed")
    boot.stick("follow", "DFU", GOES)
    boot.plug("follow", "/media/DFU")
    job = boot.job(boot.hexsend(["--gang", "--wait", "30", "--label", "DFU", "prog.hex"]), 150)
    status, out, err = boot.outcome(job)
    folders = ["/media/DFU/"] + [f"/media/DFU{n}/" for n in range(1, len(chunks) + 1)]
    check.expect("status", status, 0)
    check.expect("transcript", out, whole("prog.hex", len(chunks), lambda n: follow(
        folders[n - 1], folders[n])) + cases.summary([("/media/DFU/", "ok")]) + "\n")
    settle(boot)
    boot.took(check, "follow", 0, chunks)
    check.show("error output", err)
    boot.leftovers(check)
    boot.finish(check)


def station(boot, chunks):
    """The others out, /media emptied; --station --wait 30 --label LINE with two sticks that go
    away after each file, at two ports of their own, the second plugged in once the first was
    programmed and back. Each time one comes back, the folders it left are there: it is mounted
    at the next LINEn, and followed there at its port; the first, back after its last file, is
    not taken again."""
    check = Check("label_station", "two boards at two ports, each followed from folder to "
                  "folder, neither taken twice")
    boot.sticks["follow"].remove()
    boot.job("wait_caught_up || exit; wait_unmounted /media/ || exit\n"
             "rmdir /media/* || say error a folder under /media not removed")
    sticks = [boot.stick("line_a", "LINE", GOES, port="7"),
              boot.stick("line_b", "LINE", GOES, port="8")]
    job = boot.machine.run(boot.hexsend(["--station", "--wait", "30", "--log", "log.csv",
                                         "--label", "LINE", "prog.hex"], station=True))
    work = boot.work()
    job.wait_for("start", 60)
    for count, stick in enumerate(sticks, 1):
        stick.plug()
        boot.job(f"wait_rows {work}/log.csv {count} || exit", 150)
        settle(boot)
        boot.job("wait_caught_up || exit")
    boot.job(f"echo q >{work}/in")
    job.wait_for("done", 60)
    status, out, err = boot.outcome(job)

    def board_lines(number, first):
        """Board NUMBER's lines: its arrival at LINE followed by FIRST (none for 0), back at the
        next folder after each file, and its end."""
        folders = [f"/media/LINE{n or ''}/" for n in range(first, first + len(chunks) + 1)]
        follows = "".join(follow(before, after) for before, after in zip(folders, folders[1:]))
        return (cases.arrived(folders[0], number) + follows
                + cases.board_ok(folders[0], number, len(chunks)))

    transcript = (cases.opened("prog.hex") + board_lines(1, 0) + board_lines(2, len(chunks) + 1)
                  + cases.station_end(2, 2))
    check.expect("status", status, 0)
    check.expect("transcript", cases.station_seconds(out), transcript)
    check.expect("error output", err, "Station : cartes LINE ; q puis Entree pour finir\n"
                 + cases.QUIT_TOLD)
    rows = cases.log_rows(job.file("log"))
    check.expect("log rows", [(row["lot"], row["destination"], row["resultat"]) for row in rows],
                 [("1", "/media/LINE/", "ok"), ("2", f"/media/LINE{len(chunks) + 1}/", "ok")])
    for stick in sticks:
        boot.took(check, stick.name, 0, chunks)
    boot.leftovers(check)
    boot.finish(check)


def run(suite, say):
    """The boot and its steps; the status of the whole (0: every step passed)."""
    started = time.monotonic()
    boot = Boot(suite, say)
    try:
        try:
            setup(boot)
            listing(boot)
            by_label(boot, suite.chunks("prog.hex"))
            late(boot, suite.chunks("one.hex"))
            followed(boot, suite.chunks("prog.hex"))
            station(boot, suite.chunks("prog.hex"))
        except GuestError as error:
            boot.failed.append("guest")
            say(f"FAIL {error}")
            for line in boot.machine.console().splitlines()[-40:]:
                say(f"     > {line}")
    finally:
        boot.close()
    say(f"labels: {'failed: ' + ' '.join(boot.failed) if boot.failed else 'every step passed'}"
        f" ({time.monotonic() - started:.0f} s)")
    return 1 if boot.failed else 0
