// The configuration store snapshot on real directory trees: the chunk chain,
// round trips, and every way taking or writing back can fail.
#include "disk/config_snapshot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk/disk_test_support.h"
#include "disk/target_disk.h"

namespace {

// ------------------------------------------------------------ the seam

struct Allocations {
  int made = 0;
  int freed = 0;
  int failAt = 0;  // fail the N-th allocation (1-based); 0: never
} allocations;

void* countingMalloc(size_t size) {
  if (++allocations.made == allocations.failAt) return nullptr;
  return malloc(size);
}

void countingFree(void* memory) {
  ++allocations.freed;
  free(memory);
}

// ------------------------------------------------------- tree building

std::string readWhole(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return "<unreadable>";
  char buffer[8192];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  return text;
}

void writeWhole(const std::string& path, const std::string& contents) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, file) << path;
  ASSERT_EQ(contents.size(), fwrite(contents.data(), 1, contents.size(), file));
  ASSERT_EQ(0, fclose(file));
}

void makeDir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

// Mode, owner and times of an existing entry, set in the order that keeps
// set-user-ID bits (chown first).
void setAttributes(const std::string& path, mode_t mode, uid_t uid, gid_t gid, time_t mtime) {
  ASSERT_EQ(0, lchown(path.c_str(), uid, gid)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
  struct utimbuf times = {mtime - 100, mtime};
  ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
}

// One line per entry below root: relative path, type and permission bits,
// owner, size, modification time and (for files) the contents. Entries are
// looked at through stat (following links) or lstat.
void describeInto(const std::string& root, const std::string& relative, bool follow,
                  std::vector<std::string>& lines) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat status;
  if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
    lines.push_back(relative + " <missing>");
    return;
  }
  char line[200];
  snprintf(line, sizeof line, " %o %u:%u size=%lld mtime=%lld", unsigned(status.st_mode),
           unsigned(status.st_uid), unsigned(status.st_gid), (long long)status.st_size,
           (long long)status.st_mtime);
  std::string entry = (relative.empty() ? "." : relative) + line;
  if (S_ISREG(status.st_mode)) {
    std::string contents = readWhole(path);
    entry += contents.size() <= 40 ? " \"" + contents + "\""
                                   : " hash=" + std::to_string(std::hash<std::string>()(contents));
  }
  lines.push_back(entry);
  if (!S_ISDIR(status.st_mode)) return;
  DIR* listing = opendir(path.c_str());
  ASSERT_NE(nullptr, listing) << path;
  std::vector<std::string> names;
  while (struct dirent* child = readdir(listing))
    if (strcmp(child->d_name, ".") != 0 && strcmp(child->d_name, "..") != 0)
      names.push_back(child->d_name);
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    describeInto(root, relative.empty() ? name : relative + "/" + name, follow, lines);
}

