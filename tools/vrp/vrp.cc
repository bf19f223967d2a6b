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
#include "libinstall/database.h"
#include "libinstall/installer.h"
#include "libinstall/metadata.h"
#include "libinstall/package.h"
#include "libinstall/safe_fs.h"
#include "libinstall/signature.h"
#include "libinstall/vrp_stream.h"
#include "posix/io.h"
#include "tools/vrp/cli.h"
#include "tools/vrp/vrp_db.h"
#include "tools/vrp/vrp_json.h"
#include "tools/vrp/vrp_sign.h"

namespace {

// The type letter takes index 0, so permission letter i lands at text[i + 1], with 0400u >> i
// walking from the owner's read bit down to the others' execute bit. A directory with mode 0755
// becomes "drwxr-xr-x".
std::string modeString(vrp::Entry::Type type, uint32_t mode) {
  std::string text = type == vrp::Entry::kDirectory ? "d" : type == vrp::Entry::kSymlink ? "l" : "-";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (mode & (0400u >> i)) ? letters[i] : '-';
  // The three special bits have no column of their own: each replaces an execute letter, at index
  // 3, 6 or 9, and is lowercase only if that execute bit is set too. Mode 04755 on a plain file
  // gives "-rwsr-xr-x", 04644 gives "-rwSr--r--".
  if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) text[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) text[9] = (mode & 0001) ? 't' : 'T';
  return text;
}

// Formats in UTC through gmtime_r, so a listing reads the same in every time zone; 0 gives
// "1970-01-01 00:00:00".
std::string timeString(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm parts;
  char text[32];
  // A year that does not fit struct tm, or text longer than the buffer, falls back to the bare
  // number of seconds, so an odd time stamp never stops a listing.
  if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

// Reads to the end of the stream instead of asking for a size first, so it also works on a pipe
// given as standard input.
bool readWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  // An empty file sets the fail bit of `all`, not the bad bit of `in`, so it counts as read and
  // yields an empty text.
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
  // strtoll leaves `end` at the first character it could not use, so "12s" is refused. Empty text
  // needs its own test because `end` then already points at the terminator. The result is stored
  // only on success, so a refused value leaves the caller's default alone.
  long long value = strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) return false;
  *seconds = value;
  return true;
}

// "1 file", "2 files", "3 directories".
std::string counted(uint64_t count, const std::string& noun) {
  // Only the last letter decides the plural, so the noun must not be empty. Zero takes the plural
  // as well: "0 links".
  std::string plural = noun.back() == 'y' ? noun.substr(0, noun.size() - 1) + "ies" : noun + "s";
  return std::to_string(count) + " " + (count == 1 ? noun : plural);
}

