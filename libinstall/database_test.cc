// The package database across several packages: one owner per path,
// upgrade and downgrade reports, removal and the queries.
#include "libinstall/database.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libinstall/installer.h"
#include "libinstall/test_support.h"

namespace {

using vrptest::TempDir;
using vrptest::TestEntry;

// Runs real installs, upgrades and removals in a temporary root and checks both the files on the
// disk and the records in the database. Each test starts with an initialized, empty database below
// its own directory, held open as a descriptor that the library calls work from. Helpers build a
// package in memory and install it, then read the records back as "type path" lines for
// comparison. A test may move to a fresh root midway, which closes the earlier descriptor.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { useRoot(dir_.path()); }
  void TearDown() override { close(rootFd_); }

  void useRoot(const std::string& path) {
    if (rootFd_ >= 0) close(rootFd_);
    root_ = path;
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    std::string error;
    // initDatabase has to run before the first install into a root. The ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(vrp::initDatabase(rootFd_, &error)) << error;
  }
  std::string at(const std::string& path) const { return root_ + "/" + path; }

  bool install(const std::string& name, const std::string& version, const std::vector<TestEntry>& entries,
               std::string* error, bool force = false, vrp::InstallReport* report = nullptr,
               const std::string& depends = "") {
    std::stringbuf in(vrptest::makePackage(vrptest::metadataText(name, version, depends), entries));
    vrp::InstallOptions options;
    options.verbosity = 0;
    options.forceOverwrite = force;
    // Downgrades are allowed for all tests because the report test steps back from 1.10 to
    // 1.9~rc1.
    options.allowDowngrade = true;
    options.report = report;
    PackageInfo info;
    return vrp::installPackage(rootFd_, &in, options, &info, error);
  }
  void mustInstall(const std::string& name, const std::string& version, const std::vector<TestEntry>& entries,
                   bool force = false) {
    std::string error;
    ASSERT_TRUE(install(name, version, entries, &error, force)) << name << ": " << error;
  }

  // "type path" lines of a package's record.
  std::vector<std::string> recorded(const std::string& name) {
    std::string metadata;
    std::vector<vrp::InstalledFile> files;
    std::vector<std::string> lines;
    // The marker cannot be mistaken for an empty record, which would give no lines at all.
    if (!vrp::readInstalled(rootFd_, name, &metadata, &files)) return {"(not installed)"};
    for (const auto& f : files) lines.push_back(std::string(1, f.type) + " " + f.path);
    return lines;
  }
  // Which packages' records list `path`.
  std::vector<std::string> ownersOf(const std::string& path) {
    std::vector<std::string> names, owners;
    std::string error;
    EXPECT_TRUE(vrp::listInstalled(rootFd_, &names, &error)) << error;
    for (const std::string& name : names)
      for (const std::string& line : recorded(name))
        if (line.substr(2) == path) owners.push_back(name);
    return owners;
  }
  bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link still exists. The takeover test needs
    // this: its usr/bin/demo points to "first", which is gone once the first package is removed.
    return lstat(at(path).c_str(), &st) == 0;
  }

  TempDir dir_;
  std::string root_;
  // -1 tells useRoot that there is no earlier root to close.
  int rootFd_ = -1;
};

const std::vector<TestEntry> kFirst = {vrptest::dir("usr"), vrptest::dir("usr/bin"),
                                       vrptest::file("usr/bin/demo", "first"),
                                       vrptest::file("usr/bin/first", "only mine")};

