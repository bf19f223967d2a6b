"""The installation server (build/host/installserver/install-server) on a
switch in network namespaces, with scripted installers in namespaces of
their own: several at once, each with its own file list and keep flag; a
repeated request; a bad configuration."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

import netns
import vmharness

SERVER = vmharness.REPO / "build/host/installserver/install-server"
CLIENT = Path(__file__).with_name("install_client.py")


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


def test_four_clients_at_once_get_their_own_files(switch, serve, tmp_path):
    files = {
        "system.vrp": payload("system", 300_000),
        "ppp.vrp": payload("ppp", 4076 * 3),
        "autorun.scr": b"echo configured\n",
        "empty.scr": b"",
        "lab.vrp": payload("lab", 12345),
        "drivers-686.vrp": payload("drivers-686", 50_000),
        "drivers.vrp": payload("drivers", 20_000),
    }
    write_tree(tmp_path / "srv", files)
    macs = [f"52:54:00:{os.getpid() % 256:02x}:00:{n:02x}" for n in range(1, 5)]
    server = serve(
        "# four lab clients\n"
        "interface @IFACE@\n"
        "offer lab three\n"
        "driver 6.1.0-28-686 srv/drivers-686.vrp\n"
        "driver default srv/drivers.vrp\n"
        "file srv/system.vrp\nfile srv/ppp.vrp\nfile srv/autorun.scr\n"
        f"client {macs[1]}\n  keep yes\n"
        f"client {macs[2]}\n  file srv/lab.vrp\n  file srv/empty.scr\n  file srv/autorun.scr\n"
        f"client {macs[3]}\n  keep yes\n  file srv/ppp.vrp\n")
    clients = [switch.port(mac=mac) for mac in macs]
    releases = ["6.1.0-28-686", "5.10.0-30-686", "6.1.0-28-686", "6.1.0-29-686"]
    procs = [switch.popen(port, ["/usr/bin/python3", str(CLIENT), "session", port.interface,
                                 str(tmp_path / f"client{n}"), "--release", releases[n]],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for n, port in enumerate(clients)]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=vmharness.scaled(120))
        assert proc.returncode == 0, err + server.log()
        results.append(json.loads(out))

    wanted = [
        (False, ["system.vrp", "ppp.vrp", "autorun.scr"], "drivers-686.vrp"),
        (True, ["system.vrp", "ppp.vrp", "autorun.scr"], "drivers.vrp"),
        (False, ["lab.vrp", "empty.scr", "autorun.scr"], "drivers-686.vrp"),
        (True, ["ppp.vrp"], "drivers.vrp"),
    ]
    log = server.log()
    for n, (result, (keep, names, driver)) in enumerate(zip(results, wanted)):
        got = tmp_path / f"client{n}"
        assert result["server"] == server.port.mac
        assert (result["offer"], result["keep"]) == ("lab three", keep)
        assert result["driver"] == driver
        assert (got / "drivers" / driver).read_bytes() == files[driver]
        assert result["files"] == [[name, len(files[name])] for name in names]
        for name in names:
            assert (got / "files" / name).read_bytes() == files[name], (n, name)
        assert not result["end_of_list"].startswith("FILE")
        assert result["term"].startswith("TERM")
        mac = clients[n].mac
        for event in ("found, asks for drivers", "found: disk label 'delvarin'",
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
