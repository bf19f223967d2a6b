"""The network installation on Debian's 32-bit kernel against our
installation server: the installation image for "net" (network card
drivers only; the disk drivers come from the server's driver package), the
machine's cards on tap devices in a namespace of the test, the server on
one of them; the target checked from the host as after a CD installation,
and the installed disk booting on its own."""

import contextlib
import json
import subprocess
from pathlib import Path

import pytest

import test_cd_install as cd
from test_cd_install import old_disk
import test_installed_system as installed
import vmharness
from netlab import DRIVERS, NetLab
from vmharness import Drive, image

INSTALL_TIMEOUT = 600
AUTORUN = b"#!/bin/sh\n# configuration from the installation server\necho configured\n"


def net_image(files=None):
    return image(type_text="net\n", files=files)


def scripts(work, **named):
    """Configuration scripts {name: bytes} as files in work/scripts."""
    folder = Path(work) / "scripts"
    folder.mkdir(exist_ok=True)
    paths = []
    for name, data in named.items():
        path = folder / name.replace("_", ".")
        path.write_bytes(data)
        paths.append(path)
    return paths


sample_packages = installed.sample_packages


@pytest.fixture(scope="module")
def small_packages(sample_packages):
    return {name: sample_packages[name] for name in ("system", "netbase", "syslog")}


def until_installed(vm):
    vm.expect("\nSoftware installed.\n", timeout=INSTALL_TIMEOUT)
    vm.expect("Press ENTER to reboot")


def test_whole_installation_from_our_server(boot, tmp_path, small_packages):
    """Two cards, the server on the second: the drivers, the packages and
    two scripts (an empty one into /empty); the server's TERM ends the
    run, the cards carry nothing but the installation's IPv4, and the
    installed disk boots on its own."""
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    autorun, empty = scripts(tmp_path, autorun_scr=AUTORUN, empty_scr=b"")
    with NetLab(tmp_path, cards=2) as lab:
        # Two cards; the server answers on the second.
        lab.serve(list(small_packages.values()) + [autorun, empty], card=1)
        lab.watch_frames()
        vm = boot(net_image(), drives=[Drive(disk)], **lab.vm_options())
        vm.expect("Welcome to Delvarin Router Software remote installation")
        vm.expect(f"\nmac-address: {lab.macs[0].upper()}\nmac-address: {lab.macs[1].upper()}\n")
        vm.expect("\nWaiting for drivers...\n", timeout=180)
        vm.expect("Retrieving drivers...\n", timeout=180)
        vm.expect("Installed disk-drivers-", timeout=300)
        vm.expect("Loading drivers\n")
        vm.expect("Found harddrive as", timeout=180)
        vm.expect("disk label: delvarin\n")
        vm.expect("\nWaiting for installation server...\n")
        server_mac = lab.exec(["cat", f"/sys/class/net/{lab.taps[1]}/address"],
                              capture_output=True, text=True).stdout.strip().upper()
        vm.expect(f"Found server at {server_mac}\n\n", timeout=120)
        for name in small_packages:
            vm.expect(f"Installed {name}-", timeout=INSTALL_TIMEOUT)
        vm.expect("Writing configuration...", timeout=120)
        until_installed(vm)
        # The server's TERM ends the wait without a key.
        vm.expect_reboot(timeout=120)
        output = vm.output
        assert "FATAL" not in output
        assert "Couldn't find any installation server" not in output
        assert "done:" in lab.log()
        # The cards carried the installation's IPv4 and nothing of the
        # kernel's own: no IPv6 as a link comes up.
        assert [lab.frame_kinds(mac) for mac in lab.macs] == [{"0800"}, {"0800"}]

    cd.assert_target(disk, tmp_path, cd.SMALL_CYLINDERS)
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, small_packages, set(small_packages))
        assert (root / "autorun.scr").read_bytes() == AUTORUN
        assert not (root / "empty.scr").exists()
    installed.assert_boots_to_login(boot, disk, root_device="/dev/sda1")