// A second package that also ships usr/bin/demo, in every form that must be
// refused, and forced: then it owns the path alone, and the first package
// can be upgraded without the file or removed without taking it along.
TEST_F(DatabaseTest, APathThatAnotherPackageOwnsIsRefusedOrTakenOver) {
  struct Case {
    const char* what;
    TestEntry shared;
  };
  const std::vector<Case> cases = {
      {"a file", vrptest::file("usr/bin/demo", "second")},
      {"a link", vrptest::symlink("usr/bin/demo", "first")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory lives for one round only, so each case starts from a root where just the first
    // package is installed. Its descriptor stays open until the next useRoot or TearDown closes
    // it.
    TempDir fresh;
    useRoot(fresh.path());
    mustInstall("first", "1.0", kFirst);
    const std::vector<TestEntry> second = {vrptest::dir("usr"), vrptest::dir("usr/bin"), c.shared,
                                           vrptest::file("usr/bin/second", "2")};
    // Compared again after the refused install, to show that the refusal comes before the tree is
    // touched.
    auto before = vrptest::snapshot(root_, {"var/pdb"});
    std::string error;
    EXPECT_FALSE(install("second", "2.0", second, &error));
    EXPECT_EQ("\"usr/bin/demo\" belongs to package first-1.0", error);
    EXPECT_EQ(before, vrptest::snapshot(root_, {"var/pdb"}));

    vrp::InstallReport report;
    ASSERT_TRUE(install("second", "2.0", second, &error, true, &report)) << error;
    // The report pairs the path taken with the name of the package that lost it.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"usr/bin/demo", "first"}}), report.takenOver);
    EXPECT_EQ((std::vector<std::string>{"second"}), ownersOf("usr/bin/demo"));
    // Taking over also strikes the line from the loser's record; the upgrade and the removal below
    // rely on that to leave the file alone.
    EXPECT_EQ((std::vector<std::string>{"d usr", "d usr/bin", "f usr/bin/first"}), recorded("first"));

    // The first package's next version lacks the file: it is not the
    // first package's to remove any more.
    mustInstall("first", "1.1", {vrptest::dir("usr"), vrptest::dir("usr/bin"),
                                 vrptest::file("usr/bin/first", "only mine")});
    EXPECT_TRUE(exists("usr/bin/demo"));
    ASSERT_TRUE(vrp::removePackage(rootFd_, "first", nullptr, &error)) << error;
    EXPECT_TRUE(exists("usr/bin/demo"));
    EXPECT_FALSE(exists("usr/bin/first"));
    EXPECT_EQ((std::vector<std::string>{"second"}), ownersOf("usr/bin/demo"));
  }
}

TEST_F(DatabaseTest, DirectoriesAreSharedAndTheSamePackageMayReplaceItsOwnFiles) {
  mustInstall("first", "1.0", kFirst);
  mustInstall("other", "1.0", {vrptest::dir("usr"), vrptest::dir("usr/bin"), vrptest::file("usr/bin/x", "x")});
  // Installing the same version again must not run into the package's own claims on its files, nor
  // record them twice.
  mustInstall("first", "1.0", kFirst);
  EXPECT_EQ((std::vector<std::string>{"first", "other"}), ownersOf("usr/bin"));
  EXPECT_EQ((std::vector<std::string>{"first"}), ownersOf("usr/bin/demo"));
}

TEST_F(DatabaseTest, ReportsTheVersionReplacedAndWhatWasRemoved) {
  struct Step {
    const char* version;
    std::vector<TestEntry> entries;
    const char* message;
    std::vector<std::string> removed;
  };
  // The steps build on each other in one root: each message depends on the version that the step
  // before left installed.
  const std::vector<Step> steps = {
      {"1.0", kFirst, "Installed first-1.0", {}},
      {"1.10", {vrptest::dir("usr"), vrptest::dir("usr/bin"), vrptest::file("usr/bin/demo", "new")},
       "Upgraded first from 1.0 to 1.10", {"usr/bin/first"}},
      {"1.10", {vrptest::dir("usr"), vrptest::dir("usr/bin"), vrptest::file("usr/bin/demo", "new")},
       "Reinstalled first-1.10", {}},
      {"1.9~rc1", {vrptest::dir("opt")}, "Downgraded first from 1.10 to 1.9~rc1",
       {"usr/bin/demo", "usr/bin", "usr"}},
  };
  for (const Step& step : steps) {
    vrp::InstallReport report;
    std::string error;
    ASSERT_TRUE(install("first", step.version, step.entries, &error, false, &report)) << error;
    // The new version comes from this info, while the replaced one must come from the report.
    PackageInfo info;
    info.name = "first";
    info.version = step.version;
    EXPECT_EQ(step.message, vrp::describeInstall(info, report));
    // Order matters here: the last step expects the file first and then the directories from the
    // deepest up, usr/bin before usr.
    EXPECT_EQ(step.removed, report.removed) << step.message;
  }
}

TEST(VersionOrderTest, OrdersAsDebianDoes) {
  struct Case {
    const char* older;
    const char* newer;
  };
  // Digit runs compare as numbers (1.9 before 1.10), a tilde sorts even before the end of the
  // string (1.0~rc1 before 1.0), letters sort before other signs (1.0a before 1.0+), and an epoch
  // outweighs the rest (9.9 before 1:0.1).
  const std::vector<Case> cases = {
      {"1.0", "1.1"},       {"1.9", "1.10"},      {"1.0~rc1", "1.0"}, {"1.0", "1.0a"},
      {"1.0", "1.0.1"},     {"1.0-1", "1.0-2"},   {"1.0-9", "1.0-10"}, {"9.9", "1:0.1"},
      {"1.0a", "1.0+"},     {"1.0~~", "1.0~"},    {"2.0-1", "2.0.1-1"}, {"", "0.1"},
  };
  // Both directions are checked, so a comparison that gives the same sign either way round fails.
  for (const Case& c : cases) {
    EXPECT_LT(vrp::compareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
    EXPECT_GT(vrp::compareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
  }
  // Leading zeros do not count, and a missing epoch equals epoch 0.
  for (const char* same : {"1.0", "01.00", "0:1.0"}) EXPECT_EQ(0, vrp::compareVersions("1.0", same)) << same;
}

// Removing takes the package's files, then its directories that are empty
// and that no other package lists, then its record; the queries see it.
TEST_F(DatabaseTest, RemoveTakesFilesThenEmptyDirectoriesThenTheRecord) {
  // Each entry stands for one case: opt/app must empty out level by level, srv will hold a foreign
  // file, and var/empty is shared with the second package.
  mustInstall("app", "1", {vrptest::dir("opt"), vrptest::dir("opt/app"), vrptest::dir("opt/app/empty"),
                           vrptest::file("opt/app/bin", "b"), vrptest::symlink("opt/app/link", "bin"),
                           vrptest::dir("srv"), vrptest::dir("var/empty")});
  mustInstall("lib", "1", {vrptest::dir("var/empty"), vrptest::file("lib.so", "l")});
  // Written after the install and in no record, so srv is not empty when its turn comes and must
  // stay.
  vrptest::writeFile(at("srv/user-file"), "not a package's");
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(vrp::listInstalled(rootFd_, &names, &error));
  EXPECT_EQ((std::vector<std::string>{"app", "lib"}), names);
  vrp::OwnerIndex index;
  // The empty name matches no package, so the index covers both of them.
  ASSERT_TRUE(vrp::readOwnerIndex(rootFd_, "", &index, &error));
  EXPECT_EQ("app", index.files["opt/app/link"]);
  EXPECT_EQ("lib-1", index.fullNames["lib"]);

  std::vector<std::string> removed;
  ASSERT_TRUE(vrp::removePackage(rootFd_, "app", &removed, &error)) << error;
  // The link precedes the file because the list is walked backwards. The directories follow in
  // reverse byte order; srv is missing because it is not empty, var/empty because lib claims it.
  EXPECT_EQ((std::vector<std::string>{"opt/app/link", "opt/app/bin", "opt/app/empty", "opt/app", "opt"}),
            removed);
  EXPECT_TRUE(exists("srv/user-file"));
  EXPECT_TRUE(exists("var/empty"));  // lib lists it too
  EXPECT_EQ((std::vector<std::string>{"(not installed)"}), recorded("app"));
  ASSERT_TRUE(vrp::listInstalled(rootFd_, &names, &error));
  EXPECT_EQ((std::vector<std::string>{"lib"}), names);
  // With the record gone, a second removal must fail by name rather than succeed with nothing to
  // do.
  EXPECT_FALSE(vrp::removePackage(rootFd_, "app", &removed, &error));
  EXPECT_EQ("package app is not installed", error);
  // Nothing of the record is left in the database.
  EXPECT_EQ((std::vector<std::string>{"lib", "lib/files", "lib/info"}), [&] {
    // The snapshot lists whatever is in the database directory, so a record left behind under its
    // temporary name would show up here as well, which listInstalled would hide.
    std::vector<std::string> left;
    for (const auto& e : vrptest::snapshot(at("var/pdb"))) left.push_back(e.first);
    return left;
  }());
}

// A file that cannot go (here: a mount point) keeps the record true: it
// lists what is left, and the package stays installed.
TEST_F(DatabaseTest, AFileThatCannotBeRemovedStaysRecorded) {
  mustInstall("app", "1", {vrptest::dir("opt"), vrptest::file("opt/busy", "b"), vrptest::file("opt/free", "f")});
  // Unlinking a mount point fails with EBUSY, even for root. The mount is made in a private
  // namespace so that it does not spread to the rest of the system; where that is not permitted,
  // the test is skipped.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(at("opt/free").c_str(), at("opt/busy").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  std::string error;
  EXPECT_FALSE(vrp::removePackage(rootFd_, "app", nullptr, &error));
  EXPECT_NE(std::string::npos, error.find("opt/busy")) << error;
  // The mount has to go before the checks and before the temporary directory is cleaned up.
  umount2(at("opt/busy").c_str(), MNT_DETACH);
  // opt/free was unlinked, opt/busy was kept, and opt still exists because of it; sorted by path,
  // that makes these two lines.
  EXPECT_EQ((std::vector<std::string>{"d opt", "f opt/busy"}), recorded("app"));
  EXPECT_FALSE(exists("opt/free"));
}

TEST_F(DatabaseTest, MissingDependenciesAndDependents) {
  mustInstall("base", "1", {vrptest::file("base", "b")});
  std::string error;
  // The install succeeds although libc is not there, so a missing dependency does not stop it at
  // this level.
  ASSERT_TRUE(install("app", "1", {vrptest::file("app", "a")}, &error, false, nullptr, "base libc app"));
  PackageInfo info;
  info.name = "app";
  info.depends = {PackageDep{"base"}, PackageDep{"libc"}, PackageDep{"app"}};
  // base is installed and app is the package itself, which leaves only libc.
  EXPECT_EQ((std::vector<std::string>{"libc"}), vrp::missingDependencies(rootFd_, info));
  EXPECT_EQ((std::vector<std::string>{"app"}), vrp::dependentsOf(rootFd_, "base"));
  // app names itself among its dependencies, but a package is not counted as its own dependent.
  EXPECT_TRUE(vrp::dependentsOf(rootFd_, "app").empty());
}

}  // namespace
