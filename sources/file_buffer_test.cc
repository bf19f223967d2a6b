#include "sources/file_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_test_support.h"

namespace {

// Bytes that differ from block to block, so that a block out of place shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 4096) & 0xff);
  return bytes;
}

// Everything the buffer hands out, in reads of `maximum`, with each count.
std::string readAll(FileBuffer& buffer, uint32_t maximum, std::vector<uint32_t>* counts) {
  std::string out;
  std::vector<char> block(maximum);
  while (uint32_t n = buffer.read(block.data(), maximum)) {
    counts->push_back(n);
    out.append(block.data(), n);
  }
  counts->push_back(0);
  return out;
}

void expectEmpty(const FileBuffer& buffer) {
  EXPECT_EQ(0u, buffer.size);
  EXPECT_EQ(0u, buffer.pos);
  EXPECT_EQ(nullptr, buffer.data);
}

TEST(FileBuffer, HandsOutTheWholeFileInBlocks) {
  TempDir dir;
  std::string contents = pattern(2 * 4096 + 100);
  FileBuffer buffer;
  ASSERT_TRUE(buffer.load(dir.write("p.vrp", contents).c_str()));
  EXPECT_EQ(contents.size(), buffer.size);
  EXPECT_EQ(0u, buffer.pos);
  std::vector<uint32_t> counts;
  EXPECT_EQ(contents, readAll(buffer, 4096, &counts));
  EXPECT_EQ((std::vector<uint32_t>{4096, 4096, 100, 0}), counts);
  EXPECT_EQ(buffer.size, buffer.pos);

  buffer.clear();
  expectEmpty(buffer);
  // A cleared buffer takes the next file.
  ASSERT_TRUE(buffer.load(dir.write("q.vrp", "second").c_str()));
  counts.clear();
  EXPECT_EQ("second", readAll(buffer, 4096, &counts));
}

// True when every page of [start, start + bytes) is mapped in this process:
// mincore fails with ENOMEM on any page that is not.
bool isMapped(const uint8_t* start, size_t bytes) {
  std::vector<unsigned char> pages(bytes / size_t(sysconf(_SC_PAGESIZE)) + 1);
  return mincore(const_cast<uint8_t*>(start), bytes, pages.data()) == 0;
}

TEST(FileBuffer, LoadingAgainGivesTheFirstFileBack) {
  TempDir dir;
  const size_t large = 64 * 4096;
  FileBuffer buffer;
  ASSERT_TRUE(buffer.load(dir.write("large.vrp", pattern(large)).c_str()));
  const uint8_t* first = buffer.data;
  char byte;
  buffer.read(&byte, 1);
  ASSERT_TRUE(buffer.load(dir.write("small.vrp", "second").c_str()));
  // The new file may take the first pages of the old mapping; the rest of
  // it is gone.
  EXPECT_FALSE(isMapped(first + 4096, large - 4096));
  EXPECT_EQ(6u, buffer.size);
  EXPECT_EQ(0u, buffer.pos);
  std::vector<uint32_t> counts;
  EXPECT_EQ("second", readAll(buffer, 4096, &counts));
}

TEST(FileBuffer, EmptyFileHoldsNothing) {
  TempDir dir;
  FileBuffer buffer;
  ASSERT_TRUE(buffer.load(dir.write("empty.vrp", "").c_str()));
  expectEmpty(buffer);
  char byte;
  EXPECT_EQ(0u, buffer.read(&byte, 1));
}

TEST(FileBuffer, FileThatCannotBeReadWholeLeavesItEmpty) {
  TempDir dir;
  mkdir((dir / "directory").c_str(), 0755);
  for (std::string path : {dir / "missing", dir / "directory"}) {
    FileBuffer buffer;
    EXPECT_FALSE(buffer.load(path.c_str())) << path;
    expectEmpty(buffer);
  }
}

TEST(FileBuffer, RefusesWhatWouldNotLeaveEnoughMemory) {
  TempDir dir;
  std::string path = dir.write("p.vrp", pattern(5000));
  FileBuffer buffer;
  // No machine has this much: the file is refused before it is read.
  EXPECT_FALSE(buffer.load(path.c_str(), uint64_t(1) << 62));
  expectEmpty(buffer);
  EXPECT_TRUE(buffer.load(path.c_str(), 1));
  EXPECT_EQ(5000u, buffer.size);
}

TEST(FileBuffer, ReadNeverPassesTheEnd) {
  TempDir dir;
  FileBuffer buffer;
  ASSERT_TRUE(buffer.load(dir.write("p.vrp", pattern(300)).c_str()));
  std::vector<char> sink(300);
  ASSERT_EQ(100u, buffer.read(sink.data(), 100));
  // pos + maximum beyond 32 bits must not wrap into a small sum.
  EXPECT_EQ(200u, buffer.read(sink.data(), UINT32_MAX));
  EXPECT_EQ(0u, buffer.read(sink.data(), UINT32_MAX));
  EXPECT_EQ(300u, buffer.pos);
}

TEST(MemAvailable, FromMeminfoText) {
  struct Case {
    const char* text;
    int64_t bytes;
  } cases[] = {
      {"MemTotal:         250000 kB\nMemFree:          100000 kB\n"
       "MemAvailable:     180224 kB\nBuffers:            1000 kB\n",
       180224ll * 1024},
      {"MemAvailable:          0 kB\n", 0},
      // Kernels before 3.14 have no such line; MemFree is not it.
      {"MemTotal:         250000 kB\nMemFree:          100000 kB\n", -1},
      {"NotMemAvailable:     5 kB\nMemAvailable: 7 kB", 7 * 1024},
      {"MemAvailable:   kB\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, parseMemAvailable(c.text)) << c.text;
}

TEST(MemAvailable, FitsAgainstTheFigure) {
  TempDir dir;
  std::string meminfo = dir.write("meminfo", "MemTotal: 9999 kB\nMemAvailable: 1000 kB\n");
  EXPECT_TRUE(fitsInMemory(1000 * 1024 - 10, 10, meminfo.c_str()));
  EXPECT_FALSE(fitsInMemory(1000 * 1024 - 10, 11, meminfo.c_str()));
  // Without the figure only the allocation can tell.
  EXPECT_TRUE(fitsInMemory(uint64_t(1) << 40, 0, (dir / "missing").c_str()));
  std::string old = dir.write("old", "MemTotal: 9999 kB\nMemFree: 10 kB\n");
  EXPECT_TRUE(fitsInMemory(uint64_t(1) << 40, 0, old.c_str()));
}

}  // namespace
