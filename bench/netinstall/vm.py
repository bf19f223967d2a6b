"""The whole network installation in the VM against the CD-ROM installation
of the same packages in the same VM (bench/netinstall/run runs it after the
host part; VM_RUNS=0 leaves it out).

Both machines are alike: Debian's 32-bit kernel in qemu-system-i386
(software emulation, 256 MiB, one CPU), a blank 512 MiB disk, the CD of
the sample packages without "drivers" in the CD drive, and one e1000 card
on a tap device in a namespace of its own, where our installation server
(build/host/installserver/install-server, its default settings) serves the
same packages, in the order in which the CD installation installed them,
and the driver package (build/netinstall/disk-drivers.vrp). The images
differ only as the two flows need: /TYPE "cdrom" with the disk drivers in
the image, or "net" with the card drivers alone (the disk drivers come as
the driver package). Each run is timed as a whole qemu process, from its
start to its end (the installer reboots), and by the moments at which the
console shows each step, with qemu's CPU seconds at each (a machine that
waits costs qemu nothing); the CD's menu and questions are answered as
soon as they show. Rounds alternate the two; the figures are medians.

Settings (environment): VM_RUNS (3), VM_PACKAGES (names, default every
sample package but "drivers"), VM_SERVER_EXTRA (configuration lines added
to the server's, e.g. "send-ahead 0"), VM_DELAY (wirefilter's -d between
the card and the server, e.g. "1+0.5"; none by default), VM_NIC (qemu's
card model, e1000), VM_LABEL (a name in the logs' names), VM_ONLY ("net":
the network installation alone, the packages in the order given),
DELVARIN_PACKAGES (build/packages).
"""

import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "vm"))
import vmharness  # noqa: E402
from netlab import NetLab  # noqa: E402
from vmharness import Drive  # noqa: E402

PACKAGE_DIR = Path(os.environ.get("DELVARIN_PACKAGES", TOP / "build" / "packages"))
DISK_BYTES = 512 * 1024 * 1024
TIMEOUT = 900
# The steps, each from the mark before it; both flows print these lines.
# (Up to the disk preparation the flows differ: the CD's finds its drive
# before its welcome screen, the network's after the driver package.)
STEPS = [
    ("up to the disk", "partition"),
    ("disk preparation", "formatted"),
    ("packages", "packages done"),
    ("post-install", "installed"),
    ("reboot", "exit"),
]

# The network flow's own steps up to the disk preparation, shown apart.
NET_MARKS = [
    ("waiting", "Waiting for drivers..."),
    ("retrieving", "Retrieving drivers..."),
    ("drivers in", "Installed disk-drivers-"),
    ("drive found", "Found harddrive as"),
    ("searching", "Waiting for installation server..."),
    ("server found", "Found server at"),
]


class Clock:
    """The host's clock when the console showed each awaited text."""

    def __init__(self, vm, start):
        self.vm = vm
        self.start = start
        self.marks = {}
        # qemu's CPU seconds at each mark: where the machine was busy and
        # where it waited (a halted CPU costs qemu nothing).
        self.cpu = {}

    def at(self, name, pattern, timeout=TIMEOUT):
        match = self.vm.expect(pattern, timeout=timeout)
        self.marks[name] = time.monotonic() - self.start
        self.cpu[name] = cpu_seconds(self.vm.proc.pid)
        return match


