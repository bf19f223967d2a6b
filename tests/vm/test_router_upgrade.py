"""The installed router upgrades a package in place with its own vrp.

A router installed from the sample packages (the system package carries
the static 32-bit vrp and the public key that signed the packages, in
/etc/vrp/trusted-keys) and a small agent of the administrator's own,
"monagent" 1.0, whose /etc/monagent/interval is a configuration file. The
router boots from its disk; over its serial console root edits the
interval and upgrades the agent to 1.1: the edited file stays, the new
version lies beside it as .vrp-new, the rest of the package is replaced.
An unsigned package is then refused by the root's own trusted keys, and
the agent stays as it was.
"""

import os
import shutil
from pathlib import Path

import pytest

import test_installed_system as installed
from test_installed_system import sample_packages  # noqa: F401 (a fixture)

REPO = installed.REPO


def signing_key():
    """The key pair the sample packages were signed with (./run build's
    development key unless DELVARIN_SIGNING_KEY names another)."""
    base = Path(os.environ.get("DELVARIN_SIGNING_KEY", REPO / "build" / "keys" / "delvarin-dev"))
    if not Path(f"{base}.sec").exists():
        pytest.fail(f"no signing key {base}.sec: run ./run build")
    return base


def agent(work, version, interval, key=None):
    """monagent VERSION: a program and its configuration file, signed with
    `key` when given."""
    tree = work / f"monagent-{version}"
    (tree / "etc/monagent").mkdir(parents=True)
    (tree / "usr/bin").mkdir(parents=True)
    (tree / "etc/monagent/interval").write_text(f"{interval}\n")
    (tree / "usr/bin/monagent").write_text(f"#!/bin/sh\necho monagent {version}\n")
    (tree / "usr/bin/monagent").chmod(0o755)
    meta = work / f"monagent-{version}.meta"
    meta.write_text(f"name: monagent\nversion: {version}\ndescription: Monitoring agent\n"
                    "depends: system\nconffiles: /etc/monagent/interval\n")
    out = work / f"monagent_{version}{'' if key else '_unsigned'}.vrp"
    installed.run([installed.vrp_tool(), "build", tree, meta, "-o", out, "--root-owner"])
    if key:
        installed.run([installed.vrp_tool(), "sign", out, "--key", f"{key}.sec"])
    shutil.rmtree(tree)
    return out


def last_line(output):
    return output.strip().splitlines()[-1].strip()


def test_router_upgrades_a_package_in_place(boot, tmp_path, sample_packages):
    key = signing_key()
    work = tmp_path / "agent"
    work.mkdir()
    first = agent(work, "1.0", 15, key)
    upgrade = agent(work, "1.1", 20, key)
    unsigned = agent(work, "1.2", 25)

    def bring_packages(root):
        # The trust the system package brought: its key refuses the rest
        # unless signed (vrp install on the host already went through it).
        assert (root / "etc/vrp/trusted-keys" / f"{key.name}.pub").read_text() == \
            Path(f"{key}.pub").read_text()
        for package in (upgrade, unsigned):
            shutil.copy(package, root / "root" / package.name)

    disk = installed.make_installed_disk(
        tmp_path, [sample_packages["system"], sample_packages["netbase"], first], prepare=bring_packages)
    installed.finish_installation(boot, disk, tmp_path)
    vm = installed.assert_boots_to_login(boot, disk)
    shell = lambda command: installed.shell(vm, command, timeout=120)

    assert "monagent 1.0" in shell("monagent")
    out = shell(f"echo 60 >/etc/monagent/interval; /usr/bin/vrp install /root/{upgrade.name} --root /;"
                " echo status=$?")
    assert "Upgraded monagent from 1.0 to 1.1" in out, out
    assert ("Kept /etc/monagent/interval (changed here); the new version is "
            "/etc/monagent/interval.vrp-new") in out, out
    assert "status=0" in out, out
    assert "monagent 1.1" in shell("monagent")
    assert last_line(shell("cat /etc/monagent/interval")) == "60"
    assert last_line(shell("cat /etc/monagent/interval.vrp-new")) == "20"

    out = shell(f"/usr/bin/vrp install /root/{unsigned.name} --root /; echo status=$?")
    assert ("not installed: not signed (/etc/vrp/trusted-keys holds the keys this root trusts; "
            "only --insecure installs it unchecked)") in out, out
    assert "status=1" in out, out
    assert "monagent 1.1" in shell("/usr/bin/vrp installed --root /")
    assert "monagent 1.1" in shell("monagent")
    assert last_line(shell("cat /etc/monagent/interval")) == "60"
    vm.send("poweroff\r")
    assert vm.wait_exit(120) == 0
