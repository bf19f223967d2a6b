"""Start-up, mode selection and shutdown of the installer as process 1 on
Debian's 32-bit kernel: the supervising parent, the console, the fatal
path, the reboot and Ctrl-Alt-Delete."""

import re

import pytest

import vmharness
from vmharness import image

PROMPT = "Press ENTER to reboot"
# The tty echoes ENTER as a newline, or (raw mode) it does not; either way
# the prompt's line is followed by an empty line and "Rebooting...".
REBOOTING = re.compile(r"\n\nRebooting\.\.\.\n")
BELL = b"\x07"
# One line of the kernel's task dump (Alt-SysRq-T).
TASK = re.compile(r"task:(\S+)\s+state:\S+\s+stack:\s*\d+\s+pid:\s*(\d+)\s+ppid:\s*(\d+)")


def press_other_key(vm):
    """Types a key that is not ENTER and checks that it rings the bell and
    the wait goes on. The console is in line mode here, so Ctrl-D hands
    the typed key to the installer without a newline."""
    vm.send(b"x\x04")
    vm.expect(BELL, raw=True, timeout=30)
    vm.expect_absent("Rebooting", 2)
    assert vm.running()


def press_enter_and_reboot(vm):
    vm.send(b"\r")
    vm.expect(REBOOTING, timeout=30)
    vm.expect_reboot(60)  # -no-reboot: the guest's reboot ends qemu


def test_missing_type_file_as_init(boot):
    """/sbin/init with no /TYPE: the installation runs in a child of
    process 1, ends in the internal error, ignores Ctrl-Alt-Delete once it
    has ended, rings the bell for other keys and reboots on ENTER."""
    vm = boot(image(type_text=None),
              extra_kernel_args="sysrq_always_enabled loglevel=7")
    vm.expect("FATAL ERROR: internal error")
    vm.expect(PROMPT)

    # The kernel's task dump shows process 1 and its child, both "init".
    vm.sendkey("alt-sysrq-t")
    vm.expect(re.compile(r"task:init\s.*ppid:\s*1\s"), timeout=60)
    inits = sorted((int(pid), int(ppid)) for name, pid, ppid in TASK.findall(vm.output)
                   if name == "init")
    assert len(inits) == 2, inits
    assert inits[0] == (1, 0)
    assert inits[1][0] != 1 and inits[1][1] == 1

    # The flow has ended: Ctrl-Alt-Delete neither aborts nor reboots.
    vm.sendkey("ctrl-alt-delete")
    vm.expect_absent(re.compile("Installation aborted|Restarting"), 5)
    assert vm.running()

    press_other_key(vm)
    press_enter_and_reboot(vm)


@pytest.mark.parametrize("type_text", ["CDROM\n", "cdrom "],
                         ids=["capitals", "trailing-blank"])
def test_unknown_type_is_internal_error(boot, type_text):
    vm = boot(image(type_text=type_text))
    vm.expect("FATAL ERROR: internal error")
    vm.expect(PROMPT)
    press_other_key(vm)
    press_enter_and_reboot(vm)


def test_serial_console_without_tty0(boot):
    """No /dev/tty0 and the kernel's console on the first virtual terminal:
    the installer talks on the serial port all the same."""
    devices = vmharness.default_devices()
    del devices["/dev/tty0"]
    vm = boot(image(type_text=None, devices=devices),
              kernel_args="console=tty1 panic=-1 no_timer_check")
    vm.expect("FATAL ERROR: internal error")
    vm.expect(PROMPT)
    press_other_key(vm)
    press_enter_and_reboot(vm)


def test_ctrl_alt_delete_during_flow_aborts(boot):
    """"cdrom" selects the CD-ROM installation; with no drive attached its
    drive search waits, and Ctrl-Alt-Delete then aborts: the kernel sends
    SIGINT to process 1, which passes it to the installation."""
    vm = boot(image(type_text="cdrom"))
    vm.expect("Looking for harddrives", timeout=180)
    assert "internal error" not in vm.output
    vm.sendkey("ctrl-alt-delete")
    vm.expect("\n\nInstallation aborted\n")
    vm.expect(PROMPT)
    vm.send(b"\r")
    vm.expect_reboot(60)
    assert "Rebooting..." not in vm.output


def test_killed_installation_ends_in_a_reboot_not_a_panic(boot):
    """The installation killed inside the machine while its drive search
    waits (Alt-SysRq-I sends SIGKILL to every process but process 1):
    process 1 prints its fatal line, unmounts, waits for ENTER (ringing the
    bell for other keys) and reboots. Were it to end, the kernel would panic."""
    vm = boot(image(type_text="cdrom"), extra_kernel_args="sysrq_always_enabled")
    vm.expect("Looking for harddrives", timeout=180)
    vm.sendkey("alt-sysrq-i")
    vm.expect("\nFATAL ERROR: installation ended by signal 9 (Killed)\n" + PROMPT + "\n")
    press_other_key(vm)
    vm.send(b"\r")
    vm.expect_reboot(60)
    assert "Kernel panic" not in vm.output
