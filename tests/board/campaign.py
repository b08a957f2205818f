#!/usr/bin/env python3
"""A seeded random campaign over the simulated boards (tests/board/board), checking hexsend's word.

Each case draws a single run or a gang of 2 to 6 boards; each board its answer (kept, gone or
renamed), its drops off the bus, at most two faults and a file it refuses once; hexsend's options
drawn to fit the boards (fail files, --wait with boards plugged in late, a ready file, --retry,
--log, --check, --verbose, a progress option, --); the source (one in six broken) read from a file
or a pipe; each board's folder named plainly or with a blank, a quote or a dollar. One case in
three draws --serial: a field of a form (le, be, dec) and size drawn, at an address the source
holds (anywhere, across two records or two chunks, or in a broken source's broken record), its
numbers from the file the whole campaign shares (its first number below 1000, below 2^32 or just
below 2^64) or from one of the case's own that may run out, mostly with --log, and one time in
four a SIGTERM at a moment drawn. Several cases run at once. Skipped (status 77) on a machine
without /dev/fuse.

The oracle: what must hold after every case.
 1. hexsend ends within 30 s (nothing hangs), with status 0, 1 or 3; 3 only for --check of a
    broken source or a serial number in its broken record; ended by the signal only after a
    SIGTERM the case sent (which excuses it from rules 4's last part and 9; one that came before
    hexsend could take it leaves nothing written).
 2. Every line of its standard output is one hexsend prints in that run, naming a board of the
    run; after a single run failed no chunk is sent (but again after `Nouvel essai`); status 0
    ends with the empty line and no other status does; a single run's status 1 tells why.
 3. --check of a broken source: a file is refused whole (status 3, nothing sent); a stream as it
    is read (each chunk before the broken one sent; status 1, or 3 when it is the first).
 4. A gang's summary: one line per board, in the order given, `ok` or `echec au morceau M`
    (M at most the chunks), its count line true, nothing after it but the empty line of status 0;
    status 0 exactly when every board is ok.
 5. Status 0 only after the whole source was sent: a send per chunk, with --retry N at most N
    more per chunk.
 6. A board said to be programmed was sent a whole source; it took every chunk, a chunk again
    only with --retry and right after refusing it; its flash image is srec_cat's image of the
    source; the staged copy it keeps (or the ready file it makes) was removed after each file it
    took; at the end it is on the bus and lists DONE, no fail file, staged copy or ready file.
 7. No board is given a file after one it did not take (with --retry N, N more at most), nor more
    files than sends were told, nor any after --check refused the source; a board said to fail at
    chunk M took at most M files (M times N + 1 given, with --retry N).
 8. A board said to refuse (the fail file's line told) did refuse a file, and the line told is
    the reason it logged, a fail file's name, or the start of that chunk's first record (what it
    kept of a file whose write failed). A board that answered that way is on the bus at the end
    with no staged copy or ready file left.
 9. A board without a fault, sent a whole source with options that fit how it answers, is
    programmed: without --wait it stays on the bus; with --wait and a ready file it renames what
    it takes; with --wait alone it answers by the file's absence after going away and back (and
    its folder does not go before the copy's sync: within 5 ms of its leaving, or while hexsend
    told the copy failed). A board plugged in late is held to this only when it came up well
    within the --wait given (a loaded machine may mount it later).
10. Nothing is left under a board's mount point (written there while it was off the bus); each
    board ends on SIGTERM within 10 s, with status 0 and nothing on its standard error.
11. --log writes one row per board, in the order given, lot 1, its prefix and the source operand:
    ok only for a board said to be ok that holds the image, every chunk counted; otherwise
    `echec`, its chunk the summary's and the chunks taken one fewer; the retries those told; the
    source's SHA-256 (none for a stream that programmed no board, or for a run stopped before its
    first chunk); the journal's own form (CR LF, header, dates, seconds) as tests/e2e/run_log.py
    reads it. `interrompu` in place of `echec` only in a run the SIGTERM ended.
12. With --serial, a number is told of each board before the first chunk is sent, in the order
    of the boards, the numbers following each other; of every board there from the start, unless
    the numbers ran out (told only when a file of the case's own has fewer left than the boards;
    status 1, nothing sent, no number told) or the run was refused or stopped first. A number in
    the broken record: status 3, nothing sent, no number. The numbers fit the field. Every board
    that wrote a flash image holds srec_cat's image of the source with its own number at the
    address, in its form; --log's `serie` is the number told of the board (empty for none).
13. No number is told twice over the whole campaign (runs failed and stopped too). A file of the
    case's own holds, after the run, the number past those told in the base it was written in and
    its last number as written (as it was when none was told); the shared file's number never
    goes back and is past every number told; once every case ended it is the first number plus
    the numbers told (at least that, were a run killed).

Usage: campaign.py HEXSEND HEXGEN BOARD [--seed S] [--case I] [--runs N] [--jobs J] [--seconds T]
The flags default to CAMPAIGN_SEED (a new seed, printed), CAMPAIGN_CASE (one case of the seed, its
report shown even if it passed), CAMPAIGN_RUNS (200), CAMPAIGN_JOBS (4 per core) and
CAMPAIGN_SECONDS (no case started after that, 100). The last line is `N passed, M failed`.
"""
import argparse
import bisect
import concurrent.futures
import dataclasses
import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parent.parent / "examples" / "prog.hex"
READ_LOG = HERE.parent / "e2e" / "run_log.py"
RUN_LIMIT = 30  # s: the longest drawn case takes about 10 (4 chunks of 2 s, 2 s for a late board)
STOP_LIMIT = 10  # s for a board to end on SIGTERM
STOPPED = -signal.SIGTERM  # the status of a hexsend a stop ended (it ends by the signal)
# The sources, made once: name and how (hexgen's options, the example, or the example with its
# record N broken).
SOURCES = [("small", "--records 40"), ("full", "--records 1998"), ("spill", "--records 1999"),
           ("mixed", "--records 2500 --mixed"), ("example", "example"),
           ("wide", "--records 6400 --data-bytes 32 --crlf"), ("broken-first", "break:7"),
           ("broken-second", "break:2500"), ("broken-last", "break:4992")]
LARGEST = 2**64 - 1  # the largest serial number
FORMS = ("le", "be", "dec")


def capacity(form, size):
    """The largest number a field of that form and size holds."""
    return min(LARGEST, 10**size - 1 if form == "dec" else 2 ** (8 * size) - 1)


def smallest_size(form, number):
    """The fewest bytes of that form that hold the number."""
    return next(size for size in range(1, 21) if capacity(form, size) >= number)


def encoded(number, form, size):
    """The bytes a field holds for the number."""
    if form == "dec":
        return str(number).zfill(size).encode()
    return number.to_bytes(size, "little" if form == "le" else "big")


def read_numbers(path):
    """A file of numbers' line: its next number, whether it is written in hex, and what follows it
    (the last number allowed, as written); None for a file that can't be read or a line that is
    not one."""
    try:
        return parse_numbers(path.read_text())
    except OSError:
        return None


