"""A CD-ROM installation when things go wrong on the real kernel: a target
drive whose writes fail (qemu's blkdebug) under mke2fs, at the first sector
and under the packages, a disk too small for the packages (refused before
anything is written), Ctrl-Alt-Delete at seeded random
moments, and two drives whose order swaps between boots. Every run ends in
its message, "Press ENTER to reboot" and an orderly reboot: never a success
line after a failure, never a hang, never a panic."""

import os
import random
import re
import subprocess
import time

import pytest

import test_installed_system as installed
import vmharness
from test_cd_install import (CYLINDER_SECTORS, INSTALL_TIMEOUT, SECTOR,
                             SMALL_CYLINDERS, TRACK_SECTORS, answer_questions, dots, file_hash,
                             make_package, reboot_on_enter, run, sample_cd, sample_packages,
                             small_cd, sparse_disk, start, until_menu)
from vmharness import Drive

# Fixtures of the CD tests, used here by name.
__all__ = ["sample_cd", "sample_packages", "small_cd"]

# How many aborts ./run test makes; bench/aborts makes twenty.
ABORT_RUNS = int(os.environ.get("DELVARIN_ABORT_RUNS", "3"))
ABORT_SEED = int(os.environ.get("DELVARIN_ABORT_SEED", str(random.SystemRandom().randrange(1 << 30))))


def failing_writes(tmp_path, disk, *sectors):
    """The disk behind blkdebug: every write that covers one of the sectors
    fails with EIO; reads succeed."""
    rules = tmp_path / "blkdebug.conf"
    rules.write_text("".join(f'[inject-error]\nevent = "write_aio"\niotype = "write"\nerrno = "5"\n'
                             f'sector = "{sector}"\nonce = "off"\n' for sector in sectors))
    return Drive(f"blkdebug:{rules}:{disk}", bus="ide", slot=0)


def old_table(disk):
    """An old table of two partitions, not the one the installer writes."""
    run(["sfdisk", "-q", disk], input="2048,40000,83,*\n42048,,83\n")
    with open(disk, "rb") as f:
        return f.read(SECTOR)


@pytest.mark.parametrize("where", ["first sector", "mke2fs"])
def test_writes_that_fail(boot, tmp_path, small_cd, where):
    """The drive fails every write of its first sector (boot code and table),
    or of a block of partition 1's inode table, which only mke2fs writes
    (the partitioning tool wipes old signatures near the partition's start)."""
    disk = sparse_disk(tmp_path / "disk.img", SMALL_CYLINDERS)
    first = old_table(disk)
    sector = 0 if where == "first sector" else TRACK_SECTORS + 600
    vm = boot(vmharness.image(type_text="cdrom"),
              drives=[failing_writes(tmp_path, disk, sector),
                      Drive(small_cd[0], bus="ide", slot=2, cdrom=True)])
    until_menu(vm)
    vm.send("i")
    answer_questions(vm, keep=False)
    if where == "first sector":
        vm.expect("could not write MBR")
        vm.expect("ERROR: could not create partitions\n", timeout=INSTALL_TIMEOUT)
    else:
        vm.expect(dots("Creating partition..."), timeout=INSTALL_TIMEOUT)
        vm.expect("ERROR: could not format partitions\n", timeout=INSTALL_TIMEOUT)
    reboot_on_enter(vm)
    assert "Software installed." not in vm.output
    with open(disk, "rb") as f:
        sector0 = f.read(SECTOR)
    if where == "first sector":
        assert sector0 == first  # the old table stays; nothing was formatted on it
    else:
        assert sector0[446:] != first[446:]  # the new table went in


# A 49 MB disk: one ext3 partition of 1 KiB blocks in six block groups of
# 8192 blocks, each starting with its own metadata (in group 0 also the
# 4 MiB journal, which ends before block 4900). mke2fs writes only that
# metadata, so a sector three quarters into each group is first written
# by the files put on the new system.
FILL_CYLINDERS = 6
BLOCK_SECTORS, GROUP_BLOCKS = 2, 8192


