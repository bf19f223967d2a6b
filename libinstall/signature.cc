// Ed25519 keys, signed checksum texts and their checks, on libsodium.
#include "libinstall/signature.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include "libinstall/safe_fs.h"
#include "libinstall/sha256.h"
#include "posix/io.h"

namespace vrp {

const char kTrustedKeysDir[] = "/etc/vrp/trusted-keys";
const char kKeyNameRule[] =
    "a key name is a letter or digit, then letters, digits and the characters . _ + @ - (no spaces), "
    "at most 64 in all";

namespace {

// Each tag ends with its space, so the field after it starts at strlen(tag). The format and parse
// functions share these constants, which keeps the written and the accepted texts in step.
constexpr char kPublicTag[] = "vrp-public-key ed25519 ";
constexpr char kSecretTag[] = "vrp-secret-key ed25519 ";
constexpr char kSumTag[] = "sha256 ";
constexpr char kSignerTag[] = "signed-by ";
constexpr char kSignatureTag[] = "ed25519 ";
constexpr size_t kDigestHexSize = 64;
constexpr size_t kKeyIdHexSize = 16;
// The longest valid key file is a secret key with a 64-character name: 23 + 64 + 1 + 128 + 1 = 217
// bytes, far below this limit.
constexpr size_t kMaxKeyFileSize = 4096;

// libsodium picks its implementations and seeds its generator once; every
// entry point that needs it asks here first.
bool startLibrary() { return sodium_init() >= 0; }

std::string toHex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

// Upper-case digits give -1 like any other character, so fromHex and isHex accept just the
// spelling that toHex writes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly 2 * size lower-case hex digits.
bool fromHex(const std::string& text, uint8_t* out, size_t size) {
  // The size check comes first because the loop indexes `text` without further tests. A bad digit
  // returns false with the bytes before it already stored, so `out` means nothing after a failure.
  // "a5" gives 10 << 4 | 5 = 165.
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = uint8_t(high << 4 | low);
  }
  return true;
}

bool isHex(const std::string& text, size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; });
}

// "TAG NAME HEX\n" with an optional final newline: the name and the hex.
bool splitKeyLine(const std::string& text, const char* tag, std::string* name, std::string* hex) {
  std::string line = text;
  // Removes one newline at most; a second one stays in `line` and is refused below.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  size_t tagSize = strlen(tag);
  if (line.compare(0, tagSize, tag) != 0 || line.find('\n') != std::string::npos) return false;
  // The name ends at the first space after the tag and the rest of the line is `hex`, stray spaces
  // or a carriage return included; fromHex refuses those later.
  size_t space = line.find(' ', tagSize);
  if (space == std::string::npos) return false;
  *name = line.substr(tagSize, space - tagSize);
  *hex = line.substr(space + 1);
  return isValidKeyName(*name);
}