// Checks the arguments and the metadata before it creates anything, then builds into a temporary
// file and moves it to its final name. The paths that fail before that file is opened have nothing
// to clean up.
int cmdBuild(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {"--root-owner"}, {"-o", "--clamp-mtime"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 2 || !args.values.count("-o"))
    return usageError("build needs DIR, METADATA-FILE and -o OUT");
  vrp::BuildOptions options;
  options.rootOwner = args.flags.count("--root-owner");
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  // The option wins over the environment: when it is given, SOURCE_DATE_EPOCH is not even parsed,
  // so a malformed value there does no harm. An empty variable counts as unset.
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
  // The || stops at the first step that fails, so `error` belongs to that step. `info` serves the
  // output name and the closing message; buildPackage below is given the source text again, not
  // this result.
  if (!vrp::metadataFromSource(source, 0, &text, &error) || !vrp::parseMetadata(text, &info, &error))
    return metadataFailure(inputName(metaPath), error);
  struct stat st;
  // With a directory for -o, the file name comes from the metadata: package "foo", version "1.2"
  // and -o /tmp give /tmp/foo_1.2.vrp, or /tmp/foo.vrp without a version.
  if (stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    out += "/" + info.name + (info.version.empty() ? "" : "_" + info.version) + ".vrp";
  // Written beside the output and renamed, so a failed build leaves no
  // half package behind.
  std::string temp = out + ".tmp-" + std::to_string(getpid());
  // Must be opened before the exclusions are gathered: the temporary file has to exist for stat to
  // find its device and inode. Those numbers identify a file however its path is spelled. On a
  // first build the final output does not exist yet and adds no exclusion.
  std::filebuf file;
  if (!file.open(temp, std::ios::out | std::ios::binary | std::ios::trunc))
    return failure(out, strerror(errno));
  // An output inside the tree is no part of the package: neither the file
  // being written nor the one it replaces.
  for (const std::string& path : {temp, out})
    if (stat(path.c_str(), &st) == 0) options.exclude.emplace_back(uint64_t(st.st_dev), uint64_t(st.st_ino));
  vrp::BuildStats stats;
  bool ok = vrp::buildPackage(dir, source, options, &file, &error, &stats);
  // close() writes out what is still buffered, so a full disk may show only here. It stands first
  // in the condition so that the file is closed after a failed build too, and an earlier error is
  // not overwritten.
  if (file.close() == nullptr && ok) {
    ok = false;
    error = "cannot write the package";
  }
  // Both names lie in the same directory, which rename needs since it cannot cross file systems.
  // It replaces an older package in one step, so a reader sees either the old file or the new one.
  if (ok && rename(temp.c_str(), out.c_str()) != 0) {
    ok = false;
    error = errnoText();
  }
  // Reached by a failed build, close or rename alike; in each case the temporary file still has
  // its own name and must go.
  if (!ok) {
    unlink(temp.c_str());
    std::cerr << "vrp: build: " << error << "\n";
    return kExitFailed;
  }
  // The size is read back from the finished file. If that stat fails, "?" stands in for it and the
  // build still counts as done.
  std::cout << "Built " << info.getFullName() << ": " << out << ", "
            << (stat(out.c_str(), &st) == 0 ? std::to_string(st.st_size) : std::string("?")) << " bytes, "
            << counted(stats.files, "file") << ", " << counted(stats.directories, "directory") << ", "
            << counted(stats.links, "link") << " (" << stats.installedSize << " bytes of file data)\n";
  return kExitOk;
}

// A failure of one of several arguments: on standard error, and in the
// JSON document when there is one.
int failedOne(JsonDocument* json, const std::string& what, const std::string& message) {
  // A null `json` means plain output. The message goes to standard error in both modes, so a JSON
  // run reports the failure twice, once in each place.
  if (json != nullptr) json->error(what, message);
  return failure(what, message);
}

// One package of info (its metadata and signer) or list (every entry,
// which also checks the whole package).
int showOne(const std::string& argument, bool listEntries, JsonDocument* json) {
  // Messages use this name, while the "file" member of the JSON object keeps the argument as
  // typed.
  const std::string name = inputName(argument);
  std::filebuf file;
  if (!file.open(inputPath(argument), std::ios::in | std::ios::binary)) return failedOne(json, name, strerror(errno));
  // The reader works on the open file from front to back: the metadata is taken first, and the
  // loop below goes on with the entries from the same stream.
  vrp::VrpReader reader(&file);
  PackageInfo info;
  std::string text;
  if (!reader.readMetadata(&info, &text)) return failedOne(json, name, reader.error());
  JsonObject package = jsonPackage(info);
  package.text("file", argument);
  if (!listEntries) {
    // The signer is read from the end, which standard input does not have.
    vrp::PackageSum sum;
    // readSigner takes the argument's name, not the stream already in use. The test for "-" comes
    // first so that it is not called for standard input; `known` is then false.
    bool known = argument != "-" && readSigner(argument, &sum);
    // JSON gives null both for an unsigned package and for a signer that could not be read. Plain
    // output tells them apart: the second prints no signer line.
    if (json != nullptr) {
      package.raw("signer", known && sum.isSigned ? jsonSigner(sum.signerName, sum.keyId) : "null");
      json->add(package);
    } else {
      // Drops the first line of the metadata text. If there is no newline, find returns npos,
      // adding 1 wraps to 0, and the whole text is printed.
      std::cout << text.substr(text.find('\n') + 1) << (known ? signerLine(sum) : "");
    }
    return kExitOk;
  }
  // Filled only for JSON, where the entries must sit inside one object. Plain output prints each
  // entry as it is read.
  std::vector<std::string> entries;
  for (;;) {
    vrp::Entry entry;
    vrp::VrpReader::Next next = reader.next(&entry);
    // In plain mode the entries before the damage have been printed already; the flush puts them
    // ahead of the message on standard error. In JSON mode the collected entries are dropped and
    // only the error is recorded.
    if (next == vrp::VrpReader::Next::kError) {
      std::cout.flush();
      return failedOne(json, name, reader.error());
    }
    if (next == vrp::VrpReader::Next::kEnd) break;
    if (json != nullptr) {
      entries.push_back(jsonEntry(entry));
      continue;
    }
    std::cout << modeString(entry.type, entry.mode) << " " << entry.uid << "/" << entry.gid << " "
              << entry.size << " " << timeString(entry.mtime) << " " << entry.path
              << (entry.type == vrp::Entry::kDirectory ? "/" : "")
              << (entry.type == vrp::Entry::kSymlink ? " -> " + entry.target : "") << "\n";
  }
  if (json != nullptr) json->add(package.raw("entries", jsonArray(entries)));
  return kExitOk;
}

// info and list take several files; each block then starts with a header.
int cmdShow(int argc, char** argv, bool listEntries) {
  // Serves two commands, so the usage error and the JSON document take their name from
  // currentCommand, which main sets before it calls a runner.
  Args args = parseArgs(argc, argv, {"--json"}, {});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.empty()) return usageError(currentCommand + " needs a FILE.vrp");
  const bool several = args.positional.size() > 1;
  JsonDocument document(currentCommand);
  // The pointer doubles as the mode switch for showOne and failedOne: null selects plain text.
  JsonDocument* json = args.flags.count("--json") ? &document : nullptr;
  int status = kExitOk;
  for (size_t i = 0; i < args.positional.size(); ++i) {
    if (several && json == nullptr)
      std::cout << (i > 0 ? "\n" : "") << "==> " << inputName(args.positional[i]) << " <==\n";
    // One bad file does not stop the rest, and a later success does not clear the failure from the
    // exit status.
    if (showOne(args.positional[i], listEntries, json) != kExitOk) status = kExitFailed;
  }
  // Printed once after the loop, so packages and errors of all arguments end up in a single
  // document.
  if (json != nullptr) json->print();
  return status;
}