def parse_numbers(text):
    """The line of a file of numbers, as read_numbers tells it."""
    line = re.fullmatch(r"(0[xX][0-9A-Fa-f]+|[0-9]+)((?:[ \t]+[^ \t\r\n]+)?)\r?\n?", text)
    if not line:
        return None
    hexadecimal = line[1][:2].lower() == "0x"
    return int(line[1], 16 if hexadecimal else 10), hexadecimal, line[2]


def data_records(text):
    """The data records of an Intel HEX text: (line from 1, absolute address, bytes), after the
    extended segment and linear address records."""
    records, upper = [], 0
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if len(line) < 11:
            continue
        kind, count, address = line[7:9], int(line[1:3], 16), int(line[3:7], 16)
        if kind == "00":
            records.append((number, upper + address, count))
        elif kind in ("02", "04"):
            upper = int(line[9:13], 16) << (4 if kind == "02" else 16)
    return records


@dataclasses.dataclass
class Source:
    path: Path
    chunks: int  # of 2000 records
    largest: int  # records of its largest chunk
    size: int  # bytes hexsend writes of it: its records with LF ends
    image: Path | None  # srec_cat's image; None for a broken source
    broken: int  # the chunk holding the broken record, 0 for a whole source
    broken_line: int  # that record's line, 0 for a whole source
    data: list  # its data records, as data_records gives them
    held: list  # the ranges of addresses its data records fill: [first, past the last)

    def holds(self, address, size):
        """Whether the source holds every byte from the address on."""
        at = bisect.bisect_right(self.held, [address, LARGEST]) - 1
        return at >= 0 and self.held[at][0] <= address and address + size <= self.held[at][1]

    def chunk_start(self, chunk):
        """The first record of chunk `chunk` (from 1), without its line end."""
        lines = self.path.read_text().splitlines()
        index = 2000 * (chunk - 1)
        return lines[index].rstrip("\r") if index < len(lines) else ""


def make_sources(folder, hexgen):
    folder.mkdir()
    sources = []
    for name, how in SOURCES:
        path = folder / f"{name}.hex"
        broken = record = 0
        if how == "example":
            shutil.copyfile(EXAMPLE, path)
        elif how.startswith("break:"):
            record = int(how.removeprefix("break:"))
            lines = EXAMPLE.read_text().split("\n")
            line = lines[record - 1]
            lines[record - 1] = line[:9] + ("1" if line[9] == "0" else "0") + line[10:]
            path.write_text("\n".join(lines))
            broken = (record + 1999) // 2000
        else:
            with open(path, "wb") as out:
                subprocess.run([hexgen, *how.split()], stdout=out, check=True)
        data = path.read_bytes()
        records = sum(1 for line in data.split(b"\n") if line)
        image = None
        if not broken:
            image = path.with_suffix(".bin")
            subprocess.run(["srec_cat", path, "-Intel", "-offset", "-", "-minimum-addr", path,
                            "-Intel", "-o", image, "-Binary"], check=True)
        held = []
        records_of_data = data_records(data.decode())
        for _, first, count in sorted(records_of_data, key=lambda r: r[1]):
            if held and first <= held[-1][1]:
                held[-1][1] = max(held[-1][1], first + count)
            else:
                held.append([first, first + count])
        # (srec_cat's image starts at the lowest address: the campaign puts serial numbers in it.)
        if image and image.stat().st_size != held[-1][1] - held[0][0]:
            raise OSError(f"{image}: {image.stat().st_size} bytes, the records span "
                          f"{held[-1][1] - held[0][0]}")
        sources.append(Source(path, (records + 1999) // 2000, min(records, 2000),
                              len(data) - data.count(b"\r"), image, broken, record,
                              records_of_data, held))
    return sources


@dataclasses.dataclass
class Serial:
    """A case's --serial and its file of numbers: the campaign's, or the case's own (written
    before the run, with `left` numbers left in it)."""
    address: int
    size: int
    form: str
    file: Path
    own: bool
    text: str = ""  # the own file's line before the run
    left: int = 0
    hits_broken: bool = False  # the number lies in the source's broken record


@dataclasses.dataclass
class Board:
    answer: str  # keep, gone or rename
    detaches: bool  # goes away after a file
    options: list
    faulty: bool = False  # a fault may keep it from being programmed
    hasty: bool = False  # its folder goes within 5 ms of its leaving
    loses_folder: bool = False  # its folder goes while it is away
    late: int = 0  # ms after hexsend awaited it that it is plugged in; 0: at the start
    folder: str = ""
    prefix: str = ""
    # What the run made of it: its process, its files, when it came up, what hexsend said.
    process: subprocess.Popen | None = None
    files: Path | None = None
    came_up_late: bool = False
    copy_failed: bool = False  # told so
    verdict: object = None  # "ok", the chunk it failed at, or None
    refused: str | None = None  # the fail file's line or name told
    retried: int = 0
    number: int | None = None  # the serial number told for it


# Every process the campaign started that still runs, stopped if the campaign is.
live = set()
live_lock = threading.Lock()


def start(*args, **kwargs):
    process = subprocess.Popen(*args, **kwargs)
    with live_lock:
        live.add(process)
    return process


def ended(process):
    with live_lock:
        live.discard(process)


def is_mount(path):
    try:
        return os.path.ismount(path)
    except OSError:
        return False


