// vrp installed, files, owner, remove and extract.
#include "tools/vrp/vrp_db.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "libinstall/database.h"
#include "libinstall/installer.h"
#include "libinstall/metadata.h"
#include "libinstall/safe_fs.h"
#include "tools/vrp/cli.h"
#include "tools/vrp/vrp_json.h"

namespace {

// The root of a query: --root DIR, or this system.
std::string queryRoot(Args& args) { return args.values.count("--root") ? args.values["--root"] : "/"; }

// The root directory a command works on, open for the library's calls from
// the constructor until the command is done with it.
class RootDir {
 public:
  // A root that cannot be opened is reported at once ("vrp: ROOT: reason")
  // and status() is kExitFailed from then on.
  explicit RootDir(std::string path) : path_(std::move(path)) {
    // Uses path_, because the parameter was moved from in the initializer. O_DIRECTORY makes a
    // path that is no directory fail here instead of in a later library call.
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    status_ = fd_ < 0 ? failure(path_, strerror(errno)) : kExitOk;
  }
  // Covers the early returns; commands that are done sooner call close() themselves.
  ~RootDir() { close(); }
  // A copy would hold the same descriptor and close it a second time.
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  int status() const { return status_; }
  // -1 after a failed open or after close(), so callers check status() first and take what they
  // need before closing. path() stays valid for messages.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() do nothing. Otherwise the destructor could close a number that has
    // since been given to another file.
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int status_ = kExitOk;
};

// The names of the packages installed below a root, in name order, and
// whether the whole list could be read (if not, `error` says why; the
// names read are kept).
struct Installed {
  std::vector<std::string> names;
  // Starts false, so a list counts as complete only once the library has said so.
  bool whole = false;
  std::string error;
};
Installed listInstalled(const RootDir& root) {
  Installed installed;
  installed.whole = vrp::listInstalled(root.fd(), &installed.names, &installed.error);
  return installed;
}

// A path as the user gives it ("/usr/bin/x", "usr/bin/x/") in the form the
// database records ("usr/bin/x"); false when it is not one.
bool recordedForm(const std::string& path, std::string* form) {
  // All leading slashes go, so "//usr/bin/x/" is passed on as "usr/bin/x/". The reason for a
  // refusal is dropped, as cmdOwner reports such a path like any unowned one.
  std::string relative = path;
  while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  std::string reason;
  return vrp::canonicalEntryPath(relative, true, form, &reason);
}

}  // namespace

// Prints one line or JSON object per package. A single unreadable record is shown in its place and
// does not affect the exit status, which depends only on whether the list of names was complete.
int cmdInstalled(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {"--json"}, {"--root"});
  if (!args.error.empty()) return usageError(args.error);
  if (!args.positional.empty()) return usageError("installed takes no arguments");
  RootDir root(queryRoot(args));
  if (root.status() != kExitOk) return root.status();
  const bool json = args.flags.count("--json");
  JsonDocument document("installed");
  const Installed installed = listInstalled(root);
  for (const std::string& name : installed.names) {
    std::string metadata, reason;
    std::vector<vrp::InstalledFile> files;
    PackageInfo info;
    // The || keeps parseMetadata from running on a record that could not be read.
    if (!vrp::readInstalled(root.fd(), name, &metadata, &files) || !vrp::parseMetadata(metadata, &info, &reason)) {
      if (json)
        document.error(name, "record unreadable");
      else
        std::cout << name << " (record unreadable)\n";
      continue;
    }
    // A missing version prints as "-", so the second column is always there: package "foo" with
    // neither version nor description gives "foo -".
    if (json)
      document.add(jsonPackage(info));
    else
      std::cout << name << " " << (info.version.empty() ? "-" : info.version)
                << (info.description.empty() ? "" : " " + info.description) << "\n";
  }
  root.close();
  // In JSON mode an incomplete list is noted in the document as well as on standard error. The
  // document is printed first, with the names that were read.
  if (!installed.whole && json) document.error(root.path(), installed.error);
  if (json) document.print();
  return installed.whole ? kExitOk : failure(root.path(), installed.error);
}

// Lists the files recorded for one package; it reads the record and does not look at the files
// themselves.
int cmdFiles(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {"--json"}, {"--root"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 1) return usageError("files needs one package NAME");
  const std::string& name = args.positional[0];
  RootDir root(queryRoot(args));
  if (root.status() != kExitOk) return root.status();
  const bool json = args.flags.count("--json");
  JsonDocument document("files");
  std::string metadata, reason;
  std::vector<vrp::InstalledFile> files;
  PackageInfo info;
  // A record that is absent and one that does not parse end in the same message. The root can be
  // closed right after, since everything below works on the copies read here.
  bool ok = vrp::readInstalled(root.fd(), name, &metadata, &files) && vrp::parseMetadata(metadata, &info, &reason);
  root.close();
  if (!ok) {
    // A JSON caller gets a document on failure too, with the error in it.
    if (json) {
      document.error(name, "not installed in " + root.path());
      document.print();
    }
    return failure(name, "not installed in " + root.path());
  }
  std::vector<std::string> entries;
  // Recorded paths have no slash at either end: a directory "usr/bin" prints as "/usr/bin/", a
  // file "usr/bin/x" as "/usr/bin/x".
  for (const vrp::InstalledFile& file : files) {
    if (json)
      entries.push_back(jsonInstalledEntry(file.type, file.path));
    else
      std::cout << "/" << file.path << (file.type == 'd' ? "/" : "") << "\n";
  }
  if (json) {
    document.add(jsonPackage(info).raw("entries", jsonArray(entries)));
    document.print();
  }
  return kExitOk;
}

