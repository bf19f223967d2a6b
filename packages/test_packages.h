// Real .vrp packages for the catalogue and installer-child tests, built by
// the package library's own writer from a small tree.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libinstall/builder.h"

// The bytes of a package with the metadata `metadata` ("key: value" lines)
// holding the regular files `files` (path below the root, content). Empty
// when the library refuses to build it.
inline std::string testPackageBytes(const std::string& metadata,
                                    const std::vector<std::pair<std::string, std::string>>& files = {}) {
  char pattern[] = "/tmp/package-tree-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "";
  std::filesystem::path tree = pattern;
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((tree / path).parent_path());
    std::ofstream(tree / path) << content;
  }
  std::stringbuf out;
  std::string error;
  vrp::BuildOptions options;
  options.rootOwner = true;
  bool built = vrp::buildPackage(tree.string(), metadata, options, &out, &error);
  std::filesystem::remove_all(tree);
  return built ? out.str() : "";
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
