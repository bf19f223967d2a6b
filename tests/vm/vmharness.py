"""The VM harness of the tests: boots Debian's 32-bit kernel with an
installation image (qemu's -kernel/-initrd), or a machine from power-on
through its BIOS from a medium (a disk, a CD, its network card), in
qemu-system-i386 and talks to the machine through its serial console and
its monitor.

Which tests boot from a medium: those marked `medium` (pytest -m medium
lists them; conftest.py fails such a test if it starts a machine with
-kernel). The rest may boot the kernel directly, for speed.

Typical use, through the fixtures of conftest.py:

    def test_reboot(boot):
        vm = boot(image(type_text="cdrom"))
        vm.expect("Press ENTER to reboot")
        vm.send("\\r")
        vm.expect("Rebooting...")
        vm.expect_reboot()

Everything is software emulation; DELVARIN_VM_KVM=1 lets qemu use KVM.
DELVARIN_VM_TIMEOUT_SCALE multiplies every timeout (slow machines).
"""

import atexit
import codecs
import ctypes
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# What the media builders share: the image builder as a module, among others.
sys.path.insert(0, str(REPO / "image" / "lib"))
import media  # noqa: E402

CACHE = Path(os.environ.get("DELVARIN_CACHE", "/var/cache/delvarin-installer"))
DEBIAN_ROOT = CACHE / "i386-root"
BUILDER = REPO / "image" / "build-initramfs"
LOG_DIR = REPO / "build" / "vm-logs"
IMAGE_DIR = REPO / "build" / "vm-images"
# The product that ./run build makes; DELVARIN_INSTALLER points at another
# build (an engineer's own build directory).
INSTALLER = Path(os.environ.get("DELVARIN_INSTALLER", REPO / "build/i386/installer"))

TIMEOUT_SCALE = float(os.environ.get("DELVARIN_VM_TIMEOUT_SCALE", "1"))
DEFAULT_TIMEOUT = 120.0
# What the kernel prints when it panics; the machine then reboots (panic=-1)
# and qemu ends with status 0, as after an orderly reboot.
PANIC = "Kernel panic - not syncing"

# Escape sequences of the console: CSI sequences ("\033[2J", "\033[?25l"),
# character set choices ("\033(B") and two-character ones ("\033c", "\0337").
_ANSI = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[ -/]*[0-Z\\-~]")
# The start of a sequence that the next chunk may complete.
_ANSI_START = re.compile(r"\x1b(?:\[[0-?]*[ -/]*|[ -/]*)$")


# qemu does not end when its console pipe closes: machines still running
# when the tests end, or when a test worker dies, are ended with them.
_running = set()


@atexit.register
def _end_machines():
    for vm in list(_running):
        if vm.proc.poll() is None:
            vm.proc.kill()


def _end_with_parent():
    """A pre-exec hook that has the kernel kill qemu when the test process
    dies. The signal follows the thread that started qemu, so only the main
    thread (which lives as long as the process) asks for it."""
    if threading.current_thread() is not threading.main_thread():
        return None
    libc = ctypes.CDLL(None, use_errno=True)

    def hook():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    return hook


PR_SET_PDEATHSIG = 1
CLONE_NEWNS = 0x20000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def private_mounts():
    """Moves this process into a mount namespace of its own, with nothing
    shared back: what the tests mount on the host (a disk image to look
    into) then goes with the process, however it ends, and mount's loop
    devices with it. True when that worked."""
    libc = ctypes.CDLL(None, use_errno=True)
    return (libc.unshare(CLONE_NEWNS) == 0 and
            libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0)


class VMError(AssertionError):
    """A wait on the machine failed; the message holds the last output."""


def strip_ansi(text):
    """Console text without escape sequences and carriage returns."""
    return _ANSI.sub("", text).replace("\r", "")


