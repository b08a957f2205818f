"""Builds the guest's initramfs: busybox for the system, Debian's dash as /bin/sh and GNU
coreutils for hexsend's command lines, hexsend and every library they load (as ldd lists them),
the kernel modules of USB mass storage and VFAT with their dependencies, and the guest scripts
of tests/kernel/guest/ (busybox's init runs them). A second, small archive carries one run's data; the kernel unpacks the two
laid end to end."""

import lzma
import os
import stat
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

# The modules the guest loads, in this order after their dependencies (module names as modprobe
# takes them, with their parameters). usb-storage's delay_use is set again by each case.
MODULES = [
    ("virtio_pci", ""),
    ("virtio_console", ""),
    ("xhci_pci", ""),
    ("sd_mod", ""),
    ("usb_storage", "delay_use=0"),
    ("nls_cp437", ""),
    ("nls_ascii", ""),
    ("nls_iso8859_1", ""),
    ("nls_utf8", ""),
    ("vfat", ""),
]

# Host programs packed at their own paths with their libraries: the shell and the tools that
# hexsend's command lines run, as on a desktop, and GNU env, which starts hexsend with SIGINT
# as a terminal's job has it. More can be added (udev's systemd-udevd and udevadm, for one) by
# giving them to build_base.
COMMAND_LINE_TOOLS = ["/bin/dash", "/bin/cp", "/bin/rm", "/bin/sync", "/bin/mv", "/usr/bin/env"]

BUSYBOX = "/bin/busybox"

# Where the guest's own files go.
SUITE_DIR = "/etc/kernel-suite"
GUEST_SCRIPTS = ["start", "agent", "automount", "lib.sh"]


class Archive:
    """A cpio archive in the "newc" format, as the kernel unpacks an initramfs."""

    def __init__(self):
        self.chunks = []
        self.paths = set()
        self.inode = 1

    def _entry(self, path, mode, data=b""):
        name = path.lstrip("/").encode() + b"\0"
        fields = [self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % field for field in fields)
        self.chunks.append(header + name + b"\0" * (-(len(header) + len(name)) % 4))
        self.chunks.append(data + b"\0" * (-len(data) % 4))

    def add_dir(self, path):
        """Adds the folder and its parents, once each."""
        path = os.path.normpath(path)
        if path in ("/", ".") or path in self.paths:
            return
        self.add_dir(os.path.dirname(path))
        self.paths.add(path)
        self._entry(path, stat.S_IFDIR | 0o755)

    def add_file(self, path, data, mode=0o644):
        if path in self.paths:
            return
        self.add_dir(os.path.dirname(path))
        self.paths.add(path)
        self._entry(path, stat.S_IFREG | mode, data)

    def add_symlink(self, path, target):
        if path in self.paths:
            return
        self.add_dir(os.path.dirname(path))
        self.paths.add(path)
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def add_host_file(self, path, host_path):
        """Adds a host file's content (through its symbolic links) with its execute bits."""
        with open(host_path, "rb") as source:
            data = source.read()
        mode = 0o755 if os.access(host_path, os.X_OK) else 0o644
        self.add_file(path, data, mode)

    def data(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.chunks)


def guest_path(host_path):
    """The path a host file takes in the guest: its folder as the host resolves it (the merged
    /usr: /lib is /usr/lib), its own name kept (libc.so.6, not what the link points to)."""
    return os.path.join(os.path.realpath(os.path.dirname(host_path)), os.path.basename(host_path))


def libraries(binary):
    """The shared libraries that ldd lists for a binary, the dynamic loader among them (none for
    a static one)."""
    result = subprocess.run(["ldd", binary], capture_output=True, text=True)
    found = []
    for line in result.stdout.splitlines():
        words = line.split()
        if "=>" in words:
            after = words[words.index("=>") + 1]
            if after.startswith("/"):
                found.append(after)
        elif words and words[0].startswith("/"):
            found.append(words[0])
    return found


def add_binary(archive, host_path, at=None):
    """Packs a host program at its own path (or AT) with its libraries at theirs."""
    archive.add_host_file(at or guest_path(host_path), host_path)
    for library in libraries(host_path):
        archive.add_host_file(guest_path(library), library)


