"""The pre-seeded hard-disk installation on Debian's 32-bit kernel: a drive
made by image/hdd/build-seeded-drive (one FAT volume over the whole drive)
installs onto itself; the drive is checked from the host afterwards as for
the CD-ROM installation and then boots on its own. Also the ways the flow
ends early, which leave the drive as it was, byte for byte, and the builder
itself on the host.
"""

import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

import test_cd_install as cd
import test_installed_system as installed
from test_faults import failing_writes
import vmharness
from vmharness import Drive, image

BUILD_SEEDED = vmharness.REPO / "image" / "hdd" / "build-seeded-drive"
SMALL_CYLINDERS = cd.SMALL_CYLINDERS
PROMPT = cd.PROMPT
INSTALL_TIMEOUT = cd.INSTALL_TIMEOUT
SAMPLE_CHOSEN = ["system", "netbase", "httpd", "webadmin"]
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")

sample_packages = cd.sample_packages  # the fixture

# A script of more than one 4096-byte block, which the first start of the
# installed system runs once.
AUTORUN = ("#!/bin/sh\n# configuration of a seeded router\n"
           + "".join(f"# line {n:05d} of the comment that makes it long\n" for n in range(120))
           + "echo seeded-by-autorun >/etc/seeded\n")


def seeded_drive(path, packages, cylinders=SMALL_CYLINDERS, autorun=None, choose=False,
                 bootable=False):
    """A drive image of whole cylinders from the builder; bootable: with
    syslinux, the kernel and the image trusting the build's key, on the
    serial console (else for an installer started with -kernel)."""
    command = [BUILD_SEEDED, path, *packages, "--size", str(cylinders * cd.CYLINDER)]
    if bootable:
        command += ["--trust-key", vmharness.signing_key(),
                    "--kernel-args", cd.MEDIUM_KERNEL_ARGS]
    else:
        command.append("--no-boot")
    if autorun is not None:
        script = Path(path).with_suffix(".scr")
        script.write_text(autorun)
        command += ["--autorun", script]
    if choose:
        command.append("--choose")
    cd.run(command)
    return Path(path)


def put(drive, name, data):
    """Puts a file with these bytes on the volume, replacing one of that name."""
    host = Path(drive).with_name(f"put-{name}")
    host.write_bytes(data)
    cd.run(["mcopy", "-o", "-i", drive, host, f"::/{name}"], env=MTOOLS_ENV)


def delete(drive, name):
    cd.run(["mdel", "-i", drive, f"::/{name}"], env=MTOOLS_ENV)


def volume_names(drive):
    out = cd.run(["mdir", "-b", "-i", drive, "::/"], env=MTOOLS_ENV)
    return sorted(line.rstrip("/").rsplit("/", 1)[-1] for line in out.split())


def hdd_image(devices=None):
    # "cdrom" in /TYPE as well: the argument decides.
    return image(type_text="cdrom", args=["-hdd-install"], devices=devices)


def start(boot, drives, devices=None, memory=256):
    return boot(hdd_image(devices), drives=drives, memory=memory)


def keep_copy(drive):
    """A sparse copy of a drive image, for assert_unchanged."""
    copy = Path(f"{drive}.before")
    cd.run(["cp", "--sparse=always", drive, copy])
    return copy


def assert_unchanged(drive, copy):
    """The drive byte for byte as its copy; else the first bytes that differ."""
    result = subprocess.run(["cmp", "-l", str(copy), str(drive)], capture_output=True,
                            text=True)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, f"{drive}: {len(lines)} bytes differ, first (offset from " \
        f"1, before, after in octal): {lines[:12]} {result.stderr}"


def reading(name):
    return re.compile(r"Reading: " + re.escape(name) + r"\.\.\.\.*\n")


def until_read(vm, names):
    """The flow in its order up to the packages in memory."""
    vm.expect("Welcome to Delvarin Router Software hard disk installation")
    vm.expect("\nLoading drivers\n")
    vm.expect(cd.dots("Looking for harddrives..."))
    for name in names:
        vm.expect(reading(name), timeout=INSTALL_TIMEOUT)


