"""The first-sector boot code on a real BIOS: qemu's SeaBIOS boots small
crafted disk images whose sector 0 holds disk/boot_code.asm and a partition
table; which partition boot sector it starts, and what it says when it cannot.

No kernel is involved. The partition boot sectors of these images are tiny
programs that print a marker to the first serial port; the boot code's own
messages go through the BIOS to the VGA text screen, read from guest memory
at 0xB8000 over QMP.
"""

import json
import pathlib
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BOOT_CODE_SOURCE = REPO / "disk" / "boot_code.asm"

SECTOR = 512
BOOT_CODE_SIZE = 184
TABLE_OFFSET = 446
# A drive of 4 cylinders, 16 heads, 63 sectors a track (about 2 MiB), given
# to the BIOS as it is: no translation, so CHS in the table is CHS on INT 13h.
CYLINDERS, HEADS, SECTORS = 4, 16, 63
BOOT_TIMEOUT = 30  # seconds; a boot takes one or two under emulation

# The partition boot sector of the test images. It reports what it was given:
# its marker, the partition type of the entry at DS:SI and the drive in DL,
# as "PAYLOAD <marker> type=<hex> dl=<hex>", on COM1, then halts.
PAYLOAD_SOURCE = r"""
        bits 16
        org 0x7C00
        mov al, [si + 4]
        mov [entryType], al
        mov [drive], dl
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov dx, 0x3FB           ; line control: divisor latch
        mov al, 0x80
        out dx, al
        mov dx, 0x3F8           ; divisor 1: 115200 baud
        mov al, 1
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, 0x3FB           ; 8 bits, no parity, 1 stop bit
        mov al, 3
        out dx, al
        mov si, marker
        call puts
        mov al, [entryType]
        call hex
        mov si, driveText
        call puts
        mov al, [drive]
        call hex
        mov si, lineEnd
        call puts
halt:   cli
        hlt
        jmp halt

puts:   lodsb
        test al, al
        jz .done
        call putc
        jmp puts
.done:  ret

hex:    push ax
        shr al, 4
        call nibble
        pop ax
        and al, 0x0F
nibble: add al, '0'
        cmp al, '9'
        jbe putc
        add al, 'a' - '9' - 1
putc:   push ax
        mov dx, 0x3FD           ; wait until the transmitter takes a byte
.wait:  in al, dx
        test al, 0x20
        jz .wait
        pop ax
        mov dx, 0x3F8
        out dx, al
        ret

marker:    db "PAYLOAD ?"
           db " type=", 0
driveText: db " dl=", 0
lineEnd:   db 13, 10, 0
entryType: db 0
drive:     db 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
"""


def assemble(source: pathlib.Path, output: pathlib.Path) -> bytes:
    subprocess.run(["nasm", "-f", "bin", "-o", str(output), str(source)], check=True)
    return output.read_bytes()


@pytest.fixture(scope="module")
def boot_code(tmp_path_factory):
    code = assemble(BOOT_CODE_SOURCE, tmp_path_factory.mktemp("bootcode") / "boot_code.bin")
    assert len(code) == BOOT_CODE_SIZE
    return code


@pytest.fixture(scope="module")
def payload(tmp_path_factory):
    work = tmp_path_factory.mktemp("payload")
    (work / "payload.asm").write_text(PAYLOAD_SOURCE)
    return assemble(work / "payload.asm", work / "payload.bin")


def payload_with_marker(payload: bytes, marker: str) -> bytes:
    assert payload.count(b"PAYLOAD ?") == 1
    return payload.replace(b"PAYLOAD ?", b"PAYLOAD " + marker.encode())


def chs(lba: int):
    """The (cylinder, head, sector) of a sector number on the test drive."""
    cylinder, rest = divmod(lba, HEADS * SECTORS)
    head, sector = divmod(rest, SECTORS)
    return cylinder, head, sector + 1


def partition_entry(status: int, part_type: int, start) -> bytes:
    cylinder, head, sector = start
    entry = bytearray(16)
    entry[0] = status
    entry[1] = head
    entry[2] = sector | ((cylinder >> 2) & 0xC0)
    entry[3] = cylinder & 0xFF
    entry[4] = part_type
    # End CHS and LBA fields: what a partitioning tool would put there; the
    # boot code reads only the start CHS.
    last = CYLINDERS - 1
    entry[5:8] = bytes([HEADS - 1, SECTORS | ((last >> 2) & 0xC0), last & 0xFF])
    entry[8:12] = ((cylinder * HEADS + head) * SECTORS + sector - 1).to_bytes(4, "little")
    entry[12:16] = SECTORS.to_bytes(4, "little")
    return bytes(entry)


