// Reading and writing the .vrp stream: a ustar archive whose first member
// is the metadata (".VRPINFO"), whose last member is the SHA-256 of every
// byte before it (".VRPSUM"), and whose members in between are the files of
// the package. The reader checks everything a package may contain (names,
// types, link targets, the checksum) but touches no file system; the
// installer (installer.h) and the vrp tool are built on it.
#pragma once

#include <cstdint>
#include <streambuf>
#include <map>
#include <string>
#include <vector>

#include "libinstall/hashing_source.h"
#include "libinstall/package.h"
#include "libinstall/sha256.h"
#include "libinstall/signature.h"
#include "libinstall/tar.h"

namespace vrp {

// One file of a package, as checked by the reader.
struct Entry {
  enum Type { kFile, kDirectory, kSymlink };
  Type type = kFile;
  std::string path;    // canonical (canonicalEntryPath)
  std::string target;  // symbolic links only
  uint32_t mode = 0;   // permission bits, 07777 at most
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 0;
  uint32_t mtimeNsec = 0;
  uint64_t size = 0;  // regular files only
};

// Reads the metadata at the start of a package from `data` (the first
// bytes of the file, at least the header block). Needs 512 bytes plus the
// metadata size; `*needed` says how many when `data` is too short (then the
// result is false with an empty error).
bool parseLeadingMetadata(const std::string& data, PackageInfo* info, std::string* text, size_t* needed,
                          std::string* error);

class VrpReader {
 public:
  enum class Next { kEntry, kEnd, kError };

  // Reads from `in` in chunks, hashed on a thread of their own (see
  // HashingSource); `in` must outlive the reader.
  explicit VrpReader(std::streambuf* in, HashingSource::Mode mode = HashingSource::Mode::kThreaded);

  // Reads and checks the first member. False on error (see error()).
  bool readMetadata(PackageInfo* info, std::string* text);
  // The next file of the package: kEntry with `*entry` filled, kEnd once
  // the checksum member was read and matched and the stream ended, or
  // kError. The data of a regular file must be taken with readData before
  // the next call.
  Next next(Entry* entry);
  // Passes the data of the current regular file to `sink` in pieces of up
  // to a chunk (HashingSource::kChunkSize); false on a short stream or when `sink` fails (it
  // then sets the error itself through fail()).
  template <typename Sink>
  bool readData(Sink&& sink);

  // The reason of the last failure, one line.
  const std::string& error() const { return error_; }
  // Sets the error and returns false (for sinks).
  bool fail(const std::string& reason);
  // Bytes of the stream consumed so far.
  uint64_t offset() const { return offset_; }
  // Once next() has returned kEnd: the checksum member, with the
  // signature if the package carries one (not checked here).
  const PackageSum& sum() const { return sum_; }

 private:
  // Makes `needed` bytes lie one after the other at view_: at once when the
  // current chunk holds them, else gathered into scratch_ (only a metadata
  // or pax member may cross chunks; file data is passed on piece by piece).
  bool fill(size_t needed);
  void consume(size_t count);
  bool skip(uint64_t count);
  bool readTrailer();
  bool checkEntry(const tar::Header& header, Entry* entry);

  HashingSource source_;
  const char* view_ = nullptr;  // the bytes not consumed yet, in a chunk or in scratch_
  size_t left_ = 0;
  std::vector<char> scratch_;
  bool eof_ = false;
  uint64_t offset_ = 0;
  uint64_t dataLeft_ = 0;  // of the current regular file
  std::string error_;
  PackageSum sum_;
  // Every path so far with its type: duplicates and names below a file or
  // link are refused.
  std::map<std::string, Entry::Type> seen_;
};

template <typename Sink>
bool VrpReader::readData(Sink&& sink) {
  uint64_t padding = tar::paddedSize(dataLeft_) - dataLeft_;
  while (dataLeft_ > 0) {
    if (left_ == 0 && !fill(1)) return fail("truncated package");
    size_t piece = left_;
    if (piece > dataLeft_) piece = size_t(dataLeft_);
    if (!sink(view_, piece)) return false;
    consume(piece);
    dataLeft_ -= piece;
  }
  return skip(padding);
}

// Writes a package stream. It records what it is given: names and types are
// not checked here (the reader checks them), so tests can also write
// packages that a reader must refuse.
class VrpWriter {
 public:
  explicit VrpWriter(std::streambuf* out) : out_(out) {}

  // Writes the metadata member; call first.
  bool writeMetadata(const std::string& text);
  // Writes the header (and pax records when needed) of one member; for a
  // regular file, `header.size` bytes must follow through writeData.
  bool beginEntry(const tar::Header& header);
  bool writeData(const void* data, size_t size);
  // Pads the data of the current member to a whole block.
  bool endEntry();
  // Writes the checksum member, signed with `signer` when it is given, and
  // the end-of-archive blocks.
  bool finish(const SecretKey* signer = nullptr);

 private:
  bool put(const void* data, size_t size);

  std::streambuf* out_;
  Sha256 hash_;
  uint64_t dataSize_ = 0;
};

// The checksum member, its data and the two end blocks: the last bytes of
// every package, which the checksum does not cover.
constexpr size_t kTrailerSize = 4 * tar::kBlockSize;

// The header of a checksum member of `size` bytes of text: one fixed block
// for each size (72 for an unsigned package).
void checksumHeader(char block[tar::kBlockSize], size_t size);
// The text size that a checksum member's header announces; 0 when the
// block is not the header of a checksum member.
size_t sumMemberSize(const char* header);
// Parses the data block of a checksum member of `size` bytes of text.
bool parseSumBlock(const char* data, size_t size, PackageSum* sum);
// Parses the last kTrailerSize bytes of a package file, without checking
// the checksum or the signature (vrp info shows the signer from them).
bool readTrailerSum(const std::string& trailer, PackageSum* sum);
// The whole trailer for the checksum member text `sumText` (at most one
// block): what vrp sign puts in place of a package's old trailer.
std::string trailerBytes(const std::string& sumText);

}  // namespace vrp