def test_whole_installation_behind_a_delay(boot, tmp_path, small_packages):
    """1 ms +-0.5 ms each way between the machine's card and the server
    (vde's wirefilter; the kernel has no netem), in the server's default
    mode: the driver package, the packages and a configuration script all
    arrive byte for byte, and the server's TERM ends the run. The variation
    lets replies sent ahead overtake one another."""
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    (autorun,) = scripts(tmp_path, autorun_scr=AUTORUN * 300)
    with NetLab(tmp_path) as lab:
        lab.delay(spec="1+0.5")
        lab.serve(list(small_packages.values()) + [autorun])
        vm = boot(net_image(), drives=[Drive(disk)], **lab.vm_options())
        vm.expect("Installed disk-drivers-", timeout=300)
        until_installed(vm)
        vm.expect_reboot(timeout=120)
        assert "FATAL" not in vm.output
        assert "done:" in lab.log()
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, small_packages, set(small_packages))
        assert (root / "autorun.scr").read_bytes() == AUTORUN * 300


# ------------------------------------------------------------ the keep flag, the label, the end


def label_floppy(path, text):
    """A 1.44 MB vfat floppy with label.txt."""
    subprocess.run(["mkfs.vfat", "-C", str(path), "1440"], check=True, capture_output=True)
    label = Path(path).with_name("label.txt")
    label.write_bytes(text)
    subprocess.run(["mcopy", "-i", str(path), str(label), "::label.txt"], check=True,
                   capture_output=True)
    return Path(path)


@pytest.mark.parametrize("keep", [True, False], ids=["keep-floppy-key", "fresh-term"])
def test_reinstall_with_the_offers_keep_flag(boot, tmp_path, small_packages, keep):
    """An old system with a configuration store is reinstalled: the offer's
    keep flag brings the store back, and without it nothing of it is left.
    The keeping run has a floppy whose label.txt reads "My Router", and the
    network goes dead after its last file: the list of files ends with the
    "DONE" that the server sent ahead with the last chunk, no TERM comes,
    and a key ends the final wait. The other ends with TERM."""
    old = {name: small_packages[name] for name in ("system", "netbase")}
    disk = installed.make_installed_disk(tmp_path / "old", list(old.values()), size_mib=128)
    with cd.mounted(disk, tmp_path / "oldroot", writable=True) as root:
        expected = cd.write_store(root)
    drives = [Drive(disk)]
    if keep:
        drives.append(Drive(label_floppy(tmp_path / "floppy.img", b"My Router\r\n"),
                            bus="floppy"))
    with NetLab(tmp_path) as lab:
        lab.serve([small_packages["system"], small_packages["syslog"]], keep=keep)
        vm = boot(net_image(), drives=drives, **lab.vm_options())
        vm.expect(f"disk label: {'MyRouter' if keep else 'delvarin'}\n", timeout=300)
        vm.expect("Found server at", timeout=120)
        if keep:
            vm.expect("Reading old configuration...", timeout=120)
        vm.expect("Installed syslog-", timeout=INSTALL_TIMEOUT)
        if keep:
            # From the end of the last file on nothing gets through: the
            # list ends with the "DONE" already in hand, and no TERM comes.
            lab.wait_log("file finished: syslog.vrp")
            lab.lose(100)
        until_installed(vm)
        if keep:
            vm.expect_absent("Rebooting", 3)
            vm.send("x")
        vm.expect_reboot(timeout=120)
        assert "FATAL" not in vm.output
        assert f"disk label '{'MyRouter' if keep else 'delvarin'}'" in lab.log()

    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, small_packages, {"system", "syslog"})
        if keep:
            assert cd.read_store(root) == expected
        else:
            assert not (root / "vorn/store").exists()


# ------------------------------------------------------------ faults


def test_server_killed_in_the_middle_of_a_package(boot, tmp_path, small_packages):
    """The server dies while it sends the system package: the flow ends with
    a bad network connection, and of the package nothing is on the target."""
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    with NetLab(tmp_path) as lab:
        lab.serve([small_packages["netbase"], small_packages["system"]])
        vm = boot(net_image(), drives=[Drive(disk)], **lab.vm_options())
        vm.expect("Installed netbase-", timeout=INSTALL_TIMEOUT)
        lab.wait_log("file started: system.vrp")
        lab.stop_server(kill=True)
        vm.expect("\nFATAL ERROR: bad network connection\n", timeout=180)
        vm.expect("Press ENTER to reboot")
        vm.send("\r")
        vm.expect_reboot(timeout=60)
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, small_packages, {"netbase"})
        assert not (root / "CDINSTALL").exists()


