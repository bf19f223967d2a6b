"""A network for a network installation in the VM: a namespace of its own
holding the machine's cards as tap devices, the installation server
(build/host/installserver/install-server) serving on one of them, and
optionally loss on the taps through nftables or a delay through vde's
wirefilter. qemu runs inside the same namespace (VM's netns), so nothing of
it touches the host's network.

    with NetLab(tmp_path, cards=2) as lab:
        lab.serve(files=[...], card=1, keep=True)
        vm = boot(image, drives=[...], **lab.vm_options())
"""

import secrets
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import netns
import vmharness
from netns import inside, ip

SERVER = vmharness.REPO / "build/host/installserver/install-server"
DRIVERS = vmharness.REPO / "build/netinstall/disk-drivers.vrp"
FRAME_KINDS = Path(__file__).with_name("frame_kinds.py")


class NetLab:
    def __init__(self, work, cards=1, macs=None):
        self.work = Path(work)
        self.tag = netns.unique_tag(5)
        self.namespace = f"nvm{self.tag}"
        self.taps = [f"t{self.tag}{i}" for i in range(cards)]
        self.macs = macs or [f"52:54:00:9c:{secrets.randbelow(256):02x}:{i + 16:02x}"
                             for i in range(cards)]
        # Where a server on each card serves: the card's tap, or the far
        # end of a delay (delay()).
        self.server_interfaces = list(self.taps)
        self._folders = []
        self._watchers = []
        self.server = None
        self._log = None
        self._servers = []  # every server started, with its log file
        self._boot_servers = []  # the same of dnsmasq (serve_boot)
        ip("netns", "add", self.namespace)
        try:
            for tap in self.taps:
                ip("-n", self.namespace, "tuntap", "add", "dev", tap, "mode", "tap")
                ip("-n", self.namespace, "link", "set", tap, "up")
        except BaseException:
            self.close()
            raise

    def vm_options(self, model="e1000"):
        return {"netns": self.namespace,
                "nics": [vmharness.Nic(tap, model=model, mac=mac)
                         for tap, mac in zip(self.taps, self.macs)]}

    def exec(self, command, **options):
        return subprocess.run(inside(self.namespace, command), **options)

    def serve(self, files, card=0, keep=False, offer="Delvarin test server", extra="",
              drivers=DRIVERS, server=SERVER):
        """Starts the server on card `card` with these files (host paths,
        sent under their own names) and the driver package."""
        suffix = f"-{len(self._servers)}" if self._servers else ""
        config = self.work / f"server-{self.tag}{suffix}.conf"
        lines = [f"interface {self.server_interfaces[card]}", f"offer {offer}",
                 f"keep {'yes' if keep else 'no'}", f"driver default {drivers}"]
        lines += [f"file {path}" for path in files]
        config.write_text("\n".join(lines) + "\n" + extra)
        self.log_path = self.work / f"server-{self.tag}{suffix}.log"
        self._log = open(self.log_path, "wb")
        self.server = subprocess.Popen(
            inside(self.namespace, [str(server), str(config)]),
            stdout=self._log, stderr=subprocess.STDOUT)
        self._servers.append((self.server, self._log))
        deadline = time.monotonic() + vmharness.scaled(20)
        while "serving on" not in self.log():
            assert self.server.poll() is None, self.log()
            assert time.monotonic() < deadline, self.log()
            time.sleep(0.05)
        return self.server

    def serve_boot(self, config, addresses, card=0, ready="TFTP root is"):
        """Starts Debian's dnsmasq with a configuration of
        image/netboot/build-netboot (made for this card's tap) as DHCP and
        TFTP server for machines that boot from their card, or with any
        other configuration (a network's own DHCP server); the tap gets
        the `addresses` (e.g. ["10.77.0.1/24"]), which DHCP and TFTP need,
        and the installation server does not. Returns once dnsmasq's log
        shows `ready`. Its leases, pid and log stay in the lab's folder; it
        ends with the lab; boot_log() is the latest one's log."""
        for address in addresses:
            # An IPv6 address is usable at once, without the wait for
            # duplicate address detection (nothing else is on the tap).
            nodad = ["nodad"] if ":" in address else []
            ip("-n", self.namespace, "address", "add", address, "dev", self.taps[card], *nodad)
        base = self.work / f"dnsmasq-{self.tag}-{len(self._boot_servers)}"
        self.boot_log_path = base.with_suffix(".log")
        log = open(self.boot_log_path, "wb")
        server = subprocess.Popen(
            inside(self.namespace, [
                "dnsmasq", "--keep-in-foreground", f"--conf-file={config}", "--user=root",
                f"--pid-file={base}.pid", f"--dhcp-leasefile={base}.leases", "--log-facility=-",
                "--log-dhcp"]),
            stdout=log, stderr=subprocess.STDOUT)
        self._boot_servers.append((server, log))
        deadline = time.monotonic() + vmharness.scaled(20)
        while ready not in self.boot_log():
            assert server.poll() is None, self.boot_log()
            assert time.monotonic() < deadline, self.boot_log()
            time.sleep(0.05)
        return server

    def serve_http(self, folder, address, port=80):
        """Starts a web server (busybox httpd, Debian's package busybox)
        serving `folder` at http://address:port/ in the namespace, for
        the boot tree's kernel and image (build-netboot --http-url);
        `address` must be on a tap already (serve_boot gives it). Returns
        once it listens; it ends with the lab; http_log() is its log of
        requests and answers."""
        self.http_log_path = self.work / f"httpd-{self.tag}.log"
        log = open(self.http_log_path, "wb")
        server = subprocess.Popen(
            inside(self.namespace, ["busybox", "httpd", "-f", "-vv", "-p", f"{address}:{port}",
                                    "-h", str(folder)]),
            stdout=log, stderr=subprocess.STDOUT)
        self._boot_servers.append((server, log))
        listening = f":{port:04X} 00000000:0000 0A"
        deadline = time.monotonic() + vmharness.scaled(20)
        while listening not in self.exec(["cat", "/proc/net/tcp"], capture_output=True,
                                         text=True).stdout:
            assert server.poll() is None, self.http_log()
            assert time.monotonic() < deadline, self.http_log()
            time.sleep(0.05)
        return server

    def http_log(self):
        return self.http_log_path.read_text(errors="replace")

    def boot_log(self):
        return self.boot_log_path.read_text(errors="replace")

    def log(self):
        return self.log_path.read_text(errors="replace") if self._log else ""

    def wait_log(self, text, timeout=300):
        deadline = time.monotonic() + vmharness.scaled(timeout)
        while text not in self.log():
            assert time.monotonic() < deadline, f"no {text!r} in the server's log:\n{self.log()}"
            time.sleep(0.1)

    def stop_server(self, kill=False):
        if self.server and self.server.poll() is None:
            # ip netns exec execs the server: the process is the server.
            (self.server.kill if kill else self.server.terminate)()
            self.server.wait(timeout=10)

    def delay(self, card=0, spec="1+0.5"):
        """Puts vde's wirefilter between card `card` and its server, delaying
        every frame each way as `-d spec` does (netns.wirefilter): the
        card's tap goes onto a bridge of its own with tap A, and a server on
        this card (serve(), started after this) serves on tap B. Frames
        addressed to the machine's card pass through as broadcasts do."""
        tap_a, tap_b, bridge = (f"{c}{self.tag}{card}" for c in "azd")
        ns = self.namespace
        for tap in (tap_a, tap_b):
            ip("-n", ns, "tuntap", "add", "dev", tap, "mode", "tap")
        ip("-n", ns, "link", "add", bridge, "type", "bridge", "forward_delay", "0")
        ip("-n", ns, "link", "set", self.taps[card], "master", bridge)
        ip("-n", ns, "link", "set", tap_a, "master", bridge, "up")
        ip("-n", ns, "link", "set", bridge, "up")
        ip("-n", ns, "link", "set", tap_b, "up")
        # A short path: the switch's socket name must fit a unix address.
        folder = tempfile.mkdtemp(prefix="vde-lab.")
        self._folders.append(folder)
        netns.wirefilter(ns, tap_a, tap_b, spec, folder)
        self.server_interfaces[card] = tap_b

    def watch_frames(self):
        """Starts recording which kinds of frame (ethertypes) each sender
        puts on the lab's interfaces; frame_kinds() reads them. Ends with
        the lab."""
        self.frames_path = self.work / f"frames-{self.tag}.txt"
        watcher = subprocess.Popen(inside(self.namespace, ["/usr/bin/python3", str(FRAME_KINDS),
                                                           str(self.frames_path)]),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self._watchers.append(watcher)
        deadline = time.monotonic() + vmharness.scaled(20)
        while not (self.frames_path.exists() and self.frames_path.read_text()):
            assert watcher.poll() is None and time.monotonic() < deadline, "no frame watcher"
            time.sleep(0.05)

    def frame_kinds(self, mac):
        """The ethertypes ("0800", "86dd", ...) of the frames seen from
        hardware address `mac` since watch_frames()."""
        lines = self.frames_path.read_text().splitlines()[1:]
        return {kind for sender, kind in (line.split() for line in lines)
                if sender == mac.lower()}

    def lose(self, percent):
        """Drops `percent` % of the datagrams each way on every card (all of
        them at 100); a later call replaces the share."""
        share = "" if percent >= 100 else f"numgen random mod 100 < {percent} "
        rules = f"""
table inet lab
delete table inet lab
table inet lab {{
  chain input {{ type filter hook input priority 0; udp dport 5000 {share}drop; }}
  chain output {{ type filter hook output priority 0; udp dport 5000 {share}drop; }}
}}
"""
        self.exec(["nft", "-f", "-"], input=rules, text=True, check=True, capture_output=True)

    def close(self):
        # A further serve() starts a second server; log() and stop_server()
        # then speak of the latest, and every one ends here.
        # A server that ignores TERM is killed, and the others and the
        # namespace still go.
        for server, log in self._servers + self._boot_servers:
            if server.poll() is None:
                server.terminate()
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
            log.close()
        for watcher in self._watchers:
            watcher.kill()
            watcher.wait()
        # A delay's processes run in the namespace, not as children; with
        # them goes whatever else still runs there (the machine too).
        if self._folders:
            netns.kill_inside([self.namespace])
        for folder in self._folders:
            shutil.rmtree(folder, ignore_errors=True)
        netns.delete_namespaces([self.namespace])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