class ConsoleText:
    """The console's text without escapes, fed chunk by chunk as it comes:
    each chunk is decoded and stripped once, and a character or escape
    sequence cut off at the end of a chunk waits for the rest."""

    def __init__(self):
        self.text = ""
        self._pending = ""
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")

    def feed(self, chunk):
        text = self._pending + self._decoder.decode(chunk)
        start = _ANSI_START.search(text)
        if start:
            text, self._pending = text[:start.start()], text[start.start():]
        else:
            self._pending = ""
        self.text += strip_ansi(text)


def scaled(seconds):
    return seconds * TIMEOUT_SCALE


# ------------------------------------------------------------ the image


def builder():
    """The image builder (image/build-initramfs) as a module: its device
    map, its module planning and the kernel release it derives."""
    return media.image_builder()


# no_timer_check: under software emulation on a busy host the kernel's early
# check of the IO-APIC timer can miss its ticks and panic ("IO-APIC + timer
# doesn't work!") before anything of ours runs. Then what the installation
# image wants (image/build-initramfs --print-kernel-args).
# BOOT_KERNEL_ARGS is the harness's own part, which a boot medium's loader
# passes when the machine boots from it (the medium adds the image's).
BOOT_KERNEL_ARGS = "console=ttyS0 panic=-1 quiet no_timer_check"
DEFAULT_KERNEL_ARGS = f"{BOOT_KERNEL_ARGS} {builder().KERNEL_ARGS}"


def kernel_release():
    """The release of Debian's kernel in the cache, e.g. "6.1.0-59-686"."""
    return builder().kernel_release(DEBIAN_ROOT)


def kernel():
    """Debian's 32-bit kernel from the cache (image/fetch puts it there)."""
    return builder().kernel_path(DEBIAN_ROOT)


def default_devices():
    """The device map of a standard image, {path: (kind, major, minor)},
    kind "c" or "b". Copy it, change it, and pass it to image(devices=)."""
    return builder().default_device_map()


def signing_key():
    """The public key that ./run build signs the sample packages and the
    driver package with ($DELVARIN_SIGNING_KEY.pub, else the development
    key in build/keys)."""
    base = os.environ.get("DELVARIN_SIGNING_KEY", str(REPO / "build/keys/delvarin-dev"))
    path = Path(base + ".pub")
    if not path.is_file():
        raise VMError(f"no signing key {path}: run ./run build")
    return path


def image(type_text=None, args=(), files=None, devices=None, installer=None,
          sfdisk_layer=None, module_lists=None, trust_keys=()):
    """Builds (or finds in the cache) an installation image; returns its path.

    type_text: the exact content of /TYPE, None for no such file.
    args: the installer's arguments, e.g. ["-hdd-install"].
    files: {image path: host path} of extra files or directories.
    devices: a device map as default_devices() returns it (None: default).
    installer: the installer program (default: the product of ./run build).
    sfdisk_layer: the program at /sbin/sfdisk (default: sfdisk-layer beside
    the installer; the builder refuses an image without one).
    module_lists: a file whose NUL-terminated "kernel/....ko" texts name the
    modules to place (default: the installer's own lists).
    trust_keys: vrp public key files the installer trusts (none: packages
    are not checked for signatures).
    """
    installer = Path(installer or INSTALLER)
    command = [str(BUILDER), "--installer", str(installer),
               "--cache-dir", str(IMAGE_DIR)]
    if type_text is not None:
        command += ["--type", type_text]
    command += [f"--arg={a}" for a in args]
    for image_path, host in (files or {}).items():
        command += ["--add", f"{host}={image_path}"]
    if sfdisk_layer is not None:
        command += ["--sfdisk-layer", str(sfdisk_layer)]
    if module_lists is not None:
        command += ["--module-lists", str(module_lists)]
    command += [f"--trust-key={key}" for key in trust_keys]
    with tempfile.NamedTemporaryFile("w", suffix=".devices") as map_file:
        if devices is not None:
            map_file.write("".join(f"{p} {k} {ma} {mi}\n"
                                   for p, (k, ma, mi) in sorted(devices.items())))
            map_file.flush()
            command += ["--devices", map_file.name]
        result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise VMError(f"building the image failed:\n{result.stderr}")
    return Path(result.stdout.strip())


