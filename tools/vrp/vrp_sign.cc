// vrp keygen, sign and verify: Ed25519 keys for packages, signing a built
// package, and checking which key signed one.
#include "tools/vrp/vrp_sign.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libinstall/installer.h"
#include "libinstall/safe_fs.h"
#include "libinstall/signature.h"
#include "libinstall/vrp_stream.h"
#include "posix/io.h"
#include "tools/vrp/cli.h"
#include "tools/vrp/vrp_json.h"

namespace {

constexpr size_t kCopySize = 256 * 1024;

// The positional arguments after the command, and every value of each
// option in `valued` (an option may be given more than once).
struct Arguments {
  std::vector<std::string> positional;
  // Flags are stored here too, with an empty value, so has() answers for both kinds.
  std::vector<std::pair<std::string, std::string>> options;
  // Parsing goes on after a mistake and a later one overwrites this, so callers test it before
  // they use the rest.
  std::string error;
  bool has(const std::string& option) const {
    for (const auto& o : options)
      if (o.first == option) return true;
    return false;
  }
  std::vector<std::string> all(const std::string& option) const {
    std::vector<std::string> values;
    for (const auto& o : options)
      if (o.first == option) values.push_back(o.second);
    return values;
  }
};

Arguments parse(int argc, char** argv, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags = {}) {
  Arguments args;
  // argv[0] is the program and argv[1] the command.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    bool known = false;
    for (const std::string& flag : flags)
      if (arg == flag) {
        known = true;
        args.options.emplace_back(flag, "");
      }
    if (known) continue;
    for (const std::string& option : valued) {
      if (arg != option) continue;
      known = true;
      // The next word is the value whatever it looks like: "--key -o" gives --key the value "-o".
      // The value is missing when the option is the last word.
      if (i + 1 < argc)
        args.options.emplace_back(option, argv[++i]);
      else
        args.error = option + " needs a value";
    }
    // A single "-" has size 1 and so counts as positional, which lets verify take it as an input
    // name.
    if (!known && arg.size() > 1 && arg[0] == '-')
      args.error = "unknown option " + arg;
    else if (!known)
      args.positional.push_back(arg);
  }
  return args;
}

bool readSmall(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = errnoText();
    return false;
  }
  char buffer[4096];
  // Takes at most 4096 bytes. A shorter file sets the fail and end bits, which is normal here, so
  // the result is judged by bad() alone.
  in.read(buffer, sizeof buffer);
  text->assign(buffer, size_t(in.gcount()));
  // The text may be a secret key, so the stack copy is wiped. The caller wipes its own copy.
  sodium_memzero(buffer, sizeof buffer);
  if (in.bad()) *error = "cannot read";
  return !in.bad();
}

// Writes `text` to a new file of mode `mode`; an existing file is never
// replaced (a secret key would be lost).
bool writeNew(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
  // O_EXCL makes the open fail when the name exists, so no check beforehand is needed and two runs
  // cannot both create the file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = systemError(path);
    return false;
  }
  // The umask may only have narrowed the mode; set it exactly.
  bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (!ok) *error = systemError(path);
  // close may report a late write error. It counts as a failure, but does not replace an earlier
  // message.
  if (close(fd) != 0 && ok) {
    *error = systemError(path);
    ok = false;
  }
  // A partial file would make the next attempt fail on O_EXCL, so it is removed. The early return
  // above keeps this from touching a file that was there before.
  if (!ok) unlink(path.c_str());
  return ok;
}

std::string describe(const vrp::PublicKey& key) { return key.name + " (key " + key.id() + ")"; }

// Reads the whole package at `path` as the installer does. Gives its
// metadata, its checksum member and its size in bytes.
bool checkWhole(const std::string& path, PackageInfo* info, vrp::PackageSum* sum, uint64_t* size,
                std::string* error) {
  std::filebuf file;
  if (!file.open(path, std::ios::in | std::ios::binary)) {
    *error = errnoText();
    return false;
  }
  vrp::VrpReader reader(&file);
  std::string text;
  if (!reader.readMetadata(info, &text)) {
    *error = reader.error();
    return false;
  }
  // The entries themselves are dropped. The loop is there to bring the reader to kEnd, since the
  // sum and the offset are taken from it afterwards.
  for (;;) {
    vrp::Entry entry;
    vrp::VrpReader::Next next = reader.next(&entry);
    if (next == vrp::VrpReader::Next::kError) {
      *error = reader.error();
      return false;
    }
    if (next == vrp::VrpReader::Next::kEnd) break;
  }
  *sum = reader.sum();
  *size = reader.offset();
  return true;
}

