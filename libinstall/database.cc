// The package database: records, queries, the owner index and removal.
#include "libinstall/database.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libinstall/metadata.h"
#include "libinstall/safe_fs.h"
#include "libinstall/sha256.h"

namespace vrp {

// Reads and edits the records of installed packages straight from the disk on each call, holding
// no state between calls. Functions take an open root descriptor and build record paths from a
// package name that is checked first. Removal draws on the other parts: it loads the package's own
// list, builds an index of what the remaining packages claim, sorts out changed configuration
// files, and unlinks the rest. The record itself goes last, or is rewritten to what is left when
// something would not go.
const char kDatabaseDir[] = "var/pdb";
const char kNewConffileSuffix[] = ".vrp-new";

namespace {

// A record on its way out is renamed to this prefix first, which the
// clean-up of a killed installation (initDatabase) also removes.
constexpr char kRemovingPrefix[] = ".staging-removed-";

// The database directory, or -1: with `*missing` true when the root has none.
int openDatabase(int rootFd, bool* missing, std::string* error) {
  // The errno of the failed open is examined directly after this call, before another call can
  // overwrite it; it alone tells a root without a database from one that cannot be opened.
  int fd = openDirectoryBelow(rootFd, kDatabaseDir, false, nullptr, error);
  *missing = fd < 0 && errno == ENOENT;
  return fd;
}

// The name is checked before it is pasted into a path. Only the record's directory is looked for,
// so a package whose "info" or "files" is damaged still counts as installed.
bool isInstalled(int rootFd, const std::string& name) {
  if (!isValidPackageName(name)) return false;
  std::string reason;
  int fd = openDirectoryBelow(rootFd, std::string(kDatabaseDir) + "/" + name, false, nullptr, &reason);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool isDirectoryBelow(int rootFd, const std::string& path) {
  std::string reason;
  int fd = openDirectoryBelow(rootFd, path, false, nullptr, &reason);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The metadata of an installed package; false when it has none readable.
bool readInstalledInfo(int rootFd, const std::string& name, PackageInfo* info) {
  std::string metadata, reason;
  std::vector<InstalledFile> files;
  return readInstalled(rootFd, name, &metadata, &files) && parseMetadata(metadata, info, &reason);
}

// The lines of a record, without their newlines.
std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts: "a\nb" and "a\nb\n" both give two lines, and
    // empty text gives none.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<InstalledFile> parseFileList(const std::string& text) {
  std::vector<InstalledFile> files;
  for (const std::string& line : textLines(text)) {
    std::string path, reason;
    // The length test comes first, so that line[1] and substr(2) stay in range: "f " alone is
    // dropped, while "f usr/bin/demo" gives type 'f' and path "usr/bin/demo". The path stored is
    // the one canonicalEntryPath hands back, not the raw text.
    if (line.size() > 2 && line[1] == ' ' && (line[0] == 'd' || line[0] == 'f' || line[0] == 'l') &&
        canonicalEntryPath(line.substr(2), line[0] == 'd', &path, &reason))
      files.push_back(InstalledFile{line[0], path});
  }
  return files;
}

std::string formatFileList(const std::vector<InstalledFile>& files) {
  std::string text;
  for (const InstalledFile& file : files) text += std::string(1, file.type) + " " + file.path + "\n";
  return text;
}

bool isInsideDatabase(const std::string& path) {
  // The slash belongs to the prefix so that a sibling such as "var/pdb-old" does not count as
  // inside; the directory itself is matched separately.
  const std::string prefix = std::string(kDatabaseDir) + "/";
  return path == kDatabaseDir || path.compare(0, prefix.size(), prefix) == 0;
}

bool readSmallFile(int dirFd, const char* name, std::string* text) {
  int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[8192];
  ssize_t got;
  while ((got = readRetrying(fd, buffer, sizeof buffer)) != 0) {
    // On a read error `*text` keeps the part read so far, so callers must look at the result
    // before using it.
    if (got < 0) {
      close(fd);
      return false;
    }
    text->append(buffer, size_t(got));
  }
  close(fd);
  return true;
}

bool writeSmallFile(int dirFd, const char* name, const std::string& text) {
  int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The mode given to openat is cut down by the umask; fchmod makes it 0644 regardless.
  bool ok = writeAll(fd, text.data(), text.size()) && fchmod(fd, 0644) == 0;
  // close comes first in the condition so that it runs even after a failed write, and its own
  // error counts as a failed write too. A partial file is left for the caller to remove.
  return close(fd) == 0 && ok;
}

bool readInstalled(int rootFd, const std::string& name, std::string* metadata,
                   std::vector<InstalledFile>* files) {
  if (!isValidPackageName(name)) return false;
  std::string reason, list;
  int fd = openDirectoryBelow(rootFd, std::string(kDatabaseDir) + "/" + name, false, nullptr, &reason);
  if (fd < 0) return false;
  // `*files` is assigned only when both reads succeed, but `*metadata` may already be filled when
  // the second one fails.
  bool ok = readSmallFile(fd, "info", metadata) && readSmallFile(fd, "files", &list);
  close(fd);
  if (ok) *files = parseFileList(list);
  return ok;
}

ConffileSums parseConffileSums(const std::string& text) {
  ConffileSums sums;
  for (const std::string& line : textLines(text)) {
    std::string path, reason;
    // The first character that is not a lowercase hex digit must be the space at index 64, which
    // makes the digest exactly 64 digits long; the path starts at index 65. A path listed twice
    // keeps the sum of the later line.
    if (line.size() > 66 && line[64] == ' ' && line.find_first_not_of("0123456789abcdef") == 64 &&
        canonicalEntryPath(line.substr(65), false, &path, &reason))
      sums[path] = line.substr(0, 64);
  }
  return sums;
}

std::string formatConffileSums(const ConffileSums& sums) {
  std::string text;
  for (const auto& sum : sums) text += sum.second + " " + sum.first + "\n";
  return text;
}

ConffileSums readConffileSums(int rootFd, const std::string& name) {
  std::string reason, text;
  if (!isValidPackageName(name)) return ConffileSums();
  int fd = openDirectoryBelow(rootFd, std::string(kDatabaseDir) + "/" + name, false, nullptr, &reason);
  if (fd < 0) return ConffileSums();
  bool ok = readSmallFile(fd, "conffiles", &text);
  close(fd);
  return ok ? parseConffileSums(text) : ConffileSums();
}

std::string currentSum(int rootFd, const std::string& path) {
  std::string parent, base, reason;
  splitParent(path, &parent, &base);
  int dirFd = openDirectoryBelow(rootFd, parent, false, nullptr, &reason);
  // A missing parent directory means that the file is missing as well, hence the empty result;
  // other failures give "-", which equals no digest.
  if (dirFd < 0) return errno == ENOENT ? "" : "-";
  struct stat st;
  std::string sum = "-";
  if (fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    sum = errno == ENOENT ? "" : "-";
  } else if (S_ISREG(st.st_mode)) {
    int fd = openat(dirFd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    Sha256 hash;
    char buffer[16384];
    // Starting at -1 when the open failed keeps the sum at "-". Only a loop that ends with 0, the
    // end of the file, yields a digest, so a read error halfway never passes off a partial hash as
    // the file's. An empty file gives the digest of no bytes, not the empty string that stands for
    // a missing file.
    ssize_t got = fd < 0 ? -1 : 0;
    while (fd >= 0 && (got = readRetrying(fd, buffer, sizeof buffer)) > 0) hash.update(buffer, size_t(got));
    if (got == 0) sum = hash.finishHex();
    if (fd >= 0) close(fd);
  }
  close(dirFd);
  return sum;
}

bool listInstalled(int rootFd, std::vector<std::string>* names, std::string* error) {
  names->clear();
  bool missing = false;
  int fd = openDatabase(rootFd, &missing, error);
  // A root without a database is a success with no names; only other failures return false.
  if (fd < 0) return missing;
  // From here on the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    *error = systemError(kDatabaseDir);
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    struct stat st;
    // Staging areas start with a dot, which no package name does.
    if (isValidPackageName(name) && fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      names->push_back(name);
  }
  closedir(dir);
  // readdir gives no useful order; sorting makes the results, and the choice of owner in
  // readOwnerIndex, repeatable.
  std::sort(names->begin(), names->end());
  return true;
}

bool readOwnerIndex(int rootFd, const std::string& except, OwnerIndex* index, std::string* error) {
  std::vector<std::string> names;
  if (!listInstalled(rootFd, &names, error)) return false;
  for (const std::string& name : names) {
    if (name == except) continue;
    std::string metadata, reason;
    std::vector<InstalledFile> files;
    // One unreadable record fails the whole index: leaving it out would make its files look
    // unowned, and removing another package could then delete them.
    if (!readInstalled(rootFd, name, &metadata, &files)) {
      *error = systemError("cannot read the database record of " + name);
      return false;
    }
    PackageInfo info;
    // Metadata that does not parse costs only the version in the full name; the package's files
    // are still indexed.
    index->fullNames[name] = parseMetadata(metadata, &info, &reason) ? info.getFullName() : name;
    // emplace keeps an existing entry, so if two records list the same file, the package whose
    // name sorts first is taken as the owner.
    for (const InstalledFile& file : files) {
      if (file.type == 'd')
        index->directories.insert(file.path);
      else
        index->files.emplace(file.path, name);
    }
  }
  return true;
}

bool rewriteFileList(int rootFd, const std::string& name, const std::vector<InstalledFile>& files,
                     std::string* error) {
  int fd = openDirectoryBelow(rootFd, std::string(kDatabaseDir) + "/" + name, false, nullptr, error);
  if (fd < 0) return false;
  const char kNew[] = "files.new";
  // A file left by an interrupted rewrite would make the exclusive creation in writeSmallFile
  // fail.
  unlinkat(fd, kNew, 0);
  bool ok = writeSmallFile(fd, kNew, formatFileList(files)) && renameat(fd, kNew, fd, "files") == 0;
  if (!ok) {
    *error = systemError("writing the database record of " + name);
    unlinkat(fd, kNew, 0);
  }
  close(fd);
  return ok;
}

void removeEntries(int rootFd, const std::vector<InstalledFile>& entries, const OwnerIndex& others,
                   std::vector<std::string>* removed, std::vector<InstalledFile>* kept) {
  DirectoryCache cache(rootFd);
  std::vector<std::string> directories;
  // Walking the list backwards unlinks files and links at once but only collects directories,
  // which cannot go before their contents have.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (isInsideDatabase(it->path) || others.files.count(it->path)) continue;
    if (it->type == 'd') {
      if (!others.directories.count(it->path)) directories.push_back(it->path);
      continue;
    }
    std::string parent, base, reason;
    splitParent(it->path, &parent, &base);
    int dirFd = cache.open(parent, false, nullptr, &reason);
    struct stat st;
    // An entry that is already gone is passed over and reported in neither list, so a removal can
    // be repeated after a partial one.
    if (dirFd < 0 || fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A listed link must still be a link and a listed file must not have become one; a directory
    // fits neither. If a listed file was replaced by a symbolic link, false != true holds and the
    // link stays.
    if ((it->type == 'l') != S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    if (unlinkat(dirFd, base.c_str(), 0) == 0)
      removed->push_back(it->path);
    else
      kept->push_back(*it);
  }
  cache.forget();
  // Byte order puts "a" before "a/b": the reverse removes children first.
  std::sort(directories.rbegin(), directories.rend());
  for (const std::string& path : directories) {
    std::string parent, base, reason;
    splitParent(path, &parent, &base);
    int dirFd = cache.open(parent, false, nullptr, &reason);
    // AT_REMOVEDIR takes only empty directories. One that still holds other files stays, and this
    // is not put in `*kept`, because it is no failure of the removal.
    if (dirFd >= 0 && unlinkat(dirFd, base.c_str(), AT_REMOVEDIR) == 0) removed->push_back(path);
  }
}

bool removePackage(int rootFd, const std::string& name, std::vector<std::string>* removed, std::string* error,
                   bool purge, std::vector<std::string>* keptConffiles) {
  std::string metadata;
  std::vector<InstalledFile> files;
  if (!readInstalled(rootFd, name, &metadata, &files)) {
    *error = "package " + name + " is not installed";
    return false;
  }
  OwnerIndex others;
  // The package itself is left out of the index; otherwise its own record would shield its files
  // from removal.
  if (!readOwnerIndex(rootFd, name, &others, error)) return false;
  // Configuration files changed on the system stay, and belong to no
  // package from then on; with purge they go, and so do the new versions
  // an upgrade left beside them.
  const ConffileSums conffiles = readConffileSums(rootFd, name);
  std::vector<InstalledFile> removing;
  for (const InstalledFile& file : files) {
    auto conffile = conffiles.find(file.path);
    // A configuration file that another package claims is not hashed: it goes on the list like
    // other entries, and removeEntries then leaves it alone.
    if (conffile != conffiles.end() && !others.files.count(file.path)) {
      const std::string now = currentSum(rootFd, file.path);
      // A missing file (empty sum) needs no keeping. The "-" of a link or unreadable file differs
      // from the recorded digest, so without purge such a file is kept.
      if (!purge && !now.empty() && now != conffile->second) {
        if (keptConffiles != nullptr) keptConffiles->push_back(file.path);
        continue;
      }
      removing.push_back(file);
      // This name need not exist; removeEntries passes over missing entries.
      if (purge) removing.push_back(InstalledFile{'f', file.path + kNewConffileSuffix});
      continue;
    }
    removing.push_back(file);
  }
  std::vector<std::string> gone;
  std::vector<InstalledFile> kept;
  removeEntries(rootFd, removing, others, &gone, &kept);
  if (removed != nullptr) removed->insert(removed->end(), gone.begin(), gone.end());
  if (!kept.empty()) {
    // What could not go stays recorded, with the directories it lies in.
    const std::string first = kept.back().path;
    // Directories that still exist are recorded again, so that a later attempt can remove them
    // once they are empty.
    for (const InstalledFile& file : files)
      if (file.type == 'd' && isDirectoryBelow(rootFd, file.path)) kept.push_back(file);
    // The directories were appended behind the files; sorting by path puts "opt" before "opt/busy"
    // again.
    std::sort(kept.begin(), kept.end(),
              [](const InstalledFile& a, const InstalledFile& b) { return a.path < b.path; });
    // If this rewrite fails, the old, longer list stays, and its vanished entries do no harm to a
    // later attempt.
    std::string ignored;
    rewriteFileList(rootFd, name, kept, &ignored);
    *error = "\"" + first + "\" could not be removed; the package stays recorded with what is left";
    return false;
  }
  bool missing = false;
  int dbFd = openDatabase(rootFd, &missing, error);
  if (dbFd < 0) return false;
  // The rename takes the package out of the queries in one step, since names with a leading dot
  // are not listed. A deletion that stops partway therefore cannot leave a half-empty record under
  // the package's name.
  const std::string aside = kRemovingPrefix + name + "-" + std::to_string(getpid());
  bool ok = renameat(dbFd, name.c_str(), dbFd, aside.c_str()) == 0;
  if (!ok) *error = systemError("removing the database record of " + name);
  if (ok) removeTree(dbFd, aside);
  close(dbFd);
  return ok;
}

std::vector<std::string> missingDependencies(int rootFd, const PackageInfo& info) {
  std::vector<std::string> missing;
  // A package that names itself as a dependency is not reported, as it would be satisfied by its
  // own installation.
  for (const PackageDep& dep : info.depends)
    if (dep.name != info.name && !isInstalled(rootFd, dep.name)) missing.push_back(dep.name);
  return missing;
}

std::vector<std::string> dependentsOf(int rootFd, const std::string& name) {
  std::vector<std::string> names, dependents;
  std::string error;
  if (!listInstalled(rootFd, &names, &error)) return dependents;
  for (const std::string& other : names) {
    PackageInfo info;
    // A package whose record cannot be read or parsed is skipped and so never shows up as a
    // dependent.
    if (other == name || !readInstalledInfo(rootFd, other, &info)) continue;
    for (const PackageDep& dep : info.depends)
      if (dep.name == name) {
        dependents.push_back(other);
        // Stopping at the first match lists a package once even if it names the dependency twice.
        break;
      }
  }
  return dependents;
}

}  // namespace vrp
