"""The first-sector boot code on a real BIOS: qemu's SeaBIOS boots small
crafted disk images whose sector 0 holds disk/boot_code.asm and a partition
table; which partition boot sector it starts, and what it says when it cannot.

No kernel is involved. The partition boot sectors of these images are tiny
programs that print a marker to the first serial port, the harness's
console; the boot code's own messages go through the BIOS to the VGA text
screen, read from guest memory at 0xB8000 through qemu's monitor.
"""

import pathlib
import re
import subprocess
import time

import pytest

import vmharness

BOOT_CODE_SOURCE = vmharness.REPO / "disk" / "boot_code.asm"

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


def drive_args(image: pathlib.Path, work: pathlib.Path, failing_reads=None):
    """qemu arguments of the test drive: IDE primary master with the fixed
    geometry, untranslated; with failing_reads (lba, count or ALWAYS) it
    reports read errors for that sector. The drive's sector reads are traced
    into work/trace.log."""
    drive = f"if=none,id=disk,format=raw,file={option_path(image)}"
    if failing_reads is not None:
        config = failing_reads_config(work / "blkdebug.conf", *failing_reads)
        drive = (f"if=none,id=disk,format=raw,file.driver=blkdebug,"
                 f"file.config={option_path(config)},file.image.filename={option_path(image)}")
    return ["-drive", drive,
            "-device", f"ide-hd,drive=disk,cyls={CYLINDERS},heads={HEADS},"
                       f"secs={SECTORS},bios-chs-trans=none",
            "-trace", "ide_sector_read", "-D", str(work / "trace.log")]


def poll(source, done, timeout=BOOT_TIMEOUT):
    """Calls source() until done(its result) or the time is up; the last result."""
    deadline = time.monotonic() + vmharness.scaled(timeout)
    while True:
        seen = source()
        if done(seen) or time.monotonic() > deadline:
            return seen
        time.sleep(0.1)


class BootedDisk:
    """A machine whose BIOS boots the test drive, with what the test reads:
    the COM1 console (the harness's), the text screen and the read trace."""

    def __init__(self, vm, work: pathlib.Path):
        self.vm = vm
        self.work = work

    def payload_line(self) -> str:
        """The line the started partition boot sector printed."""
        return self.vm.expect(PAYLOAD_LINE, timeout=BOOT_TIMEOUT).group(0).strip()

    def screen(self) -> str:
        """The 80x25 text screen, one line per row, trailing blanks cut."""
        dump = self.work / "screen.bin"
        # Quoted: the monitor would read "4000 /tmp" as a division.
        reply = self.vm.monitor(f'pmemsave 0xb8000 {80 * 25 * 2} "{dump}"')
        assert reply == "", reply
        cells = dump.read_bytes()[0::2]  # every other byte is the colour
        rows = [cells[row * 80:(row + 1) * 80].decode("cp437").rstrip() for row in range(25)]
        return "\n".join(rows)

    def expect_screen(self, text: str) -> str:
        """Waits until the screen shows text; returns the screen."""
        screen = poll(self.screen, lambda screen: text in screen)
        if text not in screen:
            pytest.fail(f"{text!r} did not appear on the screen:\n{screen}")
        return screen

    def sector_reads(self, lba: int) -> int:
        """How many times the drive was asked to read sector lba."""
        trace = self.work / "trace.log"
        text = trace.read_text(errors="replace") if trace.exists() else ""
        return text.count(f"ide_sector_read sector={lba} nsectors=1")


PAYLOAD_LINE = re.compile(r"PAYLOAD .*\n")


@pytest.fixture
def boot_disk(boot, tmp_path, boot_code, payload):
    """boot_disk(entries, failing_reads=None) -> a BootedDisk started by the
    BIOS from a drive with those partition entries. The harness's machines
    have no network card, so the BIOS has nothing but the drive to try."""

    def start(entries, failing_reads=None):
        image = disk_image(tmp_path / "disk.img", boot_code, payload, entries)
        vm = boot(boot="disk", memory=16,
                  qemu_args=drive_args(image, tmp_path, failing_reads))
        return BootedDisk(vm, tmp_path)

    return start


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
def test_starts_the_first_active_partition(boot_disk, entries, expected):
    disk = boot_disk(entries)
    assert disk.payload_line() == expected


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
def test_reports_on_the_screen(boot_disk, entries, message):
    disk = boot_disk(entries)
    screen = disk.expect_screen(message)
    others = {"Missing operating system", "Error loading operating system",
              "No bootable device"} - {message}
    assert not [other for other in others if other in screen], screen
    assert "PAYLOAD" not in disk.vm.output, "a partition boot sector was started"


# INT 13h is tried five times in all, with a reset in between: four failures
# still boot, five end in the message. The trace counts the drive's reads.
@pytest.mark.parametrize("failures,reads,outcome", [
    (4, 5, "PAYLOAD A type=83 dl=80"),
    (ALWAYS, 5, "Error loading operating system"),
])
def test_retries_failed_reads(boot_disk, failures, reads, outcome):
    disk = boot_disk([partition_entry(0x80, 0x83, chs(SECTOR_A))],
                     failing_reads=(SECTOR_A, failures))
    if outcome.startswith("PAYLOAD"):
        assert disk.payload_line() == outcome
    else:
        disk.expect_screen(outcome)
        assert "PAYLOAD" not in disk.vm.output
    # The trace file may lag a little behind the guest.
    assert poll(lambda: disk.sector_reads(SECTOR_A), lambda n: n >= reads) == reads