std::vector<std::string> describeTree(const std::string& root, bool follow) {
  std::vector<std::string> lines;
  describeInto(root, "", follow, lines);
  return lines;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The chunk lengths of a closed chain, checking every chunk's marker and
// that it is closed (read position 0).
std::vector<int32_t> chunkLengths(StoreSnapshot* snapshot) {
  std::vector<int32_t> lengths;
  for (StoreSnapshot* chunk = snapshot; chunk; chunk = chunk->next) {
    EXPECT_EQ(snapshotMarker, chunk->marker);
    EXPECT_EQ(0, chunk->position);
    lengths.push_back(chunk->length);
  }
  return lengths;
}

// A chain of one closed chunk holding `bytes`, as a hand-made stream.
StoreSnapshot* chainOf(const std::string& bytes) {
  auto* chunk = static_cast<StoreSnapshot*>(countingMalloc(sizeof(StoreSnapshot) + bytes.size()));
  chunk->marker = snapshotMarker;
  chunk->length = int32_t(bytes.size());
  chunk->position = 0;
  chunk->next = nullptr;
  memcpy(chunk->data(), bytes.data(), bytes.size());
  return chunk;
}

std::string entryBytes(const std::string& path, mode_t mode, const std::string& contents) {
  struct stat status = {};
  status.st_mode = mode;
  status.st_size = off_t(contents.size());
  status.st_mtime = 1000000000;
  std::string bytes(path.c_str(), path.size() + 1);
  bytes.append(reinterpret_cast<const char*>(&status), sizeof status);
  return bytes + contents;
}

// Runs body in a forked child; its exit status (or -1 if it did not exit).
int runInChild(const std::function<int()>& body) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The progress dots depend on timing; the rest of the output does not.
std::string withoutDots(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
  return text;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = snapshotCalls;
    snapshotCalls = {countingMalloc, countingFree};
    allocations = {};
    char name[] = "/tmp/snapshot-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    base_ = name;
    ASSERT_EQ(0, chmod(name, 0755));  // the unprivileged child must get through
    old_ = base_ + "/old";
    store_ = old_ + "/vorn/store";
    makeDir(old_);
    makeDir(old_ + "/vorn");
  }

  void TearDown() override {
    snapshotCalls = saved_;
    nftw(base_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // The store with something of everything that comes back unchanged.
  void buildFullStore() {
    makeDir(store_);
    makeDir(store_ + "/etc");
    makeDir(store_ + "/etc/net");
    makeDir(store_ + "/etc/net/deep");
    writeWhole(store_ + "/etc/net/deep/if0", "address 10.0.0.1\n");
    makeDir(store_ + "/empty");
    writeWhole(store_ + "/big", pattern(40000));
    writeWhole(store_ + "/nothing", "");
    writeWhole(store_ + "/odd", "0704");
    writeWhole(store_ + "/setuid", "#!/bin/sh\n");
    writeWhole(store_ + "/dated-2040", "after 2038");
    makeDir(store_ + "/shared");
    makeDir(store_ + "/locked");
    writeWhole(old_ + "/vorn/outside", "reached through a link");
    ASSERT_EQ(0, symlink("../outside", (store_ + "/link").c_str()));
    ASSERT_EQ(0, symlink("etc/net", (store_ + "/netlink").c_str()));
    setAttributes(store_ + "/etc/net/deep/if0", 0640, 0, 4, 1100000000);
    setAttributes(store_ + "/etc/net/deep", 0750, 1001, 1002, 1200000000);
    setAttributes(store_ + "/etc/net", 0755, 0, 0, 1300000000);
    setAttributes(store_ + "/etc", 0755, 0, 0, 1400000000);
    setAttributes(store_ + "/empty", 0711, 7, 8, 1500000000);
    setAttributes(store_ + "/big", 0644, 65534, 65534, 1600000000);
    setAttributes(store_ + "/nothing", 0000, 3, 3, 1000000001);
    setAttributes(store_ + "/odd", 0704, 12345, 54321, 1000000002);
    setAttributes(store_ + "/setuid", 04755, 1000, 1000, 1000000003);
    // Past what 32-bit seconds hold: with them, stat fails and nothing is kept.
    setAttributes(store_ + "/dated-2040", 0644, 0, 0, 2208988800);
    setAttributes(store_ + "/shared", 02775, 0, 50, 1000000004);
    setAttributes(store_ + "/locked", 0500, 0, 0, 1000000005);
    setAttributes(old_ + "/vorn/outside", 0600, 42, 43, 1000000006);
    setAttributes(store_, 0700, 0, 0, 1700000000);
  }

  // Moves the old tree aside so that the recorded (absolute) paths can be
  // written back at the same place; returns where the original now is.
  std::string moveOldAside() {
    std::string aside = base_ + "/original";
    EXPECT_EQ(0, rename(old_.c_str(), aside.c_str()));
    makeDir(old_);
    makeDir(old_ + "/vorn");
    return aside + "/vorn/store";
  }

  static std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 251);
    return bytes;
  }

  bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
  }

  SnapshotCalls saved_;
  std::string base_, old_, store_;
};

// ------------------------------------------------------------ round trips

TEST_F(SnapshotTest, RoundTripKeepsTypesModesOwnersSizesContentsAndTimes) {
  buildFullStore();
  std::vector<std::string> before = describeTree(store_, true);
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  std::string original = moveOldAside();
  EXPECT_EQ(before, describeTree(original, true)) << "taking changed the old tree";

  EXPECT_TRUE(StoreSnapshot::writeBack(snapshot));
  // Written back without links: lstat sees what stat saw through them.
  EXPECT_EQ(before, describeTree(store_, false));
  EXPECT_EQ(allocations.made, allocations.freed);
}

TEST_F(SnapshotTest, EmptyStoreIsOneEntryInOneChunk) {
  makeDir(store_);
  setAttributes(store_, 03751, 77, 88, 1234567890);
  std::vector<std::string> before = describeTree(store_, false);
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  EXPECT_EQ(std::vector<int32_t>({int32_t(store_.size() + 1 + sizeof(struct stat))}),
            chunkLengths(snapshot));
  EXPECT_STREQ(store_.c_str(), snapshot->data());
  moveOldAside();
  EXPECT_TRUE(StoreSnapshot::writeBack(snapshot));
  EXPECT_EQ(before, describeTree(store_, false));
}