def package_data_sectors(cylinders):
    """A sector three quarters into each whole block group of the root,
    clear of the last 64 blocks, which mke2fs zeroes."""
    blocks = (cylinders * CYLINDER_SECTORS - TRACK_SECTORS) // BLOCK_SECTORS
    picks = (group * GROUP_BLOCKS + 1 + GROUP_BLOCKS * 3 // 4 for group in range(blocks // GROUP_BLOCKS + 1))
    return [TRACK_SECTORS + block * BLOCK_SECTORS for block in picks if block < blocks - 64]


@pytest.fixture(scope="session")
def fill_cd(tmp_path_factory):
    """A CD of "system" and "fill", 30 MB in one file of the root: more
    than half of the 49 MB disk's free room, so it crosses several block
    groups."""
    made = tmp_path_factory.mktemp("fill-packages")
    directory = tmp_path_factory.mktemp("fill-cd")
    make_package(directory, "system", {"etc/issue": "Delvarin test system\n"})
    make_package(directory, "fill", {"fill.bin": ("0123456789abcde\n" * 64) * 30 * 1024})
    iso = made / "cd.iso"
    run([installed.BUILD_CD, directory, iso, "--no-boot"])
    return iso


def exists_on(disk, path):
    """Whether the path is there on the disk's partition 1, as debugfs reads
    it (no mount: the file system may be damaged)."""
    result = subprocess.run(["debugfs", "-R", f"stat {path}", f"{disk}?offset={TRACK_SECTORS * SECTOR}"],
                            capture_output=True, text=True)
    return "Inode:" in result.stdout


def test_writes_that_fail_under_the_packages(boot, tmp_path, fill_cd):
    """The drive fails every write of a sector that only the packages reach.
    The package library writes through the page cache, so its writes
    succeed and the failure shows only when the new system is written out
    before the post-install step: the run ends in a fatal line, never in
    "Software installed.", and the new system's post-install never runs,
    (it writes the installation log, sets up the boot loader and checks the
    root), so the drive is not left as a good installation."""
    disk = sparse_disk(tmp_path / "disk.img", FILL_CYLINDERS)
    vm = boot(vmharness.image(type_text="cdrom"),
              drives=[failing_writes(tmp_path, disk, *package_data_sectors(FILL_CYLINDERS)),
                      Drive(fill_cd, bus="ide", slot=2, cdrom=True)])
    until_menu(vm)
    vm.send("a")
    vm.send("i")
    answer_questions(vm, keep=False)
    vm.expect(dots("Formatting disk..."), timeout=INSTALL_TIMEOUT)
    vm.expect("\nFATAL ERROR: could not write the new system to the drive: Input/output error\n",
              timeout=INSTALL_TIMEOUT)
    reboot_on_enter(vm)
    assert "ERROR: could not format partitions" not in vm.output
    assert "Software installed." not in vm.output
    assert "Checking disk integrity" not in vm.output
    assert exists_on(disk, "/fill.bin")  # installed, as far as the package library saw
    assert not exists_on(disk, "/var/log/install.log")


def test_a_disk_too_small_for_the_packages(boot, tmp_path, sample_cd, sample_packages):
    """Every sample package chosen for a 49 MB disk with an old table: the
    flow says, before it asks anything, what the packages need unpacked and
    what the new root would hold, and that nothing has changed; the disk
    stays byte for byte as it was. (Without the check the old disk was
    erased and the installation ran out of space in the driver package.)"""
    disk = sparse_disk(tmp_path / "disk.img", 6)
    old_table(disk)
    before = file_hash(disk)
    vm = start(boot, disk, sample_cd)
    until_menu(vm)
    vm.send("a")
    vm.send("i")
    end = vm.expect(re.compile(r"\nFATAL ERROR: the packages need (\d+) MiB unpacked, the new "
                               r"system's file system on this drive holds (\d+) MiB\n"
                               r"Nothing on the disk has been changed\.\n"))
    need = sum(p.stat().st_size for p in sample_packages.values())
    assert int(end.group(1)) == -(-need // (1024 * 1024))
    assert 30 < int(end.group(2)) < 42  # 49 MB less inodes, journal, group metadata
    reboot_on_enter(vm)
    assert "keep old configuration" not in vm.output and "Creating partition" not in vm.output
    assert file_hash(disk) == before


# The stages of an installation of every package of the small CD without
# keeping: the text that shows the stage, and the keys that go on from it.
# The packages of that CD take well under a second, too short to be aimed
# at; an abort late in the formatting may fall among them.
ABORT_STAGES = [
    ("\nLooking for harddrives", ""),
    ("system (depends on nothing):", "ai"),
    ("Do you want to keep old configuration?", "n"),
    ("Continue? [y/n]:", "y"),
    ("Creating partition", ""),
    ("Formatting disk", ""),
]


@pytest.mark.parametrize("run_number", range(ABORT_RUNS))
def test_ctrl_alt_delete_at_a_random_moment(boot, tmp_path, small_cd, run_number):
    """Ctrl-Alt-Delete a random fraction of a second after a randomly drawn
    stage of an installation ends in "Installation aborted", the wait and a
    reboot. The seed is in the output; DELVARIN_ABORT_SEED repeats a run."""
    draw = random.Random(ABORT_SEED * 1000 + run_number)
    stage = draw.randrange(len(ABORT_STAGES))
    delay = draw.uniform(0, 1.5)
    moment = f"abort seed {ABORT_SEED}, run {run_number}: {delay:.2f} s after " \
             f"{ABORT_STAGES[stage][0].strip()!r}"
    print(moment)
    disk = sparse_disk(tmp_path / "disk.img", SMALL_CYLINDERS)
    # Writes at 2 MB/s: the formatting alone (journal, inode tables) then
    # outlasts the longest delay, so that no moment falls after "Software
    # installed.", however fast the machine (KVM) or slow (a loaded host:
    # the abort only comes later in the same stage).
    vm = boot(vmharness.image(type_text="cdrom"),
              drives=[Drive(disk, bus="ide", slot=0, format="raw,throttling.bps-write=2000000"),
                      Drive(small_cd[0], bus="ide", slot=2, cdrom=True)])
    vm.note(moment)
    for text, keys in ABORT_STAGES[:stage]:
        vm.expect(text, timeout=INSTALL_TIMEOUT)
        vm.send(keys)
    vm.expect(ABORT_STAGES[stage][0], timeout=INSTALL_TIMEOUT)
    time.sleep(delay)
    vm.sendkey("ctrl-alt-delete")
    vm.expect("\n\nInstallation aborted\nPress ENTER to reboot\n")
    vm.send(b"\r")
    vm.expect_reboot(60)
    assert "Software installed." not in vm.output
    assert "Rebooting..." not in vm.output


def test_two_drives_that_swap_places(boot, tmp_path, small_cd):
    """Two drives of different sizes, installed on twice with their places
    swapped in between: each time exactly one drive is written, the one the
    kernel named sda (its own "[sda] N 512-byte logical blocks" line gives
    the size), and the other stays byte for byte as it was. Which of two
    drives on one channel the kernel names sda is not fixed (its disk
    probing runs asynchronously), so the kernel's line says which it was."""
    first = sparse_disk(tmp_path / "first.img", SMALL_CYLINDERS)
    second = sparse_disk(tmp_path / "second.img", SMALL_CYLINDERS + 1)
    old_table(second)
    cd = Drive(small_cd[0], bus="ide", slot=2, cdrom=True)
    for master, slave in [(first, second), (second, first)]:
        before = {disk: file_hash(disk) for disk in (master, slave)}
        # loglevel=6: the kernel's notice of each disk reaches its log.
        vm = boot(vmharness.image(type_text="cdrom"), extra_kernel_args="loglevel=6",
                  drives=[Drive(master, bus="ide", slot=0), Drive(slave, bus="ide", slot=1), cd])
        until_menu(vm)
        vm.send("i")
        answer_questions(vm, keep=False)
        vm.expect("\nSoftware installed.\n", timeout=INSTALL_TIMEOUT)
        reboot_on_enter(vm)
        written = [disk for disk in (master, slave) if file_hash(disk) != before[disk]]
        assert len(written) == 1, f"drives written: {written}"
        sda = re.findall(r"\[sda\] (\d+) 512-byte logical blocks",
                         vm.kernel_log_path.read_text(errors="replace"))
        assert sda and int(sda[0]) * SECTOR == written[0].stat().st_size, sda
        with open(written[0], "rb") as f:
            assert f.read(SECTOR)[510:] == b"\x55\xaa"
