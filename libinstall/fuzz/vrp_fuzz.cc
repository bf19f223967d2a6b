// libFuzzer target for everything that reads untrusted package bytes: the
// leading metadata (as the catalogue reads it), metadata text, pax records,
// and the whole stream with its entry checks (as `vrp verify` reads it).
// When the input's last byte is odd, the rest is also installed into a
// sandbox with its checksum made right first, so that hostile names and
// types reach the installer's own checks; nothing outside the sandbox's
// root may change.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libinstall/installer.h"
#include "libinstall/metadata.h"
#include "libinstall/safe_fs.h"
#include "libinstall/tar.h"
#include "libinstall/vrp_stream.h"

namespace {

std::string sandbox;
int rootFd = -1;
const char kCanary[] = "must not change";

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The input as a package that passes the integrity checks: the header
// checksum of every member along the chain from the start is set, the chain
// ends where a block is no ustar header (or is the checksum member), and a
// correct checksum member and end blocks follow. So mutated names and
// types reach the installer instead of being refused as damage.
std::string withRightChecksums(const std::string& bytes) {
  const std::string unsignedSum = vrp::unsignedSumText(std::string(64, '0'));
  char sumHeader[tar::kBlockSize];
  vrp::checksumHeader(sumHeader, unsignedSum.size());
  std::string package = bytes;
  size_t at = 0;
  while (at + tar::kBlockSize <= package.size()) {
    char* block = &package[at];
    if (memcmp(block, sumHeader, tar::kBlockSize) == 0 || memcmp(block + 257, "ustar", 5) != 0) break;
    memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < tar::kBlockSize; ++i) sum += static_cast<unsigned char>(block[i]);
    snprintf(block + 148, 8, "%06o", sum & 0777777);
    block[155] = ' ';
    unsigned long long size = 0;
    for (size_t i = 124; i < 136 && block[i] >= '0' && block[i] <= '7'; ++i)
      size = size * 8 + unsigned(block[i] - '0');
    at += tar::kBlockSize + size_t(tar::paddedSize(size));
  }
  package.resize(std::min(at, package.size()));
  return package + vrp::trailerBytes(vrp::unsignedSumText(Sha256::hexDigest(package)));
}

void installIntoSandbox(const std::string& bytes) {
  std::stringbuf in(withRightChecksums(bytes));
  vrp::InstallOptions options;
  options.verbosity = 0;
  PackageInfo info;
  std::string error;
  vrp::installPackage(rootFd, &in, options, &info, &error);
  std::string canary;
  FILE* f = fopen((sandbox + "/outside/canary").c_str(), "r");
  char text[64] = {};
  if (f != nullptr) {
    canary = fgets(text, sizeof text, f) ? text : "";
    fclose(f);
  }
  if (canary != kCanary || namesIn(sandbox) != std::set<std::string>{".", "..", "outside", "root"} ||
      namesIn(sandbox + "/outside") != std::set<std::string>{".", "..", "canary"}) {
    fprintf(stderr, "the installer changed something outside its root\n");
    abort();
  }
  for (const std::string& name : namesIn(sandbox + "/root"))
    if (name != "." && name != "..") vrp::removeTree(rootFd, name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where the machine has a tmpfs there: every installing input
  // makes and removes files, which costs far more on a disk's file system.
  char inMemory[] = "/dev/shm/vrpfuzz-XXXXXX", onDisk[] = "/tmp/vrpfuzz-XXXXXX";
  const char* made = mkdtemp(inMemory);
  if (made == nullptr) made = mkdtemp(onDisk);
  if (made == nullptr) abort();
  sandbox = made;
  mkdir((sandbox + "/root").c_str(), 0755);
  mkdir((sandbox + "/outside").c_str(), 0755);
  FILE* f = fopen((sandbox + "/outside/canary").c_str(), "w");
  if (f == nullptr) abort();
  fputs(kCanary, f);
  fclose(f);
  rootFd = open((sandbox + "/root").c_str(), O_RDONLY | O_DIRECTORY);
  atexit([] { vrp::removeTree(AT_FDCWD, sandbox); });
  return rootFd >= 0 ? 0 : -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[size - 1] & 1)) {
    installIntoSandbox(bytes.substr(0, size - 1));
    return 0;
  }
  PackageInfo info;
  std::string text, error;
  size_t needed = 0;
  vrp::parseLeadingMetadata(bytes, &info, &text, &needed, &error);
  vrp::parseMetadata(bytes, &info, &error);
  tar::Header header;
  tar::applyPaxRecords(bytes, &header, &error);

  std::stringbuf in(bytes);
  vrp::VrpReader reader(&in);
  if (!reader.readMetadata(&info, &text)) return 0;
  for (int i = 0; i < 10000; ++i) {
    vrp::Entry entry;
    vrp::VrpReader::Next next = reader.next(&entry);
    if (next != vrp::VrpReader::Next::kEntry) break;
    if (entry.type == vrp::Entry::kFile && (i & 1))
      reader.readData([](const char* p, size_t n) { return n == 0 || p != nullptr; });
  }
  return 0;
}
