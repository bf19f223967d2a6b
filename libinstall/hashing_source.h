// The byte source of the package reader: reads the stream in chunks and
// hashes all of it except its last `tail` bytes (the checksum member and the
// end blocks, whose place is known only once the stream has ended). Bytes
// are hashed right after they are read, while they are in the processor's
// cache. (A helper thread that hashed while the reader wrote files was
// slower: the data then moves between cores.)
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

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
  HashingSource(std::streambuf* in, size_t tail) : in_(in), hash_(tail) {}

  // Reads up to `max` bytes of the stream into `dst`; 0 at its end.
  size_t read(char* dst, size_t max);
  // Once read has returned 0: the digest of the stream but its tail.
  std::string digestHex() { return hash_.finishHex(); }

 private:
  std::streambuf* in_;
  TailHoldingHash hash_;
  bool ended_ = false;
};

}  // namespace vrp
