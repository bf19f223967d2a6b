"""Fixtures of the VM tests: `boot` starts machines through the harness and
names each transcript after its test; a failing test shows where its
transcript is and how it ended."""

import re

import pytest

import vmharness


def _log_name(nodeid):
    name = nodeid.split("::", 1)[-1] if "::" in nodeid else nodeid
    module = nodeid.split("::", 1)[0].rsplit("/", 1)[-1].removesuffix(".py")
    return re.sub(r"[^\w.\[\]-]+", "_", f"{module}.{name}")


def pytest_configure(config):
    # Each test process (every xdist worker too) mounts in a namespace of
    # its own; see vmharness.private_mounts.
    vmharness.private_mounts()
    config.addinivalue_line(
        "markers", "medium: the test's machines all start at power-on from a medium "
        "through the BIOS (boot=\"disk\", \"cdrom\" or \"network\"), never with -kernel")


@pytest.fixture
def boot(request):
    """A factory: boot(initramfs=None, **options) starts a machine and
    returns its vmharness.VM; options are those of vmharness.VM. Every
    machine is ended when the test ends; its transcript stays in
    build/vm-logs/<module>.<test>.log (-2, -3, ... for further machines),
    the kernel's own messages beside it (.kernel.log). A machine whose
    kernel panicked fails the test, whatever the test saw."""
    machines = []
    base = _log_name(request.node.nodeid)
    medium_only = request.node.get_closest_marker("medium") is not None

    def start(initramfs=None, **options):
        if medium_only and not vmharness.from_medium(options.get("boot", "kernel")):
            pytest.fail("a test marked medium started a machine with -kernel", pytrace=False)
        suffix = f"-{len(machines) + 1}" if machines else ""
        log = vmharness.LOG_DIR / f"{base}{suffix}.log"
        vm = vmharness.VM(initramfs=initramfs, log=log, **options)
        machines.append(vm)
        request.node.vm_logs = [p for m in machines for p in (m.log_path, m.kernel_log_path) if p]
        return vm

    yield start
    for vm in machines:
        vm.close()
    panics = [f"{vm.log_path}: {vm.panic_line()}" for vm in machines if vm.panic_line()]
    if panics:
        pytest.fail("the kernel panicked:\n" + "\n".join(panics), pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    logs = getattr(item, "vm_logs", [])
    if report.failed and logs:
        lines = []
        for path in logs:
            try:
                tail = path.read_text(errors="replace")[-3000:]
            except OSError:
                tail = "(no transcript)"
            lines.append(f"transcript: {path}\n{tail}")
        report.sections.append(("VM transcripts", "\n".join(lines)))
