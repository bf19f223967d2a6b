"""A CD-ROM installation when things go wrong on the real kernel: a target
drive whose writes fail (qemu's blkdebug) under mke2fs and at the first
sector, a disk too small for the packages, Ctrl-Alt-Delete at seeded random
moments, and two drives whose order swaps between boots. Every run ends in
its message, "Press ENTER to reboot" and an orderly reboot: never a success
line after a failure, never a hang, never a panic."""

import os
import random
import re
import time

import pytest

import vmharness
from test_cd_install import (INSTALL_TIMEOUT, SECTOR,
                             SMALL_CYLINDERS, TRACK_SECTORS, answer_questions, dots, file_hash,
                             reboot_on_enter, run, sample_cd, sample_packages, small_cd,
                             sparse_disk, start, until_menu)
from vmharness import Drive

# Fixtures of the CD tests, used here by name.
__all__ = ["sample_cd", "sample_packages", "small_cd"]

# How many aborts ./run test makes; bench/aborts makes twenty.
ABORT_RUNS = int(os.environ.get("DELVARIN_ABORT_RUNS", "3"))
ABORT_SEED = int(os.environ.get("DELVARIN_ABORT_SEED", str(random.SystemRandom().randrange(1 << 30))))


def failing_writes(tmp_path, disk, sector):
    """The disk behind blkdebug: every write that covers the sector fails with EIO."""
    rules = tmp_path / "blkdebug.conf"
    rules.write_text(f'[inject-error]\nevent = "write_aio"\nerrno = "5"\nsector = "{sector}"\n'
                     'once = "off"\n')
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


def test_a_disk_too_small_for_the_packages(boot, tmp_path, sample_cd):
    """Every sample package onto a 49 MB disk: the large driver package runs
    out of space and is refused; the run ends in a fatal line naming it."""
    disk = sparse_disk(tmp_path / "disk.img", 6)
    vm = start(boot, disk, sample_cd)
    until_menu(vm)
    vm.send("a")
    vm.send("i")
    answer_questions(vm, keep=False)
    vm.expect(re.compile(r"^ERROR: package drivers-\S+ not installed: .*\n", re.M),
              timeout=INSTALL_TIMEOUT)
    end = vm.expect(re.compile(r"\n\nFATAL ERROR: these packages were not installed: (.*)\n"),
                    timeout=INSTALL_TIMEOUT)
    assert "drivers" in end.group(1)
    reboot_on_enter(vm)
    assert "Software installed." not in vm.output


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
    vm = start(boot, disk, small_cd[0])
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
    """Two drives, installed on twice with their places swapped in between:
    each time only the first drive the probe lists is written, the other
    stays byte for byte as it was."""
    first = sparse_disk(tmp_path / "first.img", SMALL_CYLINDERS)
    second = sparse_disk(tmp_path / "second.img", SMALL_CYLINDERS)
    old_table(second)
    cd = Drive(small_cd[0], bus="ide", slot=2, cdrom=True)
    for target, other in [(first, second), (second, first)]:
        untouched = file_hash(other)
        vm = boot(vmharness.image(type_text="cdrom"),
                  drives=[Drive(target, bus="ide", slot=0), Drive(other, bus="ide", slot=1), cd])
        until_menu(vm)
        vm.send("i")
        answer_questions(vm, keep=False)
        vm.expect("\nSoftware installed.\n", timeout=INSTALL_TIMEOUT)
        reboot_on_enter(vm)
        assert file_hash(other) == untouched
        with open(target, "rb") as f:
            assert f.read(SECTOR)[510:] == b"\x55\xaa"
