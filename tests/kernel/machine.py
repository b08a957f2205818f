"""The guest machine: Debian's qemu-system-x86_64 booting the host's kernel with the suite's
initramfs, an xHCI controller for the sticks, QMP to plug and unplug them, and a virtio-serial
port on which the guest's agent runs the jobs the host sends it and reports their results."""

import base64
import json
import os
import queue
import socket
import subprocess
import threading
import time


class GuestError(Exception):
    """The guest or QEMU did not do what the harness asked."""


class Qmp:
    """A QMP connection: commands answered in turn, events kept for those who wait for one."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.reader = self.sock.makefile("r")
        self.lock = threading.Lock()
        self.replies = queue.Queue()
        self.events = []
        self.event_arrived = threading.Condition()
        json.loads(self.reader.readline())  # the greeting
        threading.Thread(target=self._read, daemon=True).start()
        self.command("qmp_capabilities")

    def _read(self):
        for line in self.reader:
            message = json.loads(line)
            if "event" in message:
                with self.event_arrived:
                    self.events.append(message)
                    self.event_arrived.notify_all()
            else:
                self.replies.put(message)
        self.replies.put({"error": {"desc": "QMP closed"}})

    def command(self, name, **arguments):
        """Runs a command; its return value, or GuestError with QEMU's reason."""
        with self.lock:
            request = {"execute": name}
            if arguments:
                request["arguments"] = arguments
            self.sock.sendall(json.dumps(request).encode() + b"\n")
            reply = self.replies.get(timeout=30)
        if "error" in reply:
            raise GuestError(f"QMP {name}: {reply['error']['desc']}")
        return reply.get("return")

    def wait_event(self, name, timeout, **data):
        """Waits for an event NAME whose data hold DATA, seen since the connection opened and not
        taken by an earlier wait; takes it."""
        deadline = time.monotonic() + timeout
        with self.event_arrived:
            while True:
                for event in self.events:
                    if event["event"] == name and all(
                        event.get("data", {}).get(key) == value for key, value in data.items()
                    ):
                        self.events.remove(event)
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise GuestError(f"no QMP event {name} {data} in {timeout} s")
                self.event_arrived.wait(left)

    def close(self):
        self.sock.close()


class Job:
    """A job the guest runs: its reports as they arrive ("@ID KEY VALUE" lines), each with the
    host's time of arrival."""

    def __init__(self, job_id):
        self.id = job_id
        self.reports = []
        self.changed = threading.Condition()

    def add(self, key, value):
        with self.changed:
            self.reports.append((time.monotonic(), key, value))
            self.changed.notify_all()

    def wait_for(self, key, timeout):
        """The value of the first report KEY, waiting for it; GuestError past TIMEOUT."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for _, each, value in self.reports:
                    if each == key:
                        return value
                    if each == "error":
                        raise GuestError(f"job {self.id}: {value}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise GuestError(f"job {self.id}: no {key} in {timeout} s")
                self.changed.wait(left)

    def time_of(self, key):
        for at, each, _ in self.reports:
            if each == key:
                return at
        return None

    def value(self, key, default=None):
        for _, each, value in self.reports:
            if each == key:
                return value
        return default

    def file(self, key):
        """A file the job sent as base64 (send_file), as bytes."""
        return base64.b64decode(self.value(key, ""))


class Machine:
    """One boot of the guest."""

    def __init__(self, folder, kernel, initrd, accel, append="", memory=384, devices=()):
        self.folder = folder
        self.qmp_path = os.path.join(folder, "qmp.sock")
        self.control_path = os.path.join(folder, "control.sock")
        self.console_path = os.path.join(folder, "console.log")
        self.jobs = {}
        self.next_job = 1
        self.jobs_lock = threading.Lock()
        self.ready = threading.Event()
        command = [
            "qemu-system-x86_64", "-machine", "q35", "-m", str(memory), "-smp", "2",
            "-display", "none", "-no-reboot", "-nodefaults",
            "-kernel", kernel, "-initrd", initrd,
            "-append", f"console=ttyS0 panic=-1 loglevel=4 {append}".strip(),
            "-serial", f"file:{self.console_path}",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-device", "virtio-serial-pci,id=serial",
            "-chardev", f"socket,id=control,path={self.control_path},server=on,wait=off",
            "-device", "virtserialport,bus=serial.0,chardev=control,name=control",
            "-device", "qemu-xhci,id=xhci,p2=8,p3=8",
            *devices,
        ]
        command += ["-accel", "kvm"] if accel == "kvm" else ["-accel", "tcg,thread=multi"]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=open(os.path.join(folder, "qemu.log"), "wb"),
                                        stderr=subprocess.STDOUT)
        self.qmp = Qmp(self._connect_when_there(self.qmp_path))
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(self._connect_when_there(self.control_path))
        threading.Thread(target=self._read_control, daemon=True).start()

    def _connect_when_there(self, path):
        for _ in range(500):
            if os.path.exists(path):
                return path
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        raise GuestError(f"QEMU did not start (see {self.folder}/qemu.log)")

    def _read_control(self):
        try:
            self._read_reports()
        except OSError:
            pass  # the guest went away: the waits tell

    def _read_reports(self):
        for line in self.control.makefile("r", errors="replace"):
            if not line.startswith("@"):
                continue
            job_id, _, rest = line[1:].rstrip("\n").partition(" ")
            key, _, value = rest.partition(" ")
            if job_id == "-" and key == "ready":
                self.ready.set()
                continue
            with self.jobs_lock:
                job = self.jobs.get(job_id)
            if job:
                job.add(key, value)

    def wait_ready(self, timeout):
        """True once the agent said it is ready, False past TIMEOUT or when QEMU ended."""
        deadline = time.monotonic() + timeout
        while not self.ready.wait(0.1):
            if time.monotonic() > deadline or self.process.poll() is not None:
                return False
        return True

    def run(self, script):
        """Starts SCRIPT (busybox sh, lib.sh sourced first) in the guest; its Job."""
        with self.jobs_lock:
            job = Job(str(self.next_job))
            self.next_job += 1
            self.jobs[job.id] = job
        text = ". /etc/kernel-suite/lib.sh\n" + script + "\nsay done\n"
        line = f"RUN {job.id} {base64.b64encode(text.encode()).decode()}\n"
        self.control.sendall(line.encode())
        return job

    def run_and_wait(self, script, timeout=60):
        job = self.run(script)
        job.wait_for("done", timeout)
        return job

    def signal(self, job, name):
        """Sends signal NAME to the process group job JOB started with run_in_group."""
        self.control.sendall(f"SIGNAL {job.id} {name}\n".encode())

    def console(self):
        with open(self.console_path, errors="replace") as log:
            return log.read()

    def stop(self):
        """Powers the guest off (QEMU killed if it does not end in 10 s)."""
        if self.process.poll() is None:
            try:
                self.control.sendall(b"POWEROFF 0\n")
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.control.close()
        self.qmp.close()
