"""The installed router system boots on its own.

A disk is laid out on the host the way the installer leaves it (partitions
from sector 63, ext2/ext3 made with mke2fs, fstab and lilo.conf in the
installer's words, the installer's boot code in sector 0, the sample
packages installed with `vrp install`). A first machine then does what the
installer does after the packages: it runs the system's post-install script
chrooted into the new root and, on one-partition disks, fsck on the root
remounted read-only. A second machine starts from that disk with nothing but
the BIOS: sector 0 → extlinux's boot sector in partition 1 → the kernel and
initrd → the login prompt of the serial console.

The CD-flow tests reuse `assert_boots_to_login` on the disks they install.
"""

import hashlib
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import vmharness
from vmharness import Drive

REPO = vmharness.REPO
SAMPLES_BUILD = REPO / "samples" / "build"
BUILD_CD = REPO / "image" / "cd" / "build-cd"
# Where ./run builds the sample packages (DELVARIN_PACKAGES: elsewhere).
PACKAGE_DIR = Path(os.environ.get("DELVARIN_PACKAGES", REPO / "build" / "packages"))
BOOT_CODE_SOURCE = REPO / "disk" / "boot_code.asm"

SECTOR = 512
PART_START = 63           # the installer's first partition starts here
BOOT_CODE_SIZE = 184      # bytes 0-183 of sector 0; 184-445 are zero
TABLE_OFFSET = 446
MIB = 1024 * 1024

LOGIN = "login: "
SHELL_PROMPT = "# "
NO_PASSWORD_NOTE = "root has no password yet"
# What the tests choose at the first login of a system built without one.
FIRST_PASSWORD = "first-login-test"
POSTINSTALL_TIMEOUT = 180
BOOT_TIMEOUT = 180


def run(command, **options):
    """Runs a host command; fails the test with its output when it fails."""
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **options)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                    f"{result.stdout}\n{result.stderr}")
    return result.stdout


def vrp_tool():
    path = Path(os.environ.get("VRP", REPO / "build/host/tools/vrp/vrp"))
    if not path.exists():
        pytest.fail(f"no vrp tool at {path}: run ./run build (or set VRP)")
    return path


def build_packages(out_dir, names=(), env=None):
    """Builds sample packages into out_dir (up-to-date ones are kept) and
    returns {name: path of the .vrp}."""
    environment = dict(os.environ, VRP=str(vrp_tool()), **(env or {}))
    run([SAMPLES_BUILD, out_dir, *names], env=environment)
    return {p.stem: p for p in Path(out_dir).glob("*.vrp")}


@pytest.fixture(scope="session")
def sample_packages():
    """All sample packages, in build/packages as ./run builds them."""
    return build_packages(PACKAGE_DIR)


# ------------------------------------------------------------ the disk


def boot_code(work):
    """The installer's first-sector boot code, assembled from its source."""
    binary = Path(work) / "boot_code.bin"
    run(["nasm", "-f", "bin", "-o", binary, BOOT_CODE_SOURCE])
    code = binary.read_bytes()
    assert len(code) == BOOT_CODE_SIZE
    return code


def installer_files(root, device, two_partitions, ext3):
    """fstab, lilo.conf and .nofsck as the installer writes them."""
    fs = "ext3" if ext3 else "ext2"
    etc = Path(root) / "etc"
    etc.mkdir(parents=True, exist_ok=True)
    if two_partitions:
        table = f"{device}2  /     {fs} defaults 1 1\n{device}1  /boot ext2 defaults 1 2\n"
    else:
        table = f"{device}1  /     {fs} defaults 1 1\n"
    table += "none /proc proc defaults 0 0\nnone /dev/pts devpts gid=5,mode=620 0 0\n"
    (etc / "fstab").write_text(table)
    root_number = 2 if two_partitions else 1
    (etc / "lilo.conf").write_text(
        f"boot={device}1\nmap=/boot/map\ninstall=/boot/boot.b\nlba32\n"
        f"image=/boot/vmlinuz\n  label=System\n  root={device}{root_number}\n  read-only\n")
    if ext3:
        (Path(root) / ".nofsck").touch()


def install_tree(root, packages):
    """The new root as the installer fills it: base directories, then each
    package through the package library (vrp install), in the given order."""
    for d in ("proc", "vorn/etc", "var/pdb"):
        (Path(root) / d).mkdir(parents=True, exist_ok=True)
    for package in packages:
        run([vrp_tool(), "install", package, "--root", root])


