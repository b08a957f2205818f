#!/usr/bin/env python3
"""The station's rows of bench/run: boards of the tests plugged into a station one after another,
and a station with nothing to do.

Usage:
  station.py arrivals HEXSEND BOARD SOURCE FOLDER ROUNDS
      Four boards of the tests (BOARD, 200 ms to program a file, away 500 ms after it), plugged
      into the four sockets of `hexsend --station --wait 10 SOURCE` 1 s apart, and one such board
      sent SOURCE by a single run (`hexsend --wait 10 SOURCE BOARD/`), in rounds of the two (the
      station first in one round, the single run in the next); the station is ended by q once
      every board's end is told. Prints one line a round: the single run's time (from its start to
      its end), then each board's at the station (its `carte K ok` line's seconds, from its
      arrival to its end), in seconds. Each board's image is compared with the single run's.
  station.py idle SOURCE FOLDER SECONDS ROUNDS COMMAND...
      A station, `COMMAND... --station SOURCE` on four sockets with nothing mounted, for SECONDS
      from the moment it opened, then q, in rounds. Prints one line a round: the processor time it
      took over those SECONDS (user and system: its threads' schedstat, in nanoseconds), their
      wall time, and how many times a second the mount table of this process (the machine's)
      changed meanwhile.

FOLDER holds the sockets, the boards' images and the working folders (each run writes fic1.hex
in its own). Anything unexpected (a board failed, a status other than 0) ends it with status 1.
"""
import os
import queue
import re
import select
import signal
import subprocess
import sys
import threading
import time

SOCKETS = 4
BOARD_OPTIONS = ["--program-ms", "200", "--detach-ms", "500", "--answer", "gone"]
APART = 1.0  # seconds between two arrivals
OPENED = "Station : 4 emplacements ; q puis Entree pour finir"
DONE = re.compile(r"^(.*) : carte (\d+) ok \((\d+) morceaux?, ([0-9.]+) s\)$")
FAILED = re.compile(r"^(.*) : carte (\d+) en echec")
TOTAL = "Total : 4 cartes sur 4 programmees"
TIMEOUT = 60  # seconds: a station that tells nothing that long fails


def fail(message):
    sys.exit(f"station.py: {message}")


def wait_for_mount(folder):
    for _ in range(200):
        if os.path.ismount(folder):
            return
        time.sleep(0.025)
    fail(f"the board at {folder} did not mount")


def start_board(board, folder, image):
    return subprocess.Popen([board, "--image", image, "--log", "/dev/null", *BOARD_OPTIONS, folder])


def stop_board(process):
    process.send_signal(signal.SIGTERM)
    if process.wait(timeout=30) != 0:
        fail(f"a board ended with status {process.returncode}")


