"""The CD-ROM installation on Debian's 32-bit kernel, from the boot of the
installation image to the reboot: the menu and the questions over the
serial console, a real CD image and a real target disk image, checked from
the host afterwards (partition table, file systems, boot files, sector 0,
packages, the marker); the installed disk booting on its own; a second
installation that keeps the old configuration store; and the ways the
installation ends early.

The kernel's ATA drivers report every disk with 255 heads and 63 sectors a
track, so a cylinder is 8,225,280 bytes: a disk below 1024 cylinders is small
(one partition), one of 1024 cylinders is 8.4 GB, a sparse file of which
mke2fs touches a few hundred MB.
"""

import contextlib
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

import test_installed_system as installed
import vmharness
from vmharness import Drive, image

SECTOR = 512
HEADS, TRACK_SECTORS = 255, 63
CYLINDER_SECTORS = HEADS * TRACK_SECTORS
CYLINDER = CYLINDER_SECTORS * SECTOR
MIB = 1024 * 1024
BOOT_CODE_SIZE = 184
TABLE_OFFSET = 446

SMALL_CYLINDERS = 16      # 131 MB: one ext3 partition
LARGE_CYLINDERS = 1024    # the first size with a /boot partition

PROMPT = "Press ENTER to reboot"
INSTALL_TIMEOUT = 300     # from "Continue?" to "Software installed."

# Catalogue order of the sample CD: the front names, then by name.
SAMPLE_ORDER = ["system", "ppp", "dhcp", "drivers", "firewall", "httpd", "netbase",
                "syslog", "webadmin"]
RIGHT, UP = "\x1b[C", "\x1b[A"

# The old IDE names: no driver of today's kernel serves these majors, so a
# device map that puts /dev/hdX there models a PC without a CD at that IDE
# position (today's kernel calls every CD drive srN, block major 11).
OLD_IDE = {"/dev/hda": ("b", 3, 0), "/dev/hdb": ("b", 3, 64),
           "/dev/hdc": ("b", 22, 0), "/dev/hdd": ("b", 22, 64)}


# ------------------------------------------------------------ host side


run = installed.run


def sparse_disk(path, cylinders):
    with open(path, "wb") as f:
        f.truncate(cylinders * CYLINDER)
    return Path(path)


def file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def partition_entries(disk):
    """The four primary entries of sector 0: (status, type, start, sectors)."""
    with open(disk, "rb") as f:
        sector = f.read(SECTOR)
    assert sector[510:] == b"\x55\xaa"
    entries = []
    for i in range(4):
        e = sector[TABLE_OFFSET + 16 * i:TABLE_OFFSET + 16 * (i + 1)]
        entries.append((e[0], e[4], int.from_bytes(e[8:12], "little"),
                        int.from_bytes(e[12:16], "little")))
    return entries


