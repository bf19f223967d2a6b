// Staged installation of one package and the package database.
//
// The steps, each of which can refuse the package:
//   1. stage: every entry of the stream goes into a fresh staging directory,
//      at its own path below "tree" there (a mirror of the package), files
//      and links with their mode, owner and time;
//   2. the stream's checksum is compared at its end (by the reader);
//   3. check: every name is looked up on the target without following links;
//   4. commit: a directory that the target lacks is renamed into place with
//      everything below it in one step (a new root takes a few renames, not
//      one per file); files and links into directories that were there
//      before are renamed one by one (a replaced file trades places with
//      its staged copy, or is first renamed aside where the file system
//      cannot exchange, so that a failing commit can be rolled back); the
//      attributes of new directories are set;
//   5. record: the database entry var/pdb/<name>/{info,files} is replaced,
//      and files of the previous version that the new one lacks are removed.
// Step 3 also refuses a file or link that another package's record lists,
// unless forced: then that record drops it in step 5. Either way every path
// has one owner in the database.
// Until step 4 nothing outside the staging directory changes.
#include "libinstall/installer.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "libinstall/metadata.h"
#include "libinstall/safe_fs.h"
#include "libinstall/sha256.h"

namespace vrp {

namespace {

constexpr char kStagingPrefix[] = ".staging-";
constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr char kMirrorName[] = "tree";
constexpr char kNewFileList[] = "files.new";

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// "1536 bytes", with the MiB beside larger sizes.
std::string sizeText(unsigned long long bytes) {
  std::string text = std::to_string(bytes) + " bytes";
  if (bytes >= (1u << 20)) text += " (" + std::to_string(bytes >> 20) + " MiB)";
  return text;
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

char typeLetter(Entry::Type type) {
  return type == Entry::kDirectory ? 'd' : type == Entry::kSymlink ? 'l' : 'f';
}

struct Item {
  Entry entry;
  std::string staged;    // path below the staging mirror
  bool existed = false;  // the path was there before
  std::string backup;    // a replaced file's name aside in its directory
  bool exchanged = false;  // a replaced file swapped with its staged copy
  // Configuration files: the package's version's SHA-256, and where it goes
  // (in place, beside the system's own as NAME.vrp-new, or nowhere).
  bool conffile = false;
  std::string sum;
  enum class Placing { kInPlace, kBeside, kNowhere } placing = Placing::kInPlace;
};

class Installation {
 public:
  Installation(int rootFd, const InstallOptions& options) : rootFd_(rootFd), options_(options) {}
  ~Installation();

  bool run(std::streambuf* in, PackageInfo* info);
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& reason, Refusal kind = Refusal::kOther) {
    error_ = reason;
    if (options_.refusal != nullptr) *options_.refusal = kind;
    return false;
  }
  bool openStaging();
  bool checkAgainstInstalled(const PackageInfo& info);
  bool reserveSpace(const Entry& entry);
  bool stage(VrpReader& reader, const Entry& entry);
  // `exactMode`: the file was created with its permission bits already.
  bool setAttributes(int fd, const Entry& entry, bool exactMode = false);
  bool setLinkAttributes(int dirFd, const std::string& name, const Entry& entry);
  bool checkTarget();
  bool checkConffiles();
  bool checkOwners(const std::string& name);
  bool commit();
  bool isMoved(const std::string& path) const;
  bool bringParent(const std::string& parent);
  bool place(Item& item, int dirFd, const std::string& base);
  bool copyAcross(const Item& item, int dirFd, const std::string& base);
  void rollback();
  bool record(const PackageInfo& info, const std::string& metadata);
  bool prepareReleases();
  void commitReleases();
  void dropReleases();
  void dropBackups();

  int rootFd_;
  InstallOptions options_;
  int databaseFd_ = -1;
  int stagingFd_ = -1;
  int mirrorFd_ = -1;  // "tree" in the staging directory
  std::unique_ptr<DirectoryCache> mirror_;
  std::vector<std::string> impliedDirs_;  // made in the mirror for entries without their own
  // Directories renamed into place from the mirror with all below them.
  std::vector<std::string> moved_;
  std::set<std::string> movedSet_;
  // Owner that new files in the staging directory get without fchown.
  uid_t stagedUid_ = 0;
  gid_t stagedGid_ = 0;
  std::string stagingName_;
  std::vector<Item> items_;
  // Staging stays within the space the root has left and the file data
  // within the installed-size the package gives.
  unsigned long long spaceLeft_ = 0, blockSize_ = 1, spaceUsed_ = 0, dataStaged_ = 0;
  long long declaredSize_ = -1;
  // Configuration files: those of this package, and what the installed
  // version recorded (its sums, and every path it listed).
  std::set<std::string> conffiles_;
  ConffileSums previousSums_;
  std::set<std::string> previousPaths_;
  std::vector<std::string> createdDirs_;  // by the commit, in creation order
  std::set<std::string> createdSet_;
  std::vector<size_t> placed_;  // items renamed into place, in order
  OwnerIndex others_;           // what the other installed packages own
  std::vector<std::string> releasing_;  // records with a "files.new" written
  InstallReport report_;
  std::string error_;
};

Installation::~Installation() {
  mirror_.reset();
  if (mirrorFd_ >= 0) close(mirrorFd_);
  if (stagingFd_ >= 0) close(stagingFd_);
  if (databaseFd_ >= 0) {
    if (!stagingName_.empty()) removeTree(databaseFd_, stagingName_);
    close(databaseFd_);
  }
}

bool Installation::run(std::streambuf* in, PackageInfo* info) {
  VrpReader reader(in);
  std::string metadata;
  if (!reader.readMetadata(info, &metadata)) return fail(reader.error());
  declaredSize_ = info->installedSize;
  conffiles_.insert(info->conffiles.begin(), info->conffiles.end());
  if (!options_.verifyOnly && !options_.extractOnly && !checkAgainstInstalled(*info)) return false;
  if (!options_.verifyOnly && !openStaging()) return false;
  for (;;) {
    Entry entry;
    VrpReader::Next next = reader.next(&entry);
    if (next == VrpReader::Next::kError) return fail(reader.error());
    if (next == VrpReader::Next::kEnd) break;
    if (options_.verifyOnly) continue;
    if (!stage(reader, entry)) return fail(reader.error().empty() ? error_ : reader.error());
  }
  if (options_.trustedKeys != nullptr) {
    SignatureCheck check = checkSignature(reader.sum(), *options_.trustedKeys, options_.signer);
    if (check != SignatureCheck::kGood) return fail(signatureProblem(check, reader.sum()), Refusal::kSignature);
  }
  if (options_.verifyOnly) return true;
  if (!checkTarget() || (!options_.extractOnly && (!checkOwners(info->name) || !checkConffiles()))) return false;
  if (!commit()) {
    rollback();
    return false;
  }
  if (!options_.extractOnly && !record(*info, metadata)) {
    rollback();
    return false;
  }
  dropBackups();
  if (options_.report != nullptr) *options_.report = report_;
  return true;
}

bool Installation::openStaging() {
  std::string reason;
  databaseFd_ = openDirectoryBelow(rootFd_, options_.extractOnly ? "" : kDatabaseDir, true, nullptr, &reason);
  if (databaseFd_ < 0)
    return fail(options_.extractOnly ? reason : "cannot open the package database: " + reason);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = kStagingPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (mkdirat(databaseFd_, name.c_str(), 0700) == 0) {
      stagingName_ = name;
      stagingFd_ = openat(databaseFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (stagingFd_ < 0 || fstat(stagingFd_, &st) != 0 || mkdirat(stagingFd_, kMirrorName, 0700) != 0 ||
          (mirrorFd_ = openat(stagingFd_, kMirrorName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        return fail(systemError("staging directory"));
      mirror_.reset(new DirectoryCache(mirrorFd_));
      // New files belong to this process, and to the directory's group when
      // the directory is set-group-id.
      stagedUid_ = geteuid();
      stagedGid_ = (st.st_mode & S_ISGID) ? st.st_gid : getegid();
      // What may be staged: the blocks this process may still write (root
      // may also take the file system's reserve).
      struct statvfs fs;
      if (fstatvfs(stagingFd_, &fs) != 0) return fail(systemError("space on the root"));
      blockSize_ = fs.f_frsize > 0 ? fs.f_frsize : 1;
      spaceLeft_ = (unsigned long long)(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * blockSize_;
      if (declaredSize_ >= 0 && (unsigned long long)declaredSize_ > spaceLeft_)
        return fail("does not fit: its files need " + sizeText((unsigned long long)declaredSize_) + ", the root has " +
                    sizeText(spaceLeft_) + " free");
      return true;
    }
    if (errno != EEXIST) return fail(systemError("cannot make a staging directory"));
  }
  return fail("cannot make a staging directory");
}

// Calls that would change nothing are left out: most packages hold
// thousands of root-owned files, and two system calls fewer per file show.
bool Installation::setAttributes(int fd, const Entry& entry, bool exactMode) {
  const struct timespec times[2] = {{time_t(entry.mtime), long(entry.mtimeNsec)},
                                    {time_t(entry.mtime), long(entry.mtimeNsec)}};
  bool owned = entry.uid == stagedUid_ && entry.gid == stagedGid_;
  if (!options_.ignoreOwner && (!exactMode || !owned) && fchown(fd, entry.uid, entry.gid) != 0)
    return fail(systemError("owner of " + quoted(entry.path)));
  // Creating a file applies only the permission bits, and chown clears the
  // set-id bits: those need the mode set after the owner.
  if ((!exactMode || (entry.mode & 07000)) && fchmod(fd, entry.mode) != 0)
    return fail(systemError("mode of " + quoted(entry.path)));
  if (futimens(fd, times) != 0) return fail(systemError("time of " + quoted(entry.path)));
  return true;
}

bool Installation::setLinkAttributes(int dirFd, const std::string& name, const Entry& entry) {
  const struct timespec times[2] = {{time_t(entry.mtime), long(entry.mtimeNsec)},
                                    {time_t(entry.mtime), long(entry.mtimeNsec)}};
  if (!options_.ignoreOwner && fchownat(dirFd, name.c_str(), entry.uid, entry.gid, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(systemError("owner of " + quoted(entry.path)));
  if (utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(systemError("time of " + quoted(entry.path)));
  return true;
}

// Before a file is staged: it must fit into what is left on the root, and
// the package may not hold more than it said (installed-size is read before
// the checksum, so a package could claim little and send much).
bool Installation::reserveSpace(const Entry& entry) {
  dataStaged_ += entry.size;
  if (declaredSize_ >= 0 && dataStaged_ > (unsigned long long)declaredSize_)
    return fail("holds more file data than its installed-size of " + sizeText((unsigned long long)declaredSize_));
  spaceUsed_ += (entry.size + blockSize_ - 1) / blockSize_ * blockSize_;
  if (spaceUsed_ > spaceLeft_)
    return fail("does not fit: its files need more than the " + sizeText(spaceLeft_) + " free on the root");
  return true;
}

// Before anything is staged: what the installed version and the root's
// other packages allow.
bool Installation::checkAgainstInstalled(const PackageInfo& info) {
  std::string metadata, reason;
  std::vector<InstalledFile> files;
  PackageInfo installed;
  const bool wasInstalled = readInstalled(rootFd_, info.name, &metadata, &files);
  if (wasInstalled) {
    previousSums_ = readConffileSums(rootFd_, info.name);
    for (const InstalledFile& file : files) previousPaths_.insert(file.path);
  }
  if (wasInstalled && parseMetadata(metadata, &installed, &reason) &&
      compareVersions(info.version, installed.version) < 0) {
    if (!installed.downgradeFloor.empty() && compareVersions(info.version, installed.downgradeFloor) < 0)
      return fail("older than " + installed.downgradeFloor + ", below which the installed " +
                      installed.getFullName() + " allows no downgrade",
                  Refusal::kDowngradeFloor);
    if (!options_.allowDowngrade)
      return fail("older than the installed " + installed.getFullName(), Refusal::kDowngrade);
  }
  if (options_.requireDependencies) {
    std::vector<std::string> missing = missingDependencies(rootFd_, info);
    if (!missing.empty())
      return fail("depends on " + joinedNames(missing) + ", not installed", Refusal::kDependencies);
  }
  return true;
}

bool Installation::stage(VrpReader& reader, const Entry& entry) {
  if (entry.type == Entry::kFile && !reserveSpace(entry)) return false;
  Item item;
  item.entry = entry;
  item.staged = entry.path;
  std::string parent, base, reason;
  splitParent(entry.path, &parent, &base);
  int dirFd = mirror_->open(parent, true, &impliedDirs_, &reason);
  if (dirFd < 0) return fail("staging " + reason);
  if (entry.type == Entry::kDirectory) {
    // Made earlier when an entry below came first.
    if (mkdirat(dirFd, base.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(systemError("staging " + quoted(entry.path)));
  } else if (entry.type == Entry::kSymlink) {
    if (symlinkat(entry.target.c_str(), dirFd, base.c_str()) != 0)
      return fail(systemError("staging " + quoted(entry.path)));
    if (!setLinkAttributes(dirFd, base, entry)) return false;
  } else if (entry.type == Entry::kFile) {
    // With the umask at 0 (see run), the file gets exactly these bits.
    int fd = openat(dirFd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode & 0777);
    if (fd < 0) return fail(systemError("staging " + quoted(entry.path)));
    item.conffile = conffiles_.count(entry.path) > 0;
    Sha256 hash;
    bool ok = reader.readData([&](const char* data, size_t size) {
      if (item.conffile) hash.update(data, size);
      return writeAll(fd, data, size) || reader.fail(systemError("writing " + quoted(entry.path)));
    });
    if (item.conffile) item.sum = hash.finishHex();
    ok = ok && setAttributes(fd, entry, true);
    if (close(fd) != 0 && ok) return fail(systemError("writing " + quoted(entry.path)));
    if (!ok) return false;
  }
  items_.push_back(std::move(item));
  return true;
}

bool Installation::checkTarget() {
  DirectoryCache cache(rootFd_);
  std::string missingParent;  // a parent known to be absent: all below it is new
  for (Item& item : items_) {
    std::string parent, base, reason;
    splitParent(item.entry.path, &parent, &base);
    if (!missingParent.empty() && parent == missingParent) continue;
    int dirFd = cache.open(parent, false, nullptr, &reason);
    if (dirFd < 0) {
      if (errno != ENOENT) return fail(reason);
      missingParent = parent;
      continue;
    }
    struct stat st;
    if (fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(systemError(quoted(item.entry.path)));
    }
    item.existed = true;
    if (item.entry.type == Entry::kDirectory) {
      if (S_ISLNK(st.st_mode)) return fail(quoted(item.entry.path) + " is a symbolic link on the target");
      if (!S_ISDIR(st.st_mode)) return fail(quoted(item.entry.path) + " is not a directory on the target");
    } else if (S_ISDIR(st.st_mode)) {
      return fail(quoted(item.entry.path) + " is a directory on the target");
    }
  }
  return true;
}

bool Installation::checkOwners(const std::string& name) {
  std::string reason;
  if (!readOwnerIndex(rootFd_, name, &others_, &reason)) return fail(reason);
  for (const Item& item : items_) {
    if (item.entry.type == Entry::kDirectory) continue;
    auto owner = others_.files.find(item.entry.path);
    if (owner == others_.files.end()) continue;
    if (!options_.forceOverwrite)
      return fail(quoted(item.entry.path) + " belongs to package " + others_.fullNames[owner->second],
                  Refusal::kOwned);
    report_.takenOver.emplace_back(item.entry.path, owner->second);
  }
  return true;
}

// Where each configuration file goes, decided from three versions: the one
// the installed package recorded, the one on the system now, and the new
// one. The system's own is replaced only when it is the recorded one (not
// changed here); a changed one stays, and the new version goes beside it as
// NAME.vrp-new unless it is the recorded one again. A configuration file
// removed on the system stays removed. A file that this package did not
// own before and that differs from the new version (left by hand, or by
// another system) is kept the same way.
bool Installation::checkConffiles() {
  std::set<std::string> found;
  for (Item& item : items_) {
    if (!item.conffile) continue;
    found.insert(item.entry.path);
    auto recorded = previousSums_.find(item.entry.path);
    const std::string now = item.existed ? currentSum(rootFd_, item.entry.path) : "";
    if (recorded != previousSums_.end()) {
      if (!item.existed)
        item.placing = Item::Placing::kNowhere;
      else if (now != recorded->second && now != item.sum)
        item.placing = item.sum == recorded->second ? Item::Placing::kNowhere : Item::Placing::kBeside;
      if (item.placing != Item::Placing::kInPlace)
        report_.conffiles.emplace_back(item.entry.path, !item.existed ? InstallReport::Conffile::kStaysRemoved
                                                        : item.placing == Item::Placing::kBeside
                                                            ? InstallReport::Conffile::kBeside
                                                            : InstallReport::Conffile::kKept);
    } else if (item.existed && !previousPaths_.count(item.entry.path) && !others_.files.count(item.entry.path) &&
               now != item.sum) {
      item.placing = Item::Placing::kBeside;
      report_.conffiles.emplace_back(item.entry.path, InstallReport::Conffile::kBeside);
    }
  }
  for (const std::string& path : conffiles_)
    if (!found.count(path)) return fail("configuration file " + quoted(path) + " is not a regular file of the package");
  // What stays out must not come in with a directory renamed into place.
  for (const Item& item : items_)
    if (item.placing == Item::Placing::kNowhere && unlinkat(mirrorFd_, item.staged.c_str(), 0) != 0)
      return fail(systemError("staging " + quoted(item.entry.path)));
  if (!report_.conffiles.empty()) {
    // The names beside: what lies there is replaced as any file is.
    DirectoryCache cache(rootFd_);
    for (Item& item : items_) {
      if (item.placing != Item::Placing::kBeside) continue;
      std::string parent, base, reason;
      splitParent(item.entry.path + kNewConffileSuffix, &parent, &base);
      int dirFd = cache.open(parent, false, nullptr, &reason);
      struct stat st;
      item.existed = dirFd >= 0 && fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (item.existed && !S_ISREG(st.st_mode))
        return fail(quoted(item.entry.path + kNewConffileSuffix) + " is not a regular file on the target");
    }
  }
  return true;
}

bool Installation::commit() {
  DirectoryCache cache(rootFd_);
  std::vector<size_t> newDirs;
  for (size_t i = 0; i < items_.size(); ++i) {
    Item& item = items_[i];
    if (options_.verbosity >= 2 && options_.progress) *options_.progress << "  " << item.entry.path << "\n";
    if (item.placing == Item::Placing::kNowhere) continue;
    const bool isDirectory = item.entry.type == Entry::kDirectory;
    std::string parent, base, reason;
    splitParent(item.entry.path, &parent, &base);
    int dirFd = -1;
    if (!isMoved(item.entry.path)) {
      dirFd = cache.open(parent, false, nullptr, &reason);
      if (dirFd < 0 && errno == ENOENT) {
        cache.forget();
        if (!bringParent(parent)) return false;
        if (!isMoved(item.entry.path)) dirFd = cache.open(parent, false, nullptr, &reason);
      }
      if (dirFd < 0 && !isMoved(item.entry.path)) return fail(reason);
    }
    if (isMoved(item.entry.path) || (isDirectory && createdSet_.count(item.entry.path))) {
      if (isDirectory) newDirs.push_back(i);  // in place with a directory above it, or made on the way
      continue;
    }
    if (!isDirectory) {
      if (!place(item, dirFd, item.placing == Item::Placing::kBeside ? base + kNewConffileSuffix : base)) return false;
      placed_.push_back(i);
      continue;
    }
    if (item.existed) continue;
    // A directory the target lacks: in place with all below it at once.
    if (renameat(mirrorFd_, item.staged.c_str(), dirFd, base.c_str()) == 0) {
      moved_.push_back(item.entry.path);
      movedSet_.insert(item.entry.path);
    } else if (errno == EXDEV && mkdirat(dirFd, base.c_str(), 0700) == 0) {
      // Another file system (such as /boot): made here, and what lies below
      // follows entry by entry.
      createdDirs_.push_back(item.entry.path);
      createdSet_.insert(item.entry.path);
    } else {
      return fail(systemError(quoted(item.entry.path)));
    }
    newDirs.push_back(i);
  }
  cache.forget();
  // Directories that were there before keep their own mode, owner and time:
  // they are shared with the system and other packages.
  for (size_t i : newDirs) {
    std::string reason;
    int fd = openDirectoryBelow(rootFd_, items_[i].entry.path, false, nullptr, &reason);
    if (fd < 0) return fail(reason);
    bool ok = setAttributes(fd, items_[i].entry);
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// True when `path` came into place with a directory renamed from the mirror.
bool Installation::isMoved(const std::string& path) const {
  if (movedSet_.empty()) return false;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (movedSet_.count(path.substr(0, slash))) return true;
  return movedSet_.count(path) > 0;
}

// Makes the directory `parent` exist on the target: its first missing
// component comes from the mirror with everything below it; where that
// cannot be renamed (another file system), the directories are made one by
// one (mode 0755, or the package's own later).
bool Installation::bringParent(const std::string& parent) {
  int fd = dup(rootFd_);
  if (fd < 0) return fail(systemError("root directory"));
  size_t start = 0;
  bool ok = true;
  while (ok && start < parent.size()) {
    size_t slash = parent.find('/', start);
    if (slash == std::string::npos) slash = parent.size();
    const std::string name = parent.substr(start, slash - start), sofar = parent.substr(0, slash);
    start = slash + 1;
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (renameat(mirrorFd_, sofar.c_str(), fd, name.c_str()) == 0) {
        moved_.push_back(sofar);
        movedSet_.insert(sofar);
        break;
      }
      if (errno == EXDEV && mkdirat(fd, name.c_str(), 0700) == 0) {
        createdDirs_.push_back(sofar);
        createdSet_.insert(sofar);
        next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0 && fchmod(next, 0755) != 0) {
          close(next);
          next = -1;
        }
      }
    }
    if (next < 0) ok = fail(systemError(quoted(sofar)));
    close(fd);
    fd = next;
  }
  if (fd >= 0) close(fd);
  return ok;
}

bool Installation::place(Item& item, int dirFd, const std::string& base) {
  // A replaced file trades places with its staged copy in one step: the
  // old one waits in the mirror, where a rollback swaps it back and the
  // staging directory's removal drops it. File systems or kernels without
  // the exchange take the way below.
  if (item.existed &&
      renameat2(mirrorFd_, item.staged.c_str(), dirFd, base.c_str(), RENAME_EXCHANGE) == 0) {
    item.exchanged = true;
    return true;
  }
  if (item.existed) {
    // Aside in the same directory, which works on every file system.
    std::string backup = ".vrp-old." + base.substr(0, 200);
    if (renameat(dirFd, base.c_str(), dirFd, backup.c_str()) != 0)
      return fail(systemError("replacing " + quoted(item.entry.path)));
    std::string parent, ignored;
    splitParent(item.entry.path, &parent, &ignored);
    item.backup = parent.empty() ? backup : parent + "/" + backup;
  }
  if (renameat(mirrorFd_, item.staged.c_str(), dirFd, base.c_str()) == 0) return true;
  // A separate file system below the root (such as /boot): copy instead.
  bool copied = false;
  if (errno == EXDEV)
    copied = copyAcross(item, dirFd, base);
  else
    fail(systemError("placing " + quoted(item.entry.path)));
  if (copied) return true;
  if (!item.backup.empty()) {
    renameat(dirFd, item.backup.substr(item.backup.rfind('/') + 1).c_str(), dirFd, base.c_str());
    item.backup.clear();
  }
  return false;
}

bool Installation::copyAcross(const Item& item, int dirFd, const std::string& base) {
  const std::string temp = ".vrp-new." + base.substr(0, 200);
  const Entry& entry = item.entry;
  bool ok;
  if (entry.type == Entry::kSymlink) {
    ok = symlinkat(entry.target.c_str(), dirFd, temp.c_str()) == 0 || fail(systemError(quoted(entry.path)));
    ok = ok && setLinkAttributes(dirFd, temp, entry);
  } else {
    int from = openat(mirrorFd_, item.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int to = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = from >= 0 && to >= 0;
    std::vector<char> buffer(kCopyBufferSize);
    while (ok) {
      ssize_t got = readRetrying(from, buffer.data(), buffer.size());
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      ok = writeAll(to, buffer.data(), size_t(got));
    }
    if (!ok) fail(systemError("copying " + quoted(entry.path)));
    ok = ok && setAttributes(to, entry);
    if (from >= 0) close(from);
    if (to >= 0 && close(to) != 0 && ok) ok = fail(systemError("copying " + quoted(entry.path)));
  }
  if (ok && renameat(dirFd, temp.c_str(), dirFd, base.c_str()) == 0) return true;
  if (ok) fail(systemError("placing " + quoted(entry.path)));
  unlinkat(dirFd, temp.c_str(), 0);
  return false;
}

void Installation::rollback() {
  std::string reason;
  DirectoryCache cache(rootFd_);
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
    Item& item = items_[*it];
    std::string parent, base;
    splitParent(item.entry.path, &parent, &base);
    if (item.placing == Item::Placing::kBeside) base += kNewConffileSuffix;
    int dirFd = cache.open(parent, false, nullptr, &reason);
    if (dirFd < 0) continue;
    if (item.exchanged) {
      renameat2(mirrorFd_, item.staged.c_str(), dirFd, base.c_str(), RENAME_EXCHANGE);
      item.exchanged = false;
      continue;
    }
    unlinkat(dirFd, base.c_str(), 0);
    if (!item.backup.empty())
      renameat(dirFd, item.backup.substr(item.backup.rfind('/') + 1).c_str(), dirFd, base.c_str());
    item.backup.clear();
  }
  cache.forget();
  // A directory renamed into place held only what the mirror had.
  for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
    std::string parent, base;
    splitParent(*it, &parent, &base);
    int dirFd = openDirectoryBelow(rootFd_, parent, false, nullptr, &reason);
    if (dirFd < 0) continue;
    removeTree(dirFd, base);
    close(dirFd);
  }
  for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) {
    std::string parent, base;
    splitParent(*it, &parent, &base);
    int dirFd = openDirectoryBelow(rootFd_, parent, false, nullptr, &reason);
    if (dirFd < 0) continue;
    unlinkat(dirFd, base.c_str(), AT_REMOVEDIR);
    close(dirFd);
  }
}

void Installation::dropBackups() {
  DirectoryCache cache(rootFd_);
  for (const Item& item : items_) {
    if (item.backup.empty()) continue;
    std::string parent, base, reason;
    splitParent(item.backup, &parent, &base);
    int dirFd = cache.open(parent, false, nullptr, &reason);
    if (dirFd >= 0) unlinkat(dirFd, base.c_str(), 0);
  }
}

bool Installation::record(const PackageInfo& info, const std::string& metadata) {
  std::vector<InstalledFile> files;
  std::set<std::string> paths;
  for (const Item& item : items_) {
    files.push_back(InstalledFile{typeLetter(item.entry.type), item.entry.path});
    paths.insert(item.entry.path);
  }
  for (const std::string& dir : createdDirs_)
    if (paths.insert(dir).second) files.push_back(InstalledFile{'d', dir});
  // Directories the mirror made for entries without their own, where they
  // came into place.
  for (const std::string& dir : impliedDirs_)
    if (isMoved(dir) && paths.insert(dir).second) files.push_back(InstalledFile{'d', dir});
  if (mkdirat(stagingFd_, "db", 0755) != 0) return fail(systemError("package database"));
  int dbFd = openat(stagingFd_, "db", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ConffileSums sums;
  for (const Item& item : items_)
    if (item.conffile) sums[item.entry.path] = item.sum;
  bool ok = dbFd >= 0 && fchmod(dbFd, 0755) == 0 && writeSmallFile(dbFd, "info", metadata) &&
            writeSmallFile(dbFd, "files", formatFileList(files)) &&
            (sums.empty() || writeSmallFile(dbFd, "conffiles", formatConffileSums(sums)));
  if (dbFd >= 0) close(dbFd);
  if (!ok) return fail(systemError("writing the package database"));

  std::string oldMetadata;
  std::vector<InstalledFile> old;
  if (readInstalled(rootFd_, info.name, &oldMetadata, &old)) {
    PackageInfo previous;
    std::string reason;
    report_.replaced = true;
    if (parseMetadata(oldMetadata, &previous, &reason)) report_.previousVersion = previous.version;
  }
  struct stat st;
  if (fstatat(databaseFd_, info.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      renameat(databaseFd_, info.name.c_str(), stagingFd_, "old-db") != 0)
    return fail(systemError("replacing the database entry of " + info.name));
  if (!prepareReleases() || renameat(stagingFd_, "db", databaseFd_, info.name.c_str()) != 0) {
    if (error_.empty()) fail(systemError("writing the package database"));
    dropReleases();
    renameat(stagingFd_, "old-db", databaseFd_, info.name.c_str());
    return false;
  }
  commitReleases();
  std::vector<InstalledFile> obsolete;
  for (const InstalledFile& file : old) {
    if (paths.count(file.path)) continue;
    // A configuration file that the new version lacks goes only when it is
    // still the old version's own.
    auto recorded = previousSums_.find(file.path);
    if (recorded != previousSums_.end()) {
      std::string now = currentSum(rootFd_, file.path);
      if (!now.empty() && now != recorded->second) {
        report_.keptObsolete.push_back(file.path);
        continue;
      }
    }
    obsolete.push_back(file);
  }
  std::vector<InstalledFile> kept;
  removeEntries(rootFd_, obsolete, others_, &report_.removed, &kept);
  return true;
}

// A forced installation takes paths away from other packages' records:
// their new file lists are written aside first ("files.new"), and renamed
// over the old ones only once this package's record is in place.
bool Installation::prepareReleases() {
  std::map<std::string, std::set<std::string>> taken;
  for (const auto& pair : report_.takenOver) taken[pair.second].insert(pair.first);
  for (const auto& owner : taken) {
    std::string metadata, reason;
    std::vector<InstalledFile> files, left;
    if (!readInstalled(rootFd_, owner.first, &metadata, &files))
      return fail(systemError("reading the database record of " + owner.first));
    for (const InstalledFile& file : files)
      if (!owner.second.count(file.path)) left.push_back(file);
    int fd = openDirectoryBelow(databaseFd_, owner.first, false, nullptr, &reason);
    if (fd < 0) return fail(reason);
    releasing_.push_back(owner.first);
    unlinkat(fd, kNewFileList, 0);
    bool ok = writeSmallFile(fd, kNewFileList, formatFileList(left));
    close(fd);
    if (!ok) return fail(systemError("writing the database record of " + owner.first));
  }
  return true;
}

void Installation::commitReleases() {
  for (const std::string& name : releasing_) {
    std::string reason;
    int fd = openDirectoryBelow(databaseFd_, name, false, nullptr, &reason);
    if (fd < 0) continue;
    renameat(fd, kNewFileList, fd, "files");
    close(fd);
  }
  releasing_.clear();
}

void Installation::dropReleases() {
  for (const std::string& name : releasing_) {
    std::string reason;
    int fd = openDirectoryBelow(databaseFd_, name, false, nullptr, &reason);
    if (fd < 0) continue;
    unlinkat(fd, kNewFileList, 0);
    close(fd);
  }
  releasing_.clear();
}

}  // namespace

void drainStream(std::streambuf* in) {
  std::vector<char> buffer(kCopyBufferSize);
  while (in->sgetn(buffer.data(), std::streamsize(buffer.size())) > 0) {
  }
}

bool installPackage(int rootFd, std::streambuf* in, const InstallOptions& options, PackageInfo* info,
                    std::string* error) {
  bool ok;
  // Modes are the package's, not cut by the caller's umask; staged files are
  // created with their permission bits right away.
  const mode_t savedUmask = umask(0);
  {
    Installation installation(rootFd, options);
    ok = installation.run(in, info);
    if (!ok) *error = installation.error();
  }
  umask(savedUmask);
  // The sender writes the whole file whatever happens here; a child that
  // stopped reading would make its writes fail and end the installation.
  if (!ok) drainStream(in);
  return ok;
}

std::string describeInstall(const PackageInfo& info, const InstallReport& report) {
  if (!report.replaced) return "Installed " + info.getFullName();
  int order = compareVersions(report.previousVersion, info.version);
  if (order == 0) return "Reinstalled " + info.getFullName();
  return std::string(order < 0 ? "Upgraded " : "Downgraded ") + info.name + " from " +
         (report.previousVersion.empty() ? "(no version)" : report.previousVersion) + " to " +
         (info.version.empty() ? "(no version)" : info.version);
}

bool initDatabase(int rootFd, std::string* error) {
  int fd = openDirectoryBelow(rootFd, kDatabaseDir, true, nullptr, error);
  if (fd < 0) return false;
  int listFd = dup(fd);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    close(fd);
    *error = systemError(kDatabaseDir);
    return false;
  }
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, sizeof kStagingPrefix - 1, kStagingPrefix) == 0) stale.push_back(name);
  }
  closedir(dir);
  bool ok = true;
  for (const std::string& name : stale) ok = removeTree(fd, name) && ok;
  close(fd);
  if (!ok) *error = "cannot remove an old staging area in " + std::string(kDatabaseDir);
  return ok;
}

}  // namespace vrp
