// The package catalogue: reading the package files of a directory, the
// catalogue order, lookups and the list of chosen packages.
#include "packages/package_selector.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr char kPackageSuffix[] = ".vrp";
constexpr size_t kPackageSuffixLength = sizeof kPackageSuffix - 1;

// The packages that lead the menu, each at the index of its place here.
const char* const kFrontNames[] = {"system", "ppp", "dhcp"};

void reportNoPackages() { puts("FATAL ERROR: No packages found"); }

}  // namespace

bool isPackageFileName(const char* name) {
  size_t length = strlen(name);
  return length >= kPackageSuffixLength &&
         memcmp(name + length - kPackageSuffixLength, kPackageSuffix, kPackageSuffixLength) == 0;
}

bool PackageSelector::scanDirectory(const char* dir) {
  DIR* directory = opendir(dir);
  if (directory == nullptr) {
    reportNoPackages();
    return false;
  }
  // The entry type is not looked at: a CD's file system may not report it,
  // and whatever is no package file the library rejects below.
  while (dirent* entry = readdir(directory)) {
    if (!isPackageFileName(entry->d_name)) continue;
    packages.push_back(std::make_unique<SelectablePackage>());
    SelectablePackage& package = *packages.back();
    if (!package.readFrom(std::string(dir) + "/" + entry->d_name)) {
      printf("FATAL ERROR: Bad package %s\n", package.getFullName().c_str());
      closedir(directory);
      return false;
    }
  }
  closedir(directory);
  if (packages.empty()) {
    reportNoPackages();
    return false;
  }
  orderCatalogue();
  // Every caller sets the selection afresh (the menu opens with the minimum
  // set, the unattended flow selects all), so these marks only show in a
  // selector used straight after the scan. Reading them costs one open.
  markDefaults(std::string(dir) + "/defpacks");
  return true;
}

void PackageSelector::orderCatalogue() {
  // Stable, so that packages with equal names keep the order of the
  // directory and lookups find the same one every time.
  std::stable_sort(packages.begin(), packages.end(),
                   [](const std::unique_ptr<SelectablePackage>& a,
                      const std::unique_ptr<SelectablePackage>& b) { return a->name < b->name; });
  for (size_t k = 0; k < std::size(kFrontNames); ++k) {
    int found = findByName(kFrontNames[k]);
    if (found < 0) continue;
    std::unique_ptr<SelectablePackage> package = std::move(packages[size_t(found)]);
    packages.erase(packages.begin() + found);
    // In a catalogue too short for index k (say only "system" and "dhcp")
    // the package goes to the end instead, which keeps the front names in
    // their own order behind each other.
    size_t position = std::min(k, packages.size());
    packages.insert(packages.begin() + long(position), std::move(package));
  }
}

void PackageSelector::markDefaults(const std::string& path) {
  std::ifstream file(path);
  std::string name;
  // Words of any length: a std::string grows, where a fixed word buffer read
  // with "%s" would overflow on a long word.
  while (file >> name) {
    int found = findByName(name);
    if (found >= 0) packages[size_t(found)]->selected = true;
  }
}

int PackageSelector::findByName(const std::string& name) const {
  for (size_t i = 0; i < packages.size(); ++i)
    if (packages[i]->name == name) return int(i);
  return -1;
}

void PackageSelector::selectAll(bool redraw) {
  for (auto& package : packages) package->selected = true;
  if (redraw) drawAll();
}

void PackageSelector::getChosen(std::list<PackageFile*>& chosen) {
  std::list<PackageInfo*> order;
  for (auto& package : packages)
    if (package->selected) order.push_back(package.get());
  Repo::getRepo().sortPackages(order, Repo::kInstallOrder, Repo::kByDependencies);
  chosen.clear();
  // Every element is one of this selector's records, so the cast is exact.
  for (PackageInfo* package : order) chosen.push_back(static_cast<PackageFile*>(package));
}
