// SHA-256 against the FIPS 180-4 example vectors, for the portable code, its
// BMI2 build and the x86 SHA-extension code, with the message split in many
// ways. Where this CPU lacks the SHA extensions or BMI2, the tests of those
// codes run again under qemu's user-mode emulator.
#include "libinstall/sha256.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Vector {
  std::string message;
  const char* digest;
};

std::vector<Vector> vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundary: 55 bytes fit one block, 56 need two.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
  };
}

constexpr char kCodeMissing[] = "not available on this CPU";

class Sha256Test : public ::testing::TestWithParam<Sha256::Code> {
 protected:
  void SetUp() override {
    if (!Sha256::available(GetParam())) GTEST_SKIP() << Sha256::codeName(GetParam()) << ": " << kCodeMissing;
    Sha256::use(GetParam());
  }
  void TearDown() override { Sha256::use(Sha256::fastest()); }
};

TEST_P(Sha256Test, KnownVectorsInOneUpdate) {
  for (const Vector& v : vectors()) {
    EXPECT_EQ(v.digest, Sha256::hexDigest(v.message)) << v.message.size() << " bytes";
  }
}

TEST_P(Sha256Test, AnySplitGivesTheSameDigest) {
  const std::string message = vectors()[4].message.substr(0, 5000);
  const std::string whole = Sha256::hexDigest(message);
  for (size_t piece : {1, 3, 63, 64, 65, 127, 1000, 4096}) {
    Sha256 hash;
    for (size_t pos = 0; pos < message.size(); pos += piece)
      hash.update(message.data() + pos, std::min(piece, message.size() - pos));
    EXPECT_EQ(whole, hash.finishHex()) << "pieces of " << piece;
  }
  Sha256 million;
  for (int i = 0; i < 1000; ++i) million.update(std::string(1000, 'a').data(), 1000);
  EXPECT_EQ(vectors()[4].digest, million.finishHex());
}

TEST_P(Sha256Test, AgreesWithThePortableCodeOnEveryLength) {
  std::string message;
  for (int i = 0; i < 300; ++i) message += char(i * 7 + 3);
  for (size_t length = 0; length <= message.size(); ++length) {
    Sha256::use(Sha256::Code::kPortable);
    std::string portable = Sha256::hexDigest(message.substr(0, length));
    Sha256::use(GetParam());
    EXPECT_EQ(portable, Sha256::hexDigest(message.substr(0, length))) << length;
  }
}

// This test program again, only the tests of the codes this CPU lacks,
// under qemu's user-mode emulator with the most capable CPU model it has:
// the code the installer runs on a CPU with the SHA extensions is tested
// also on a build machine without them.
TEST(Sha256Emulated, TestsRunUnderAnEmulatedCpuWhereThisOneLacksACode) {
  std::string filter;
  for (Sha256::Code code : {Sha256::Code::kBmi2, Sha256::Code::kShaExtensions})
    if (!Sha256::available(code))
      filter += std::string(filter.empty() ? "" : ":") + "*/" +
                (code == Sha256::Code::kBmi2 ? "Bmi2" : "X86ShaExtensions");
  if (filter.empty()) GTEST_SKIP() << "this CPU runs every test itself";
  if (getenv("SHA256_TEST_EMULATED")) GTEST_SKIP() << "already under the emulator";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitized programs do not run under qemu's user-mode emulator";
#endif
  const char* emulator = sizeof(void*) == 4 ? "qemu-i386" : "qemu-x86_64";
  char self[4096] = {};
  ASSERT_LT(0, readlink("/proc/self/exe", self, sizeof self - 1));
  std::string command = std::string("SHA256_TEST_EMULATED=1 ") + emulator + " -cpu max '" + self +
                        "' --gtest_filter='" + filter + "' 2>&1";
  FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, run);
  std::string output;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, run)) > 0;) output.append(buffer, got);
  int status = pclose(run);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    GTEST_SKIP() << emulator << " is not installed (Debian's qemu-user)";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  if (output.find(kCodeMissing) != std::string::npos)
    GTEST_SKIP() << "neither this CPU nor " << emulator << " -cpu max has every code";
  EXPECT_EQ(std::string::npos, output.find("SKIPPED")) << output;
  EXPECT_NE(std::string::npos, output.find("[  PASSED  ]")) << output;
}

TEST_P(Sha256Test, FinishResetsToTheEmptyMessage) {
  Sha256 hash;
  hash.update("abc", 3);
  hash.finishHex();
  EXPECT_EQ(vectors()[0].digest, hash.finishHex());
}

INSTANTIATE_TEST_SUITE_P(Implementations, Sha256Test,
                         ::testing::Values(Sha256::Code::kPortable, Sha256::Code::kBmi2,
                                           Sha256::Code::kShaExtensions),
                         [](const ::testing::TestParamInfo<Sha256::Code>& info) {
                           return info.param == Sha256::Code::kPortable ? "Portable"
                                  : info.param == Sha256::Code::kBmi2   ? "Bmi2"
                                                                        : "X86ShaExtensions";
                         });

}  // namespace