def module_order(release, names):
    """The .ko files of the modules named and of their dependencies, each after the ones it
    needs, from modules.dep (paths relative to /lib/modules/RELEASE)."""
    folder = f"/lib/modules/{release}"
    needs = {}
    by_name = {}
    with open(os.path.join(folder, "modules.dep")) as dep:
        for line in dep:
            module, _, deps = line.partition(":")
            needs[module] = deps.split()
            base = os.path.basename(module).split(".ko")[0]
            by_name[base.replace("-", "_")] = module
    order = []

    def visit(module):
        if module in order:
            return
        for dependency in needs[module]:
            visit(dependency)
        order.append(module)

    for name in names:
        if name not in by_name:
            raise LookupError(f"no module {name} in {folder}/modules.dep")
        visit(by_name[name])
    return [os.path.join(folder, module) for module in order]


def module_data(path):
    """A module's bytes, decompressed when it is shipped as .ko.xz (busybox's insmod takes
    plain ones)."""
    with open(path, "rb") as source:
        data = source.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def module_name(path):
    return os.path.basename(path).split(".ko")[0].replace("-", "_")


def add_modules(archive, release, extra=()):
    """Packs the modules (MODULES, then EXTRA's) flat under /usr/lib/modules/RELEASE and the list
    that init loads, in order, with their parameters."""
    modules = MODULES + list(extra)
    parameters = dict(modules)
    lines = []
    for path in module_order(release, [name for name, _ in modules]):
        name = module_name(path)
        archive.add_file(f"/usr/lib/modules/{release}/{name}.ko", module_data(path))
        lines.append(f"{name} {parameters.get(name, '')}".rstrip())
    archive.add_file(f"{SUITE_DIR}/modules", ("\n".join(lines) + "\n").encode())


def add_busybox(archive, taken):
    """Busybox at /usr/bin/busybox, and a link for each of its applets but those that TAKEN
    paths hold (dash is /bin/sh; coreutils' cp, rm, sync and mv are the real ones)."""
    archive.add_host_file("/usr/bin/busybox", BUSYBOX)
    applets = subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True, check=True)
    for applet in applets.stdout.split():
        path = f"/usr/bin/{applet}"
        if applet != "sh" and path not in taken:
            archive.add_symlink(path, "busybox")


def add_layout(archive):
    """The merged /usr of a Debian system, and the folders the guest mounts or fills."""
    for top in ("bin", "sbin", "lib", "lib64"):
        archive.add_symlink(f"/{top}", f"usr/{top}")
    archive.add_dir("/usr/sbin")
    archive.add_dir("/usr/lib64")
    for folder in ("/proc", "/sys", "/dev", "/run", "/tmp", "/media", "/work", "/data"):
        archive.add_dir(folder)


def build_base(out_path, hexsend, release, extra_binaries=(), extra_modules=(), extend=None):
    """Writes the initramfs of everything but a run's data to OUT_PATH; EXTRA_MODULES as in
    MODULES, and EXTEND(archive), when given, adds more (udev's rules, init.d steps...)."""
    archive = Archive()
    add_layout(archive)
    tools = list(COMMAND_LINE_TOOLS) + list(extra_binaries)
    for tool in tools:
        add_binary(archive, tool)
    archive.add_symlink("/usr/bin/sh", "dash")
    add_binary(archive, hexsend, "/usr/bin/hexsend")
    add_busybox(archive, {guest_path(tool) for tool in tools} | {"/usr/bin/sh"})
    add_modules(archive, release, extra_modules)
    archive.add_symlink("/init", "usr/bin/busybox")
    archive.add_host_file("/etc/inittab", os.path.join(HERE, "guest", "inittab"))
    for script in GUEST_SCRIPTS:
        archive.add_host_file(f"{SUITE_DIR}/{script}", os.path.join(HERE, "guest", script))
    if extend:
        extend(archive)
    with open(out_path, "wb") as out:
        out.write(archive.data())


def build_data(out_path, files):
    """Writes an archive of FILES ({guest path: host path}) to OUT_PATH."""
    archive = Archive()
    for path, host_path in files.items():
        archive.add_host_file(path, host_path)
    with open(out_path, "wb") as out:
        out.write(archive.data())


def missing_pieces(release):
    """What the guest needs from this machine and cannot find, as words for a message."""
    paths = [f"/boot/vmlinuz-{release}", f"/lib/modules/{release}/modules.dep", BUSYBOX]
    paths += COMMAND_LINE_TOOLS
    return [path for path in paths if not os.path.exists(path)]
