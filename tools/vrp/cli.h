// The command-line conventions that every vrp command follows: exit
// statuses, a usage error as one line and a hint, failures that name their
// file, "-" for standard input, option parsing, and the help of each
// command (vrp help CMD, vrp CMD --help). Failures and exit statuses are
// those of tools/vrp/vrp_messages.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/vrp/vrp_messages.h"

// The tool's own version, printed by --version.
extern const char kVrpVersion[];

// The command being run (argv[1]); its help is what a usage error points to.
extern std::string currentCommand;

// "vrp: MESSAGE" and "Try 'vrp help COMMAND'." on standard error; returns
// kExitUsage.
int usageError(const std::string& message);

// A file argument as a path to open: "-" is standard input.
std::string inputPath(const std::string& argument);
// A file argument as messages name it.
std::string inputName(const std::string& argument);

// Options after the command: flags listed in `flags`, options with a value
// listed in `valued` (the last value counts); everything else, and "-", is
// positional.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  // Every value of each option, in order (for options given more than once).
  std::map<std::string, std::vector<std::string>> lists;
  std::string error;
};
Args parseArgs(int argc, char** argv, const std::vector<std::string>& flags,
               const std::vector<std::string>& valued);

// One command's entry in the help.
struct CommandHelp {
  const char* name;
  const char* synopsis;     // after "vrp "
  const char* description;  // lines of at most 72 columns, each ending in "\n"
};
// Every command, in the order of the overview; null for an unknown name.
const CommandHelp* findCommand(const std::string& name);
// The overview: every synopsis, then how to get a command's help.
std::string overallHelp();
// "usage: vrp SYNOPSIS" and the description.
std::string commandHelp(const CommandHelp& command);
