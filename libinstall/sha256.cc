// SHA-256: the portable compression function, the x86 SHA-extension one, and
// the message padding around them. Hashing is most of the CPU time of an
// installation, so both versions work on whole blocks straight from the
// caller's buffer; only a partial block at the end of an update is copied.
#include "libinstall/sha256.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VRP_HAVE_X86 1
#endif

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t loadBigEndian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The compression function written out in full: 64 rounds with the names of
// the eight working variables rotated instead of the values, the message
// schedule kept as 16 words and extended as the rounds need them.
//   - The big sigmas are nested, rotr(x ^ rotr(x ^ rotr(x, 14), 5), 6) for
//     rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25): as many operations, fewer
//     registers live, which the 8-register i386 feels most.
//   - Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and b ^ c is the a ^ b of the
//     round before: `ab` carries it from round to round.
//   - h + K + W does not wait for e, so it is added first.
// About 1.4 times the speed of a looped version on x86-64 and 1.1 times on
// i386; this is what an installation spends most of its time in on a
// processor without the SHA extensions.
#define VRP_BIG_SIGMA1(e) rotr((e) ^ rotr((e) ^ rotr((e), 14), 5), 6)
#define VRP_BIG_SIGMA0(a) rotr((a) ^ rotr((a) ^ rotr((a), 9), 11), 2)
#define VRP_SMALL_SIGMA0(x) (rotr((x), 7) ^ rotr((x), 18) ^ ((x) >> 3))
#define VRP_SMALL_SIGMA1(x) (rotr((x), 17) ^ rotr((x), 19) ^ ((x) >> 10))
// Word i of the schedule: loaded from the block (i < 16) or extended.
#define VRP_LOAD(i) (w[i] = loadBigEndian(block + 4 * (i)))
#define VRP_EXTEND(i)                                                                          \
  (w[(i)&15] += VRP_SMALL_SIGMA1(w[((i)-2) & 15]) + w[((i)-7) & 15] + VRP_SMALL_SIGMA0(w[((i)-15) & 15]))
#define VRP_SHA_ROUND(a, b, c, d, e, f, g, h, i, word)      \
  do {                                                      \
    uint32_t t1 = h + kRound[i] + (word);                   \
    t1 += VRP_BIG_SIGMA1(e) + (g ^ (e & (f ^ g)));          \
    d += t1;                                                \
    uint32_t next = a ^ b;                                  \
    h = t1 + VRP_BIG_SIGMA0(a) + (b ^ (next & ab));         \
    ab = next;                                              \
  } while (0)
#define VRP_SHA_8ROUNDS(i, word)                          \
  VRP_SHA_ROUND(a, b, c, d, e, f, g, h, i, word(i));      \
  VRP_SHA_ROUND(h, a, b, c, d, e, f, g, i + 1, word(i + 1)); \
  VRP_SHA_ROUND(g, h, a, b, c, d, e, f, i + 2, word(i + 2)); \
  VRP_SHA_ROUND(f, g, h, a, b, c, d, e, i + 3, word(i + 3)); \
  VRP_SHA_ROUND(e, f, g, h, a, b, c, d, i + 4, word(i + 4)); \
  VRP_SHA_ROUND(d, e, f, g, h, a, b, c, i + 5, word(i + 5)); \
  VRP_SHA_ROUND(c, d, e, f, g, h, a, b, i + 6, word(i + 6)); \
  VRP_SHA_ROUND(b, c, d, e, f, g, h, a, i + 7, word(i + 7))

