"""The network installation benchmark (bench/netinstall/run runs it).

One file through our client (netclient) and our server (install-server)
over a veth pair between two namespaces, side by side with atftp fetching
the same file from tftpd-hpa at blksize 4076 on the same link, and with a
bare UDP ping-pong (the stop-and-wait bound); the same under loss each way
(nftables `numgen random mod 100 < N drop` on each side's input), with the
server's ways of answering; then 1, 16 and 64 clients at once on one
bridge, each in a namespace of its own: our server in its default mode
with netclients against tftpd-hpa with atftp clients at blksize 4076,
with total and per-client goodput, the slowest client's time against the
median, and the server's CPU time per MB (its control group's, so that
tftpd-hpa's children count); then the same with the server behind vde's
wirefilter (DELAY). Every client writes what it receives (netclient with
-o, atftp with -l), into SPOOL.

Settings (environment): SIZE_MIB (64), RUNS (3; medians), LOSS ("1 10"),
LOSS_MIB ("1:8 10:2": file size per loss), CLIENTS ("1 16 64"),
CLIENT_MIB (8: each client's file), AHEAD ("0 1 2": send-ahead settings
under loss), ONLY ("fleet": the clients at once only), DELAY ("1+0.5":
wirefilter's delay on the server's link, milliseconds + variation), SPOOL (/dev/shm),
BUILD_DIR (build/host), NETCLIENT (the client program).
"""

import math
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BUILD_DIR", TOP / "build/host"))
SERVER = BUILD / "installserver/install-server"
PINGPONG = BUILD / "bench/pingpong"
# Where the clients write what they receive: memory when there is /dev/shm,
# so that the disk is not what is measured.
SPOOL = os.environ.get("SPOOL", "/dev/shm" if os.path.isdir("/dev/shm") else None)
MIB = 1 << 20
CHUNK = 4076


def find_client():
    if os.environ.get("NETCLIENT"):
        return Path(os.environ["NETCLIENT"])
    for candidate in (BUILD / "netinstall/netclient", BUILD / "netclient"):
        if candidate.exists():
            return candidate
    sys.exit(f"bench/netinstall: no netclient in {BUILD} (set NETCLIENT)")


def sh(*args, check=True, **options):
    return subprocess.run(args, check=check, capture_output=True, text=True, **options)


class Net:
    """Namespaces with a name unique to the run; all removed on close."""

    def __init__(self):
        self.tag = f"{os.getpid() % 100000:05d}{secrets.token_hex(2)}"
        self.namespaces = []
        self.count = 0

    def namespace(self):
        self.count += 1
        name = f"bni{self.tag}-{self.count}"
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")
        return name

    def veth(self, left_ns, right_ns, right_mac=None):
        self.count += 1
        left, right = f"v{self.tag}a{self.count}", f"v{self.tag}b{self.count}"
        mac = ["address", right_mac] if right_mac else []
        sh("ip", "link", "add", left, "netns", left_ns, "type", "veth", "peer", "name", right,
           *mac, "netns", right_ns)
        sh("ip", "-n", left_ns, "link", "set", left, "up")
        sh("ip", "-n", right_ns, "link", "set", right, "up")
        return left, right

    def close(self):
        for name in reversed(self.namespaces):
            sh("ip", "netns", "pids", name, check=False)
            for pid in sh("ip", "netns", "pids", name, check=False).stdout.split():
                try:
                    os.kill(int(pid), 9)
                except ProcessLookupError:
                    pass
            sh("ip", "netns", "del", name, check=False)
        self.namespaces = []


def set_loss(namespace, percent):
    """Drops `percent` of the UDP datagrams arriving in the namespace."""
    sh("ip", "netns", "exec", namespace, "nft", "flush", "ruleset")
    if percent:
        rules = ("table inet bench {\n chain input {\n"
                 "  type filter hook input priority 0;\n"
                 f"  meta l4proto udp numgen random mod 100 < {percent} drop\n }}\n}}\n")
        subprocess.run(in_ns(namespace, "nft", "-f", "-"), input=rules, text=True, check=True)


def in_ns(namespace, *command):
    return ["ip", "netns", "exec", namespace, *command]


