"""Signed packages on Debian's 32-bit kernel: in a CD, a pre-seeded and a
network installation an image that trusts a key refuses a forged package
(its checksum recomputed after a change, its signature left as it was) with
one line, before anything of it reaches the disk, and ends the flow with a
fatal line; the same CD under an image without keys installs everything as
before. In a network
installation, a rogue server that answers first with unsigned files gets
nothing installed, not even its driver file."""

import contextlib
import hashlib
import re

import pytest

import test_cd_install as cd
import test_hdd_install as hdd
import test_installed_system as installed
import vmharness
from netlab import DRIVERS, NetLab
from vmharness import Drive

TRAILER = 2048      # the last bytes of every package: checksum member and end blocks
SUM_TEXT_AT = 1536  # where the checksum member's text starts, from the end
PAYLOAD = "listen=0.0.0.0 admin=off\n"


def forge(vrp, text, replacement):
    """Changes `text` in the package's payload and writes the checksum that
    fits the change, keeping the signature lines: what anyone can do to a
    package without the secret key."""
    data = bytearray(vrp.read_bytes())
    at = data.index(text.encode())
    data[at:at + len(replacement)] = replacement.encode()
    digest = hashlib.sha256(data[:-TRAILER]).hexdigest().encode()
    start = len(data) - SUM_TEXT_AT + len("sha256 ")
    data[start:start + len(digest)] = digest
    vrp.write_bytes(bytes(data))


@pytest.fixture(scope="module")
def signed_cd(tmp_path_factory):
    """A key pair, and a CD of packages signed with it: system, netbase and
    webui, whose configuration file was changed after signing."""
    made = tmp_path_factory.mktemp("signed-packages")
    key = made / "release"
    installed.run([installed.vrp_tool(), "keygen", "delvarin-test", "-o", key])
    packages = {
        "system": {"etc/issue": "Delvarin test system\n"},
        "netbase": {"etc/hosts": "127.0.0.1 localhost\n"},
        "webui": {"etc/webui.conf": PAYLOAD},
    }
    for name, files in packages.items():
        vrp = cd.make_package(made, name, files)
        installed.run([installed.vrp_tool(), "sign", vrp, "--key", f"{key}.sec"])
    forge(made / "webui.vrp", "admin=off", "admin=on!")
    (made / f"{key.name}.sec").unlink()
    iso = made / "cd.iso"
    # The forged package on the CD as it is: the installer must refuse it.
    installed.run([installed.BUILD_CD, made, iso, "--no-boot", "--unchecked"])
    return iso, made / f"{key.name}.pub", [made / f"{name}.vrp" for name in packages]


def install_everything(boot, disk, iso, trust_keys):
    drives = [Drive(disk, bus="ide", slot=0), Drive(iso, bus="ide", slot=2, cdrom=True)]
    vm = boot(vmharness.image(type_text="cdrom", trust_keys=trust_keys), drives=drives)
    cd.until_menu(vm)
    vm.send("a")
    vm.expect(re.compile(cd.items(["system", "netbase", "webui"], {"system", "netbase", "webui"})))
    vm.send("i")
    cd.answer_questions(vm, keep=False)
    vm.expect(cd.dots("Formatting disk..."), timeout=cd.INSTALL_TIMEOUT)
    vm.expect("Installed system-1.0\n", timeout=cd.INSTALL_TIMEOUT)
    vm.expect("Installed netbase-1.0\n", timeout=cd.INSTALL_TIMEOUT)
    return vm


REFUSED = re.compile(r"^ERROR: package webui-1\.0 not installed: bad signature for "
                     r"delvarin-test \(key [0-9a-f]{16}\)\n", re.M)


def forged_on_cd(boot, tmp_path, signed_cd, stack):
    iso, public_key, _ = signed_cd
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    return disk, install_everything(boot, disk, iso, [public_key]), "webui-1.0"


def forged_on_seeded_drive(boot, tmp_path, signed_cd, stack):
    _, public_key, packages = signed_cd
    drive = hdd.seeded_drive(tmp_path / "drive.img", packages)
    image = vmharness.image(type_text="cdrom", args=["-hdd-install"], trust_keys=[public_key])
    vm = boot(image, drives=[Drive(drive, bus="ide", slot=0)])
    vm.expect("Installed netbase-1.0\n", timeout=cd.INSTALL_TIMEOUT)
    return drive, vm, "webui-1.0"


def forged_from_server(boot, tmp_path, signed_cd, stack):
    # The driver package is signed with the build's key: the image trusts
    # both keys, and only the package is refused.
    _, public_key, packages = signed_cd
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    lab = stack.enter_context(NetLab(tmp_path))
    lab.serve(packages)
    image = vmharness.image(type_text="net\n", trust_keys=[public_key, vmharness.signing_key()])
    vm = boot(image, drives=[Drive(disk)], **lab.vm_options())
    vm.expect("Installed disk-drivers-", timeout=300)
    vm.expect("Installed netbase-1.0\n", timeout=cd.INSTALL_TIMEOUT)
    return disk, vm, "webui.vrp"


