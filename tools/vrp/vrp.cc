// vrp - build, inspect, check and install .vrp packages of the router OS.
// Built on the installer's own package library, so that what `vrp verify`
// and `vrp install` accept is exactly what the installer accepts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libinstall/builder.h"
#include "libinstall/installer.h"
#include "libinstall/package.h"
#include "libinstall/safe_fs.h"
#include "libinstall/vrp_stream.h"
#include "posix/io.h"
#include "tools/vrp/vrp_messages.h"
#include "tools/vrp/vrp_sign.h"

namespace {


const char kUsage[] =
    "usage: vrp build DIR METADATA-FILE -o OUT.vrp [--root-owner] [--clamp-mtime SECONDS]\n"
    "       vrp info FILE.vrp\n"
    "       vrp list FILE.vrp\n"
    "       vrp install FILE.vrp --root DIR [--chroot] [--no-owner] [--force-overwrite] [-v]\n"
    "       vrp keygen NAME -o BASE\n"
    "       vrp sign FILE.vrp --key BASE.sec [-o OUT.vrp]\n"
    "       vrp verify FILE.vrp [--key BASE.pub]...\n"
    "\n"
    "build    package the tree below DIR; METADATA-FILE holds \"key: value\" lines:\n"
    "         name (required), version, description, depends (names separated\n"
    "         by spaces or commas); '#' starts a comment. Entries are sorted;\n"
    "         owners come from the files unless --root-owner gives root:root;\n"
    "         --clamp-mtime sets later modification times to SECONDS.\n"
    "info     print the metadata (read from the start of the file) and the\n"
    "         signer named at its end, which only verify --key checks\n"
    "list     print every entry: mode, owner/group, size, time (UTC), name\n"
    "verify   check the whole package: names, types, checksum; with --key,\n"
    "         also that one of these public keys signed it, and which\n"
    "keygen   make a key pair named NAME: BASE.sec (secret, mode 0600) and\n"
    "         BASE.pub (public, to give to whoever checks packages)\n"
    "sign     sign the package (in place, or into OUT.vrp), replacing any\n"
    "         signature it had; the package is checked whole first\n"
    "install  install below DIR (--root / for this system) and record it in\n"
    "         var/pdb; with --chroot the installing process changes its root\n"
    "         to DIR first, as the installer does; --no-owner keeps files owned\n"
    "         by the installing user; a file that another package owns refuses\n"
    "         the package unless --force-overwrite takes it over; -v names\n"
    "         every file placed and removed\n"
    "\n"
    "Exit status: 0 success, 1 bad package or failure, 2 usage error.\n";

int usageError(const std::string& message) { return usageFailure(message, kUsage); }

// Options after the command: flags listed in `flags`, and options with a
// value listed in `valued`; everything else is a positional argument.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::string error;
};

Args parseArgs(int argc, char** argv, const std::vector<std::string>& flags,
               const std::vector<std::string>& valued) {
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    bool known = false;
    for (const std::string& flag : flags)
      if (arg == flag) known = args.flags[flag] = true;
    for (const std::string& option : valued) {
      if (arg != option) continue;
      known = true;
      if (i + 1 >= argc) {
        args.error = option + " needs a value";
      } else {
        args.values[option] = argv[++i];
      }
    }
    if (!known && arg.size() > 1 && arg[0] == '-')
      args.error = "unknown option " + arg;
    else if (!known)
      args.positional.push_back(arg);
  }
  return args;
}

std::string modeString(vrp::Entry::Type type, uint32_t mode) {
  std::string text = type == vrp::Entry::kDirectory ? "d" : type == vrp::Entry::kSymlink ? "l" : "-";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (mode & (0400u >> i)) ? letters[i] : '-';
  if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) text[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) text[9] = (mode & 0001) ? 't' : 'T';
  return text;
}

std::string timeString(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm parts;
  char text[32];
  if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

bool readWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return !in.bad();
}

int cmdBuild(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {"--root-owner"}, {"-o", "--clamp-mtime"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 2 || !args.values.count("-o"))
    return usageError("build needs DIR, METADATA-FILE and -o OUT.vrp");
  vrp::BuildOptions options;
  options.rootOwner = args.flags.count("--root-owner");
  if (args.values.count("--clamp-mtime")) {
    char* end = nullptr;
    const std::string& text = args.values["--clamp-mtime"];
    long long value = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0)
      return usageError("--clamp-mtime needs a number of seconds");
    options.clampMtime = value;
  }
  const std::string& dir = args.positional[0];
  const std::string& metaPath = args.positional[1];
  const std::string& out = args.values["-o"];
  std::string source, error;
  if (!readWholeFile(metaPath, &source)) return systemFailure(metaPath);
  // Written beside the output and renamed, so a failed build leaves no
  // half package behind.
  std::string temp = out + ".tmp-" + std::to_string(getpid());
  std::filebuf file;
  if (!file.open(temp, std::ios::out | std::ios::binary | std::ios::trunc))
    return systemFailure(out);
  bool ok = vrp::buildPackage(dir, source, options, &file, &error);
  if (file.close() == nullptr && ok) {
    ok = false;
    error = "cannot write the package";
  }
  if (ok && rename(temp.c_str(), out.c_str()) != 0) {
    ok = false;
    error = errnoText();
  }
  if (!ok) {
    unlink(temp.c_str());
    std::cerr << "vrp: build: " << error << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

// The one FILE.vrp argument of info, list and verify, opened. kExitOk, or
// the exit status for a usage error or an unreadable file.
int openSingleFile(int argc, char** argv, const char* command, std::string* path, std::filebuf* file) {
  Args args = parseArgs(argc, argv, {}, {});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 1) return usageError(std::string(command) + " needs one FILE.vrp");
  *path = args.positional[0];
  if (!file->open(*path, std::ios::in | std::ios::binary)) return systemFailure(*path);
  return kExitOk;
}