@pytest.mark.parametrize("percent", [10, 30])
def test_lossy_network(boot, tmp_path, small_packages, sample_packages, percent):
    """Datagrams lost each way (nftables in the lab's namespace) and every
    reply sent twice: everything that arrives arrives byte for byte. At 30 %
    the loss starts once the drivers are in (the driver package alone would
    take minutes)."""
    packages = {name: sample_packages[name] for name in ("netbase", "syslog", "webadmin")}
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    (autorun,) = scripts(tmp_path, autorun_scr=AUTORUN * 500)
    with NetLab(tmp_path) as lab:
        # Broadcast replies: frames addressed to the card leave through a
        # packet socket, past the namespace's nftables, and would not be lost.
        lab.serve(list(packages.values()) + [autorun],
                  extra="reply-copies 2\nunicast-frames no\n")
        if percent <= 10:
            lab.lose(percent)
        vm = boot(net_image(), drives=[Drive(disk)], **lab.vm_options())
        vm.expect("Found harddrive as", timeout=600)
        if percent > 10:
            lab.lose(percent)
        until_installed(vm)
        vm.expect_reboot(timeout=300)
        assert "FATAL" not in vm.output
        # Datagrams were lost indeed, and the installer asked again. At 30 %
        # the loss begins after a console line, and a quick machine may be
        # through the small files before the test has read it.
        if percent <= 10:
            assert "came again" in lab.log()
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, dict(small_packages, **packages), set(packages))
        assert (root / "autorun.scr").read_bytes() == AUTORUN * 500


HOSTILE = Path(__file__).with_name("hostile_server.py")


@contextlib.contextmanager
def hostile_server(lab, tmp_path, plan):
    """The scripted server (hostile_server.py) on the lab's first card with
    this plan; its log of requests in tmp_path/hostile.log. Killed on every
    way out."""
    (tmp_path / "plan.json").write_text(json.dumps(plan))
    with open(tmp_path / "hostile.log", "w") as log:
        server = subprocess.Popen(["ip", "netns", "exec", lab.namespace, "/usr/bin/python3",
                                   str(HOSTILE), lab.taps[0], str(DRIVERS),
                                   str(tmp_path / "plan.json")],
                                  stdout=log, stderr=subprocess.STDOUT)
        try:
            yield server
        finally:
            server.kill()
            server.wait()


# case: (the server's plan, the flow's last line); None: no network card.
EARLY_ENDINGS = {
    "no-card": (None, "\nFATAL ERROR: no network card found\n"),
    "drivers-unusable": ({"drivers_header": "NOPE\n", "files": []},
                         "\nFATAL ERROR: could not retrieve disk drivers\n"),
    "only-drivers": ({"unanswered": ["DSCV"], "files": []}, None),
    "start-refused": ({"unanswered": ["STRT"], "files": []},
                      "\nFATAL ERROR: server refused to install\n"),
}


@pytest.mark.parametrize("case", list(EARLY_ENDINGS))
def test_endings_before_the_files(boot, tmp_path, case):
    """Each way the flow ends before the first file: its line, the wait for
    ENTER and the reboot. A server that answers only for the drivers keeps
    the flow searching until it is aborted, and up to the offer nothing
    touches the drive: its old table and data stay byte for byte."""
    plan, line = EARLY_ENDINGS[case]
    disk = old_disk(tmp_path / "disk.img")
    before = cd.file_hash(disk)
    with contextlib.ExitStack() as stack:
        options = {}
        if plan is not None:
            lab = stack.enter_context(NetLab(tmp_path))
            stack.enter_context(hostile_server(lab, tmp_path, plan))
            options = lab.vm_options()
        vm = boot(net_image(), drives=[Drive(disk)], **options)
        if case == "only-drivers":
            vm.expect("Installed disk-drivers-", timeout=300)
            vm.expect("\nWaiting for installation server...\n", timeout=180)
            vm.expect_absent("Found server", 5)
            vm.sendkey("ctrl-alt-delete")
            vm.expect("\n\nInstallation aborted\nPress ENTER to reboot\n")
            vm.send("\r")
        else:
            vm.expect(line, timeout=300)
            vm.expect("Press ENTER to reboot")
            vm.send("\r")
        vm.expect_reboot(timeout=120)
    assert "Software installed." not in vm.output
    if case != "start-refused":
        assert cd.file_hash(disk) == before


