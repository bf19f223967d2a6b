"""The installation media, checked from the host: the bootable CD of
image/cd/build-cd (its El Torito catalogue and boot image in xorriso's
report, its files as xorriso reads them back) with the table of what the
builder refuses, and the bootable seeded drive of
image/hdd/build-seeded-drive (its boot sector and syslinux's files through
mtools). The media booting a machine from power-on are the tests marked
`medium` (in test_cd_install.py and test_hdd_install.py).
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

import test_cd_install as cd
import test_installed_system as installed
import vmharness
from vmharness import media

BUILD_CD = installed.BUILD_CD
BUILD_SEEDED = vmharness.REPO / "image" / "hdd" / "build-seeded-drive"
ISOLINUX_BIN = Path("/usr/lib/ISOLINUX/isolinux.bin")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
SERIAL_ARGS = "console=ttyS0,115200 no_timer_check"
# isolinux.bin as xorriso writes it: its boot information table (bytes 8 to
# 63: where the CD's primary volume descriptor and the file lie, and their
# checksum) is filled in; every other byte is Debian's.
BOOT_INFO_TABLE = range(8, 64)

sample_packages = installed.sample_packages  # the fixture


def build_cd(*arguments):
    return subprocess.run([str(BUILD_CD), *map(str, arguments)], capture_output=True,
                          text=True)


def extract(iso, path, out):
    installed.run(["xorriso", "-osirrox", "on", "-indev", iso, "-extract", path, out])
    return Path(out)


def linked_packages(directory, packages):
    """A directory of symbolic links to the packages."""
    directory.mkdir()
    for package in packages:
        (directory / package.name).symlink_to(package)
    return directory


def test_cd_boots_by_el_torito_and_carries_the_installation(tmp_path, sample_packages):
    """A CD made from a directory of symbolic links, trusting the build's
    key, with the serial console: xorriso reports one El Torito boot image
    for the BIOS, isolinux.bin without emulation, 4 sectors loaded, with its
    boot information table; the packages lie in the root directory with
    their bytes; isolinux.cfg boots at once with the kernel arguments;
    the kernel is Debian's and the image is the "cdrom" image trusting the
    key, byte for byte."""
    chosen = [sample_packages[n] for n in ("system", "netbase")]
    links = linked_packages(tmp_path / "links", chosen)
    key = vmharness.signing_key()
    iso = tmp_path / "cd.iso"
    result = build_cd(links, iso, "--trust-key", key, "--kernel-args", SERIAL_ARGS)
    assert result.returncode == 0, result.stderr

    report = installed.run(["xorriso", "-indev", iso, "-report_el_torito", "plain"])
    assert re.search(r"^El Torito cat path : /isolinux/boot\.cat$", report, re.M), report
    boot_images = re.findall(r"^El Torito boot img :\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+"
                             r"(\S+)\s+(\S+)\s+(\d+)\s+\d+$", report, re.M)
    # Number, platform, bootable, emulation, load segment, header, sectors.
    assert boot_images == [("1", "BIOS", "y", "none", "0x0000", "0x00", "4")], report
    assert re.search(r"^El Torito img path :\s+1\s+/isolinux/isolinux\.bin$", report, re.M)
    assert re.search(r"^El Torito img opts :\s+1\s+boot-info-table", report, re.M), report

    tree = extract(iso, "/", tmp_path / "tree")
    names = sorted(p.name for p in tree.iterdir())
    assert names == ["isolinux", "netbase.vrp", "system.vrp"]
    for package in chosen:
        copy = tree / package.name
        assert not copy.is_symlink() and copy.read_bytes() == package.read_bytes()
    boot = tree / "isolinux"
    assert sorted(p.name for p in boot.iterdir()) == [
        "boot.cat", "initrd.img", "isolinux.bin", "isolinux.cfg", "ldlinux.c32", "vmlinuz"]
    loader, debian = (boot / "isolinux.bin").read_bytes(), ISOLINUX_BIN.read_bytes()
    assert len(loader) == len(debian)
    assert [i for i in range(len(loader)) if loader[i] != debian[i]
            and i not in BOOT_INFO_TABLE] == []
    assert loader[8:64] != debian[8:64]

    config = (boot / "isolinux.cfg").read_text()
    assert "SERIAL 0 115200\n" in config and "PROMPT 0\n" in config
    assert "DEFAULT install\n" in config
    image_args = vmharness.builder().KERNEL_ARGS
    assert f"  APPEND quiet {image_args} {SERIAL_ARGS}\n" in config
    assert "  KERNEL /isolinux/vmlinuz\n  INITRD /isolinux/initrd.img\n" in config
    assert (boot / "vmlinuz").read_bytes() == vmharness.kernel().read_bytes()
    expected = vmharness.image(type_text="cdrom", trust_keys=[key])
    assert (boot / "initrd.img").read_bytes() == expected.read_bytes()


def test_cd_help_on_standard_output():
    result = build_cd("--help")
    assert result.returncode == 0 and result.stderr == ""
    for text in ("--trust-key", "--kernel-args", "El Torito", "UEFI"):
        assert text in result.stdout, text


def _damaged(work, packages):
    bad = work / "netbase.vrp"
    bad.write_bytes(packages["netbase"].read_bytes())
    cd.damage(bad, "127.0.0.1")
    return [bad], ["--trust-key", vmharness.signing_key()]


def _untrusted_signer(work, packages):
    """The sample package signed by the build's key, where another key is
    the one trusted."""
    other = work / "other"
    installed.run([installed.vrp_tool(), "keygen", "someone-else", "-o", other])
    return [packages["netbase"]], ["--trust-key", f"{other}.pub"]


def _not_a_package(work, packages):
    notes = work / "notes.txt"
    notes.write_text("not a package\n")
    return [packages["netbase"], notes], []


def _text_named_vrp(work, packages):
    fake = work / "fake.vrp"
    fake.write_text("not a package either\n")
    return [packages["netbase"], fake], []


def _dangling_link(work, packages):
    links = linked_packages(work / "links", [packages["netbase"]])
    (links / "gone.vrp").symlink_to(work / "nowhere.vrp")
    return [links], []


def _kernel_args_of_two_lines(work, packages):
    return [packages["netbase"]], ["--kernel-args", "quiet\nLABEL other"]


# Each case: how it is made, and a pattern that the refusal must show (the
# file's name and why). The CD is never written.
REFUSALS = {
    "damaged package": (_damaged, r"^build-cd: netbase\.vrp: refused by vrp verify: .+"),
    "signed by a key not trusted": (
        _untrusted_signer, r"^build-cd: netbase\.vrp: refused by vrp verify: .*"),
    "not a package": (_not_a_package, r"^build-cd: not a package file .*notes\.txt$"),
    "text named .vrp": (_text_named_vrp, r"^build-cd: fake\.vrp: refused by vrp verify: .+"),
    "dangling link": (_dangling_link, r"^build-cd: .*gone\.vrp: no such file$"),
    "kernel arguments of two lines": (
        _kernel_args_of_two_lines, r"^build-cd: the kernel arguments must be one line"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_cd_refusals(tmp_path, sample_packages, case):
    make, message = REFUSALS[case]
    arguments, options = make(tmp_path, sample_packages)
    iso = tmp_path / "cd.iso"
    result = build_cd(*arguments, iso, *options, "--no-boot")
    assert result.returncode == 1, result
    assert re.search(message, result.stderr.strip(), re.M), result.stderr
    assert not iso.exists() and not list(tmp_path.glob("*.tmp"))


def test_cd_follows_symbolic_links(tmp_path, sample_packages):
    """A directory of links to packages makes the CD of the packages, and a
    package trusted by its signer's key passes: the files on the CD are
    regular files of the packages' sizes, not links."""
    chosen = [sample_packages[n] for n in ("netbase", "httpd")]
    links = linked_packages(tmp_path / "links", chosen)
    iso = tmp_path / "cd.iso"
    result = build_cd(links, iso, "--trust-key", vmharness.signing_key(), "--no-boot")
    assert result.returncode == 0, result.stderr
    listing = installed.run(["xorriso", "-indev", iso, "-lsl", "/"])
    for package in chosen:
        line = next(line for line in listing.splitlines() if line.endswith(f"'{package.name}'"))
        assert line.startswith("-r--r--r--"), line
        assert f" {package.stat().st_size} " in line, line