// Reads a small regular file; false with `*error` on failure.
bool readKeyFile(int dirFd, const std::string& name, std::string* text, std::string* error) {
  // Opening relative to `dirFd` reads from the very directory that was listed, even if its path
  // has been renamed since. O_NOFOLLOW makes a symbolic link of this name an error.
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errnoText();
    return false;
  }
  text->clear();
  char buffer[1024];
  for (;;) {
    ssize_t got = readRetrying(fd, buffer, sizeof buffer);
    if (got < 0) {
      *error = errnoText();
      // Closed after errnoText(), since close may change errno.
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(buffer, size_t(got));
    // Tested after each piece, so `text` reaches at most 4096 + 1024 bytes before a file is
    // refused; exactly 4096 bytes still pass.
    if (text->size() > kMaxKeyFileSize) {
      *error = "too long for a key file";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Without the size test the unsigned subtraction would wrap for a text shorter than `tail`.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool isValidKeyName(const std::string& name) {
  // isalnum is undefined for negative values, hence the cast. It also follows the locale, but the
  // test below covers the first character again and admits ASCII only.
  if (name.empty() || name.size() > kMaxKeyNameSize || !isalnum(static_cast<unsigned char>(name[0])))
    return false;
  // Compared one by one: strchr would also find the terminating NUL.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '@' || c == '-';
  });
}

// Hashes the raw key bytes without the name, so a renamed key keeps its id.
std::string PublicKey::id() const {
  Sha256 hash;
  hash.update(key.data(), key.size());
  uint8_t digest[Sha256::kDigestSize];
  hash.finish(digest);
  return toHex(digest, kKeyIdHexSize / 2);
}

PublicKey SecretKey::publicKey() const {
  PublicKey pub;
  pub.name = name;
  // libsodium's secret key ends with the public key.
  memcpy(pub.key.data(), key.data() + (kSecretKeySize - kPublicKeySize), kPublicKeySize);
  return pub;
}

// The name is stored unchecked: callers must pass one that isValidKeyName accepts, or the
// formatted key will not parse again. `pub` can be dropped because publicKey() recovers it from
// the secret key.
bool generateKeyPair(const std::string& name, SecretKey* secret) {
  if (!startLibrary()) return false;
  uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  secret->name = name;
  return crypto_sign_keypair(pub, secret->key.data()) == 0;
}

std::string formatPublicKey(const PublicKey& key) {
  return kPublicTag + key.name + " " + toHex(key.key.data(), key.key.size()) + "\n";
}

std::string formatSecretKey(const SecretKey& key) {
  return kSecretTag + key.name + " " + toHex(key.key.data(), key.key.size()) + "\n";
}

// On failure the name is untouched, but the key bytes may be partly overwritten.
bool parsePublicKey(const std::string& text, PublicKey* key, std::string* error) {
  std::string name, hex;
  if (!splitKeyLine(text, kPublicTag, &name, &hex) || !fromHex(hex, key->key.data(), key->key.size())) {
    *error = "not a vrp public key file";
    return false;
  }
  key->name = name;
  return true;
}

bool parseSecretKey(const std::string& text, SecretKey* key, std::string* error) {
  std::string name, hex;
  bool ok = splitKeyLine(text, kSecretTag, &name, &hex) && fromHex(hex, key->key.data(), key->key.size());
  // Runs on failure too, and only after fromHex has read the digits. If splitKeyLine gave up
  // early, `hex` is empty and nothing is written.
  sodium_memzero(&hex[0], hex.size());
  if (!ok) {
    *error = "not a vrp secret key file";
    return false;
  }
  key->name = name;
  return true;
}

std::string unsignedSumText(const std::string& digestHex) { return kSumTag + digestHex + "\n"; }

bool signedSumText(const std::string& digestHex, const SecretKey& key, std::string* text) {
  if (!startLibrary()) return false;
  // The signature covers both lines with their newlines, and parseSumText must cut out exactly
  // these bytes again. With the name "ci" they are 72 + 30 = 102 bytes.
  std::string covered = unsignedSumText(digestHex) + kSignerTag + key.publicKey().id() + " " + key.name + "\n";
  uint8_t signature[kSignatureSize];
  if (crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(covered.data()), covered.size(),
                           key.key.data()) != 0)
    return false;
  *text = covered + kSignatureTag + toHex(signature, sizeof signature) + "\n";
  return true;
}

bool parseSumText(const std::string& text, PackageSum* sum, std::string* error) {
  *sum = PackageSum();
  // Lines, each ended by a newline.
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      *error = "damaged package (bad checksum member)";
      return false;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const size_t sumTagSize = strlen(kSumTag), signerTagSize = strlen(kSignerTag);
  // The order matters: the line count guards lines[0], and the tag comparison guarantees that
  // substr starts within the line. An empty text has no lines and fails here.
  bool ok = (lines.size() == 1 || lines.size() == 3) && lines[0].compare(0, sumTagSize, kSumTag) == 0 &&
            isHex(lines[0].substr(sumTagSize), kDigestHexSize);
  if (ok) sum->digestHex = lines[0].substr(sumTagSize);
  if (ok && lines.size() == 3) {
    const std::string& signer = lines[1];
    const std::string& sig = lines[2];
    size_t space = signer.find(' ', signerTagSize);
    ok = signer.compare(0, signerTagSize, kSignerTag) == 0 && space != std::string::npos &&
         sig.compare(0, strlen(kSignatureTag), kSignatureTag) == 0 &&
         fromHex(sig.substr(strlen(kSignatureTag)), sum->signature.data(), sum->signature.size());
    if (ok) {
      sum->keyId = signer.substr(signerTagSize, space - signerTagSize);
      sum->signerName = signer.substr(space + 1);
      // `signerName` is all that follows the first space, so a further space in it fails the name
      // rule.
      ok = isHex(sum->keyId, kKeyIdHexSize) && isValidKeyName(sum->signerName);
      sum->isSigned = ok;
      // Cut from the text as received, not rebuilt from the fields. The 2 stands for the newlines
      // that splitting removed: 71 + 29 + 2 = 102 for the name "ci".
      sum->signedText = text.substr(0, lines[0].size() + lines[1].size() + 2);
    }
  }
  // Some fields may be filled by now; clearing them keeps a failed parse from looking partly
  // valid.
  if (!ok) {
    *sum = PackageSum();
    *error = "damaged package (bad checksum member)";
  }
  return ok;
}