# Where the test partitions' boot sectors lie: payload "A", payload "B", and
# a sector of zeros (no 55AA signature); and a start cylinder the drive lacks.
SECTOR_A = 1 * SECTORS          # cylinder 0, head 1, sector 1
SECTOR_B = 2 * SECTORS          # cylinder 0, head 2, sector 1
SECTOR_EMPTY = 3 * SECTORS
BEYOND_THE_DRIVE = (100, 0, 1)


def disk_image(path: pathlib.Path, boot_code: bytes, payload: bytes, entries) -> pathlib.Path:
    """A drive image with the boot code and `entries` in sector 0."""
    image = bytearray(CYLINDERS * HEADS * SECTORS * SECTOR)
    # The boot code goes in as the installer puts it: over another program,
    # zeros up to the table.
    image[0:TABLE_OFFSET] = b"\xCC" * TABLE_OFFSET
    image[0:BOOT_CODE_SIZE] = boot_code
    image[BOOT_CODE_SIZE:TABLE_OFFSET] = bytes(TABLE_OFFSET - BOOT_CODE_SIZE)
    for index, entry in enumerate(entries):
        offset = TABLE_OFFSET + 16 * index
        image[offset:offset + 16] = entry
    image[510:512] = b"\x55\xAA"
    for lba, marker in ((SECTOR_A, "A"), (SECTOR_B, "B")):
        image[lba * SECTOR:(lba + 1) * SECTOR] = payload_with_marker(payload, marker)
    path.write_bytes(bytes(image))
    return path


def poll(source, done):
    """Calls source() until done(its result) or BOOT_TIMEOUT; the last result."""
    deadline = time.monotonic() + BOOT_TIMEOUT
    while True:
        seen = source()
        if done(seen) or time.monotonic() > deadline:
            return seen
        time.sleep(0.1)


def option_path(path: pathlib.Path) -> str:
    """A path inside a qemu option list, where a comma is written twice."""
    return str(path).replace(",", ",,")


ALWAYS = "always"


def failing_reads_config(path: pathlib.Path, lba: int, failures) -> pathlib.Path:
    """A blkdebug configuration that fails the first `failures` reads of the
    sector lba with EIO, or every read of it for ALWAYS."""
    rule = (f'[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "{lba}"\n'
            f'once = "{"off" if failures == ALWAYS else "on"}"\n\n')
    path.write_text(rule * (1 if failures == ALWAYS else failures))
    return path


