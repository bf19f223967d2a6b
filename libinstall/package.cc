// The package library's interface: package records, reading the metadata
// of a .vrp file, ordering packages and installing one from a stream.
#include "libinstall/package.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "libinstall/installer.h"
#include "libinstall/safe_fs.h"
#include "libinstall/vrp_stream.h"

// The build gives every file 64-bit offsets and times (CMakeLists.txt):
// package files and the entries inside them past 2 GiB.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "needs _FILE_OFFSET_BITS=64 and _TIME_BITS=64");

PackageInfo::~PackageInfo() = default;

std::string PackageInfo::getFullName() const {
  if (name.empty()) return source.empty() ? "(unnamed package)" : source;
  return version.empty() ? name : name + "-" + version;
}

bool PackageInfo::requires(const PackageInfo& other) const {
  for (const PackageDep& dep : depends)
    if (dep.name == other.name) return true;
  return false;
}

bool PackageFile::readFrom(const std::string& filePath) {
  path = filePath;
  source = filePath;
  name.clear();
  version.clear();
  description.clear();
  depends.clear();
  conffiles.clear();
  downgradeFloor.clear();
  installedSize = -1;
  readError.clear();
  int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    readError = systemError("cannot open");
    return false;
  }
  // The metadata and its length are at the start: one read of a few
  // kilobytes catalogues a package of any size.
  std::string head(4096, '\0');
  size_t needed = 0;
  std::string text, reason;
  PackageInfo info;
  bool ok = false;
  for (int round = 0; round < 3; ++round) {
    ssize_t got = readFullAt(fd, &head[0], head.size(), 0);
    if (got < 0) {
      reason = systemError("cannot read");
      break;
    }
    bool shortFile = size_t(got) < head.size();
    head.resize(size_t(got));
    ok = vrp::parseLeadingMetadata(head, &info, &text, &needed, &reason);
    if (ok || !reason.empty()) break;
    if (shortFile) {
      reason = "not a package (too short)";
      break;
    }
    head.assign(needed, '\0');
  }
  close(fd);
  if (!ok) {
    readError = reason.empty() ? "not a package" : reason;
    return false;
  }
  name = info.name;
  version = info.version;
  description = info.description;
  depends = info.depends;
  conffiles = info.conffiles;
  downgradeFloor = info.downgradeFloor;
  installedSize = info.installedSize;
  return true;
}

Repo& Repo::getRepo() {
  static Repo repo;
  return repo;
}

bool Repo::init(bool ownRoot) {
  // Both roots get the same database below their "/"; the flag is kept for
  // ownRoot(), so that callers can tell the installer's own system apart.
  ownRoot_ = ownRoot;
  int rootFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string error;
  bool ok = rootFd >= 0 && vrp::initDatabase(rootFd, &error);
  if (rootFd < 0) error = systemError("/");
  if (rootFd >= 0) close(rootFd);
  if (!ok && report_) *report_ << "ERROR: package database: " << error << std::endl;
  return ok;
}

void Repo::trustKeysIn(const std::string& dir) {
  std::vector<std::string> problems;
  vrp::loadTrustedKeys(dir, &trusted_, &requireSigned_, &problems);
  for (const std::string& problem : problems)
    if (report_) *report_ << "ERROR: trusted key " << problem << std::endl;
}

// A stable topological order: each step takes the first package, in the
// given order, that waits for no package still to be placed. When none is
// free, the packages left hold a cycle; the first package that lies on a
// cycle is taken (not one that merely depends on a cycle), so the result is
// deterministic and every package appears exactly once. A dependency on a
// package's own name, and between packages of the same name, is ignored; a
// null entry waits for nothing and nothing waits for it.
void Repo::sortPackages(std::list<PackageInfo*>& packages, bool reverse, bool byDependencies) {
  if (!byDependencies) return;
  std::vector<PackageInfo*> rest(packages.begin(), packages.end());
  auto waitsFor = [&rest, reverse](size_t i, size_t j) {
    const PackageInfo* a = rest[i];
    const PackageInfo* b = rest[j];
    if (i == j || a == nullptr || b == nullptr || a->name == b->name) return false;
    return reverse ? b->requires(*a) : a->requires(*b);
  };
  auto isFree = [&](size_t i) {
    for (size_t j = 0; j < rest.size(); ++j)
      if (waitsFor(i, j)) return false;
    return true;
  };
  auto onCycle = [&](size_t start) {
    std::vector<size_t> stack{start};
    std::vector<bool> seen(rest.size(), false);
    while (!stack.empty()) {
      size_t i = stack.back();
      stack.pop_back();
      for (size_t j = 0; j < rest.size(); ++j) {
        if (!waitsFor(i, j)) continue;
        if (j == start) return true;
        if (!seen[j]) {
          seen[j] = true;
          stack.push_back(j);
        }
      }
    }
    return false;
  };
  packages.clear();
  while (!rest.empty()) {
    size_t pick = rest.size();
    for (size_t i = 0; i < rest.size() && pick == rest.size(); ++i)
      if (isFree(i)) pick = i;
    for (size_t i = 0; i < rest.size() && pick == rest.size(); ++i)
      if (onCycle(i)) pick = i;
    if (pick == rest.size()) pick = 0;  // not reached: a graph without a free node has a cycle
    packages.push_back(rest[pick]);
    rest.erase(rest.begin() + long(pick));
  }
}

int Repo::installFrom(std::istream& in, int verbosity, std::map<std::string, bool>& options) {
  vrp::InstallOptions settings;
  settings.verbosity = verbosity;
  settings.progress = report_;
  settings.verifyOnly = options.count("verify-only") && options.at("verify-only");
  settings.ignoreOwner = options.count("ignore-owner") && options.at("ignore-owner");
  if (requireSigned_) settings.trustedKeys = &trusted_;
  settings.forceOverwrite = options.count("force-overwrite") && options.at("force-overwrite");
  settings.allowDowngrade = options.count("allow-downgrade") && options.at("allow-downgrade");
  vrp::InstallReport report;
  settings.report = &report;
  PackageInfo info;
  std::string error;
  int rootFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok;
  if (rootFd < 0) {
    error = systemError("/");
    vrp::drainStream(in.rdbuf());
    ok = false;
  } else {
    ok = vrp::installPackage(rootFd, in.rdbuf(), settings, &info, &error);
    close(rootFd);
  }
  if (!ok) {
    if (report_)
      *report_ << "ERROR: package " << (info.name.empty() ? "(unknown)" : info.getFullName())
              << " not installed: " << error << std::endl;
    return -1;
  }
  if (report_ == nullptr) return 0;
  if (verbosity >= 2)
    for (const std::string& path : report.removed) *report_ << "  removed " << path << "\n";
  if (verbosity >= 1)
    *report_ << (settings.verifyOnly ? "Verified " + info.getFullName() : vrp::describeInstall(info, report))
              << std::endl;
  return 0;
}