# ------------------------------------------------------------ drives


@dataclass
class Drive:
    """A drive of the machine.

    path: the image file on the host (raw unless format says otherwise).
    bus: "ide" (the PIIX controller of the PC), "ahci" (one AHCI controller,
    ports 0-5), "floppy" (0 or 1) or "usb" (a USB stick).
    slot: IDE position 0 primary master, 1 primary slave, 2 secondary
    master, 3 secondary slave; the AHCI port; the floppy unit.
    cdrom: an ATAPI CD-ROM drive with the image as medium (read-only).
    snapshot: writes go to a throw-away overlay; the file stays unchanged.
    """
    path: object
    bus: str = "ide"
    slot: int = 0
    cdrom: bool = False
    snapshot: bool = False
    format: str = "raw"

    def qemu_args(self, number):
        options = f"file={self.path},format={self.format}"
        if self.snapshot:
            options += ",snapshot=on"
        if self.cdrom:
            options += ",readonly=on"
        media = "cdrom" if self.cdrom else "disk"
        if self.bus == "ide":
            return ["-drive", f"{options},if=ide,index={self.slot},media={media}"]
        if self.bus == "floppy":
            return ["-drive", f"{options},if=floppy,index={self.slot}"]
        drive = ["-drive", f"{options},if=none,id=drive{number}"]
        if self.bus == "ahci":
            kind = "ide-cd" if self.cdrom else "ide-hd"
            return drive + ["-device", f"{kind},drive=drive{number},bus=ahci.{self.slot}"]
        if self.bus == "usb":
            return drive + ["-device", f"usb-storage,drive=drive{number}"]
        raise ValueError(f"unknown bus {self.bus!r}")


@dataclass
class Nic:
    """A network card of the machine, on a tap device.

    tap: the tap device's name; the test makes it (up, in the namespace the
    machine runs in, see VM's netns) before the machine starts, so that
    whatever serves on it can be started first.
    model: qemu's card ("e1000", "pcnet", "rtl8139", "ne2k_pci", "virtio-net-pci").
    mac: the card's hardware address (default: qemu's).
    """
    tap: str
    model: str = "e1000"
    mac: str = None

    def qemu_args(self, number):
        device = f"{self.model},netdev=net{number}"
        if self.mac:
            device += f",mac={self.mac}"
        return ["-netdev", f"tap,id=net{number},ifname={self.tap},script=no,downscript=no",
                "-device", device]


# ------------------------------------------------------------ the machine


# What the BIOS boots from, as qemu's -boot names it: the first hard disk,
# the CD, or the first network card (by PXE, with the card's boot ROM that
# qemu brings from Debian's ipxe-qemu).
BOOT_DEVICES = {"disk": "c", "cdrom": "d", "network": "n"}


def qemu_command(*, initramfs=None, boot="kernel", drives=(),
                 kernel_args=DEFAULT_KERNEL_ARGS, memory=256, serial="stdio",
                 second_serial=None, monitor=None, qemu_args=(), nics=(), netns=None):
    """The qemu-system-i386 command line of a machine (see VM for the
    arguments; serial, second_serial (the second port, none when None) and
    monitor are qemu character devices)."""
    command = ["ip", "netns", "exec", netns] if netns else []
    command += ["qemu-system-i386", "-M", "pc", "-m", str(memory), "-smp", "1",
               "-nodefaults", "-vga", "std", "-display", "none",
               "-serial", serial, "-no-reboot"]
    if second_serial:
        command += ["-serial", second_serial]
    if monitor:
        command += ["-monitor", monitor]
    if os.environ.get("DELVARIN_VM_KVM") == "1":
        command.append("-enable-kvm")
    drives = list(drives)
    if any(d.bus == "ahci" for d in drives):
        command += ["-device", "ahci,id=ahci"]
    if any(d.bus == "usb" for d in drives):
        command += ["-usb"]
    for number, drive in enumerate(drives):
        command += drive.qemu_args(number)
    for number, nic in enumerate(nics):
        command += nic.qemu_args(number)
    if boot == "kernel":
        if initramfs is None:
            raise ValueError("booting the kernel needs an initramfs")
        command += ["-kernel", str(kernel()), "-initrd", str(initramfs),
                    "-append", kernel_args]
    elif boot in BOOT_DEVICES:
        command += ["-boot", BOOT_DEVICES[boot]]
    else:
        raise ValueError(f"unknown boot mode {boot!r}")
    return command + list(qemu_args)


