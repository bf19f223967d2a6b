// vrp's command-line conventions and the help of its commands.
#include "tools/vrp/cli.h"

#include <iostream>

#include "posix/io.h"

// Holds the command table behind vrp's help texts and splits a command's arguments into flags,
// valued options and positional words. The overview, the help of one command and the hint after a
// usage error all draw on that one table, so they agree on which commands exist. Argument parsing
// does not consult it: the caller passes the option names it accepts. A parse problem is recorded
// in the returned Args rather than printed, so the caller has to look at its error field before
// using the rest.
const char kVrpVersion[] = "vrp 1.1 (package format 1)";

// Read by usageError to choose its hint, so it has to be set before an error is reported for the
// hint to name the command. While it is empty, no table entry matches and the hint stays general.
std::string currentCommand;

namespace {

// Each row gives name, synopsis and description, and overallHelp lists the rows in this order. A
// synopsis carries no newline because both help functions add their own, while a description must
// end with one because commandHelp adds nothing after it. An option added to a synopsis is only
// text: parseArgs accepts it only when the caller also passes it in flags or valued.
const CommandHelp kCommands[] = {
    {"build", "build DIR METADATA-FILE -o OUT [--root-owner] [--clamp-mtime SECONDS]",
     "Packages the tree below DIR. METADATA-FILE (\"-\": standard input) holds\n"
     "\"key: value\" lines: name (required), version, description, depends\n"
     "(package names separated by spaces or commas), conffiles (configuration\n"
     "files, as /etc/x, separated by spaces), no-downgrade-below (a version);\n"
     "'#' starts a comment. Keys are lower-case; any other key is refused,\n"
     "naming the nearest known one. Entries are sorted by name; owners come\n"
     "from the files unless --root-owner gives root:root. --clamp-mtime sets\n"
     "later modification times to SECONDS; without it SOURCE_DATE_EPOCH does.\n"
     "When OUT is a directory the package is OUT/NAME_VERSION.vrp. The output\n"
     "file is never packed into itself. Prints the package written: name,\n"
     "version, file, size and the number of entries.\n"},
    {"info", "info FILE.vrp... [--json]",
     "Prints the metadata of each package, read from the start of the file,\n"
     "and the signer named at its end (which only verify --key checks).\n"
     "--json prints one JSON document instead (docs/vrp.md).\n"},
    {"list", "list FILE.vrp... [--json]",
     "Prints every entry of each package: mode, owner/group, size, time\n"
     "(UTC), name and link target. The whole package is read and checked.\n"
     "--json prints one JSON document instead.\n"},
    {"verify", "verify FILE.vrp... [--key BASE.pub]... [--json]",
     "Checks each whole package as the installer does: names, types,\n"
     "checksum. With --key, also that one of these public keys signed it.\n"
     "--json prints one JSON document instead.\n"},
    {"install",
     "install FILE.vrp --root DIR [--key BASE.pub]... [--insecure] [--allow-downgrade] [--force-depends] "
     "[--chroot] [--no-owner] [--force-overwrite] [-v]",
     "Installs the package below DIR (--root / for this system) and records\n"
     "it in DIR/var/pdb. Says whether it was installed, upgraded or\n"
     "reinstalled. With --key (repeatable) the package must carry a good\n"
     "signature by one of those keys; when DIR/etc/vrp/trusted-keys holds\n"
     "keys (*.pub), those are required too, and only --insecure installs\n"
     "without the check. A version older than the installed one is refused\n"
     "unless --allow-downgrade is given (never below the installed package's\n"
     "no-downgrade-below). Dependencies that DIR lacks refuse the package\n"
     "unless --force-depends is given. Configuration files changed on the\n"
     "system are kept; the new version goes beside them as NAME.vrp-new.\n"
     "A file or link that another installed package owns refuses the\n"
     "package; --force-overwrite takes it over. --chroot installs from a\n"
     "process that changes its root to DIR, as the installer does;\n"
     "--no-owner keeps the files owned by the installing user; -v names\n"
     "every file placed and every file of the old version removed.\n"},
    {"remove", "remove NAME... --root DIR [--purge] [-v]",
     "Removes installed packages from DIR: the files and links of each,\n"
     "then its directories that are empty and that no other package lists,\n"
     "then its record. Configuration files changed on the system stay,\n"
     "unless --purge is given (which also removes the NAME.vrp-new files an\n"
     "upgrade left). Warns about installed packages that depend on it.\n"
     "-v names every path removed.\n"},
    {"installed", "installed [--root DIR] [--json]",
     "Lists the packages installed below DIR (default /): name, version and\n"
     "description, one package a line. --json prints one JSON document.\n"},
    {"files", "files NAME [--root DIR] [--json]",
     "Lists the paths that the installed package NAME owns, directories\n"
     "with a trailing /. --json prints one JSON document.\n"},
    {"owner", "owner PATH... [--root DIR]",
     "Names the installed package that owns each PATH (a path of the\n"
     "installed system: /usr/bin/x). Directories may be listed by several.\n"},
    {"extract", "extract FILE.vrp DIR",
     "Unpacks the package into DIR (made when missing) without installing\n"
     "it: nothing is recorded. The package is checked whole before anything\n"
     "is put in place. Owners are kept only when run as root.\n"},
    {"keygen", "keygen NAME -o BASE",
     "Makes a key pair named NAME: BASE.sec (secret, mode 0600) and BASE.pub\n"
     "(public, to give to whoever checks packages). NAME is a letter or\n"
     "digit, then letters, digits and the characters . _ + @ - (no spaces,\n"
     "no control characters), at most 64 in all: delvarin-release,\n"
     "admin@ops.example.\n"},
    {"sign", "sign FILE.vrp --key BASE.sec [-o OUT.vrp]",
     "Signs the package (in place, or into OUT.vrp), replacing any signature\n"
     "it had; the package is checked whole first.\n"},
    {"help", "help [COMMAND]", "Prints the help of COMMAND, or this overview.\n"},
};

}  // namespace

