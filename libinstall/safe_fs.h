// File-system steps below a root directory that never follow a symbolic
// link: every path is walked one component at a time with O_NOFOLLOW from a
// descriptor of the root, so neither a package nor what already lies on the
// target can lead a write outside that root.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "posix/io.h"

namespace vrp {

// Splits "a/b/c" into "a/b" and "c" ("" and "c" for "c").
void splitParent(const std::string& path, std::string* parent, std::string* base);

// Opens the directory `path` (relative, canonical, "" for the root itself)
// below `rootFd` for use with the *at calls. With `create`, missing
// directories are made with mode 0755 and their paths appended to
// `*created` (may be null). -1 with `*error` when a component is a symbolic
// link, is not a directory, or a call fails; errno stays that of the call.
int openDirectoryBelow(int rootFd, const std::string& path, bool create, std::vector<std::string>* created,
                       std::string* error);

// Removes `name` in `dirFd` and, if it is a directory, everything in it,
// without following symbolic links. False when something stays.
bool removeTree(int dirFd, const std::string& name);

// Holds the descriptor of the directory last opened with
// openDirectoryBelow: packages list files in directory order, so most
// entries reuse it.
class DirectoryCache {
 public:
  explicit DirectoryCache(int rootFd) : rootFd_(rootFd) {}
  ~DirectoryCache();
  DirectoryCache(const DirectoryCache&) = delete;
  DirectoryCache& operator=(const DirectoryCache&) = delete;

  // As openDirectoryBelow; the descriptor stays owned by the cache and is
  // valid until the next call or forget().
  int open(const std::string& path, bool create, std::vector<std::string>* created, std::string* error);
  // Drops the held descriptor (after directories were removed).
  void forget();

 private:
  int rootFd_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace vrp