// {"a", "b"} becomes "a, b"; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// What an install may rely on beyond the library's options: where the
// root's trusted keys came from, to name in a refusal.
struct InstallContext {
  // The directory as the user gave it. It stays in that form for messages even when the install
  // runs inside a chroot, where the same directory is "/".
  std::string root;
  std::string keyFolder;  // the root's key folder when its keys are enforced
};

// The way past a refusal, when the user has one.
std::string refusalHint(vrp::Refusal refusal, const InstallContext& context) {
  // Each text is appended straight to the library's error, hence the leading space. Refusals that
  // no option lifts, and plain errors that leave kNone, add nothing.
  switch (refusal) {
    case vrp::Refusal::kOwned:
      return " (--force-overwrite takes it over)";
    case vrp::Refusal::kDowngrade:
      return " (--allow-downgrade installs it)";
    case vrp::Refusal::kDependencies:
      return " in " + context.root + " (--force-depends installs it anyway)";
    case vrp::Refusal::kSignature:
      // An empty keyFolder means that only keys given with --key were enforced, so the hint points
      // there instead of to the root's folder.
      return context.keyFolder.empty()
                 ? std::string(" (not signed by a key given with --key)")
                 : " (" + context.keyFolder + " holds the keys this root trusts; only --insecure installs it unchecked)";
    default:
      return "";
  }
}

