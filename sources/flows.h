// The three installation flows; each takes the run's TargetDisk, fills it
// when it finds the target drive, and returns true when the software was
// installed. Every failure has printed its own message before returning.
//
// Who prints a failure, everywhere in the installer:
//  - A step returns its result (bool, a count, a stream or null) and prints
//    the message that belongs to it itself, before it returns: the disk
//    steps, the drive search, the catalogue and the menu, the tool runners'
//    callers. Where the message names a failed system call, the step uses
//    perror (standard error) or systemError (posix/io.h), never strerror.
//  - The flow that called it prints nothing more for that failure; it ends
//    the line or adds its own fatal line only for what the flow does itself
//    (mounting the CD, starting an installer child, reading the medium).
//  - The package library never prints: it returns its result, with the
//    reason as a string, and the lines it has for the user go to the sink
//    its caller gives (Repo::reportTo, InstallOptions::progress); the
//    installer child gives its standard output, the console.
//  - Whatever escapes a flow as an exception becomes runFlow's fatal line.
#pragma once

#include <csignal>

struct TargetDisk;

// Set once the installation flow has ended; from then on SIGINT does
// nothing (start-up's abort handler reads it). Start-up sets it after every
// flow; the network flow sets it itself once its post-install step has run.
extern volatile sig_atomic_t installFinished;

bool cdInstall(TargetDisk& disk);
// The CD-ROM flow after the drive search: from mounting the CD to "Software installed.".
bool installFromCd(TargetDisk& disk);
bool hddInstall(TargetDisk& disk);
// True once the run's last wait is over, also when a package was refused:
// its error line stands above the one "Press ENTER to reboot", and the
// flow has itself waited for the key, so mode selection reboots at once.
bool netInstall(TargetDisk& disk);
