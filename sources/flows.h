// The three installation flows; each takes the run's TargetDisk, fills it
// when it finds the target drive, and returns true when the software was
// installed. Every failure has printed its own message before returning.
#pragma once

struct TargetDisk;

bool cdInstall(TargetDisk& disk);
// The CD-ROM flow after the drive search: from mounting the CD to "Software installed.".
bool installFromCd(TargetDisk& disk);
bool hddInstall(TargetDisk& disk);
bool netInstall(TargetDisk& disk);