def from_medium(boot):
    """Whether a machine started with this boot mode starts at power-on
    from a medium, through its BIOS, rather than from qemu's -kernel."""
    return boot in BOOT_DEVICES


# Two network cards (e1000) on hubs of their own, as qemu arguments: the
# router's WAN and LAN (eth0, eth1) exist and come up, and no packet
# leaves the machine.
TWO_ISOLATED_CARDS = ["-netdev", "hubport,id=wan,hubid=0", "-device", "e1000,netdev=wan",
                      "-netdev", "hubport,id=lan,hubid=1", "-device", "e1000,netdev=lan"]


def with_kernel_log(kernel_args):
    """The kernel command line with the kernel's messages also on the
    second serial port (ttyS1), whatever the console: the early console
    stays on (keep) beside the real one. It cannot be a second console=:
    the serial driver has one console, which the first console=ttyS names,
    and the last console= is the one process 1 gets."""
    return f"earlyprintk=serial,ttyS1,115200,keep {kernel_args}".strip()


class VM:
    """One qemu-system-i386 machine with its console and monitor.

    initramfs: an image from image(); boots Debian's kernel with it.
    boot: "kernel" (the default, needs initramfs), "disk" (the BIOS boots
    the first hard disk), "cdrom" (the BIOS boots the CD) or "network" (the
    BIOS boots the first card by PXE). Only "kernel" passes kernel_args:
    a machine booted by its BIOS gets what its boot loader passes.
    drives: Drive records.
    kernel_args: the whole kernel command line (default DEFAULT_KERNEL_ARGS);
    extra_kernel_args are appended to it.
    memory: MiB. qemu_args: more qemu arguments.
    nics: Nic records, in the order the guest sees the cards.
    netns: a network namespace to run qemu in (where the taps of the nics are).
    log: the transcript file, written as the machine runs.

    The machine reboots into nothing: qemu runs with -no-reboot, so a guest
    reboot ends qemu with status 0, which wait_exit() returns.

    A kernel panic fails every wait, and the test itself (conftest.py),
    whatever console the test chose: a booted kernel also prints its
    messages on the second serial port, kept in kernel_log_path, and a
    disk's own kernel is watched on the console.
    """

    def __init__(self, *, initramfs=None, boot="kernel", drives=(),
                 kernel_args=DEFAULT_KERNEL_ARGS, extra_kernel_args="",
                 memory=256, qemu_args=(), nics=(), netns=None, log=None):
        self.log_path = Path(log) if log else LOG_DIR / "vm.log"
        self.log_path.parent.mkdir(parents=True, exist_ok=True)
        self.kernel_args = f"{kernel_args} {extra_kernel_args}".strip()
        self.kernel_log_path = None
        second_serial = None
        if boot == "kernel":
            self.kernel_log_path = self.log_path.with_suffix(".kernel.log")
            second_serial = f"file:{self.kernel_log_path}"
        self._raw = bytearray()
        self._clean = ConsoleText()
        self._log_decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._text_pos = 0
        self._raw_pos = 0
        self._changed = threading.Condition()
        self._monitor = None
        self._log = open(self.log_path, "w", encoding="utf-8", errors="replace")
        self._stderr = tempfile.TemporaryFile()
        # A unix socket path must stay short (108 bytes), so not below tmp_path.
        self._sockdir = tempfile.mkdtemp(prefix="vm", dir="/tmp")
        self._monitor_path = os.path.join(self._sockdir, "monitor")
        try:
            self.command = qemu_command(
                initramfs=initramfs, boot=boot, drives=drives,
                kernel_args=with_kernel_log(self.kernel_args) if second_serial else self.kernel_args,
                memory=memory, serial="stdio", second_serial=second_serial,
                monitor=f"unix:{self._monitor_path},server=on,wait=off",
                qemu_args=qemu_args, nics=nics, netns=netns)
            self._log.write("# " + shlex.join(self.command) + "\n")
            self._log.flush()
            self._started = time.monotonic()
            self.proc = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=self._stderr,
                                         preexec_fn=_end_with_parent())
        except BaseException:
            # No machine to close later: what was made for it goes now.
            self._log.close()
            self._stderr.close()
            shutil.rmtree(self._sockdir, ignore_errors=True)
            raise
        _running.add(self)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()

    # -------------------------------------------------------- console

    def _read_console(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._changed:
                if chunk:
                    self._raw += chunk
                    self._clean.feed(chunk)
                    self._log.write(self._log_decoder.decode(chunk))
                    self._log.flush()
                else:
                    self._eof = True
                self._changed.notify_all()
            if not chunk:
                return

    _eof = False

    @property
    def raw(self):
        """Everything the console sent, as bytes, escapes and all."""
        with self._changed:
            return bytes(self._raw)

    @property
    def output(self):
        """Everything the console sent, as text without escape sequences
        and carriage returns."""
        with self._changed:
            return self._text()

    def _text(self):
        return self._clean.text

    def expect(self, pattern, timeout=DEFAULT_TIMEOUT, raw=False):
        """Waits until the console shows pattern after the end of the last
        match and returns the re.Match.

        pattern: a plain string (matched literally) or a compiled regular
        expression. The text searched is `output` (escapes stripped) or,
        with raw=True, `raw` (bytes; pattern must then be bytes). The two
        have separate positions. Raises VMError with the last output when
        the time runs out or qemu ends first.
        """
        shown = pattern if isinstance(pattern, (str, bytes)) else pattern.pattern
        if isinstance(pattern, (str, bytes)):
            pattern = re.compile(re.escape(pattern))
        deadline = time.monotonic() + scaled(timeout)
        with self._changed:
            while True:
                haystack = bytes(self._raw) if raw else self._text()
                start = self._raw_pos if raw else self._text_pos
                match = pattern.search(haystack, start)
                if match:
                    if raw:
                        self._raw_pos = match.end()
                    else:
                        self._text_pos = match.end()
                    return match
                left = deadline - time.monotonic()
                if self._eof:
                    self._fail(f"qemu ended before the console showed {shown!r}")
                if left <= 0:
                    self._fail(f"timed out after {scaled(timeout):.0f} s waiting for "
                               f"{shown!r}")
                self._changed.wait(min(left, 1.0))

    def expect_absent(self, pattern, seconds):
        """Waits the given seconds and fails if the console shows pattern
        (a string or a compiled expression on `output`) after the last
        match meanwhile, or if qemu ends before the time is up (a machine
        that is gone shows nothing). The position is left unchanged."""
        shown = pattern if isinstance(pattern, str) else pattern.pattern
        if isinstance(pattern, str):
            pattern = re.compile(re.escape(pattern))
        deadline = time.monotonic() + scaled(seconds)
        with self._changed:
            while True:
                match = pattern.search(self._text(), self._text_pos)
                if match:
                    self._fail(f"the console showed {match.group()!r}, which "
                               "should not have come")
                left = deadline - time.monotonic()
                if self._eof:
                    self._fail(f"qemu ended while the console was watched for {shown!r}")
                if left <= 0:
                    return
                self._changed.wait(min(left, 1.0))

    def send(self, data):
        """Types on the serial console: bytes, or text sent as UTF-8. ENTER
        on a serial terminal is "\\r" (the tty turns it into a newline)."""
        if isinstance(data, str):
            data = data.encode()
        self.note(f"send {data!r}")
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    # -------------------------------------------------------- monitor

    def monitor(self, command, timeout=30):
        """Runs a command of qemu's human monitor and returns its output,
        e.g. monitor("info block")."""
        self.note(f"monitor {command}")
        if self._monitor is None:
            self._monitor = self._connect_monitor(timeout)
            self._read_prompt(timeout)
        self._monitor.sendall(command.encode() + b"\n")
        reply = strip_ansi(self._read_prompt(timeout))
        # The monitor echoes the command line first.
        lines = reply.split("\n", 1)
        return lines[1] if len(lines) > 1 else ""

    def sendkey(self, keys):
        """Presses keys on the PC keyboard, as qemu names them:
        "ctrl-alt-delete", "alt-sysrq-t", "ret"."""
        self.monitor(f"sendkey {keys}")

    def _connect_monitor(self, timeout):
        deadline = time.monotonic() + scaled(timeout)
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(self._monitor_path)
                return sock
            except OSError:
                sock.close()
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self._fail("cannot reach qemu's monitor")
                time.sleep(0.1)

    def _read_prompt(self, timeout):
        data = b""
        self._monitor.settimeout(scaled(timeout))
        while not data.endswith(b"(qemu) "):
            try:
                chunk = self._monitor.recv(4096)
            except socket.timeout:
                chunk = b""
            if not chunk:
                self._fail(f"qemu's monitor stopped answering: {data[-200:]!r}")
            data += chunk
        return data[:-len(b"(qemu) ")].decode(errors="replace")

    # -------------------------------------------------------- the end

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for qemu to end (the guest rebooted or powered off) and
        returns its exit status."""
        try:
            status = self.proc.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            self._fail(f"qemu still runs after {scaled(timeout):.0f} s")
        self._reader.join(10)
        self.note(f"qemu exited with status {status}")
        if self.panic_line():
            self._fail(f"qemu ended with status {status} after a kernel panic")
        return status

    def expect_reboot(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the guest reboots through the reboot system call and
        qemu ends with status 0. With the kernel's console on the serial
        port, its "reboot: Restarting system" must have come and no panic
        (a panic restarts the machine too)."""
        status = self.wait_exit(timeout)
        if "console=ttyS0" in self.kernel_args:
            out = self.output
            if "Kernel panic" in out or "reboot: Restarting system" not in out:
                self._fail("the machine ended without an orderly reboot")
        if status != 0:
            self._fail(f"qemu ended with status {status}")

    def running(self):
        return self.proc.poll() is None

    def panic_line(self):
        """The kernel's panic line, from the console or the kernel's own
        port, or None when the kernel has not panicked."""
        texts = [self.output]
        if self.kernel_log_path:
            try:
                texts.append(strip_ansi(self.kernel_log_path.read_text(errors="replace")))
            except OSError:
                pass
        for text in texts:
            at = text.find(PANIC)
            if at >= 0:
                return text[at:].split("\n", 1)[0]
        return None

    def note(self, text):
        """Writes a harness event into the transcript, on a line of its own."""
        with self._changed:
            elapsed = time.monotonic() - self._started
            self._log.write(f"\n[harness {elapsed:.1f} s] {text}\n")
            self._log.flush()

    def qemu_stderr(self):
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def close(self):
        """Ends qemu if it still runs and closes the transcript."""
        _running.discard(self)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(10)
        stderr = self.qemu_stderr()
        if stderr:
            self.note("qemu's error output:\n" + stderr)
        if self._monitor:
            self._monitor.close()
        self._log.close()
        self._stderr.close()
        shutil.rmtree(self._sockdir, ignore_errors=True)

    def _fail(self, message):
        with self._changed:  # reentrant: callers may hold it already
            tail = self._text()[-2000:]
        panic = self.panic_line()
        if panic:
            message = f"the kernel panicked: {panic}\n{message}"
        stderr = self.qemu_stderr().strip()
        text = f"{message}\n--- last console output ---\n{tail}\n---"
        if stderr:
            text += f"\nqemu: {stderr[-1000:]}"
        raise VMError(text + f"\nfull transcript: {self.log_path}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