def expected_entries(cylinders):
    """What the installer's table in cylinders becomes: partition 1 from the
    second track of cylinder 0, partition 2 on a cylinder boundary."""
    if cylinders <= 1023:
        rows = [(0x80, 0x83, TRACK_SECTORS, cylinders * CYLINDER_SECTORS - TRACK_SECTORS)]
    else:
        boot = -(-10 * MIB // CYLINDER)  # whole cylinders that hold 10 MiB
        rows = [(0x80, 0x83, TRACK_SECTORS, boot * CYLINDER_SECTORS - TRACK_SECTORS),
                (0x00, 0x83, boot * CYLINDER_SECTORS, (cylinders - boot) * CYLINDER_SECTORS)]
    return rows + [(0, 0, 0, 0)] * (4 - len(rows))


def partitions(disk):
    """{number: (start, sectors)} of the entries in use."""
    return {i + 1: (start, size) for i, (_, kind, start, size)
            in enumerate(partition_entries(disk)) if kind}


def in_partition(disk, start):
    return f"{disk}?offset={start * SECTOR}"


def assert_clean(disk, start):
    result = subprocess.run(["e2fsck", "-fn", in_partition(disk, start)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def has_journal(disk, start):
    out = run(["dumpe2fs", "-h", in_partition(disk, start)])
    return "has_journal" in re.search(r"^Filesystem features:(.*)$", out, re.M).group(1)


@contextlib.contextmanager
def mounted(disk, where, writable=False):
    """The installed system mounted on the host: the root, and in the
    two-partition layout partition 1 on its /boot."""
    parts = partitions(disk)
    where = Path(where)
    where.mkdir(parents=True, exist_ok=True)
    order = [(2, where), (1, where / "boot")] if 2 in parts else [(1, where)]
    done = []
    try:
        for number, target in order:
            start, size = parts[number]
            options = f"{'rw' if writable else 'ro'},loop,offset={start * SECTOR}," \
                      f"sizelimit={size * SECTOR}"
            run(["mount", "-t", "ext4", "-o", options, disk, target])
            done.append(target)
        yield where
    finally:
        for target in reversed(done):
            run(["umount", target])


def fstab_and_lilo(device, two, ext3):
    fs = "ext3" if ext3 else "ext2"
    if two:
        fstab = f"{device}2  /     {fs} defaults 1 1\n{device}1  /boot ext2 defaults 1 2\n"
    else:
        fstab = f"{device}1  /     {fs} defaults 1 1\n"
    fstab += "none /proc proc defaults 0 0\nnone /dev/pts devpts gid=5,mode=620 0 0\n"
    lilo = (f"boot={device}1\nmap=/boot/map\ninstall=/boot/boot.b\nlba32\n"
            f"image=/boot/vmlinuz\n  label=System\n  root={device}{2 if two else 1}\n"
            "  read-only\n")
    return fstab, lilo


def assert_target(disk, work, cylinders, device="/dev/sda", cd_marker=True, boot_area=None):
    """The drive as the installer leaves it: partition table, clean file
    systems of the right kind, sector 0 with the boot code (or, given
    boot_area, with those 446 bytes in front of the table); with cd_marker
    the CD-ROM flow's /CDINSTALL, else none."""
    assert partition_entries(disk) == expected_entries(cylinders)
    parts = partitions(disk)
    two = cylinders > 1023
    over40 = cylinders * CYLINDER > 40 * MIB
    for number, (start, _) in parts.items():
        assert_clean(disk, start)
        is_root = number == (2 if two else 1)
        assert has_journal(disk, start) == (is_root and over40), f"partition {number}"
    with open(disk, "rb") as f:
        sector = f.read(SECTOR)
    if boot_area is not None:
        assert sector[:TABLE_OFFSET] == boot_area
    else:
        assert sector[:BOOT_CODE_SIZE] == installed.boot_code(work)
        assert sector[BOOT_CODE_SIZE:TABLE_OFFSET] == bytes(TABLE_OFFSET - BOOT_CODE_SIZE)

    with mounted(disk, Path(work) / "check") as root:
        fstab, lilo = fstab_and_lilo(device, two, over40)
        assert (root / "etc/fstab").read_text() == fstab
        assert (root / "etc/lilo.conf").read_text() == lilo
        for name in ("etc/fstab", "etc/lilo.conf"):
            assert stat.S_IMODE((root / name).stat().st_mode) == 0o644
        assert (root / ".nofsck").exists() == over40
        if two:
            assert not (root / "boot/.nofsck").exists()
        if cd_marker:
            marker = (root / "CDINSTALL").lstat()
            assert stat.S_ISREG(marker.st_mode) and marker.st_size == 0
            assert stat.S_IMODE(marker.st_mode) == 0o600
        else:
            assert not os.path.lexists(root / "CDINSTALL")
        for d in ("proc", "vorn", "vorn/etc", "var", "var/pdb"):
            assert (root / d).is_dir(), d


def package_members(vrp):
    """The package's metadata text and its entries (framing members left out)."""
    with tarfile.open(vrp) as archive:
        members = archive.getmembers()
        info = archive.extractfile(members[0]).read()
        entries = [(m, archive.extractfile(m).read() if m.isfile() else None)
                   for m in members[1:-1]]
    assert members[0].name == ".VRPINFO" and members[-1].name == ".VRPSUM"
    return info, entries


def assert_packages(root, packages, chosen):
    """The chosen packages' entries and database records are on the disk,
    byte for byte with modes and owners; of the others neither files nor
    links nor records (no file belongs to two packages)."""
    root = Path(root)
    for name, vrp in packages.items():
        info, entries = package_members(vrp)
        record = root / "var/pdb" / name
        if name not in chosen:
            assert not record.exists(), name
            for member, _ in entries:
                if not member.isdir():
                    assert not os.path.lexists(root / member.name), member.name
            continue
        assert (record / "info").read_bytes() == info
        assert (record / "files").is_file()
        for member, data in entries:
            path = root / member.name.rstrip("/")
            status = path.lstat()
            if member.issym():
                assert os.readlink(path) == member.linkname, member.name
                continue
            assert stat.S_ISDIR(status.st_mode) == member.isdir(), member.name
            if member.isfile():
                assert path.read_bytes() == data, member.name
                assert stat.S_IMODE(status.st_mode) == member.mode, member.name
                assert (status.st_uid, status.st_gid) == (member.uid, member.gid)
    assert not list((root / "var/pdb").glob(".staging-*"))


# ------------------------------------------------------------ media


@pytest.fixture(scope="session")
def sample_packages():
    return installed.build_packages(installed.PACKAGE_DIR)


@pytest.fixture(scope="session")
def sample_cd(sample_packages, tmp_path_factory):
    """Every sample package on a CD, as ./run demo makes it."""
    directory = tmp_path_factory.mktemp("sample-cd")
    for path in sample_packages.values():
        os.link(path, directory / path.name)
    iso = directory / "cd.iso"
    run([installed.BUILD_CD, directory, iso, "--no-boot"])
    return iso


def make_package(directory, name, files, depends=()):
    """A small package: {path: text} below its root, owned by root."""
    tree = directory / f"{name}.tree"
    for path, text in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    meta = directory / f"{name}.meta"
    meta.write_text(f"name: {name}\nversion: 1.0\ndescription: the {name} test package\n"
                    f"depends: {' '.join(depends)}\n")
    out = directory / f"{name}.vrp"
    run([installed.vrp_tool(), "build", tree, meta, "-o", out, "--root-owner"])
    shutil.rmtree(tree)
    meta.unlink()
    return out


def damage(vrp, text):
    """Flips one bit of the first byte of a file's contents."""
    data = bytearray(vrp.read_bytes())
    at = data.index(text.encode())
    data[at] ^= 0x01
    vrp.write_bytes(bytes(data))


def truncate_in(vrp, text):
    """Cuts the package off in the middle of a file's contents."""
    data = vrp.read_bytes()
    vrp.write_bytes(data[:data.index(text.encode()) + len(text) // 2])


@pytest.fixture(scope="session")
def small_cd(tmp_path_factory):
    """A CD of tiny packages: "system" with a file on /boot, a chain of
    dependencies, and a damaged and a truncated package whose metadata
    still reads. Returns the CD and {name: package} of the good ones and of
    the broken ones as they were before they broke."""
    made = tmp_path_factory.mktemp("small-packages")
    good = {
        "system": make_package(made, "system", {
            "etc/issue": "Delvarin test system\n", "boot/vmlinuz": "not a kernel\n"}),
        "netbase": make_package(made, "netbase", {"etc/hosts": "127.0.0.1 localhost\n"}),
        "tools": make_package(made, "tools", {"usr/bin/tool": "#!/bin/sh\n"},
                              depends=["netbase"]),
    }
    payload = "x" * 3000 + "\n"
    damaged, truncated = "DAMAGED" + payload, "TRUNCATED" + payload * 4
    broken = {
        "damaged": make_package(made, "damaged", {"etc/damaged.conf": damaged}),
        "truncated": make_package(made, "truncated", {"etc/truncated.conf": truncated}),
    }
    directory = tmp_path_factory.mktemp("small-cd")
    for path in [*good.values(), *broken.values()]:
        shutil.copy(path, directory)
    damage(directory / "damaged.vrp", damaged)
    truncate_in(directory / "truncated.vrp", truncated)
    iso = directory / "cd.iso"
    # The broken packages go on as they are: the installer must refuse them.
    run([installed.BUILD_CD, directory, iso, "--no-boot", "--unchecked"])
    return iso, good, broken


# ------------------------------------------------------------ the machine


def start(boot, disk, cd, devices=None, cd_drive=None, trust_keys=()):
    """The installation image on a PC with the disk as IDE primary master
    and the CD as secondary master."""
    drives = [Drive(disk, bus="ide", slot=0), cd_drive or Drive(cd, bus="ide", slot=2,
                                                                  cdrom=True)]
    return boot(image(type_text="cdrom", devices=devices, trust_keys=trust_keys), drives=drives)


def until_menu(vm):
    """The start of the flow, in its order, up to the open menu."""
    vm.expect("Loading drivers\n")
    vm.expect("\nLooking for harddrives...")
    vm.expect("\nFound harddrive as SATA 1\n")
    vm.expect("Welcome to Delvarin Router Software installation")
    vm.expect("Press 'i' to install locally or 'q' to")
    vm.expect("system (depends on nothing):")


def items(names, marked):
    """The menu's items as drawAll prints them, escapes stripped."""
    return r"\s+".join(re.escape(f"[{'X' if n in marked else ' '}] {n}") for n in names)


def answer_questions(vm, keep, go_on=True):
    vm.expect("Do you want to keep old configuration?  [y/n]:")
    vm.send("y" if keep else "n")
    vm.expect(f"{'y' if keep else 'n'}\n\n")
    vm.expect("Warning: all data on the disk will be erased!\n\nContinue? [y/n]:")
    vm.send("y" if go_on else "n")


def reboot_on_enter(vm):
    vm.expect(PROMPT)
    vm.send("\r")
    vm.expect("Rebooting...")
    vm.expect_reboot(60)


def dots(text):
    return re.compile(re.escape(text) + r"\.*\n")


# ------------------------------------------------------------ the tests


def test_install_from_sample_cd_and_boot(boot, tmp_path, sample_cd, sample_packages):
    """A small disk (one ext3 partition) from the sample CD: menu keys over
    the serial line, a package with dependencies, every message in its
    order; the disk checked from the host; then it boots on its own to the
    router's login. The device map names no drive at the first two IDE
    positions, so the CD is found as the secondary master, /dev/hdc."""
    devices = dict(vmharness.default_devices(), **OLD_IDE)
    devices["/dev/hdc"] = ("b", 11, 0)
    disk = sparse_disk(tmp_path / "disk.img", SMALL_CYLINDERS)
    # The sample packages are signed by the build's key, which this image
    # trusts.
    vm = start(boot, disk, sample_cd, devices=devices, trust_keys=[vmharness.signing_key()])
    until_menu(vm)
    # Right twice (columns of three): netbase; down, up, down: syslog,
    # netbase, syslog; down: webadmin, which depends on httpd and netbase.
    vm.send(RIGHT + RIGHT)
    vm.expect("netbase (depends on nothing):")
    vm.send("n" + UP + "N")
    vm.expect("syslog (depends on nothing):")
    vm.expect("netbase (depends on nothing):")
    vm.expect("syslog (depends on nothing):")
    vm.send("n")
    vm.expect("webadmin (depends on httpd, netbase):")
    vm.send(" ")
    chosen = {"system", "httpd", "netbase", "webadmin"}
    vm.expect(re.compile(items(SAMPLE_ORDER, chosen)))
    vm.send("i")
    # Keeping asked for on a blank disk: there is no old system to read.
    answer_questions(vm, keep=True)
    vm.expect("y\n\n")
    vm.expect(dots("Creating partition..."))
    vm.expect(dots("Formatting disk..."), timeout=INSTALL_TIMEOUT)
    for name in ("system", "netbase", "httpd", "webadmin"):
        vm.expect(f"Installed {name}-1.0\n", timeout=INSTALL_TIMEOUT)
    vm.expect(dots("Checking disk integrity..."), timeout=INSTALL_TIMEOUT)
    vm.expect("\nSoftware installed.\n")
    reboot_on_enter(vm)
    output = vm.output
    assert "old configuration..." not in output
    # Every module of the installer's lists is in the image.
    assert "file not found" not in output
    assert "ERROR" not in output.split("Continue?", 1)[1]
    assert "FATAL" not in output

    assert_target(disk, tmp_path, SMALL_CYLINDERS)
    with mounted(disk, tmp_path / "root") as root:
        assert_packages(root, sample_packages, chosen)
        # The system's post-install script ran and set up the boot loader.
        assert (root / "boot/extlinux.conf").is_file()
        # Start-up's own marker goes to the installer's /mnt once the
        # post-install step has unmounted the target.
        assert not (root / "SHOW_LICENSE").exists()
        assert_install_log(root, ["system", "netbase", "httpd", "webadmin"])

    vm = installed.assert_boots_to_login(boot, disk, root_device="/dev/sda1")
    vm.send("ls /var/pdb\r")
    vm.expect(re.compile(r"httpd\s+netbase\s+system\s+webadmin"), timeout=30)
    vm.send("poweroff\r")
    assert vm.wait_exit(120) == 0


# The kernel command line of the media that the tests boot: the console on
# the first serial port, and no_timer_check as for -kernel (vmharness.py).
MEDIUM_KERNEL_ARGS = vmharness.BOOT_KERNEL_ARGS


@pytest.mark.medium
def test_from_power_on_the_cd_installs_and_the_disk_boots(boot, tmp_path, sample_packages):
    """The PC starts from the bootable CD at the secondary master, through
    its BIOS (El Torito, isolinux, Debian's kernel and the installation
    image from the CD, which trusts the build's key): the whole installation
    of the menu's minimum, the reboot; the disk checked from the host; then
    the installed disk boots on its own to the router's login."""
    iso = tmp_path / "cd.iso"
    run([installed.BUILD_CD, installed.PACKAGE_DIR, iso, "--trust-key",
         vmharness.signing_key(), "--kernel-args", MEDIUM_KERNEL_ARGS])
    disk = sparse_disk(tmp_path / "disk.img", SMALL_CYLINDERS)
    vm = boot(boot="cdrom", drives=[Drive(disk, bus="ide", slot=0),
                                   Drive(iso, bus="ide", slot=2, cdrom=True)])
    vm.expect("ISOLINUX ")
    until_menu(vm)
    vm.send("i")
    answer_questions(vm, keep=False)
    vm.expect("Installed system-1.0\n", timeout=INSTALL_TIMEOUT)
    vm.expect("\nSoftware installed.\n", timeout=INSTALL_TIMEOUT)
    reboot_on_enter(vm)
    assert "FATAL" not in vm.output and "file not found" not in vm.output

    assert_target(disk, tmp_path, SMALL_CYLINDERS)
    with mounted(disk, tmp_path / "root") as root:
        assert_packages(root, sample_packages, {"system"})
        assert (root / "boot/extlinux.conf").is_file()
    vm = installed.assert_boots_to_login(boot, disk, root_device="/dev/sda1")
    vm.send("poweroff\r")
    assert vm.wait_exit(120) == 0


def assert_install_log(root, installed_names):
    """The installation log on the new root: for root alone, the lines the
    console showed (without its control sequences or the menu's screens)
    and under a line for each command what the tools said."""
    log = Path(root) / "var/log/install.log"
    status = log.lstat()
    assert stat.S_ISREG(status.st_mode) and stat.S_IMODE(status.st_mode) == 0o600
    assert status.st_uid == 0
    text = log.read_text()
    assert "\033" not in text and "[X] system" not in text
    for line in ["Loading drivers\n", "Creating partition...\n", "Formatting disk...\n",
                 *[f"Installed {name}-1.0\n" for name in installed_names],
                 "$ /sbin/sfdisk -g\n", "$ /sbin/sfdisk -q -uC /dev/sda\n",
                 "$ /bin/bash -c /etc/rc.d/rc.postinstall\n", "$ /sbin/fsck -d -v\n"]:
        assert line in text, line
    # mke2fs's own report of the file system it made.
    assert re.search(r"^\$ /sbin/mke2fs -j /dev/sda1\n[^$]*\nWriting superblocks", text, re.M), text
    return text


def write_store(root):
    """An old configuration store with nested directories, files, odd modes,
    owners and times, and a link to a file; returns what it should come
    back as: {path: (kind, mode, uid, gid, atime, mtime, contents)}."""
    store = Path(root) / "vorn/store"
    tree = [  # path, mode, uid, gid, contents (None: a directory)
        ("", 0o750, 0, 0, None),
        ("net", 0o2751, 100, 101, None),
        ("net/wan", 0o700, 1234, 5678, None),
        ("net/wan/pppoe.conf", 0o4640, 1234, 5678, "user=isp\npassword=s3cret\n"),
        ("net/lan.conf", 0o644, 0, 0, "address=192.168.1.1/24\n"),
        ("net/deep", 0o755, 0, 0, None),
        ("net/deep/er", 0o511, 3, 4, None),
        ("empty", 0o000, 7, 8, ""),
        ("big.bin", 0o600, 0, 0, "".join(chr(32 + i % 90) for i in range(40000))),
    ]
    expected = {}
    for number, (path, mode, uid, gid, contents) in enumerate(tree):
        full = store / path
        if contents is None:
            full.mkdir()
        else:
            full.write_text(contents)
        # chown clears the set-id bits: the owner first, then the mode.
        os.chown(full, uid, gid)
        os.chmod(full, mode)
        times = (1_100_000_000 + 1000 * number, 1_000_000_000 + 3600 * number)
        if path == "net/lan.conf":
            times = (times[0], 2_208_988_800)  # 2040: past 32-bit seconds
        expected[path] = ("d" if contents is None else "f", mode, uid, gid, *times, contents)
    # A link comes back as a file with its target's contents and status.
    # The target lies outside the store: the old system is mounted with its
    # access times on, so a file read twice would show the first read's
    # time the second time.
    target = Path(root) / "vorn/etc/wan.conf"
    target.write_text("mtu=1492\n")
    os.chown(target, 11, 12)
    os.chmod(target, 0o604)
    (store / "net/wan.link").symlink_to("../../etc/wan.conf")
    expected["net/wan.link"] = ("f", 0o604, 11, 12, 1_200_000_000, 1_000_000_007, "mtu=1492\n")
    # The times last, when nothing inside a directory changes any more.
    for path, (_, _, _, _, atime, mtime, _) in expected.items():
        os.utime(store / path, (atime, mtime))
    return expected


def read_store(root):
    store = Path(root) / "vorn/store"
    found = {}
    for path in [store, *sorted(store.rglob("*"))]:
        status = path.lstat()
        kind = "d" if stat.S_ISDIR(status.st_mode) else (
            "f" if stat.S_ISREG(status.st_mode) else "?")
        contents = path.read_text() if kind == "f" else None
        relative = "" if path == store else str(path.relative_to(store))
        found[relative] = (kind, stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid,
                           int(status.st_atime), int(status.st_mtime), contents)
    return found


def test_two_partitions_then_reinstall_keeping_configuration(boot, tmp_path, small_cd):
    """A disk of 1024 cylinders: /boot (ext2) and the root (ext3). The first
    installation takes every package of a CD on which one package is
    damaged and one truncated: each is refused with one line and the rest is
    installed. A store put on the disk from the host then survives a second
    installation that keeps the old configuration; nothing else does."""
    iso, good, broken = small_cd
    disk = sparse_disk(tmp_path / "disk.img", LARGE_CYLINDERS)
    vm = start(boot, disk, iso)
    until_menu(vm)
    catalogue = ["system", "damaged", "netbase", "tools", "truncated"]
    vm.send("a")
    vm.expect(re.compile(items(catalogue, catalogue)))
    vm.send("i")
    answer_questions(vm, keep=False)
    vm.expect(dots("Creating partition..."))
    vm.expect(dots("Formatting disk..."), timeout=INSTALL_TIMEOUT)
    # The end of the run names the refused packages again instead of
    # claiming success.
    summary = vm.expect(re.compile(r"\n\nFATAL ERROR: these packages were not installed: (.*)\n"),
                        timeout=INSTALL_TIMEOUT)
    assert sorted(summary.group(1).split(", ")) == ["damaged-1.0", "truncated-1.0"]
    reboot_on_enter(vm)
    assert "Software installed." not in vm.output
    output = vm.output.split("Continue?", 1)[1]
    # The damaged package fails its checksum, the truncated one ends too
    # early; the installer child reports each, the flow goes on.
    refused = re.findall(r"^ERROR: package (\S+) not installed: (.*)$", output, re.M)
    assert sorted(name for name, _ in refused) == ["damaged-1.0", "truncated-1.0"], output
    for name in ("system", "netbase", "tools"):
        assert f"Installed {name}-1.0\n" in output
    assert "Checking disk integrity" not in output  # no check with /boot apart

    assert_target(disk, tmp_path, LARGE_CYLINDERS)
    everything = dict(good, **broken)
    with mounted(disk, tmp_path / "root", writable=True) as root:
        assert_packages(root, everything, set(good))
        assert (root / "boot/vmlinuz").is_file() and not (root / "boot/.nofsck").exists()
        expected = write_store(root)
        (root / "vorn/etc/old.conf").write_text("not kept\n")
    # /boot/vmlinuz is on partition 1, below the root's /boot.
    boot_start = partitions(disk)[1][0]
    assert "vmlinuz" in run(["debugfs", "-R", "ls -l /", in_partition(disk, boot_start)])

    vm = start(boot, disk, iso)
    until_menu(vm)
    vm.send("i")  # the minimum: system
    answer_questions(vm, keep=True)
    vm.expect(dots("Reading old configuration..."))
    vm.expect(dots("Creating partition..."))
    vm.expect(dots("Formatting disk..."), timeout=INSTALL_TIMEOUT)
    vm.expect(dots("Writing back old configuration..."))
    vm.expect("Installed system-1.0\n", timeout=INSTALL_TIMEOUT)
    vm.expect("\nSoftware installed.\n")
    reboot_on_enter(vm)
    assert "ERROR" not in vm.output.split("Continue?", 1)[1]

    assert_target(disk, tmp_path, LARGE_CYLINDERS)
    with mounted(disk, tmp_path / "root") as root:
        assert_packages(root, everything, {"system"})
        assert read_store(root) == expected
        assert not (root / "vorn/etc/old.conf").exists()


def install_system_only(boot, disk, cd, keep):
    """An installation of the minimum (the system package) from the CD,
    keeping the old configuration or not, up to the reboot."""
    vm = start(boot, disk, cd)
    until_menu(vm)
    vm.send("i")
    answer_questions(vm, keep=keep)
    if keep:
        vm.expect(dots("Reading old configuration..."))
    vm.expect(dots("Formatting disk..."), timeout=INSTALL_TIMEOUT)
    if keep:
        vm.expect(dots("Writing back old configuration..."))
    vm.expect("Installed system-1.0\n", timeout=INSTALL_TIMEOUT)
    vm.expect("\nSoftware installed.\n", timeout=INSTALL_TIMEOUT)
    reboot_on_enter(vm)
    assert "ERROR" not in vm.output.split("Continue?", 1)[1]


def test_two_partition_disk_boots_and_keeps_its_store_across_a_reinstallation(
        boot, tmp_path, sample_cd):
    """What the installer wrote is what boots: a disk of 1024 cylinders
    (/boot and the root apart) installed from the sample CD comes up to the
    login; the configuration saved there survives a reinstallation that
    keeps it, and the new system boots with it in place."""
    disk = sparse_disk(tmp_path / "disk.img", LARGE_CYLINDERS)
    install_system_only(boot, disk, sample_cd, keep=False)
    assert_target(disk, tmp_path, LARGE_CYLINDERS)
    vm = installed.assert_boots_to_login(boot, disk, root_device="/dev/sda2")
    installed.shell(vm, "echo kept-router >/etc/hostname; saveconfig")
    vm.send("poweroff\r")
    assert vm.wait_exit(120) == 0

    install_system_only(boot, disk, sample_cd, keep=True)
    vm = installed.assert_boots_to_login(boot, disk, root_device="/dev/sda2")
    assert "Restoring the kept configuration from /vorn/store" in vm.output
    # In capitals: the prompt and the echoed command show the name as it is.
    kept = installed.shell(vm, "cat /vorn/store/etc/hostname /etc/hostname | tr a-z A-Z")
    assert re.findall(r"^KEPT-ROUTER$", kept, re.M) == ["KEPT-ROUTER"] * 2, kept
    vm.send("poweroff\r")
    assert vm.wait_exit(120) == 0


def test_read_error_on_the_cd(boot, tmp_path):
    """A sector in the middle of a package that the CD drive cannot read
    (qemu's blkdebug fails every read of it): the package before it is
    installed, the installer child reports the cut-off package, and the
    flow ends with "corrupted CD-ROM" with the target still mounted, so
    start-up's marker lands on it and the CD's marker does not."""
    directory = tmp_path / "cd"
    directory.mkdir()
    make_package(directory, "system", {"etc/issue": "Delvarin test system\n"})
    marker = "UNREADABLE-SECTOR"
    block = "".join(chr(48 + i % 64) for i in range(4096))
    make_package(directory, "big", {"srv/big.dat": block * 256 + marker + block * 128})
    iso = tmp_path / "cd.iso"
    run([installed.BUILD_CD, directory, iso, "--no-boot"])
    sector = iso.read_bytes().index(marker.encode()) // SECTOR
    rules = tmp_path / "blkdebug.conf"
    rules.write_text(f'[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "{sector}"\n'
                     'once = "off"\n')
    disk = sparse_disk(tmp_path / "disk.img", SMALL_CYLINDERS)
    vm = start(boot, disk, None,
               cd_drive=Drive(f"blkdebug:{rules}:{iso}", bus="ide", slot=2, cdrom=True))
    until_menu(vm)
    vm.send("a")
    vm.send("i")
    answer_questions(vm, keep=False)
    vm.expect("Installed system-1.0\n", timeout=INSTALL_TIMEOUT)
    vm.expect(re.compile(r"^ERROR: package big-1.0 not installed: .*\n", re.M))
    vm.expect("\nFATAL ERROR: corrupted CD-ROM\n")
    reboot_on_enter(vm)
    assert "Software installed." not in vm.output

    with mounted(disk, tmp_path / "root") as root:
        assert (root / "var/pdb/system").is_dir() and not (root / "var/pdb/big").exists()
        assert not (root / "srv/big.dat").exists()
        assert not (root / "CDINSTALL").exists()
        assert stat.S_IMODE((root / "SHOW_LICENSE").stat().st_mode) == 0o600


def test_no_cd_at_the_ide_positions(boot, tmp_path, small_cd):
    """The only CD drive is on an AHCI port; /dev/hda../dev/hdd name IDE
    positions with nothing there."""
    devices = dict(vmharness.default_devices(), **OLD_IDE)
    disk = sparse_disk(tmp_path / "disk.img", SMALL_CYLINDERS)
    before = file_hash(disk)
    vm = start(boot, disk, None, devices=devices,
               cd_drive=Drive(small_cd[0], bus="ahci", slot=0, cdrom=True))
    vm.expect("\nFound harddrive as SATA 1\n")
    vm.expect("\nFATAL ERROR: no CD-ROM found\n")
    reboot_on_enter(vm)
    assert "Welcome" not in vm.output
    assert file_hash(disk) == before


def old_disk(path):
    """A disk with an old system's table and data, to show that nothing is
    written to it."""
    disk = sparse_disk(path, SMALL_CYLINDERS)
    run(["sfdisk", "-q", disk], input="63,40000,83,*\n40063,,83\n")
    with open(disk, "r+b") as f:
        f.write(os.urandom(TABLE_OFFSET))
        f.seek(63 * SECTOR)
        f.write(os.urandom(4 * MIB))
    return disk


@pytest.mark.parametrize("ending", ["cancel", "no-to-continue"])
def test_leaving_before_the_disk_is_written(boot, tmp_path, small_cd, ending):
    """"q" in the menu cancels; "n" to "Continue?" ends with nothing beyond
    the echoed answer. Either way the disk is untouched, byte for byte."""
    disk = old_disk(tmp_path / "disk.img")
    before = file_hash(disk)
    vm = start(boot, disk, small_cd[0])
    until_menu(vm)
    if ending == "cancel":
        vm.send("q")
        vm.expect("Installation canceled\n")
        assert "keep old configuration" not in vm.output
    else:
        vm.send("i")
        answer_questions(vm, keep=True, go_on=False)
    reboot_on_enter(vm)
    if ending != "cancel":
        assert vm.output.split("Continue? [y/n]:", 1)[1].startswith("n\n" + PROMPT)
    assert file_hash(disk) == before


def test_a_store_that_cannot_be_kept_leaves_the_disk_alone(boot, tmp_path, small_cd):
    """Keeping asked for, and the old store holds an entry whose status
    cannot be read (a dangling link): the flow stops before anything is
    written to the drive, with the error and a line that nothing has been
    changed, instead of erasing the only copy of the store."""
    tree = tmp_path / "old-root"
    (tree / "vorn/store").mkdir(parents=True)
    (tree / "vorn/store/hostname").write_text("gw\n")
    (tree / "vorn/store/dangling").symlink_to("nowhere")
    disk = sparse_disk(tmp_path / "disk.img", SMALL_CYLINDERS)
    size = SMALL_CYLINDERS * CYLINDER_SECTORS - TRACK_SECTORS
    run(["sfdisk", "-q", disk], input=f"{TRACK_SECTORS},{size},83,*\n")
    run(["mke2fs", "-F", "-q", "-t", "ext3", "-E", f"offset={TRACK_SECTORS * SECTOR}",
         "-d", tree, disk, f"{size // 2}k"])
    with open(disk, "rb") as f:
        first_sector = f.read(SECTOR)
    vm = start(boot, disk, small_cd[0])
    until_menu(vm)
    vm.send("i")
    answer_questions(vm, keep=True)
    vm.expect(dots("Reading old configuration..."))
    vm.expect("ERROR: couldn't keep config - probably not enough memory\n"
              "Nothing on the disk has been changed.\n")
    reboot_on_enter(vm)
    assert "Creating partition" not in vm.output
    # Boot code and table as they were; the old system and its store intact.
    with open(disk, "rb") as f:
        assert f.read(SECTOR) == first_sector
    assert_clean(disk, TRACK_SECTORS)
    with mounted(disk, tmp_path / "root") as root:
        assert (root / "vorn/store/hostname").read_text() == "gw\n"
        assert os.readlink(root / "vorn/store/dangling") == "nowhere"