TEST_F(SnapshotTest, FileOf40000BytesSpansThreeChunks) {
  makeDir(store_);
  writeWhole(store_ + "/big", pattern(40000));
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  int32_t headers = int32_t(store_.size() + 1 + (store_ + "/big").size() + 1 + 2 * sizeof(struct stat));
  EXPECT_EQ(std::vector<int32_t>({snapshotChunkSize, snapshotChunkSize, headers + 40000 - 2 * snapshotChunkSize}),
            chunkLengths(snapshot));
  moveOldAside();
  EXPECT_TRUE(StoreSnapshot::writeBack(snapshot));
  EXPECT_EQ(pattern(40000), readWhole(store_ + "/big"));
}

// A path that does not fit into the room left starts a chunk of exactly its
// own length; the status record behind it starts a new ordinary chunk.
TEST_F(SnapshotTest, PathThatDoesNotFitStartsAChunkOfItsOwnLength) {
  makeDir(store_);
  std::string longName(200, 'n');
  writeWhole(store_ + "/f", "");
  writeWhole(store_ + "/" + longName, "tail");
  // Which one the listing yields first decides which path must not fit.
  DIR* listing = opendir(store_.c_str());
  std::string first;
  while (struct dirent* entry = readdir(listing))
    if (entry->d_name[0] != '.') {
      first = entry->d_name;
      break;
    }
  closedir(listing);
  std::string second = first == "f" ? longName : "f";
  std::string firstPath = store_ + "/" + first, secondPath = store_ + "/" + second;
  // Fill the first chunk up to one byte less than the second path needs.
  int32_t used = int32_t(store_.size() + 1 + firstPath.size() + 1 + 2 * sizeof(struct stat));
  int32_t contents = snapshotChunkSize - int32_t(secondPath.size()) - used;
  ASSERT_GE(contents, 0);
  writeWhole(firstPath, pattern(size_t(contents)));
  std::string secondContents = readWhole(secondPath);

  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  EXPECT_EQ(std::vector<int32_t>({snapshotChunkSize - int32_t(secondPath.size()),
                                  int32_t(secondPath.size() + 1),
                                  int32_t(sizeof(struct stat) + secondContents.size())}),
            chunkLengths(snapshot));
  EXPECT_STREQ(secondPath.c_str(), snapshot->next->data());
  moveOldAside();
  EXPECT_TRUE(StoreSnapshot::writeBack(snapshot));
  EXPECT_EQ(pattern(size_t(contents)), readWhole(firstPath));
  EXPECT_EQ(secondContents, readWhole(secondPath));
}

