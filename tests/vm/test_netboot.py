"""Network boot (image/netboot/build-netboot): the boot tree and the dnsmasq
configurations checked from the host, and a machine that starts from power-on
with nothing but its card's PXE firmware (qemu's -boot n, no -kernel): DHCP
and TFTP from Debian's dnsmasq and the installation from our installation
server, both in the lab's namespace, then the installed disk booting on its
own."""

import lzma
import subprocess
from pathlib import Path

import pytest

import test_cd_install as cd
import test_installed_system as installed
import vmharness
from netlab import NetLab
from vmharness import Drive

BUILD_NETBOOT = vmharness.REPO / "image" / "netboot" / "build-netboot"
PXELINUX = Path("/usr/lib/PXELINUX/pxelinux.0")
LDLINUX = Path("/usr/lib/syslinux/modules/bios/ldlinux.c32")
# The addresses that build-netboot's isolated configuration expects the
# server to have (its defaults).
SERVER_ADDRESSES = ["10.77.0.1/24", "fd77::1/64"]
INSTALL_TIMEOUT = 600

sample_packages = installed.sample_packages


def build_netboot(out, *args, check=True):
    result = subprocess.run([str(BUILD_NETBOOT), str(out), *map(str, args)],
                            capture_output=True, text=True)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def cpio_entries(path):
    """{name: (mode, data)} of an xz-compressed newc cpio archive."""
    archive = lzma.decompress(Path(path).read_bytes())
    entries, at = {}, 0
    while True:
        assert archive[at:at + 6] == b"070701", f"no newc header at {at}"
        fields = [int(archive[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name_at = at + 110
        name = archive[name_at:name_at + name_size - 1].decode()
        data_at = (name_at + name_size + 3) & ~3
        if name == "TRAILER!!!":
            return entries
        entries[name] = (mode, archive[data_at:data_at + size])
        at = (data_at + size + 3) & ~3


def pxelinux_config(tree):
    """The lines of pxelinux.cfg/default without comments, as {KEYWORD: rest}."""
    lines = (tree / "tftp" / "pxelinux.cfg" / "default").read_text().splitlines()
    return dict(line.strip().split(None, 1) for line in lines
                if line.strip() and not line.lstrip().startswith("#"))


def dnsmasq_test(config):
    return subprocess.run(["dnsmasq", "--test", f"--conf-file={config}"],
                          capture_output=True, text=True)


# ------------------------------------------------------------ the host side


def test_tree_and_its_configurations(tmp_path):
    """Debian's boot loader and kernel byte for byte, the image for "net"
    with the trusted key, a loader configuration that names the tree's own
    files with the image's and the given kernel arguments (and the serial
    port for the loader itself), everything readable by dnsmasq's user, and
    two configurations that dnsmasq accepts, each for the interface given
    and the tree's TFTP root."""
    tree = tmp_path / "netboot"
    key = vmharness.signing_key()
    build_netboot(tree, "--trust-key", key, "--kernel-args", "console=ttyS0,115200n8 quiet",
                  "--interface", "lan7", "--network", "10.9.8.0/24")
    tftp = tree / "tftp"
    assert (tftp / "pxelinux.0").read_bytes() == PXELINUX.read_bytes()
    assert (tftp / "ldlinux.c32").read_bytes() == LDLINUX.read_bytes()

    config = pxelinux_config(tree)
    assert config["SERIAL"] == "0 115200"
    assert (config["DEFAULT"], config["LABEL"]) == ("install", "install")
    assert (config["PROMPT"], config["TIMEOUT"]) == ("0", "0")
    assert (tftp / config["KERNEL"]).read_bytes() == vmharness.kernel().read_bytes()
    assert config["APPEND"].split() == [vmharness.builder().KERNEL_ARGS,
                                        "console=ttyS0,115200n8", "quiet"]
    image = cpio_entries(tftp / config["INITRD"])
    assert image["TYPE"][1] == b"net\n"
    assert image["sbin/init"][1][:4] == b"\x7fELF"
    keys = {name: data for name, (_, data) in image.items()
            if name.startswith("etc/vrp/trusted-keys/")}
    assert list(keys.values()) == [key.read_bytes()]

    for path in tree.rglob("*"):
        assert path.stat().st_mode & 0o004, f"{path} is not readable by all"

    for name, lines in [
        ("dnsmasq-isolated.conf", ["dhcp-range=tag:pxe,10.9.8.128,10.9.8.254,255.255.255.0,1h",
                                   "dhcp-boot=tag:pxe,pxelinux.0"]),
        ("dnsmasq-proxy.conf", ["dhcp-range=tag:pxe,192.168.1.0,proxy,255.255.255.0"]),
    ]:
        conf = tree / name
        result = dnsmasq_test(conf)
        assert result.returncode == 0 and "syntax check OK" in result.stderr, result.stderr
        text = conf.read_text().splitlines()
        for line in ["interface=lan7", "port=0", f"tftp-root={tftp.resolve()}", *lines]:
            assert line in text, f"{line!r} not in {name}"
    assert "ip address add 10.9.8.1/24 dev lan7" in (tree / "dnsmasq-isolated.conf").read_text()


def test_a_new_tree_replaces_the_old_one_only(tmp_path):
    """Made again, for another TFTP root and network: the new tree stands in
    the old one's place, and a folder of the user's beside it is kept."""
    tree = tmp_path / "netboot"
    build_netboot(tree)
    mine = tmp_path / "netboot.old"
    mine.mkdir()
    (mine / "notes.txt").write_text("mine\n")
    build_netboot(tree, "--tftp-root", "/srv/tftp/delvarin", "--proxy-network", "172.16.0.0/16")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["netboot", "netboot.old"]
    assert (mine / "notes.txt").read_text() == "mine\n"
    for name in ("dnsmasq-isolated.conf", "dnsmasq-proxy.conf"):
        assert "tftp-root=/srv/tftp/delvarin" in (tree / name).read_text().splitlines()
    assert ("dhcp-range=tag:pxe,172.16.0.0,proxy,255.255.0.0"
            in (tree / "dnsmasq-proxy.conf").read_text().splitlines())


@pytest.mark.parametrize("args,message", [
    (["--network", "10.0.0.0/30"], "too small"),
    (["--network", "10.0.0.1/24"], "not an IPv4 network"),
    (["--ipv6-network", "fd77::/48"], "/64 prefixes only"),
    (["--interface", "eth1 x"], "not an interface name"),
    (["--kernel-args", "console=ttyS0\nLABEL other"], "one line"),
    (["--tftp-root", "srv/tftp"], "absolute path"),
    (["--trust-key", "SECRET"], "is not a vrp public key"),
], ids=["tiny-network", "host-bits", "ipv6-prefix", "interface", "two-lines", "relative-root",
        "secret-key"])
def test_refusals_leave_the_old_tree(tmp_path, args, message):
    """Each refusal names its cause, exits 1 or 2 and leaves the tree made
    before exactly as it was, with no half-made one beside it."""
    tree = tmp_path / "netboot"
    build_netboot(tree)
    before = {p: p.read_bytes() for p in tree.rglob("*") if p.is_file()}
    secret = tmp_path / "dev.sec"
    secret.write_text("vrp-secret-key ed25519 dev " + "ab" * 64 + "\n")
    args = [str(secret) if a == "SECRET" else a for a in args]
    result = build_netboot(tree, *args, check=False)
    assert result.returncode in (1, 2)
    assert message in result.stderr
    assert {p: p.read_bytes() for p in tree.rglob("*") if p.is_file()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dev.sec", "netboot"]


def test_something_else_in_the_way_is_kept(tmp_path):
    out = tmp_path / "mine"
    out.mkdir()
    (out / "notes.txt").write_text("mine\n")
    result = build_netboot(out, check=False)
    assert result.returncode == 1
    assert "not a boot tree made by build-netboot" in result.stderr
    assert [p.name for p in out.iterdir()] == ["notes.txt"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mine"]


# ------------------------------------------------------------ power-on


def netboot_lab(tmp_path, lab):
    """The boot tree for the lab's first card, with the harness's kernel
    arguments and the build's signing key, served by dnsmasq there."""
    tree = tmp_path / "netboot"
    build_netboot(tree, "--interface", lab.taps[0], "--kernel-args", vmharness.BOOT_KERNEL_ARGS,
                  "--trust-key", vmharness.signing_key())
    lab.serve_boot(tree / "dnsmasq-isolated.conf", SERVER_ADDRESSES)
    return tree


@pytest.mark.medium
def test_installation_from_power_on_by_pxe(boot, tmp_path, sample_packages):
    """The BIOS boots the card; its firmware gets an address and the boot
    loader from dnsmasq, the loader the kernel and the image over TFTP; the
    installer then finds our installation server on that card, installs
    (only signed packages, as the image trusts the build's key), and the
    installed disk boots on its own."""
    packages = {name: sample_packages[name] for name in ("system", "netbase", "syslog")}
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    with NetLab(tmp_path) as lab:
        netboot_lab(tmp_path, lab)
        lab.serve(list(packages.values()))
        vm = boot(boot="network", drives=[Drive(disk)], **lab.vm_options())
        # The loader's banner; its "Loading ..." lines are left out when the
        # kernel's arguments say quiet.
        vm.expect("PXELINUX", timeout=120)
        vm.expect("Welcome to Delvarin Router Software remote installation", timeout=300)
        vm.expect(f"mac-address: {lab.macs[0].upper()}\n")
        vm.expect("Found harddrive as", timeout=300)
        for name in packages:
            vm.expect(f"Installed {name}-", timeout=INSTALL_TIMEOUT)
        vm.expect("\nSoftware installed.\n", timeout=INSTALL_TIMEOUT)
        vm.expect_reboot(timeout=120)
        assert "FATAL" not in vm.output
        boot_log = lab.boot_log()
        assert "DHCPACK" in boot_log and f"{lab.macs[0].lower()}" in boot_log
        for name in ("pxelinux.0", "vmlinuz", "initrd.img"):
            assert f"sent {tmp_path / 'netboot' / 'tftp' / name}" in boot_log
        assert "done:" in lab.log()
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, packages, set(packages))
    installed.assert_boots_to_login(boot, disk, root_device="/dev/sda1")


@pytest.mark.medium
def test_pxe_beside_an_existing_dhcp_server(boot, tmp_path):
    """The network's own DHCP server gives the card its address; dnsmasq
    with the proxy configuration only says what to boot and serves the
    tree: the installer's welcome screen comes up."""
    with NetLab(tmp_path) as lab:
        tree = tmp_path / "netboot"
        build_netboot(tree, "--interface", lab.taps[0], "--kernel-args",
                      vmharness.BOOT_KERNEL_ARGS, "--proxy-network", "192.168.44.0/24")
        lan = tmp_path / "lan.conf"
        lan.write_text(f"interface={lab.taps[0]}\nbind-interfaces\nport=0\n"
                       "dhcp-range=192.168.44.100,192.168.44.200,255.255.255.0,1h\n")
        lab.serve_boot(lan, ["192.168.44.1/24"], ready="sockets bound")
        lab.serve_boot(tree / "dnsmasq-proxy.conf", [])
        vm = boot(boot="network", **lab.vm_options())
        vm.expect("Welcome to Delvarin Router Software remote installation", timeout=300)
        vm.expect(f"mac-address: {lab.macs[0].upper()}\n")
        # The address came from the network's server, the boot from the proxy.
        leases = [path.read_text() for path in tmp_path.glob("dnsmasq-*.leases")]
        assert sum(lab.macs[0].lower() in text for text in leases) == 1, leases
        assert f"sent {tree / 'tftp' / 'initrd.img'}" in lab.boot_log()