def expect_installed(vm, names):
    vm.expect(cd.dots("Creating partition..."))
    vm.expect(cd.dots("Formatting disk..."), timeout=INSTALL_TIMEOUT)
    for name in names:
        vm.expect(f"Installed {name}\n", timeout=INSTALL_TIMEOUT)
    vm.expect("\nSoftware installed.\n", timeout=INSTALL_TIMEOUT)
    # No ENTER: two seconds later start-up reboots.
    vm.expect(re.compile(r"^\nRebooting\.\.\.\n", re.M), timeout=30)
    vm.expect_reboot(60)
    assert PROMPT not in vm.output
    # (The module lists name old IDE drivers that today's kernel lacks.)
    after_drivers = vm.output.split("Looking for harddrives", 1)[1]
    assert "FATAL" not in after_drivers and "ERROR" not in after_drivers


def assert_script(root, data):
    script = Path(root) / "autorun.scr"
    assert script.read_bytes() == data
    assert stat.S_IMODE(script.stat().st_mode) == 0o600


# ------------------------------------------------------------ the tests


@pytest.mark.medium
def test_unattended_onto_the_seeded_drive_and_boot(boot, tmp_path, sample_packages):
    """The PC starts from the seeded drive alone, through its BIOS (the
    volume's syslinux, Debian's kernel and the image, "-hdd-install" on the
    command line): every package of the volume read into memory, the
    first-sector image written, the drive repartitioned and formatted, the
    packages installed from memory, the script byte for byte, the reboot
    without ENTER; the disk checked from the host; then the same drive
    boots the installed router, and its first start runs the script."""
    chosen = {n: sample_packages[n] for n in SAMPLE_CHOSEN}
    drive = seeded_drive(tmp_path / "drive.img", chosen.values(), autorun=AUTORUN,
                         bootable=True)
    # A first-sector image of its own: the build's boot code (so that the
    # drive still starts), then bytes where the installer's own block has
    # zeros; all 446 in front of the table must be these.
    mbr = (installed.boot_code(tmp_path) + os.urandom(cd.TABLE_OFFSET - cd.BOOT_CODE_SIZE)
           + bytes(64) + b"\x55\xaa")
    put(drive, "mbr", mbr)
    vm = boot(boot="disk", drives=[Drive(drive, bus="ide", slot=0)])
    vm.expect("SYSLINUX ")
    until_read(vm, [f"{n}-1.0" for n in SAMPLE_CHOSEN])
    expect_installed(vm, [f"{n}-1.0" for n in SAMPLE_CHOSEN])
    output = vm.output
    assert "Found harddrive" not in output and "Continue?" not in output

    cd.assert_target(drive, tmp_path, SMALL_CYLINDERS, cd_marker=False,
                     boot_area=mbr[:cd.TABLE_OFFSET])
    with cd.mounted(drive, tmp_path / "root") as root:
        cd.assert_packages(root, sample_packages, set(chosen))
        assert_script(root, AUTORUN.encode())
        assert (root / "boot/extlinux.conf").is_file()
        assert not (root / "SHOW_LICENSE").exists()

    vm = installed.assert_boots_to_login(boot, drive, root_device="/dev/sda1")
    assert "seeded-by-autorun" in installed.shell(vm, "cat /etc/seeded")
    vm.send("poweroff\r")
    assert vm.wait_exit(120) == 0


# ------------------------------------------------------------ the builder


def test_builder_lays_out_the_volume(tmp_path, sample_packages):
    """The volume holds the packages, "mbr" (the build's boot code, zeros,
    55 AA), the script and, on request, CHOOSE, and syslinux's directory
    unless --no-boot; the image is one FAT file system from sector 0 with no
    partition table; without --size it is made of whole cylinders."""
    netbase = sample_packages["netbase"]
    drive = tmp_path / "drive.img"
    cd.run([BUILD_SEEDED, drive, netbase, "--choose"])
    assert drive.stat().st_size % cd.CYLINDER == 0
    assert volume_names(drive) == sorted(["CHOOSE", "autorun.scr", "mbr", "netbase.vrp",
                                          "syslinux"])
    copy = tmp_path / "copy"
    for name in ("mbr", "autorun.scr", "netbase.vrp"):
        cd.run(["mcopy", "-i", drive, f"::/{name}", copy], env=MTOOLS_ENV)
        data = copy.read_bytes()
        copy.unlink()
        if name == "mbr":
            assert data == (installed.boot_code(tmp_path) + bytes(510 - cd.BOOT_CODE_SIZE)
                            + b"\x55\xaa")
        elif name == "autorun.scr":
            assert data == b""
        else:
            assert data == netbase.read_bytes()
    assert "FAT" in cd.run(["file", "-s", drive])
    # Sector 0 is syslinux's boot sector, whose code covers the place of a
    # partition table; Linux takes no table whose boot flags are not 0 or
    # 80, so the kernel sees the whole drive as the volume.
    sector = drive.read_bytes()[:cd.SECTOR]
    assert any(sector[cd.TABLE_OFFSET + 16 * n] not in (0, 0x80) for n in range(4))

    plain = tmp_path / "plain.img"
    cd.run([BUILD_SEEDED, plain, netbase, "--no-boot"])
    assert "CHOOSE" not in volume_names(plain)
    assert "FAT" in cd.run(["file", "-s", plain])
    out = subprocess.run(["sfdisk", "-d", plain], capture_output=True, text=True)
    assert "start=" not in out.stdout