class OurServer:
    def __init__(self, namespace, interface, folder, files, ahead=1, copies=1, frames=None,
                 meter=None):
        """`frames` None: the default mode (frames to each card, broadcast
        for a client that keeps asking again)."""
        self.folder = folder
        config = folder / "server.conf"
        mode = "" if frames is None else f"unicast-frames {'yes' if frames else 'no'}\n"
        config.write_text(f"interface {interface}\nforget-after 60\n"
                          f"send-ahead {ahead}\nreply-copies {copies}\n" + mode +
                          "driver default drivers.vrp\n" +
                          "".join(f"file {name}\n" for name in files))
        self.log = folder / "server.log"
        self.log.write_text("")
        self.proc = subprocess.Popen(in_ns(namespace, str(SERVER), str(config)),
                                     stdout=open(self.log, "w"), stderr=subprocess.STDOUT,
                                     preexec_fn=meter.enter if meter else None)
        while "serving on" not in self.log.read_text():
            if self.proc.poll() is not None:
                sys.exit("install-server ended: " + self.log.read_text())
            time.sleep(0.02)

    def finished(self):
        """(client MAC, file name, bytes, seconds, end time, repeated
        requests) of every file finished, the end time in seconds of the
        day (UTC)."""
        pattern = re.compile(r"^\S+ (\d+):(\d+):([\d.]+) (\S+) file finished: (\S+), "
                             r"(\d+) bytes in ([\d.]+) s.*?(?:, (\d+) requests? came again)?$")
        found = []
        for line in self.log.read_text().splitlines():
            m = pattern.search(line)
            if m:
                end = int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3])
                found.append((m[4], m[5], int(m[6]), float(m[7]), end, int(m[8] or 0)))
        return found

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def wait_all(procs, what):
    """Waits for every process; [(seconds from `start` to its end, user+system
    CPU seconds)] in the order given. Each proc carries .start."""
    results = {}
    while len(results) < len(procs):
        pid, status, usage = os.wait4(-1, 0)
        end = time.monotonic()
        for n, proc in enumerate(procs):
            if proc.pid == pid:
                proc.returncode = os.waitstatus_to_exitcode(status)
                results[n] = (end - proc.start, usage.ru_utime + usage.ru_stime)
    for n, proc in enumerate(procs):
        if proc.returncode != 0:
            sys.exit(f"{what} failed ({proc.returncode}): {proc.stderr.read().decode()}")
    return [results[n] for n in range(len(procs))]


