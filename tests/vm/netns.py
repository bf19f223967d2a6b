"""Network namespaces for the tests: a switch (a bridge inside a namespace
of its own) with ports, each port a veth pair whose far end sits in a
namespace of its own or in a given one. Every name carries a suffix unique
to the run, so tests of several engineers can run at once; everything is
removed when the `Switch` is closed, on every path.

    with netns.Switch() as switch:
        server = switch.port()             # its namespace and interface
        client = switch.port(mac="52:54:00:00:00:01")
        switch.run(client, ["python3", ...])
"""

import itertools
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
from dataclasses import dataclass


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True)


@dataclass
class Port:
    namespace: str
    interface: str
    mac: str


class Switch:
    def __init__(self):
        # Interface names have at most 15 characters: "n" + 6 + 4 + "-" + 3.
        self.tag = f"{os.getpid() % 1000000:06d}{secrets.token_hex(2)}"
        self.namespace = f"nsw{self.tag}"
        self.bridge = f"b{self.tag}"
        self._count = itertools.count(1)
        self._namespaces = [self.namespace]
        self._folders = []
        _ip("netns", "add", self.namespace)
        try:
            _ip("-n", self.namespace, "link", "add", self.bridge, "type", "bridge")
            # Forward at once: no listening and learning delay on new ports.
            _ip("-n", self.namespace, "link", "set", self.bridge, "type", "bridge",
                "forward_delay", "0")
            _ip("-n", self.namespace, "link", "set", self.bridge, "up")
        except BaseException:
            self.close()
            raise

    def port(self, mac=None, namespace=None):
        """A new namespace (or `namespace`) with an interface on the switch,
        up, without an IPv4 address; `mac` sets its hardware address."""
        number = next(self._count)
        inner = f"n{self.tag}-{number}"
        outer = f"p{self.tag}-{number}"
        if namespace is None:
            namespace = f"{self.namespace}-{number}"
            _ip("netns", "add", namespace)
            self._namespaces.append(namespace)
        mac_args = ["address", mac] if mac else []
        _ip("-n", self.namespace, "link", "add", outer, "type", "veth", "peer", "name",
            inner, *mac_args, "netns", namespace)
        _ip("-n", self.namespace, "link", "set", outer, "master", self.bridge, "up")
        _ip("-n", namespace, "link", "set", inner, "up")
        address = subprocess.run(
            ["ip", "netns", "exec", namespace, "cat", f"/sys/class/net/{inner}/address"],
            check=True, capture_output=True, text=True).stdout.strip()
        return Port(namespace, inner, address.upper())

    def delay(self, port, spec="1+0.5"):
        """Delays every frame to and from `port` as vde's wirefilter does
        with `-d spec` (milliseconds, + the variation), since the kernel has
        no netem: the port's switch end moves to a bridge of its own with
        tap A, vde_switch runs on A, and wirefilter joins that switch to tap
        B on the switch's bridge."""
        number = port.interface.rsplit("-", 1)[1]
        outer = f"p{self.tag}-{number}"
        tap_a, tap_b, bridge = (f"{c}{self.tag}-{number}" for c in "azd")
        ns = self.namespace
        for tap in (tap_a, tap_b):
            _ip("-n", ns, "tuntap", "add", "dev", tap, "mode", "tap")
        _ip("-n", ns, "link", "add", bridge, "type", "bridge", "forward_delay", "0")
        _ip("-n", ns, "link", "set", outer, "nomaster")
        _ip("-n", ns, "link", "set", outer, "master", bridge)
        _ip("-n", ns, "link", "set", tap_a, "master", bridge, "up")
        _ip("-n", ns, "link", "set", tap_b, "master", self.bridge, "up")
        _ip("-n", ns, "link", "set", bridge, "up")
        folder = tempfile.mkdtemp(prefix="vde-delay.")
        self._folders.append(folder)
        sock = os.path.join(folder, "switch")
        with open(os.path.join(folder, "log"), "wb") as log:
            subprocess.run(["ip", "netns", "exec", ns, "vde_switch", "--daemon", "--hub",
                            "--tap", tap_a, "--sock", sock], stdin=subprocess.DEVNULL,
                           stdout=log, stderr=subprocess.STDOUT, check=True)
            subprocess.run(["ip", "netns", "exec", ns, "setsid", "-f", "sh", "-c",
                            f"sleep infinity | wirefilter -v {sock}:tap://{tap_b} -d {spec}"],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           check=True)

    def popen(self, port, command, **options):
        return subprocess.Popen(["ip", "netns", "exec", port.namespace, *command], **options)

    def run(self, port, command, **options):
        return subprocess.run(["ip", "netns", "exec", port.namespace, *command], **options)

    def close(self):
        # The delay's processes run in the switch's namespace, ours alone.
        if self._namespaces:
            pids = subprocess.run(["ip", "netns", "pids", self.namespace], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for folder in self._folders:
            shutil.rmtree(folder, ignore_errors=True)
        self._folders = []
        # Deleting a namespace removes the veth ends inside it, and with
        # them their peers.
        for namespace in reversed(self._namespaces):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        self._namespaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