// info prints the metadata; list reads on and prints every entry, which
// also checks the whole package.
int cmdShow(int argc, char** argv, bool listEntries) {
  std::string path, text;
  std::filebuf file;
  if (int status = openSingleFile(argc, argv, listEntries ? "list" : "info", &path, &file)) return status;
  vrp::VrpReader reader(&file);
  PackageInfo info;
  if (!reader.readMetadata(&info, &text)) return failure(path, reader.error());
  if (!listEntries) {
    std::cout << text.substr(text.find('\n') + 1) << signerLine(path);
    return kExitOk;
  }
  for (;;) {
    vrp::Entry entry;
    vrp::VrpReader::Next next = reader.next(&entry);
    if (next == vrp::VrpReader::Next::kError) {
      std::cout.flush();
      return failure(path, reader.error());
    }
    if (next == vrp::VrpReader::Next::kEnd) return kExitOk;
    std::cout << modeString(entry.type, entry.mode) << " " << entry.uid << "/" << entry.gid << " "
              << entry.size << " " << timeString(entry.mtime) << " " << entry.path
              << (entry.type == vrp::Entry::kDirectory ? "/" : "")
              << (entry.type == vrp::Entry::kSymlink ? " -> " + entry.target : "") << "\n";
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// Installs the package read from `in` below `rootFd` (`root` names it in
// messages) and tells what happened: installed, upgraded, downgraded or
// reinstalled; with -v the files of the old version removed; files taken
// from other packages; dependencies that the root does not have. Only a
// warning for those: the order of installation is the caller's business.
int installAndReport(int rootFd, const std::string& root, const std::string& path, std::streambuf* in,
                     vrp::InstallOptions options) {
  vrp::InstallReport report;
  options.report = &report;
  PackageInfo info;
  std::string error;
  if (!vrp::installPackage(rootFd, in, options, &info, &error)) {
    if (error.find(" belongs to package ") != std::string::npos) error += " (--force-overwrite takes it over)";
    return failure(path, "not installed: " + error);
  }
  if (options.verbosity >= 2)
    for (const std::string& removed : report.removed) std::cout << "  removed " << removed << "\n";
  for (const auto& taken : report.takenOver)
    std::cerr << "vrp: warning: \"" << taken.first << "\" taken over from package " << taken.second << "\n";
  std::cout << vrp::describeInstall(info, report) << "\n";
  std::vector<std::string> missing = vrp::missingDependencies(rootFd, info);
  if (!missing.empty())
    std::cerr << "vrp: warning: " << info.getFullName() << " depends on " << joined(missing)
              << ", not installed in " << root << "\n";
  return kExitOk;
}

// The installer's own setting: a child changes its root to `root`, calls
// Repo::init as the installer child does, and installs below its "/".
int installChrooted(const std::string& path, const std::string& root, const vrp::InstallOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return systemFailure(path);
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) return systemFailure(path);
  if (pid == 0) {
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
      _exit(systemFailure(root));
    }
    int status = kExitFailed;
    int rootFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Repo::getRepo().reportTo(&std::cout);
    if (Repo::getRepo().init(false) && rootFd >= 0)
      status = installAndReport(rootFd, root, path, in.rdbuf(), options);
    std::cout.flush();
    std::cerr.flush();
    _exit(status);
  }
  int status = waitForChild(pid);
  if (status == -1) return systemFailure(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailed;
}

int cmdInstall(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {"--chroot", "--no-owner", "--force-overwrite", "-v"}, {"--root"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 1) return usageError("install needs one FILE.vrp");
  // No default: a forgotten option must not install into this system.
  if (!args.values.count("--root")) return usageError("install needs --root DIR (--root / for this system)");
  const std::string& path = args.positional[0];
  const std::string root = args.values["--root"];
  vrp::InstallOptions options;
  options.verbosity = args.flags.count("-v") ? 2 : 1;
  options.progress = &std::cout;
  options.ignoreOwner = args.flags.count("--no-owner");
  options.forceOverwrite = args.flags.count("--force-overwrite");
  if (args.flags.count("--chroot")) return installChrooted(path, root, options);

  std::filebuf file;
  if (!file.open(path, std::ios::in | std::ios::binary)) return systemFailure(path);
  int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return systemFailure(root);
  std::string error;
  int status = vrp::initDatabase(rootFd, &error) ? installAndReport(rootFd, root, path, &file, options)
                                                  : failure(root, error);
  close(rootFd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (command == "build") return cmdBuild(argc, argv);
  if (command == "info") return cmdShow(argc, argv, false);
  if (command == "list") return cmdShow(argc, argv, true);
  if (command == "verify") return cmdVerify(argc, argv);
  if (command == "install") return cmdInstall(argc, argv);
  if (command == "keygen") return cmdKeygen(argc, argv);
  if (command == "sign") return cmdSign(argc, argv);
  return usageError("unknown command \"" + command + "\"");
}
