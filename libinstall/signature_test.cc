// Signed packages: what a trusted-key installation accepts and refuses, key
// files, and where trusted keys are found.
#include "libinstall/signature.h"

#include <gtest/gtest.h>

#include "libinstall/installer.h"
#include "libinstall/sha256.h"
#include "libinstall/test_support.h"

namespace {

using vrptest::TempDir;

// A failed generation is recorded by EXPECT and the test goes on, because a gtest ASSERT cannot be
// used in a function that returns a value.
vrp::SecretKey makeKey(const std::string& name) {
  vrp::SecretKey key;
  EXPECT_TRUE(vrp::generateKeyPair(name, &key));
  return key;
}

// The text of the checksum member starts one block into the trailer.
size_t sumTextAt(const std::string& package) { return package.size() - vrp::kTrailerSize + tar::kBlockSize; }

// Replaces the hex digit at `at` with another hex digit, so that the text
// keeps its form and only its value changes.
std::string withOtherDigit(std::string package, size_t at) {
  package[at] = package[at] == '0' ? '1' : '0';
  return package;
}

// Searches from the checksum text onwards, so that the same words in the payload are not found.
// The result is an offset into the whole package, ready for editing it. A miss is recorded as a
// failure and npos still goes back to the caller.
size_t find(const std::string& package, const std::string& text) {
  size_t at = package.find(text, sumTextAt(package));
  EXPECT_NE(std::string::npos, at) << text;
  return at;
}

// A forger's package: the payload changed and the checksum line made right
// for it, the signer and signature lines kept.
std::string rechecksummed(std::string package, size_t changeAt) {
  package[changeAt] ^= 0x20;
  const size_t payloadEnd = package.size() - vrp::kTrailerSize;
  // The digest covers everything before the trailer, the changed byte included. Its 64 hex digits
  // go after the 7 characters of "sha256 ", over the old ones, so no later byte moves.
  const std::string digest = Sha256::hexDigest(package.substr(0, payloadEnd));
  package.replace(sumTextAt(package) + 7, digest.size(), digest);
  return package;
}

// gtest builds a new fixture object for each test, so every test has its own root directory and
// package database and sees nothing another one installed.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    // When an ASSERT in SetUp fails, gtest skips the test body but still runs TearDown.
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    std::string error;
    ASSERT_TRUE(vrp::initDatabase(rootFd_, &error)) << error;
  }
  // Runs before the members are destroyed, so the descriptor is closed by the time dir_ removes
  // the tree.
  void TearDown() override { close(rootFd_); }

  // Metadata and entries are the same on every call and only the signer varies, which lets the
  // tests compare packages byte by byte.
  std::string package(const vrp::SecretKey* signer) {
    return vrptest::makePackage(vrptest::metadataText("router"),
                                {vrptest::dir("etc"), vrptest::file("etc/router.conf", "PAYLOAD mode=fast\n")},
                                signer);
  }

  // Installs with `keys` trusted (none: no signature required).
  bool install(const std::string& bytes, const std::vector<vrp::PublicKey>* keys, std::string* error,
               vrp::PublicKey* signer = nullptr) {
    // A new stream for each call, so the same bytes can be installed again from their start.
    std::stringbuf in(bytes);
    vrp::InstallOptions options;
    options.verbosity = 0;
    // Null and an empty vector differ here: null asks for no signature, an empty vector demands
    // one that no key can satisfy.
    options.trustedKeys = keys;
    options.signer = signer;
    PackageInfo info;
    return vrp::installPackage(rootFd_, &in, options, &info, error);
  }

  TempDir dir_;
  std::string root_;
  int rootFd_ = -1;
};