// Copies the first `size` bytes of `fromFd` to `toFd`.
bool copyPrefix(int fromFd, int toFd, uint64_t size) {
  std::vector<char> buffer(kCopySize);
  while (size > 0) {
    // The last read is cut to what is left: 600000 bytes are read as 262144, 262144 and 75712 when
    // each read is full.
    ssize_t got = readRetrying(fromFd, buffer.data(), size_t(std::min<uint64_t>(size, buffer.size())));
    // A read of 0 bytes means the file ended before `size`, which is a failure too.
    if (got <= 0 || !writeAll(toFd, buffer.data(), size_t(got))) return false;
    size -= uint64_t(got);
  }
  return true;
}

// Writes the package at `in` with the trailer `trailer` in place of its
// own to `out`, through a file beside `out` that is renamed at the end.
bool replaceTrailer(const std::string& in, uint64_t size, const std::string& trailer, const std::string& out,
                    std::string* error) {
  struct stat st;
  int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (inFd < 0 || fstat(inFd, &st) != 0) {
    *error = systemError(in);
    if (inFd >= 0) close(inFd);
    return false;
  }
  // The temporary name is in the same directory as `out`, because rename cannot cross file
  // systems. The process id keeps concurrent runs apart.
  const std::string temp = out + ".tmp-" + std::to_string(getpid());
  // Takes over the permission bits of the input, less the umask.
  int outFd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  // `size` is the offset checkWhole reached and must be at least kTrailerSize, as the subtraction
  // is unsigned.
  bool ok = outFd >= 0 && copyPrefix(inFd, outFd, size - vrp::kTrailerSize) &&
            writeAll(outFd, trailer.data(), trailer.size()) && fsync(outFd) == 0;
  if (!ok) *error = systemError(out);
  if (outFd >= 0 && close(outFd) != 0 && ok) {
    *error = systemError(out);
    ok = false;
  }
  close(inFd);
  // The rename comes last, so `out` keeps its old content until the new file is complete. This
  // also lets `out` be the same path as `in`.
  if (ok && rename(temp.c_str(), out.c_str()) != 0) {
    *error = systemError(out);
    ok = false;
  }
  // When the open failed, the temporary file is not ours and stays.
  if (!ok && outFd >= 0) unlink(temp.c_str());
  return ok;
}

}  // namespace