def test_builder_default_size_holds_the_installed_system(tmp_path, sample_packages):
    """Every sample package at the default size: the drive's new root, made
    as the installer makes it (one ext3 partition from sector 63 over the
    rest), takes every package unpacked with room to spare; the old default
    (the files and a margin) made a drive that filled up in the middle of
    the installation. --help says how the drive is sized."""
    drive = tmp_path / "drive.img"
    cd.run([BUILD_SEEDED, drive, *sample_packages.values(), "--no-boot"])
    size = drive.stat().st_size
    assert size % cd.CYLINDER == 0 and size // cd.CYLINDER < 1024
    drive.unlink()
    root_image = tmp_path / "root.img"
    with open(root_image, "wb") as f:
        f.truncate(size - installed.PART_START * cd.SECTOR)
    cd.run(["mke2fs", "-q", "-F", "-j", "-E", "lazy_itable_init=1", root_image])
    root = tmp_path / "root"
    root.mkdir()
    cd.run(["mount", "-t", "ext4", "-o", "loop", root_image, root])
    try:
        for name in ["system"] + sorted(set(sample_packages) - {"system"}):
            # Dependencies are not what this is about.
            cd.run([installed.vrp_tool(), "install", sample_packages[name], "--root", root,
                    "--force-depends"])
        left = os.statvfs(root)
        unpacked = sum(p.stat().st_size for p in sample_packages.values())
        assert left.f_bfree * left.f_frsize > unpacked // 20
    finally:
        cd.run(["umount", root])
    result = subprocess.run([str(BUILD_SEEDED), "--help"], capture_output=True, text=True)
    assert "hold both" in result.stdout and "installed system" in result.stdout


def test_builder_refuses_what_could_not_work(tmp_path, sample_packages):
    netbase = sample_packages["netbase"]
    damaged = tmp_path / "damaged.vrp"
    damaged.write_bytes(netbase.read_bytes())
    cd.damage(damaged, "127.0.0.1")
    cases = [
        (["--size", "1M", netbase, sample_packages["system"]], "too small"),
        ([damaged], "refused by vrp verify"),
        ([tmp_path / "missing.vrp"], "missing.vrp: no such file"),
    ]
    for arguments, message in cases:
        out = tmp_path / "drive.img"
        result = subprocess.run([str(BUILD_SEEDED), str(out), *map(str, arguments)],
                                capture_output=True, text=True)
        assert result.returncode != 0, arguments
        assert message in result.stderr, result.stderr
        assert not out.exists() and not list(tmp_path.glob("*.tmp"))
    result = subprocess.run([str(BUILD_SEEDED), "--help"], capture_output=True, text=True)
    assert result.returncode == 0 and "--autorun" in result.stdout and "CHOOSE" in result.stdout


# ------------------------------------------------------------ small drives


@pytest.fixture(scope="session")
def small_packages(tmp_path_factory):
    """Tiny packages: "system" and "tools", which depends on "netbase"."""
    made = tmp_path_factory.mktemp("hdd-packages")
    return {
        "system": cd.make_package(made, "system", {"etc/issue": "Delvarin test system\n"}),
        "netbase": cd.make_package(made, "netbase", {"etc/hosts": "127.0.0.1 localhost\n"}),
        "tools": cd.make_package(made, "tools", {"usr/bin/tool": "#!/bin/sh\n"},
                                 depends=["netbase"]),
    }


