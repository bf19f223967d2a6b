// What the three installation flows share: the marker files they leave on
// the new system, the list of packages that installer children refused, and
// the flow's last line that names them.
#pragma once

#include <string>

// Creates the empty file `path` with mode 0600 (a marker the new system or
// the installer's shutdown looks for); a failure is not looked at.
void createMarker(const char* path);

// Adds `name` to `refused`, the names of the packages that installer
// children refused in installation order (", " between names).
void addRefused(std::string& refused, const std::string& name);

// How a flow names the packages that were not installed. The child's own
// line for each refused package may have scrolled away behind the later
// packages and the post-install step, so the names come again at the end.
enum class RefusedLine {
  // "FATAL ERROR: these packages were not installed: <names>" in place of
  // "Software installed.": the run ends as failed (the CD-ROM and the
  // hard-disk flows).
  kFatal,
  // "ERROR: these packages were not installed: <names>" above "Software
  // installed.": the network flow, whose server is told the installation
  // is over either way.
  kError,
};

// The end of an installation after post-install: an empty line, then the
// line for `refused` (when it names any package) as `line` says, and
// "Software installed." unless that line was fatal. True when no package
// was refused.
bool reportInstalled(const std::string& refused, RefusedLine line);
