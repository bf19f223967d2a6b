// Installing packages: the build-and-install round trip, and hostile,
// damaged and truncated packages, each of which must leave the target
// exactly as it was.
#include "libinstall/installer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "libinstall/builder.h"
#include "libinstall/test_support.h"

namespace {

using vrptest::TempDir;
using vrptest::TestEntry;

// A sandbox: "root" is the install root, "outside" a sibling that a hostile
// package would like to reach.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_ / "root";
    outside_ = sandbox_ / "outside";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(outside_.c_str(), 0755));
    vrptest::writeFile(outside_ + "/secret", "keep me");
    ASSERT_EQ(0, mkdir((root_ + "/etc").c_str(), 0755));
    vrptest::writeFile(root_ + "/etc/existing", "old");
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    std::string error;
    ASSERT_TRUE(vrp::initDatabase(rootFd_, &error)) << error;
  }
  void TearDown() override { close(rootFd_); }

  bool install(const std::string& package, std::string* error, PackageInfo* info = nullptr) {
    std::stringbuf in(package);
    vrp::InstallOptions options;
    options.verbosity = 0;
    PackageInfo ignored;
    bool ok = vrp::installPackage(rootFd_, &in, options, info ? info : &ignored, error);
    // Whatever happened, the whole stream was read.
    EXPECT_EQ(std::char_traits<char>::eof(), in.sgetc());
    return ok;
  }

  std::map<std::string, std::string> state() { return vrptest::snapshot(sandbox_.path(), {"root/var/pdb"}); }

  // Installs `package` expecting a refusal whose reason contains `reason`,
  // and proves that the sandbox did not change.
  void expectRefused(const std::string& package, const std::string& reason) {
    auto before = state();
    std::string error;
    EXPECT_FALSE(install(package, &error));
    EXPECT_NE(std::string::npos, error.find(reason)) << "error: " << error;
    EXPECT_EQ(std::string::npos, error.find('\n'));
    EXPECT_EQ(before, state()) << "after: " << error;
  }

  TempDir sandbox_;
  std::string root_, outside_;
  int rootFd_ = -1;
};