inline __attribute__((always_inline)) void compressBlocks(uint32_t state[8], const uint8_t* blocks,
                                                           size_t count) {
  for (; count > 0; --count, blocks += 64) {
    const uint8_t* block = blocks;
    uint32_t w[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t ab = b ^ c;
    VRP_SHA_8ROUNDS(0, VRP_LOAD);
    VRP_SHA_8ROUNDS(8, VRP_LOAD);
    VRP_SHA_8ROUNDS(16, VRP_EXTEND);
    VRP_SHA_8ROUNDS(24, VRP_EXTEND);
    VRP_SHA_8ROUNDS(32, VRP_EXTEND);
    VRP_SHA_8ROUNDS(40, VRP_EXTEND);
    VRP_SHA_8ROUNDS(48, VRP_EXTEND);
    VRP_SHA_8ROUNDS(56, VRP_EXTEND);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void compressPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  compressBlocks(state, blocks, count);
}

#ifdef VRP_HAVE_X86
// The same code where the processor has BMI2: its rorx rotates into another
// register without touching the flags, which spares a move for most of the
// rotations (a fifth faster on x86-64 and on i386).
__attribute__((target("bmi2"))) void compressBmi2(uint32_t state[8], const uint8_t* blocks, size_t count) {
  compressBlocks(state, blocks, count);
}
#endif
#undef VRP_SHA_8ROUNDS
#undef VRP_SHA_ROUND
#undef VRP_EXTEND
#undef VRP_LOAD
#undef VRP_SMALL_SIGMA1
#undef VRP_SMALL_SIGMA0
#undef VRP_BIG_SIGMA0
#undef VRP_BIG_SIGMA1

#ifdef VRP_HAVE_X86
// The SHA extensions keep the state as the lane pairs ABEF and CDGH and do
// two rounds per sha256rnds2; sha256msg1/msg2 extend the message schedule
// four words at a time.
__attribute__((target("sha,sse4.1"))) void compressX86(uint32_t state[8], const uint8_t* blocks,
                                                       size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; count > 0; --count, blocks += 64) {
    const __m128i savedAbef = state0, savedCdgh = state1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& cur = w[g & 3];
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g <= 14) {
        __m128i& next = w[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, cur);
      }
      state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
      if (g >= 1 && g <= 12) w[(g + 3) & 3] = _mm_sha256msg1_epu32(w[(g + 3) & 3], cur);
    }
    state0 = _mm_add_epi32(state0, savedAbef);
    state1 = _mm_add_epi32(state1, savedCdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

struct CpuFeatures {
  bool bmi2 = false;
  bool shaExtensions = false;
};

CpuFeatures cpuFeatures() {
  CpuFeatures features;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.bmi2 = ebx & (1u << 8);
  features.shaExtensions = ssse3 && sse41 && (ebx & (1u << 29));
  return features;
}
#else
struct CpuFeatures {
  bool bmi2 = false;
  bool shaExtensions = false;
};

CpuFeatures cpuFeatures() { return {}; }
#endif

const CpuFeatures cpu = cpuFeatures();

Sha256::Code fastestCode() {
  return cpu.shaExtensions ? Sha256::Code::kShaExtensions : cpu.bmi2 ? Sha256::Code::kBmi2 : Sha256::Code::kPortable;
}

// Set by tests and benchmarks before any hashing starts; read by every
// hashing thread.
Sha256::Code usedCode = fastestCode();

}  // namespace

Sha256::Sha256() { reset(); }

void Sha256::reset() {
  memcpy(state_, kInitial, sizeof state_);
  length_ = 0;
  pendingSize_ = 0;
}

bool Sha256::available(Code code) {
  switch (code) {
    case Code::kShaExtensions:
      return cpu.shaExtensions;
    case Code::kBmi2:
      return cpu.bmi2;
    case Code::kPortable:
      break;
  }
  return true;
}

Sha256::Code Sha256::code() { return usedCode; }

Sha256::Code Sha256::fastest() { return fastestCode(); }

void Sha256::use(Code code) { usedCode = available(code) ? code : fastestCode(); }

const char* Sha256::codeName(Code code) {
  switch (code) {
    case Code::kShaExtensions:
      return "x86 SHA extensions";
    case Code::kBmi2:
      return "portable, with BMI2 rotations";
    case Code::kPortable:
      break;
  }
  return "portable";
}

void Sha256::compress(const uint8_t* blocks, size_t count) {
  switch (usedCode) {
#ifdef VRP_HAVE_X86
    case Code::kShaExtensions:
      compressX86(state_, blocks, count);
      return;
    case Code::kBmi2:
      compressBmi2(state_, blocks, count);
      return;
#endif
    default:
      compressPortable(state_, blocks, count);
  }
}

void Sha256::update(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += size;
  if (pendingSize_ > 0) {
    size_t take = kBlockSize - pendingSize_;
    if (take > size) take = size;
    memcpy(pending_ + pendingSize_, p, take);
    pendingSize_ += take;
    p += take;
    size -= take;
    if (pendingSize_ < kBlockSize) return;
    compress(pending_, 1);
    pendingSize_ = 0;
  }
  if (size >= kBlockSize) {
    compress(p, size / kBlockSize);
    p += size - size % kBlockSize;
    size %= kBlockSize;
  }
  memcpy(pending_, p, size);
  pendingSize_ = size;
}

void Sha256::finish(uint8_t digest[kDigestSize]) {
  const uint64_t bits = length_ * 8;
  uint8_t tail[2 * kBlockSize] = {0x80};
  // The padding ends the message at a multiple of 64 bytes with its length
  // in bits in the last 8 bytes.
  size_t tailSize = (pendingSize_ < 56 ? 64 : 128) - pendingSize_;
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = uint8_t(bits >> (8 * i));
  update(tail, tailSize);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = uint8_t(state_[i] >> 24);
    digest[4 * i + 1] = uint8_t(state_[i] >> 16);
    digest[4 * i + 2] = uint8_t(state_[i] >> 8);
    digest[4 * i + 3] = uint8_t(state_[i]);
  }
  reset();
}

std::string Sha256::finishHex() {
  static const char kHex[] = "0123456789abcdef";
  uint8_t digest[kDigestSize];
  finish(digest);
  std::string hex;
  for (uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

std::string Sha256::hexDigest(const std::string& data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finishHex();
}
