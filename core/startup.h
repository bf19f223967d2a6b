// Process-wide state of the installer and the start-up, mode selection and
// shutdown sequence.
#pragma once

#include <csignal>

class Terminal;
struct TargetDisk;

// The console settings object of every flow; created at start-up, never freed.
extern Terminal* mainTerminal;
// Where the diagnostic output of external tools goes: "/dev/tty9", or
// "/dev/null" when the console fell back to the serial port.
constexpr int kLogPathSize = 16;
extern char logPath[kLogPathSize];
// Set once the installation flow has ended; from then on SIGINT does nothing.
extern volatile sig_atomic_t installFinished;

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