SignatureCheck checkSignature(const PackageSum& sum, const std::vector<PublicKey>& keys, PublicKey* signer) {
  if (!sum.isSigned) return SignatureCheck::kUnsigned;
  if (!startLibrary()) return SignatureCheck::kNoLibrary;
  SignatureCheck result = SignatureCheck::kUnknownKey;
  for (const PublicKey& key : keys) {
    // The id only selects candidates; the verification below decides.
    if (key.id() != sum.keyId) continue;
    if (crypto_sign_verify_detached(sum.signature.data(), reinterpret_cast<const uint8_t*>(sum.signedText.data()),
                                    sum.signedText.size(), key.key.data()) == 0) {
      if (signer != nullptr) *signer = key;
      return SignatureCheck::kGood;
    }
    // The search goes on, since another key in the list may have the same id. kUnknownKey thus
    // means that no id matched.
    result = SignatureCheck::kBadSignature;
  }
  return result;
}

std::string signatureProblem(SignatureCheck check, const PackageSum& sum) {
  const std::string signer = sum.signerName + " (key " + sum.keyId + ")";
  switch (check) {
    case SignatureCheck::kGood:
      return "";
    case SignatureCheck::kUnsigned:
      return "not signed";
    case SignatureCheck::kUnknownKey:
      return "signed by an unknown key: " + signer;
    case SignatureCheck::kBadSignature:
      return "bad signature for " + signer;
    case SignatureCheck::kNoLibrary:
      return "signatures cannot be checked (libsodium did not start)";
  }
  return "signature not checked";
}

void loadTrustedKeys(const std::string& dir, std::vector<PublicKey>* keys, bool* found,
                     std::vector<std::string>* problems) {
  // `keys` starts afresh, while `problems` is only appended to.
  keys->clear();
  *found = false;
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno != ENOENT) {
      // The keys are there but cannot be read: signatures stay required.
      *found = true;
      problems->push_back(systemError(dir));
    }
    return;
  }
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // `dirFd` stays open for readKeyFile.
  int listFd = dup(dirFd);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) close(listFd);
    close(dirFd);
    *found = true;
    problems->push_back(systemError(dir));
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(listing))
    if (endsWith(entry->d_name, ".pub")) names.push_back(entry->d_name);
  closedir(listing);
  // readdir promises no order; sorting makes the order of keys and problems repeatable.
  std::sort(names.begin(), names.end());
  *found = !names.empty();
  // libsodium starts here, while the installation system's /dev is still
  // the root: it may need its random device.
  if (*found && !startLibrary()) problems->push_back("libsodium did not start");
  // Parsing needs no libsodium, so the keys are loaded even if it did not start; checkSignature
  // then answers kNoLibrary for a signed package.
  for (const std::string& name : names) {
    std::string text, error;
    PublicKey key;
    // `key` is new for each file, so a half-parsed one never reaches `keys`.
    if (readKeyFile(dirFd, name, &text, &error) && parsePublicKey(text, &key, &error))
      keys->push_back(key);
    else
      problems->push_back(dir + "/" + name + ": " + error);
  }
  close(dirFd);
}

}  // namespace vrp