def make_filesystem(image, tree, start_sector, sectors, fs):
    """mke2fs of a partition of the image, filled from a directory."""
    run(["mke2fs", "-q", "-F", "-t", fs, "-b", "1024", "-d", tree,
         "-E", f"offset={start_sector * SECTOR}", image, sectors // 2])


def make_installed_disk(work, packages, *, size_mib=128, two_partitions=False,
                        boot_cylinders=2, device="/dev/sda", prepare=None):
    """A disk image as the installer leaves it before its post-install step
    (one partition from sector 63, or a /boot partition there of
    boot_cylinders cylinders and the root behind it), with the packages installed; returns its path. Above 40 MiB
    the root is ext3 with .nofsck, else ext2. prepare(root), when given,
    adds to the installed tree before the file systems are made."""
    work = Path(work)
    disk = work / "disk.img"
    root = work / "root"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    ext3 = size_mib > 40
    install_tree(root, packages)
    installer_files(root, device, two_partitions, ext3)
    if prepare:
        prepare(root)

    total = size_mib * MIB // SECTOR
    with open(disk, "wb") as f:
        f.truncate(total * SECTOR)
    if two_partitions:
        # Partition 1 ends on a cylinder boundary of the 255-head, 63-sector
        # geometry that sfdisk writes into the table's CHS fields. qemu
        # derives the BIOS geometry from the first partition's end CHS, and
        # the boot code reads the partition's boot sector by CHS: an end in
        # mid-cylinder would give a geometry under which CHS 0/1/1 is not
        # sector 63.
        cylinder = 255 * 63
        boot_sectors = boot_cylinders * cylinder - PART_START
        layout = f"{PART_START},{boot_sectors},83,*\n{PART_START + boot_sectors},,83\n"
    else:
        layout = f"{PART_START},,83,*\n"
    run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", disk], input=layout)
    root_fs = "ext3" if ext3 else "ext2"
    if two_partitions:
        # /boot is partition 1, mounted below the root while the packages
        # are installed: its files go there.
        boot_tree = work / "boot"
        shutil.rmtree(boot_tree, ignore_errors=True)
        shutil.move(root / "boot", boot_tree)
        (root / "boot").mkdir()
        make_filesystem(disk, boot_tree, PART_START, boot_sectors, "ext2")
        root_start = PART_START + boot_sectors
        make_filesystem(disk, root, root_start, total - root_start, root_fs)
    else:
        make_filesystem(disk, root, PART_START, total - PART_START, root_fs)

    with open(disk, "r+b") as f:
        sector = bytearray(f.read(SECTOR))
        sector[:TABLE_OFFSET] = boot_code(work).ljust(TABLE_OFFSET, b"\0")
        f.seek(0)
        f.write(sector)
    return disk


# ------------------------------------------------------------ the VMs


def overlay_initrd(work, system_initrd, init_script, files=None):
    """The system's own initrd (busybox and the disk drivers) with another
    /init: a second cpio archive behind the first, which the kernel unpacks
    over it. files: {path in the initrd: host path}."""
    work = Path(work)
    overlay = work / "overlay"
    shutil.rmtree(overlay, ignore_errors=True)
    (overlay / "bin").mkdir(parents=True)
    (overlay / "mnt").mkdir()
    (overlay / "floppy").mkdir()
    for applet in ("chroot", "env", "poweroff", "insmod", "ls", "sha256sum", "sync"):
        (overlay / "bin" / applet).symlink_to("busybox")
    (overlay / "init").write_text(init_script)
    (overlay / "init").chmod(0o755)
    for path, host in (files or {}).items():
        target = overlay / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(host, target)
    names = subprocess.run(["find", "."], cwd=overlay, capture_output=True, check=True).stdout
    archive = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=overlay,
                             input=names, capture_output=True, check=True).stdout
    out = work / "postinstall-initrd.img"
    # The kernel finds the next archive only at a multiple of 4 bytes; it
    # skips the zeros between.
    first = Path(system_initrd).read_bytes()
    out.write_bytes(first + bytes(-len(first) % 512) + archive)
    return out


# The start of every helper machine's /init: the initrd's own drivers.
INIT_PROLOGUE = """#!/bin/sh
export PATH=/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
grep -v '^#' /etc/modules | while read -r m; do [ -n "$m" ] && modprobe -q "$m"; done
wait_for() { n=0; while [ ! -b "$1" ] && [ $n -lt 150 ]; do sleep 0.1; n=$((n + 1)); done; }
"""

# What the installer does after the packages, chrooted into the new root
# (with an empty environment and standard input from /dev/null, as the
# installer's tool runner starts programs), with the status of every step
# on the console.
POSTINSTALL_INIT = INIT_PROLOGUE + """
wait_for /dev/sda1
if [ "$TWO" = 1 ]; then
  wait_for /dev/sda2
  mount -t ext4 /dev/sda2 /mnt && mount -t ext4 /dev/sda1 /mnt/boot
else
  mount -t ext4 /dev/sda1 /mnt
fi
echo "mount-status=$?"
env -i chroot /mnt /bin/bash -c /etc/rc.d/rc.postinstall </dev/null
echo "postinstall-status=$?"
sync
if [ "$TWO" = 1 ]; then
  umount /mnt/boot
else
  mount -o remount,ro /mnt && { env -i chroot /mnt /sbin/fsck -d -v </dev/null; echo "fsck-status=$?"; }
fi
echo "--- log"
cat /mnt/var/log/rc.postinstall.log
echo "--- end of log"
umount /mnt
echo "umount-status=$?"
poweroff -f
"""


def finish_installation(boot, disk, work, two_partitions=False):
    """Runs the post-install step on a disk from make_installed_disk(work)
    in a machine; returns the console output of the step."""
    init = POSTINSTALL_INIT.replace('"$TWO"', '"1"' if two_partitions else '"0"')
    boot_files = Path(work) / ("boot" if two_partitions else "root/boot")
    initrd = overlay_initrd(work, boot_files / "initrd.img", init)
    vm = boot(initrd, drives=[Drive(disk)])
    vm.expect("umount-status=", timeout=POSTINSTALL_TIMEOUT)
    vm.wait_exit(60)
    output = vm.output
    assert "mount-status=0" in output
    assert "postinstall-status=0" in output, output[-3000:]
    assert "umount-status=0" in output  # nothing left busy below the root
    return output


def assert_boots_to_login(boot, disk, *, password=None, root_device="/dev/sda1",
                          timeout=BOOT_TIMEOUT, qemu_args=()):
    """Starts the disk image with nothing but the BIOS and asserts that the
    router system comes up to the login prompt of the serial console, that
    root gets in (with `password`, or, for a system built without one,
    choosing FIRST_PASSWORD at its first login) and that the root file system is
    `root_device`, mounted read-write. Returns the machine, logged in.
    qemu_args: more of the machine (network cards...)."""
    vm = boot(boot="disk", drives=[Drive(disk)], qemu_args=qemu_args)
    vm.expect(LOGIN, timeout=timeout)
    vm.send("root\r")
    if password is None:
        # No password yet: the first login has to choose one. A system that
        # got FIRST_PASSWORD at an earlier boot (and kept it across a
        # reinstallation) asks for it instead.
        asked = vm.expect(re.compile(f"{NO_PASSWORD_NOTE}|Password: "), timeout=30)
        if asked.group() == "Password: ":
            vm.send(FIRST_PASSWORD + "\r")
        else:
            for prompt in ("New password: ", "Retype password: "):
                vm.expect(prompt, timeout=30)
                vm.send(FIRST_PASSWORD + "\r")
    else:
        vm.expect("Password: ", timeout=30)
        vm.send(password + "\r")
    vm.expect(SHELL_PROMPT, timeout=30)
    vm.send("awk '$2 == \"/\" { print \"ROOT=\" $1 \",\" substr($4, 1, 2) }' /proc/mounts\r")
    match = vm.expect(re.compile(r"ROOT=(/dev/\w+),(\w\w)"), timeout=30)
    assert match.groups() == (root_device, "rw")
    return vm


# ------------------------------------------------------------ the tests


@pytest.mark.parametrize("size_mib,two_partitions", [
    (128, False),   # one ext3 partition at sector 63, /.nofsck
    (40, False),    # a small disk: ext2, checked at every boot
    (128, True),    # /boot (ext2) in partition 1, the root (ext3) in 2
], ids=["ext3", "ext2", "two-partitions"])
def test_installed_disk_boots_on_its_own(boot, tmp_path, sample_packages, size_mib,
                                         two_partitions):
    disk = make_installed_disk(tmp_path, [sample_packages["system"]], size_mib=size_mib,
                               two_partitions=two_partitions)
    output = finish_installation(boot, disk, tmp_path, two_partitions)
    assert "boot loader installed on /dev/sda1" in output
    kernel = "/vmlinuz" if two_partitions else "/boot/vmlinuz"
    root = "/dev/sda2" if two_partitions else "/dev/sda1"
    assert f"KERNEL {kernel}\n" in output
    assert f"APPEND root={root} ro console=tty0 console=ttyS0,115200 no_timer_check\n" in output
    if not two_partitions:
        # The installer's check of the read-only root succeeds on a fresh disk.
        assert "fsck-status=0" in output

    vm = assert_boots_to_login(boot, disk, root_device=root)
    if two_partitions:
        assert "/dev/sda1 /boot ext2 rw" in shell(vm, "cat /proc/mounts")  # from fstab
    if not two_partitions and size_mib <= 40:
        assert "clean" in vm.output  # e2fsck -p at boot: an ext2 root without .nofsck
    vm.send("poweroff\r")
    assert vm.wait_exit(120) == 0


TWO_NICS = vmharness.TWO_ISOLATED_CARDS

# Every package, each after those it depends on (as the catalogue sorts them).
FULL_SET = ["system", "netbase", "dhcp", "ppp", "firewall", "httpd", "webadmin",
            "syslog", "drivers"]


def shell(vm, command, timeout=30):
    """Runs a command in the logged-in root shell; returns its output."""
    marker = f"END{abs(hash(command)) % 100000}"
    vm.send(f"{command}; echo {marker[:3]}''{marker[3:]}\r")
    match = vm.expect(re.compile(r"\n(.*?)\n" + marker + r"\n", re.S), timeout=timeout)
    return match.group(1)


def test_full_package_set_comes_up(boot, tmp_path, sample_packages):
    """All packages (about 100 MB) installed: the machine's network cards
    get their driver, the services start, the firewall closes the WAN side
    and the status page is served on the LAN address."""
    disk = make_installed_disk(tmp_path, [sample_packages[n] for n in FULL_SET], size_mib=384)
    finish_installation(boot, disk, tmp_path)
    vm = assert_boots_to_login(boot, disk, qemu_args=TWO_NICS)
    assert "firewall:" not in vm.output  # no iptables rule failed
    assert "192.168.1.1/24" in shell(vm, "ip -4 addr show dev eth1")
    assert "e1000" in shell(vm, "lsmod")
    rules = shell(vm, "iptables -L INPUT -n")
    assert "Chain INPUT (policy DROP)" in rules
    assert "MASQUERADE" in shell(vm, "iptables -t nat -L POSTROUTING -n")
    page = shell(vm, "wget -q -O - http://192.168.1.1/cgi-bin/status")
    assert "<h2>Interfaces</h2>" in page and "eth1" in page
    assert "pppd version 2.4.9" in shell(vm, "pppd --version 2>&1")  # its libraries are all there
    processes = shell(vm, "ps")
    for daemon in ("udhcpd", "udhcpc", "httpd", "syslogd", "klogd"):
        assert daemon in processes


def test_first_start_after_installation(boot, tmp_path, sample_packages):
    """A reinstallation that kept the old configuration and brought
    configuration scripts: the installer has written the old /vorn/store
    back, left /CDINSTALL and the scripts (autorun.scr, *.scr) in the root.
    The first start puts the stored files over the packages' defaults
    (root's password, the host name, the network settings), then runs each
    script once; saveconfig stores later changes."""
    password = "kept-Passw0rd"
    busybox = vmharness.DEBIAN_ROOT / "bin" / "busybox"
    digest = run([busybox, "mkpasswd", "-m", "sha512", "-P", "0"], input=password + "\n").strip()

    def kept_store(root):
        store = root / "vorn" / "store" / "etc"
        store.mkdir(parents=True)
        (store / "hostname").write_text("kept-router\n")
        # The old system's shadow: root's password, and an account that the
        # new system does not have.
        shadow = (root / "etc" / "shadow").read_text().replace("root:!:", f"root:{digest}:", 1)
        (store / "shadow").write_text(shadow + "olduser:*:19000::::::\n")
        (store / "shadow").chmod(0o600)
        conf = (root / "etc" / "network.conf").read_text()
        (store / "network.conf").write_text(conf.replace("LAN_ADDR=192.168.1.1/24",
                                                         "LAN_ADDR=10.1.2.3/24"))
        (root / "CDINSTALL").touch(0o600)
        # Scripts see the kept configuration already.
        (root / "autorun.scr").write_text("grep LAN_ADDR /etc/network.conf >/etc/motd\n")
        (root / "z-net.scr").write_text("echo second >>/etc/motd\n")

    disk = make_installed_disk(tmp_path, [sample_packages[n] for n in ("system", "netbase")],
                               prepare=kept_store)
    finish_installation(boot, disk, tmp_path)
    vm = assert_boots_to_login(boot, disk, password=password)
    assert "kept-router login: " in vm.output
    assert "LAN_ADDR=10.1.2.3/24" in shell(vm, "grep LAN_ADDR /etc/network.conf")
    assert "gone" in shell(vm, "[ -e /CDINSTALL ] || ls /*.scr || echo gone")
    assert "LAN_ADDR=10.1.2.3/24\nsecond" in shell(vm, "cat /etc/motd")
    accounts = shell(vm, "cut -d: -f1 /etc/shadow | tr '\\n' ' '; echo")
    assert "www-data" in accounts and "olduser" not in accounts
    stored = shell(vm, "echo renamed >/etc/hostname; saveconfig; cat /vorn/store/etc/hostname;"
                       " ls /vorn/store/etc")
    assert "renamed" in stored and "network.conf" in stored and "shadow" in stored


def test_root_password_from_the_build(boot, tmp_path, sample_packages):
    """A system built with a root password asks for it on the console and
    refuses a wrong one; without one (the other tests) it does not ask."""
    password = "Corr3ct-horse"
    packages = build_packages(tmp_path / "packages", ["system"],
                              env={"DELVARIN_ROOT_PASSWORD": password})
    shadow = (tmp_path / "packages/.stage/system/etc/shadow").read_text()
    assert shadow.startswith("root:$6$") and password not in shadow
    disk = make_installed_disk(tmp_path, [packages["system"]])
    finish_installation(boot, disk, tmp_path)

    vm = boot(boot="disk", drives=[Drive(disk)])
    vm.expect(LOGIN, timeout=BOOT_TIMEOUT)
    vm.send("root\r")
    vm.expect("Password: ", timeout=30)
    vm.send("wrong\r")
    vm.expect("Login incorrect", timeout=30)
    vm.expect(LOGIN, timeout=30)
    vm.send("root\r")
    vm.expect("Password: ", timeout=30)
    vm.send(password + "\r")
    vm.expect(SHELL_PROMPT, timeout=30)
    assert NO_PASSWORD_NOTE not in vm.output


def test_cd_keeps_package_names(boot, tmp_path, sample_packages):
    """The CD image as Linux's iso9660 driver sees it: every package under
    its exact name in the root directory, with its exact content."""
    small = {n: p for n, p in sample_packages.items() if n != "drivers"}
    package_dir = tmp_path / "cd"
    package_dir.mkdir()
    for path in small.values():
        try:
            os.link(path, package_dir / path.name)
        except OSError:  # another file system
            shutil.copy(path, package_dir / path.name)
    iso = tmp_path / "cd.iso"
    run([BUILD_CD, package_dir, iso, "--no-boot"])

    modules = tmp_path / "root"
    install_tree(modules, [small["system"]])
    release = vmharness.kernel_release()
    ko = {name: modules / f"lib/modules/{release}/kernel/{path}" for name, path in
          [("cdrom", "drivers/cdrom/cdrom.ko"), ("sr_mod", "drivers/scsi/sr_mod.ko"),
           ("isofs", "fs/isofs/isofs.ko")]}
    init = INIT_PROLOGUE + """
for m in cdrom sr_mod isofs; do insmod /lib/cd/$m.ko; done
wait_for /dev/sr0
mount -t iso9660 -o ro /dev/sr0 /floppy && echo "cd-mounted"
echo "--- names"; ls -1 /floppy; echo "--- sums"
sha256sum /floppy/*.vrp
echo "--- end"
poweroff -f
"""
    initrd = overlay_initrd(tmp_path, modules / "boot/initrd.img", init,
                            {f"/lib/cd/{n}.ko": p for n, p in ko.items()})
    vm = boot(initrd, drives=[Drive(iso, slot=2, cdrom=True)])
    vm.expect("--- end", timeout=POSTINSTALL_TIMEOUT)
    output = vm.output
    assert "cd-mounted" in output
    names = output.split("--- names\n", 1)[1].split("--- sums", 1)[0].split()
    assert sorted(names) == sorted(p.name for p in small.values())
    for path in small.values():
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
        assert f"{digest}  /floppy/{path.name}" in output
