// The catalogue: which directory entries are tried, the catalogue order,
// lookups, the defaults file and the chosen list.
#include "packages/package_selector.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/test_catalogue.h"
#include "packages/test_packages.h"

namespace {

// Entries "name" or "name#tag"; the tag goes into the description, so that
// packages of the same name can be told apart.
std::vector<TestPackage> tagged(const std::vector<std::string>& entries) {
  std::vector<TestPackage> catalogue;
  for (const std::string& entry : entries) {
    size_t hash = entry.find('#');
    // Without a '#', find returns npos and substr(0, npos) keeps the whole entry, so "b" becomes
    // name "b" with an empty description, while "system#1" becomes name "system" with description
    // "1".
    catalogue.push_back({entry.substr(0, hash), {}, hash == std::string::npos ? "" : entry.substr(hash + 1)});
  }
  return catalogue;
}

// Names are joined by single blanks with none at the end, so an empty catalogue gives "". A
// description is appended after '#', which turns the tags of tagged() back into the form the
// tables use.
std::string orderOf(const PackageSelector& selector) {
  std::string order;
  for (auto& package : selector.packages) {
    if (!order.empty()) order += ' ';
    order += package->name + (package->description.empty() ? "" : "#" + package->description);
  }
  return order;
}

// Leaves descriptions out, since packages read from real files carry descriptive text there. Each
// name is followed by a blank, so expected strings end in one.
std::string namesOf(const PackageSelector& selector) {
  std::string names;
  for (auto& package : selector.packages) names += package->name + " ";
  return names;
}

// One character per package in catalogue order, so a position in the string is an index into
// `packages`.
std::string marksOf(const PackageSelector& selector) {
  std::string marks;
  for (auto& package : selector.packages) marks += package->selected ? 'X' : '.';
  return marks;
}

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/catalogue-XXXXXX";
    path = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path); }
  void write(const std::string& name, const std::string& content) const {
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before a test goes on to read it.
    std::ofstream(path + "/" + name) << content;
  }

  std::string path;
};

struct ScanResult {
  bool ok;
  std::string output;
};

// Runs the scan with stdout captured, so that a test can check the result and the exact message
// together. The selector belongs to the caller and can be inspected afterwards, also when the scan
// failed.
ScanResult scan(PackageSelector& selector, const std::string& dir) {
  testing::internal::CaptureStdout();
  bool ok = selector.scanDirectory(dir.c_str());
  // The messages go through stdio's buffer; flushing moves them into the capture before it is
  // read.
  fflush(stdout);
  return {ok, testing::internal::GetCapturedStdout()};
}

}  // namespace