@pytest.mark.parametrize("case", ["escaping-name", "negative-size", "unanswered-end"])
def test_hostile_server(boot, tmp_path, case):
    """A server of ill will. Its first file, a script, comes behind
    datagrams longer than 4096 bytes whose first 4096 bytes claim to be the
    chunk: they are dropped and the script arrives byte for byte. Then a
    name that leads out of /mnt and back onto the target's root is refused
    before anything is written; or a header with a negative size, an
    explicit reply, ends the list of files; or the request for the next
    header is never answered, which after all its tries (the same request,
    the same seq) ends the run as a failure that counts the files that
    arrived, not as an installation."""
    script_bytes = bytes(range(256)) * 40
    files = [{"header": f"FILE\nautorun.scr\n{len(script_bytes)}\n",
              "data": script_bytes.hex(), "oversize_first": True}]
    if case == "escaping-name":
        # Not refused, it would land on the target as /init.scr.
        files.append({"header": "FILE\n../mnt/init.scr\n5\n", "data": b"evil\n".hex()})
    elif case == "negative-size":
        files.append({"header": "FILE\nnext.vrp\n-5\n"})
    plan = {"files": files, "unanswered_end": case == "unanswered-end",
            # No TERM: the final wait stays, for the interrupt below.
            "unanswered": ["WTRM"] if case == "negative-size" else []}
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    with NetLab(tmp_path) as lab, hostile_server(lab, tmp_path, plan):
        vm = boot(net_image(), drives=[Drive(disk)], **lab.vm_options())
        vm.expect("Writing configuration...", timeout=600)
        if case == "negative-size":
            until_installed(vm)
            # After the post-install step an interrupt is ignored.
            vm.sendkey("ctrl-alt-delete")
            vm.expect_absent("Installation aborted", 3)
            vm.send("\r")
        else:
            vm.expect({"escaping-name": '\nFATAL ERROR: the server sent an unusable '
                                        'file name "../mnt/init.scr"\n',
                       "unanswered-end": "\nFATAL ERROR: 1 file arrived, then the server "
                                         "stopped answering\n"}[case], timeout=120)
            vm.expect("Press ENTER to reboot")
            vm.send("\r")
        vm.expect_reboot(timeout=120)
    assert "Writing configuration...\n" * 2 not in vm.output
    if case == "unanswered-end":
        assert "Software installed." not in vm.output
        # The requests after the script's last chunk: one RETR, tried
        # again and again under the same seq, 30 times in all.
        requests = (tmp_path / "hostile.log").read_text().split("STRT", 1)[1].splitlines()[1:]
        tail = [line.split() for line in requests if not line.startswith("WTRM")]
        last = tail[-1]
        tries = [t for t in tail if t[:2] == last[:2]]
        assert last[0] == "RETR" and len(tries) == 30, requests[-35:]
        assert tail[-30:] == tries
    with cd.mounted(disk, tmp_path / "root") as root:
        assert (root / "autorun.scr").read_bytes() == script_bytes
        assert not list(root.rglob("*init.scr"))
        assert (root / "CDINSTALL").exists() == (case == "negative-size")


def test_a_refused_package_is_named_at_the_end(boot, tmp_path, small_packages):
    """A package that fails its checksum is refused by the installer child
    and the others are installed; the end of the run names it, and the
    machine waits for ENTER instead of rebooting when the server's TERM
    comes: under the one prompt, so that the one key is the one that ends
    the run."""
    damaged = cd.make_package(tmp_path, "damaged", {"etc/damaged.conf": "a setting\n" * 100})
    cd.damage(damaged, "a setting")
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    with NetLab(tmp_path) as lab:
        lab.serve([small_packages["netbase"], damaged, small_packages["syslog"]])
        vm = boot(net_image(), drives=[Drive(disk)], **lab.vm_options())
        vm.expect("ERROR: package damaged-1.0 not installed", timeout=INSTALL_TIMEOUT)
        vm.expect("Installed syslog-", timeout=INSTALL_TIMEOUT)
        vm.expect("\nERROR: these packages were not installed: damaged.vrp\n"
                  "Software installed.\nPress ENTER to reboot\n", timeout=INSTALL_TIMEOUT)
        lab.wait_log("done:")
        vm.expect_absent("Rebooting", 3)
        vm.send("\r")
        vm.expect_reboot(timeout=60)
        assert vm.output.count("Press ENTER to reboot") == 1
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, dict(small_packages, damaged=damaged), {"netbase", "syslog"})