// Installs the package read from `in` below `rootFd` and tells what
// happened: installed, upgraded, downgraded or reinstalled; with -v the
// files of the old version removed; files taken from other packages;
// dependencies that the root lacks when --force-depends let it in.
int installAndReport(int rootFd, const InstallContext& context, const std::string& path, std::streambuf* in,
                     vrp::InstallOptions options) {
  // `options` is a copy, so pointing it at these two locals does not reach the caller's options.
  // Both outlive the installPackage call that fills them.
  vrp::InstallReport report;
  vrp::Refusal refusal = vrp::Refusal::kNone;
  options.report = &report;
  options.refusal = &refusal;
  PackageInfo info;
  std::string error;
  if (!vrp::installPackage(rootFd, in, options, &info, &error))
    return failure(path, "not installed: " + error + refusalHint(refusal, context));
  // Level 2 is what cmdInstall sets for -v.
  if (options.verbosity >= 2)
    for (const std::string& removed : report.removed) std::cout << "  removed " << removed << "\n";
  for (const auto& taken : report.takenOver)
    std::cerr << "vrp: warning: \"" << taken.first << "\" taken over from package " << taken.second << "\n";
  std::cout << vrp::describeInstall(info, report) << "\n";
  // There is no default case: an outcome not named here prints nothing.
  for (const auto& conffile : report.conffiles) {
    // Recorded paths have no leading slash, so "etc/x.conf" is shown as "/etc/x.conf". Inside the
    // loop this name hides the `path` parameter, which is the package file.
    const std::string path = "/" + conffile.first;
    switch (conffile.second) {
      case vrp::InstallReport::Conffile::kBeside:
        std::cout << "Kept " << path << " (changed here); the new version is " << path << vrp::kNewConffileSuffix
                  << "\n";
        break;
      case vrp::InstallReport::Conffile::kKept:
        std::cout << "Kept " << path << " (changed here; the package's version is unchanged)\n";
        break;
      case vrp::InstallReport::Conffile::kStaysRemoved:
        std::cout << "Left out " << path << " (removed here)\n";
        break;
    }
  }
  for (const std::string& path : report.keptObsolete)
    std::cout << "Kept /" << path << " (changed here; no longer part of " << info.name << ")\n";
  // Asked after the install, against the root as it now stands. A gap only warns and the status
  // stays kExitOk, because the package is in place.
  std::vector<std::string> missing = vrp::missingDependencies(rootFd, info);
  if (!missing.empty())
    std::cerr << "vrp: warning: " << info.getFullName() << " depends on " << joined(missing)
              << ", not installed in " << context.root << "\n";
  return kExitOk;
}

// The installer's own setting: a child changes its root to `root`, calls
// Repo::init as the installer child does, and installs below its "/".
int installChrooted(const std::string& path, const InstallContext& context, const vrp::InstallOptions& options) {
  // Opened before the fork, because after chroot the path would be looked up inside the new root.
  // The child inherits the open file and reads the package through it.
  std::ifstream in(inputPath(path), std::ios::binary);
  if (!in) return failure(inputName(path), strerror(errno));
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) return systemFailure(path);
  if (pid == 0) {
    // chroot does not move the working directory, so without chdir relative paths would still
    // start outside the new root. The child leaves through _exit, which skips the exit handlers
    // and static destructors inherited from the parent.
    if (chroot(context.root.c_str()) != 0 || chdir("/") != 0) {
      _exit(systemFailure(context.root));
    }
    // Stays a failure unless both the init and the open of "/" succeed.
    int status = kExitFailed;
    int rootFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Repo::getRepo().reportTo(&std::cout);
    if (Repo::getRepo().init(false) && rootFd >= 0)
      status = installAndReport(rootFd, context, inputName(path), in.rdbuf(), options);
    // _exit does not flush the streams, so the report would be lost without this.
    std::cout.flush();
    std::cerr.flush();
    _exit(status);
  }
  // The child's exit status becomes the command's. A child ended by a signal has none and counts
  // as kExitFailed.
  int status = waitForChild(pid);
  if (status == -1) return systemFailure(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailed;
}

// The keys an installation trusts: those given with --key and those the
// root keeps in its key folder (the folder an installation image trusts).
// With --insecure none. Sets options->trustedKeys when keys are required.
int trustedKeysFor(const Args& args, InstallContext* context, std::vector<vrp::PublicKey>* keys,
                   vrp::InstallOptions* options) {
  // `lists` keeps every --key in order; `values` would hold only the last one.
  const auto given = args.lists.find("--key");
  const std::vector<std::string> paths = given == args.lists.end() ? std::vector<std::string>() : given->second;
  // For "/" the prefix is empty, so the folder is kTrustedKeysDir itself; for /mnt it is /mnt
  // followed by that path.
  const std::string folder = (context->root == "/" ? "" : context->root) + vrp::kTrustedKeysDir;
  // Returns before any key is read, so neither `keys` nor options->trustedKeys is touched.
  if (args.flags.count("--insecure")) {
    std::cerr << "vrp: warning: --insecure: no signature is checked\n";
    return kExitOk;
  }
  // The shorthand relies on kExitOk being 0: any other status ends the command here.
  if (int status = readPublicKeys(paths, keys)) return status;
  std::vector<vrp::PublicKey> rootKeys;
  std::vector<std::string> problems;
  bool found = false;
  vrp::loadTrustedKeys(folder, &rootKeys, &found, &problems);
  // An unusable key in the root's folder is only a warning, while a bad --key file above ends the
  // command.
  for (const std::string& problem : problems) std::cerr << "vrp: warning: trusted key " << problem << "\n";
  if (found) context->keyFolder = folder;
  keys->insert(keys->end(), rootKeys.begin(), rootKeys.end());
  // Stores a pointer, not a copy, so the caller's vector must live until the install is over. The
  // folder's keys add to those of --key. A found folder turns the check on whatever the number of
  // keys loaded from it.
  if (found || !paths.empty()) options->trustedKeys = keys;
  return kExitOk;
}

