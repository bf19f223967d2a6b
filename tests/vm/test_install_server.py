"""The installation server (build/host/installserver/install-server) on a
switch in network namespaces, with clients in namespaces of their own:
several netclients at once, each with its own file list and keep flag; a
scripted installer that repeats a request; a bad configuration."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

import netns
import vmharness

SERVER = vmharness.REPO / "build/host/installserver/install-server"
CLIENT = Path(__file__).with_name("install_client.py")
NETCLIENT = vmharness.REPO / "build/host/netclient"


def write_tree(folder, files):
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        (folder / name).write_bytes(content)


@pytest.fixture
def switch():
    with netns.Switch() as sw:
        yield sw


class Server:
    """install-server in its own namespace on the switch; its log is kept."""

    def __init__(self, switch, config_path, log_path):
        self.port = switch.port()
        text = config_path.read_text().replace("@IFACE@", self.port.interface)
        config_path.write_text(text)
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = switch.popen(self.port, [str(SERVER), str(config_path)],
                                 stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + vmharness.scaled(10)
        while "serving on" not in self.log():
            assert self.proc.poll() is None, self.log()
            assert time.monotonic() < deadline, self.log()
            time.sleep(0.05)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self._log.close()


@pytest.fixture
def serve(switch, tmp_path):
    servers = []

    def start(config_text):
        config = tmp_path / "server.conf"
        config.write_text(config_text)
        server = Server(switch, config, tmp_path / "server.log")
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def payload(name, size):
    """Content that differs at every position and between files."""
    seed = name.encode()
    block = bytes((i * 31 + sum(seed)) % 251 for i in range(4096 * 3))
    return (block * (size // len(block) + 1))[:size]


@pytest.mark.parametrize("frames", ["no", "yes"])
def test_four_clients_at_once_get_their_own_files(switch, serve, tmp_path, frames):
    """Four netclients (the installer's protocol code on the host), each in
    a namespace of its own, run at once; with replies broadcast, and in
    frames to each client's card, which a bystander on the switch then
    never receives."""
    files = {
        "system.vrp": payload("system", 300_000),
        "ppp.vrp": payload("ppp", 4076 * 3),
        "autorun.scr": b"echo configured\n",
        "empty.scr": b"",
        "lab.vrp": payload("lab", 12345),
        "drivers-here.vrp": payload("drivers-here", 50_000),
        "drivers.vrp": payload("drivers", 20_000),
    }
    write_tree(tmp_path / "srv", files)
    macs = [f"52:54:00:{os.getpid() % 256:02x}:00:{n:02x}" for n in range(1, 5)]
    server = serve(
        "# four lab clients\n"
        "interface @IFACE@\n"
        f"unicast-frames {frames}\n"
        "offer lab three\n"
        # netclient asks for the host's kernel release
        f"driver {os.uname().release} srv/drivers-here.vrp\n"
        "driver default srv/drivers.vrp\n"
        "file srv/system.vrp\nfile srv/ppp.vrp\nfile srv/autorun.scr\n"
        f"client {macs[1]}\n  keep yes\n"
        f"client {macs[2]}\n  file srv/lab.vrp\n  file srv/empty.scr\n  file srv/autorun.scr\n"
        f"client {macs[3]}\n  keep yes\n  file srv/ppp.vrp\n")
    clients = [switch.port(mac=mac) for mac in macs]
    bystander = switch.port()
    listener = switch.popen(bystander, ["/usr/bin/python3", str(CLIENT), "overhear",
                                        bystander.interface, server.port.mac],
                            stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline() == "listening\n"
    procs = []
    for n, port in enumerate(clients):
        out = tmp_path / f"client{n}"
        (out / "drivers").mkdir(parents=True)
        (out / "files").mkdir()
        procs.append(switch.popen(
            port, [str(NETCLIENT), "-i", port.interface, "-d", str(out / "drivers"),
                   "-o", str(out / "files"), "-l", f"lab{n}", "-t", str(int(vmharness.scaled(120)))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    outputs = []
    for proc in procs:
        out, err = proc.communicate(timeout=vmharness.scaled(180))
        assert proc.returncode == 0, err + server.log()
        outputs.append(out.splitlines())
    listener.terminate()
    overheard = int(listener.communicate(timeout=30)[0])
    assert (overheard > 0) == (frames == "no"), overheard

    wanted = [
        ("0", ["system.vrp", "ppp.vrp", "autorun.scr"]),
        ("1", ["system.vrp", "ppp.vrp", "autorun.scr"]),
        ("0", ["lab.vrp", "empty.scr", "autorun.scr"]),
        ("1", ["ppp.vrp"]),
    ]
    log = server.log()
    for n, (lines, (keep, names)) in enumerate(zip(outputs, wanted)):
        got = tmp_path / f"client{n}"
        assert f"server {server.port.mac}" in lines
        assert f"offer keep={keep} lab three" in lines
        assert f"drivers drivers-here.vrp {len(files['drivers-here.vrp'])}" in lines
        assert (got / "drivers" / "drivers-here.vrp").read_bytes() == files["drivers-here.vrp"]
        assert [line for line in lines if line.startswith("file ")] == [
            f"file {name} {len(files[name])} {len(files[name])}" for name in names]
        assert sorted(p.name for p in (got / "files").iterdir()) == sorted(names)
        for name in names:
            assert (got / "files" / name).read_bytes() == files[name], (n, name)
        assert lines[-2:] == ["end of files", "terminated"]
        mac = clients[n].mac
        for event in ("found, asks for drivers", f"found: disk label 'lab{n}'",
                      f"file finished: {names[-1]}, {len(files[names[-1]])} bytes in",
                      f"done: {len(names)} of {len(names)} file"):
            assert f"{mac} {event}" in log, (mac, event, log)


def test_a_repeated_request_gets_the_same_reply(switch, serve, tmp_path):
    write_tree(tmp_path / "srv", {"system.vrp": payload("system", 10_000)})
    server = serve("interface @IFACE@\nsend-ahead 0\nfile srv/system.vrp\n")
    port = switch.port()
    done = switch.run(port, ["/usr/bin/python3", str(CLIENT), "repeat", port.interface],
                      capture_output=True, text=True, timeout=vmharness.scaled(60))
    assert done.returncode == 0, done.stderr + server.log()
    result = json.loads(done.stdout)
    first, second = result["answers"]
    assert len(first) == 1 and first == second, result
    reply = bytes.fromhex(first[0])
    request = bytes.fromhex(result["request"])
    # The reply to request seq s carries seq s + 1 and acknowledges s.
    assert reply[16:18] == (int.from_bytes(request[16:18], "little") + 1).to_bytes(2, "little")
    assert reply[18:20] == request[16:18]
    assert reply[20:] == b"FILE\nsystem.vrp\n10000\n"


@pytest.mark.parametrize("text, line, says", [
    ("interface eth0\nfile missing.vrp\n", 2, "cannot read"),
    ("interface eth0\n\nkeep perhaps\n", 3, "'keep' takes yes or no"),
    ("interface eth0\nclient 52:54:00:zz:00:01\n", 2, "needs a hardware address"),
])
def test_a_bad_configuration_gets_its_error(tmp_path, text, line, says):
    config = tmp_path / "bad.conf"
    config.write_text(text)
    done = subprocess.run([str(SERVER), str(config)], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 1
    assert done.stderr.startswith(f"install-server: {config}:{line}: "), done.stderr
    assert says in done.stderr
    assert done.stdout == ""


def test_an_interface_that_is_not_there_is_refused(switch, tmp_path):
    config = tmp_path / "server.conf"
    config.write_text("interface nosuch0\n")
    port = switch.port()
    done = switch.run(port, [str(SERVER), str(config)], capture_output=True, text=True,
                      timeout=30)
    assert done.returncode == 1
    assert "interface nosuch0: No such device" in done.stderr


# What anything on the segment can throw at a running server, one case a
# row: each must end in a line of the server's log (or, for a server that
# is refused, of its own error) while a real installer beside it gets every
# file byte for byte.
FLOOD_FILES = {"system.vrp": payload("flood-system", 600_000), "autorun.scr": b"echo hi\n",
               "drivers.vrp": payload("flood-drivers", 9_000)}
FLOOD_CONFIG = ("interface @IFACE@\ndriver default srv/drivers.vrp\n"
                "file srv/system.vrp\nfile srv/autorun.scr\n")


def _in_background(switch, port, *args):
    return switch.popen(port, ["/usr/bin/python3", str(CLIENT), *args, port.interface],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _swap_link(ctx):
    secret = ctx.tmp_path / "shadow"
    secret.write_text("root:$6$not-to-be-served:19000:0:99999:7:::\n")
    target = ctx.tmp_path / "srv/system.vrp"
    target.unlink()
    target.symlink_to(secret)
    return [f"{target} is no longer the file read with the configuration"]


def _swap_fifo(ctx):
    target = ctx.tmp_path / "srv/system.vrp"
    target.unlink()
    os.mkfifo(target)
    return [f"{target} is no longer the file read with the configuration"]


def _fill_table(ctx):
    forger = ctx.switch.port()
    ctx.helpers.append(ctx.switch.popen(
        forger, ["/usr/bin/python3", str(CLIENT), "forge", forger.interface, "5000"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    time.sleep(0.5)
    return ["client table full (4096 clients): "]


def _replay(ctx):
    replayer = ctx.switch.port()
    ctx.helpers.append(ctx.switch.popen(
        replayer, ["/usr/bin/python3", str(CLIENT), "replay", replayer.interface,
                   str(vmharness.scaled(20)), "30"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    time.sleep(0.3)
    return [" came again"]


def _second_server(ctx):
    config = ctx.tmp_path / "second.conf"
    config.write_text(FLOOD_CONFIG.replace("@IFACE@", ctx.server.port.interface))
    done = ctx.switch.run(ctx.server.port, [str(SERVER), str(config)], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 1, done.stdout + done.stderr
    ctx.refusals.append(done.stderr)
    return []


def _signals(ctx):
    for number in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE,
                   signal.SIGRTMIN, signal.SIGHUP):
        os.kill(ctx.server.proc.pid, number)
        time.sleep(0.05)
    return ["SIGUSR1 received: ignored", "SIGUSR2 received: ignored",
            "SIGALRM received: ignored", "SIGPIPE received: ignored",
            "SIGRTMIN+0 received: ignored", "SIGHUP"]


def _junk(ctx):
    sender = ctx.switch.port()
    done = ctx.switch.run(sender, ["/usr/bin/python3", str(CLIENT), "junk", sender.interface],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    # The first is logged at once, the rest within ten seconds.
    return ["ignored 1 datagram: 1 longer than a message can be",
            "1 not from port 5000", "1 not a message of the protocol"]


@pytest.mark.parametrize("harm", [_swap_link, _swap_fifo, _fill_table, _replay, _second_server,
                                  _signals, _junk],
                         ids=["symlink swapped in", "FIFO swapped in", "table full",
                              "replayed requests", "second server", "unknown signals",
                              "datagrams it cannot use"])
def test_the_server_stands_what_the_segment_throws_at_it(switch, serve, tmp_path, harm):
    write_tree(tmp_path / "srv", FLOOD_FILES)
    server = serve(FLOOD_CONFIG)

    class Context:
        pass
    ctx = Context()
    ctx.switch, ctx.server, ctx.tmp_path = switch, server, tmp_path
    ctx.helpers, ctx.refusals = [], []
    try:
        expected = harm(ctx)
        port = switch.port()
        out = tmp_path / "got"
        (out / "drivers").mkdir(parents=True)
        (out / "files").mkdir()
        done = switch.run(port, [str(NETCLIENT), "-i", port.interface, "-d", str(out / "drivers"),
                                 "-o", str(out / "files"), "-t", str(int(vmharness.scaled(120)))],
                          capture_output=True, text=True, timeout=vmharness.scaled(180))
        assert done.returncode == 0, done.stderr + server.log()
        for name in ("system.vrp", "autorun.scr"):
            assert (out / "files" / name).read_bytes() == FLOOD_FILES[name], name
        assert (out / "drivers" / "drivers.vrp").read_bytes() == FLOOD_FILES["drivers.vrp"]
        deadline = time.monotonic() + vmharness.scaled(15)
        while not all(line in server.log() for line in expected):
            assert time.monotonic() < deadline, (expected, server.log())
            time.sleep(0.2)
        assert server.proc.poll() is None, server.log()
        for refusal in ctx.refusals:
            assert "UDP port 5000 on " in refusal and "is taken: another install-server" \
                in refusal, refusal
    finally:
        for helper in ctx.helpers:
            helper.kill()
            helper.wait()


def test_an_interface_that_is_down_is_refused(switch, tmp_path):
    write_tree(tmp_path / "srv", FLOOD_FILES)
    port = switch.port()
    config = tmp_path / "down.conf"
    config.write_text(FLOOD_CONFIG.replace("@IFACE@", port.interface))
    subprocess.run(["ip", "-n", port.namespace, "link", "set", port.interface, "down"],
                   check=True)
    done = switch.run(port, [str(SERVER), str(config)], capture_output=True, text=True,
                      timeout=30)
    assert done.returncode == 1
    assert done.stderr == (f"install-server: interface {port.interface} is down: bring it up "
                           f"first (ip link set {port.interface} up)\n")
