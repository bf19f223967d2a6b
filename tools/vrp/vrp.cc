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
#include "libinstall/metadata.h"
#include "libinstall/package.h"
#include "libinstall/safe_fs.h"
#include "libinstall/vrp_stream.h"
#include "posix/io.h"
#include "tools/vrp/cli.h"
#include "tools/vrp/vrp_db.h"
#include "tools/vrp/vrp_sign.h"

namespace {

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

// A mistake in a metadata file, as "vrp: FILE:LINE: what".
int metadataFailure(const std::string& file, const std::string& error) {
  size_t digits = error.compare(0, 5, "line ") == 0 ? error.find_first_not_of("0123456789", 5) : 0;
  if (digits > 5 && error.compare(digits, 2, ": ") == 0)
    return failure(file + ":" + error.substr(5, digits - 5), error.substr(digits + 2));
  return failure(file, error);
}

// A number of seconds, as --clamp-mtime and SOURCE_DATE_EPOCH give it.
bool parseSeconds(const std::string& text, int64_t* seconds) {
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) return false;
  *seconds = value;
  return true;
}

int cmdBuild(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {"--root-owner"}, {"-o", "--clamp-mtime"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 2 || !args.values.count("-o"))
    return usageError("build needs DIR, METADATA-FILE and -o OUT");
  vrp::BuildOptions options;
  options.rootOwner = args.flags.count("--root-owner");
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (args.values.count("--clamp-mtime")) {
    if (!parseSeconds(args.values["--clamp-mtime"], &options.clampMtime))
      return usageError("--clamp-mtime needs a number of seconds");
  } else if (epoch != nullptr && *epoch != '\0' && !parseSeconds(epoch, &options.clampMtime)) {
    return usageError("SOURCE_DATE_EPOCH needs a number of seconds, not \"" + std::string(epoch) + "\"");
  }
  const std::string& dir = args.positional[0];
  const std::string& metaPath = args.positional[1];
  std::string out = args.values["-o"];
  std::string source, text, error;
  if (!readWholeFile(inputPath(metaPath), &source)) return failure(inputName(metaPath), strerror(errno));
  // The metadata first, so that a mistake in it names the file and line.
  PackageInfo info;
  if (!vrp::metadataFromSource(source, 0, &text, &error) || !vrp::parseMetadata(text, &info, &error))
    return metadataFailure(inputName(metaPath), error);
  struct stat st;
  if (stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    out += "/" + info.name + (info.version.empty() ? "" : "_" + info.version) + ".vrp";
  // Written beside the output and renamed, so a failed build leaves no
  // half package behind.
  std::string temp = out + ".tmp-" + std::to_string(getpid());
  std::filebuf file;
  if (!file.open(temp, std::ios::out | std::ios::binary | std::ios::trunc))
    return failure(out, strerror(errno));
  // An output inside the tree is no part of the package: neither the file
  // being written nor the one it replaces.
  for (const std::string& path : {temp, out})
    if (stat(path.c_str(), &st) == 0) options.exclude.emplace_back(uint64_t(st.st_dev), uint64_t(st.st_ino));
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

// One package of info (its metadata and signer) or list (every entry,
// which also checks the whole package).
int showOne(const std::string& argument, bool listEntries) {
  const std::string name = inputName(argument);
  std::filebuf file;
  if (!file.open(inputPath(argument), std::ios::in | std::ios::binary)) return failure(name, strerror(errno));
  vrp::VrpReader reader(&file);
  PackageInfo info;
  std::string text;
  if (!reader.readMetadata(&info, &text)) return failure(name, reader.error());
  if (!listEntries) {
    // The signer is read from the end, which standard input does not have.
    std::cout << text.substr(text.find('\n') + 1) << (argument == "-" ? "" : signerLine(argument));
    return kExitOk;
  }
  for (;;) {
    vrp::Entry entry;
    vrp::VrpReader::Next next = reader.next(&entry);
    if (next == vrp::VrpReader::Next::kError) {
      std::cout.flush();
      return failure(name, reader.error());
    }
    if (next == vrp::VrpReader::Next::kEnd) return kExitOk;
    std::cout << modeString(entry.type, entry.mode) << " " << entry.uid << "/" << entry.gid << " "
              << entry.size << " " << timeString(entry.mtime) << " " << entry.path
              << (entry.type == vrp::Entry::kDirectory ? "/" : "")
              << (entry.type == vrp::Entry::kSymlink ? " -> " + entry.target : "") << "\n";
  }
}

// info and list take several files; each block then starts with a header.
int cmdShow(int argc, char** argv, bool listEntries) {
  Args args = parseArgs(argc, argv, {}, {});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.empty()) return usageError(currentCommand + " needs a FILE.vrp");
  const bool several = args.positional.size() > 1;
  int status = kExitOk;
  for (size_t i = 0; i < args.positional.size(); ++i) {
    if (several) std::cout << (i > 0 ? "\n" : "") << "==> " << inputName(args.positional[i]) << " <==\n";
    if (showOne(args.positional[i], listEntries) != kExitOk) status = kExitFailed;
  }
  return status;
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
  std::ifstream in(inputPath(path), std::ios::binary);
  if (!in) return failure(inputName(path), strerror(errno));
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
      status = installAndReport(rootFd, root, inputName(path), in.rdbuf(), options);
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
  if (!file.open(inputPath(path), std::ios::in | std::ios::binary)) return failure(inputName(path), strerror(errno));
  int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return systemFailure(root);
  std::string error;
  int status = vrp::initDatabase(rootFd, &error) ? installAndReport(rootFd, root, inputName(path), &file, options)
                                                  : failure(root, error);
  close(rootFd);
  return status;
}

}  // namespace

namespace {

struct Runner {
  const char* name;
  int (*run)(int argc, char** argv);
};

int cmdInfo(int argc, char** argv) { return cmdShow(argc, argv, false); }
int cmdList(int argc, char** argv) { return cmdShow(argc, argv, true); }

const Runner kRunners[] = {
    {"build", cmdBuild},         {"info", cmdInfo},     {"list", cmdList},       {"verify", cmdVerify},
    {"install", cmdInstall},     {"remove", cmdRemove}, {"installed", cmdInstalled}, {"files", cmdFiles},
    {"owner", cmdOwner},         {"extract", cmdExtract}, {"keygen", cmdKeygen}, {"sign", cmdSign},
};

// vrp help [COMMAND]
int cmdHelp(int argc, char** argv) {
  if (argc == 2) {
    std::cout << overallHelp();
    return kExitOk;
  }
  const CommandHelp* help = findCommand(argv[2]);
  if (argc > 3) return usageError("help takes one COMMAND");
  if (help == nullptr) return usageError("no command \"" + std::string(argv[2]) + "\"");
  std::cout << commandHelp(*help);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  const std::string command = argv[1];
  if (command == "--version") {
    std::cout << kVrpVersion << "\n";
    return kExitOk;
  }
  if (command == "--help" || command == "-h") {
    std::cout << overallHelp();
    return kExitOk;
  }
  currentCommand = command;
  if (command == "help") return cmdHelp(argc, argv);
  const CommandHelp* help = findCommand(command);
  for (const Runner& runner : kRunners) {
    if (command != runner.name) continue;
    for (int i = 2; i < argc; ++i)
      if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
        std::cout << commandHelp(*help);
        return kExitOk;
      }
    return runner.run(argc, argv);
  }
  currentCommand.clear();
  return usageError("no command \"" + command + "\"");
}
