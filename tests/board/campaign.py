#!/usr/bin/env python3
"""A seeded random campaign over the simulated boards (tests/board/board), checking hexsend's word.

Each case draws a single run or a gang of 2 to 6 boards; each board its answer (kept, gone or
renamed), its drops off the bus, at most two faults and a file it refuses once; hexsend's options
drawn to fit the boards (fail files, --wait with boards plugged in late, a ready file, --retry,
--log, --check, --verbose, a progress option, --); the source (one in six broken) read from a file
or a pipe; each board's folder named plainly or with a blank, a quote or a dollar. Several cases
run at once. Skipped (status 77) on a machine without /dev/fuse.

The oracle: what must hold after every case.
 1. hexsend ends within 30 s (nothing hangs), with status 0, 1 or 3; 3 only for --check of a
    broken source.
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
    source's SHA-256 (none for a stream that programmed no board); the journal's own form (CR LF,
    header, dates, seconds) as tests/e2e/run_log.py reads it.

Usage: campaign.py HEXSEND HEXGEN BOARD [--seed S] [--case I] [--runs N] [--jobs J] [--seconds T]
The flags default to CAMPAIGN_SEED (a new seed, printed), CAMPAIGN_CASE (one case of the seed, its
report shown even if it passed), CAMPAIGN_RUNS (200), CAMPAIGN_JOBS (4 per core) and
CAMPAIGN_SECONDS (no case started after that, 100). The last line is `N passed, M failed`.
"""
import argparse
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
# The sources, made once: name and how (hexgen's options, the example, or the example with its
# record N broken).
SOURCES = [("small", "--records 40"), ("full", "--records 1998"), ("spill", "--records 1999"),
           ("mixed", "--records 2500 --mixed"), ("example", "example"),
           ("wide", "--records 6400 --data-bytes 32 --crlf"), ("broken-first", "break:7"),
           ("broken-second", "break:2500"), ("broken-last", "break:4992")]


@dataclasses.dataclass
class Source:
    path: Path
    chunks: int  # of 2000 records
    largest: int  # records of its largest chunk
    size: int  # bytes hexsend writes of it: its records with LF ends
    image: Path | None  # srec_cat's image; None for a broken source
    broken: int  # the chunk holding the broken record, 0 for a whole source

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
        broken = 0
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
        sources.append(Source(path, (records + 1999) // 2000, min(records, 2000),
                              len(data) - data.count(b"\r"), image, broken))
    return sources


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
        rng.shuffle(groups)
        self.args = [word for group in groups for word in group]
        if chance(5):
            self.args.append("--")
        self.stream = chance(6)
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

    def must_be_programmed(self, board):
        """No fault, a whole source, and hexsend's options fit how the board answers."""
        if board.faulty or not self.source.image or board.came_up_late:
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
        lines.append(f"    in {self.work}: {pipe}hexsend {shlex.join(self.args)}")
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

    def known_line(self, i, line):
        """Whether line i is one that hexsend prints in this run (rules 2 and 4)."""
        if line == "envoi de fichier":
            self.sends += 1
            return True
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
            return self.check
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
        elif status not in (0, 1, 3):
            self.fail(f"exit status {status}" if status > 0 else f"ended by signal {-status}")
        if not lines:
            self.fail("nothing on standard output")
        elif status == 0 and lines[-1]:
            self.fail("status 0 without the empty line at the end")
        elif status != 0 and not lines[-1]:
            self.fail(f"status {status} after the empty line of a whole run")
        broken = self.source.broken
        if self.check and broken:
            if status != (1 if self.stream and broken > 1 else 3):
                self.fail(f"--check of a source broken in chunk {broken}: status {status}")
            if self.sends > (broken - 1 if self.stream else 0):
                self.fail(f"--check of a source broken in chunk {broken}: {self.sends} chunks sent")
        elif status == 3:
            self.fail("status 3 for a whole source")
        if status == 0 and not self.sent_whole():
            self.fail(f"status 0 after {self.sends} chunks sent of {chunks}")
        if not self.gang:
            if status == 0:
                self.boards[0].verdict = "ok"
            why = r"Echec|disparu|repondu|interrompu|Enregistrement invalide|Pas d'enregistrement"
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
        if (status == 0) != (programmed == count):
            self.fail(f"status {status} with {programmed} boards of {count} ok")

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
        if self.status == 3 and takes:
            self.fail(f"b{k}/ took {takes} files in a run refused by --check")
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
            elif src.image and image.read_bytes() != src.image.read_bytes():
                self.fail(f"b{k}/ said to be programmed, its flash image differs from the source's")
        elif verdict is not None and (taken > verdict or takes > verdict * (retry + 1)):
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
            fields = (row.split("|") + [""] * 8)[:8]
            lot, dest, result, chunk, took, retries, operand, row_sha = fields
            verdict = board.verdict
            if (lot, dest, operand) != ("1", board.prefix, self.operand):
                self.fail(f"--log's row for b{k}/: {row}")
            if result == "ok":
                if verdict != "ok":
                    self.fail(f"--log says b{k}/ ok, hexsend did not: {row}")
                image = board.files / "image.bin" if board.files else None
                if not (src.image and image and image.exists()
                        and image.read_bytes() == src.image.read_bytes()):
                    self.fail(f"--log says b{k}/ ok, it does not hold the image")
                if chunk or took != str(src.chunks):
                    self.fail(f"--log's row for b{k}/ ok: {row}")
            else:
                if result != "echec" or verdict == "ok":
                    self.fail(f"--log's row for b{k}/: {row}, its verdict {verdict or 'none'}")
                if self.gang and chunk != str(verdict):
                    self.fail(f"--log says b{k}/ failed at chunk {chunk}, the summary "
                              f"{verdict or 'none'}")
                if not (chunk.isdigit() and took == str(max(int(chunk) - 1, 0))):
                    self.fail(f"--log's row for b{k}/: {row}")
            if retries != str(board.retried):
                self.fail(f"--log says b{k}/ was retried {retries} times, {board.retried} told")
            if row_sha != sha and not (self.stream and not row_sha and not any_ok):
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
                for k, board in enumerate(self.boards):
                    self.check_answered_listing(k, board)
        finally:
            self.stop_boards()
        if self.status is not None:
            for k, board in enumerate(self.boards):
                if board.files:
                    self.check_board(k, board)
            # (An image refused by --check before anything is sent: see the production suite.)
            if self.logged and self.status != 3:
                self.check_log(started_at)
        ok = [b for b in self.boards if b.verdict == "ok"]
        tally = (self.gang, len(self.boards), self.status, len(ok), self.wait_s > 0, self.stream,
                 self.retry > 0, self.logged, sum(b.retried > 0 for b in ok))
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
            f"pipe, {column(6)} with --retry, {column(7)} with --log), {column(1)} boards "
            f"({column(3)} programmed, {column(8)} of them after a retry); status 0: "
            f"{statuses.count(0)}, 1: {statuses.count(1)}, 3: {statuses.count(3)}")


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
        print(summary(tallies))
        print(f"in {time.monotonic() - started:.0f} s, {options.jobs} at once")
        print(f"{passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        campaign.cleanup()


if __name__ == "__main__":
    sys.exit(main())
