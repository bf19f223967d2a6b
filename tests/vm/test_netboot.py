"""Network boot (image/netboot/build-netboot): the boot tree and the dnsmasq
configurations checked from the host, and a machine that starts from power-on
with nothing but its card's PXE firmware (qemu's -boot n, no -kernel): DHCP
and TFTP from Debian's dnsmasq and the installation from our installation
server, both in the lab's namespace, then the installed disk booting on its
own. The kernel and the image come by TFTP, or by HTTP from busybox's web
server in the namespace, through the card's iPXE or the loader's own
TCP/IP."""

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
LPXELINUX = Path("/usr/lib/PXELINUX/lpxelinux.0")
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


def http_answers(log):
    """{path: status} of the requests in busybox httpd's log (-vv)."""
    urls, answers = {}, {}
    for line in log.splitlines():
        client, _, event = line.rpartition(": ")
        if event.startswith("url:"):
            urls[client] = event[len("url:"):]
        elif event.startswith("response:") and client in urls:
            answers[urls.pop(client)] = int(event[len("response:"):])
    return answers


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


def test_kernel_and_image_by_http(tmp_path):
    """With --http-url the loader's configuration names the kernel and the
    image under the URL (a slash added), the tree carries lpxelinux.0 too,
    and both dnsmasq configurations, which dnsmasq accepts, give firmware
    that lists HTTP in its option 175 pxelinux.0 and any other
    lpxelinux.0; without it, pxelinux.0 to all and no lpxelinux.0."""
    tree = tmp_path / "netboot"
    build_netboot(tree, "--http-url", "http://10.9.8.1:8080/delvarin")
    tftp = tree / "tftp"
    config = pxelinux_config(tree)
    assert config["KERNEL"] == "http://10.9.8.1:8080/delvarin/vmlinuz"
    assert config["INITRD"] == "http://10.9.8.1:8080/delvarin/initrd.img"
    assert (tftp / "lpxelinux.0").read_bytes() == LPXELINUX.read_bytes()
    assert (tftp / "pxelinux.0").read_bytes() == PXELINUX.read_bytes()
    match = "dhcp-match=set:firmware-http,175,19"
    title = '"Delvarin network installation"'
    for name, lines in [
        ("dnsmasq-isolated.conf", ["dhcp-boot=tag:pxe,tag:firmware-http,pxelinux.0",
                                   "dhcp-boot=tag:pxe,tag:!firmware-http,lpxelinux.0"]),
        ("dnsmasq-proxy.conf", [f"pxe-service=tag:pxe,tag:firmware-http,x86PC,{title},pxelinux",
                                f"pxe-service=tag:pxe,tag:!firmware-http,x86PC,{title},"
                                "lpxelinux"]),
    ]:
        result = dnsmasq_test(tree / name)
        assert result.returncode == 0 and "syntax check OK" in result.stderr, result.stderr
        text = (tree / name).read_text().splitlines()
        boots = [line for line in text if line.startswith(("dhcp-boot=", "pxe-service="))]
        assert (boots, match in text) == (lines, True), name

    build_netboot(tree)
    assert not (tree / "tftp" / "lpxelinux.0").exists()
    assert (pxelinux_config(tree)["KERNEL"], pxelinux_config(tree)["INITRD"]) == (
        "vmlinuz", "initrd.img")
    for name, line in [("dnsmasq-isolated.conf", "dhcp-boot=tag:pxe,pxelinux.0"),
                       ("dnsmasq-proxy.conf", f"pxe-service=tag:pxe,x86PC,{title},pxelinux")]:
        text = (tree / name).read_text().splitlines()
        assert line in text and match not in text, name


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
    (["--http-url", "https://10.77.0.1/"], "not an http:// URL"),
    (["--http-url", "10.77.0.1/delvarin/"], "not an http:// URL"),
    (["--http-url", "http://10.77.0.1/a b/"], "without blanks"),
    (["--http-url", "http://10.77.0.1/\nLABEL other"], "without blanks"),
    (["--http-url", "http://10.77.0.1:port/"], "not a URL"),
    (["--http-url", "http://10.77.0.1/?file="], "no user, query or fragment"),
], ids=["tiny-network", "host-bits", "ipv6-prefix", "interface", "two-lines", "relative-root",
        "secret-key", "https", "no-scheme", "url-blank", "url-two-lines", "url-port",
        "url-query"])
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


HTTP_URL = "http://10.77.0.1/"


def netboot_lab(tmp_path, lab, transport):
    """The boot tree for the lab's first card, with the harness's kernel
    arguments and the build's signing key, served by dnsmasq there, and
    by busybox's web server too for transport "http"."""
    tree = tmp_path / "netboot"
    http = ["--http-url", HTTP_URL] if transport == "http" else []
    build_netboot(tree, "--interface", lab.taps[0], "--kernel-args", vmharness.BOOT_KERNEL_ARGS,
                  "--trust-key", vmharness.signing_key(), *http)
    lab.serve_boot(tree / "dnsmasq-isolated.conf", SERVER_ADDRESSES)
    if http:
        lab.serve_http(tree / "tftp", SERVER_ADDRESSES[0].split("/")[0])
    return tree