TEST_F(SignatureTest, OnlyAGoodSignatureByATrustedKeyInstalls) {
  const vrp::SecretKey trusted = makeKey("delvarin-release"), other = makeKey("someone-else");
  // The trusted key stands second, so the lookup has to go past an entry that does not match.
  const std::vector<vrp::PublicKey> keys = {makeKey("unrelated").publicKey(), trusted.publicKey()};
  const std::string good = package(&trusted);
  const std::string byOther = package(&other);
  // Another key's signature under the trusted key's id and name.
  std::string impostor = byOther;
  // Skips the 10 characters of "signed-by " and overwrites the 16 hex digits of the key id. The
  // length stays the same, so the lines after it keep their places.
  impostor.replace(find(impostor, "signed-by ") + 10, 16, trusted.publicKey().id());
  // The claimed name is cut to 12 characters, the length of "someone-else"; a longer one would
  // shift the rest of the trailer.
  impostor.replace(find(impostor, "someone-else"), 12, "delvarin-rel");
  struct Case {
    const char* what;
    std::string bytes;
    const char* refusal;  // null: installed
    // False only where the payload no longer matches its checksum; faults in the signer or
    // signature lines do not matter when no keys are given.
    bool installsWithoutKeys;
  };
  // Offsets count from the start of the found text. "ed25519 " has 8 characters, so 40 is digit 32
  // of the signature, counted from 0; "signed-by " has 10, so 12 is digit 2 of the key id. A
  // changed id matches no trusted key and gives "unknown key", while a changed name, digest or
  // signature under a known id gives "bad signature".
  const std::vector<Case> cases = {
      {"good signature", good, nullptr, true},
      {"unsigned", package(nullptr), "not signed", true},
      {"signed by another key", byOther, "signed by an unknown key: someone-else (key " , true},
      {"another key claiming the trusted id", impostor, "bad signature for", true},
      {"flipped payload byte", withOtherDigit(good, good.find("mode=fast")), "checksum mismatch", false},
      {"flipped signature byte", withOtherDigit(good, find(good, "ed25519 ") + 40), "bad signature", true},
      {"flipped key id byte", withOtherDigit(good, find(good, "signed-by ") + 12), "unknown key", true},
      {"changed signer name", [&] {
         std::string bytes = good;
         // Position 9 is the "r" of "release". The new name is still well formed, so the refusal
         // has to come from the signature, which covers the name.
         bytes[find(bytes, "delvarin-release") + 9] = 'X';
         return bytes;
       }(), "bad signature", true},
      {"re-checksummed after a change, not re-signed", rechecksummed(good, good.find("mode=fast")),
       "bad signature", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, because the installs of earlier cases change the database. The
    // time of var/pdb itself is left out, but its contents are compared.
    const auto before = vrptest::snapshot(root_, {"var/pdb"});
    std::string error;
    vrp::PublicKey signer;
    bool ok = install(c.bytes, &keys, &error, &signer);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(ok) << error;
      // The signer reported back must be the key that matched, not merely the first in the list.
      EXPECT_EQ(trusted.publicKey().id(), signer.id());
      EXPECT_EQ("delvarin-release", signer.name);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string::npos, error.find(c.refusal)) << error;
      EXPECT_EQ(before, vrptest::snapshot(root_, {"var/pdb"})) << "a refused package left something";
    }
    // Without trusted keys a package is only checked for damage, as ever.
    EXPECT_EQ(c.installsWithoutKeys, install(c.bytes, nullptr, &error)) << error;
    // Takes the installed files away, so that the next case starts without them. The database
    // stays and becomes part of the next snapshot.
    vrp::removeTree(rootFd_, "etc");
  }
}

TEST_F(SignatureTest, TrustWithoutUsableKeysRefusesEverything) {
  const vrp::SecretKey key = makeKey("k");
  const std::vector<vrp::PublicKey> none;
  std::string error;
  // A correctly signed package, so the empty key list is the only possible reason for the refusal.
  EXPECT_FALSE(install(package(&key), &none, &error));
  EXPECT_NE(std::string::npos, error.find("unknown key")) << error;
}

