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


def ip(*args):
    """Runs `ip ARGS...`; a failure raises with ip's message."""
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True)


def unique_tag(digits):
    """A suffix for names of namespaces and interfaces: `digits` digits of
    the process id and four hexadecimal digits, unique to the run."""
    return f"{os.getpid() % 10 ** digits:0{digits}d}{secrets.token_hex(2)}"


def inside(namespace, command):
    """The command line that runs `command` in `namespace` (ip netns exec
    execs it: the process is the command itself)."""
    return ["ip", "netns", "exec", namespace, *command]


def delete_namespaces(names):
    """Deletes each namespace, whatever became of the others; deleting one
    removes the interfaces inside it (and the peers of its veth ends)."""
    for name in names:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def wirefilter(namespace, tap_a, tap_b, spec, folder):
    """Joins two tap devices of `namespace` through vde, delaying every
    frame each way as wirefilter does with `-d spec` (milliseconds + the
    variation, e.g. "1+0.5"), since the kernel has no netem: vde_switch as a
    hub on tap A, wirefilter between that switch and tap B. What A is
    bridged with and what sits on B is the caller's. The processes run in
    `namespace` until something ends that namespace's processes
    (kill_inside); the switch's socket and their log are in `folder`."""
    sock = os.path.join(folder, "switch")
    with open(os.path.join(folder, "log"), "wb") as log:
        subprocess.run(inside(namespace, ["vde_switch", "--daemon", "--hub", "--tap", tap_a,
                                          "--sock", sock]), stdin=subprocess.DEVNULL,
                       stdout=log, stderr=subprocess.STDOUT, check=True)
        subprocess.run(inside(namespace, ["setsid", "-f", "sh", "-c",
                                          f"sleep infinity | wirefilter -v {sock}:tap://{tap_b} "
                                          f"-d {spec}"]),
                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                       check=True)


def kill_inside(namespaces):
    """Kills whatever runs in each namespace."""
    for namespace in namespaces:
        pids = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True,
                              text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


@dataclass
class Port:
    namespace: str
    interface: str
    mac: str


class Switch:
    def __init__(self):
        # Interface names have at most 15 characters: "n" + 6 + 4 + "-" + 3.
        self.tag = unique_tag(6)
        self.namespace = f"nsw{self.tag}"
        self.bridge = f"b{self.tag}"
        self._count = itertools.count(1)
        self._namespaces = [self.namespace]
        self._folders = []
        ip("netns", "add", self.namespace)
        try:
            ip("-n", self.namespace, "link", "add", self.bridge, "type", "bridge")
            # Forward at once: no listening and learning delay on new ports.
            ip("-n", self.namespace, "link", "set", self.bridge, "type", "bridge",
                "forward_delay", "0")
            ip("-n", self.namespace, "link", "set", self.bridge, "up")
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
            ip("netns", "add", namespace)
            self._namespaces.append(namespace)
        mac_args = ["address", mac] if mac else []
        ip("-n", self.namespace, "link", "add", outer, "type", "veth", "peer", "name",
            inner, *mac_args, "netns", namespace)
        ip("-n", self.namespace, "link", "set", outer, "master", self.bridge, "up")
        ip("-n", namespace, "link", "set", inner, "up")
        address = subprocess.run(inside(namespace, ["cat", f"/sys/class/net/{inner}/address"]),
                                 check=True, capture_output=True, text=True).stdout.strip()
        return Port(namespace, inner, address.upper())

    def delay(self, port, spec="1+0.5"):
        """Delays every frame to and from `port` as vde's wirefilter does
        with `-d spec` (see wirefilter()): the port's switch end moves to a
        bridge of its own with tap A, and tap B joins the switch's bridge."""
        number = port.interface.rsplit("-", 1)[1]
        outer = f"p{self.tag}-{number}"
        tap_a, tap_b, bridge = (f"{c}{self.tag}-{number}" for c in "azd")
        ns = self.namespace
        for tap in (tap_a, tap_b):
            ip("-n", ns, "tuntap", "add", "dev", tap, "mode", "tap")
        ip("-n", ns, "link", "add", bridge, "type", "bridge", "forward_delay", "0")
        ip("-n", ns, "link", "set", outer, "nomaster")
        ip("-n", ns, "link", "set", outer, "master", bridge)
        ip("-n", ns, "link", "set", tap_a, "master", bridge, "up")
        ip("-n", ns, "link", "set", tap_b, "master", self.bridge, "up")
        ip("-n", ns, "link", "set", bridge, "up")
        folder = tempfile.mkdtemp(prefix="vde-delay.")
        self._folders.append(folder)
        wirefilter(ns, tap_a, tap_b, spec, folder)

    def popen(self, port, command, **options):
        return subprocess.Popen(inside(port.namespace, command), **options)

    def run(self, port, command, **options):
        return subprocess.run(inside(port.namespace, command), **options)

    def close(self):
        # Whatever still runs in the switch's namespaces (the delay's
        # processes, and the helpers a failed test left behind) ends here.
        kill_inside(self._namespaces)
        for folder in self._folders:
            shutil.rmtree(folder, ignore_errors=True)
        self._folders = []
        delete_namespaces(reversed(self._namespaces))
        self._namespaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