def assert_fetched(lab, tree, by_tftp, by_http):
    """The files of the tree that the card asked for, by TFTP from dnsmasq
    and by HTTP from the web server: those and no others of them."""
    tftp = tree / "tftp"
    names = {"pxelinux.0", "lpxelinux.0", "ldlinux.c32", "vmlinuz", "initrd.img"}
    sent = {name for name in names if f"sent {tftp / name} " in lab.boot_log()}
    assert sent == set(by_tftp), lab.boot_log()
    answers = http_answers(lab.http_log()) if by_http else {}
    assert {path: status for path, status in answers.items() if path.lstrip("/") in names} == {
        f"/{name}": 200 for name in by_http}, answers


@pytest.mark.medium
@pytest.mark.parametrize("transport", ["tftp", "http"])
def test_installation_from_power_on_by_pxe(boot, tmp_path, sample_packages, transport):
    """The BIOS boots the card; its firmware gets an address and the boot
    loader from dnsmasq, the loader the kernel and the image over TFTP, or
    by HTTP through the firmware's iPXE; the installer then finds our
    installation server on that card, installs (only signed packages, as
    the image trusts the build's key), and the installed disk boots on its
    own."""
    packages = {name: sample_packages[name] for name in ("system", "netbase", "syslog")}
    disk = cd.sparse_disk(tmp_path / "disk.img", cd.SMALL_CYLINDERS)
    with NetLab(tmp_path) as lab:
        tree = netboot_lab(tmp_path, lab, transport)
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
        files = ["vmlinuz", "initrd.img"]
        loader = ["pxelinux.0", "ldlinux.c32"]
        if transport == "http":
            assert_fetched(lab, tree, by_tftp=loader, by_http=files)
        else:
            assert_fetched(lab, tree, by_tftp=loader + files, by_http=[])
        assert "done:" in lab.log()
    with cd.mounted(disk, tmp_path / "root") as root:
        cd.assert_packages(root, packages, set(packages))
    installed.assert_boots_to_login(boot, disk, root_device="/dev/sda1")


@pytest.mark.medium
@pytest.mark.parametrize("transport", ["tftp", "http-own-stack"])
def test_pxe_beside_an_existing_dhcp_server(boot, tmp_path, transport):
    """The network's own DHCP server gives the card its address; dnsmasq
    with the proxy configuration only says what to boot and serves the
    tree: the installer's welcome screen comes up. With the kernel and
    the image by HTTP, the card's firmware is taken for one that cannot
    fetch by HTTP (its option 175 is not matched), as most cards' own PXE
    firmware: it gets lpxelinux.0, which fetches them with its own TCP/IP."""
    with NetLab(tmp_path) as lab:
        tree = tmp_path / "netboot"
        http = ["--http-url", "http://192.168.44.1/"] if transport != "tftp" else []
        build_netboot(tree, "--interface", lab.taps[0], "--kernel-args",
                      vmharness.BOOT_KERNEL_ARGS, "--proxy-network", "192.168.44.0/24", *http)
        lan = tmp_path / "lan.conf"
        lan.write_text(f"interface={lab.taps[0]}\nbind-interfaces\nport=0\n"
                       "dhcp-range=192.168.44.100,192.168.44.200,255.255.255.0,1h\n")
        lab.serve_boot(lan, ["192.168.44.1/24"], ready="sockets bound")
        proxy = tree / "dnsmasq-proxy.conf"
        if http:
            lines = proxy.read_text().splitlines()
            proxy.write_text("\n".join(line for line in lines
                                       if not line.startswith("dhcp-match=")) + "\n")
            lab.serve_http(tree / "tftp", "192.168.44.1")
        lab.serve_boot(proxy, [])
        vm = boot(boot="network", **lab.vm_options())
        vm.expect("Welcome to Delvarin Router Software remote installation", timeout=300)
        vm.expect(f"mac-address: {lab.macs[0].upper()}\n")
        # The address came from the network's server, the boot from the proxy.
        leases = [path.read_text() for path in tmp_path.glob("dnsmasq-*.leases")]
        assert sum(lab.macs[0].lower() in text for text in leases) == 1, leases
        if http:
            assert_fetched(lab, tree, by_tftp=["lpxelinux.0", "ldlinux.c32"],
                           by_http=["vmlinuz", "initrd.img"])
        else:
            assert_fetched(lab, tree, by_tftp=["pxelinux.0", "ldlinux.c32", "vmlinuz",
                                               "initrd.img"], by_http=[])