class BiosVm:
    """qemu with SeaBIOS booting one IDE disk image: COM1 into a file, QMP
    for reading the text screen, the drive's sector reads traced. No network
    card, so the BIOS has nothing but the disk to try. With failing_reads
    (lba, count or ALWAYS) the drive reports read errors for that sector."""

    def __init__(self, image: pathlib.Path, work: pathlib.Path, failing_reads=None):
        self.serial = work / "serial.log"
        self.qmp_path = work / "qmp.sock"
        self.trace = work / "trace.log"
        self.work = work
        drive = f"if=none,id=disk,format=raw,file={option_path(image)}"
        if failing_reads is not None:
            config = failing_reads_config(work / "blkdebug.conf", *failing_reads)
            drive = (f"if=none,id=disk,format=raw,file.driver=blkdebug,"
                     f"file.config={option_path(config)},file.image.filename={option_path(image)}")
        command = [
            "qemu-system-i386", "-machine", "pc", "-m", "16",
            "-nodefaults", "-display", "none", "-vga", "std",
            "-serial", f"file:{self.serial}",
            "-qmp", f"unix:{option_path(self.qmp_path)},server=on,wait=off",
            "-trace", "ide_sector_read", "-D", str(self.trace),
            "-drive", drive,
            "-device", f"ide-hd,drive=disk,cyls={CYLINDERS},heads={HEADS},"
                       f"secs={SECTORS},bios-chs-trans=none",
            "-boot", "order=c",
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.qmp = self._connect()
        self.qmp_file = self.qmp.makefile("rw")
        self._read_reply()  # the greeting
        self._command("qmp_capabilities")

    def _connect(self) -> socket.socket:
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("qemu ended: " + self.process.stdout.read().decode())
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(str(self.qmp_path))
                return sock
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def _read_reply(self) -> dict:
        while True:
            line = self.qmp_file.readline()
            if not line:
                raise RuntimeError("QMP connection closed")
            reply = json.loads(line)
            if "event" not in reply:  # events come in between; not ours
                return reply

    def _command(self, name: str, **arguments) -> dict:
        self.qmp_file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.qmp_file.flush()
        reply = self._read_reply()
        assert "return" in reply, reply
        return reply["return"]

    def sector_reads(self, lba: int) -> int:
        """How many times the drive was asked to read sector lba."""
        text = self.trace.read_text(errors="replace") if self.trace.exists() else ""
        return text.count(f"ide_sector_read sector={lba} nsectors=1")

    def serial_text(self) -> str:
        return self.serial.read_bytes().decode(errors="replace") if self.serial.exists() else ""

    def screen_text(self) -> str:
        """The 80x25 text screen, one line per row, trailing blanks cut."""
        dump = self.work / "screen.bin"
        self._command("pmemsave", val=0xB8000, size=80 * 25 * 2, filename=str(dump))
        cells = dump.read_bytes()[0::2]  # every other byte is the colour
        rows = [cells[row * 80:(row + 1) * 80].decode("cp437").rstrip() for row in range(25)]
        return "\n".join(rows)

    def wait_for(self, source, text: str) -> str:
        """Polls source() until it holds text; returns what it held last."""
        seen = poll(source, lambda seen: text in seen)
        if text not in seen:
            pytest.fail(f"{text!r} did not appear; last seen:\n{seen}\n"
                        f"screen:\n{self.screen_text()}")
        return seen

    def close(self):
        self.process.kill()
        self.process.wait()
        self.qmp.close()


@pytest.fixture
def boot(tmp_path, boot_code, payload):
    """boot(entries, failing_reads=None) -> a running BiosVm started from a
    disk with those partition entries."""
    machines = []

    def start(entries, failing_reads=None):
        image = disk_image(tmp_path / "disk.img", boot_code, payload, entries)
        vm = BiosVm(image, tmp_path, failing_reads)
        machines.append(vm)
        return vm

    yield start
    for vm in machines:
        vm.close()


def inactive(start=chs(SECTOR_B)):
    return partition_entry(0x00, 0x0B, start)


STARTS_A_PARTITION = [
    ("the only active entry, after an inactive one",
     [inactive(), partition_entry(0x80, 0x83, chs(SECTOR_A))],
     "PAYLOAD A type=83 dl=80"),
    ("two active entries: the first",
     [partition_entry(0x80, 0x83, chs(SECTOR_A)), partition_entry(0x80, 0x0C, chs(SECTOR_B))],
     "PAYLOAD A type=83 dl=80"),
    ("two active entries the other way round: still the first",
     [partition_entry(0x80, 0x0C, chs(SECTOR_B)), partition_entry(0x80, 0x83, chs(SECTOR_A))],
     "PAYLOAD B type=0c dl=80"),
    ("the fourth entry",
     [inactive(), inactive(), inactive(), partition_entry(0x80, 0x83, chs(SECTOR_A))],
     "PAYLOAD A type=83 dl=80"),
]


@pytest.mark.parametrize("entries,expected", [c[1:] for c in STARTS_A_PARTITION],
                         ids=[c[0] for c in STARTS_A_PARTITION])
def test_starts_the_first_active_partition(boot, entries, expected):
    vm = boot(entries)
    serial = vm.wait_for(vm.serial_text, "\n")
    assert serial.strip() == expected


FAILS_ON_THE_SCREEN = [
    ("status 01h before the active entry",
     [partition_entry(0x01, 0x83, chs(SECTOR_A)), partition_entry(0x80, 0x83, chs(SECTOR_A))],
     "Missing operating system"),
    ("partition sector without 55AA",
     [partition_entry(0x80, 0x83, chs(SECTOR_EMPTY))],
     "Missing operating system"),
    ("start beyond the end of the drive",
     [partition_entry(0x80, 0x83, BEYOND_THE_DRIVE)],
     "Error loading operating system"),
    # INT 18h: SeaBIOS tries its next boot device, and with none left says so.
    ("no active entry", [inactive(), inactive(chs(SECTOR_A)), inactive(), inactive()],
     "No bootable device"),
]


@pytest.mark.parametrize("entries,message", [c[1:] for c in FAILS_ON_THE_SCREEN],
                         ids=[c[0] for c in FAILS_ON_THE_SCREEN])
def test_reports_on_the_screen(boot, entries, message):
    vm = boot(entries)
    screen = vm.wait_for(vm.screen_text, message)
    others = {"Missing operating system", "Error loading operating system",
              "No bootable device"} - {message}
    assert not [other for other in others if other in screen], screen
    assert vm.serial_text() == "", "a partition boot sector was started"


# INT 13h is tried five times in all, with a reset in between: four failures
# still boot, five end in the message. The trace counts the drive's reads.
@pytest.mark.parametrize("failures,reads,outcome", [
    (4, 5, "PAYLOAD A type=83 dl=80"),
    (ALWAYS, 5, "Error loading operating system"),
])
def test_retries_failed_reads(boot, failures, reads, outcome):
    vm = boot([partition_entry(0x80, 0x83, chs(SECTOR_A))], failing_reads=(SECTOR_A, failures))
    if outcome.startswith("PAYLOAD"):
        assert vm.wait_for(vm.serial_text, "\n").strip() == outcome
    else:
        vm.wait_for(vm.screen_text, outcome)
        assert vm.serial_text() == ""
    # The trace file may lag a little behind the guest.
    assert poll(lambda: vm.sector_reads(SECTOR_A), lambda n: n >= reads) == reads
