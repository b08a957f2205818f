#!/usr/bin/env python3
"""Runs hexsend against the real Linux kernel's USB mass storage: a QEMU guest (the host's
kernel, busybox, dash and GNU coreutils) with emulated USB sticks whose FAT12 images the harness
serves over NBD, playing the board's bootloader (see board.py). Each case runs in a guest booted
for its group, with fresh sticks; its status, transcript and what the boards took are checked.

Usage: harness.py --hexsend PATH --hexgen PATH --build-dir DIR [--bench] [--random N] [--repeat N]
                  [--keep] [--labels]
--labels runs the boot of --list and --label instead, with udev in the guest (see labels.py).
Environment: KERNEL_SEED=N replays a random run; KERNEL_CASES=REGEX runs the cases it matches;
KERNEL_STRACE=1 traces hexsend's calls onto the guest's console; CI set makes a missing piece a
failure (status 1) instead of a skip (77)."""

import argparse
import dataclasses
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the suite's own modules leave nothing in the source tree

import board  # noqa: E402
import cases  # noqa: E402
import guest  # noqa: E402
import labels  # noqa: E402
from machine import GuestError, Machine  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
HOST_TOOLS = ["qemu-system-x86_64", "mkfs.fat", "fsck.fat", "mdel", "mren", "mcopy", "ldd"]
RANDOM_CASES = 12
# The fixed and random cases share out into boots of at most this many (two by default).
CASES_A_BOOT = 15
# With KERNEL_STRACE set, hexsend runs under strace, its file system calls on the guest's console
# (kept with --keep).
STRACE = ["-e", "trace=execve,newfstatat,statx,openat,getdents64,exit_group,poll,clock_nanosleep"]


def say(text):
    print(f"kernel: {text}", flush=True)


def guest_release():
    """The kernel the guest boots: the running one's when /boot has it, else the newest
    /boot/vmlinuz-RELEASE with its modules in /lib/modules/RELEASE ("" when none)."""
    running = os.uname().release
    if os.path.exists(f"/boot/vmlinuz-{running}") and os.path.isdir(f"/lib/modules/{running}"):
        return running
    found = [name[len("vmlinuz-"):] for name in os.listdir("/boot") if name.startswith("vmlinuz-")]
    found = [release for release in found if os.path.isdir(f"/lib/modules/{release}")]
    key = lambda release: [int(part) if part.isdigit() else 0 for part in re.split(r"[.-]", release)]
    return max(found, key=key, default="")


