// Package signatures: Ed25519 keys and their files, the text of a package's
// checksum member with or without a signature, and checking a signature
// against a set of trusted keys. The cryptography is libsodium's; the
// layout is in docs/vrp-format.md.
//
// A signature covers the package's SHA-256 checksum together with the
// signer's key id and name (the first two lines of the checksum member), so
// neither the payload nor the named signer can change without the
// signature failing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vrp {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSecretKeySize = 64;  // libsodium's form: seed, then public key
constexpr size_t kSignatureSize = 64;
constexpr size_t kMaxKeyNameSize = 64;
// The rule for key names in words, for messages and help.
extern const char kKeyNameRule[];

// Where an installation image keeps the public keys it trusts ("*.pub").
extern const char kTrustedKeysDir[];  // "/etc/vrp/trusted-keys"

struct PublicKey {
  std::string name;
  std::array<uint8_t, kPublicKeySize> key{};
  // 16 hex digits: the first 8 bytes of the key's SHA-256. Derived from
  // the key, so an id always stands for the one key it was made from.
  std::string id() const;
};

struct SecretKey {
  std::string name;
  std::array<uint8_t, kSecretKeySize> key{};
  PublicKey publicKey() const;
};

// Key names: a letter or digit, then letters, digits and "._+@-", at most
// 64 characters (shown on the console, so nothing else: no space, no NUL
// and no other control byte).
bool isValidKeyName(const std::string& name);

// A fresh key pair. False only when the library cannot start.
bool generateKeyPair(const std::string& name, SecretKey* secret);

// Key files: one line each,
//   "vrp-public-key ed25519 NAME HEX64\n"
//   "vrp-secret-key ed25519 NAME HEX128\n"
// Parsing is strict and never quotes the text of a secret file in `*error`.
std::string formatPublicKey(const PublicKey& key);
std::string formatSecretKey(const SecretKey& key);
bool parsePublicKey(const std::string& text, PublicKey* key, std::string* error);
bool parseSecretKey(const std::string& text, SecretKey* key, std::string* error);

// The checksum member's text, parsed.
struct PackageSum {
  std::string digestHex;  // 64 lower-case hex digits
  bool isSigned = false;
  std::string keyId;       // as written by the signer
  std::string signerName;  // as written by the signer; unchecked until verified
  std::string signedText;  // the bytes the signature covers
  std::array<uint8_t, kSignatureSize> signature{};
};

// "sha256 HEX64\n": the whole text of an unsigned package's checksum member.
std::string unsignedSumText(const std::string& digestHex);
// The text of a signed checksum member for `digestHex`: the sha256 line,
// "signed-by KEYID NAME\n" and "ed25519 HEX128\n". False only when the
// library cannot start.
bool signedSumText(const std::string& digestHex, const SecretKey& key, std::string* text);
// Parses either form. False, with `*error`, when it is neither.
bool parseSumText(const std::string& text, PackageSum* sum, std::string* error);

// The outcome of checking a package's signature against trusted keys.
enum class SignatureCheck { kGood, kUnsigned, kUnknownKey, kBadSignature, kNoLibrary };

// Checks `sum` against `keys`. With kGood, `*signer` (may be null) is the
// trusted key that made the signature.
SignatureCheck checkSignature(const PackageSum& sum, const std::vector<PublicKey>& keys, PublicKey* signer);
// One line for a check that is not kGood: why the package is refused.
std::string signatureProblem(SignatureCheck check, const PackageSum& sum);

// Reads every "*.pub" file of `dir` into `*keys` (in name order).
// `*found` is true when the directory holds at least one such file, good
// or bad: then signatures are required even if none of them parsed. A
// missing directory is no error and finds nothing. Each file that cannot be
// read or parsed adds one line to `*problems`. When keys are found, the
// signature library is started here (call it before changing the root).
void loadTrustedKeys(const std::string& dir, std::vector<PublicKey>* keys, bool* found,
                     std::vector<std::string>* problems);

}  // namespace vrp
