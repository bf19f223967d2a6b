// SHA-256 (FIPS 180-4), the integrity check of .vrp package files. The
// installer is a static program with the standard library only, so the hash
// is our own: a portable version and, where the processor has them, the same
// with BMI2 rotations or the x86 SHA extensions, chosen once at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;
  static constexpr size_t kBlockSize = 64;

  Sha256();

  // Adds `size` bytes to the message. Any split of the message into calls
  // gives the same digest.
  void update(const void* data, size_t size);
  // Ends the message and stores its digest in `digest`; the object is then
  // reset to the empty message.
  void finish(uint8_t digest[kDigestSize]);
  // Ends the message and returns the digest as 64 lower-case hex digits.
  std::string finishHex();

  // The digest of `data` as hex, in one call.
  static std::string hexDigest(const std::string& data);
  // The compression code: the portable one, the same with BMI2's rotations,
  // or the x86 SHA extensions; the fastest that the processor has is
  // chosen once at start.
  enum class Code { kPortable, kBmi2, kShaExtensions };
  static bool available(Code code);
  static Code code();
  static Code fastest();
  static const char* codeName(Code code);
  // Makes every hash from now on use `code` (tests run each available code
  // against the same vectors); an unavailable code gives the fastest.
  static void use(Code code);

 private:
  void reset();
  void compress(const uint8_t* blocks, size_t count);

  uint32_t state_[8];
  uint64_t length_;  // message bytes so far
  uint8_t pending_[kBlockSize];
  size_t pendingSize_;
};