TEST_F(SnapshotTest, DevicesPipesAndSocketsAreLeftOut) {
  makeDir(store_);
  ASSERT_EQ(0, mkfifo((store_ + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/null", (store_ + "/device").c_str()));
  writeWhole(store_ + "/kept", "x");
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  moveOldAside();
  EXPECT_TRUE(StoreSnapshot::writeBack(snapshot));
  EXPECT_FALSE(exists(store_ + "/fifo"));
  EXPECT_FALSE(exists(store_ + "/device"));
  EXPECT_EQ("x", readWhole(store_ + "/kept"));
}

// ------------------------------------------------------- taking fails

TEST_F(SnapshotTest, UnreadableEntriesDropTheWholeSnapshot) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"dangling link", [](const std::string& s) { symlink("nowhere", (s + "/dangling").c_str()); }},
      {"file that grows while read (size 0, contents)",
       [](const std::string& s) { symlink("/proc/self/status", (s + "/proc").c_str()); }},
      {"directory that holds itself through a link",
       [](const std::string& s) { symlink(".", (s + "/loop").c_str()); }},
      {"store that is not there",
       [](const std::string& s) { nftw(s.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeDir(store_);
    writeWhole(store_ + "/fine", "fine");
    c.make(store_);
    allocations = {};
    EXPECT_EQ(nullptr, StoreSnapshot::take(store_.c_str()));
    EXPECT_EQ(allocations.made, allocations.freed);
    nftw(store_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

// Root reads everything, so the unreadable entries are tried by a child
// that has given up root.
TEST_F(SnapshotTest, EntriesThatCannotBeOpenedDropTheWholeSnapshot) {
  const char* kinds[] = {"file", "directory"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    makeDir(store_);
    ASSERT_EQ(0, chmod(store_.c_str(), 0755));
    writeWhole(store_ + "/readable", "r");
    std::string closed = store_ + "/closed";
    if (strcmp(kind, "file") == 0) {
      writeWhole(closed, "secret");
    } else {
      makeDir(closed);
    }
    ASSERT_EQ(0, chmod(closed.c_str(), 0700));
    int result = runInChild([&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
      StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
      return snapshot == nullptr && allocations.made == allocations.freed ? 0 : 1;
    });
    EXPECT_EQ(0, result);
    nftw(store_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

TEST_F(SnapshotTest, EveryFailedAllocationDropsTheSnapshotAndFreesTheChain) {
  makeDir(store_);
  writeWhole(store_ + "/big", pattern(40000));
  makeDir(store_ + "/sub");
  writeWhole(store_ + "/sub/" + std::string(250, 'x'), "y");
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  int needed = allocations.made;
  ASSERT_GE(needed, 3);
  EXPECT_FALSE(StoreSnapshot::writeBack(snapshot));  // frees it: the store still exists
  for (int n = 1; n <= needed; ++n) {
    SCOPED_TRACE(n);
    allocations = {};
    allocations.failAt = n;
    EXPECT_EQ(nullptr, StoreSnapshot::take(store_.c_str()));
    EXPECT_EQ(allocations.made - 1, allocations.freed);
  }
}

// -------------------------------------------------- writing back fails

TEST_F(SnapshotTest, ExistingStoreFailsAtTheFirstEntryAndTouchesNothing) {
  buildFullStore();
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  std::vector<std::string> before = describeTree(store_, false);
  EXPECT_FALSE(StoreSnapshot::writeBack(snapshot));
  EXPECT_EQ(before, describeTree(store_, false));
  EXPECT_EQ(allocations.made, allocations.freed);
}

// A store that is a single file: an existing (longer) file in its place is
// not written into.
TEST_F(SnapshotTest, ExistingStoreFileIsNotWrittenInto) {
  writeWhole(store_, "new");
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  writeWhole(store_, "the old contents");
  EXPECT_FALSE(StoreSnapshot::writeBack(snapshot));
  EXPECT_EQ("the old contents", readWhole(store_));
}

TEST_F(SnapshotTest, ChainWithoutMarkerIsLeftAlone) {
  makeDir(store_);
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  moveOldAside();
  snapshot->marker = 0;
  EXPECT_FALSE(StoreSnapshot::writeBack(snapshot));
  EXPECT_FALSE(exists(store_));
  EXPECT_EQ(0, allocations.freed);
  snapshot->marker = snapshotMarker;
  EXPECT_TRUE(StoreSnapshot::writeBack(snapshot));
  EXPECT_TRUE(exists(store_));
  EXPECT_EQ(allocations.made, allocations.freed);
}

// Entries that would land outside the tree being written back, and streams
// that break off, stop the write-back there.
TEST_F(SnapshotTest, BrokenOrEscapingStreamsStopTheWriteBack) {
  const std::string escaped = old_ + "/vorn/escaped", beside = store_ + "x";
  const std::string root = entryBytes(store_, S_IFDIR | 0755, "");
  const std::string file = entryBytes(store_ + "/f", S_IFREG | 0644, "abc");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"entry with ..", root + entryBytes(store_ + "/../escaped", S_IFREG | 0644, "x")},
      {"entry beside the store", root + entryBytes(beside, S_IFREG | 0644, "x")},
      {"contents cut short", root + file.substr(0, file.size() - 2)},
      {"path without its NUL", root + store_ + "/f"},
      {"status record cut short", root.substr(0, store_.size() + 9)},
      {"symbolic link entry", entryBytes(store_, S_IFLNK | 0777, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    allocations = {};
    EXPECT_FALSE(StoreSnapshot::writeBack(chainOf(c.bytes)));
    EXPECT_FALSE(exists(escaped));
    EXPECT_FALSE(exists(beside));
    EXPECT_EQ(allocations.made, allocations.freed);
    nftw(store_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

// A file system that fills up: a tmpfs of 64 KiB mounted where the store
// goes back.
TEST_F(SnapshotTest, FullFileSystemStopsTheWriteBack) {
  makeDir(store_);
  writeWhole(store_ + "/small", "fits");
  writeWhole(store_ + "/large", pattern(300000));
  StoreSnapshot* snapshot = StoreSnapshot::take(store_.c_str());
  ASSERT_NE(nullptr, snapshot);
  moveOldAside();
  // In a mount namespace of this process's own, so that the mount goes with
  // the process, however the test ends.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", old_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    StoreSnapshot::writeBack(snapshot);
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here: " << strerror(errno);
  }
  makeDir(old_ + "/vorn");
  EXPECT_FALSE(StoreSnapshot::writeBack(snapshot));
  EXPECT_TRUE(exists(store_));
  EXPECT_EQ(allocations.made, allocations.freed);
  EXPECT_EQ(0, umount(old_.c_str()));
}

// ----------------------------------------- the two steps of the preparation

// readOldConfiguration and writeBackOldConfiguration with the target root
// ("/mnt") pointed at the temporary "old" directory; mounts and unmounts are
// recorded, not made.
class OldConfigurationTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    diskCalls.targetRoot = old_.c_str();
    disk_.setDevicePath("/dev/sda");
  }

  // The snapshot; `taken_` is what readOldConfiguration returned.
  StoreSnapshot* read() {
    testing::internal::CaptureStdout();
    StoreSnapshot* snapshot = reinterpret_cast<StoreSnapshot*>(1);
    taken_ = readOldConfiguration(disk_, &snapshot);
    output_ = testing::internal::GetCapturedStdout();
    return snapshot;
  }

  void writeBack(StoreSnapshot* snapshot) {
    testing::internal::CaptureStdout();
    writeBackOldConfiguration(snapshot);
    output_ = testing::internal::GetCapturedStdout();
  }

  // The old system is found on partition 2 (ext3) at the first try.
  std::vector<std::string> mountedAndUnmounted() const {
    return {"mount /dev/sda2 " + old_ + " ext3 0", "umount " + old_ + "/boot", "umount " + old_};
  }

  FakeDiskCalls fake_;
  TargetDisk disk_;
  std::string output_;
  bool taken_ = false;
};

TEST_F(OldConfigurationTest, KeepsTheStoreAcrossANewFileSystem) {
  buildFullStore();
  std::vector<std::string> before = describeTree(store_, true);
  StoreSnapshot* snapshot = read();
  ASSERT_NE(nullptr, snapshot);
  EXPECT_EQ(mountedAndUnmounted(), fake_.calls);
  EXPECT_STREQ(store_.c_str(), snapshot->data());
  EXPECT_EQ("Reading old configuration\n", withoutDots(output_));

  moveOldAside();
  writeBack(snapshot);
  EXPECT_EQ("Writing back old configuration\n", withoutDots(output_));
  EXPECT_EQ(before, describeTree(store_, false));
  EXPECT_EQ(allocations.made, allocations.freed);
}

TEST_F(OldConfigurationTest, NothingToKeepIsSilent) {
  // No store on the old system: mounted, looked at, unmounted.
  EXPECT_EQ(nullptr, read());
  EXPECT_TRUE(taken_);
  EXPECT_EQ("", output_);
  EXPECT_EQ(mountedAndUnmounted(), fake_.calls);

  // An old system that does not mount: nothing to unmount either.
  makeDir(store_);
  fake_.calls.clear();
  fake_.answer = FakeDiskCalls::failing("mount");
  EXPECT_EQ(nullptr, read());
  EXPECT_TRUE(taken_);
  EXPECT_EQ("", output_);
  EXPECT_EQ(4u, fake_.calls.size());
  for (const std::string& call : fake_.calls) EXPECT_EQ(0u, call.rfind("mount ", 0)) << call;
  EXPECT_EQ(0, allocations.made);
}

TEST_F(OldConfigurationTest, FailuresPrintTheirOneMessageAndGoOn) {
  makeDir(store_);
  ASSERT_EQ(0, symlink("nowhere", (store_ + "/dangling").c_str()));
  EXPECT_EQ(nullptr, read());
  EXPECT_FALSE(taken_);
  EXPECT_EQ("Reading old configuration\nERROR: couldn't keep config - probably not enough memory\n",
            withoutDots(output_));
  EXPECT_EQ(mountedAndUnmounted(), fake_.calls);
  EXPECT_EQ(allocations.made, allocations.freed);

  ASSERT_EQ(0, unlink((store_ + "/dangling").c_str()));
  StoreSnapshot* snapshot = read();
  ASSERT_NE(nullptr, snapshot);
  EXPECT_TRUE(taken_);
  writeBack(snapshot);  // the store is still there
  EXPECT_EQ(
      "Writing back old configuration\n"
      "ERROR: couldn't write old configuration - proboably not enough space on the disk\n",
      withoutDots(output_));
  EXPECT_EQ(allocations.made, allocations.freed);
}

}  // namespace
