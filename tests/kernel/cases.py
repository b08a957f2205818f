"""The cases of the real-kernel board suite: a table of fixed cases, each with the outcome it must
have (status, transcript, what the boards took), the seeded random cases, and the checks that no
status or summary lies about what a board took."""

import csv
import dataclasses
import io
import random
import re
import time

from board import REFUSAL_LINE, Behaviour

# The images the guest has under /data, by name: (hexgen's arguments, what they are).
SOURCES = {
    "prog.hex": (None, "examples/prog.hex: 3 chunks"),
    "one.hex": (["--records", "1500"], "1 chunk"),
    "five.hex": (["--records", "9900"], "5 chunks"),
    "large.hex": (["--data-bytes", "255", "--records", "3000"], "2 chunks of 1 MiB and 0.5 MiB"),
}

SENT = "envoi de fichier\nattente fin de transfert\n"
REMOVED = "effacement de fichier\n"
CHUNK = SENT + REMOVED
FAILED_COPY = "Echec de l'envoi, transfert interrompu\n"
READY_OPTIONS = ["--wait", "30", "--ready-file", "FIC1.RDY", "--fail-file", "FIC1.ERR"]
FAIL_TXT_OPTIONS = ["--wait", "30", "--fail-file", "FAIL.TXT"]


def opened(source):
    return f"Ouverture de {source} reussie\n"


def gone(prefix):
    return f"La destination a disparu : {prefix}\n"


def silent(seconds, prefix):
    return f"La carte n'a pas repondu en {seconds} s : {prefix}\n"


def refused(line, prefix=None):
    where = f" {prefix}" if prefix else ""
    return f"Echec signale par la carte{where} : {line}\n"


def summary(results):
    """A gang run's summary of (prefix, result) pairs."""
    programmed = sum(1 for _, result in results if result == "ok")
    s = "s" if programmed > 1 else ""
    lines = [f"Bilan : {programmed} carte{s} sur {len(results)} programmee{s}\n"]
    return "".join(lines + [f"{prefix} : {result}\n" for prefix, result in results])


@dataclasses.dataclass
class Case:
    """A run of hexsend in the guest against one board or a gang of them."""

    name: str
    what: str
    source: str
    options: list
    boards: list                      # a Behaviour per board
    mode: str = "fixed"               # the automounter's: "fixed" or "desktop"
    reaction: float = 0.05            # the automounter's delay, in seconds
    delay_use: int = 0                # usb-storage's delay before a new disk is scanned
    expect: object = None             # a function of the Outcome: its problems
    hook: object = None               # sets up the case's hooks: hook(run)
    fsck: bool = False                # each medium checked by fsck.fat -n at the end
    swap_in: object = None            # a Behaviour: another stick of the same label, plugged
                                      # in 0.5 s after the first board left for good
    station: object = None            # a station's play, play(run): its sticks (a board each,
                                      # all labelled DFU, at one socket) plugged and pulled while
                                      # hexsend runs, then q typed

    def labels(self):
        if self.station or len(self.boards) == 1:
            return ["DFU"] * len(self.boards)
        return [f"B{i + 1}" for i in range(len(self.boards))]

    def prefixes(self):
        parent = "/media" if self.mode == "fixed" else "/media/user"
        return list(dict.fromkeys(f"{parent}/{label}/" for label in self.labels()))

    def gang(self):
        return "--gang" in self.options

    def describe(self):
        boards = "; ".join(board.describe() for board in self.boards)
        return (f"{self.source}, hexsend {' '.join(self.options)}, {self.mode} automounter "
                f"reacting in {self.reaction} s, delay_use {self.delay_use}; board: {boards}")


@dataclasses.dataclass
class Outcome:
    """What a case's run gave: hexsend's status and output, the boards, what was left on the
    machine's own disk under /media, and fsck.fat's word on each medium."""

    case: Case
    chunks: list                       # the source's chunks, each a list of records
    status: int = None
    out: str = ""
    err: str = ""
    leftovers: list = dataclasses.field(default_factory=list)
    sticks: list = dataclasses.field(default_factory=list)
    fsck: dict = dataclasses.field(default_factory=dict)
    seconds: float = 0.0
    rows: list = dataclasses.field(default_factory=list)  # a station's log, a dict a row


# What the boards took.