class Case:
    """One case: drawn from its seed and number, run in its own folder, checked."""

    def __init__(self, campaign, index):
        self.campaign, self.index = campaign, index
        self.rng = random.Random(campaign.seed * 1_000_003 + index)
        self.dir = campaign.root / f"case-{index}"
        self.work = self.dir / "work"
        self.failures = []
        self.status, self.hung, self.sends = None, False, 0
        self.serial, self.run_out = None, False
        self.stop_ms, self.stopped = 0, False  # when to stop hexsend (0: never); whether it was
        self.unstarted = False
        self.mounted = []  # the boards, in the order they were mounted

    def fail(self, text):
        self.failures.append(f"    case {self.index}: {text}")

    def chance(self, n):
        return self.rng.randrange(n) == 0

    # The draw.

    def draw_kind(self):
        """A kind of board: how it answers a file, and its time away after each (0: stays)."""
        pick = self.rng.randrange(10)
        answer = "keep" if pick < 3 else "gone" if pick < 6 else "rename"
        return answer, 20 + self.rng.randrange(131) if self.chance(2) else 0

    def draw_board(self, kind):
        """A board of that kind: one in three with a fault, a few with two."""
        answer, detach_ms = kind
        src, rng, chance = self.source, self.rng, self.chance
        words = []
        if answer != "keep" or chance(2):  # (keep is the board's own answer: given or not)
            words += ["--answer", answer]
        if detach_ms:
            words += ["--detach-ms", str(detach_ms)]
        board = Board(answer, detach_ms > 0, words)
        if chance(4):
            words += ["--program-ms", str(10 + rng.randrange(91))]
        faults = (2 if chance(4) else 1) if chance(3) else 0
        drawn = set()
        for _ in range(faults):
            fault = rng.randrange(7)
            if fault in drawn:
                continue
            drawn.add(fault)
            if fault == 0:
                words += ["--stay-away-after", str(1 + rng.randrange(src.chunks))]
                board.faulty = board.detaches = True
            elif fault == 1:
                records = 1000 + rng.randrange(1000)
                # (A board that refused a file takes nothing more, and tells so of the files after
                # it only by renaming them: with --retry, one that keeps them or lets them go would
                # seem to take the chunk sent again. Such a board refuses nothing.)
                if self.retry and answer != "rename":
                    records = max(records, src.largest)
                words += ["--max-records", str(records)]
                board.faulty = board.faulty or records < src.largest
            elif fault == 2:
                words += ["--unplug-after", str(1 + rng.randrange(src.chunks))]
                board.faulty = True
            elif fault == 3:
                words += ["--no-space-after", str(rng.randrange(src.size))]
                board.faulty = True
            elif fault == 4:
                words += ["--eio-at", str(1 + rng.randrange(8))]
                board.faulty = True
            elif fault == 5:
                words += ["--read-only"]
                board.faulty = True
            else:  # Not a fault: its folder removed while it is away, as an automounter does.
                if not board.detaches:
                    words += ["--detach-ms", str(20 + rng.randrange(131))]
                board.detaches = board.loses_folder = True
                words += ["--remove-mount-point"]
                after = 0
                if not chance(3):
                    after = rng.randrange(101)
                    words += ["--remove-after-ms", str(after)]
                board.hasty = board.hasty or after < 5
        # The K-th file refused once, as a board asks for a file again: a fault but with --retry.
        if chance(5):
            words += ["--refuse-file", str(1 + rng.randrange(src.chunks))]
            board.faulty = board.faulty or not self.retry
        return board

    def draw(self):
        """The source, the boards (of one kind but in one gang in three), then hexsend's options
        in a random order, fitted to the boards: always the fail files they make (a refusal
        hexsend cannot see would make any status a lie), --wait mostly where every board answers
        by itself or goes away, a ready file mostly where every board renames what it took."""
        rng, chance, sources = self.rng, self.chance, self.campaign.sources
        self.retry = 1 + rng.randrange(3) if chance(3) else 0
        self.source = rng.choice([s for s in sources if s.image])
        # (A board that refused a broken record takes nothing more and tells nothing of the files
        # after it but by their rename: with --retry, the chunk sent again may seem taken.)
        if not self.retry and chance(6):
            self.source = rng.choice(sources)
        self.gang = chance(2)
        count = 2 + rng.randrange(5) if self.gang else 1
        kind = self.draw_kind()
        mixed = chance(3)
        self.boards = [self.draw_board(self.draw_kind() if mixed else kind) for _ in range(count)]
        renaming = sum(b.answer == "rename" for b in self.boards)
        # (A board answers by itself when it goes away, or by its ready file when it renames.)
        answering = sum(b.answer == "rename" or b.detaches for b in self.boards)
        groups = []
        self.wait_s = 0
        if (answering == count and not chance(5)) or (answering and chance(2)) or chance(5):
            self.wait_s = 2 if chance(5) else 1
            groups.append(["--wait" if chance(2) else "-w", str(self.wait_s)])
            for board in self.boards:
                if chance(7):
                    board.late = 30 + rng.randrange(271)
        self.fail_files = []
        if renaming < count:
            self.fail_files.append("FAIL.TXT")
        if renaming:
            self.fail_files.append("FIC1.ERR")
        if chance(4):
            self.fail_files.append("FIC1.NOT")
        for name in self.fail_files:
            groups.append(["--fail-file", name.lower() if chance(3) else name])
        self.ready_file = ""
        if (renaming == count and not chance(3)) or chance(20):
            self.ready_file = "fic1.rdy" if chance(3) else "FIC1.RDY"
            groups.append(["--ready-file", self.ready_file])
        self.check = chance(7)
        if self.check:
            groups.append(["--check"])
        if self.gang:
            groups.append(["--gang" if chance(2) else "-g"])
        if chance(7):
            groups.append(["--verbose"])
        if self.retry:
            groups.append(["--retry", str(self.retry)])
        self.logged = chance(4)
        if self.logged:
            groups.append(["--log", str(self.dir / "log.csv")])
        progress = rng.randrange(10)
        if progress < 2:
            groups.append([("--progress", "--no-progress")[progress]])
        self.draw_serial(groups)
        rng.shuffle(groups)
        self.args = [word for group in groups for word in group]
        if chance(5):
            self.args.append("--")
        self.stream = chance(6) and not self.serial  # (--serial reads a file)
        self.operand = "/dev/stdin" if self.stream else str(self.source.path)
        self.args.append(self.operand)
        # Each board's folder, named plainly or with a character the interpreter must be kept
        # from, and its prefix: as a folder, through ., by its full path or with a doubled /.
        for k, board in enumerate(self.boards):
            board.folder = {0: f"b {k}", 1: f"b'{k}", 2: f"b${k}"}.get(rng.randrange(10), f"b{k}")
            how = rng.randrange(10)
            board.prefix = {0: f"./{board.folder}/", 1: f"./{board.folder}/",
                            2: f"{self.work}/{board.folder}/",
                            3: f"{board.folder}//"}.get(how, f"{board.folder}/")
            self.args.append(board.prefix)

    def draw_serial(self, groups):
        """--serial in one case in three: a field of a form and size drawn, at an address the
        source holds (anywhere, across two records or across two chunks; in a broken source, one
        time in four in its broken record), numbered from the campaign's file of numbers or, one
        time in four, from a file of the case's own that may run out; --log mostly."""
        rng, chance, src, campaign = self.rng, self.chance, self.source, self.campaign
        if not chance(3):
            return
        form, own = rng.choice(FORMS), chance(4)
        widest = 20 if form == "dec" else 8
        count, file = len(self.boards), campaign.numbers
        if own:
            # Numbers for fewer boards than the run's, as many, or more: bounded by the last
            # number allowed, or by the field's room (with a last number past it, or none).
            size = 1 + rng.randrange(3 if form == "dec" else 2)
            left, room = rng.randrange(count + 2), capacity(form, size)
            spell = lambda n: f"0x{n:X}" if chance(2) else str(n)
            if chance(2):
                first = rng.randint(1, room - left + 1)
                last = f" {spell(first + left - 1)}"
            else:
                first = room - left + 1
                last = f" {spell(room + rng.randrange(1000))}" if chance(2) else ""
            number, file = spell(first), self.dir / "numbers"
        else:
            size = rng.randint(smallest_size(form, campaign.numbers_most), widest)
        address = self.draw_address(size)
        self.serial = Serial(address, size, form, file, own)
        if own:
            self.serial.text, self.serial.left = f"{number}{last}\n", left
            file.write_text(self.serial.text)
        if src.broken_line:
            _, first_byte, length = next(r for r in src.data if r[0] == src.broken_line)
            self.serial.hits_broken = address < first_byte + length and first_byte < address + size
        spelt = str(address)
        if chance(2):
            spelt = hex(address).upper().replace("X", "xX"[rng.randrange(2)])
        if form != "le" or size != 4 or chance(2):
            spelt += f",{size}" + (f",{form}" if form != "le" or chance(2) else "")
        groups += [["--serial", spelt], ["--serial-file", str(file)]]
        if not self.logged and not chance(3):
            self.logged = True
            groups.append(["--log", str(self.dir / "log.csv")])
        if chance(4):  # Stopped by SIGTERM at a moment drawn, if it has not ended by then: one
            # time in two within 100 ms, about when the numbers are reserved.
            self.stop_ms = 1 + rng.randrange(100 if chance(2) else 1500)

    def draw_address(self, size):
        """An address from which the source holds `size` bytes (see draw_serial)."""
        rng, src = self.rng, self.source
        records = sorted(src.data, key=lambda r: r[1])
        ends = [(i, r) for i, r in enumerate(records[:-1]) if r[1] + r[2] == records[i + 1][1]]
        chunk_of = lambda record: (record[0] + 1999) // 2000
        across_chunks = [r for i, r in ends if chunk_of(r) != chunk_of(records[i + 1])]
        place = rng.randrange(4)
        for _ in range(100):
            if src.broken_line and place == 0:
                record = next(r for r in records if r[0] == src.broken_line)
            elif place == 1 and across_chunks:
                record = rng.choice(across_chunks)
            else:
                record = rng.choice([r for _, r in ends] if place == 2 and ends else records)
            _, first, length = record
            if place in (1, 2) and size > 1:
                address = first + length - 1 - rng.randrange(size - 1)  # (its last bytes)
            else:
                address = first + rng.randrange(length) - rng.randrange(size)
            if src.holds(address, size):
                return address
        raise ValueError(f"no {size} bytes held in {src.path}")

    def must_be_programmed(self, board):
        """No fault, a whole source, and hexsend's options fit how the board answers."""
        if (board.faulty or not self.source.image or board.came_up_late or self.run_out
                or self.stopped):
            return False
        if not self.wait_s:
            return not board.detaches
        if self.ready_file:
            return board.answer == "rename"
        # Without a ready file, the file's absence is an answer only from a board seen away and
        # back since the copy: one that stays on the bus never answers. A board whose folder goes
        # before the copy's sync ran (within a few ms of its leaving, or later on a loaded
        # machine) fails that sync; the file's absence when it comes back can't tell that from a
        # copy that failed, so such a board may be given up.
        lost = board.hasty or (board.loses_folder and board.copy_failed)
        return board.answer != "keep" and board.detaches and not lost

    def draw_text(self):
        """What the case drew, to run it by hand."""
        c = self.campaign
        programs = shlex.join((c.hexsend, c.hexgen, c.board))
        lines = [f"    case {self.index} of seed {c.seed}, replayed by: {shlex.quote(__file__)} "
                 f"--seed {c.seed} --case {self.index} {programs}"]
        for k, board in enumerate(self.boards):
            when = (f" (folder made and mounted {board.late} ms after hexsend awaited it)"
                    if board.late else "")
            lines.append(f"    b{k}/: board --image IMAGE --log LOG {shlex.join(board.options)} "
                         f"{shlex.quote(board.folder)}{when}")
        pipe = f"cat {self.source.path} | " if self.stream else ""
        if self.serial and self.serial.own:
            lines.append(f"    {self.serial.file} held {self.serial.text!r}")
        elif self.serial:
            lines.append(f"    {self.serial.file}: the campaign's file of numbers, which its "
                         f"cases share (it held {self.campaign.numbers_first} at the start)")
        stop = f" (SIGTERM {self.stop_ms} ms after it started)" if self.stop_ms else ""
        lines.append(f"    in {self.work}: {pipe}hexsend {shlex.join(self.args)}{stop}")
        return lines

    # The run.

    def mount(self, board):
        """Mounts the board on its folder, its files in the case's folder (board-N for the Nth
        after the first); false if it does not come up within 10 s."""
        n = len(self.mounted)
        board.files = self.dir / f"board-{n}" if n else self.dir
        mount_point = self.work / board.folder
        mount_point.mkdir(parents=True, exist_ok=True)
        board.files.mkdir(parents=True, exist_ok=True)
        log = board.files / "board.log"
        log.write_bytes(b"")
        with open(board.files / "board.err", "wb") as err:
            board.process = start([self.campaign.board, "--image", board.files / "image.bin",
                                   "--log", log, *board.options, mount_point],
                                  stdout=subprocess.DEVNULL, stderr=err)
        self.mounted.append(board)
        # (A board plugged in late may take its files and leave for good between two looks.)
        for _ in range(500):
            if is_mount(mount_point) or log.stat().st_size:
                return True
            if board.process.poll() is not None:
                break
            time.sleep(0.02)
        self.fail(f"b{self.boards.index(board)}/ did not mount: "
                  f"{(board.files / 'board.err').read_text(errors='replace')}")
        return False

    @staticmethod
    def awaits(process):
        """Waits (5 s at most) until hexsend sleeps between two looks at the boards it awaits:
        it has then looked at every board's folder, so that a board plugged in now is plugged in
        after the start. False if hexsend ended first or never slept."""
        for _ in range(1000):
            try:
                wchan = Path(f"/proc/{process.pid}/wchan").read_text()
                # (Where the kernel hides wchan, the system call it sleeps in: poll, or
                # clock_nanosleep or nanosleep, on x86-64.)
                call = Path(f"/proc/{process.pid}/syscall").read_text().split(" ", 1)[0]
            except OSError:
                wchan = call = ""
            if "nanosleep" in wchan or "poll" in wchan or call in ("7", "230", "35"):
                return True
            if process.poll() is not None:
                return False
            time.sleep(0.005)
        return False

    def run(self):
        """Runs hexsend in the case's working folder with the boards plugged in at the start
        mounted first, and each one plugged in late mounted once its time after hexsend first
        awaited has come. Sets the status (None if hexsend did not run)."""
        for board in self.boards:
            if not board.late and not self.mount(board):
                return
        feed = None
        if self.stream:
            feed = start(["cat", self.source.path], stdout=subprocess.PIPE)
        with open(self.dir / "out", "wb") as out, open(self.dir / "err", "wb") as err:
            hexsend = start([self.campaign.hexsend, *self.args], cwd=self.work, stdout=out,
                            stderr=err, stdin=feed.stdout if feed else subprocess.DEVNULL,
                            process_group=0)
        began = time.monotonic()
        if feed:
            feed.stdout.close()
        stopper = None
        if self.stop_ms:
            def stop():
                if hexsend.poll() is None:
                    self.stopped = True
                    hexsend.send_signal(signal.SIGTERM)
            stopper = threading.Timer(self.stop_ms / 1000, stop)
            stopper.start()
        late = sorted((b for b in self.boards if b.late), key=lambda b: b.late)
        if late:
            self.awaits(hexsend)
            awaited = time.monotonic()
            for board in late:
                time.sleep(max(0.0, awaited + board.late / 1000 - time.monotonic()))
                if not self.mount(board):
                    break
                board.came_up_late = time.monotonic() - began > self.wait_s - 0.25
        try:
            self.status = hexsend.wait(max(0.0, began + RUN_LIMIT - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.hung = True
            os.killpg(hexsend.pid, signal.SIGTERM)
            try:
                hexsend.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(hexsend.pid, signal.SIGKILL)
            self.status = hexsend.wait()
        if stopper:
            stopper.cancel()
            stopper.join()
        ended(hexsend)
        if feed:
            try:
                feed.wait(5)
            except subprocess.TimeoutExpired:
                feed.kill()
                feed.wait()
            ended(feed)

    def stop_boards(self):
        """Stops the boards (each ends by itself on SIGTERM, mounted or away) and checks that the
        folders they were mounted on, if there, are empty: nothing was written there while a
        board was off the bus."""
        for board in self.mounted:
            board.process.send_signal(signal.SIGTERM)
        for board in self.mounted:
            where = self.work / board.folder
            try:
                status = board.process.wait(STOP_LIMIT)
            except subprocess.TimeoutExpired:
                self.fail(f"the board on {where} did not end within {STOP_LIMIT} s of SIGTERM")
                board.process.kill()
                status = board.process.wait()
                subprocess.run(["fusermount3", "-u", "-z", where], stderr=subprocess.DEVNULL)
            ended(board.process)
            if status:
                self.fail(f"the board on {where} ended with status {status}")
            said = (board.files / "board.err").read_bytes()
            if said:
                self.fail(f"the board on {where} said: {said[:300].decode(errors='replace')}")
        for k, board in enumerate(self.boards):
            left = self.listing(board)
            if left:
                self.fail(f"b{k}/ holds {' '.join(left)} under the board's mount")

    def listing(self, board):
        try:
            return sorted(os.listdir(self.work / board.folder))
        except OSError:
            return []

    # The checks.

    def board_named(self, prefix):
        return any(b.prefix == prefix for b in self.boards)

    def copy_failed(self, prefix):
        """Marks the copy to the board of that prefix told to have failed; false if none is."""
        for board in self.boards:
            if board.prefix == prefix:
                board.copy_failed = True
        return self.board_named(prefix)

    def told_retry(self, who):
        """Counts a retry told of a board (its prefix in a gang, "" in a single run); false if it
        names no board of the run."""
        for board in self.boards:
            if who == (board.prefix if self.gang else ""):
                board.retried += 1
                return True
        return False

    def told_refusal(self, text):
        """Keeps what hexsend told of a board's fail file ("PREFIX : LINE" in a gang, ": LINE"
        in a single run); false if it names no board of the run."""
        for board in self.boards:
            head = f"{board.prefix} : " if self.gang else ": "
            if text.startswith(head):
                if board.refused is None:
                    board.refused = text.removeprefix(head)
                return True
        return False

    def told_number(self, line):
        """Keeps the serial number told of a board ("Numero de serie : N" in a single run,
        "Numero de serie N : PREFIX" in a gang); false if it names no board of the run, one told
        a number already, or comes after a chunk was sent."""
        if self.gang:
            told = re.fullmatch(r"Numero de serie (0|[1-9][0-9]*) : (.*)", line)
            boards = [b for b in self.boards if told and b.prefix == told[2]]
        else:
            told = re.fullmatch(r"Numero de serie : (0|[1-9][0-9]*)", line)
            boards = self.boards
        if not (self.serial and told and boards) or self.sends or boards[0].number is not None:
            return False
        boards[0].number = int(told[1])
        return True

    def known_line(self, i, line):
        """Whether line i is one that hexsend prints in this run (rules 2 and 4)."""
        if line == "envoi de fichier":
            self.sends += 1
            return True
        if line.startswith("Numero de serie "):
            return self.told_number(line)
        if self.serial and line == f"Plus de numero de serie dans {self.serial.file}":
            self.run_out = True
            return self.serial.own and not self.sends
        if line == "Echec de l'envoi, transfert interrompu" and not self.gang:
            self.boards[0].copy_failed = True
        if line in (f"Ouverture de {self.operand} reussie", "attente fin de transfert",
                    "effacement de fichier", "", "Echec de l'envoi, transfert interrompu",
                    "Transfert interrompu"):
            return True
        if line.startswith("Echec signale par la carte "):
            return self.told_refusal(line.removeprefix("Echec signale par la carte "))
        retry = re.fullmatch(r"Nouvel essai ([1-9][0-9]*)/([0-9]+)( : (.*))?", line)
        if retry:
            return (self.retry > 0 and retry[2] == str(self.retry)
                    and int(retry[1]) <= self.retry and self.told_retry(retry[4] or ""))
        for head in (f"La carte n'a pas repondu en {self.wait_s} s : ",
                     "La destination a disparu : "):
            if line.startswith(head):
                return self.board_named(line.removeprefix(head))
        if line.startswith("Echec de l'envoi vers "):
            return self.gang and self.copy_failed(line.removeprefix("Echec de l'envoi vers "))
        if re.fullmatch(f"Bilan : .* cartes? sur {len(self.boards)} programmees?", line):
            if not self.gang or self.summary_at >= 0:
                return False
            self.summary_at = i
            return True
        if re.fullmatch(r"Enregistrement invalide ligne [0-9].* : .+", line):
            return self.check or bool(self.serial and self.serial.hits_broken)
        return 0 <= self.summary_at and i <= self.summary_at + len(self.boards)

    def sent_whole(self):
        """Whether the sends told are the whole source's (rule 5)."""
        chunks = self.source.chunks
        most = chunks * (self.retry + 1)
        return self.sends == chunks or (self.retry and chunks < self.sends <= most)

    def read_transcript(self):
        """Reads hexsend's standard output: how many chunks it sent, what it said of each board,
        the status and the summary against each other (rules 1 to 5)."""
        text = (self.dir / "out").read_bytes().decode(errors="replace")
        lines = text.split("\n")
        if lines[-1] == "":
            lines.pop()
        self.summary_at, failure = -1, None
        if self.stopped and self.status == STOPPED and not text:
            self.unstarted = True  # (stopped before it could take the signal: it did nothing)
            return
        for i, line in enumerate(lines):
            if self.retry and line.startswith("Nouvel essai "):
                failure = None  # (a single run goes on after a failure it sends again for)
            if not self.gang and failure and line == "envoi de fichier":
                self.fail(f"a chunk sent after the run failed: {failure}")
            if re.match("Echec|La carte|La destination|Transfert", line) and not failure:
                failure = line
            if not self.known_line(i, line):
                self.fail(f"line {i + 1} is none that hexsend prints here: {line}")
        status, chunks, summary_at = self.status, self.source.chunks, self.summary_at
        if self.hung:
            self.fail(f"hexsend did not end within {RUN_LIMIT} s")
        elif status not in (0, 1, 3) and not (self.stopped and status == STOPPED):
            self.fail(f"exit status {status}" if status > 0 else f"ended by signal {-status}")
        if not lines:
            self.fail("nothing on standard output")
        elif status == 0 and lines[-1]:
            self.fail("status 0 without the empty line at the end")
        elif status != 0 and not lines[-1]:
            self.fail(f"status {status} after the empty line of a whole run")
        broken = self.source.broken
        if self.check and broken:
            if (status != (1 if self.stream and broken > 1 else 3)
                    and not (self.stopped and status == STOPPED)):
                self.fail(f"--check of a source broken in chunk {broken}: status {status}")
            if self.sends > (broken - 1 if self.stream else 0):
                self.fail(f"--check of a source broken in chunk {broken}: {self.sends} chunks sent")
        elif status == 3 and not (self.serial and self.serial.hits_broken):
            self.fail("status 3 for a whole source")
        if status == 0 and not self.sent_whole():
            self.fail(f"status 0 after {self.sends} chunks sent of {chunks}")
        if not self.gang:
            if status == 0:
                self.boards[0].verdict = "ok"
            why = (r"Echec|disparu|repondu|interrompu|Enregistrement invalide|Pas d'enregistrement"
                   r"|Plus de numero de serie")
            if status == 1 and not re.search(why, text):
                self.fail("status 1 without a word of why")
            return
        if status == 3:
            return
        if summary_at < 0:
            self.fail("no summary")
            return
        # The summary: a line per board, in the order given, then the empty line if all are ok.
        programmed = 0
        for k, board in enumerate(self.boards):
            line = lines[summary_at + 1 + k] if summary_at + 1 + k < len(lines) else ""
            failed = re.fullmatch(re.escape(f"{board.prefix} : echec au morceau ") + "([0-9]+)",
                                  line)
            if line == f"{board.prefix} : ok":
                board.verdict = "ok"
                programmed += 1
            elif failed and int(failed[1]) <= chunks:
                board.verdict = int(failed[1])
            else:
                self.fail(f"the summary's line for b{k}/: {line}")
        count = len(self.boards)
        s = "s" if programmed > 1 else ""
        if lines[summary_at] != f"Bilan : {programmed} carte{s} sur {count} programmee{s}":
            self.fail(f"the summary says {lines[summary_at]}, its lines {programmed} ok of {count}")
        if summary_at + count + 1 + (status == 0) != len(lines):
            self.fail("lines after the summary")
        if (status == 0) != (programmed == count) and status != STOPPED:
            self.fail(f"status {status} with {programmed} boards of {count} ok")

    def check_numbers(self):
        """The serial numbers told against the run (rule 12)."""
        serial, status = self.serial, self.status
        numbers = [b.number for b in self.boards if b.number is not None]
        refused = (3, STOPPED) if self.stopped else (3,)
        if serial.hits_broken and (status not in refused or self.sends):
            self.fail(f"the number in the broken record: status {status}, {self.sends} chunks sent")
        if status == 3 and numbers:
            self.fail(f"numbers told in a run refused with status 3: {numbers}")
        ends = (1, STOPPED) if self.stopped else (1,)
        if self.run_out and (numbers or self.sends or status not in ends):
            self.fail(f"the numbers ran out: status {status}, {self.sends} chunks sent, numbers "
                      f"told {numbers}")
        if numbers and numbers != list(range(numbers[0], numbers[0] + len(numbers))):
            self.fail(f"the numbers told do not follow each other in the boards' order: {numbers}")
        if numbers and numbers[-1] > capacity(serial.form, serial.size):
            self.fail(f"{numbers[-1]} told, a field of {serial.size} bytes {serial.form} can't "
                      "hold it")
        if serial.own:
            first = parse_numbers(serial.text)[0]
            if numbers and (numbers[0] != first or len(numbers) > serial.left):
                self.fail(f"numbers {numbers} told from a file holding {serial.text!r}")
            if (status != 3 and not self.hung and not self.stopped
                    and not any(b.late for b in self.boards)
                    and self.run_out != (serial.left < len(self.boards))):
                self.fail(f"{serial.left} numbers left for {len(self.boards)} boards, and their "
                          f"running out {'told' if self.run_out else 'not told'}")
        if status == 3 or self.run_out or self.hung or self.stopped:
            return
        for k, board in enumerate(self.boards):
            if not board.late and board.number is None:
                self.fail(f"b{k}/ was there from the start, it was told no number")

    def check_file_of_numbers(self):
        """What the file of numbers holds after the run (rule 13): no number the run told was
        given before in the campaign; a file of the case's own holds the number past those told
        (as it was if none), the campaign's a number past them that never goes back."""
        serial, campaign = self.serial, self.campaign
        told = [(k, b.number) for k, b in enumerate(self.boards) if b.number is not None]
        with campaign.numbers_lock:
            for k, number in told:
                who = campaign.given.setdefault((serial.file, number), f"case {self.index} b{k}/")
                if who != f"case {self.index} b{k}/":
                    self.fail(f"serial number {number} told for b{k}/, and before for {who}")
            after = read_numbers(serial.file)
            if serial.own:
                first, hexadecimal, last = parse_numbers(serial.text)
                held = serial.file.read_text(errors="replace")
                if (told and after != (first + len(told), hexadecimal, last)
                        or not told and held != serial.text):
                    self.fail(f"the file of numbers held {serial.text!r}, {len(told)} numbers "
                              f"told, it holds {held!r}")
                return
            if after is None or after[1:] != campaign.numbers_line[1:]:
                self.fail(f"the file of numbers holds {serial.file.read_text(errors='replace')!r}")
                return
            if after[0] < campaign.numbers_seen:
                self.fail(f"the file of numbers went back from {campaign.numbers_seen} to "
                          f"{after[0]}")
            campaign.numbers_seen = max(campaign.numbers_seen, after[0])
            if told and after[0] <= max(n for _, n in told):
                self.fail(f"the file of numbers holds {after[0]}, after {told[-1][1]} was told")
            campaign.numbers_lost = campaign.numbers_lost or self.hung

    def image_of(self, board):
        """The image a programmed board holds: the source's, with the board's serial number put
        in (None for a board of a --serial run told none)."""
        image, serial = self.source.image.read_bytes(), self.serial
        if not serial:
            return image
        if board.number is None or board.number > capacity(serial.form, serial.size):
            return None
        at = serial.address - self.source.held[0][0]
        return (image[:at] + encoded(board.number, serial.form, serial.size)
                + image[at + serial.size:])

    def told_of(self, text, logged, chunk):
        """Whether the line told of a fail file fits a file of that chunk the board did not take,
        of which it logged that line: a fail file's name, the reason it refused it for, or the
        first line of what it kept of it (renamed, after a write that failed)."""
        if any(text.lower() == name.lower() for name in self.fail_files):
            return True
        if logged.endswith(f" refused: {text}"):
            return True
        return logged.endswith(" write-failed") and self.source.chunk_start(chunk).startswith(text)

    def check_board(self, k, board):
        """The board (stopped) against what hexsend said of it (rules 6 to 9)."""
        retry, src, verdict = self.retry, self.source, board.verdict
        # What hexsend removes after each file the board took: the staged copy a board keeps, or
        # the ready file it was told of (which a board that renames makes).
        remove = ("fic1.hex" if board.answer == "keep" else
                  "FIC1.RDY" if board.answer == "rename" and self.ready_file else "")
        takes = taken = streak = 0
        removed, unremoved, bad = True, [], []  # bad: each file not taken, and its chunk
        for line in (board.files / "board.log").read_text(errors="replace").splitlines():
            if remove and line == f"delete {remove}":
                removed = True
            if not line.startswith("take "):
                continue
            takes += 1
            # (With --retry, a chunk not taken is sent again, as many times at most.)
            if bad and not (retry and streak <= retry):
                self.fail(f"b{k}/ was given a file after the one it did not take "
                          f"(file {bad[0][2]}): {line}")
            if not removed:
                unremoved.append(takes - 1)
            words = line.split()
            if len(words) > 4 and words[4] in ("ok", "done"):
                taken, streak, removed = taken + 1, 0, False
            else:
                bad.append((line, taken + 1, takes))
                streak, removed = streak + 1, True
        if not removed:
            unremoved.append(takes)
        if takes > self.sends:
            self.fail(f"b{k}/ took {takes} files, {self.sends} chunks were sent")
        if (self.status == 3 or self.run_out) and takes:
            self.fail(f"b{k}/ took {takes} files in a run refused before the first chunk")
        if verdict == "ok":
            if not src.image:
                self.fail(f"b{k}/ said to be programmed with a broken source")
            if bad and not (retry and streak == 0):
                self.fail(f"b{k}/ said to be programmed, it did not take file {bad[0][2]}")
            if taken != src.chunks or (not retry and takes != taken):
                self.fail(f"b{k}/ said to be programmed, it took {taken} files of {src.chunks} "
                          f"({takes} given)")
            if remove and unremoved:
                self.fail(f"b{k}/ said to be programmed, {remove} was not removed after file "
                          + " ".join(map(str, unremoved)))
            image = board.files / "image.bin"
            if src.image and not image.exists():
                self.fail(f"b{k}/ said to be programmed, it wrote no flash image")
            elif src.image and image.read_bytes() != self.image_of(board):
                self.fail(f"b{k}/ said to be programmed, its flash image differs from the source's"
                          + (f" with its number {board.number}" if self.serial else ""))
        elif self.serial and src.image and (board.files / "image.bin").exists():
            # (A board may take the end record and be failed by what follows: its answer.)
            if (board.files / "image.bin").read_bytes() != self.image_of(board):
                self.fail(f"b{k}/ programmed an image that is not the source's with its number "
                          f"{board.number}")
        if verdict not in (None, "ok") and (taken > verdict or takes > verdict * (retry + 1)):
            self.fail(f"b{k}/ failed at chunk {verdict} but took {taken} files ({takes} given)")
        if board.refused is not None:
            if not bad:
                self.fail(f"b{k}/ said to refuse a file, it took every file it was given")
            elif not any(self.told_of(board.refused, line, chunk) for line, chunk, _ in bad):
                self.fail(f'b{k}/ logged "{bad[0][0]}", told: {board.refused}')
        if self.must_be_programmed(board) and verdict != "ok":
            self.fail(f"b{k}/ has no fault and the options fit it, it was not programmed")

    def check_answered_listing(self, k, board):
        """What a board lists once it answered (said to be programmed or to refuse): never the
        staged copy, nor a ready file hexsend was told to remove; one programmed shows DONE and
        no fail file. It must be on the bus: it was when it answered, and no file went to it
        after (rules 6 and 8)."""
        if board.verdict != "ok" and (board.refused is None or board.retried):
            return
        for _ in range(100):
            if is_mount(self.work / board.folder):
                break
            time.sleep(0.05)
        else:
            self.fail(f"b{k}/ answered, but is off the bus at the end")
            return
        listing = self.listing(board)
        names = [name.lower() for name in listing]
        shown = " ".join(listing)
        if "fic1.hex" in names:
            self.fail(f"b{k}/ answered, it still holds the staged copy: {shown}")
        if self.ready_file and self.ready_file.lower() in names:
            self.fail(f"b{k}/ still holds the ready file: {shown}")
        if board.verdict == "ok" and ("DONE" not in listing or "fail.txt" in names
                                      or "fic1.err" in names):
            self.fail(f"b{k}/ said to be programmed lists: {shown}")

    def check_log(self, started_at):
        """--log's rows, read back by Python's CSV reader, against the run (rule 11)."""
        journal = self.dir / "log.csv"
        if not journal.exists():
            self.fail("--log wrote no journal")
            return
        read = subprocess.run([sys.executable, READ_LOG, journal, str(started_at),
                               str(int(time.time()))], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, check=False)
        rows, boards, src = read.stdout.splitlines(), self.boards, self.source
        if len(rows) != len(boards):
            self.fail(f"--log: {len(rows)} rows for {len(boards)} boards: {' '.join(rows)}")
        sha = hashlib.sha256(src.path.read_bytes()).hexdigest()
        any_ok = any(b.verdict == "ok" for b in boards)
        for k, (board, row) in enumerate(zip(boards, rows)):
            fields = row.split("|")
            lot, dest, result, chunk, took, retries, operand, row_sha, *serie = fields + [""] * 8
            number = "" if board.number is None else str(board.number)
            if len(fields) != 8 + bool(self.serial) or self.serial and serie[0] != number:
                self.fail(f"--log's row for b{k}/: {row}, its number {number or 'none'}")
            verdict = board.verdict
            if (lot, dest, operand) != ("1", board.prefix, self.operand):
                self.fail(f"--log's row for b{k}/: {row}")
            if result == "ok":
                if verdict != "ok":
                    self.fail(f"--log says b{k}/ ok, hexsend did not: {row}")
                image = board.files / "image.bin" if board.files else None
                if not (src.image and image and image.exists()
                        and image.read_bytes() == self.image_of(board)):
                    self.fail(f"--log says b{k}/ ok, it does not hold the image")
                if chunk or took != str(src.chunks):
                    self.fail(f"--log's row for b{k}/ ok: {row}")
            else:
                # (`interrompu` for a board a stop ended.)
                stop = "interrompu" if self.status == STOPPED else "echec"
                if result not in ("echec", stop) or verdict == "ok":
                    self.fail(f"--log's row for b{k}/: {row}, its verdict {verdict or 'none'}")
                if self.gang and chunk != str(verdict):
                    self.fail(f"--log says b{k}/ failed at chunk {chunk}, the summary "
                              f"{verdict or 'none'}")
                if not (chunk.isdigit() and took == str(max(int(chunk) - 1, 0))):
                    self.fail(f"--log's row for b{k}/: {row}")
            if retries != str(board.retried):
                self.fail(f"--log says b{k}/ was retried {retries} times, {board.retried} told")
            # (None either for a run stopped in its checks before the first chunk: a check
            # stopped halfway is not followed by a read of the whole source.)
            unread = (self.stream and not any_ok) or (self.status == STOPPED and not self.sends)
            if row_sha != sha and not (unread and not row_sha):
                self.fail(f"--log's sha256 for b{k}/: {row_sha}")

    def report(self):
        """The draw, the transcript and the boards' logs, for a case that failed or was asked."""
        lines = self.failures + self.draw_text()
        lines.append(f"    status {self.status}; standard output:")
        out = self.dir / "out"
        if out.exists():
            lines += ["      " + l for l in out.read_text(errors="replace").splitlines()[:40]]
        for k, board in enumerate(self.boards):
            if board.files:
                lines.append(f"    b{k}/'s log ({board.folder}):")
                log = (board.files / "board.log").read_text(errors="replace").splitlines()
                lines += ["      " + l for l in log[:30]]
        return "\n".join(lines)

    def play(self):
        """Draws, runs and checks the case: its tally, whether it passed and its report (None
        when it passed and was not asked for)."""
        self.work.mkdir(parents=True)
        self.draw()
        started_at = int(time.time())
        try:
            self.run()
            if self.status is not None:
                self.read_transcript()
                if self.serial:
                    self.check_numbers()
                for k, board in enumerate(self.boards):
                    self.check_answered_listing(k, board)
        finally:
            self.stop_boards()
        if self.status is not None:
            for k, board in enumerate(self.boards):
                if board.files:
                    self.check_board(k, board)
            # (An image refused by --check before anything is sent: see the production suite.)
            if self.logged and self.status != 3 and not self.unstarted:
                self.check_log(started_at)
            if self.serial:
                self.check_file_of_numbers()
        ok = [b for b in self.boards if b.verdict == "ok"]
        tally = (self.gang, len(self.boards), self.status, len(ok), self.wait_s > 0, self.stream,
                 self.retry > 0, self.logged, sum(b.retried > 0 for b in ok),
                 self.serial is not None, sum(b.number is not None for b in self.boards),
                 self.run_out, self.stopped)
        if not self.failures and self.campaign.case is None:
            shutil.rmtree(self.dir, ignore_errors=True)
            return tally, True, None
        return tally, not self.failures, self.report()


class Campaign:
    def __init__(self, options):
        self.hexsend, self.hexgen, self.board = (os.path.realpath(p) for p in
                                                 (options.hexsend, options.hexgen, options.board))
        self.seed, self.case = options.seed, options.case
        self.root = Path(tempfile.mkdtemp(prefix="campaign-"))
        self.make_numbers(options.runs)

    def make_numbers(self, runs):
        """The file of numbers the cases share: its first number drawn from the seed (below 1000,
        below 2^32, or just below 2^64 with the last number allowed 2^64 - 1), written in decimal
        or in hex. numbers_most is the largest number the campaign may give (6 boards a case)."""
        rng = random.Random(f"numbers {self.seed}")
        kind, bound = rng.randrange(3), 6 * runs
        first = (rng.randrange(1000), rng.randrange(2**32),
                 LARGEST + 1 - bound - rng.randrange(1000))[kind]
        text = f"0x{first:X}" if rng.randrange(2) else str(first)
        if kind == 2:
            text += " 0xFFFFFFFFFFFFFFFF" if rng.randrange(2) else f" {LARGEST}"
        self.numbers, self.numbers_first = self.root / "numbers", first
        self.numbers_most = first + bound - 1
        self.numbers.write_text(text + "\n")
        self.numbers_line = parse_numbers(text)
        self.numbers_seen, self.numbers_lost = first, False
        self.given = {}  # (file of numbers, number): the board told it, as "case I bK/"
        self.numbers_lock = threading.Lock()

    def check_numbers(self):
        """The shared file of numbers once every case ended (rule 13): its next number just past
        the numbers given from it (past them when a run was killed, which may lose some); None,
        or what is wrong."""
        given = [n for file, n in self.given if file == self.numbers]
        after = read_numbers(self.numbers)
        want = self.numbers_first + len(given)
        if after is None or after[1:] != self.numbers_line[1:]:
            held = self.numbers.read_text(errors="replace") if self.numbers.exists() else "nothing"
            return f"{self.numbers} holds {held!r}"
        if after[0] < want or (after[0] > want and not self.numbers_lost):
            return (f"{self.numbers}'s next number is {after[0]} after {len(given)} numbers given "
                    f"from {self.numbers_first}")
        if given and min(given) < self.numbers_first:
            return f"{min(given)} given, the numbers started at {self.numbers_first}"
        return None

    def play_case(self, index):
        case = Case(self, index)
        try:
            return case.play()
        except Exception as error:  # the campaign's own fault: the case fails with it
            case.fail(f"the campaign failed: {error!r}")
            return None, False, case.report()

    def cleanup(self):
        """Stops what still runs, unmounts every board left under the root and removes it."""
        with live_lock:
            for process in live:
                process.kill()
        with open("/proc/mounts") as mounts:
            for line in mounts:
                point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[1])
                if point.startswith(f"{self.root}/"):
                    subprocess.run(["fusermount3", "-u", "-z", point], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)


def summary(tallies):
    """The tally of the cases run: what they drew and how they ended."""
    runs = [t for t in tallies if t]
    column = lambda i: sum(t[i] for t in runs)
    statuses = [t[2] for t in runs]
    return (f"{len(runs)} runs ({column(0)} gang, {column(4)} with --wait, {column(5)} from a "
            f"pipe, {column(6)} with --retry, {column(7)} with --log, {column(9)} with --serial, "
            f"{column(11)} of them out of numbers, {column(12)} stopped), {column(1)} boards "
            f"({column(3)} programmed, {column(8)} of them after a retry, {column(10)} numbered); "
            f"status 0: {statuses.count(0)}, 1: {statuses.count(1)}, 3: {statuses.count(3)}, "
            f"by SIGTERM: {statuses.count(STOPPED)}")


def parse_options():
    env = os.environ.get
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("hexsend")
    parser.add_argument("hexgen")
    parser.add_argument("board")
    parser.add_argument("--seed", type=int, default=env("CAMPAIGN_SEED"))
    parser.add_argument("--case", type=int, default=env("CAMPAIGN_CASE"))
    parser.add_argument("--runs", type=int, default=env("CAMPAIGN_RUNS", "200"))
    parser.add_argument("--jobs", type=int,
                        default=env("CAMPAIGN_JOBS", str(4 * len(os.sched_getaffinity(0)))))
    parser.add_argument("--seconds", type=float, default=env("CAMPAIGN_SECONDS", "100"))
    options = parser.parse_args()
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1_000_000)
    return options


