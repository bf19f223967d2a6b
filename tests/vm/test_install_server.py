"""The installation server (build/host/installserver/install-server) on a
switch in network namespaces, with clients in namespaces of their own:
several netclients at once, each with its own file list and keep flag; a
scripted installer that repeats a request; a bad configuration."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import browser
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
    procs = []
    try:
        assert listener.stdout.readline() == "listening\n"
        for n, port in enumerate(clients):
            out = tmp_path / f"client{n}"
            (out / "drivers").mkdir(parents=True)
            (out / "files").mkdir()
            procs.append(switch.popen(
                port, [str(NETCLIENT), "-i", port.interface, "-d", str(out / "drivers"),
                       "-o", str(out / "files"), "-l", f"lab{n}",
                       "-t", str(int(vmharness.scaled(120)))],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        outputs = []
        for proc in procs:
            out, err = proc.communicate(timeout=vmharness.scaled(180))
            assert proc.returncode == 0, err + server.log()
            outputs.append(out.splitlines())
        listener.terminate()
        overheard = int(listener.communicate(timeout=30)[0])
    finally:
        # A failed assert leaves no listener or client behind.
        for proc in [listener, *procs]:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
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
# Large enough that the client is still fetching when a harm's helper, a
# Python process started a moment before on a loaded machine, joins in.
FLOOD_FILES = {"system.vrp": payload("flood-system", 16_000_000), "autorun.scr": b"echo hi\n",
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
    # The installer's requests go in frames to the server's card: a bridge
    # that learns no addresses floods them to every port, as a hub does, so
    # that the replayer sees them.
    subprocess.run(["ip", "-n", ctx.switch.namespace, "link", "set", ctx.switch.bridge, "type",
                    "bridge", "ageing_time", "0"], check=True)
    replayer = ctx.switch.port()
    ctx.helpers.append(ctx.switch.popen(
        replayer, ["/usr/bin/python3", str(CLIENT), "replay", replayer.interface,
                   str(vmharness.scaled(20)), "30"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    # A fixed pause let a slow start miss every request of the client's short run.
    assert ctx.helpers[-1].stdout.readline() == "listening\n", ctx.helpers[-1].stderr.read()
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
        if harm not in (_swap_link, _swap_fifo):
            # The server looks at the paths as an unprivileged user, below a
            # folder only root may search: that is no file replaced.
            assert "is no longer the file read" not in server.log(), server.log()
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


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + vmharness.scaled(seconds)
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, what()
        time.sleep(0.2)


def read_status(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def page_of(server, url, name):
    """The status page as headless Chromium in the server's namespace shows
    it; the screenshot goes into the tests' log folder."""
    vmharness.LOG_DIR.mkdir(parents=True, exist_ok=True)
    shot = vmharness.LOG_DIR / f"test_install_server.{name}.png"
    html = browser.load(url, shot, prefix=["ip", "netns", "exec", server.port.namespace],
                        timeout=vmharness.scaled(120))
    return browser.Document(html)