def board_problems(stick, chunks):
    """What is wrong with what one board took: its own findings, files not the source's next
    chunk, more than 2000 records, anything after a refused file."""
    problems = list(stick.problems)
    for index, taken in enumerate(stick.taken):
        if index > 0 and stick.taken[index - 1].refusal:
            problems.append(f"took file {taken.number} after refusing file {taken.number - 1}")
            break
        if len(taken.records) > 2000:
            problems.append(f"file {taken.number} held {len(taken.records)} records")
        if index >= len(chunks) or taken.records != chunks[index]:
            problems.append(f"file {taken.number} is not chunk {index + 1} of the source "
                            f"({len(taken.records)} records)")
    return problems


def took_all(stick, chunks):
    return len(stick.taken) == len(chunks) and not any(t.refusal for t in stick.taken)


def named(stick):
    """A stick as the reports name it: its label and its name (its USB serial number)."""
    return f"{stick.label} ({stick.name})"


def took_text(stick):
    if not stick.taken:
        return "took nothing"
    files = ", ".join(f"{t.number}" + (f" (refused: {t.refusal})" if t.refusal else "")
                      for t in stick.taken)
    return f"took files {files}"


# The checks of every run: nothing that lies.

def failed_chunk(out):
    """The chunk a single run failed at, from its transcript: the last one it started."""
    return out.count("envoi de fichier\n")


def refusal_words(stick):
    """What hexsend may tell of a board's refusal: its FAIL.TXT line or its renamed chunk."""
    return {REFUSAL_LINE, "FIC1.ERR"} | {t.refusal for t in stick.taken if t.refusal}


def single_lies(outcome):
    case, stick, prefix = outcome.case, outcome.sticks[0], outcome.case.prefixes()[0]
    problems = []
    whole = opened(case.source) + CHUNK * len(outcome.chunks) + "\n"
    if outcome.status == 0:
        if not took_all(stick, outcome.chunks):
            problems.append(f"status 0, but the board {took_text(stick)} of {len(outcome.chunks)}")
        if outcome.out != whole:
            problems.append("status 0 with another transcript than a whole run's")
        return problems
    if outcome.out.endswith("\n\n"):
        problems.append(f"status {outcome.status} after a whole run's transcript")
    chunk = failed_chunk(outcome.out)
    if len(stick.taken) > chunk:
        problems.append(f"failed at chunk {chunk}, but the board {took_text(stick)}")
    told = re.findall(r"^Echec signale par la carte : (.*)$", outcome.out, re.M)
    if told:
        if told[0] not in refusal_words(stick) or not any(t.refusal for t in stick.taken):
            problems.append(f"a refusal told ({told[0]}), but the board {took_text(stick)}")
    for named in re.findall(r"^(?:La destination a disparu|La carte n'a pas repondu en \d+ s) : "
                            r"(.*)$", outcome.out, re.M):
        if named != prefix:
            problems.append(f"a board named {named}, not {prefix}")
    return problems


def gang_lies(outcome):
    problems = []
    prefixes = outcome.case.prefixes()
    results = dict(re.findall(r"^(\S+) : (ok|echec au morceau \d+)$", outcome.out, re.M))
    if list(results) != prefixes:
        return [f"the summary names {list(results)}, not {prefixes}"]
    for prefix, stick in zip(prefixes, outcome.sticks):
        result = results[prefix]
        if result == "ok" and not took_all(stick, outcome.chunks):
            problems.append(f"{prefix} ok, but the board {took_text(stick)}")
        elif result != "ok" and len(stick.taken) > int(result.split()[-1]):
            problems.append(f"{prefix} {result}, but the board {took_text(stick)}")
    all_ok = all(result == "ok" for result in results.values())
    if (outcome.status == 0) != all_ok:
        problems.append(f"status {outcome.status} with the summary {results}")
    return problems


def station_lies(outcome):
    """A station's boards: each taken has one end line and one log row that agree, numbered from
    1 in turn; the Total adds them up and the status agrees with it."""
    out, problems = outcome.out, []
    taken = [int(number) for number in re.findall(r"^.+ : carte (\d+) arrivee$", out, re.M)]
    ends = {}
    for number, result in re.findall(r"^.+ : carte (\d+) (ok|en echec au morceau \d+)", out,
                                     re.M):
        if int(number) in ends:
            problems.append(f"board {number} ended twice")
        ends[int(number)] = "ok" if result == "ok" else "echec"
    if taken != list(range(1, len(taken) + 1)):
        problems.append(f"the boards taken are numbered {taken}")
    if sorted(ends) != taken:
        problems.append(f"end lines for boards {sorted(ends)}, but boards {taken} taken")
    rows = {int(row["lot"]): row["resultat"] for row in outcome.rows}
    if len(outcome.rows) != len(taken) or rows != ends:
        problems.append(f"the log's rows {rows}, but the end lines {ends}")
    ok = list(ends.values()).count("ok")
    if f"Total : {programmed(ok, len(taken))}\n" not in out:
        problems.append(f"no Total of {ok} boards of {len(taken)}")
    if (outcome.status == 0) != (ok == len(taken)):
        problems.append(f"status {outcome.status} with {ok} boards of {len(taken)} programmed")
    return problems


