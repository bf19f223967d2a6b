// Catalogues filled in memory, without package files, for the catalogue and
// menu tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "packages/package_selector.h"

struct TestPackage {
  std::string name;
  std::vector<std::string> depends = {};
  std::string description = {};
};

// Appends one record per entry, in the given order.
inline void fillCatalogue(PackageSelector& selector, const std::vector<TestPackage>& catalogue) {
  for (const TestPackage& entry : catalogue) {
    auto package = std::make_unique<SelectablePackage>();
    package->name = entry.name;
    package->description = entry.description;
    for (const std::string& dep : entry.depends) package->depends.push_back(PackageDep{dep});
    selector.packages.push_back(std::move(package));
  }
}