TEST_F(SignatureTest, SignedPackagesKeepTheirLayout) {
  const vrp::SecretKey key = makeKey("dev");
  const std::string plain = package(nullptr), signedBytes = package(&key);
  // The same bytes up to the trailer, the same trailer size: only the
  // checksum member differs.
  ASSERT_EQ(plain.size(), signedBytes.size());
  // Everything before this offset is payload and must not depend on whether the package is signed.
  const size_t payload = plain.size() - vrp::kTrailerSize;
  EXPECT_EQ(plain.substr(0, payload), signedBytes.substr(0, payload));
  std::string text = signedBytes.substr(sumTextAt(signedBytes));
  // The member's text is padded with NUL bytes to the end of its block, and what follows would not
  // parse, so the text is cut at the first NUL.
  text.resize(text.find('\0'));
  vrp::PackageSum sum;
  std::string error;
  ASSERT_TRUE(vrp::parseSumText(text, &sum, &error)) << error;
  EXPECT_TRUE(sum.isSigned);
  EXPECT_EQ(key.publicKey().id(), sum.keyId);
  EXPECT_EQ("dev", sum.signerName);
  EXPECT_EQ(Sha256::hexDigest(plain.substr(0, payload)), sum.digestHex);
  // The signature covers the first two lines with their newlines, not just the digest. That ties
  // the key id and the signer name to the payload.
  EXPECT_EQ("sha256 " + sum.digestHex + "\nsigned-by " + sum.keyId + " dev\n", sum.signedText);
}

TEST(SumText, MalformedMembersAreDamage) {
  // Lengths in hex digits: 64 for a SHA-256 digest, 16 for a key id, 128 for a signature. The
  // cases vary one part at a time around these.
  const std::string digest(64, 'a'), id(16, 'b'), sig(128, 'c');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no newline", "sha256 " + digest},
      {"upper-case digest", "sha256 " + std::string(64, 'A') + "\n"},
      {"short digest", "sha256 " + digest.substr(1) + "\n"},
      {"signer without signature", "sha256 " + digest + "\nsigned-by " + id + " k\n"},
      {"short key id", "sha256 " + digest + "\nsigned-by " + id.substr(1) + " k\ned25519 " + sig + "\n"},
      {"control character in the name",
       "sha256 " + digest + "\nsigned-by " + id + " k\x1b[2J\ned25519 " + sig + "\n"},
      {"short signature", "sha256 " + digest + "\nsigned-by " + id + " k\ned25519 " + sig.substr(2) + "\n"},
      {"a fourth line", "sha256 " + digest + "\nsigned-by " + id + " k\ned25519 " + sig + "\nmore\n"},
      {"other algorithm", "sha256 " + digest + "\nsigned-by " + id + " k\nrsa " + sig + "\n"},
  };
  for (const auto& c : cases) {
    vrp::PackageSum sum;
    std::string error;
    EXPECT_FALSE(vrp::parseSumText(c.second, &sum, &error)) << c.first;
    // All malformed texts share one message, so a change to it has to hold for every case in the
    // table.
    EXPECT_EQ("damaged package (bad checksum member)", error) << c.first;
  }
}

// Key names are shown on consoles: NUL and every other control byte are
// refused wherever a name comes from, with the characters outside the rule.
TEST(KeyNames, OnlyTheNamedCharacters) {
  for (const char* good : {"a", "delvarin-release", "admin@ops.example", "A_1+2.3"})
    EXPECT_TRUE(vrp::isValidKeyName(good)) << good;
  // The explicit lengths keep the NUL bytes: "nul\0byte" is 3 + 1 + 4 = 8 characters, and without
  // the 8 the string would end at "nul", a valid name.
  const std::vector<std::string> bad = {
      "", "-x", "Admin Ops", std::string("nul\0byte", 8), std::string("a\0", 2), "tab\there", "bell\a",
      "esc\x1b[2J", "del\x7f", "slash/", "colon:", "\xc3\xa9t\xc3\xa9", std::string(65, 'k')};
  for (const std::string& name : bad) EXPECT_FALSE(vrp::isValidKeyName(name)) << name;
  vrp::PublicKey key;
  std::string error;
  // Checks that the parser applies the name rule too; the key part has the right 64 digits, so
  // only the name is wrong.
  EXPECT_FALSE(vrp::parsePublicKey("vrp-public-key ed25519 " + std::string("a\0b", 3) + " " + std::string(64, 'a') + "\n",
                                   &key, &error));
  vrp::PackageSum sum;
  EXPECT_FALSE(vrp::parseSumText("sha256 " + std::string(64, 'a') + "\nsigned-by " + std::string(16, 'b') + " k" +
                                     std::string(1, '\0') + "\ned25519 " + std::string(128, 'c') + "\n",
                                 &sum, &error));
}

