// The package library's interface: names, dependencies, reading metadata
// from package files, and the installation order.
#include "libinstall/package.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "libinstall/test_support.h"

namespace {

using vrptest::TempDir;

// Checks the package library from its callers' side. Package bytes built in memory are written to
// a temporary directory and catalogued with PackageFile::readFrom; short text specs become
// PackageInfo records that go through Repo::sortPackages; and a stream is handed to
// Repo::installFrom in verify-only mode. The tests that need a Repo share the one process-wide
// object, so a sink set on it must be taken away again before the sink goes out of scope. Sorting
// keeps no state in the Repo.
TEST(PackageInfoTest, FullNameAndRequires) {
  PackageInfo info;
  EXPECT_EQ("(unnamed package)", info.getFullName());
  info.source = "/floppy/x.vrp";
  EXPECT_EQ("/floppy/x.vrp", info.getFullName());
  info.name = "dhcp";
  EXPECT_EQ("dhcp", info.getFullName());
  info.version = "4.2";
  EXPECT_EQ("dhcp-4.2", info.getFullName());

  PackageInfo system, ppp;
  system.name = "system";
  ppp.name = "ppp";
  info.depends = {PackageDep{"ppp"}, PackageDep{"system"}};
  EXPECT_TRUE(info.requires(system));
  EXPECT_TRUE(info.requires(ppp));
  EXPECT_FALSE(system.requires(info));
  PackageInfo systemd;
  systemd.name = "systemd";
  EXPECT_FALSE(info.requires(systemd));
}

// A tar archive with one member, README, and the two zero blocks that end an archive. Its header
// is well formed, so readFrom has to refuse it for the missing metadata and not for a damaged
// header.
std::string plainTar() {
  tar::Header header;
  header.name = "README";
  char block[tar::kBlockSize];
  tar::encodeHeader(header, block);
  return std::string(block, sizeof block) + std::string(2 * tar::kBlockSize, '\0');
}

// GoogleTest builds a new fixture object for each test, so tests do not share dir_ or the files
// that put writes there.
class ReadFromTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    vrptest::writeFile(path, bytes);
    return path;
  }
  TempDir dir_;
};

TEST_F(ReadFromTest, ReadsTheMetadataOfAValidPackage) {
  std::string path = put("dhcp.vrp", vrptest::makePackage(vrptest::metadataText("dhcp", "4.2", "system ppp"),
                                                          {vrptest::file("etc/dhcp.conf", "x")}));
  PackageFile file;
  ASSERT_TRUE(file.readFrom(path)) << file.readError;
  EXPECT_EQ("dhcp", file.name);
  EXPECT_EQ("4.2", file.version);
  EXPECT_EQ("test package dhcp", file.description);
  ASSERT_EQ(2u, file.depends.size());
  EXPECT_EQ("system", file.depends[0].name);
  EXPECT_EQ("ppp", file.depends[1].name);
  EXPECT_EQ(path, file.path);
}

// The description alone is 20000 bytes while readFrom first reads 4096, so this passes only if its
// loop goes round again with a buffer of the size that parseLeadingMetadata reported in `needed`.
TEST_F(ReadFromTest, MetadataLongerThanTheFirstReadIsRead) {
  std::string description(20000, 'd');
  std::string text = std::string(vrp::kFormatLine) + "\nname: long\ndescription: " + description + "\n";
  PackageFile file;
  ASSERT_TRUE(file.readFrom(put("long.vrp", vrptest::makePackage(text, {})))) << file.readError;
  EXPECT_EQ(description, file.description);
}

