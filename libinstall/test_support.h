// Test-only helpers for the package library: a writer that produces any
// package, also ones a reader must refuse; temporary directories; snapshots
// of a directory tree to prove that nothing changed.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libinstall/metadata.h"
#include "libinstall/safe_fs.h"
#include "libinstall/tar.h"
#include "libinstall/vrp_stream.h"

namespace vrptest {

// One member for makePackage; `type` is any tar type flag.
struct TestEntry {
  char type;
  std::string name;
  std::string data;  // regular files
  std::string link;  // symbolic and hard links
  uint32_t mode = 0644;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 1000000000;
};

inline TestEntry dir(const std::string& name, uint32_t mode = 0755) {
  return TestEntry{tar::kTypeDirectory, name + "/", "", "", mode};
}
inline TestEntry file(const std::string& name, const std::string& data, uint32_t mode = 0644) {
  return TestEntry{tar::kTypeFile, name, data, "", mode};
}
inline TestEntry symlink(const std::string& name, const std::string& target) {
  return TestEntry{tar::kTypeSymlink, name, "", target, 0777};
}

inline std::string metadataText(const std::string& name, const std::string& version = "1.0",
                                const std::string& depends = "") {
  std::string text = std::string(vrp::kFormatLine) + "\nname: " + name + "\n";
  if (!version.empty()) text += "version: " + version + "\n";
  text += "description: test package " + name + "\n";
  if (!depends.empty()) text += "depends: " + depends + "\n";
  return text;
}

// A package with a correct checksum over whatever it is given, signed by
// `signer` when one is given.
inline std::string makePackage(const std::string& metadata, const std::vector<TestEntry>& entries,
                               const vrp::SecretKey* signer = nullptr) {
  std::stringbuf out;
  vrp::VrpWriter writer(&out);
  EXPECT_TRUE(writer.writeMetadata(metadata));
  for (const TestEntry& entry : entries) {
    tar::Header header;
    header.name = entry.name;
    header.linkName = entry.link;
    header.type = entry.type;
    header.mode = entry.mode;
    header.uid = entry.uid;
    header.gid = entry.gid;
    header.mtime = entry.mtime;
    header.size = entry.data.size();
    EXPECT_TRUE(writer.beginEntry(header));
    EXPECT_TRUE(writer.writeData(entry.data.data(), entry.data.size()));
    EXPECT_TRUE(writer.endEntry());
  }
  EXPECT_TRUE(writer.finish(signer));
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A fresh directory below /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vrptest-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { vrp::removeTree(AT_FDCWD, path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every entry below `top` with type, mode, owner, size, time, link target
// and content, one text per path. Directory times count too, except for the
// paths in `ignoreTimes` (such as the package database, where staging areas
// come and go).
inline std::map<std::string, std::string> snapshot(const std::string& top,
                                                   const std::vector<std::string>& ignoreTimes = {},
                                                   const std::string& prefix = "") {
  std::map<std::string, std::string> result;
  std::string listing = top + (prefix.empty() ? "" : "/" + prefix);
  DIR* d = opendir(listing.c_str());
  if (d == nullptr) return result;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::string full = top + "/" + rel;
    struct stat st;
    lstat(full.c_str(), &st);
    std::ostringstream text;
    text << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
    bool keepTime = true;
    for (const std::string& ignored : ignoreTimes) keepTime = keepTime && ignored != rel;
    if (keepTime) text << " t" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode))
      text << " size " << st.st_size << " " << std::hash<std::string>()(readFile(full));
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      text << " -> " << std::string(target, n < 0 ? 0 : size_t(n));
    }
    result[rel] = text.str();
    if (S_ISDIR(st.st_mode)) {
      auto below = snapshot(top, ignoreTimes, rel);
      result.insert(below.begin(), below.end());
    }
  }
  return result;
}

}  // namespace vrptest