def lies(outcome):
    """What no run may do, whatever the boards' timings: a status or summary that lies about
    what the boards took, a board given anything but the source's chunks in order, a copy left
    on the machine's own disk."""
    problems = []
    if outcome.status is None:
        return ["hexsend did not end"]
    for stick in outcome.sticks:
        problems += [f"{named(stick)}: {p}" for p in board_problems(stick, outcome.chunks)]
    if outcome.case.station:
        problems += station_lies(outcome)
    elif outcome.case.gang():
        problems += gang_lies(outcome)
    else:
        problems += single_lies(outcome)
    if outcome.leftovers:
        problems.append(f"left on the machine's own disk: {' '.join(outcome.leftovers)}")
    return problems


# What the fixed cases expect on top of that.

def exactly(status, transcript, took):
    """The status, the transcript byte for byte (a station's seconds as S), and how many files
    each board took (refused ones counted)."""

    def expect(outcome):
        problems = []
        if outcome.status != status:
            problems.append(f"status {outcome.status}, expected {status}")
        text, out = transcript(outcome), station_seconds(outcome.out)
        if out != text:
            problems.append(f"transcript {out!r}, expected {text!r}")
        for stick, count in zip(outcome.sticks, took):
            if len(stick.taken) != count:
                problems.append(f"{named(stick)} {took_text(stick)}, expected {count} files")
        return problems

    return expect


def whole(outcome):
    return opened(outcome.case.source) + CHUNK * len(outcome.chunks) + "\n"


def failing(status, message_re, took_at_most=None):
    """A status and a line the transcript must hold where the rest depends on timing."""

    def expect(outcome):
        problems = []
        if outcome.status not in status:
            problems.append(f"status {outcome.status}, expected one of {status}")
        pattern = message_re(outcome)
        if not re.search(pattern, outcome.out, re.M):
            problems.append(f"no line matching {pattern!r} in {outcome.out!r}")
        if took_at_most is not None and len(outcome.sticks[0].taken) > took_at_most:
            problems.append(f"the board {took_text(outcome.sticks[0])}")
        return problems

    return expect


def replaced(prefix, old, new):
    return f"Carte remplacee en {prefix} : {old} puis {new}\n"


def interrupted(outcome):
    """Ctrl-C: the orderly stop, its line last (during a copy the failed copy's, at any other
    moment "Transfert interrompu"), and hexsend ended by the signal (130). The board took no more
    than the chunk being copied."""
    problems = []
    lines = (FAILED_COPY, "Transfert interrompu\n")
    if outcome.status != 130:
        problems.append(f"status {outcome.status}, expected 130")
    if not outcome.out.endswith(lines):
        problems.append(f"no {' or '.join(map(repr, lines))} at the end")
    if len(outcome.sticks[0].taken) > failed_chunk(outcome.out):
        problems.append(f"the board {took_text(outcome.sticks[0])}")
    return problems


def clean_media(outcome):
    return [f"fsck.fat -n of {name}: {text}" for name, (code, text) in outcome.fsck.items()
            if code != 0]


def both(*expectations):
    def expect(outcome):
        return [problem for each in expectations for problem in each(outcome)]
    return expect


def prefix_of(outcome, index=0):
    return outcome.case.prefixes()[index]


def pull_in_chunk(number, fraction=0.5):
    """A hook: the board pulled out for good once FRACTION of chunk NUMBER's bytes were
    written."""

    def hook(run):
        size = run.chunk_bytes(number)
        run.sticks[0].on_writing(number, int(size * fraction), run.sticks[0].pull)
    return hook


def interrupt_in_chunk(number, fraction=0.25):
    """A hook: SIGINT to hexsend's process group (Ctrl-C) once FRACTION of chunk NUMBER's bytes
    were written."""

    def hook(run):
        size = run.chunk_bytes(number)
        run.sticks[0].on_writing(number, int(size * fraction), run.interrupt)
    return hook