// Reads all records once into a map and then answers each path from it, so asking for more paths
// does not mean reading the database again.
int cmdOwner(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {}, {"--root"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.empty()) return usageError("owner needs a PATH");
  RootDir root(queryRoot(args));
  if (root.status() != kExitOk) return root.status();
  const Installed installed = listInstalled(root);
  // path -> the packages that list it, in name order.
  std::map<std::string, std::vector<std::string>> listed;
  for (const std::string& name : installed.names) {
    std::string metadata;
    std::vector<vrp::InstalledFile> files;
    if (vrp::readInstalled(root.fd(), name, &metadata, &files))
      for (const vrp::InstalledFile& file : files) listed[file.path].push_back(name);
  }
  root.close();
  // Stops before any answer, unlike cmdInstalled: with part of the list missing, "no installed
  // package owns it" could be wrong.
  if (!installed.whole) return failure(root.path(), installed.error);
  int status = kExitOk;
  for (const std::string& path : args.positional) {
    std::string form;
    // `form` is filled before find uses it, because the condition is evaluated first. A path
    // without a recorded form takes the same way out as one that is not listed.
    auto found = recordedForm(path, &form) ? listed.find(form) : listed.end();
    if (found == listed.end()) {
      status = failure(path, "no installed package owns it");
      continue;
    }
    // Several packages may list one path, as with a shared directory; "a" and "b" then give "a, b:
    // /usr/bin".
    std::string owners;
    for (const std::string& name : found->second) owners += (owners.empty() ? "" : ", ") + name;
    std::cout << owners << ": /" << form << "\n";
  }
  return status;
}

// Handles each name by itself: a failure sets the exit status, and the names after it are still
// removed.
int cmdRemove(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {"-v", "--purge"}, {"--root"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.empty()) return usageError("remove needs a package NAME");
  // As for install: a forgotten option must not change this system.
  if (!args.values.count("--root")) return usageError("remove needs --root DIR (--root / for this system)");
  RootDir root(args.values["--root"]);
  if (root.status() != kExitOk) return root.status();
  int status = kExitOk;
  for (const std::string& name : args.positional) {
    std::string metadata, error, reason;
    std::vector<vrp::InstalledFile> files;
    PackageInfo info;
    // Set first so that the closing message has a name even if the record cannot be read. The
    // parse result is ignored because `info` serves that message alone. The record has to be read
    // before removePackage takes the package away.
    info.name = name;
    if (vrp::readInstalled(root.fd(), name, &metadata, &files)) vrp::parseMetadata(metadata, &info, &reason);
    std::vector<std::string> removed, keptConffiles;
    bool ok = vrp::removePackage(root.fd(), name, &removed, &error, args.flags.count("--purge") > 0, &keptConffiles);
    // Stands before the check of `ok`, as do the removed files, so a removal that fails midway
    // still tells what it did.
    for (const std::string& path : keptConffiles)
      std::cout << "Kept /" << path << " (changed here; --purge removes it)\n";
    if (args.flags.count("-v"))
      for (const std::string& path : removed) std::cout << "  removed " << path << "\n";
    if (!ok) {
      status = failure(name, error);
      continue;
    }
    std::cout << "Removed " << info.getFullName() << "\n";
    // Asked after the removal and only as a warning. If b depends on a, "remove a b" warns about
    // b, which is still installed at that moment, while "remove b a" does not.
    std::vector<std::string> dependents = vrp::dependentsOf(root.fd(), name);
    for (const std::string& dependent : dependents)
      std::cerr << "vrp: warning: " << dependent << " depends on " << name << ", no longer installed in "
                << root.path() << "\n";
  }
  return status;
}

// Unpacks through the same installPackage as an install, with extractOnly set and without
// preparing a database in the directory.
int cmdExtract(int argc, char** argv) {
  Args args = parseArgs(argc, argv, {}, {});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 2) return usageError("extract needs FILE.vrp and DIR");
  const std::string& path = args.positional[0];
  const std::string& dir = args.positional[1];
  std::filebuf file;
  // Opened before the directory is made, so a mistyped package name leaves no empty directory
  // behind.
  if (!file.open(inputPath(path), std::ios::in | std::ios::binary))
    return failure(inputName(path), strerror(errno));
  // Makes only the last part of the path; missing parents are an error. EEXIST also comes up when
  // the name is a plain file, which the O_DIRECTORY open below then refuses.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failure(dir, strerror(errno));
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failure(dir, strerror(errno));
  vrp::InstallOptions options;
  options.extractOnly = true;
  options.verbosity = 0;
  // Only root can give files away; anyone else gets them as their own.
  options.ignoreOwner = geteuid() != 0;
  PackageInfo info;
  std::string error;
  bool ok = vrp::installPackage(dirFd, &file, options, &info, &error);
  // Closed before the result is looked at, so both outcomes release it.
  close(dirFd);
  if (!ok) return failure(inputName(path), "not extracted: " + error);
  return kExitOk;
}