TEST(KeyFiles, RoundTripAndStrictParsing) {
  const vrp::SecretKey secret = makeKey("build@host");
  const std::string secretText = vrp::formatSecretKey(secret);
  const std::string publicText = vrp::formatPublicKey(secret.publicKey());
  vrp::SecretKey readSecret;
  vrp::PublicKey readPublic;
  std::string error;
  ASSERT_TRUE(vrp::parseSecretKey(secretText, &readSecret, &error)) << error;
  ASSERT_TRUE(vrp::parsePublicKey(publicText, &readPublic, &error)) << error;
  EXPECT_EQ(secret.key, readSecret.key);
  EXPECT_EQ(secret.publicKey().key, readPublic.key);
  EXPECT_EQ("build@host", readPublic.name);

  // The digits follow the last space. Taking exactly 128 leaves out the final newline, so they can
  // be reused in another line.
  const std::string secretHex = secretText.substr(secretText.rfind(' ') + 1, 128);
  // Each text ends in a newline, so size() - 2 is the last hex digit. The short case drops that
  // digit with the newline and then puts the newline back.
  const std::vector<std::pair<const char*, std::string>> badSecrets = {
      {"public key as secret", publicText},
      {"one digit short", secretText.substr(0, secretText.size() - 2) + "\n"},
      {"upper-case digit", [&] {
         std::string t = secretText;
         t[t.size() - 2] = 'F';
         return t;
       }()},
      {"bad name", "vrp-secret-key ed25519 -x " + secretHex + "\n"},
      {"two lines", secretText + secretText},
  };
  for (const auto& c : badSecrets) {
    // Cleared so that the search below sees only the message of this case.
    error.clear();
    EXPECT_FALSE(vrp::parseSecretKey(c.second, &readSecret, &error)) << c.first;
    // The secret never appears in a message.
    EXPECT_EQ(std::string::npos, error.find(secretHex.substr(0, 16))) << c.first;
  }
  EXPECT_FALSE(vrp::parsePublicKey(secretText, &readPublic, &error));
}

TEST(TrustedKeys, FoundInTheDirectoryByTheirSuffix) {
  TempDir dir;
  std::vector<vrp::PublicKey> keys;
  std::vector<std::string> problems;
  // Starts as true, so the check below proves that the call itself sets it to false.
  bool found = true;
  vrp::loadTrustedKeys(dir / "absent", &keys, &found, &problems);
  EXPECT_FALSE(found);
  EXPECT_TRUE(problems.empty());

  vrptest::writeFile(dir / "README", "not a key");
  vrp::loadTrustedKeys(dir.path(), &keys, &found, &problems);
  EXPECT_FALSE(found) << "only *.pub files are keys";

  const vrp::PublicKey a = makeKey("a").publicKey(), b = makeKey("b").publicKey();
  // Written in the opposite order to the one expected below, so the result cannot simply follow
  // the order of creation.
  vrptest::writeFile(dir / "b.pub", vrp::formatPublicKey(b));
  vrptest::writeFile(dir / "a.pub", vrp::formatPublicKey(a));
  // Has the right form but only 4 digits of key. It must be reported as a problem without keeping
  // the two good keys from loading.
  vrptest::writeFile(dir / "broken.pub", "vrp-public-key ed25519 c 1234\n");
  vrp::loadTrustedKeys(dir.path(), &keys, &found, &problems);
  EXPECT_TRUE(found);
  ASSERT_EQ(2u, keys.size());
  EXPECT_EQ(a.key, keys[0].key);
  EXPECT_EQ(b.key, keys[1].key);
  ASSERT_EQ(1u, problems.size());
  EXPECT_EQ(dir / "broken.pub: not a vrp public key file", problems[0]);

  // Key files that are all unusable still demand signatures.
  TempDir onlyBad;
  // Together with TrustWithoutUsableKeysRefusesEverything this covers broken key files: found
  // stays true with no keys, and an empty list refuses every package.
  vrptest::writeFile(onlyBad / "x.pub", "garbage\n");
  // Only problems is cleared here. keys still holds two entries from the call before, so the last
  // check also shows that loading replaces the old list.
  problems.clear();
  vrp::loadTrustedKeys(onlyBad.path(), &keys, &found, &problems);
  EXPECT_TRUE(found);
  EXPECT_TRUE(keys.empty());
}

}  // namespace