class Suite:
    """The suite's settings and its temporary folder."""

    def __init__(self, arguments, work):
        self.hexsend = os.path.abspath(arguments.hexsend)
        self.hexgen = os.path.abspath(arguments.hexgen)
        self.build_dir = os.path.abspath(arguments.build_dir)
        self.work = work
        self.release = guest_release()
        self.kernel = f"/boot/vmlinuz-{self.release}"
        self.initrd = None
        self.accel = None
        self.sources = {}

    # The pieces.

    def missing(self):
        missing = [tool for tool in HOST_TOOLS if shutil.which(tool) is None]
        missing += guest.missing_pieces(self.release)
        return missing

    def make_sources(self):
        """The images of cases.SOURCES in the temporary folder; their records by name."""
        for name, (arguments, _) in cases.SOURCES.items():
            path = os.path.join(self.work, "data", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if arguments is None:
                shutil.copyfile(os.path.join(REPOSITORY, "examples", name), path)
            else:
                with open(path, "wb") as out:
                    subprocess.run([self.hexgen, *arguments], stdout=out, check=True)
            with open(path) as source:
                self.sources[name] = [line.strip() for line in source if line.strip()]

    def make_initrd(self):
        """The base initramfs in the build folder, this run's data beside it in the temporary
        folder, and the two end to end."""
        os.makedirs(self.build_dir, exist_ok=True)
        base = os.path.join(self.build_dir, "initramfs-base.cpio")
        extra = ["/usr/bin/strace"] if os.environ.get("KERNEL_STRACE") else []
        guest.build_base(base, self.hexsend, self.release, extra)
        data = os.path.join(self.work, "data.cpio")
        guest.build_data(data, {f"/data/{name}": os.path.join(self.work, "data", name)
                                for name in self.sources})
        self.initrd = os.path.join(self.work, "initrd.cpio")
        with open(self.initrd, "wb") as out:
            for part in (base, data):
                with open(part, "rb") as piece:
                    shutil.copyfileobj(piece, out)

    def find_accel(self):
        """KVM when a guest boots with it, else TCG: found once, kept in the build folder."""
        kept = os.path.join(self.build_dir, f"accel-{self.release}")
        if os.path.exists(kept):
            with open(kept) as text:
                self.accel = text.read().strip()
            return
        self.accel = "tcg"
        if os.access("/dev/kvm", os.R_OK | os.W_OK):
            folder = tempfile.mkdtemp(dir=self.work, prefix="kvm-")
            machine = Machine(folder, self.kernel, self.initrd, "kvm")
            if machine.wait_ready(20):
                self.accel = "kvm"
            machine.stop()
            say(f"a guest {'boots' if self.accel == 'kvm' else 'does not boot'} under KVM")
        with open(kept, "w") as text:
            text.write(self.accel + "\n")

    def boot(self, name, devices=()):
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        machine = Machine(folder, self.kernel, self.initrd, self.accel, devices=devices)
        if not machine.wait_ready(90):
            machine.stop()
            raise GuestError(f"the guest did not boot; its console:\n{machine.console()[-3000:]}")
        return machine

    def chunks(self, source):
        records = self.sources[source]
        return [records[i:i + 2000] for i in range(0, len(records), 2000)]


class Run:
    """One case in a booted guest: its sticks, its jobs and its outcome."""

    def __init__(self, suite, machine, case):
        self.suite = suite
        self.machine = machine
        self.case = case
        self.folder = os.path.join(machine.folder, case.name)
        os.makedirs(self.folder)
        self.sticks = []
        self.job = None
        self.outcome = cases.Outcome(case, suite.chunks(case.source))

    def chunk_bytes(self, number):
        return sum(len(record) + 1 for record in self.outcome.chunks[number - 1])

    def interrupt(self):
        """Ctrl-C: SIGINT to hexsend's process group."""
        self.machine.signal(self.job, "INT")

    def swap_in(self, case):
        """Another stick of the first one's label (its serial number its name, as every
        stick's), plugged in 0.5 s after the first left for good."""
        first = self.sticks[0]
        other = board.Stick(f"stick{len(self.sticks)}", first.label, self.folder,
                            self.machine.qmp, case.swap_in)
        self.sticks.append(other)

        def plug_once_the_first_left():
            deadline = time.monotonic() + 120
            while first.took_at("left", case.boards[0].stays_away_after) is None:
                if other.closing.wait(0.01) or time.monotonic() > deadline:
                    return
            if not other.closing.wait(0.5):
                other.plug()

        other.start(plug_once_the_first_left)

    # A station's play (case.station) drives its sticks through these while hexsend runs.

    def guest(self, script, timeout=60):
        return self.machine.run_and_wait(script, timeout)

    def wait_rows(self, count):
        """Waits until the station's log holds COUNT rows: its COUNTth board ended."""
        self.guest(f"wait_rows /work/{self.case.name}/log.csv {count} || exit", 150)

    def wait_told(self, text):
        """Waits until hexsend's standard output (a file, as a pipe is: not a terminal) holds
        TEXT."""
        self.guest(f"wait_line /work/{self.case.name}/out {shlex.quote(text)} || exit", 150)

    def back(self, stick):
        """Waits until the stick is done with its last file and, back on the bus, mounted."""
        deadline = time.monotonic() + 30
        while any(t.is_alive() for t in stick.threads) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.guest("wait_caught_up || exit")

    def unplug(self, stick):
        """The stick pulled out, and its mount gone."""
        stick.leave()
        folder = self.case.prefixes()[0]
        self.guest(f"wait_caught_up && wait_unmounted {shlex.quote(folder)} || exit")

    def type_line(self, line):
        """A line typed on the station's standard input."""
        self.guest(f"echo {shlex.quote(line)} >/work/{self.case.name}/in")

    def guest_script(self):
        """The job that mounts the sticks, runs hexsend in a folder of its own, and reports. A
        station's standard input is a FIFO (its play types on it), kept open by the job so that
        its end never comes; its log is sent too."""
        case = self.case
        folders = [prefix.rstrip("/") for prefix in case.prefixes()]
        command = ["hexsend", *case.options, case.source, *case.prefixes()]
        if os.environ.get("KERNEL_STRACE"):
            command = ["/usr/bin/strace", "-f", "-tt", "-o", "/dev/console", *STRACE] + command
        lines = []
        if case.mode == "fixed":
            lines.append("mkdir -p " + " ".join(map(shlex.quote, folders)))
        lines.append(f"start_automounter {case.mode} {case.reaction}")
        if not case.station:
            lines.append("wait_mounted " + " ".join(map(shlex.quote, folders)) + " || exit")
        lines += [
            f"mkdir /work/{case.name} && cd /work/{case.name} || exit",
            f"cp /data/{case.source} {case.source}",
        ]
        if case.station:
            lines.append("mkfifo in && exec 5<>in && input=in || exit")
        lines += [
            "say start",
            "run_in_group " + " ".join(map(shlex.quote, command)) + " >out 2>err",
            "say ended $status",
            "send_file out out",
            "send_file err err",
        ]
        if case.station:
            lines.append("send_file log log.csv")
        return "\n".join(lines)

    def execute(self):
        case = self.case
        self.machine.run_and_wait(
            f"stop_automounter; unmount_all; wait_no_disks || exit; rm -rf /media/*; "
            f"set_delay_use {case.delay_use}", 60)
        for index, (label, behaviour) in enumerate(zip(case.labels(), case.boards)):
            # A station's sticks are plugged in turn at one socket, all at one port.
            stick = board.Stick(f"stick{index}", label, self.folder, self.machine.qmp, behaviour,
                                port="1" if case.station else None)
            self.sticks.append(stick)
        plugged = [] if case.station else list(self.sticks)
        if case.swap_in:
            self.swap_in(case)
        self.outcome.sticks = self.sticks
        if case.hook:
            case.hook(self)
        for stick in plugged:
            stick.plug()
        start = time.monotonic()
        self.job = self.machine.run(self.guest_script())
        if case.station:
            self.job.wait_for("start", 60)
            case.station(self)
        self.job.wait_for("done", 180)
        self.outcome.status = int(self.job.value("ended"))
        self.outcome.out = self.job.file("out").decode(errors="replace")
        self.outcome.err = self.job.file("err").decode(errors="replace")
        if case.station:
            self.outcome.rows = cases.log_rows(self.job.file("log"))
        self.outcome.seconds = self.job.time_of("ended") - self.job.time_of("start")
        self.settle()
        finish = self.machine.run_and_wait(
            "wait_caught_up; stop_automounter; unmount_all; find /media -type f >/run/leftovers; "
            "send_file leftovers /run/leftovers", 60)
        self.outcome.leftovers = finish.file("leftovers").decode().split()
        for stick in self.sticks:
            stick.remove()
        if case.fsck:
            for stick in self.sticks:
                result = subprocess.run(["fsck.fat", "-n", stick.image], capture_output=True,
                                        text=True)
                self.outcome.fsck[stick.label] = (result.returncode, result.stdout.strip())
        return self.outcome

    def settle(self):
        """Waits until every board is done with its last file: back on the bus or gone for good
        (the guest's finishing job then waits for the automounter to catch up)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if all(not any(t.is_alive() for t in s.threads) for s in self.sticks):
                break
            time.sleep(0.05)
        # A disk just plugged is not in /sys/block yet: the kernel's enumeration first.
        time.sleep(0.5 + self.case.delay_use)

    def cleanup(self):
        for stick in self.sticks:
            try:
                stick.remove()
            except (GuestError, OSError):
                pass


def judge(outcome):
    """Every problem of a case's outcome: the lies no run may tell, then the case's own
    expectations."""
    problems = cases.lies(outcome)
    if outcome.case.expect:
        problems += outcome.case.expect(outcome)
    return list(dict.fromkeys(problems))


def report(case, outcome, problems, console):
    if not problems:
        say(f"ok   {case.name} ({outcome.seconds:.1f} s)")
        return
    say(f"FAIL {case.name}: {case.what}")
    say(f"     {case.describe()}")
    for problem in problems:
        say(f"     - {problem}")
    say(f"     status {outcome.status}; transcript:")
    for line in outcome.out.splitlines():
        say(f"     | {line}")
    for line in outcome.err.splitlines():
        say(f"     err| {line}")
    for stick in outcome.sticks:
        events = " ".join(f"{what}{number}" for _, what, number in stick.events)
        say(f"     {cases.named(stick)}: {cases.took_text(stick)}; {events}")
    if console:
        say("     the guest's console, last lines:")
        for line in console.splitlines()[-25:]:
            say(f"     > {line}")


def run_group(suite, name, group):
    """Boots a guest and runs the group's cases in it; the names of the cases that failed."""
    failed = []
    machine = suite.boot(name)
    try:
        for case in group:
            run = Run(suite, machine, case)
            try:
                outcome = run.execute()
                problems = judge(outcome)
                console = ""
            except GuestError as error:
                run.cleanup()
                outcome, problems, console = run.outcome, [str(error)], machine.console()
            report(case, outcome, problems, console if problems else "")
            if problems:
                failed.append(case.name)
    finally:
        machine.stop()
    return failed


def groups_of(selected, most):
    """The cases in as few boots as hold at most MOST cases each, shared out evenly."""
    boots = max(1, -(-len(selected) // most))
    size = -(-len(selected) // boots)
    return [selected[i:i + size] for i in range(0, len(selected), size)]


def run_suite(suite, arguments):
    seed = int(os.environ.get("KERNEL_SEED") or int.from_bytes(os.urandom(4), "little"))
    count = arguments.random if arguments.random is not None else RANDOM_CASES
    say(f"random cases: {count}, seed {seed} (again: KERNEL_SEED={seed})")
    selected = cases.fixed_cases() + cases.random_cases(seed, count)
    pattern = os.environ.get("KERNEL_CASES")
    if pattern:
        selected = [case for case in selected if re.search(pattern, case.name)]
    selected = [dataclasses.replace(case, name=f"{case.name}_{turn}" if arguments.repeat > 1
                                    else case.name)
                for case in selected for turn in range(1, arguments.repeat + 1)]
    failed = []
    for index, group in enumerate(groups_of(selected, CASES_A_BOOT)):
        failed += run_group(suite, f"guest{index + 1}", group)
    say(f"{len(selected) - len(failed)} of {len(selected)} cases passed (seed {seed})")
    if failed:
        say("failed: " + " ".join(failed))
    return 1 if failed else 0


def run_bench(suite):
    """hexsend's whole run of five chunks to a board that goes away after each file for the
    kernel's re-enumeration, against the board's own time (from each file taken to the disk
    back on the bus)."""
    case = cases.Case("bench", "five chunks to a board that goes away", "five.hex",
                      ["--wait", "30"], [board.Behaviour(answer="gone", leave_ms=30, away_ms=0)],
                      reaction=0.01, delay_use=1)
    machine = suite.boot("bench")
    try:
        outcome = Run(suite, machine, case).execute()
    finally:
        machine.stop()
    problems = judge(outcome)
    if problems:
        say("the bench's run failed: " + "; ".join(problems))
        return 1
    stick = outcome.sticks[0]
    own = sum(stick.took_at("back", n) - stick.took_at("take", n)
              for n in range(1, len(outcome.chunks)))
    # The last file: the board's time ends when it is back, though hexsend is done before.
    last = len(outcome.chunks)
    own += (stick.took_at("back", last) or stick.took_at("left", last)) - stick.took_at("take", last)
    print(f"bench: hexsend {outcome.seconds:.3f} board {own:.3f} ratio {outcome.seconds / own:.3f}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hexsend", required=True)
    parser.add_argument("--hexgen", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--bench", action="store_true")
    parser.add_argument("--random", type=int)
    parser.add_argument("--repeat", type=int, default=1, help="run each case this many times")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--labels", action="store_true",
                        help="the boot of --list and --label, with udev (labels.py)")
    arguments = parser.parse_args()
    work = tempfile.mkdtemp(prefix="hexsend-kernel-")
    try:
        suite = Suite(arguments, work)
        missing = suite.missing() + (labels.missing() if arguments.labels else [])
        if missing:
            say("missing: " + " ".join(missing))
            return 1 if os.environ.get("CI") else SKIP
        suite.make_sources()
        if arguments.labels:
            labels.make_initrd(suite)
        else:
            suite.make_initrd()
        suite.find_accel()
        say(f"guest: {suite.kernel}, {suite.accel.upper()}")
        if arguments.labels:
            return labels.run(suite, say)
        return run_bench(suite) if arguments.bench else run_suite(suite, arguments)
    finally:
        if arguments.keep:
            say(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