def main():
    options = parse_options()
    try:
        fuse = os.stat("/dev/fuse").st_mode
    except OSError:
        fuse = 0
    if not stat.S_ISCHR(fuse):
        print("board campaign skipped: this machine has no /dev/fuse")
        return 77
    campaign = Campaign(options)

    def stopped(*_):
        campaign.cleanup()
        os._exit(143)

    signal.signal(signal.SIGTERM, stopped)
    try:
        try:
            campaign.sources = make_sources(campaign.root / "sources", campaign.hexgen)
        except (OSError, subprocess.CalledProcessError) as error:
            print(f"campaign.py: the sources could not be made: {error}")
            return 1
        print(f"campaign seed {campaign.seed} (replay it with CAMPAIGN_SEED={campaign.seed}, "
              "one case with CAMPAIGN_CASE=N too)", flush=True)
        cases = range(options.runs) if options.case is None else [options.case]
        passed = failed = 0
        tallies, started = [], time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            running = {}

            def collect():
                """Tells of the cases that ended, with the report of each that failed or was
                asked for."""
                nonlocal passed, failed
                done, _ = concurrent.futures.wait(running, return_when="FIRST_COMPLETED")
                for future in done:
                    index = running.pop(future)
                    tally, good, report = future.result()
                    tallies.append(tally)
                    passed, failed = passed + good, failed + (not good)
                    if not good or options.case is not None:
                        print(f"{'ok' if good else 'not ok'} - case {index}")
                    if report:
                        print(report, flush=True)

            for count, index in enumerate(cases):
                if time.monotonic() - started >= options.seconds:
                    print(f"no case started after {options.seconds:g} s: {count} of {len(cases)} "
                          "cases run")
                    break
                running[pool.submit(campaign.play_case, index)] = index
                while len(running) >= options.jobs:
                    collect()
            while running:
                collect()
        wrong = campaign.check_numbers()
        if wrong:
            print(f"not ok - the campaign's file of numbers: {wrong}")
            failed += 1
        print(summary(tallies))
        print(f"in {time.monotonic() - started:.0f} s, {options.jobs} at once")
        print(f"{passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        campaign.cleanup()


if __name__ == "__main__":
    sys.exit(main())
