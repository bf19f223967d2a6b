// Component-by-component directory walking and tree removal.
#include "libinstall/safe_fs.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrp {
namespace {

// Walks and deletes directories through descriptors instead of whole paths. openDirectoryBelow
// starts at a root descriptor and opens one component at a time, creating missing ones on request;
// DirectoryCache keeps its last result, so repeated calls for one path need no new walk.
// removeTree works on a name in an open directory and calls itself for the children. These flags
// go into each directory open here, so a symbolic link makes the open fail.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `dirFd` could not be opened as a directory.
std::string whyNotDirectory(int dirFd, const std::string& name, const std::string& path) {
  int saved = errno;
  struct stat st;
  std::string reason;
  // With O_NOFOLLOW and O_DIRECTORY together a link may give ELOOP or ENOTDIR, so errno alone
  // cannot tell it from a file.
  if ((saved == ELOOP || saved == ENOTDIR) && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    reason = S_ISLNK(st.st_mode) ? "\"" + path + "\" is a symbolic link on the target"
                                 : "\"" + path + "\" is not a directory on the target";
  else
    reason = systemError("\"" + path + "\"");
  errno = saved;
  return reason;
}

}  // namespace

// `parent` must not point to `path`, which is read again after `*parent` is written.
void splitParent(const std::string& path, std::string* parent, std::string* base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent->clear();
    *base = path;
  } else {
    *parent = path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

int openDirectoryBelow(int rootFd, const std::string& path, bool create, std::vector<std::string>* created,
                       std::string* error) {
  // Opening "." gives a separate descriptor, so the loop can close each parent without closing the
  // caller's rootFd.
  int fd = openat(rootFd, ".", kDirectoryFlags);
  if (fd < 0) {
    *error = systemError("root directory");
    return -1;
  }
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    const std::string sofar = path.substr(0, slash);
    start = slash + 1;
    int next = openat(fd, name.c_str(), kDirectoryFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, name.c_str(), 0700) == 0) {
        // mkdirat's mode is cut by the umask; the mode is set explicitly.
        next = openat(fd, name.c_str(), kDirectoryFlags);
        if (next >= 0 && fchmod(next, 0755) != 0) {
          close(next);
          next = -1;
        }
        if (next >= 0 && created != nullptr) created->push_back(sofar);
      } else if (errno == EEXIST) {
        // The name appeared after the first openat; the same flags still refuse a link.
        next = openat(fd, name.c_str(), kDirectoryFlags);
      }
    }
    if (next < 0) {
      *error = whyNotDirectory(fd, name, sofar);
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    close(fd);
    fd = next;
  }
  return fd;
}

bool removeTree(int dirFd, const std::string& name) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  int fd = openat(dirFd, name.c_str(), kDirectoryFlags);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  // Names are collected first, because POSIX leaves open whether readdir still returns entries
  // removed during the scan.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  // The call stands left of && so that a failed child does not keep its siblings from being
  // removed.
  for (const std::string& child : names) ok = removeTree(dirfd(dir), child) && ok;
  closedir(dir);
  return unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

DirectoryCache::~DirectoryCache() { forget(); }

void DirectoryCache::forget() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

int DirectoryCache::open(const std::string& path, bool create, std::vector<std::string>* created,
                         std::string* error) {
  // The fd_ test is needed because "" is both the root's path and the value of path_ when nothing
  // is held.
  if (fd_ >= 0 && path == path_) return fd_;
  forget();
  fd_ = openDirectoryBelow(rootFd_, path, create, created, error);
  if (fd_ >= 0) path_ = path;
  return fd_;
}

}  // namespace vrp