// A tree with what round trips must keep: odd and set-id modes, owners,
// times, relative and absolute links, empty and block-sized files, long
// names that need the ustar prefix or pax records.
void makeTree(const std::string& top) {
  const std::string longDir = "usr/share/" + std::string(90, 'd') + "/" + std::string(90, 'e');
  const std::string paxName = longDir + "/" + std::string(120, 'f');
  for (const char* d : {"bin", "etc", "etc/init.d", "tmp", "usr", "usr/share", "var", "var/empty"})
    ASSERT_EQ(0, mkdir((top + "/" + d).c_str(), 0755)) << d;
  ASSERT_EQ(0, mkdir((top + "/usr/share/" + std::string(90, 'd')).c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/" + longDir).c_str(), 0700));
  std::string random;
  unsigned seed = 12345;
  for (int i = 0; i < 300000; ++i) random += char((seed = seed * 1103515245 + 12345) >> 16);
  struct Made {
    std::string name, data;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  const std::vector<Made> files = {
      {"bin/su", random.substr(0, 70000), 04755, 0, 0},
      {"bin/wall", random.substr(5, 513), 02711, 0, 5},
      {"etc/empty", "", 0600, 0, 0},
      {"etc/init.d/rc", "#!/bin/sh\necho hi\n", 0750, 1234, 5678},
      {"etc/odd", std::string(512, 'x'), 0407, 65534, 65534},
      {"etc/none", std::string(511, 'y'), 0, 0, 0},
      {"etc/with space and \xc3\xa9", "utf-8 name", 0644, 0, 0},
      {"usr/share/big", random, 0644, 0, 0},
      {paxName, "deep", 0444, 7, 8},
  };
  for (const Made& f : files) {
    std::string path = top + "/" + f.name;
    vrptest::writeFile(path, f.data);
    ASSERT_EQ(0, chown(path.c_str(), f.uid, f.gid));
    ASSERT_EQ(0, chmod(path.c_str(), f.mode));
  }
  ASSERT_EQ(0, chmod((top + "/tmp").c_str(), 01777));
  ASSERT_EQ(0, chown((top + "/var/empty").c_str(), 100, 101));
  ASSERT_EQ(0, ::symlink("su", (top + "/bin/sudo").c_str()));
  ASSERT_EQ(0, ::symlink("/usr/share/big", (top + "/etc/abs-link").c_str()));
  ASSERT_EQ(0, ::symlink(("../../../../" + paxName).c_str(), (top + "/" + longDir + "/back").c_str()));
  ASSERT_EQ(0, lchown((top + "/bin/sudo").c_str(), 3, 4));
  // Times last, deepest first, so that making entries does not move them.
  auto all = vrptest::snapshot(top);
  int64_t t = 946684800;  // 2000-01-01
  for (auto it = all.rbegin(); it != all.rend(); ++it, t += 86399) {
    struct timespec times[2] = {{time_t(t), 0}, {time_t(t), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (top + "/" + it->first).c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
  struct timespec old[2] = {{315532800, 0}, {315532800, 0}};  // 1980
  ASSERT_EQ(0, utimensat(AT_FDCWD, (top + "/etc/odd").c_str(), old, 0));
}

std::string buildFrom(const std::string& tree, const std::string& metadata, vrp::BuildOptions options = {}) {
  std::stringbuf out;
  std::string error;
  EXPECT_TRUE(vrp::buildPackage(tree, metadata, options, &out, &error)) << error;
  return out.str();
}

std::map<std::string, std::string> withoutDatabase(std::map<std::string, std::string> tree) {
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first == "var/pdb" || it->first.compare(0, 8, "var/pdb/") == 0 ? tree.erase(it) : std::next(it);
  return tree;
}

TEST_F(InstallTest, RoundTripKeepsBytesModesOwnersTimesAndLinks) {
  TempDir src, target;
  makeTree(src.path());
  const std::string package = buildFrom(src.path(), "name: base\nversion: 2.0\ndepends: libc\n");
  int fd = open(target.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::stringbuf in(package);
  vrp::InstallOptions options;
  options.verbosity = 0;
  PackageInfo info;
  std::string error;
  ASSERT_TRUE(vrp::installPackage(fd, &in, options, &info, &error)) << error;
  close(fd);
  EXPECT_EQ("base-2.0", info.getFullName());
  // "var" was made by the package too; its time moves when var/pdb appears.
  auto want = vrptest::snapshot(src.path(), {"var"});
  ASSERT_EQ(22u, want.size());
  EXPECT_EQ(want, withoutDatabase(vrptest::snapshot(target.path(), {"var"})));
}

TEST_F(InstallTest, BuildingIsReproducibleAndCanForceRootOwnership) {
  TempDir src;
  makeTree(src.path());
  EXPECT_EQ(buildFrom(src.path(), "name: base\n"), buildFrom(src.path(), "name: base\n"));
  vrp::BuildOptions asRoot;
  asRoot.rootOwner = true;
  std::stringbuf in(buildFrom(src.path(), "name: base\n", asRoot));
  vrp::VrpReader reader(&in);
  PackageInfo info;
  std::string text;
  ASSERT_TRUE(reader.readMetadata(&info, &text));
  vrp::Entry entry;
  std::vector<std::string> names;
  while (reader.next(&entry) == vrp::VrpReader::Next::kEntry) {
    EXPECT_EQ(0u, entry.uid) << entry.path;
    EXPECT_EQ(0u, entry.gid) << entry.path;
    names.push_back(entry.path);
  }
  EXPECT_EQ("", reader.error());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(InstallTest, RecordsThePackageAndLeavesExistingDirectoriesAlone) {
  struct stat etcBefore;
  ASSERT_EQ(0, stat((root_ + "/etc").c_str(), &etcBefore));
  std::string error;
  ASSERT_TRUE(install(vrptest::makePackage(vrptest::metadataText("net"),
                                           {vrptest::dir("etc", 0700), vrptest::file("etc/net.conf", "x"),
                                            vrptest::file("sbin/ifup", "#!", 0755)}),
                      &error))
      << error;
  struct stat etcAfter, sbin;
  ASSERT_EQ(0, stat((root_ + "/etc").c_str(), &etcAfter));
  EXPECT_EQ(etcBefore.st_mode, etcAfter.st_mode);
  EXPECT_EQ("old", vrptest::readFile(root_ + "/etc/existing"));
  // A directory the package did not list is made on the way, 0755.
  ASSERT_EQ(0, stat((root_ + "/sbin").c_str(), &sbin));
  EXPECT_EQ(040755u, sbin.st_mode);
  std::string metadata;
  std::vector<vrp::InstalledFile> files;
  ASSERT_TRUE(vrp::readInstalled(rootFd_, "net", &metadata, &files));
  EXPECT_EQ(vrptest::metadataText("net"), metadata);
  std::vector<std::string> listed;
  for (const auto& f : files) listed.push_back(std::string(1, f.type) + " " + f.path);
  EXPECT_EQ((std::vector<std::string>{"d etc", "f etc/net.conf", "f sbin/ifup", "d sbin"}), listed);
}

// A tree the target lacks comes into place whole (staged at its own paths,
// then renamed at its top), whatever the order of the package's entries:
// directories listed after what they hold get their own attributes,
// directories the package does not list are made 0755 and recorded, and
// nothing of the staging stays behind.
TEST_F(InstallTest, ANewTreeComesInWholeWhateverTheOrderOfItsEntries) {
  std::string error;
  ASSERT_TRUE(install(vrptest::makePackage(vrptest::metadataText("web"),
                                           {vrptest::file("srv/www/a/index", "i"), vrptest::dir("srv/www", 0750),
                                            vrptest::symlink("srv/www/a/link", "index"), vrptest::dir("srv/www/a", 0711),
                                            vrptest::file("etc/new.conf", "c"), vrptest::file("opt/x/y/z", "z")}),
                      &error))
      << error;
  struct stat st;
  for (const auto& expected : std::vector<std::pair<std::string, unsigned>>{
           {"srv", 040755u}, {"srv/www", 040750u}, {"srv/www/a", 040711u}, {"opt/x/y", 040755u}}) {
    ASSERT_EQ(0, lstat((root_ + "/" + expected.first).c_str(), &st)) << expected.first;
    EXPECT_EQ(expected.second, st.st_mode) << expected.first;
  }
  EXPECT_EQ("i", vrptest::readFile(root_ + "/srv/www/a/index"));
  EXPECT_EQ("z", vrptest::readFile(root_ + "/opt/x/y/z"));
  EXPECT_EQ("old", vrptest::readFile(root_ + "/etc/existing"));
  std::string metadata;
  std::vector<vrp::InstalledFile> files;
  ASSERT_TRUE(vrp::readInstalled(rootFd_, "web", &metadata, &files));
  std::set<std::string> listed;
  for (const auto& f : files) listed.insert(std::string(1, f.type) + " " + f.path);
  EXPECT_EQ((std::set<std::string>{"f srv/www/a/index", "d srv/www", "l srv/www/a/link", "d srv/www/a",
                                   "f etc/new.conf", "f opt/x/y/z", "d srv", "d opt", "d opt/x", "d opt/x/y"}),
            listed);
  EXPECT_EQ((std::vector<std::string>{"web", "web/files", "web/info"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : vrptest::snapshot(root_ + "/var/pdb")) names.push_back(e.first);
    return names;
  }());
  // Removing it takes every directory it brought.
  ASSERT_TRUE(vrp::removePackage(rootFd_, "web", nullptr, &error)) << error;
  EXPECT_NE(0, lstat((root_ + "/srv").c_str(), &st));
  EXPECT_NE(0, lstat((root_ + "/opt").c_str(), &st));
  EXPECT_EQ(0, lstat((root_ + "/etc/existing").c_str(), &st));
}

TEST_F(InstallTest, UpgradeReplacesFilesAndRemovesWhatTheNewVersionLacks) {
  std::string error;
  ASSERT_TRUE(install(
      vrptest::makePackage(vrptest::metadataText("app", "1"),
                           {vrptest::dir("opt"), vrptest::dir("opt/old"), vrptest::file("opt/a", "one"),
                            vrptest::file("opt/old/b", "two"), vrptest::symlink("opt/l", "a")}),
      &error))
      << error;
  ASSERT_TRUE(install(vrptest::makePackage(vrptest::metadataText("app", "2"),
                                           {vrptest::dir("opt"), vrptest::file("opt/a", "uno")}),
                      &error))
      << error;
  EXPECT_EQ("uno", vrptest::readFile(root_ + "/opt/a"));
  struct stat st;
  EXPECT_NE(0, lstat((root_ + "/opt/old").c_str(), &st));
  EXPECT_NE(0, lstat((root_ + "/opt/l").c_str(), &st));
  // No backup or staging file stays behind.
  EXPECT_EQ((std::vector<std::string>{"a"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : vrptest::snapshot(root_ + "/opt")) names.push_back(e.first);
    return names;
  }());
  EXPECT_EQ((std::vector<std::string>{"app"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : vrptest::snapshot(root_ + "/var/pdb"))
      if (e.first.find('/') == std::string::npos) names.push_back(e.first);
    return names;
  }());
}

TEST_F(InstallTest, InitRemovesStagingAreasOfAKilledInstallation) {
  ASSERT_EQ(0, mkdir((root_ + "/var/pdb/.staging-1-0").c_str(), 0700));
  vrptest::writeFile(root_ + "/var/pdb/.staging-1-0/0", "half");
  std::string error;
  ASSERT_TRUE(vrp::initDatabase(rootFd_, &error)) << error;
  struct stat st;
  EXPECT_NE(0, lstat((root_ + "/var/pdb/.staging-1-0").c_str(), &st));
}

TEST_F(InstallTest, HostilePackagesAreRefusedAndChangeNothing) {
  ASSERT_EQ(0, ::symlink("../outside", (root_ + "/pre").c_str()));
  ASSERT_EQ(0, ::symlink("/etc", (root_ + "/etclink").c_str()));
  vrptest::writeFile(root_ + "/plainfile", "file");
  struct Case {
    const char* what;
    TestEntry bad;
    const char* reason;
  };
  const std::string outsidePath = outside_ + "/evil";
  const std::vector<Case> cases = {
      {"absolute name", vrptest::file(outsidePath, "x"), "absolute name"},
      {"dot-dot at the start", vrptest::file("../outside/evil", "x"), "\"..\""},
      {"dot-dot in the middle", vrptest::file("newdir/../../outside/evil", "x"), "\"..\""},
      {"dot component", vrptest::file("newdir/./x", "x"), "\".\""},
      {"link climbing out", vrptest::symlink("newdir/out", "../../outside"), "points outside the root"},
      {"name through a pre-existing link", vrptest::file("pre/evil", "x"), "\"pre\" is a symbolic link"},
      {"directory on a pre-existing link", vrptest::dir("pre"), "\"pre\" is a symbolic link"},
      {"deeper through a pre-existing link", vrptest::file("etclink/passwd", "x"), "symbolic link"},
      {"file below a file", vrptest::file("plainfile/x", "x"), "not a directory"},
      {"directory over a file", vrptest::dir("plainfile"), "not a directory"},
      {"file over a directory", vrptest::file("var", "x"), "is a directory"},
      {"hard link", TestEntry{tar::kTypeHardLink, "hl", "", "etc/existing"}, "hard link"},
      {"character device", TestEntry{tar::kTypeCharDevice, "dev/null"}, "device node"},
      {"block device", TestEntry{tar::kTypeBlockDevice, "dev/sda"}, "device node"},
      {"named pipe", TestEntry{tar::kTypeFifo, "fifo"}, "named pipe"},
      {"global pax header", TestEntry{tar::kTypePaxGlobal, "g", "9 a=b\n"}, "unsupported member type"},
      {"database entry", vrptest::file("var/pdb/other/files", "f /etc/existing\n"), "package database"},
      {"reserved name", vrptest::file(".VRPINFO", "x"), "reserved name"},
      {"empty name", vrptest::file("", "x"), "empty name"},
      {"control character", vrptest::file("new\nline", "x"), "control character"},
      {"duplicate", vrptest::file("newdir/file", "again"), "duplicate entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Good entries before and after the bad one: none of them may stay.
    std::vector<TestEntry> entries = {vrptest::dir("newdir"), vrptest::file("newdir/file", "data"),
                                      vrptest::file("etc/added", "new")};
    entries.push_back(c.bad);
    entries.push_back(vrptest::file("zlast", "z"));
    expectRefused(vrptest::makePackage(vrptest::metadataText("evil"), entries), c.reason);
  }
  EXPECT_EQ("keep me", vrptest::readFile(outside_ + "/secret"));
}

TEST_F(InstallTest, LinksMadeByThePackageAreNeverFollowed) {
  const std::vector<std::vector<TestEntry>> cases = {
      {vrptest::symlink("escape", outside_), vrptest::file("escape/evil", "x")},
      {vrptest::symlink("escape", "/"), vrptest::dir("escape/tmp")},
      {vrptest::file("escape/evil", "x"), vrptest::symlink("escape", outside_)},
      {vrptest::symlink("loop", "loop"), vrptest::file("loop/x", "x")},
  };
  for (const auto& entries : cases) {
    SCOPED_TRACE(entries[0].name + " then " + entries[1].name);
    auto before = state();
    std::string error;
    EXPECT_FALSE(install(vrptest::makePackage(vrptest::metadataText("evil"), entries), &error));
    EXPECT_NE(std::string::npos, error.find(entries[0].name == "loop" ? "loop" : "escape")) << error;
    EXPECT_EQ(before, state());
  }
}

// A mount namespace of this process's own, so that a test's mounts go with
// the process, however the test ends. Called first of all: a directory
// opened before would still look into the old namespace's mounts.
bool ownMountNamespace() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The two-partition layout has /boot on a file system of its own: staged
// entries cannot be renamed there and are copied.
class SeparateBootTest : public InstallTest {
 protected:
  void SetUp() override {
    if (!ownMountNamespace()) GTEST_SKIP() << "no mount namespace of its own here: " << strerror(errno);
    InstallTest::SetUp();
    boot_ = root_ + "/boot";
    ASSERT_EQ(0, mkdir(boot_.c_str(), 0755));
    if (mount("vrptest", boot_.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs here";
    mounted_ = true;
    vrptest::writeFile(boot_ + "/old-kernel", "old");
  }
  void TearDown() override {
    if (mounted_) umount2(boot_.c_str(), MNT_DETACH);
    InstallTest::TearDown();
  }
  std::string boot_;
  bool mounted_ = false;
};

TEST_F(SeparateBootTest, EntriesOnAnotherFileSystemAreCopiedWithTheirAttributes) {
  TestEntry kernel = vrptest::file("boot/vmlinuz", std::string(300000, 'k'), 04750);
  kernel.uid = 12;
  kernel.gid = 34;
  kernel.mtime = 1234567890;
  std::string error;
  ASSERT_TRUE(
      install(vrptest::makePackage(vrptest::metadataText("kernel"),
                                   {vrptest::dir("boot"), kernel, vrptest::symlink("boot/linux", "vmlinuz"),
                                    vrptest::file("boot/old-kernel", "new")}),
              &error))
      << error;
  struct stat st;
  ASSERT_EQ(0, lstat((boot_ + "/vmlinuz").c_str(), &st));
  EXPECT_EQ(0104750u, st.st_mode);
  EXPECT_EQ(12u, st.st_uid);
  EXPECT_EQ(34u, st.st_gid);
  EXPECT_EQ(1234567890, st.st_mtime);
  EXPECT_EQ(std::string(300000, 'k'), vrptest::readFile(boot_ + "/vmlinuz"));
  EXPECT_EQ("new", vrptest::readFile(boot_ + "/old-kernel"));
  char target[16] = {};
  ASSERT_LT(0, readlink((boot_ + "/linux").c_str(), target, sizeof target - 1));
  EXPECT_STREQ("vmlinuz", target);
  EXPECT_EQ((std::vector<std::string>{"linux", "old-kernel", "vmlinuz"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : vrptest::snapshot(boot_)) names.push_back(e.first);
    return names;
  }());
}

TEST_F(SeparateBootTest, AFailingCommitIsRolledBack) {
  // The package is whole, but /boot is too small for it: placing fails after
  // other entries were already placed and files were replaced, on /boot and
  // on the root (where the old file and the new one trade places). Everything
  // comes back but the times of the directories where entries came and went.
  vrptest::writeFile(root_ + "/settings", "old");
  ASSERT_EQ(0, ::symlink("settings", (root_ + "/current").c_str()));
  const std::vector<std::string> moved = {"root/var/pdb", "root", "root/boot"};
  auto before = vrptest::snapshot(sandbox_.path(), moved);
  std::string error;
  EXPECT_FALSE(install(vrptest::makePackage(vrptest::metadataText("kernel"),
                                            {vrptest::file("settings", "new"), vrptest::file("current", "a file now"),
                                             vrptest::file("boot/old-kernel", "new"), vrptest::dir("lib"),
                                             vrptest::file("lib/module", "m"),
                                             vrptest::file("boot/vmlinuz", std::string(2 << 20, 'k'))}),
                       &error));
  EXPECT_NE(std::string::npos, error.find("boot/vmlinuz")) << error;
  EXPECT_EQ(before, vrptest::snapshot(sandbox_.path(), moved));
}

// A root with little room (a tmpfs of 256 KiB): staging stays within what
// the root has free and within the installed-size the package names, and a
// package that would not fit changes nothing.
class SmallRootTest : public InstallTest {
 protected:
  void SetUp() override {
    if (!ownMountNamespace()) GTEST_SKIP() << "no mount namespace of its own here: " << strerror(errno);
    InstallTest::SetUp();
    close(rootFd_);
    if (mount("vrptest", root_.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "no tmpfs here";
    mounted_ = true;
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    std::string error;
    ASSERT_TRUE(vrp::initDatabase(rootFd_, &error)) << error;
  }
  void TearDown() override {
    InstallTest::TearDown();
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
  }
  static std::string withSize(const std::string& metadata, long long size) {
    return metadata + "installed-size: " + std::to_string(size) + "\n";
  }
  bool mounted_ = false;
};

TEST_F(SmallRootTest, StagingIsBoundedByTheSpaceLeftAndTheDeclaredSize) {
  const std::string block(100 * 1024, 'x');
  const std::vector<TestEntry> big = {vrptest::dir("opt"), vrptest::file("opt/a", block), vrptest::file("opt/b", block),
                                      vrptest::file("opt/c", block)};
  // Named too big at the start: refused before anything is staged.
  expectRefused(vrptest::makePackage(withSize(vrptest::metadataText("big"), 300 * 1024), big),
                "does not fit: its files need 307200 bytes, the root has ");
  // A package that says nothing of its size stops where the space ends.
  expectRefused(vrptest::makePackage(vrptest::metadataText("big"), big), "does not fit: its files need more than the ");
  // One that says less than it holds is stopped where it passes its word.
  expectRefused(vrptest::makePackage(withSize(vrptest::metadataText("liar"), 1000), big),
                "holds more file data than its installed-size of 1000 bytes");
  std::string error;
  EXPECT_TRUE(install(vrptest::makePackage(withSize(vrptest::metadataText("fits"), 102400),
                                           {vrptest::dir("opt"), vrptest::file("opt/a", block)}),
                      &error))
      << error;
  EXPECT_EQ(block, vrptest::readFile(root_ + "/opt/a"));
}

// A package with several members, data in more than one read buffer and
// pax records, for cutting and flipping.
std::string samplePackage() {
  std::string big;
  for (int i = 0; i < 300000; ++i) big += char(i * 131 + (i >> 8));
  return vrptest::makePackage(
      vrptest::metadataText("sample", "3.1", "base"),
      {vrptest::dir("opt"), vrptest::file("opt/small", "small file\n"), vrptest::file("opt/big", big, 0755),
       vrptest::file("opt/" + std::string(150, 'n'), "long name"), vrptest::symlink("opt/link", "big")});
}

TEST_F(InstallTest, TruncatedPackagesAreRefused) {
  const std::string package = samplePackage();
  const size_t size = package.size();
  const std::vector<std::pair<size_t, const char*>> cuts = {
      {0, "empty input"},
      {100, "truncated"},
      {512 + 20, "truncated"},
      {1536 + 10, "truncated"},
      {size / 2, "truncated"},
      {size - 2048 + 1, "truncated"},   // inside the checksum member's header
      {size - 1536 + 30, "truncated"},  // inside the checksum text
      {size - 1024, "truncated"},       // without the end blocks
      {size - 1, "truncated"},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.first);
    expectRefused(package.substr(0, cut.first), cut.second);
  }
}

TEST_F(InstallTest, AnyFlippedByteIsRefused) {
  const std::string package = samplePackage();
  std::vector<size_t> offsets = {0,
                                 100,
                                 148,
                                 156,
                                 257,
                                 511,
                                 512,
                                 600,
                                 1023,
                                 package.size() - 1,
                                 package.size() - 1024,
                                 package.size() - 1536 + 7,
                                 package.size() - 2048 + 148};
  for (size_t i = 1; i < 97; ++i) offsets.push_back(package.size() * i / 97);
  for (size_t offset : offsets) {
    SCOPED_TRACE(offset);
    std::string damaged = package;
    damaged[offset] = char(damaged[offset] ^ 0x20);
    auto before = state();
    std::string error;
    EXPECT_FALSE(install(damaged, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(before, state());
  }
}

TEST_F(InstallTest, WrongChecksumOrTrailingBytesAreRefused) {
  const std::string package = samplePackage();
  std::string forged = package;
  const std::string otherSum = vrp::unsignedSumText(Sha256::hexDigest("something else"));
  forged.replace(package.size() - 1536, otherSum.size(), otherSum);
  expectRefused(forged, "checksum mismatch");
  expectRefused(package + std::string(1, '\0'), "data after its end");
  expectRefused(package + package, "data after its end");
}

TEST_F(InstallTest, VerifyOnlyChecksEverythingAndWritesNothing) {
  vrp::InstallOptions options;
  options.verifyOnly = true;
  auto before = state();
  for (const std::string& package : {samplePackage(), samplePackage().substr(0, 5000)}) {
    std::stringbuf in(package);
    PackageInfo info;
    std::string error;
    EXPECT_EQ(package.size() > 5000, vrp::installPackage(-1, &in, options, &info, &error)) << error;
    EXPECT_EQ("sample-3.1", info.getFullName());
  }
  EXPECT_EQ(before, state());
}

}  // namespace