def test_the_status_of_a_run_in_the_file_the_table_and_the_page(switch, serve, tmp_path):
    """A scripted installer that stops inside its first file, then three
    netclients at once; the file of the third one's list was emptied while
    the server ran (the server serves the file it opened at the start, so
    removing it would harm no one). The status file ends with two installed (one under the
    operator's name) and the third failed for the file that could not be
    read; --status prints it as a table; the web page, loaded in Chromium
    during the run and after it, shows the same rows, with every text from
    the installers and the operator as text."""
    files = {"system.vrp": payload("system", 200_000), "gone.vrp": payload("gone", 9000),
             "autorun.scr": b"echo configured\n"}
    write_tree(tmp_path / "srv", files)
    macs = [f"52:54:00:{os.getpid() % 256:02x}:01:{n:02x}" for n in range(1, 5)]
    labels = ["<b>lab0</b>", "lab1", "lab2"]
    status_path = tmp_path / "status.json"
    server = serve(
        "interface @IFACE@\n"
        f"status-file {status_path}\n"
        "web 127.0.0.1:8080\n"
        "driver default srv/system.vrp\n"
        "file srv/system.vrp\nfile srv/autorun.scr\n"
        f"client {macs[1]}\n  name rack <B> & \"7\"\n"
        f"client {macs[2]}\n  file srv/system.vrp\n  file srv/gone.vrp\n")
    subprocess.run(["ip", "-n", server.port.namespace, "link", "set", "lo", "up"], check=True)
    url = "http://127.0.0.1:8080/"
    (tmp_path / "srv/gone.vrp").write_bytes(b"")

    stuck_port = switch.port(mac=macs[3])
    stuck = switch.popen(stuck_port, ["/usr/bin/python3", str(CLIENT), "stall",
                                      stuck_port.interface, "stuck", "2"],
                         stdout=subprocess.PIPE, text=True)
    assert stuck.stdout.readline() == "stalled\n", server.log()
    # The status hears of a file's last chunks within a second.
    wait_for(lambda: any(c["bytes_sent"] >= 2 * 4076
                         for c in (read_status(status_path) or {}).get("clients", [])),
             5, lambda: status_path.read_text())
    during = page_of(server, url, "during")
    assert list(during.rows) == [macs[3].upper()], during.rows
    row = during.rows[macs[3].upper()]
    assert row["cells"][2] == "stuck" and row["cells"][4] == "files"
    assert row["cells"][5] == "system.vrp"
    # Two chunks taken (and a few more sent ahead) of 200,000 bytes.
    [(value, top)] = row["bars"]
    assert 2 * 4076 <= value < top == 200_000, row["bars"]
    assert row["cells"][-1] == "installing"
    assert during.texts["totals"].startswith("1 routers: 0 installed, 0 failed, 1 installing")

    procs = []
    for mac, label in zip(macs, labels):
        port = switch.port(mac=mac)
        procs.append(switch.popen(
            port, [str(NETCLIENT), "-i", port.interface, "-l", label,
                   "-t", str(int(vmharness.scaled(120)))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for proc in procs[:2]:
        out, err = proc.communicate(timeout=vmharness.scaled(150))
        assert proc.returncode == 0, err + server.log()

    def clients():
        status = read_status(status_path)
        return status and {c["mac"]: c for c in status["clients"]}

    wait_for(lambda: (clients() or {}).get(macs[2].upper(), {}).get("result") == "failed",
             30, lambda: f"{status_path.read_text()}\n{server.log()}")
    wait_for(lambda: all(clients()[m.upper()]["result"] == "installed" for m in macs[:2]),
             10, lambda: status_path.read_text())
    status = read_status(status_path)
    by_mac = clients()
    first, named, failed, _ = (by_mac[m.upper()] for m in macs)
    assert status["totals"]["installed"] == 2 and status["totals"]["failed"] == 1, status
    assert status["server"]["interface"] == server.port.interface
    assert named["name"] == 'rack <B> & "7"' and first["name"] is None
    for client, label in zip((first, named), labels):
        assert client["label"] == label
        assert client["step"] == "ended" and client["reason"] == ""
        assert client["files_done"] == client["files_total"] == 2
        assert client["bytes_sent"] == client["bytes_total"] == 200_000 + 16
        assert client["file"]["name"] == "autorun.scr" and client["file"]["finished"]
    gone = (f"{tmp_path}/srv/gone.vrp changed since the configuration was read "
            "(9000 bytes then, 0 now)")
    assert failed["reason"] == gone
    assert failed["files_done"] == 1 and failed["bytes_sent"] == 200_000

    config = tmp_path / "server.conf"
    table = subprocess.run([str(SERVER), "--status", str(config)], capture_output=True,
                           text=True, timeout=30)
    assert table.returncode == 0, table.stderr
    rows = table.stdout.splitlines()
    assert rows[0].split()[:3] == ["CLIENT", "NAME", "LABEL"]
    assert any(row.startswith(f"{macs[1].upper()}  rack <B> & \"7\"") and "installed" in row
               for row in rows), table.stdout
    assert any(row.startswith(macs[2].upper()) and f"failed: {gone}" in row
               for row in rows), table.stdout
    assert rows[-1].startswith("4 clients: 2 installed, 1 failed, 1 installing"), table.stdout
    as_json = subprocess.run([str(SERVER), "--status", "--json", str(config)],
                             capture_output=True, text=True, timeout=30)
    assert json.loads(as_json.stdout)["totals"] == read_status(status_path)["totals"]

    after = page_of(server, url, "after")
    assert sorted(after.rows) == sorted(m.upper() for m in macs), after.rows
    shown_first, shown_named, shown_failed = (after.rows[m.upper()] for m in macs[:3])
    # Markup from an installer and from the operator shows as its characters.
    assert shown_first["cells"][2] == "<b>lab0</b>" and "b" not in after.tags_in_rows
    assert shown_named["cells"][1] == 'rack <B> & "7"'
    for row in (shown_first, shown_named):
        assert "installed" in row["class"].split()
        assert row["cells"][-1] == "installed" and row["cells"][7] == "2 of 2"
        assert row["bars"] == [(16, 16)]
    assert "failed" in shown_failed["class"].split()
    assert shown_failed["cells"][-1] == f"failed: {gone}"
    assert after.texts["totals"].startswith("4 routers: 2 installed, 1 failed, 1 installing")
    assert after.texts["title"] == (f"Installation server on {server.port.interface} "
                                    f"({server.port.mac})")
    # Under any other name than its address (a web site that points a name of
    # its own at it) the page is refused.
    for host, answer in (("127.0.0.1:8080", "200"), ("rebound.example:8080", "421")):
        asked = subprocess.run(
            ["ip", "netns", "exec", server.port.namespace, "/usr/bin/python3", "-c",
             "import http.client, sys; c = http.client.HTTPConnection('127.0.0.1', 8080); "
             "c.request('GET', '/status.json', headers={'Host': sys.argv[1]}); "
             "print(c.getresponse().status)", host],
            capture_output=True, text=True, timeout=30)
        assert asked.stdout.strip() == answer, (host, asked.stderr)
    stuck.terminate()
    procs[2].kill()
    for proc in (stuck, procs[2]):
        proc.communicate()


def test_netclient_asks_for_the_release_it_is_told_and_shows_server_texts_escaped(
        switch, serve, tmp_path):
    write_tree(tmp_path / "srv", {"drivers-x.vrp": payload("drivers-x", 5000),
                                  "system.vrp": payload("system", 5000)})
    serve("interface @IFACE@\n"
          "offer lab \x1b[2J three\\\n"
          "driver 9.9.9-other srv/drivers-x.vrp\n"
          "file srv/system.vrp\n")
    port = switch.port()
    done = switch.run(port, [str(NETCLIENT), "-i", port.interface, "-r", "9.9.9-other",
                             "-t", str(int(vmharness.scaled(60)))],
                      capture_output=True, text=True, timeout=vmharness.scaled(90))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "drivers drivers-x.vrp 5000" in lines
    assert "offer keep=0 lab \\x1B[2J three\\x5C" in lines, lines


@pytest.mark.parametrize("options, says", [
    ([], "while waiting for a server to offer drivers (DRVR)"),
    (["-n"], "while searching for the installation server (DSCV)"),
])
def test_netclient_says_where_it_timed_out(switch, options, says):
    port = switch.port()
    done = switch.run(port, [str(NETCLIENT), "-i", port.interface, "-t", "2", *options],
                      capture_output=True, text=True, timeout=30)
    assert done.returncode == 3
    assert done.stderr == f"netclient: timed out after 2 s {says}\n"


@pytest.fixture
def readable_folder():
    """A folder that the server's user (nobody) can read, as it must to read
    its configuration again."""
    folder = Path(tempfile.mkdtemp(prefix="install-server-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


def test_sighup_reloads_the_configuration_and_a_bad_one_keeps_the_old(switch, readable_folder):
    write_tree(readable_folder / "srv", {"old.vrp": payload("old", 5000),
                                         "new.vrp": payload("new", 7000)})
    (readable_folder / "srv").chmod(0o755)
    for name in ("old.vrp", "new.vrp"):
        (readable_folder / "srv" / name).chmod(0o644)
    config = readable_folder / "server.conf"
    config.write_text("interface @IFACE@\nfile srv/old.vrp\n")
    server = Server(switch, config, readable_folder / "server.log")
    port = switch.port()

    def fetch():
        done = switch.run(port, [str(NETCLIENT), "-i", port.interface, "-n",
                                 "-t", str(int(vmharness.scaled(60)))],
                          capture_output=True, text=True, timeout=vmharness.scaled(90))
        assert done.returncode == 0, done.stderr + server.log()
        return [line for line in done.stdout.splitlines() if line.startswith("file ")]

    def reload_with(text, says):
        config.write_text(text.replace("@IFACE@", server.port.interface))
        before = server.log().count("\n")
        server.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: says in "\n".join(server.log().splitlines()[before:]), 10, server.log)

    reload_with("interface @IFACE@\nfile srv/new.vrp\nkeep perhaps\n",
                f"SIGHUP: reloading the configuration failed, the old one stays: {config}:3: "
                "'keep' takes yes or no")
    assert fetch() == ["file old.vrp 5000 5000"]
    reload_with("interface @IFACE@\nfile srv/new.vrp\nunicast-frames yes\n",
                f"SIGHUP: configuration reloaded from {config}: 1 files; 'unicast-frames' changed, "
                "which takes a restart")
    assert fetch() == ["file new.vrp 7000 7000"]
    assert server.proc.poll() is None
    server.stop()


EXAMPLES = vmharness.REPO / "installserver/examples"
VRP_DIR = vmharness.REPO / "build/host/tools/vrp"


def sample_site(folder):
    """The sample configuration in `folder`, with the sample packages at the
    places it names and the development key as its trusted key."""
    packages = vmharness.REPO / "build/packages"
    for name in ("system", "netbase", "ppp", "dhcp"):
        write_tree(folder / "packages", {f"{name}.vrp": (packages / f"{name}.vrp").read_bytes()})
    drivers = (vmharness.REPO / "build/netinstall/disk-drivers.vrp").read_bytes()
    write_tree(folder / "drivers", {"drivers-6.1.0-28-686.vrp": drivers, "drivers.vrp": drivers})
    write_tree(folder / "scripts", {"autorun.scr": b"", "lab-router.scr": b""})
    write_tree(folder / "keys", {
        "delvarin.pub": (vmharness.REPO / "build/keys/delvarin-dev.pub").read_bytes()})
    config = folder / "lab.conf"
    config.write_text((EXAMPLES / "lab.conf").read_text())
    return config


def check(switch, port, config):
    environment = {**os.environ, "PATH": f"{VRP_DIR}:{os.environ['PATH']}"}
    done = switch.run(port, [str(SERVER), "--check", str(config)], capture_output=True,
                      text=True, timeout=60, env=environment)
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if line.startswith("warning: ")]


def test_the_sample_configuration_checks_and_check_warns_of_what_would_go_wrong(switch, tmp_path):
    config = sample_site(tmp_path)
    port = switch.port()
    # In the test's namespace there is no eth1: the sample is otherwise sound.
    assert check(switch, port, config) == [f"warning: {config}: interface eth1 is not there"]

    text = config.read_text().replace("interface eth1", f"interface {port.interface}")
    text = text.replace("driver default drivers/drivers.vrp\n", "")
    text = text.replace("file packages/netbase.vrp\n", "", 1)
    config.write_text(text)
    lines = text.splitlines()
    line_of = {name: lines.index(f"file packages/{name}.vrp") + 1 for name in ("ppp", "dhcp")}
    system = tmp_path / "packages/system.vrp"
    system.write_bytes(system.read_bytes()[:-100])
    subprocess.run(["ip", "-n", port.namespace, "link", "set", port.interface, "down"],
                   check=True)
    warnings = check(switch, port, config)
    assert warnings[:2] == [
        f"warning: {config}: interface {port.interface} is down",
        f"warning: {config}: no 'driver default': an installer running a kernel release "
        "other than 6.1.0-28-686 gets no driver package from this server"]
    assert warnings[2].startswith(f"warning: {config}:{line_of['ppp'] - 1}: vrp verify refuses "
                                  f"{system}: "), warnings
    assert warnings[3:] == [
        f"warning: {config}:{line_of[name]}: {name}.vrp ({name}) depends on netbase, which the "
        "file list does not hold" for name in ("ppp", "dhcp")], warnings


def test_the_systemd_unit_is_sound(tmp_path):
    unit = tmp_path / "install-server@lab.service"
    unit.write_text((EXAMPLES / "install-server@.service").read_text()
                    .replace("/usr/local/bin/install-server", str(SERVER)))
    done = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "", done.stderr


def _server_usage(pid):
    """(peak resident memory in KiB, open descriptors) of a process."""
    status = Path(f"/proc/{pid}/status").read_text()
    peak = int(next(line.split()[1] for line in status.splitlines()
                    if line.startswith("VmHWM:")))
    return peak, len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.parametrize("delay", [None, "1+0.5"], ids=["no delay", "1 ms +-0.5 ms"])
def test_sixty_four_clients_at_once_under_five_thousand_forged_addresses(switch, serve,
                                                                         tmp_path, delay):
    """64 netclients at once, each in a namespace of its own, with four file
    lists between them, while a forger broadcasts from 5,000 hardware
    addresses: every file arrives byte for byte, and the server's memory
    and descriptors stay bounded; also with 1 ms +-0.5 ms on the server's
    link each way (vde's wirefilter). A 65th client's file is emptied
    while the server runs: the status file ends with the 64 installed, under
    their names where they have one, that one failed for its file, and none
    of the forged addresses listed."""
    lists = {
        "base": {"system.vrp": payload("sys64", 700_000), "autorun.scr": b"echo base\n"},
        "ppp": {"ppp.vrp": payload("ppp64", 300_001), "dial.scr": b"echo dial\n",
                "system.vrp": payload("sys64", 700_000)},
        "lab": {"lab.vrp": payload("lab64", 4076 * 40), "empty.scr": b""},
        "big": {"big.vrp": payload("big64", 1_500_000)},
    }
    for name, files in lists.items():
        write_tree(tmp_path / name, files)
    write_tree(tmp_path / "drv", {"drivers.vrp": payload("drv64", 30_000)})
    prefix = f"52:54:{os.getpid() % 256:02x}:64"
    macs = [f"{prefix}:{n // 256:02x}:{n % 256:02x}" for n in range(64)]
    chosen = [list(lists)[n % len(lists)] for n in range(64)]
    sections = "".join(
        f"client {mac}\n  name router {n}\n" +
        "".join(f"  file {name}/{file}\n" for file in lists[name])
        for n, (mac, name) in enumerate(zip(macs, chosen)) if name != "base")
    spoilt_mac = f"{prefix}:01:00"
    write_tree(tmp_path / "spoilt", {"spoilt.vrp": payload("spoilt", 5000)})
    status_path = tmp_path / "status.json"
    server = serve("interface @IFACE@\ndriver default drv/drivers.vrp\n"
                   f"status-file {status_path}\n"
                   "file base/system.vrp\nfile base/autorun.scr\n" + sections +
                   f"client {spoilt_mac}\n  file base/autorun.scr\n  file spoilt/spoilt.vrp\n")
    (tmp_path / "spoilt/spoilt.vrp").write_bytes(b"")
    if delay:
        switch.delay(server.port, delay)
        time.sleep(0.5)
    ports = [switch.port(mac=mac) for mac in macs]
    forger = switch.port()
    forging = switch.popen(forger, ["/usr/bin/python3", str(CLIENT), "forge",
                                    forger.interface, "5000"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    procs = []
    for n, port in enumerate(ports):
        out = tmp_path / f"c{n}"
        (out / "d").mkdir(parents=True)
        (out / "f").mkdir()
        procs.append(switch.popen(
            port, [str(NETCLIENT), "-i", port.interface, "-d", str(out / "d"), "-o",
                   str(out / "f"), "-l", f"r{n}", "-t", str(int(vmharness.scaled(240)))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    spoilt_port = switch.port(mac=spoilt_mac)
    spoilt = switch.popen(spoilt_port, [str(NETCLIENT), "-i", spoilt_port.interface,
                                        "-t", str(int(vmharness.scaled(240)))],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak, descriptors = 0, 0
    while any(proc.poll() is None for proc in procs):
        usage = _server_usage(server.proc.pid)
        peak, descriptors = max(peak, usage[0]), max(descriptors, usage[1])
        time.sleep(0.1)
    forging.wait(timeout=vmharness.scaled(60))
    usage = _server_usage(server.proc.pid)
    peak, descriptors = max(peak, usage[0]), max(descriptors, usage[1])
    for n, proc in enumerate(procs):
        out, err = proc.communicate()
        assert proc.returncode == 0, (n, err, server.log()[-3000:])
        got = tmp_path / f"c{n}"
        files = lists[chosen[n]]
        assert sorted(p.name for p in (got / "f").iterdir()) == sorted(files), n
        for name, content in files.items():
            assert (got / "f" / name).read_bytes() == content, (n, name)
        assert (got / "d" / "drivers.vrp").read_bytes() == (tmp_path / "drv/drivers.vrp") \
            .read_bytes()
        assert out.splitlines()[-1] == "terminated"
    # A full table is logged once a second, and the clients may finish
    # within that second of the forger's last address.
    log = wait_for(lambda: "client table full (4096 clients): " in server.log() and server.log(),
                   10, lambda: server.log()[-3000:])
    for mac in macs:
        assert f"{mac.upper()} done: " in log, mac
    # Files are opened once (ten served files), as the status file is, and
    # clients hold none: the descriptors stay few (25, and two for each
    # thread: its epoll and its packet socket); 4,096 forged clients cost
    # little memory.
    threads = int(re.search(r"files, (\d+) threads?,", log).group(1))
    assert descriptors <= 25 + 2 * threads, (descriptors, threads)
    assert peak <= 96 * 1024, f"{peak} KiB"

    def settled():
        status = read_status(status_path)
        return status and status["totals"]["installed"] == 64 and \
            status["totals"]["failed"] == 1 and status["totals"]["clients"] == 65 and status
    status = wait_for(settled, 30, lambda: _unsettled(status_path))
    spoilt.kill()
    spoilt.communicate()
    by_mac = {client["mac"]: client for client in status["clients"]}
    for n, (mac, name) in enumerate(zip(macs, chosen)):
        client = by_mac[mac.upper()]
        assert client["result"] == "installed" and client["label"] == f"r{n}", client
        assert client["name"] == (None if name == "base" else f"router {n}"), client
        assert client["files_done"] == client["files_total"] == len(lists[name]), client
    assert by_mac[spoilt_mac.upper()]["reason"] == (
        f"{tmp_path}/spoilt/spoilt.vrp changed since the configuration was read "
        "(5000 bytes then, 0 now)"), by_mac[spoilt_mac.upper()]

def _unsettled(status_path):
    """The totals and the records not yet installed, for a failure's message."""
    status = read_status(status_path)
    if not status:
        return "no status file"
    return json.dumps({"totals": status["totals"],
                       "others": [client for client in status["clients"]
                                  if client["result"] != "installed"][:8]})


HOSTILE = Path(__file__).with_name("hostile_server.py")


def test_netclient_fails_when_the_server_stops_answering_at_a_header(switch, tmp_path):
    """A server that sends one file and then leaves the request for the next
    header unanswered: netclient does not take that for the end of the
    list, but fails (exit 1) with a line that counts the files that
    arrived."""
    data = payload("autorun", 5000)
    plan = tmp_path / "plan.json"
    plan.write_text(json.dumps({"unanswered_end": True, "files": [
        {"header": f"FILE\nautorun.scr\n{len(data)}\n", "data": data.hex()}]}))
    drivers = tmp_path / "drivers.vrp"
    drivers.write_bytes(b"")
    server_port, client_port = switch.port(), switch.port()
    # The scripted server broadcasts from a plain socket: its interface
    # needs an IPv4 address for that (netclient gives its own 0.0.0.0).
    switch.run(server_port, ["ip", "addr", "add", "10.77.0.1/24", "dev", server_port.interface],
               check=True)
    log = open(tmp_path / "hostile.log", "w")
    server = switch.popen(server_port, ["/usr/bin/python3", str(HOSTILE), server_port.interface,
                                        str(drivers), str(plan)],
                          stdout=log, stderr=subprocess.STDOUT)
    try:
        (tmp_path / "files").mkdir()
        result = switch.run(client_port, [str(NETCLIENT), "-i", client_port.interface, "-n",
                                          "-o", str(tmp_path / "files"),
                                          "-t", str(int(vmharness.scaled(120)))],
                            capture_output=True, text=True, timeout=vmharness.scaled(180))
    finally:
        server.kill()
        server.wait()
        log.close()
    assert result.returncode == 1, result.stderr
    assert result.stderr == "netclient: 1 file arrived, then the server stopped answering\n"
    assert f"file autorun.scr {len(data)} {len(data)}" in result.stdout.splitlines()
    assert "end of files" not in result.stdout
    assert (tmp_path / "files" / "autorun.scr").read_bytes() == data