def cpu_seconds(pid):
    """User and system CPU seconds of a process and its threads so far."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def blank_disk(work):
    disk = work / "disk.img"
    if disk.exists():
        disk.unlink()
    with open(disk, "wb") as f:
        f.truncate(DISK_BYTES)
    return disk


def machine(image, work, cd, lab, log):
    start = time.monotonic()
    vm = vmharness.VM(initramfs=image, log=log,
                      drives=[Drive(blank_disk(work), bus="ide", slot=0),
                              Drive(cd, bus="ide", slot=2, cdrom=True)],
                      **lab.vm_options(model=os.environ.get("VM_NIC", "e1000")))
    clock = Clock(vm, start)
    clock.cpu["start"] = 0.0
    return vm, clock


def finish(vm, clock, before):
    """Waits for qemu's end: the whole process's time and CPU seconds."""
    vm.wait_exit(120)
    clock.marks["exit"] = time.monotonic() - clock.start
    clock.cpu["exit"] = children_cpu() - before


def children_cpu():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def packages_and_end(vm, clock, count):
    """From "Creating partition..." to the end of qemu; the names in the
    order in which they were installed."""
    clock.at("partition", "Creating partition...")
    vm.expect("Formatting disk...")
    clock.at("formatted", re.compile(r"\.*\n"))
    order = [clock.at("packages done", re.compile(r"^Installed (\S+)-[^-\s]+\n", re.M)).group(1)
             for _ in range(count)]
    clock.at("installed", "\nSoftware installed.\n")
    return order


def check(vm, order, names, log):
    refused = re.findall(r"^(?:FATAL )?ERROR: .*$", vm.output, re.M)
    if refused or sorted(order) != sorted(names):
        raise SystemExit(f"the installation went wrong ({refused or order}); see {log}")


def cd_round(image, work, cd, lab, names, log):
    before = children_cpu()
    vm, clock = machine(image, work, cd, lab, log)
    try:
        vm.expect("system (depends on", timeout=TIMEOUT)
        vm.send("a")
        vm.expect(f"[X] {names[-1]}")
        vm.send("i")
        vm.expect("keep old configuration?")
        vm.send("n")
        vm.expect("Continue? [y/n]:")
        vm.send("y")
        order = packages_and_end(vm, clock, len(names))
        vm.expect("Press ENTER to reboot")
        vm.send("\r")
        finish(vm, clock, before)
        check(vm, order, names, log)
        return clock, order
    finally:
        vm.close()


def net_round(image, work, cd, lab, names, log):
    before = children_cpu()
    vm, clock = machine(image, work, cd, lab, log)
    try:
        clock.at("welcome", "Welcome to Delvarin Router Software")
        for name, text in NET_MARKS:
            clock.at(name, text)
        order = packages_and_end(vm, clock, len(names))
        # The server's "TERM" ends the final wait; no key is pressed.
        finish(vm, clock, before)
        check(vm, order, names, log)
        return clock, order
    finally:
        vm.close()


def net_steps(marks):
    """The network flow's steps from the welcome screen to the server."""
    times, before = {}, marks["welcome"]
    for name, _ in NET_MARKS:
        times[name] = marks[name] - before
        before = marks[name]
    return times


def steps(clock):
    """{step: (seconds, qemu's CPU seconds)}, the whole process too."""
    times, before = {}, "start"
    clock.marks["start"] = 0.0
    for step, mark in STEPS:
        cpu = None
        if clock.cpu.get(mark) is not None and clock.cpu.get(before) is not None:
            cpu = clock.cpu[mark] - clock.cpu[before]
        times[step] = (clock.marks[mark] - clock.marks[before], cpu)
        before = mark
    times["whole process"] = (clock.marks["exit"], clock.cpu["exit"])
    return times


def make_cd(work, names):
    directory = work / "cd"
    directory.mkdir()
    for name in names:
        os.link(PACKAGE_DIR / f"{name}.vrp", directory / f"{name}.vrp")
    cd = work / "cd.iso"
    subprocess.run([str(TOP / "image/cd/build-cd"), str(directory), str(cd), "--no-boot"],
                   check=True, capture_output=True)
    return cd


def file_rates(log_text):
    """{file: MB/s} of the server's "file finished" lines."""
    return {m[1]: float(m[2]) for m in
            re.finditer(r"file finished: (\S+), \d+ bytes in [\d.]+ s, ([\d.]+) MB/s", log_text)}