TEST_F(ReadFromTest, RejectsWhatIsNotAPackage) {
  const std::string good = vrptest::makePackage(vrptest::metadataText("good"), {});
  std::string badMagic = good;
  // Offset 257 is where a ustar header holds its magic.
  badMagic[257] = 'X';
  std::string badHeaderSum = good;
  // Changes the first character of the member name but not the stored checksum, so the two no
  // longer agree.
  badHeaderSum[0] = '_';
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // Each reason is a fragment that must occur in readError. The cuts are chosen around the
  // 512-byte tar block: 300 bytes end inside the first header, while 530 leave that header whole
  // and only 18 bytes of the metadata text.
  const std::vector<Case> cases = {
      {"empty file", "", "too short"},
      {"garbage", std::string(3000, '\x55'), "not a package"},
      {"cut in the header", good.substr(0, 300), "too short"},
      {"cut in the metadata", good.substr(0, 530), "too short"},
      {"not ustar", badMagic, "not a ustar header"},
      {"bad header checksum", badHeaderSum, "bad header checksum"},
      {"plain tar", plainTar(), "no metadata at the start"},
      {"no format line", vrptest::makePackage("name: x\n", {}), "no format line"},
      {"newer format", vrptest::makePackage("vrp-format: 2\nname: x\n", {}), "unknown package format"},
      {"no name", vrptest::makePackage(std::string(vrp::kFormatLine) + "\nversion: 1\n", {}),
       "without a name"},
      {"bad name", vrptest::makePackage(vrptest::metadataText("../etc"), {}), "bad package name"},
      {"bad dependency", vrptest::makePackage(vrptest::metadataText("a", "1", "b /c"), {}), "bad dependency"},
      {"key twice", vrptest::makePackage(vrptest::metadataText("a") + "name: b\n", {}), "twice"},
      {"no newline at the end", vrptest::makePackage(std::string(vrp::kFormatLine) + "\nname: a", {}),
       "bad metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = put("bad.vrp", c.bytes);
    PackageFile file;
    // readFrom must clear what an earlier read left behind. With the name empty, getFullName falls
    // back to `source`, which is why the path is expected from it below.
    file.name = "stale";
    EXPECT_FALSE(file.readFrom(path));
    EXPECT_NE(std::string::npos, file.readError.find(c.reason)) << file.readError;
    EXPECT_EQ("", file.name);
    EXPECT_EQ(path, file.getFullName());
  }
  // The path is stored before the file is opened, so even a file that does not exist can be named
  // in a message.
  PackageFile missing;
  EXPECT_FALSE(missing.readFrom(dir_ / "missing.vrp"));
  EXPECT_EQ(dir_ / "missing.vrp", missing.path);
}

TEST_F(ReadFromTest, NeverReadsThePayload) {
  std::string package = vrptest::makePackage(vrptest::metadataText("kernel"),
                                             {vrptest::file("boot/vmlinuz", std::string(100000, 'k'))});
  // A damaged payload still catalogues: only installing checks it.
  std::string damaged = package;
  // Flips one bit in the middle of the 100000 bytes of file data, far beyond the 4096 bytes that
  // readFrom looks at first.
  damaged[50000] ^= 1;
  PackageFile file;
  EXPECT_TRUE(file.readFrom(put("damaged.vrp", damaged))) << file.readError;
  // So does a file that is mostly a hole of 8 GiB after its metadata.
  std::string path = put("sparse.vrp", package.substr(0, 2048));
  // truncate extends the file with a hole that takes no disk space. The cast comes before the
  // shift because 8 << 30 does not fit in a 32-bit int.
  ASSERT_EQ(0, truncate(path.c_str(), off_t(8) << 30));
  EXPECT_TRUE(file.readFrom(path)) << file.readError;
  EXPECT_EQ("kernel", file.name);
}

// Packages are given as "name:dep,dep" in catalogue order; the result is
// the names in installation order.
std::vector<std::string> sorted(const std::vector<std::string>& specs, bool reverse = false,
                                bool byDependencies = true) {
  // Sized once and never grown, because the list holds pointers to the elements.
  std::vector<PackageInfo> infos(specs.size());
  std::list<PackageInfo*> list;
  for (size_t i = 0; i < specs.size(); ++i) {
    size_t colon = specs[i].find(':');
    infos[i].name = specs[i].substr(0, colon);
    if (colon != std::string::npos) {
      std::string deps = specs[i].substr(colon + 1);
      // Splits at commas and skips empty parts. For "left,right" (10 characters) pos goes 0, 5,
      // 11: the last part has no comma, so its end is set to 10, and 11 ends the loop.
      for (size_t pos = 0; pos <= deps.size();) {
        size_t comma = deps.find(',', pos);
        if (comma == std::string::npos) comma = deps.size();
        if (comma > pos) infos[i].depends.push_back(PackageDep{deps.substr(pos, comma - pos)});
        pos = comma + 1;
      }
    }
    // getFullName then gives "name-index", so an expected "lib-3" means the lib that was fourth in
    // the given order.
    infos[i].version = std::to_string(i);  // tells duplicates apart
    list.push_back(&infos[i]);
  }
  Repo::getRepo().sortPackages(list, reverse, byDependencies);
  std::vector<std::string> names;
  for (PackageInfo* info : list) names.push_back(info->getFullName());
  return names;
}

TEST(SortPackagesTest, OrdersByDependenciesAndKeepsCatalogueOrderOtherwise) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    Names specs;
    Names order;
  };
  // In "cycle broken inside the cycle" nothing is free at first. x only leads into the cycle, so a
  // is taken; that frees x, which stands before b. In the two-cycle case c goes first because a
  // free package is preferred to breaking a cycle. In "duplicates keep their order" the second a
  // waits for both libs, since dependencies match by name.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"independent", {"system", "ppp", "dhcp"}, {"system-0", "ppp-1", "dhcp-2"}},
      {"already in order", {"system", "ppp:system"}, {"system-0", "ppp-1"}},
      {"chain reversed", {"c:b", "b:a", "a"}, {"a-2", "b-1", "c-0"}},
      {"diamond",
       {"top:left,right", "left:base", "right:base", "base"},
       {"base-3", "left-1", "right-2", "top-0"}},
      {"missing dependency ignored", {"a:ghost", "b"}, {"a-0", "b-1"}},
      {"self dependency ignored", {"a:a", "b"}, {"a-0", "b-1"}},
      {"two-cycle broken at the first", {"a:b", "b:a", "c"}, {"c-2", "a-0", "b-1"}},
      {"cycle broken inside the cycle", {"x:a", "a:b", "b:a"}, {"a-1", "x-0", "b-2"}},
      {"three-cycle", {"a:c", "b:a", "c:b"}, {"a-0", "b-1", "c-2"}},
      {"duplicates keep their order", {"a", "lib", "a:lib", "lib"}, {"a-0", "lib-1", "lib-3", "a-2"}},
      {"depends on both duplicates", {"app:lib", "lib", "lib"}, {"lib-1", "lib-2", "app-0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.order, sorted(c.specs)) << c.what;
}

TEST(SortPackagesTest, FlagsReverseOrLeaveTheList) {
  using Names = std::vector<std::string>;
  EXPECT_EQ((Names{"c-0", "b-1", "a-2"}), sorted({"c:b", "b:a", "a"}, true));
  // In reverse a package waits for those that require it: base waits for left and right, and both
  // wait for top. Once top is placed, left is the first free one in the given order.
  EXPECT_EQ((Names{"top-2", "left-1", "right-3", "base-0"}),
            sorted({"base", "left:base", "top:left,right", "right:base"}, true));
  EXPECT_EQ((Names{"c-0", "b-1", "a-2"}), sorted({"c:b", "b:a", "a"}, false, false));
}

// The null entry is free from the start while a waits for b, so it moves to the front; b follows
// and then frees a.
TEST(SortPackagesTest, NullEntriesStayAndNothingIsLost) {
  PackageInfo a, b;
  a.name = "a";
  a.depends = {PackageDep{"b"}};
  b.name = "b";
  std::list<PackageInfo*> list = {&a, nullptr, &b};
  Repo::getRepo().sortPackages(list, false, true);
  EXPECT_EQ((std::list<PackageInfo*>{nullptr, &b, &a}), list);
}

// The repository's lines reach the sink its caller gave, and only that: with
// no sink nothing is printed at all. Checking only, so the host's root is
// never written.
TEST(RepoTest, ReportsGoToTheCallersSinkOnly) {
  const std::string good = vrptest::makePackage(vrptest::metadataText("demo"), {vrptest::file("etc/demo", "x")});
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    const char* line;
  } cases[] = {
      {"verified", good, 0, "Verified demo-1.0\n"},
      {"refused", "not a package", -1, "ERROR: package (unknown) not installed: "},
  };
  Repo& repo = Repo::getRepo();
  std::map<std::string, bool> options{{"verify-only", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream sink;
    testing::internal::CaptureStdout();
    repo.reportTo(&sink);
    std::istringstream in(c.bytes);
    EXPECT_EQ(c.result, repo.installFrom(in, 1, options));
    // The Repo outlives this loop's local sink, so the pointer must be reset before `sink` is
    // destroyed. The second run, on a new stream because the first was consumed, must return the
    // same result without a sink.
    repo.reportTo(nullptr);
    std::istringstream again(c.bytes);
    EXPECT_EQ(c.result, repo.installFrom(again, 1, options));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    const std::string said = sink.str();
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason
    // after the prefix is left open.
    EXPECT_EQ(0u, said.rfind(c.line, 0)) << said;
    EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
  }
}

}  // namespace