def run_clients(client, namespaces_interfaces, timeout, outputs):
    """Starts one netclient per (namespace, interface) at once, each writing
    what it receives into its folder of `outputs`, as atftp does; returns
    [(seconds to its end, CPU seconds)] and the wall time."""
    start = time.monotonic()
    procs = []
    for (ns, interface), out in zip(namespaces_interfaces, outputs):
        out.mkdir(parents=True, exist_ok=True)
        proc = subprocess.Popen(in_ns(ns, str(client), "-i", interface, "-t", str(timeout),
                                      "-d", str(out), "-o", str(out)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.start = time.monotonic()
        procs.append(proc)
    results = wait_all(procs, "netclient")
    # A session whose frames to the server's card got no answer says so.
    run_clients.broadcasting = sum(b"requests broadcast" in proc.stdout.read() for proc in procs)
    return results, time.monotonic() - start


class Pair:
    """Two namespaces on one veth pair, with IPv4 addresses for TFTP."""

    def __init__(self, net):
        self.server_ns, self.client_ns = net.namespace(), net.namespace()
        self.server_if, self.client_if = net.veth(self.server_ns, self.client_ns)
        sh("ip", "-n", self.server_ns, "addr", "add", "10.231.0.1/24", "dev", self.server_if)
        sh("ip", "-n", self.client_ns, "addr", "add", "10.231.0.2/24", "dev", self.client_if)

    def loss(self, percent):
        set_loss(self.server_ns, percent)
        set_loss(self.client_ns, percent)


def ours(pair, client, folder, name, size, ahead=1, copies=1):
    server = OurServer(pair.server_ns, pair.server_if, folder, [name], ahead, copies)
    try:
        run_clients(client, [(pair.client_ns, pair.client_if)], 3600, [folder / "got"])
    finally:
        server.stop()
    (_, _, got, seconds, _, repeats), = [f for f in server.finished() if f[1] == name]
    assert got == size
    ours.repeats = repeats
    return size / seconds


def tftp(pair, folder, name, size):
    tftpd = subprocess.Popen(in_ns(pair.server_ns, "in.tftpd", "--foreground", "--listen",
                                   "--address", "10.231.0.1:69", "--blocksize", "4076",
                                   "--secure", str(folder)),
                             stderr=subprocess.DEVNULL)
    time.sleep(0.2)
    try:
        out = folder / "tftp.out"
        start = time.monotonic()
        done = sh(*in_ns(pair.client_ns, "atftp", "--tftp-timeout", "1", "--option",
                         "blksize 4076", "--get", "-r", name, "-l", str(out), "10.231.0.1"),
                  check=False, timeout=3600)
        seconds = time.monotonic() - start
        got = out.stat().st_size if out.exists() else 0
        if out.exists():
            out.unlink()
        if done.returncode != 0 or got != size:
            # atftp gives up after too many timeouts: no goodput to show.
            tftp.failure = (f"failed after {seconds:.0f} s with {got} of {size} bytes "
                            f"(exit {done.returncode})")
            return None
    finally:
        tftpd.kill()
        tftpd.wait()
    tftp.failure = None
    return size / seconds


def bound(pair, size, ping_bytes):
    echo = subprocess.Popen(in_ns(pair.server_ns, str(PINGPONG), "echo", pair.server_if))
    time.sleep(0.1)
    try:
        trips = math.ceil(size / CHUNK)
        out = sh(*in_ns(pair.client_ns, str(PINGPONG), "ping", pair.client_if, str(trips),
                        str(ping_bytes), "4096")).stdout.split()
    finally:
        echo.kill()
        echo.wait()
    return size / float(out[1])


def mbs(rate):
    return f"{rate / 1e6:7.1f}"


def kbs(rate):
    return f"{rate / 1e3:9.1f}"


def make_file(path, size):
    with open(path, "wb") as f:
        block = os.urandom(MIB)
        for _ in range(size // MIB):
            f.write(block)
        f.write(block[:size % MIB])
    path.chmod(0o644)


def main():
    client = find_client()
    size = int(os.environ.get("SIZE_MIB", "64")) * MIB
    runs = int(os.environ.get("RUNS", "3"))
    losses = [int(x) for x in os.environ.get("LOSS", "1 10").split()]
    loss_sizes = dict(tuple(map(int, item.split(":")))
                      for item in os.environ.get("LOSS_MIB", "1:8 10:2").split())
    aheads = [int(x) for x in os.environ.get("AHEAD", "0 1 2").split()]
    counts = [int(x) for x in os.environ.get("CLIENTS", "1 16 64").split()]
    client_size = int(os.environ.get("CLIENT_MIB", "8")) * MIB
    only_fleet = os.environ.get("ONLY", "") == "fleet"
    delay = os.environ.get("DELAY", "1+0.5")

    folder = Path(tempfile.mkdtemp(prefix="netinstall-bench."))
    folder.chmod(0o755)
    net = Net()
    try:
        (folder / "drivers.vrp").write_bytes(b"drivers")
        if not only_fleet:
            one_link(net, client, folder, size, runs, losses, loss_sizes, aheads)
        make_file(folder / "client.vrp", client_size)
        print(f"== clients at once on one bridge, {client_size // MIB} MiB each, every "
              f"client writing what it receives (times from each client's start to its "
              f"end) ==")
        for count in counts:
            show_fleet(count, client_size, fleet(net, client, folder, count, client_size))
        print(f"== the same with {delay} ms on the server's link (vde's wirefilter -d "
              f"{delay}) ==")
        for count in counts:
            show_fleet(count, client_size,
                       fleet(net, client, folder, count, client_size, delay))
    finally:
        net.close()
        shutil.rmtree(folder, ignore_errors=True)


def one_link(net, client, folder, size, runs, losses, loss_sizes, aheads):
    """One file over a veth pair: ours against atftp and the bound, then
    under loss."""
    make_file(folder / "big.vrp", size)
    pair = Pair(net)

    print(f"== one {size // MIB} MiB file over a veth pair, no loss "
          f"(MB/s, median of {runs}) ==")
    rows = {"ours (send-ahead 0)": [], "ours (send-ahead 2)": [], "atftp / tftpd-hpa": [],
            "ping-pong 4096/4096": [], "ping-pong 24/4096": []}
    for _ in range(runs):
        rows["ours (send-ahead 0)"].append(ours(pair, client, folder, "big.vrp", size, 0))
        rows["ours (send-ahead 2)"].append(ours(pair, client, folder, "big.vrp", size, 2))
        rows["atftp / tftpd-hpa"].append(tftp(pair, folder, "big.vrp", size) or 0)
        rows["ping-pong 4096/4096"].append(bound(pair, size, 4096))
        rows["ping-pong 24/4096"].append(bound(pair, size, 24))
    medians = {k: statistics.median(v) for k, v in rows.items()}
    for k, v in medians.items():
        print(f"  {k:24} {mbs(v)}   (runs: {' '.join(mbs(x).strip() for x in rows[k])})")
    for k in ("ours (send-ahead 0)", "ours (send-ahead 2)"):
        print(f"  {k}: {medians[k] / medians['atftp / tftpd-hpa']:.2f}x atftp, "
              f"{100 * medians[k] / medians['ping-pong 4096/4096']:.0f}% of the "
              f"4096/4096 bound, "
              f"{100 * medians[k] / medians['ping-pong 24/4096']:.0f}% of the 24/4096 bound")

    for percent in losses:
        lsize = loss_sizes.get(percent, 1) * MIB
        name = f"loss{percent}.vrp"
        make_file(folder / name, lsize)
        pair.loss(percent)
        print(f"== {percent}% loss each way, one {lsize // MIB} MiB file ==")
        for ahead, copies in [(a, 1) for a in aheads] + [(2, 2)]:
            rate = ours(pair, client, folder, name, lsize, ahead, copies)
            label = f"ours (send-ahead {ahead}{', reply-copies 2' if copies > 1 else ''})"
            print(f"  {label:36} {kbs(rate)} KB/s  ({ours.repeats} requests repeated, "
                  f"{math.ceil(lsize / CHUNK)} chunks)", flush=True)
        rate = tftp(pair, folder, name, lsize)
        shown = f"{kbs(rate)} KB/s" if rate else tftp.failure
        print(f"  {'atftp / tftpd-hpa':36} {shown}", flush=True)
        pair.loss(0)


class CpuMeter:
    """CPU time of a server with every thread and child process it makes
    (tftpd-hpa forks one per client): a cpuacct control group that the
    server enters before it starts."""

    ROOT = Path("/sys/fs/cgroup/cpuacct")

    def __init__(self, tag):
        self.group = self.ROOT / f"netinstall-bench-{tag}"
        self.group.mkdir()

    def enter(self):
        (self.group / "cgroup.procs").write_text(str(os.getpid()))

    def seconds(self):
        return int((self.group / "cpuacct.usage").read_text()) / 1e9

    def close(self):
        for _ in range(50):
            try:
                self.group.rmdir()
                return
            except OSError:
                time.sleep(0.1)


def stop_counting(proc, meter):
    """Ends a server and returns its CPU seconds."""
    proc.terminate()
    proc.wait()
    seconds = meter.seconds()
    meter.close()
    return seconds


def delay_link(namespace, outer, bridge, spec, tag):
    """Moves `outer` (on `bridge`, in `namespace`) behind vde's wirefilter
    with `-d spec`: onto a bridge of its own with tap A, vde_switch on A,
    wirefilter between that switch and tap B on `bridge`."""
    tap_a, tap_b, own = f"ta{tag}", f"tb{tag}", f"bd{tag}"
    for tap in (tap_a, tap_b):
        sh("ip", "-n", namespace, "tuntap", "add", "dev", tap, "mode", "tap")
    sh("ip", "-n", namespace, "link", "add", own, "type", "bridge", "forward_delay", "0")
    sh("ip", "-n", namespace, "link", "set", outer, "nomaster")
    sh("ip", "-n", namespace, "link", "set", outer, "master", own)
    sh("ip", "-n", namespace, "link", "set", tap_a, "master", own, "up")
    sh("ip", "-n", namespace, "link", "set", tap_b, "master", bridge, "up")
    sh("ip", "-n", namespace, "link", "set", own, "up")
    folder = tempfile.mkdtemp(prefix="netinstall-vde.")
    sock = os.path.join(folder, "switch")
    with open(os.path.join(folder, "log"), "wb") as log:
        subprocess.run(in_ns(namespace, "vde_switch", "--daemon", "--hub", "--tap", tap_a,
                             "--sock", sock), stdin=subprocess.DEVNULL, stdout=log,
                       stderr=subprocess.STDOUT, check=True)
        subprocess.run(in_ns(namespace, "setsid", "-f", "sh", "-c",
                             f"sleep infinity | wirefilter -v {sock}:tap://{tap_b} -d {spec}"),
                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                       check=True)
    time.sleep(0.5)
    return folder


def fleet(net, client, folder, count, size, delay=None):
    """`count` clients at once on one bridge, each in a namespace of its
    own, fetching one file of `size` bytes: our server in its default mode
    with netclients, then tftpd-hpa with atftp clients (blksize 4076), on
    the same bridge. With `delay` (wirefilter's -d, as "1+0.5") the server
    sits behind vde's wirefilter. Every client writes what it receives.
    Returns the rows: contender, [seconds each client took], wall seconds,
    server CPU."""
    switch_ns = net.namespace()
    bridge = f"br{net.tag}{net.count}"
    sh("ip", "-n", switch_ns, "link", "add", bridge, "type", "bridge", "forward_delay", "0")
    sh("ip", "-n", switch_ns, "link", "set", bridge, "up")
    server_ns = net.namespace()
    outer, server_if = net.veth(switch_ns, server_ns)
    sh("ip", "-n", switch_ns, "link", "set", outer, "master", bridge)
    sh("ip", "-n", server_ns, "addr", "add", "10.77.0.1/16", "dev", server_if)
    vde = delay_link(switch_ns, outer, bridge, delay, f"{net.tag}{count}") if delay else None
    ends = []
    for n in range(count):
        ns = net.namespace()
        outer, inner = net.veth(switch_ns, ns)
        sh("ip", "-n", switch_ns, "link", "set", outer, "master", bridge)
        host = n + 2
        sh("ip", "-n", ns, "addr", "add", f"10.77.{host // 256}.{host % 256}/16", "dev", inner)
        ends.append((ns, inner))
    spool = Path(tempfile.mkdtemp(prefix="netinstall-fleet.", dir=SPOOL))
    rows = []
    try:
        meter = CpuMeter(f"{net.tag}-{count}-ours")
        server = OurServer(server_ns, server_if, folder, ["client.vrp"], ahead=2, frames=None,
                           meter=meter)
        outputs = [spool / f"ours{n}" for n in range(count)]
        try:
            results, wall = run_clients(client, ends, 3600, outputs)
        finally:
            cpu = stop_counting(server.proc, meter)
        for out in outputs:
            assert (out / "client.vrp").stat().st_size == size, out
        log = server.log.read_text()
        shutil.copy(server.log, f"/tmp/netinstall-fleet-{count}.log")
        switched = log.count("its replies are broadcast from now on")
        repeats = sum(int(m) for m in re.findall(r" done: .*?, (\d+) requests? came again", log))
        if switched or repeats or run_clients.broadcasting:
            print(f"  ({count} clients: {repeats} requests came again, {switched} clients "
                  f"switched to broadcast replies, {run_clients.broadcasting} sending their "
                  f"requests as broadcasts)", flush=True)
        rows.append(("ours (default mode)", [r[0] for r in results], wall, cpu))
        shutil.rmtree(spool)
        spool.mkdir()

        meter = CpuMeter(f"{net.tag}-{count}-tftpd")
        tftpd = subprocess.Popen(in_ns(server_ns, "in.tftpd", "--foreground", "--listen",
                                       "--address", "10.77.0.1:69", "--blocksize", "4076",
                                       "--secure", str(folder)),
                                 stderr=subprocess.DEVNULL, preexec_fn=meter.enter)
        time.sleep(0.3)
        start = time.monotonic()
        procs = []
        try:
            for n, (ns, _) in enumerate(ends):
                proc = subprocess.Popen(in_ns(ns, "atftp", "--tftp-timeout", "1", "--option",
                                              "blksize 4076", "--get", "-r", "client.vrp",
                                              "-l", str(spool / f"atftp{n}"), "10.77.0.1"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                proc.start = time.monotonic()
                procs.append(proc)
            results = wait_all(procs, "atftp")
            wall = time.monotonic() - start
        finally:
            cpu = stop_counting(tftpd, meter)
        for n in range(count):
            assert (spool / f"atftp{n}").stat().st_size == size, n
        rows.append(("atftp / tftpd-hpa", [r[0] for r in results], wall, cpu))
    finally:
        shutil.rmtree(spool, ignore_errors=True)
        # vde's processes run in the switch's namespace, ours alone.
        for pid in sh("ip", "netns", "pids", switch_ns, check=False).stdout.split():
            try:
                os.kill(int(pid), 9)
            except ProcessLookupError:
                pass
        if vde:
            shutil.rmtree(vde, ignore_errors=True)
        for ns in [ns for ns, _ in ends] + [server_ns, switch_ns]:
            sh("ip", "netns", "del", ns)
            net.namespaces.remove(ns)
    return rows


def show_fleet(count, size, rows):
    totals = {}
    for name, times, wall, cpu in rows:
        median = statistics.median(times)
        total = count * size / wall
        totals[name] = total
        print(f"  {count:2} client(s) {name:22} total {mbs(total)} MB/s, per client "
              f"{mbs(size / median)} MB/s median, {mbs(size / max(times))} slowest; slowest "
              f"client {max(times):6.2f} s = {max(times) / median:.2f}x the median; server CPU "
              f"{1000 * cpu / (count * size / 1e6):6.2f} ms/MB", flush=True)
    ours, theirs = totals["ours (default mode)"], totals["atftp / tftpd-hpa"]
    print(f"  {count:2} client(s): ours {ours / theirs:.2f}x tftpd-hpa's total goodput",
          flush=True)


if __name__ == "__main__":
    main()