// Settles usage errors first, then the keys, and only then opens the package and the root.
int cmdInstall(int argc, char** argv) {
  Args args = parseArgs(argc, argv,
                        {"--chroot", "--no-owner", "--force-overwrite", "--allow-downgrade", "--force-depends",
                         "--insecure", "-v"},
                        {"--root", "--key"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 1) return usageError("install needs one FILE.vrp");
  // No default: a forgotten option must not install into this system.
  if (!args.values.count("--root")) return usageError("install needs --root DIR (--root / for this system)");
  if (args.flags.count("--insecure") && args.values.count("--key"))
    return usageError("--insecure checks no signature: it cannot go with --key");
  const std::string& path = args.positional[0];
  InstallContext context;
  context.root = args.values["--root"];
  vrp::InstallOptions options;
  options.verbosity = args.flags.count("-v") ? 2 : 1;
  options.progress = &std::cout;
  options.ignoreOwner = args.flags.count("--no-owner");
  options.forceOverwrite = args.flags.count("--force-overwrite");
  options.allowDowngrade = args.flags.count("--allow-downgrade");
  // The flag is inverted: dependencies are required unless --force-depends is given.
  options.requireDependencies = !args.flags.count("--force-depends");
  std::vector<vrp::PublicKey> keys;
  // Comes before the --chroot branch, so key files are read by their paths outside the new root;
  // the forked child inherits the loaded keys.
  if (int status = trustedKeysFor(args, &context, &keys, &options)) return status;
  if (args.flags.count("--chroot")) return installChrooted(path, context, options);

  std::filebuf file;
  if (!file.open(inputPath(path), std::ios::in | std::ios::binary)) return failure(inputName(path), strerror(errno));
  int rootFd = open(context.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return systemFailure(context.root);
  std::string error;
  // The database must be ready before the install uses it; if it is not, the package is never
  // read. Either way control reaches close(rootFd).
  int status = vrp::initDatabase(rootFd, &error) ? installAndReport(rootFd, context, inputName(path), &file, options)
                                                  : failure(context.root, error);
  close(rootFd);
  return status;
}

}  // namespace

namespace {

// Ties a command name to its function. The function gets main's whole argv, so its own arguments
// start at argv[2].
struct Runner {
  const char* name;
  int (*run)(int argc, char** argv);
};

int cmdInfo(int argc, char** argv) { return cmdShow(argc, argv, false); }
int cmdList(int argc, char** argv) { return cmdShow(argc, argv, true); }

// Each name here must also be known to findCommand, because main dereferences the help of a
// matching runner without a null check.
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
  // argv[2] exists because argc is at least 3 here. The null result is tested after the argument
  // count, so "vrp help build x" complains about the count.
  const CommandHelp* help = findCommand(argv[2]);
  if (argc > 3) return usageError("help takes one COMMAND");
  if (help == nullptr) return usageError("no command \"" + std::string(argv[2]) + "\"");
  std::cout << commandHelp(*help);
  return kExitOk;
}

}  // namespace

// Handles the options that stand in place of a command, then finds the runner by name and returns
// its exit status.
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
  // Set before the dispatch, since usageError refers to it and cmdShow reads it.
  currentCommand = command;
  if (command == "help") return cmdHelp(argc, argv);
  const CommandHelp* help = findCommand(command);
  for (const Runner& runner : kRunners) {
    if (command != runner.name) continue;
    // Looks at every argument before the command parses them, so "vrp install --root / --help"
    // prints help and installs nothing, wherever the option stands.
    for (int i = 2; i < argc; ++i)
      if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
        std::cout << commandHelp(*help);
        return kExitOk;
      }
    return runner.run(argc, argv);
  }
  // An unknown name has no help of its own, so a usage error must not point to it.
  currentCommand.clear();
  return usageError("no command \"" + command + "\"");
}