# A station's lines, its log and its plays.

def station_open(sockets):
    return f"Station : {sockets} emplacement{'s' if sockets > 1 else ''} ; q puis Entree pour finir\n"


def arrived(prefix, number):
    return f"{prefix} : carte {number} arrivee\n"


def board_ok(prefix, number, chunks):
    """A board's end line, its seconds as S (see station_seconds)."""
    return f"{prefix} : carte {number} ok ({chunks} morceau{'x' if chunks > 1 else ''}, S s)\n"


def board_failed(prefix, number, chunk):
    return f"{prefix} : carte {number} en echec au morceau {chunk}\n"


def board_pulled(prefix, number):
    return f"{prefix} : carte {number} retiree\n"


def programmed(count, boards):
    s = "s" if count > 1 else ""
    return f"{count} carte{s} sur {boards} programmee{s}"


def station_end(count, boards):
    """A station's end after q: its Total and, every board programmed, the empty line."""
    return f"Total : {programmed(count, boards)}\n" + ("\n" if count == boards else "")


QUIT_TOLD = "Fin demandee : 0 carte en cours\n"
OK_SECONDS = re.compile(r"^(.+ : carte \d+ ok \(\d+ morceaux?, )\d+\.\d( s\))$", re.M)


def station_seconds(text):
    """The transcript with the seconds of each board's ok line as S, the one figure of a
    station's lines that its timing sets."""
    return OK_SECONDS.sub(r"\1S\2", text)


def log_rows(data):
    """The rows of a CSV log, each a dict by the header's names."""
    return list(csv.DictReader(io.StringIO(data.decode(errors="replace"), newline="")))


def told_on_error(text):
    """Standard error, byte for byte."""

    def expect(outcome):
        wanted = text(outcome)
        return [] if outcome.err == wanted else [f"error output {outcome.err!r}, "
                                                 f"expected {wanted!r}"]

    return expect


def logged(rows):
    """The log's rows as (lot, destination, resultat)."""

    def expect(outcome):
        got = [(int(row["lot"]), row["destination"], row["resultat"]) for row in outcome.rows]
        wanted = rows(outcome)
        return [] if got == wanted else [f"log rows {got}, expected {wanted}"]

    return expect


def in_turn(run):
    """Each stick plugged in once the one before it was programmed, back, and pulled out; q once
    the last one is done. Each is pulled out once its ok line is out, as an operator who reads the
    lines off a pipe does."""
    for index, stick in enumerate(run.sticks):
        if index:
            run.unplug(run.sticks[index - 1])
        stick.plug()
        run.wait_told(f"{prefix_of(run)} : carte {index + 1} ok (")
        run.back(stick)
    run.type_line("q")


def swapped(run):
    """The first stick gone for good after its first file, the second plugged in 0.5 s after it
    left; q once the second is done."""
    first, second = run.sticks
    first.plug()
    deadline = time.monotonic() + 120
    while first.took_at("left", 1) is None and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.5)
    second.plug()
    run.wait_rows(2)
    run.back(second)
    run.type_line("q")


def left_in(run):
    """The first stick programmed and left in for a second; pulled out, plugged back in and left
    a second more; pulled out, and the second plugged in; q once it is done."""
    first, second = run.sticks
    first.plug()
    run.wait_rows(1)
    run.back(first)
    time.sleep(1)
    run.unplug(first)
    first.plug()
    run.back(first)
    time.sleep(1)
    run.unplug(first)
    second.plug()
    run.wait_rows(2)
    run.back(second)
    run.type_line("q")


def station_case(name, what, options, boards, play, status, lines, took, rows):
    """A station at /media/DFU/ with its log: LINES(prefix, chunks) the event lines between the
    source's opening and the end; ROWS the log's (lot, resultat)."""
    return Case(name, what, "prog.hex", ["--station", "--log", "log.csv", *options], boards,
                station=play, expect=both(
                    exactly(status, lambda o: opened("prog.hex") + lines(prefix_of(o),
                                                                         len(o.chunks)), took),
                    told_on_error(lambda o: station_open(1) + QUIT_TOLD),
                    logged(lambda o: [(lot, prefix_of(o), result) for lot, result in rows])))