// Prints to standard error, so a command's regular output stays unmixed, and returns the exit
// status for the caller to pass on. With currentCommand "sign" the second line is "Try 'vrp help
// sign'."; with a name that is not in the table it is "Try 'vrp help'."
int usageError(const std::string& message) {
  std::cerr << "vrp: " << message << "\n"
            << "Try 'vrp help" << (findCommand(currentCommand) ? " " + currentCommand : "") << "'.\n";
  return kExitUsage;
}

// Mapping "-" to a device path lets code that opens files by name read standard input without a
// special case.
std::string inputPath(const std::string& argument) { return argument == "-" ? "/dev/stdin" : argument; }

// The counterpart of inputPath for text shown to people; its "standard input" is not a path that
// can be opened.
std::string inputName(const std::string& argument) {
  return argument == "-" ? "standard input" : argument;
}

// Options and positional words may come in any order. For "vrp verify a.vrp --key k1.pub --key
// k2.pub", with --key in valued, positional holds a.vrp, lists["--key"] holds both keys and
// values["--key"] holds k2.pub, the last one given. Options match only as whole words, so
// "--key=k1.pub" is unknown.
Args parseArgs(int argc, char** argv, const std::vector<std::string>& flags,
               const std::vector<std::string>& valued) {
  Args args;
  // argv[0] is the program and argv[1] the command, so the command's own arguments start at 2.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    bool known = false;
    for (const std::string& flag : flags)
      if (arg == flag) known = args.flags[flag] = true;
    for (const std::string& option : valued) {
      if (arg != option) continue;
      known = true;
      if (i + 1 >= argc) {
        // This can happen only at the last argument, and it replaces an unknown-option message
        // recorded earlier.
        args.error = option + " needs a value";
      } else {
        // The next word is taken whatever it looks like, even when it starts with a dash;
        // advancing i keeps it from being parsed again as an argument.
        args.values[option] = argv[++i];
        args.lists[option].push_back(args.values[option]);
      }
    }
    // A lone "-" has size 1 and so passes as a positional word, which inputPath later turns into
    // standard input. The test for an empty error keeps the first unknown option as the one
    // reported.
    if (!known && arg.size() > 1 && arg[0] == '-' && args.error.empty())
      args.error = "unknown option " + arg;
    else if (!known)
      args.positional.push_back(arg);
  }
  return args;
}

// Matches the full name exactly, with no abbreviations. The result points into the static table,
// so it stays valid for the whole run and must not be freed; it is null for an unknown or empty
// name.
const CommandHelp* findCommand(const std::string& name) {
  for (const CommandHelp& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// Only the first row, met while text is still empty, gets the "usage:" prefix. The others get
// seven spaces in its place, so every "vrp" starts in the same column.
std::string overallHelp() {
  std::string text;
  for (const CommandHelp& command : kCommands)
    text += std::string(text.empty() ? "usage: vrp " : "       vrp ") + command.synopsis + "\n";
  // The exit statuses listed here are plain text and have to be kept in step with the constants
  // that the commands return.
  text +=
      "       vrp --version\n"
      "\n"
      "vrp help COMMAND (or vrp COMMAND --help) tells more about a command.\n"
      "A FILE.vrp or METADATA-FILE of \"-\" is standard input.\n"
      "Exit status: 0 success, 1 bad package or failure, 2 usage error.\n";
  return text;
}

// Takes the row by reference, so a caller that starts from a name must first check findCommand's
// result for null.
std::string commandHelp(const CommandHelp& command) {
  return std::string("usage: vrp ") + command.synopsis + "\n\n" + command.description;
}