TEST(PackageCatalogue, OnlyNamesEndingInDotVrpAreTried) {
  struct Case {
    const char* name;
    bool tried;
  };
  // The suffix has 4 characters: "vrp" and "" fail on length alone, "avrp" is long enough but
  // lacks the dot, and ".vrp" just fits with nothing in front.
  const Case cases[] = {
      {"system.vrp", true}, {".vrp", true},       {"a.b.vrp", true}, {"x.VRP", false},
      {"x.Vrp", false},     {"x.vrp.bak", false}, {"x.vrp~", false}, {"vrp", false},
      {"avrp", false},      {"", false},          {"x.vrpx", false}, {"x .vrp", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tried, isPackageFileName(c.name)) << '"' << c.name << '"';
}

TEST(PackageCatalogue, OrderAndLookups) {
  struct Lookup {
    const char* name;
    int index;
  };
  struct Case {
    std::vector<std::string> found;  // in directory order
    const char* order;
    std::vector<Lookup> lookups;
  };
  // First case: sorting gives "a b dhcp ppp system"; moving "system" to 0, "ppp" to 1 and "dhcp"
  // to 2 in turn gives "system ppp dhcp a b". For "dhcp system", only one package is left once
  // "dhcp" is taken out, so it goes in at min(2, 1) = 1. Names compare by character code, which
  // puts "System" before "dhc".
  const Case cases[] = {
      {{"b", "dhcp", "ppp", "system", "a"}, "system ppp dhcp a b", {{"system", 0}, {"a", 3}, {"b", 4}}},
      // Without "system" the other front names keep their indices.
      {{"a", "b", "dhcp", "ppp"}, "a ppp dhcp b", {{"ppp", 1}, {"system", -1}}},
      {{"zz", "dhcp", "a"}, "a zz dhcp", {{"dhcp", 2}}},
      // Too short for an index: the package goes to the end.
      {{"dhcp", "system"}, "system dhcp", {{"dhcp", 1}}},
      {{"ppp", "dhcp"}, "ppp dhcp", {}},
      {{"a", "dhcp"}, "a dhcp", {}},
      {{"dhcp"}, "dhcp", {{"dhcp", 0}}},
      {{}, "", {{"system", -1}, {"", -1}}},
      // Only exact names count.
      {{"systemd", "System", "ppp2", "dhc", "sys"},
       "System dhc ppp2 sys systemd",
       {{"system", -1}, {"sys", 3}, {"System", 0}, {"sys ", -1}, {"", -1}}},
      // Equal names keep the directory's order; the first one is found and moved.
      {{"b", "system#1", "system#2"}, "system#1 b system#2", {{"system", 0}}},
      {{"ppp#1", "c", "a", "ppp#2"}, "a ppp#1 c ppp#2", {{"ppp", 1}}},
  };
  for (const Case& c : cases) {
    PackageSelector selector;
    fillCatalogue(selector, tagged(c.found));
    selector.orderCatalogue();
    // Names the case in the failure output of both the order check and the lookups.
    SCOPED_TRACE(c.order);
    EXPECT_EQ(c.order, orderOf(selector));
    for (const Lookup& lookup : c.lookups)
      EXPECT_EQ(lookup.index, selector.findByName(lookup.name)) << lookup.name;
  }
}

TEST(PackageCatalogue, DefaultsFileMarksTheFirstPackageOfEachName) {
  TemporaryDirectory dir;
  std::string longName(200, 'q');
  // Mixes leading blanks, a tab, empty lines and a 200-character word, which all have to split
  // into plain names.
  dir.write("defpacks", "  ppp\nunknown\tsystem\n\n" + longName + " dup\n");
  PackageSelector selector;
  fillCatalogue(selector, tagged({"system", "ppp", "dhcp", "dup#1", "dup#2", longName}));
  selector.markDefaults(dir.path + "/defpacks");
  // By position: "system" and "ppp" are listed, "dhcp" is not, only the first "dup" is marked, and
  // the long name is found whole. "unknown" matches nothing and is skipped.
  EXPECT_EQ("XX.X.X", marksOf(selector));

  PackageSelector untouched;
  fillCatalogue(untouched, tagged({"system", "ppp"}));
  testing::internal::CaptureStdout();
  untouched.markDefaults(dir.path + "/missing");
  fflush(stdout);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("..", marksOf(untouched));
}

TEST(PackageCatalogue, ChosenListHoldsTheMarkedRecords) {
  PackageSelector selector;
  fillCatalogue(selector, {{"system"}, {"ppp", {"system"}}, {"a"}});
  // An element already in the list shows that getChosen replaces the content, even when no package
  // is marked and the result is empty.
  PackageFile stale;
  std::list<PackageFile*> chosen = {&stale};
  selector.getChosen(chosen);
  EXPECT_TRUE(chosen.empty());

  selector.packages[0]->selected = true;
  selector.packages[1]->selected = true;
  selector.getChosen(chosen);
  // The comparison is by pointer: the list has to hold the selector's own records, with "system"
  // before the "ppp" that depends on it and the unmarked "a" left out.
  std::list<PackageFile*> expected = {selector.packages[0].get(), selector.packages[1].get()};
  EXPECT_EQ(expected, chosen);
}

TEST(PackageCatalogue, MissingOrEmptyDirectoryHasNoPackages) {
  TemporaryDirectory empty;
  TemporaryDirectory others;
  for (const char* name : {"x.VRP", "x.vrp.bak", "vrp", "notes.txt", "defpacks"})
    others.write(name, "not a package");
  std::filesystem::create_directory(others.path + "/sub");
  // Three ways to the same message: opendir fails, the directory has no entries of its own, or it
  // has entries but none with an accepted name. In the last two the scan ends before the defaults
  // file is opened.
  for (const std::string& dir : {empty.path + "/missing", empty.path, others.path}) {
    PackageSelector selector;
    ScanResult result = scan(selector, dir);
    EXPECT_FALSE(result.ok) << dir;
    EXPECT_EQ("FATAL ERROR: No packages found\n", result.output) << dir;
    EXPECT_TRUE(selector.packages.empty());
  }
}

TEST(PackageCatalogue, BadPackageStopsTheScan) {
  // A file named ".vrp" is tried like any other; so is a directory whose
  // name ends in ".vrp", since entry types are not looked at.
  for (const char* name : {".vrp", "broken.vrp", "dir.vrp"}) {
    TemporaryDirectory dir;
    if (std::string(name) == "dir.vrp")
      std::filesystem::create_directory(dir.path + "/" + name);
    else
      dir.write(name, "not a package");
    PackageSelector selector;
    ScanResult result = scan(selector, dir.path);
    EXPECT_FALSE(result.ok) << name;
    // The record is added before its file is read, so the rejected package is still in the
    // catalogue and can be asked for the full name the message used.
    EXPECT_EQ("FATAL ERROR: Bad package " + selector.packages.at(0)->getFullName() + "\n", result.output);
    ASSERT_EQ(1u, selector.packages.size());
    EXPECT_EQ(dir.path + "/" + name, selector.packages[0]->path);
  }

  // The first bad file ends the scan: no second record is made.
  TemporaryDirectory two;
  // readdir promises no order, so either file may come first; the checks below only count records
  // and message lines and hold both ways.
  two.write("a.vrp", "not a package");
  two.write("b.vrp", "not a package either");
  PackageSelector selector;
  ScanResult result = scan(selector, two.path);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(1u, selector.packages.size());
  EXPECT_EQ(1, std::count(result.output.begin(), result.output.end(), '\n'));
}

TEST(PackageCatalogue, ScansADirectoryOfRealPackages) {
  TemporaryDirectory dir;
  struct File {
    const char* file;
    const char* metadata;
  };
  const File files[] = {
      {"b-1.0.vrp", "name: b\nversion: 1.0\n"},
      {"dhcp.vrp", "name: dhcp\ndepends: system\ndescription: DHCP client\n"},
      {"ppp.vrp", "name: ppp\ndepends: system\n"},
      {"system.vrp", "name: system\ndescription: The base system\n"},
      {"a.vrp", "name: a\ndepends: b dhcp\ndescription: Needs b and dhcp\n"},
      // Valid packages under names that are not tried.
      {"upper.VRP", "name: upper\n"},
      {"backup.vrp.bak", "name: backup\n"},
  };
  for (const File& file : files) {
    // Each package carries one file of its own under etc/, named after the package file.
    std::string bytes = testPackageBytes(file.metadata, {{"etc/" + std::string(file.file), "x"}});
    ASSERT_FALSE(bytes.empty()) << file.file;
    writeFile(dir.path + "/" + file.file, bytes);
  }
  // "upper" is the name inside a valid package whose file name is not accepted, so the catalogue
  // lacks it and the word has no effect.
  dir.write("defpacks", "ppp a upper\n");

  PackageSelector selector;
  ScanResult result = scan(selector, dir.path);
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ("", result.output);
  // Holds for any order readdir delivers, because the names differ and sorting settles their
  // places. They come from the metadata: "b-1.0.vrp" is listed as "b".
  EXPECT_EQ("system ppp dhcp a b ", namesOf(selector));
  const SelectablePackage& a = *selector.packages[3];
  EXPECT_EQ(dir.path + "/a.vrp", a.path);
  EXPECT_EQ("Needs b and dhcp", a.description);
  ASSERT_EQ(2u, a.depends.size());
  EXPECT_EQ("b", a.depends[0].name);
  EXPECT_EQ("dhcp", a.depends[1].name);
  EXPECT_EQ(dir.path + "/b-1.0.vrp", selector.packages[4]->path);
  // The defaults file marked what the catalogue holds.
  EXPECT_EQ(".X.X.", marksOf(selector));

  // The chosen list comes in installation order: b before a, which needs it.
  selector.selectAll(false);
  std::list<PackageFile*> chosen;
  selector.getChosen(chosen);
  std::string order;
  for (PackageFile* package : chosen) order += package->name + " ";
  // The catalogue has "a" at 3 and "b" at 4; the dependency of "a" on "b" swaps them here.
  EXPECT_EQ("system ppp dhcp b a ", order);
}

TEST(PackageCatalogue, TruncatedPackageAmongGoodOnesIsNamedByItsPath) {
  TemporaryDirectory dir;
  std::string good = testPackageBytes("name: good\n", {{"etc/good", "x"}});
  ASSERT_FALSE(good.empty());
  writeFile(dir.path + "/good.vrp", good);
  // Keeps only the first 300 bytes of a package that is valid when whole.
  writeFile(dir.path + "/cut.vrp", good.substr(0, 300));
  PackageSelector selector;
  ScanResult result = scan(selector, dir.path);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ("FATAL ERROR: Bad package " + dir.path + "/cut.vrp\n", result.output);
  ASSERT_FALSE(selector.packages.empty());
  // "good.vrp" may be read before or after, so there are one or two records; the failing one is
  // the last in both cases because the scan stops at it.
  EXPECT_EQ(dir.path + "/cut.vrp", selector.packages.back()->path);
}