# The boards of the fixed cases leave 400 ms after the file: under TCG, once the copy line (cp,
# whose close waits 100 ms with -o flush, then sync -f) is over, so that hexsend finds the board
# away with the file's inode clean, as on a fast machine a board leaving some tens of ms after the
# file is found. (A board that leaves while the kernel still holds the file dirty keeps it
# visible on the dead mount.)
gone_board = Behaviour(answer="gone", leave_ms=400, away_ms=150)
ready_board = Behaviour(answer="ready", leave_ms=400, away_ms=150)


def fixed_cases():
    return [
        Case("gone_without_wait", "a board that leaves 50 ms after each file, no --wait: found "
             "away after the copy", "prog.hex", [],
             [dataclasses.replace(gone_board, leave_ms=50)],
             expect=failing((1,), lambda o: "^" + re.escape(gone(prefix_of(o))), 1)),
        Case("away_fixed_mount_point", "answer by absence, the folder stays, --wait 30",
             "prog.hex", ["--wait", "30"], [gone_board], reaction=0.01,
             expect=exactly(0, whole, [3])),
        Case("away_desktop", "answer by absence, the folder removed while away, the kernel's "
             "own re-enumeration (delay_use 1)", "prog.hex", ["--wait", "30"], [gone_board],
             mode="desktop", reaction=0.05, delay_use=1, expect=exactly(0, whole, [3])),
        Case("away_slow_automounter", "answer by absence, the automounter 100 ms late: no copy "
             "into the bare folder", "prog.hex", ["--wait", "30"], [gone_board], reaction=0.1,
             expect=exactly(0, whole, [3])),
        Case("ready_file", "renamed FIC1.RDY while away", "prog.hex", READY_OPTIONS,
             [ready_board], expect=exactly(0, whole, [3])),
        Case("refused_by_rename", "the second chunk renamed FIC1.ERR", "prog.hex", READY_OPTIONS,
             [dataclasses.replace(ready_board, refuse_at=2)],
             expect=exactly(1, lambda o: opened("prog.hex") + CHUNK + SENT + refused("FIC1.ERR")
                            + REMOVED, [2])),
        Case("refused_by_fail_txt", "the first chunk refused with FAIL.TXT", "prog.hex",
             FAIL_TXT_OPTIONS, [dataclasses.replace(gone_board, refuse_at=1, refuse_by="fail_txt")],
             expect=exactly(1, lambda o: opened("prog.hex") + SENT + refused(REFUSAL_LINE)
                            + REMOVED, [1])),
        Case("one_chunk_refused", "a one-chunk image refused with FAIL.TXT", "one.hex",
             FAIL_TXT_OPTIONS, [dataclasses.replace(gone_board, refuse_at=1, refuse_by="fail_txt")],
             expect=exactly(1, lambda o: opened("one.hex") + SENT + refused(REFUSAL_LINE)
                            + REMOVED, [1])),
        Case("never_back", "gone for good after the second file, --wait 5", "prog.hex",
             ["--wait", "5"], [dataclasses.replace(gone_board, stays_away_after=2)],
             expect=exactly(1, lambda o: opened("prog.hex") + CHUNK + SENT
                            + silent(5, prefix_of(o)) + REMOVED, [2])),
        Case("swapped_while_away", "pulled out after the first of three files and another "
             "stick (the same label, another USB serial number, no udev: sysfs's) plugged in "
             "0.5 s later, --wait 30: another board, sent nothing", "prog.hex", ["--wait", "30"],
             [dataclasses.replace(gone_board, stays_away_after=1)], swap_in=gone_board,
             expect=exactly(1, lambda o: opened("prog.hex") + SENT
                            + replaced(prefix_of(o), "stick0", "stick1"), [1, 0])),
        Case("pulled_during_copy", "pulled out for good in the middle of the second chunk's "
             "data (1 MiB chunks), --wait 5", "large.hex", ["--wait", "5"], [gone_board],
             hook=pull_in_chunk(2),
             expect=failing((1,), lambda o: "^(" + "|".join(map(re.escape, [
                 FAILED_COPY, gone(prefix_of(o)), silent(5, prefix_of(o))])) + ")", 1)),
        Case("gang_one_pulled", "three boards, the second gone for good after its second file",
             "prog.hex", ["--gang", "--wait", "5"],
             [gone_board, dataclasses.replace(gone_board, stays_away_after=2), gone_board],
             expect=exactly(1, lambda o: opened("prog.hex") + CHUNK + SENT
                            + silent(5, prefix_of(o, 1)) + REMOVED + CHUNK + summary([
                                (prefix_of(o, 0), "ok"), (prefix_of(o, 1), "echec au morceau 2"),
                                (prefix_of(o, 2), "ok")]), [3, 2, 3])),
        Case("interrupted", "Ctrl-C during the second chunk's copy (1 MiB chunks); the medium "
             "clean afterwards", "large.hex", ["--wait", "30"], [gone_board],
             hook=interrupt_in_chunk(2), fsck=True,
             expect=both(clean_media, interrupted)),
        station_case("station_in_turn", "--station --wait 30: a stick programmed and pulled out, "
                     "then another (another USB serial number) at the same port",
                     ["--wait", "30"], [gone_board, gone_board], in_turn, 0,
                     lambda p, n: arrived(p, 1) + board_ok(p, 1, n) + arrived(p, 2)
                     + board_ok(p, 2, n) + station_end(2, 2), [3, 3], [(1, "ok"), (2, "ok")]),
        station_case("station_swapped", "--station --wait 30: a stick pulled out after its first "
                     "file and another plugged in at the same port 0.5 s later: the first failed, "
                     "the second a new board from the first chunk",
                     ["--wait", "30"], [dataclasses.replace(gone_board, stays_away_after=1),
                                        gone_board], swapped, 1,
                     lambda p, n: arrived(p, 1) + board_pulled(p, 1) + board_failed(p, 1, 1)
                     + arrived(p, 2) + board_ok(p, 2, n) + station_end(1, 2), [1, 3],
                     [(1, "echec"), (2, "ok")]),
        station_case("station_left_in", "--station, boards that keep each file: a done stick "
                     "left in, then pulled out and plugged back, is not taken again; another "
                     "stick in its place is", [], [Behaviour(answer="stays")] * 2, left_in, 0,
                     lambda p, n: arrived(p, 1) + board_ok(p, 1, n) + arrived(p, 2)
                     + board_ok(p, 2, n) + station_end(2, 2), [3, 3], [(1, "ok"), (2, "ok")]),
    ]