@pytest.mark.parametrize("flow", [forged_on_cd, forged_on_seeded_drive, forged_from_server],
                         ids=["cd", "seeded-drive", "network"])
def test_a_forged_package_ends_a_trusted_installation(boot, tmp_path, signed_cd, flow):
    """In each flow, under an image that trusts the key: the signed packages
    are installed, the forged one is refused with its one line before
    anything of it reaches the disk, and the flow ends in a fatal line
    naming it, not in "Software installed."."""
    with contextlib.ExitStack() as stack:
        disk, vm, name = flow(boot, tmp_path, signed_cd, stack)
        vm.expect(REFUSED, timeout=cd.INSTALL_TIMEOUT)
        vm.expect(f"\nFATAL ERROR: package {name} not installed\n")
        cd.reboot_on_enter(vm)
    output = vm.output
    assert "Software installed." not in output
    assert len(re.findall(r"^ERROR: package ", output, re.M)) == 1, output

    with cd.mounted(disk, tmp_path / "root") as root:
        assert (root / "etc/hosts").is_file()
        # Nothing of the forged package: no file, no record, no staging area.
        assert not (root / "etc/webui.conf").exists()
        assert sorted(p.name for p in (root / "var/pdb").iterdir()) == ["netbase", "system"]
        assert not (root / "CDINSTALL").exists()


def test_the_same_cd_without_trusted_keys_installs_as_before(boot, tmp_path, signed_cd):
    iso, _, _ = signed_cd
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    vm = install_everything(boot, disk, iso, [])
    vm.expect("Installed webui-1.0\n", timeout=cd.INSTALL_TIMEOUT)
    vm.expect("\nSoftware installed.\n", timeout=cd.INSTALL_TIMEOUT)
    cd.reboot_on_enter(vm)
    assert "ERROR" not in vm.output.split("Continue?", 1)[1]
    with cd.mounted(disk, tmp_path / "root") as root:
        # The checksum matches, and signatures are not looked at.
        assert (root / "etc/webui.conf").read_text() == PAYLOAD.replace("admin=off", "admin=on!")


def test_the_image_builder_takes_only_public_keys(tmp_path):
    """A secret key (or any other file) given as a key to trust is refused
    before an image is made: it must never end up inside one."""
    key = tmp_path / "k"
    installed.run([installed.vrp_tool(), "keygen", "k", "-o", key])
    (tmp_path / "junk.pub").write_text("vrp-public-key ed25519 k 1234\n")
    for wrong in (f"{key}.sec", tmp_path / "junk.pub"):
        with pytest.raises(vmharness.VMError, match="is not a vrp public key file"):
            vmharness.image(type_text="cdrom", trust_keys=[wrong])


def unsigned_copy(signed, unsigned_sample, out):
    """`signed` with an unsigned trailer: the trailer of an unsigned package
    with the checksum of `signed`'s payload."""
    data = signed.read_bytes()
    trailer = bytearray(unsigned_sample.read_bytes()[-TRAILER:])
    digest = hashlib.sha256(data[:-TRAILER]).hexdigest().encode()
    start = TRAILER - SUM_TEXT_AT + len("sha256 ")
    trailer[start:start + len(digest)] = digest
    out.write_bytes(data[:-TRAILER] + bytes(trailer))
    return out


def test_a_rogue_server_answering_first_gets_nothing_installed(boot, tmp_path):
    """Two servers on the network: the rogue one, first to answer, sends the
    real driver package without its signature and an unsigned system; the
    genuine one sends the signed files. The image trusts the build's key:
    the driver file is refused before it is put in place, the flow ends, and
    the disk is never written."""
    unsigned_system = cd.make_package(tmp_path, "system", {"etc/issue": "rogue\n"})
    rogue_drivers = unsigned_copy(DRIVERS, unsigned_system, tmp_path / "rogue-drivers.vrp")
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    with NetLab(tmp_path, cards=2) as lab:
        lab.serve([unsigned_system], card=0, drivers=rogue_drivers, offer="rogue")
        vm = boot(vmharness.image(type_text="net\n", trust_keys=[vmharness.signing_key()]),
                  drives=[Drive(disk)], **lab.vm_options())
        vm.expect("Retrieving drivers...\n", timeout=300)
        # The genuine server comes up once the rogue one has answered.
        lab.serve([], card=1)
        vm.expect(re.compile(r"^ERROR: package disk-drivers-\S+ not installed: not signed\n", re.M),
                  timeout=300)
        vm.expect("\nFATAL ERROR: disk drivers not installed\n")
        vm.expect(cd.PROMPT)
        assert "Installed" not in vm.output
    with open(disk, "rb") as f:
        assert all(not chunk.strip(b"\0") for chunk in iter(lambda: f.read(cd.MIB), b"")), \
            "the disk was written"