def main():
    runs = int(os.environ.get("VM_RUNS", "3"))
    if runs <= 0:
        return
    wanted = os.environ.get("VM_PACKAGES", "").split()
    names = wanted or sorted(p.stem for p in PACKAGE_DIR.glob("*.vrp") if p.stem != "drivers")
    if "system" not in names or not all((PACKAGE_DIR / f"{n}.vrp").is_file() for n in names):
        raise SystemExit(f"no sample packages {names} in {PACKAGE_DIR}: ./run build makes them")
    size = sum((PACKAGE_DIR / f"{n}.vrp").stat().st_size for n in names)
    extra = os.environ.get("VM_SERVER_EXTRA", "").replace("\\n", "\n")
    delay = os.environ.get("VM_DELAY")
    logs = TOP / "build" / "bench-logs"
    label = f"-{os.environ['VM_LABEL']}" if os.environ.get("VM_LABEL") else ""
    logs.mkdir(parents=True, exist_ok=True)
    print(f"== the whole installation in the VM: from the network against from the CD, "
          f"{len(names)} packages, {size / 1e6:.1f} MB (median of {runs}) ==", flush=True)
    with tempfile.TemporaryDirectory(prefix="netinstall-vm.") as tmp:
        work = Path(tmp)
        cd = make_cd(work, names)
        cd_image = vmharness.image(type_text="cdrom")
        net_image = vmharness.image(type_text="net\n")
        timed = {"cd": [], "net": []}
        net_detail = []
        rates = []
        order = None
        with NetLab(work) as lab:
            if delay:
                lab.delay(spec=delay)
            only_net = os.environ.get("VM_ONLY") == "net"
            for number in range(1, runs + 1):
                if only_net:
                    order = names
                else:
                    clock, order = cd_round(cd_image, work, cd, lab, names,
                                            logs / f"netinstall-vm{label}-cd-{number}.log")
                    timed["cd"].append(steps(clock))
                if lab.server is None:
                    # The server's list in the CD's installation order.
                    lab.serve([PACKAGE_DIR / f"{n}.vrp" for n in order], extra=extra)
                clock, _ = net_round(net_image, work, cd, lab, names,
                                     logs / f"netinstall-vm{label}-net-{number}.log")
                timed["net"].append(steps(clock))
                net_detail.append(net_steps(clock.marks))
                shown = [f"{kind} {timed[kind][-1]['whole process'][0]:.1f} s"
                         for kind in ("cd", "net") if timed[kind]]
                print(f"  round {number}: {', '.join(shown)}", flush=True)
            rates = file_rates(lab.log())
            (logs / f"netinstall-vm{label}-server.log").write_text(lab.log())
    if only_net:
        for number, times in enumerate(timed["net"], 1):
            print(f"  network, run {number}: " +
                  ", ".join(f"{step} {wall:.2f} s ({cpu or 0:.2f} s CPU)"
                            for step, (wall, cpu) in times.items()))
    else:
        table(timed)
    print("  the network flow up to the disk preparation, from the welcome screen (medians): " +
          ", ".join(f"to {name} {statistics.median(d[name] for d in net_detail):.2f} s"
                    for name, _ in NET_MARKS))
    shown = ", ".join(f"{name} {rate:.2f} MB/s" for name, rate in rates.items()
                      if name in ("disk-drivers.vrp", "system.vrp") or rate >= 0.5)
    print(f"  the server's rate per file (last run): {shown}")
    print(f"  transcripts and the server's log: {logs}/netinstall-vm-*")


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def table(timed):
    print(f"  {'step (seconds)':<20} {'CD':>8} {'network':>8} {'ratio':>7}   qemu's CPU: "
          f"{'CD':>6} {'network':>8}")
    for step in [s for s, _ in STEPS] + ["whole process"]:
        a = median(t[step][0] for t in timed["cd"])
        b = median(t[step][0] for t in timed["net"])
        ratio = f"{b / a:.2f}x" if a > 0.05 else "-"
        cpu_a = median(t[step][1] for t in timed["cd"])
        cpu_b = median(t[step][1] for t in timed["net"])
        print(f"  {step:<20} {a:>8.2f} {b:>8.2f} {ratio:>7}   {'':>11} {cpu_a:>6.2f} "
              f"{cpu_b:>8.2f}")
    cd = median(t["whole process"][0] for t in timed["cd"])
    net = median(t["whole process"][0] for t in timed["net"])
    print(f"  the network installation takes {net / cd:.2f}x the CD installation "
          f"(whole qemu processes, medians)", flush=True)


if __name__ == "__main__":
    main()
