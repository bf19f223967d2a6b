// Walks a tree without following links and writes it as a package.
#include "libinstall/builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libinstall/metadata.h"
#include "libinstall/safe_fs.h"
#include "libinstall/vrp_stream.h"

namespace vrp {
namespace {

constexpr size_t kReadSize = 256 * 1024;

// `path` is relative to the root, with no leading slash. `st` describes a link itself, not its
// target, and is the one record of size and type that the later steps use.
struct Found {
  std::string path;
  struct stat st;
};

// Appends everything below `dirFd` (whose path is `prefix`) to `found`.
bool collect(int dirFd, const std::string& prefix, std::vector<Found>* found, std::string* error) {
  // collect owns dirFd: closedir() closes it at the end, and the failure branch closes it by hand.
  // Each level keeps its directory open while it descends, so a deep tree needs one descriptor per
  // level.
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    *error = systemError(prefix.empty() ? "." : prefix);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  bool ok = true;
  for (const std::string& name : names) {
    Found item;
    item.path = prefix.empty() ? name : prefix + "/" + name;
    if (fstatat(::dirfd(dir), name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = systemError(item.path);
      ok = false;
      break;
    }
    found->push_back(item);
    if (S_ISDIR(item.st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the directory was replaced by a link after fstatat, so
      // the walk cannot leave the tree.
      int child = openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        *error = systemError(item.path);
        ok = false;
        break;
      }
      if (!collect(child, item.path, found, error)) {
        ok = false;
        break;
      }
    }
  }
  closedir(dir);
  return ok;
}

// Translates one found item into its tar header and refuses what a package may not hold: other
// file types, unacceptable names or link targets, and database contents.
bool headerFor(int rootFd, const Found& item, const BuildOptions& options, tar::Header* header,
               std::string* error) {
  const struct stat& st = item.st;
  std::string canonical;
  header->name = item.path;
  if (S_ISDIR(st.st_mode)) {
    header->type = tar::kTypeDirectory;
    header->name += "/";
  } else if (S_ISREG(st.st_mode)) {
    header->type = tar::kTypeFile;
    header->size = uint64_t(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    header->type = tar::kTypeSymlink;
    // readlinkat does not report truncation, so a result that fills the buffer counts as failure.
    // For st_size 7 the buffer has 9 bytes: 7 or 8 are accepted, 9 is refused.
    std::vector<char> target(size_t(st.st_size) + 2);
    ssize_t length = readlinkat(rootFd, item.path.c_str(), target.data(), target.size());
    if (length < 0 || size_t(length) >= target.size()) {
      *error = systemError(item.path);
      return false;
    }
    header->linkName.assign(target.data(), size_t(length));
    if (!checkLinkTarget(item.path, header->linkName, error)) return false;
  } else {
    *error = item.path + ": not a regular file, directory or symbolic link";
    return false;
  }
  // Called for its verdict; the canonical form itself is not used afterwards.
  if (!canonicalEntryPath(header->name, S_ISDIR(st.st_mode), &canonical, error)) return false;
  // The trailing slash counts: "var/pdb" itself passes, "var/pdb/x" does not, "var/pdbx" does.
  if (item.path.compare(0, 8, "var/pdb/") == 0) {
    *error = item.path + ": inside the package database";
    return false;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  header->mode = st.st_mode & 07777;
  header->uid = options.rootOwner ? 0 : st.st_uid;
  header->gid = options.rootOwner ? 0 : st.st_gid;
  header->mtime = st.st_mtime;
  // A negative clampMtime turns this off. With 1000, an mtime of 1500 becomes 1000 and 900 stays.
  if (options.clampMtime >= 0 && header->mtime > options.clampMtime) header->mtime = options.clampMtime;
  return true;
}

// Must deliver exactly st_size bytes, since the header already announced that number. A file that
// has grown is cut at the recorded size; one that has shrunk hits end of file early and fails the
// build.
bool writeFileData(int rootFd, const Found& item, VrpWriter* writer, std::vector<char>* buffer,
                   std::string* error) {
  int fd = openat(rootFd, item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = systemError(item.path);
    return false;
  }
  uint64_t left = uint64_t(item.st.st_size);
  bool ok = true;
  while (ok && left > 0) {
    ssize_t got = readRetrying(fd, buffer->data(), std::min<uint64_t>(buffer->size(), left));
    if (got <= 0) {
      *error = got < 0 ? systemError(item.path) : item.path + ": changed while the package was built";
      ok = false;
    } else {
      ok = writer->writeData(buffer->data(), size_t(got));
      if (!ok) *error = "cannot write the package";
      left -= uint64_t(got);
    }
  }
  close(fd);
  return ok && writer->endEntry();
}

}  // namespace

// The walk comes first because the metadata needs the installed size, and the metadata is written
// before the entries. Each stage runs only while `ok` holds, so every path after the open reaches
// the close at the end.
bool buildPackage(const std::string& dir, const std::string& metadataSource, const BuildOptions& options,
                  std::streambuf* out, std::string* error, BuildStats* stats) {
  int rootFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    *error = systemError(dir);
    return false;
  }
  std::vector<Found> found;
  // collect closes the descriptor it is given, while rootFd is still needed to read links and
  // files.
  int walkFd = dup(rootFd);
  bool ok = walkFd >= 0 && collect(walkFd, "", &found, error);
  // Compares device and inode, so a file is recognised whatever name it has in the tree.
  auto excluded = [&options](const Found& item) {
    for (const auto& file : options.exclude)
      if (uint64_t(item.st.st_dev) == file.first && uint64_t(item.st.st_ino) == file.second) return true;
    return false;
  };
  found.erase(std::remove_if(found.begin(), found.end(), excluded), found.end());
  // readdir's order depends on the file system; sorting makes it repeatable. It also puts a
  // directory before its contents, as "usr" sorts before "usr/bin".
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
  // Counted after the exclusions; directories and links add nothing.
  unsigned long long installedSize = 0;
  for (const Found& item : found)
    if (S_ISREG(item.st.st_mode)) installedSize += uint64_t(item.st.st_size);
  std::string metadata;
  if (ok && !metadataFromSource(metadataSource, installedSize, &metadata, error)) {
    *error = "metadata file, " + *error;
    ok = false;
  }
  PackageInfo info;
  if (ok) parseMetadata(metadata, &info, error);
  // The listed path must equal a found path exactly, and an excluded file no longer counts as
  // found.
  for (const std::string& conffile : info.conffiles) {
    auto at = std::find_if(found.begin(), found.end(), [&conffile](const Found& item) { return item.path == conffile; });
    if (ok && (at == found.end() || !S_ISREG(at->st.st_mode))) {
      *error = "configuration file \"" + conffile + "\" is not a regular file of the tree";
      ok = false;
    }
  }
  if (ok && stats != nullptr) {
    *stats = BuildStats();
    stats->installedSize = installedSize;
    for (const Found& item : found) {
      if (S_ISDIR(item.st.st_mode)) ++stats->directories;
      else if (S_ISLNK(item.st.st_mode)) ++stats->links;
      else ++stats->files;
    }
  }
  VrpWriter writer(out);
  if (ok && !writer.writeMetadata(metadata)) {
    *error = "cannot write the package";
    ok = false;
  }
  std::vector<char> buffer(kReadSize);
  for (size_t i = 0; ok && i < found.size(); ++i) {
    tar::Header header;
    ok = headerFor(rootFd, found[i], options, &header, error);
    if (ok && !writer.beginEntry(header)) {
      *error = "cannot write the package";
      ok = false;
    }
    // Directories and links consist of their header alone. An empty file still goes through
    // writeFileData, which then only ends the entry.
    if (ok && header.type == tar::kTypeFile) ok = writeFileData(rootFd, found[i], &writer, &buffer, error);
  }
  if (ok && !writer.finish(options.signer)) {
    *error = "cannot write the package";
    ok = false;
  }
  close(rootFd);
  return ok;
}

}  // namespace vrp
