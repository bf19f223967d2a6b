// A whole file held in memory with a read position: the pre-seeded hard-disk
// installation reads every package and its script into these before it
// rewrites the drive they came from.
#pragma once

#include <cstddef>
#include <cstdint>

class FileBuffer {
 public:
  FileBuffer() = default;
  ~FileBuffer() { clear(); }
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  // Reads the whole file at `path` into the buffer, with `pos` at 0; a file
  // it held before is given back first. An empty file gives size 0 and no data. False when the file
  // cannot be opened, sized or read whole (interrupted reads are repeated),
  // when it is 4 GiB or larger, or when the memory cannot be had: the
  // allocation fails, or (keepFree non-zero) the kernel's estimate of the
  // memory it can still give without swapping ("MemAvailable") is below
  // the file's size plus keepFree. That estimate is taken before anything
  // is allocated, so a file that does not fit is refused instead of being
  // read until the kernel's out-of-memory killer steps in. On false the
  // buffer is empty again.
  bool load(const char* path, uint64_t keepFree = 0);
  // Copies up to `maximum` bytes from `pos` on into `destination`, moves
  // `pos` on by as many and returns that count (0 at the end).
  uint32_t read(void* destination, uint32_t maximum);
  // Gives the memory back; size and pos become 0, data null.
  void clear();

  uint32_t size = 0;
  uint32_t pos = 0;
  // Page-aligned anonymous memory of `size` bytes, or null while empty.
  uint8_t* data = nullptr;
};

// The figure of the first "<key>: <n> kB" line of a /proc/meminfo text, in
// bytes; -1 when the text has no such line or it holds no number.
int64_t meminfoBytes(const char* meminfo, const char* key);
// The "MemAvailable:" figure; -1 when the text has none (kernels before 3.14).
int64_t parseMemAvailable(const char* meminfo);
// Whether `bytes` plus `keepFree` fit into what the meminfo file at
// `meminfoPath` calls available. A file that cannot be read, or one
// without the figure, counts as fitting: the allocation's own check is
// then all there is.
bool fitsInMemory(uint64_t bytes, uint64_t keepFree, const char* meminfoPath = "/proc/meminfo");