class station_run:
    """A station, its standard output and standard error read on threads of their own."""

    def __init__(self, command, options, source, sockets, folder):
        self.process = subprocess.Popen(
            [*command, "--station", *options, source, *[s + "/" for s in sockets]], cwd=folder,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.errors = []
        opened = threading.Event()

        def read_lines():
            for line in self.process.stdout:
                self.lines.put(line.rstrip("\n"))
            self.lines.put(None)

        def read_errors():
            for line in self.process.stderr:
                self.errors.append(line.rstrip("\n"))
                if self.errors[-1] == OPENED:
                    opened.set()
            opened.set()

        self.readers = [threading.Thread(target=read_lines), threading.Thread(target=read_errors)]
        for reader in self.readers:
            reader.start()
        if not opened.wait(TIMEOUT) or OPENED not in self.errors:
            self.kill()
            fail(f"the station did not open: {self.errors}")

    def next_line(self, deadline):
        """The station's next line on standard output, None once it ended; fails at DEADLINE."""
        try:
            return self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            self.kill()
            return fail(f"no line from the station for {TIMEOUT} s: {self.errors}")

    def end(self):
        """Types q; returns the lines the station printed from then until its end (status 0)."""
        self.process.stdin.write("q\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            fail(f"the station did not end after q: {self.errors}")
        rest = []
        while (line := self.next_line(deadline)) is not None:
            rest.append(line)
        for reader in self.readers:
            reader.join()
        if self.process.returncode != 0:
            fail(f"the station ended with status {self.process.returncode}: {self.errors}")
        return rest

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def single_run(hexsend, source, board_folder, folder):
    wait_for_mount(board_folder)
    start = time.monotonic()
    run = subprocess.run([hexsend, "--wait", "10", source, board_folder + "/"], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    seconds = time.monotonic() - start
    if run.returncode != 0:
        fail(f"the single run failed (status {run.returncode}): {run.stdout}")
    return seconds


def station_round(hexsend, board, source, folder):
    """Four boards plugged in 1 s apart; their times at the station, in the order of the sockets."""
    sockets = [os.path.join(folder, f"s{i}") for i in range(SOCKETS)]
    images = [os.path.join(folder, f"b{i}.bin") for i in range(SOCKETS)]
    for image in images:
        if os.path.exists(image):
            os.remove(image)
    station = station_run([hexsend], ["--wait", "10"], source, sockets,
                          os.path.join(folder, "station"))
    boards = []
    try:
        opened = time.monotonic()
        for i in range(SOCKETS):
            time.sleep(max(0.0, opened + i * APART - time.monotonic()))
            boards.append(start_board(board, sockets[i], images[i]))
        # The lines of boards done before the last was plugged in wait in the queue.
        seconds = {}
        deadline = time.monotonic() + TIMEOUT
        while len(seconds) < SOCKETS:
            line = station.next_line(deadline)
            if line is None:
                fail(f"the station ended early: {station.errors}")
            if FAILED.match(line):
                fail(f"a board failed at the station: {line}")
            if done := DONE.match(line):
                seconds[done.group(1)] = float(done.group(4))
        rest = station.end()
        if rest[-2:] != [TOTAL, ""]:
            fail(f"the station's end is not its total: {rest}")
    finally:
        station.kill()
        for process in boards:
            stop_board(process)
    return [seconds[s + "/"] for s in sockets], images


def arrivals(hexsend, board, source, folder, rounds):
    for name in ["station", "single", "own", *[f"s{i}" for i in range(SOCKETS)]]:
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    own_folder = os.path.join(folder, "own")
    own_image = os.path.join(folder, "own.bin")
    own_board = start_board(board, own_folder, own_image)
    try:
        for turn in range(rounds):
            if turn % 2 == 0:
                at_station, images = station_round(hexsend, board, source, folder)
                own = single_run(hexsend, source, own_folder, os.path.join(folder, "single"))
            else:
                own = single_run(hexsend, source, own_folder, os.path.join(folder, "single"))
                at_station, images = station_round(hexsend, board, source, folder)
            with open(own_image, "rb") as kept:
                expected = kept.read()
            for image in images:
                with open(image, "rb") as got:
                    if got.read() != expected:
                        fail(f"{image} holds another image than the single run's")
            print(" ".join(f"{t:.6f}" for t in [own, *at_station]), flush=True)
            print(f"station.py: round {turn + 1}: single run {own:.2f} s, at the station "
                  + ", ".join(f"{t:.1f}" for t in at_station) + " s", file=sys.stderr)
    finally:
        stop_board(own_board)


def count_mount_changes(seconds):
    """Waits SECONDS; returns how many times the mount table (this process's) changed meanwhile."""
    changes = 0
    deadline = time.monotonic() + seconds
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        table.read()
        watch = select.poll()
        watch.register(table, select.POLLPRI)
        while (left := deadline - time.monotonic()) > 0:
            if watch.poll(left * 1000):
                changes += 1
    return changes


def processor_time(pid):
    """The time the process has run on a processor, user and system, in seconds: the sum of its
    threads' schedstat, in nanoseconds."""
    tasks = f"/proc/{pid}/task"
    total = 0
    for task in os.listdir(tasks):
        with open(f"{tasks}/{task}/schedstat", encoding="utf-8") as stat:
            total += int(stat.read().split()[0])
    return total / 1e9


def idle(command, source, folder, seconds, rounds):
    sockets = [os.path.join(folder, f"e{i}") for i in range(SOCKETS)]
    work = os.path.join(folder, "station")
    for name in [*sockets, work]:
        os.makedirs(name, exist_ok=True)
    for turn in range(rounds):
        station = station_run(command, [], source, sockets, work)
        start, cpu_start = time.monotonic(), processor_time(station.process.pid)
        changes = count_mount_changes(seconds)
        wall, cpu = time.monotonic() - start, processor_time(station.process.pid) - cpu_start
        rest = station.end()
        if rest[-2:] != ["Total : 0 carte sur 0 programmee", ""]:
            fail(f"the idle station's end is not its total: {rest}")
        print(f"{cpu:.6f} {wall:.6f} {changes / wall:.1f}", flush=True)
        print(f"station.py: round {turn + 1}: idle {cpu * 1000:.2f} ms of processor time over "
              f"{wall:.2f} s, the machine's mount table changed {changes / wall:.1f} times a second",
              file=sys.stderr)


def main(command, *args):
    if command == "arrivals":
        hexsend, board, source, folder, rounds = args
        arrivals(hexsend, board, source, folder, int(rounds))
    elif command == "idle":
        source, folder, seconds, rounds, *command = args
        idle(command, source, folder, float(seconds), int(rounds))
    else:
        fail(f"unknown command {command}")


if __name__ == "__main__":
    main(*sys.argv[1:])