# ------------------------------------------------------------ the seeded drive


def mtools(*command):
    return installed.run(command, env=MTOOLS_ENV)


def names(drive, directory):
    """The names in a directory of the volume, hidden ones too."""
    listed = mtools("mdir", "-a", "-b", "-i", drive, directory)
    return sorted(line.rstrip("/").rsplit("/", 1)[-1] for line in listed.split())


def test_seeded_drive_boots_through_syslinux(tmp_path, sample_packages):
    """The whole-drive volume's first sector is syslinux's boot sector (its
    OEM name, the FAT parameters of a volume at sector 0, the signature),
    /syslinux holds ldlinux.sys and ldlinux.c32 with the configuration, the
    kernel and the image; the configuration starts the installer with
    "-hdd-install"; the volume's own files are there as before."""
    netbase = sample_packages["netbase"]
    key = vmharness.signing_key()
    drive = tmp_path / "drive.img"
    installed.run([BUILD_SEEDED, drive, netbase, "--trust-key", key,
                   "--kernel-args", SERIAL_ARGS])
    sector = drive.read_bytes()[:512]
    assert sector[3:11] == b"SYSLINUX" and sector[510:] == b"\x55\xaa"
    info = mtools("minfo", "-i", drive, "::")
    assert re.search(r'^banner:"SYSLINUX"$', info, re.M), info
    # The volume starts at the drive's sector 0: syslinux finds its
    # ldlinux.sys from there, through the BIOS's drive 0x80.
    assert re.search(r"^hidden sectors: 0$", info, re.M), info
    assert re.search(r"^physical drive id: 0x80$", info, re.M), info

    assert names(drive, "::/") == sorted(["autorun.scr", "mbr", "netbase.vrp", "syslinux"])
    assert names(drive, "::/syslinux") == sorted(
        ["ldlinux.sys", "ldlinux.c32", "syslinux.cfg", "vmlinuz", "initrd.img"])
    # ldlinux.sys is kept where syslinux put it: hidden, system, read-only.
    attributes = mtools("mattrib", "-i", drive, "::/syslinux/ldlinux.sys")
    assert re.match(r"^\s*A?\s+SHR\s+::/syslinux/ldlinux\.sys$", attributes), attributes

    def read(name):
        out = tmp_path / name.replace("/", "_")
        mtools("mcopy", "-i", drive, f"::/{name}", out)
        return out.read_bytes()
    config = read("syslinux/syslinux.cfg").decode()
    assert "SERIAL 0 115200\n" in config and "PROMPT 0\n" in config
    assert f"  APPEND quiet {vmharness.builder().KERNEL_ARGS} {SERIAL_ARGS} -hdd-install\n" \
        in config
    assert read("syslinux/vmlinuz") == vmharness.kernel().read_bytes()
    assert read("syslinux/initrd.img") == vmharness.image(trust_keys=[key]).read_bytes()
    assert read("netbase.vrp") == netbase.read_bytes()

    plain = tmp_path / "plain.img"
    installed.run([BUILD_SEEDED, plain, netbase, "--no-boot"])
    assert "syslinux" not in names(plain, "::/")
    assert plain.read_bytes()[3:11] != b"SYSLINUX"
    # The default size is set by the installed system, which may leave room
    # for the loader's files too: never larger, but not always smaller.
    assert plain.stat().st_size <= drive.stat().st_size


