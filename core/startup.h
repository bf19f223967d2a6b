// The start-up, mode selection and shutdown sequence of the installer, and
// its abort handler: the top of the installer, above the flows.
#pragma once

// The process-wide state that start-up sets up lives with what uses it:
// mainTerminal in console/terminal.h, logPath in console/install_log.h,
// installFinished in sources/flows.h.

class Terminal;
struct TargetDisk;

// Mode selection from "-hdd-install" and "/TYPE", then the marker file, the
// unmounts ("/floppy", "/mnt/boot", "/mnt"), installFinished and the optional
// wait for ENTER.
void runInstallation(TargetDisk& disk, int argc, char** argv);
// Runs one installation flow and returns its result. The standard library
// reports an exhausted memory by throwing (std::bad_alloc from the catalogue's
// strings and vectors, above all); uncaught, that would end the installer,
// and with it process 1. Such a throw becomes "\nFATAL ERROR: not enough
// memory" (any other: "\nFATAL ERROR: internal error") and a failed flow.
bool runFlow(bool (*flow)(TargetDisk&), TargetDisk& disk);
// The SIGINT handler: "Installation aborted", unmounts, wait, reboot.
void onAbort(int signal);
// Terminal::waitKey with the newline character.
void waitForEnter(Terminal* terminal);
// The installer's main(): supervising parent, console, signals, the run,
// reboot. As process 1 it never returns (the kernel would panic): when its
// child ends without rebooting, the supervising parent prints a fatal line,
// unmounts as the abort does, waits for ENTER and reboots; when a reboot
// fails, process 1 stays. Anywhere else it returns 0, or the child's status
// word in a supervisor that cannot reboot.
int installerMain(int argc, char** argv);
