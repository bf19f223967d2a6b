// Whole files in memory for the pre-seeded hard-disk installation.
#include "sources/file_buffer.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/io.h"

namespace {

// Anonymous pages of their own rather than the heap: munmap hands them back
// to the kernel at once when a package has been installed, and MADV_DONTFORK
// keeps them out of every child the flow forks afterwards (the installer
// child, the disk tools). Without it each fork would copy the page tables of
// the whole selection, and each child would count the held packages as its
// own in the out-of-memory killer's eyes.
uint8_t* allocate(uint32_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, size, MADV_DONTFORK);
  return static_cast<uint8_t*>(memory);
}

// Reads exactly `size` bytes; false on an error or an early end.
bool readWhole(int fd, uint8_t* data, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = readRetrying(fd, data + done, size - done);
    if (n <= 0) return false;
    done += uint32_t(n);
  }
  return true;
}

}  // namespace

bool FileBuffer::load(const char* path, uint64_t keepFree) {
  // A buffer that already holds a file gives its memory back first.
  clear();
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat status;
  bool ok = fstat(fd, &status) == 0 && status.st_size >= 0 &&
            uint64_t(status.st_size) <= UINT32_MAX;
  if (ok) {
    size = uint32_t(status.st_size);
    if (size > 0) {
      if (keepFree != 0 && !fitsInMemory(size, keepFree)) {
        ok = false;
      } else {
        data = allocate(size);
        ok = data != nullptr && readWhole(fd, data, size);
      }
    }
  }
  close(fd);
  if (!ok) clear();
  return ok;
}

uint32_t FileBuffer::read(void* destination, uint32_t maximum) {
  // Counted in 64 bits: pos + maximum must not wrap around to a small sum.
  uint32_t count = maximum;
  if (uint64_t(pos) + maximum > size) count = size - pos;
  if (count > 0) memcpy(destination, data + pos, count);
  pos += count;
  return count;
}

void FileBuffer::clear() {
  if (data != nullptr) munmap(data, size);
  data = nullptr;
  size = 0;
  pos = 0;
}

int64_t meminfoBytes(const char* meminfo, const char* key) {
  const size_t keyLength = strlen(key);
  for (const char* line = meminfo; line != nullptr && *line != '\0';) {
    if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      const char* figure = line + keyLength + 1;
      char* end = nullptr;
      unsigned long long kib = strtoull(figure, &end, 10);
      if (end == figure) return -1;
      return int64_t(kib) * 1024;
    }
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return -1;
}

int64_t parseMemAvailable(const char* meminfo) { return meminfoBytes(meminfo, "MemAvailable"); }

bool fitsInMemory(uint64_t bytes, uint64_t keepFree, const char* meminfoPath) {
  // /proc/meminfo is about 1.5 KB; its first lines are the ones wanted.
  char text[4096];
  readTextFile(meminfoPath, text, sizeof text);
  int64_t available = parseMemAvailable(text);
  if (available < 0) return true;
  return bytes + keepFree <= uint64_t(available);
}
