// The package library (placeholder until the format lands).
#include "libinstall/package.h"

PackageInfo::~PackageInfo() = default;

std::string PackageInfo::getFullName() const { return version.empty() ? name : name + "-" + version; }

bool PackageInfo::requires(const PackageInfo& other) const {
  for (const PackageDep& dep : depends)
    if (dep.name == other.name) return true;
  return false;
}

bool PackageFile::readFrom(const std::string& filePath) {
  path = filePath;
  return false;
}

Repo& Repo::getRepo() {
  static Repo repo;
  return repo;
}

bool Repo::init(bool) { return true; }

void Repo::sortPackages(std::list<PackageInfo*>&, bool, bool) {}

int Repo::installFrom(std::istream&, int, std::map<std::string, bool>&) { return -1; }