# Sizes about the ends of the FAT types' ranges in clusters of 32 KiB, and
# 512 MiB, where mkfs.fat by itself would choose FAT32: each makes a drive.
@pytest.mark.parametrize("size", ["1M", "127M", "127616K", "128M", "128256K", "129M", "512M",
                                  "2047M", "2048M", "3G"])
def test_seeded_drive_of_any_size(tmp_path, sample_packages, size):
    drive = tmp_path / "drive.img"
    installed.run([BUILD_SEEDED, drive, sample_packages["netbase"], "--size", size,
                   "--no-boot"])
    assert "netbase.vrp" in names(drive, "::/")
    assert "FAT" in installed.run(["file", "-s", drive])


def test_seeded_drive_help_names_the_boot_and_the_separate_medium():
    result = subprocess.run([str(BUILD_SEEDED), "--help"], capture_output=True, text=True)
    assert result.returncode == 0
    for text in ("syslinux", "-hdd-install", "--no-boot", "separate boot medium", "UEFI"):
        assert text in result.stdout, text


@pytest.mark.parametrize("kernel_args,serial", [
    ("console=ttyS0,115200n8", "SERIAL 0 115200"),
    ("console=ttyS1", "SERIAL 1 9600"),
    # The kernel's console, and the installer's, is the last one given.
    ("console=ttyS0 console=ttyS1,38400", "SERIAL 1 38400"),
    # No COM port: to the loader, SERIAL 4 would be the I/O address 4.
    ("console=ttyS0,115200 console=ttyS4", None),
    ("console=tty0", None),
], ids=["speed-parity-bits", "default-speed", "last-wins", "no-com-port", "no-serial"])
def test_loader_talks_on_the_installers_serial_console(kernel_args, serial):
    """The loader configuration that every medium shares (isolinux on the
    CD, syslinux on the seeded drive, pxelinux over the network) puts the
    loader on the serial port and speed of the console the kernel will
    use, and on none when that is no port the loader can drive."""
    for directory in ("isolinux", None):
        lines = media.loader_config(directory, f"quiet {kernel_args}").splitlines()
        assert [line for line in lines if line.startswith("SERIAL")] == ([serial] if serial else [])
        assert lines[-1] == f"  APPEND quiet {kernel_args}"
