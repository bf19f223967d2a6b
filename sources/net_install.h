// The steps of the network installation that stand on their own: the disk
// label from an optional floppy, the identity the installer announces, and
// the passing of a received file into an installer child or onto a file.
#pragma once

#include <cstddef>

#include "packages/install_pipe.h"

class NetInstallClient;

// Identity field 1 of the server search: the installer's version, at most
// 9 characters.
extern const char installerVersion[];

// Fills `label` (capacity bytes) with the first line of "/floppy/label.txt"
// of a vfat floppy in /dev/fd0, keeping only the characters that isalnum or
// ispunct accept; "delvarin" when that leaves nothing or there is no such
// floppy or file (the filter is sources/disk_label.h).
void readDiskLabel(char* label, size_t capacity);

// Identity field 2: a short summary of the machine for the server's log,
// "cpu <model name>, <n> MiB, <cards> network card(s)", from the texts of
// /proc/cpuinfo and /proc/meminfo (either may be empty), cut to capacity - 1.
void describeHardware(const char* cpuinfo, const char* meminfo, unsigned cards, char* out,
                      size_t capacity);

// Passes the session's current file into a new installer child below `root`
// (the installer's own root when null), installing into `into`. False
// after "couldn't start install", "bad network connection" or, when the
// child stopped taking the file, an empty line. A whole file that the child
// did not install (it said why) is no failure here; `refused`, when given,
// tells of it. But when the child refused it while the installation system
// trusts signing keys, the result is false after `what` ("package NAME not
// installed").
bool installFromSession(NetInstallClient& client, const char* root, InstallInto into,
                        const char* what, bool* refused = nullptr);
// Writes the session's current file to `path`, created or emptied; a
// symbolic link there is refused, not followed. False after "couldn't make
// a file", "bad network connection" or "installation failed: <error>".
bool writeConfigFile(NetInstallClient& client, const char* path);