int cmdKeygen(int argc, char** argv) {
  Arguments args = parse(argc, argv, {"-o"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 1 || args.all("-o").size() != 1) return usageError("keygen needs NAME and -o BASE");
  const std::string& name = args.positional[0];
  const std::string base = args.all("-o")[0];
  if (!vrp::isValidKeyName(name)) return usageError("bad key name \"" + name + "\": " + vrp::kKeyNameRule);
  vrp::SecretKey secret;
  if (!vrp::generateKeyPair(name, &secret)) return failure("keygen", "libsodium did not start");
  // Taken before the secret is wiped, because the public file and the final message still need it.
  const vrp::PublicKey pub = secret.publicKey();
  std::string error, text = vrp::formatSecretKey(secret);
  bool ok = writeNew(base + ".sec", text, 0600, &error);
  // Both secret copies are wiped before `ok` is looked at, so that the failure path leaves them
  // wiped as well.
  sodium_memzero(&text[0], text.size());
  sodium_memzero(secret.key.data(), secret.key.size());
  if (!ok) return failure("keygen", error);
  if (!writeNew(base + ".pub", vrp::formatPublicKey(pub), 0644, &error)) {
    // A secret file without its public half would block the next keygen for this base, so the pair
    // is made whole or not at all.
    unlink((base + ".sec").c_str());
    return failure("keygen", error);
  }
  std::cout << "Made key " << describe(pub) << ": secret " << base << ".sec, public " << base << ".pub\n";
  return kExitOk;
}

int cmdSign(int argc, char** argv) {
  Arguments args = parse(argc, argv, {"--key", "-o"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.size() != 1 || args.all("--key").size() != 1 || args.all("-o").size() > 1)
    return usageError("sign needs FILE.vrp and one --key BASE.sec");
  const std::string& path = args.positional[0];
  const std::string keyPath = args.all("--key")[0];
  // Without -o the package is signed in place.
  const std::string out = args.all("-o").empty() ? path : args.all("-o")[0];
  std::string text, error;
  vrp::SecretKey key;
  bool ok = readSmall(keyPath, &text, &error) && vrp::parseSecretKey(text, &key, &error);
  // Wiped whether or not the key could be parsed.
  sodium_memzero(&text[0], text.size());
  if (!ok) return failure(keyPath, error);
  // Only a whole, undamaged package is signed: a signature vouches for
  // exactly the bytes that were checked here.
  PackageInfo info;
  vrp::PackageSum sum;
  uint64_t size = 0;
  if (!checkWhole(path, &info, &sum, &size, &error)) return failure(path, error);
  std::string sumText;
  // The signer is kept for the message because the secret key is wiped right after signing.
  const vrp::PublicKey signer = key.publicKey();
  ok = vrp::signedSumText(sum.digestHex, key, &sumText);
  sodium_memzero(key.key.data(), key.key.size());
  if (!ok) return failure(path, "libsodium did not start");
  if (!replaceTrailer(path, size, vrp::trailerBytes(sumText), out, &error)) return failure(out, error);
  std::cout << "Signed " << info.getFullName() << " by " << describe(signer) << "\n";
  return kExitOk;
}

int cmdVerify(int argc, char** argv) {
  Arguments args = parse(argc, argv, {"--key"}, {"--json"});
  if (!args.error.empty()) return usageError(args.error);
  if (args.positional.empty()) return usageError("verify needs a FILE.vrp");
  std::vector<vrp::PublicKey> keys;
  // Keys are read before any package, so a bad key file ends the command with no package looked
  // at.
  if (int status = readPublicKeys(args.all("--key"), &keys)) return status;
  JsonDocument document("verify");
  const bool json = args.has("--json");
  int status = kExitOk;
  for (const std::string& path : args.positional) {
    std::filebuf file;
    std::string error;
    if (!file.open(inputPath(path), std::ios::in | std::ios::binary)) {
      if (json) document.error(inputName(path), strerror(errno));
      // The failure is remembered and the loop goes on, so a later good package does not reset the
      // status.
      status = failure(inputName(path), strerror(errno));
      continue;
    }
    vrp::InstallOptions options;
    // No root is involved: the directory descriptor passed below is -1 and the install code runs
    // just for its checks.
    options.verifyOnly = true;
    vrp::PublicKey signer;
    // Without --key no signature is asked for, `signer` stays unset, and the output gives null or
    // leaves the signer out.
    if (!keys.empty()) {
      options.trustedKeys = &keys;
      options.signer = &signer;
    }
    PackageInfo info;
    if (!vrp::installPackage(-1, &file, options, &info, &error)) {
      if (json) document.error(inputName(path), error);
      status = failure(inputName(path), error);
      continue;
    }
    if (json) {
      document.add(jsonPackage(info)
                       .text("file", path)
                       .flag("verified", true)
                       .raw("signer", keys.empty() ? "null" : jsonSigner(signer.name, signer.id())));
      continue;
    }
    std::cout << "OK " << info.getFullName();
    if (!keys.empty()) std::cout << ", signed by " << describe(signer);
    std::cout << "\n";
  }
  if (json) document.print();
  return status;
}

int readPublicKeys(const std::vector<std::string>& paths, std::vector<vrp::PublicKey>* keys) {
  for (const std::string& keyPath : paths) {
    std::string text, error;
    vrp::PublicKey key;
    if (!readSmall(keyPath, &text, &error) || !vrp::parsePublicKey(text, &key, &error))
      return failure(keyPath, error);
    keys->push_back(key);
  }
  // sodium_init returns 1 when the library already runs, so only a negative value is an error.
  // With no keys it is not started here.
  if (!paths.empty() && sodium_init() < 0) return failure("--key", "libsodium did not start");
  return kExitOk;
}

std::string describeKey(const vrp::PublicKey& key) { return describe(key); }

bool readSigner(const std::string& path, vrp::PackageSum* sum) {
  std::ifstream in(path, std::ios::binary);
  std::string trailer(vrp::kTrailerSize, '\0');
  // Each step needs the one before it: a file shorter than the trailer fails at the seek or the
  // read and is not parsed.
  return in.seekg(-std::streamoff(vrp::kTrailerSize), std::ios::end) && in.read(&trailer[0], trailer.size()) &&
         vrp::readTrailerSum(trailer, sum);
}

std::string signerLine(const vrp::PackageSum& sum) {
  if (!sum.isSigned) return "signer: none\n";
  return "signer: " + sum.signerName + " (key " + sum.keyId + ")\n";
}
