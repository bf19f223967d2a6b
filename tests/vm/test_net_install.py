"""The network installation on Debian's 32-bit kernel against our
installation server: the installation image for "net" (network card
drivers only; the disk drivers come from the server's driver package), the
machine's cards on tap devices in a namespace of the test, the server on
one of them; the target checked from the host as after a CD installation,
and the installed disk booting on its own."""

import re
import stat
import subprocess
from pathlib import Path

import pytest

import test_cd_install as cd
import test_installed_system as installed
import vmharness
from netlab import NetLab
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
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    autorun, empty = scripts(tmp_path, autorun_scr=AUTORUN, empty_scr=b"")
    with NetLab(tmp_path, cards=2) as lab:
        # Two cards; the server answers on the second.
        lab.serve(list(small_packages.values()) + [autorun, empty], card=1)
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

    cd.assert_target(disk, tmp_path, cd.SMALL_CYLINDERS)
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, small_packages, set(small_packages))
        assert (root / "autorun.scr").read_bytes() == AUTORUN
        assert not (root / "empty.scr").exists()
    installed.assert_boots_to_login(boot, disk, root_device="/dev/sda1")
