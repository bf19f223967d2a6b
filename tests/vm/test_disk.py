"""The disk steps on Debian's 32-bit kernel with real drives: module
loading, drive discovery (also of a drive that appears late), partitioning
in both layouts, ext2/ext3 by size, mounting old systems, the preparation
sequence with and without keeping, and the post-install step.

The flows that would lead to these steps are not what is tested here:
disk-probe-tool (built beside the installer) stands in for the installer as
process 1 and runs the steps named on its command line, printing results on
"@@ " lines. The drives are checked from the host afterwards with sfdisk,
dumpe2fs, debugfs and e2fsck."""

import json
import re
import subprocess
from pathlib import Path

import pytest

import vmharness
from vmharness import Drive, image

TOOL = vmharness.INSTALLER.parent / "disk-probe-tool"
CYLINDER = 255 * 63 * 512  # libata reports 255 heads and 63 sectors per track
TRACK = 63                 # partition 1 starts one track in
SECTORS_PER_CYLINDER = 255 * 63

# Stand-ins for the new system's own programs: the post-install step runs
# /bin/bash and /sbin/fsck inside the new root, where these are put together
# with busybox.
STAND_INS = {
    "bash": "#!/bb/busybox sh\nexec /bb/busybox sh \"$@\"\n",
    "fsck": "#!/bb/busybox sh\n"
            "echo \"fsck stand-in: $*\"\n"
            "if error=$(/bb/busybox touch /fsck-probe 2>&1); then echo 'root writable';"
            " else echo 'root read-only'; fi\n",
    "rc.postinstall": "#!/bb/busybox sh\n"
                      "echo 'ran inside the new root' >/postinstall-ran\n"
                      "echo 'post-install output'\n",
}
NEW_ROOT_PROGRAMS = [
    "copy=/bb/busybox:/mnt/bb/busybox",
    "copy=/extra/bash:/mnt/bin/bash",
    "copy=/extra/fsck:/mnt/sbin/fsck",
    "copy=/extra/rc.postinstall:/mnt/etc/rc.d/rc.postinstall",
]


def dots(text):
    """A progress text as the console shows it: the text, dots, line end."""
    return re.escape(text) + r"\.*\n"


@pytest.fixture(scope="module")
def tool():
    assert TOOL.is_file(), f"no {TOOL}: build it first (./run build)"
    return TOOL


def run_steps(boot, tool, steps, drives=(), files=None, timeout=240, **options):
    """Boots the tool with the steps; returns the machine after "@@ done"
    and the reboot."""
    vm = boot(image(installer=tool, args=steps, files=files), drives=drives, **options)
    vm.expect("@@ done", timeout=timeout)
    assert vm.wait_exit(60) == 0
    return vm


def results(vm, name):
    """The values of the "@@ <name> ..." lines, in order."""
    return re.findall(rf"^@@ {name} (.*)$", vm.output, re.M)


# A kernel message on the console, such as the one of a mount attempt on a
# partition that does not exist ("/dev/sda2: Can't open blockdev"); it may
# fall into the middle of a line of dots.
KERNEL_MESSAGE = re.compile(r"\[\s*\d+\.\d+\] [^\n]*\n")


def between(vm, first, second):
    """The program's console text between two "@@" lines, without the
    kernel's messages."""
    match = re.search(rf"^@@ {re.escape(first)}[^\n]*\n(.*?)^@@ {re.escape(second)}",
                      vm.output, re.M | re.S)
    assert match, f"no {first!r} ... {second!r} in the output"
    return KERNEL_MESSAGE.sub("", match.group(1))


# ------------------------------------------------------------ host side


def blank_drive(path, cylinders):
    """A sparse image of whole 255x63 cylinders (and one track more, as real
    drives are rarely a whole number of cylinders)."""
    with open(path, "wb") as f:
        f.truncate(cylinders * CYLINDER + TRACK * 512)
    return path


def host_partition(path, script):
    subprocess.run(["sfdisk", "-q", str(path)], input=script, text=True, check=True,
                   capture_output=True)


def host_table(path):
    """[(start, size, bootable)] of the primary entries in use."""
    out = subprocess.run(["sfdisk", "-J", str(path)], capture_output=True, text=True,
                         check=True).stdout
    return [(p["start"], p["size"], p.get("bootable", False))
            for p in json.loads(out)["partitiontable"]["partitions"]]