def big_package(directory, name, mib):
    """A package of incompressible bytes."""
    tree = {f"srv/{name}.{n}": os.urandom(1024 * 1024).hex()[:1024 * 1024] for n in range(mib)}
    return cd.make_package(directory, name, tree)


def blank(path, cylinders=1):
    return cd.sparse_disk(path, cylinders)


def five_drives(tmp_path, seeded):
    """Four blank drives at the IDE positions and the seeded one as a USB
    stick, whose drivers come last and which the kernel finds seconds after
    the others: the fifth drive that the probe lists (/dev/sde), behind
    the four its table holds."""
    drives = [Drive(blank(tmp_path / f"other{n}.img"), bus="ide", slot=n) for n in range(4)]
    return drives + [Drive(seeded, bus="usb")]


# name: (what is done to a seeded drive of the small packages, the drives of
# the machine, the device map's changes, the console's last fatal line).
def _no_script(drive, _):
    delete(drive, "autorun.scr")


def _script_unreadable(drive, _):
    delete(drive, "autorun.scr")
    cd.run(["mmd", "-i", drive, "::/autorun.scr"], env=MTOOLS_ENV)


def _no_packages(drive, packages):
    for name in packages:
        delete(drive, f"{name}.vrp")


def _empty_package(drive, _):
    put(drive, "empty.vrp", b"")


def _short_mbr(drive, _):
    put(drive, "mbr", bytes(511))


