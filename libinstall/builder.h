// Building a .vrp package from a directory tree, for the vrp tool and tests.
// The same tree and metadata always give the same bytes: entries are sorted
// by name, and nothing but mode, owner, size, time and link target is kept.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "libinstall/signature.h"

namespace vrp {

struct BuildOptions {
  // Every entry owned by root:root instead of the files' own owners.
  bool rootOwner = false;
  // When not negative, later modification times are set to this one (as
  // with SOURCE_DATE_EPOCH), so that rebuilt trees give the same package.
  int64_t clampMtime = -1;
  // Files left out of the package, by device and inode: the package being
  // written when it lies inside the tree.
  std::vector<std::pair<uint64_t, uint64_t>> exclude;
  // When set, the package is signed with this key.
  const SecretKey* signer = nullptr;
};

// What a build wrote, for its report.
struct BuildStats {
  uint64_t files = 0, directories = 0, links = 0;
  uint64_t installedSize = 0;  // bytes of regular-file data
};

// Writes the package of the tree below `dir` (the tree's top becomes the
// root of the installed system; `dir` itself is not an entry), with the
// metadata file text `metadataSource` (metadataFromSource), to `out`.
// False with `*error` when the metadata is bad, a file cannot be read, or
// the tree holds something that an installer would refuse (device nodes,
// sockets, named pipes, links pointing out of the root).
// Every configuration file that the metadata lists must be a regular file
// of the tree. `stats` (may be null) gets the counts.
bool buildPackage(const std::string& dir, const std::string& metadataSource, const BuildOptions& options,
                  std::streambuf* out, std::string* error, BuildStats* stats = nullptr);

}  // namespace vrp