def host_mkfs(path, start, size, journal, tree=None):
    """A file system in the partition of the image at start (sectors)."""
    command = ["mke2fs", "-F", "-q", "-t", "ext3" if journal else "ext2",
               "-E", f"nodiscard,offset={start * 512}"]
    if tree:
        command += ["-d", str(tree)]
    subprocess.run(command + [str(path), f"{size // 2}k"], check=True, capture_output=True)


def in_partition(path, start):
    return f"{path}?offset={start * 512}"


def has_journal(path, start):
    out = subprocess.run(["dumpe2fs", "-h", in_partition(path, start)], capture_output=True,
                         text=True, check=True).stdout
    return "has_journal" in re.search(r"^Filesystem features:(.*)$", out, re.M).group(1)


def e2fsck_clean(path, start):
    result = subprocess.run(["e2fsck", "-fn", in_partition(path, start)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def debugfs(path, start, request):
    return subprocess.run(["debugfs", "-R", request, in_partition(path, start)],
                          capture_output=True, text=True, check=True).stdout


def four_entry_table(cylinders):
    """An old table of four primary entries spread over the drive."""
    quarter = cylinders * SECTORS_PER_CYLINDER // 4
    lines = [f"start={TRACK + i * quarter}, size={quarter - TRACK}, type=83" for i in range(4)]
    return "label: dos\n" + "\n".join(lines) + "\n"


# ------------------------------------------------------------ modules


def test_module_loading_reports(boot, tool, tmp_path):
    """The installer's lists on today's kernel: every name has a module in
    the image (the IDE drivers' successors stand at the old names), so the
    lists load without a word; a missing and an empty file named on their
    own are reported, a module loaded twice is not, and the file system
    driver really is in the kernel afterwards."""
    empty = tmp_path / "empty.ko"
    empty.write_bytes(b"")
    module_dir = f"/lib/modules/{vmharness.kernel_release()}"
    vm = run_steps(boot, tool, [
        "loadmodules",
        "load=kernel/fs/ext2/ext2.ko,kernel/missing/none.ko,kernel/empty.ko,kernel/fs/ext3/ext3.ko",
        "filesystems"], files={f"{module_dir}/kernel/empty.ko": empty})

    names = re.findall(r'"(kernel/[^"]+\.ko)"', (vmharness.REPO / "disk/modules.cc").read_text())
    assert len(names) == 43
    builder = vmharness.builder()
    tree = builder.ModuleTree(vmharness.DEBIAN_ROOT, vmharness.kernel_release())
    placed, _ = builder.plan_modules(tree, names)
    assert [n for n in names if n not in placed] == []
    assert between(vm, "step loadmodules", "step load=") == ""

    assert between(vm, "step load=", "step filesystems") == (
        "ERROR: could not load module kernel/missing/none.ko: file not found\n"
        "ERROR: could not load module kernel/empty.ko\n")
    assert {"ext2", "ext3"} <= set(results(vm, "filesystem"))


# ------------------------------------------------------------ discovery


@pytest.mark.parametrize("count", [1, 4, 5])
def test_probe_drives(boot, tool, tmp_path, count):
    """One, four and five drives on the AHCI controller: at most four are
    recorded, and the first becomes the target."""
    drives = [Drive(blank_drive(tmp_path / f"d{i}.img", 3 + i), bus="ahci", slot=i)
              for i in range(count)]
    vm = run_steps(boot, tool, ["loadmodules", "probe", "find"], drives=drives)
    assert results(vm, "probe") == ["found"]
    entries = [e.split() for e in results(vm, "entry")]
    recorded = min(count, 4)
    assert [e[0] for e in entries] == [f"/dev/sd{c}" for c in "abcd"[:recorded]] + \
        ["-"] * (4 - recorded)
    sizes = {3 + i for i in range(count)}
    for path, cylinders, cylinder_bytes, over1023, over40 in entries[:recorded]:
        assert int(cylinders) in sizes and int(cylinder_bytes) == CYLINDER
        assert over1023 == "0"
        assert over40 == str(int(int(cylinders) * CYLINDER > 40 << 20))
    assert len({e[1] for e in entries[:recorded]}) == recorded
    assert re.search(r"\n" + dots("Looking for harddrives...") + r"\nFound harddrive as SATA 1\n",
                     vm.output)
    assert results(vm, "target") == [" ".join(entries[0])]


def test_drive_that_appears_late(boot, tool, tmp_path):
    """A USB drive plugged in while the search runs is found by a later
    probe. It goes in as soon as the first probe has failed, with the
    machine stopped meanwhile, so that the whole rest of the search is left
    for the guest to see it (a busy host slows the USB enumeration, not the
    probes' one-second waits)."""
    late = blank_drive(tmp_path / "late.img", 5)
    vm = boot(image(installer=tool, args=["loadmodules", "find"]), qemu_args=["-usb"])
    vm.expect("Looking for harddrives...", timeout=120)
    vm.expect(".", timeout=30)  # the first probe has failed
    vm.monitor("stop")
    vm.monitor(f"drive_add 0 if=none,id=late,format=raw,file={late}")
    vm.monitor("device_add usb-storage,drive=late")
    vm.monitor("cont")
    vm.expect("@@ done", timeout=120)
    assert vm.wait_exit(60) == 0
    assert re.search(r"\nLooking for harddrives\.\.\.\.+\n\nFound harddrive as SATA 1\n",
                     vm.output)
    assert results(vm, "find") == ["true"]
    # USB drives get the SCSI layer's geometry, not libata's 255 x 63.
    assert results(vm, "target")[0].startswith("/dev/sda ")


def test_no_drive_at_all(boot, tool):
    """Twenty probes about a second apart, then the fatal message."""
    vm = boot(image(installer=tool, args=["loadmodules", "clock", "find", "clock"]))
    vm.expect("FATAL ERROR: no harddrives found", timeout=240)
    vm.expect("@@ done")
    assert vm.wait_exit(60) == 0
    assert re.search(r"\nLooking for harddrives\.{15,}\n\nFATAL ERROR: no harddrives found\n",
                     vm.output)
    # By the guest's own clock: the host may see the console late.
    started, ended = (float(t) for t in results(vm, "clock"))
    assert ended - started >= 19
    assert results(vm, "target") == ["- 0 0 0 0"]


# ------------------------------------------------------------ layouts


LAYOUTS = {
    # name: cylinders, expected table (start, size, bootable), journals
    "small one partition": (3, [(TRACK, 3 * SECTORS_PER_CYLINDER - TRACK, True)], [False]),
    "large one partition": (12, [(TRACK, 12 * SECTORS_PER_CYLINDER - TRACK, True)], [True]),
    "two partitions": (1030, [(TRACK, 2 * SECTORS_PER_CYLINDER - TRACK, True),
                              (2 * SECTORS_PER_CYLINDER, 1028 * SECTORS_PER_CYLINDER, False)],
                       [False, True]),
}


@pytest.mark.parametrize("old_table", [False, True], ids=["blank", "old-table-of-four"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_prepare_layouts(boot, tool, tmp_path, layout, old_table):
    """The preparation sequence on a blank drive and on one with an old
    table of four: the new table (starts, sizes, bootable flag, nothing left
    of the old entries), ext2 or ext3 by size, the console output, what is
    mounted, and clean file systems."""
    cylinders, table, journals = LAYOUTS[layout]
    path = blank_drive(tmp_path / "target.img", cylinders)
    if old_table:
        host_partition(path, four_entry_table(cylinders))
        assert len(host_table(path)) == 4
    vm = run_steps(boot, tool, ["loadmodules", "find", "prepare", "kernel-table", "umount"],
                   drives=[Drive(path)])
    assert results(vm, "prepare") == ["begin", "true"]
    # The kernel reads the new table at once, with nothing left of the old.
    assert results(vm, "kernel-partition") == [
        f"{n} {start} {size}" for n, (start, size, _) in enumerate(table, 1)]
    assert re.fullmatch(dots("Creating partition...") + dots("Formatting disk..."),
                        between(vm, "prepare begin", "prepare true"))
    mounted = [m.split()[:3] for m in results(vm, "mounted")]
    if len(table) == 1:
        assert mounted == [["/dev/sda1", "/mnt", "ext3" if journals[0] else "ext2"]]
    else:
        assert mounted == [["/dev/sda2", "/mnt", "ext3"], ["/dev/sda1", "/mnt/boot", "ext2"]]

    assert host_table(path) == table
    # The slots behind the new partitions are empty, also where the old
    # table had entries.
    with open(path, "rb") as f:
        sector = f.read(512)
    for slot in range(len(table), 4):
        assert sector[446 + 16 * slot:462 + 16 * slot] == bytes(16), slot
    for (start, _, _), journal in zip(table, journals):
        assert has_journal(path, start) == journal
        e2fsck_clean(path, start)
    root = table[-1][0]
    listing = debugfs(path, root, "ls -p /")
    for name in ["etc", "proc", "vorn", "var"]:
        assert f"/{name}/" in listing
    assert "/pdb/" in debugfs(path, root, "ls -p /var")
    assert "/etc/" in debugfs(path, root, "ls -p /vorn")
    assert debugfs(path, root, "cat /etc/fstab").startswith(
        "/dev/sda2  /     ext3 defaults 1 1\n" if len(table) == 2 else
        f"/dev/sda1  /     {'ext3' if journals[0] else 'ext2'} defaults 1 1\n")


def test_partition_a_drive_above_two_tebibytes(boot, tool, tmp_path):
    """A 3 TiB drive (sparse) with an old table of two partitions: a DOS
    entry cannot reach its end, and the new table is written all the same,
    the root partition ending on the last cylinder below 2^32 sectors. The
    kernel reads the new partitions, so the file systems that come next land
    on them and not on the old ones."""
    path = tmp_path / "target.img"
    with open(path, "wb") as f:
        f.truncate(3 << 40)
    host_partition(path, "label: dos\nstart=2048, size=2097152, type=83, bootable\n"
                         "start=2099200, size=209715200, type=83\n")
    vm = run_steps(boot, tool, ["loadmodules", "find", "partition", "partitions"],
                   drives=[Drive(path)])
    cylinders = (3 << 40) // CYLINDER
    assert results(vm, "target") == [f"/dev/sda {cylinders} {CYLINDER} 1 1"]
    assert results(vm, "partition") == ["true"]
    boot_end = 2 * SECTORS_PER_CYLINDER
    limit = (1 << 32) // SECTORS_PER_CYLINDER * SECTORS_PER_CYLINDER
    table = [(TRACK, boot_end - TRACK, True), (boot_end, limit - boot_end, False)]
    assert host_table(path) == table
    sizes = {fields[3]: int(fields[2]) for fields in
             (line.split() for line in results(vm, "partitions"))}
    assert sizes == {"sda": (3 << 40) // 1024, "sda1": (boot_end - TRACK) // 2,
                     "sda2": (limit - boot_end) // 2}


# ------------------------------------------------------------ old systems


def old_system(tmp_path, layout, store=None):
    """A 100 MB drive with an old system: "ext2" (one ext2 partition) or
    "ext3-on-2" (an ext2 boot partition and an ext3 root on partition 2),
    optionally with files below /vorn/store of the root."""
    path = tmp_path / "old.img"
    blank_drive(path, 12)
    tree = None
    if store:
        tree = tmp_path / "old-root"
        for name, text in store.items():
            (tree / "vorn/store" / name).parent.mkdir(parents=True, exist_ok=True)
            (tree / "vorn/store" / name).write_text(text)
    boot_size = 2 * SECTORS_PER_CYLINDER - TRACK
    if layout == "ext2":
        size = 12 * SECTORS_PER_CYLINDER - TRACK
        host_partition(path, f"label: dos\nstart={TRACK}, size={size}, type=83, bootable\n")
        host_mkfs(path, TRACK, size, journal=False, tree=tree)
    else:
        root = 2 * SECTORS_PER_CYLINDER
        size = 10 * SECTORS_PER_CYLINDER
        host_partition(path, f"label: dos\nstart={TRACK}, size={boot_size}, type=83, bootable\n"
                             f"start={root}, size={size}, type=83\n")
        host_mkfs(path, TRACK, boot_size, journal=False)
        host_mkfs(path, root, size, journal=True, tree=tree)
    return path


def test_mount_old_systems(boot, tool, tmp_path):
    """An old one-partition ext2 system is found on partition 1 as ext2 (the
    fourth attempt); an old ext3 root on partition 2 by the first attempt,
    with the boot partition only when asked for."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    ext2 = old_system(tmp_path / "a", "ext2")
    ext3 = old_system(tmp_path / "b", "ext3-on-2")
    vm = run_steps(boot, tool, [
        "loadmodules", "probe", "use=0", "mount", "umount", "mount-boot", "umount",
        "use=1", "mount", "umount", "mount-boot", "umount"],
        drives=[Drive(ext2, slot=0), Drive(ext3, slot=1)])
    assert results(vm, "mount") == ["true"] * 4
    mounted = [m.split()[:3] for m in results(vm, "mounted")]
    assert mounted == [
        ["/dev/sda1", "/mnt", "ext2"],
        ["/dev/sda1", "/mnt", "ext2"],
        ["/dev/sdb2", "/mnt", "ext3"],
        ["/dev/sdb2", "/mnt", "ext3"], ["/dev/sdb1", "/mnt/boot", "ext2"],
    ]


def test_prepare_keeping_the_old_configuration(boot, tool, tmp_path):
    """With keeping: the old store is read, the drive remade, and the store
    written back into the new root."""
    path = old_system(tmp_path, "ext3-on-2", store={"net/eth0": "dhcp\n", "hostname": "gw\n"})
    vm = run_steps(boot, tool, ["loadmodules", "find", "prepare-keep", "umount"],
                   drives=[Drive(path)])
    assert results(vm, "prepare") == ["begin", "true"]
    assert re.fullmatch(dots("Reading old configuration...") + dots("Creating partition...") +
                        dots("Formatting disk...") + dots("Writing back old configuration..."),
                        between(vm, "prepare begin", "prepare true"))
    # 12 cylinders: one ext3 partition over the old two.
    assert host_table(path) == LAYOUTS["large one partition"][1]
    e2fsck_clean(path, TRACK)
    assert debugfs(path, TRACK, "cat /vorn/store/net/eth0") == "dhcp\n"
    assert debugfs(path, TRACK, "cat /vorn/store/hostname") == "gw\n"


def test_prepare_keeping_without_an_old_store(boot, tool, tmp_path):
    """Keeping asked for, an old system without a store: nothing is read or
    written back and nothing more is printed."""
    path = old_system(tmp_path, "ext2")
    vm = run_steps(boot, tool, ["loadmodules", "find", "prepare-keep", "umount"],
                   drives=[Drive(path)])
    assert re.fullmatch(dots("Creating partition...") + dots("Formatting disk..."),
                        between(vm, "prepare begin", "prepare true"))
    e2fsck_clean(path, TRACK)


# ------------------------------------------------------------ post-install


@pytest.mark.parametrize("layout", ["large one partition", "two partitions"])
def test_post_install(boot, tool, tmp_path, layout):
    """The new system's post-install script runs with its own shell inside
    the new root; the root is checked read-only by its own fsck only in the
    one-partition layout; everything is unmounted afterwards."""
    cylinders, table, _ = LAYOUTS[layout]
    path = blank_drive(tmp_path / "target.img", cylinders)
    files = {}
    for name, text in STAND_INS.items():
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
        files[f"/extra/{name}"] = tmp_path / name
    vm = run_steps(boot, tool, ["loadmodules", "find", "prepare", *NEW_ROOT_PROGRAMS,
                                "log=/tmp/tool.log", "postinstall", "showlog"],
                   drives=[Drive(path)], files=files)
    assert results(vm, "copy") == ["true"] * len(NEW_ROOT_PROGRAMS)
    during = between(vm, "postinstall begin", "postinstall end")
    log = results(vm, "log")
    if len(table) == 1:
        assert re.fullmatch(dots("Checking disk integrity..."), during)
        # Each tool opens the log from its start (on the console's tty that
        # does not matter), so fsck's longer output covers the script's.
        assert log == ["fsck stand-in: -d -v", "root read-only"]
    else:
        assert during == ""
        assert log == ["post-install output"]
    # Nothing is left mounted below /mnt.
    assert not re.search(r"^@@ mounted", vm.output.split("@@ postinstall end", 1)[1], re.M)
    root = table[-1][0]
    assert debugfs(path, root, "cat /postinstall-ran") == "ran inside the new root\n"
    for start, _, _ in table:
        e2fsck_clean(path, start)
