// The byte source of the package reader: reads the stream in chunks and
// hashes all of it except its last `tail` bytes (the checksum member and the
// end blocks, whose place is known only once the stream has ended).
//
// Without the x86 SHA extensions hashing costs more than everything else
// an installation does (reading, taking the archive apart, writing files),
// so it runs on a thread of its own: the reader gets chunk after chunk while
// the hashing thread follows behind on a ring of chunks, and an
// installation takes about as long as the slower of the two instead of
// their sum. A chunk is reused only once it has been hashed. Where no thread
// can be started, and for a stream of one chunk, the bytes are hashed as
// they are read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "libinstall/sha256.h"

namespace vrp {

// SHA-256 of a message except its last `tail` bytes, fed in pieces before
// the message's end is known.
class TailHoldingHash {
 public:
  explicit TailHoldingHash(size_t tail) : tail_(tail) {}
  void update(const char* data, size_t size);
  // The digest of all bytes but the last `tail` (of none when the message
  // is shorter).
  std::string finishHex() { return hash_.finishHex(); }

 private:
  size_t tail_;
  std::string held_;  // the last bytes seen, not hashed yet
  Sha256 hash_;
};

class HashingSource {
 public:
  // Chunks are whole tar blocks, so that a header never lies across two.
  // 64 KiB is a pipe's capacity and keeps a chunk in the reader's cache
  // while it writes the files in it; eight of them let the hashing thread
  // fall behind for a while (a large file written) and catch up later.
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kChunks = 8;

  enum class Mode { kThreaded, kInline };

  // `in` must outlive the source. kInline never starts a thread (tests
  // compare both ways).
  HashingSource(std::streambuf* in, size_t tail, Mode mode = Mode::kThreaded);
  ~HashingSource();
  HashingSource(const HashingSource&) = delete;
  HashingSource& operator=(const HashingSource&) = delete;

  // The next chunk of the stream: kChunkSize bytes, fewer only for the last
  // one. Valid until the next call. Null at the end of the stream.
  const char* next(size_t* size);
  // Once next has returned null: the digest of the stream but its tail
  // (waits for the hashing thread to finish).
  std::string digestHex();
  // Whether a hashing thread took part (for tests).
  bool usedThread() const { return thread_.joinable() || threadUsed_; }

 private:
  size_t readChunk(char* dst);
  void startThread();
  void hashChunks();
  void stopThread();

  std::streambuf* in_;
  TailHoldingHash hash_;
  Mode mode_;
  // kChunks chunks of kChunkSize, left uninitialised: a small package
  // touches only the pages of its first chunk.
  std::unique_ptr<char[]> ring_;
  bool ended_ = false;      // next has returned null
  bool threadUsed_ = false;

  // Shared with the hashing thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable produced_;  // a chunk handed out, or the end
  std::condition_variable hashed_;    // a chunk hashed
  size_t sizes_[kChunks] = {};
  uint64_t producedCount_ = 0;  // chunks handed out
  uint64_t hashedCount_ = 0;    // chunks hashed, all of them by the thread once it runs
  bool noMore_ = false;         // the end of the stream, or the source is going away
  bool abandoned_ = false;      // going away before the end: the rest needs no hashing
  std::thread thread_;
};

}  // namespace vrp