ENDINGS = {
    "no-script": (_no_script, "\nFATAL ERROR: No hard disk found\n"),
    "script-unreadable": (_script_unreadable, "\nFATAL ERROR: could not read configuration\n"),
    "no-packages": (_no_packages, "FATAL ERROR: No packages found\n"),
    "empty-package": (_empty_package, "FATAL ERROR: Bad package"),
    "mbr-511-bytes": (_short_mbr, "\nFATAL ERROR: Couldn't read mbr file\n"),
    "fifth-drive": (None, "\nFATAL ERROR: Couldn't find the disk!\n"),
    "first-sector-unwritable": (None, "\nFATAL ERROR: Couldn't write to disk\n"),
    "menu-cancelled": (None, "Installation canceled\n"),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_ending_before_the_drive_is_written(boot, tmp_path, small_packages, ending):
    """Each way the flow ends before it writes, or at its first write when
    that fails: its line, the wait for ENTER, the reboot, and every drive
    of the machine byte for byte as before (the seeded volume was mounted
    and read all the same)."""
    change, line = ENDINGS[ending]
    drive = seeded_drive(tmp_path / "drive.img", small_packages.values(),
                         choose=ending == "menu-cancelled")
    if change:
        change(drive, small_packages)
    if ending == "fifth-drive":
        drives = five_drives(tmp_path, drive)
    elif ending == "first-sector-unwritable":
        # Every write of sector 0 fails (qemu's blkdebug); reads succeed.
        drives = [failing_writes(tmp_path, drive, 0)]
    else:
        drives = [Drive(drive, bus="ide", slot=0)]
    paths = [drive] if ending == "first-sector-unwritable" else [d.path for d in drives]
    copies = {path: keep_copy(path) for path in paths}
    vm = start(boot, drives)
    if ending == "menu-cancelled":
        vm.expect("system (depends on nothing):")
        vm.send("q")
    # 20 passes over twelve devices, a second apart, for a missing script.
    vm.expect(line, timeout=180)
    cd.reboot_on_enter(vm)
    output = vm.output
    assert "Creating partition" not in output and "Software installed." not in output
    if ending == "fifth-drive":
        # Everything was read before the drive table was looked at.
        assert reading("system-1.0").search(output)
    for path, copy in copies.items():
        assert_unchanged(path, copy)


def test_selection_larger_than_memory(boot, tmp_path, small_packages):
    """Three packages of 30 MB each on a machine of 128 MiB: the first is
    read, and the one that would no longer fit beside it is refused with
    its line before it is read; nothing is written to the drive, and the
    installer lives on to wait for ENTER and reboot: the kernel's
    out-of-memory killer never comes."""
    made = tmp_path / "packages"
    made.mkdir()
    packages = [small_packages["system"]] + [big_package(made, f"big{n}", 30)
                                             for n in (1, 2, 3)]
    drive = seeded_drive(tmp_path / "drive.img", packages, cylinders=16)
    before = keep_copy(drive)
    vm = start(boot, [Drive(drive, bus="ide", slot=0)], memory=128)
    vm.expect(reading("big1-1.0"), timeout=INSTALL_TIMEOUT)
    vm.expect(re.compile(r"\nFATAL ERROR: could not read file /floppy/big[23]\.vrp\n"),
              timeout=INSTALL_TIMEOUT)
    cd.reboot_on_enter(vm)
    output = vm.output
    assert "Out of memory" not in output and "Killed process" not in output
    assert "Creating partition" not in output
    assert_unchanged(drive, before)


def test_selection_too_large_for_the_drive(boot, tmp_path, small_packages):
    """A drive of two cylinders whose volume holds 15 MiB of packages, more
    than its new ext2 root would hold: everything is read, and then, before
    the drive's first write, the flow names both sizes and says that nothing
    has changed; the drive stays byte for byte as it was, with its seeded
    material."""
    made = tmp_path / "packages"
    made.mkdir()
    packages = [small_packages["system"], big_package(made, "big1", 15)]
    drive = seeded_drive(tmp_path / "drive.img", packages, cylinders=2)
    before = keep_copy(drive)
    vm = start(boot, [Drive(drive, bus="ide", slot=0)])
    until_read(vm, ["system-1.0", "big1-1.0"])
    vm.expect("\nFATAL ERROR: the packages need 16 MiB unpacked, the new system's file "
              "system on this drive holds 14 MiB\nNothing on the disk has been changed.\n",
              timeout=INSTALL_TIMEOUT)
    cd.reboot_on_enter(vm)
    assert "Creating partition" not in vm.output
    assert_unchanged(drive, before)


def test_held_selection_installs_in_a_small_machine(boot, tmp_path, small_packages):
    """30 MB held in memory on a machine of 128 MiB while the drive is
    partitioned, formatted and installed: what the flow leaves free is
    enough for the tools and the installer child, and no process is ended
    for want of memory."""
    made = tmp_path / "packages"
    made.mkdir()
    packages = [small_packages["system"], big_package(made, "big1", 30)]
    drive = seeded_drive(tmp_path / "drive.img", packages)
    vm = start(boot, [Drive(drive, bus="ide", slot=0)], memory=128)
    until_read(vm, ["system-1.0", "big1-1.0"])
    expect_installed(vm, ["system-1.0", "big1-1.0"])
    assert "Out of memory" not in vm.output and "Killed process" not in vm.output
    with cd.mounted(drive, tmp_path / "root") as root:
        data = (root / "srv/big1.29").read_bytes()
        assert len(data) == 1024 * 1024


def throttled(path, bytes_per_second):
    """A drive that qemu reads no faster than this (the options ride on the
    drive's format field)."""
    return Drive(path, bus="ide", slot=0,
                 format=f"raw,throttling.bps-read={bytes_per_second}")


def test_ctrl_alt_delete_while_reading(boot, tmp_path):
    """Ctrl-Alt-Delete while a package is being read into memory: the
    orderly abort, and the drive as it was."""
    made = tmp_path / "packages"
    made.mkdir()
    drive = seeded_drive(tmp_path / "drive.img", [big_package(made, "big", 16)])
    before = keep_copy(drive)
    # 16 MB at 1 MB/s: the read step lasts long enough for the keys.
    vm = start(boot, [throttled(drive, 1024 * 1024)])
    vm.expect("Reading: big-1.0...", timeout=INSTALL_TIMEOUT)
    vm.sendkey("ctrl-alt-delete")
    vm.expect("\n\nInstallation aborted\n", timeout=60)
    vm.expect(PROMPT)
    vm.send("\r")
    vm.expect_reboot(60)
    assert "Creating partition" not in vm.output
    assert_unchanged(drive, before)


# ------------------------------------------------------------ the variants


def test_volume_found_behind_a_fat_drive_without_mbr(boot, tmp_path, small_packages):
    """/dev/hda carries a FAT volume with a script but no "mbr": it is
    mounted, found wanting and left as it was; the seeded volume, a USB
    stick, is installed. Its script is empty, and so is the installed one.
    The kernel names the stick sdb, seconds after the one IDE drive, where
    two drives on one IDE channel could be named either way."""
    devices = dict(vmharness.default_devices())
    devices["/dev/hda"] = ("b", 8, 0)  # the IDE drive, also /dev/sda
    drive = seeded_drive(tmp_path / "drive.img", small_packages.values())
    other = tmp_path / "other.img"
    seeded_drive(other, [small_packages["system"]], cylinders=2)
    delete(other, "mbr")
    before = keep_copy(other)
    vm = start(boot, [Drive(other, bus="ide", slot=0), Drive(drive, bus="usb")],
               devices=devices)
    order = ["system-1.0", "netbase-1.0", "tools-1.0"]
    until_read(vm, order)
    expect_installed(vm, order)
    assert_unchanged(other, before)
    # (A USB stick's geometry is not the 255 heads and 63 sectors of
    # assert_target's tables: the installed system is checked by its files.)
    with cd.mounted(drive, tmp_path / "root") as root:
        cd.assert_packages(root, small_packages, set(small_packages))
        assert_script(root, b"")
        assert (root / "etc/fstab").read_text().startswith("/dev/sdb1 ")


def test_menu_variant_and_boot(boot, tmp_path, sample_packages):
    """CHOOSE on the volume: the menu, the minimum chosen with "i"; the
    volume's "mbr" is neither read nor written (here it would not start
    anything), the drive gets the installer's boot code in front of its new
    table and boots on its own."""
    chosen = [sample_packages["system"], sample_packages["netbase"]]
    drive = seeded_drive(tmp_path / "drive.img", chosen, choose=True, autorun=AUTORUN)
    put(drive, "mbr", b"\xee" * 510 + b"\x55\xaa")
    vm = start(boot, [Drive(drive, bus="ide", slot=0)])
    vm.expect("Welcome to Delvarin Router Software hard disk installation")
    vm.expect("system (depends on nothing):")
    vm.send("i")
    vm.expect(reading("system-1.0"), timeout=INSTALL_TIMEOUT)
    expect_installed(vm, ["system-1.0"])
    assert "netbase-1.0" not in vm.output.split("Reading:", 1)[1]
    cd.assert_target(drive, tmp_path, SMALL_CYLINDERS, cd_marker=False)
    with cd.mounted(drive, tmp_path / "root") as root:
        cd.assert_packages(root, sample_packages, {"system"})
        assert_script(root, AUTORUN.encode())
    installed.assert_boots_to_login(boot, drive, root_device="/dev/sda1")


def test_script_that_cannot_be_made(boot, tmp_path, small_packages):
    """A package that brings a directory /autorun.scr: the packages are in,
    the script cannot be made, and the flow ends with its line and the wait."""
    made = tmp_path / "packages"
    made.mkdir()
    odd = cd.make_package(made, "odd", {"autorun.scr/readme": "a directory\n"})
    drive = seeded_drive(tmp_path / "drive.img", [small_packages["system"], odd])
    vm = start(boot, [Drive(drive, bus="ide", slot=0)])
    vm.expect("Installed odd-1.0\n", timeout=INSTALL_TIMEOUT)
    vm.expect("\nFATAL ERROR: couldn't make script\n")
    cd.reboot_on_enter(vm)
    assert "Software installed." not in vm.output


def test_refused_package_is_named(boot, tmp_path, small_packages):
    """A package whose contents fail their checksum (its metadata still
    reads, so the catalogue takes it): the installer child refuses it, the
    others are installed, and the end names it and waits for ENTER."""
    drive = seeded_drive(tmp_path / "drive.img", small_packages.values())
    made = tmp_path / "packages"
    made.mkdir()
    damaged = cd.make_package(made, "damaged", {"etc/damaged.conf": "DAMAGED" + "x" * 3000})
    cd.damage(damaged, "DAMAGED")
    put(drive, "damaged.vrp", damaged.read_bytes())
    vm = start(boot, [Drive(drive, bus="ide", slot=0)])
    vm.expect(re.compile(r"^ERROR: package damaged-1.0 not installed: .*\n", re.M),
              timeout=INSTALL_TIMEOUT)
    vm.expect("\n\nFATAL ERROR: these packages were not installed: damaged-1.0\n",
              timeout=INSTALL_TIMEOUT)
    cd.reboot_on_enter(vm)
    assert "Software installed." not in vm.output
    with cd.mounted(drive, tmp_path / "root") as root:
        cd.assert_packages(root, small_packages, set(small_packages))