# The seeded random cases.

def draw_board(rng, style, chunks, stays_away_allowed):
    """A board that answers in STYLE ("absence" or "rename"), with drawn timings and faults."""
    kinds = ["took", "took", "refuses"] + (["stays_away"] if stays_away_allowed else [])
    kind = rng.choice(kinds)
    # Leaving within tens of ms, the kernel may still hold the file dirty; after 300 ms and
    # more (under TCG), the copy line is over and its inode clean (see fixed_cases).
    leave_ms = rng.randint(0, 50) if rng.random() < 0.5 else rng.randint(300, 600)
    behaviour = Behaviour(answer="gone" if style == "absence" else "ready", leave_ms=leave_ms,
                          away_ms=rng.choice([0, 50, 150, 400]))
    if kind == "refuses":
        behaviour.refuse_at = rng.randint(1, chunks)
        behaviour.refuse_by = "fail_txt" if style == "absence" else "rename"
    elif kind == "stays_away":
        behaviour.stays_away_after = rng.randint(1, chunks)
    return behaviour


def draw_case(rng, index):
    source = rng.choice(["one.hex", "prog.hex", "prog.hex", "five.hex"])
    chunks = {"one.hex": 1, "prog.hex": 3, "five.hex": 5}[source]
    style = rng.choice(["absence", "rename"])
    count = rng.choice([1, 1, 1, 2, 3])
    boards = [draw_board(rng, style, chunks, True) for _ in range(count)]
    wait = "4" if any(b.stays_away_after for b in boards) else "30"
    if style == "absence":
        options = ["--wait", wait, "--fail-file", "FAIL.TXT"]
        if rng.random() < 0.15:
            # Without --wait: a board found away after a copy. One that refuses answers only
            # once it is back, which such a run never waits for: no status could tell of it.
            options = []
            for board_behaviour in boards:
                board_behaviour.refuse_at = 0
    else:
        options = ["--wait", wait, "--ready-file", "FIC1.RDY", "--fail-file", "FIC1.ERR"]
    if count > 1:
        options = ["--gang"] + options
    return Case(f"random_{index}", f"drawn case {index}", source, options, boards,
                mode=rng.choice(["fixed", "desktop"]),
                reaction=rng.choice([0.01, 0.05, 0.1, 0.2, 0.5]),
                delay_use=1 if rng.random() < 0.2 else 0)


def random_cases(seed, count):
    rng = random.Random(seed)
    return [draw_case(rng, index) for index in range(1, count + 1)]
