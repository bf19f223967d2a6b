// The .vrp stream reader and writer.
#include "libinstall/vrp_stream.h"

#include <algorithm>
#include <cstring>

#include "libinstall/metadata.h"

namespace vrp {
namespace {

// Checked in next() before a pax member is gathered, so a size read from the stream cannot make
// fill() collect more than this. A size of exactly 65536 still passes.
constexpr uint64_t kMaxPaxSize = 64 * 1024;
// The smallest checksum member: "sha256 " + 64 hex digits + "\n".
constexpr size_t kSumTextSize = 72;

// One block is enough for both uses: padding is shorter than a block, and so is the rest of a
// checksum block after its text.
const char kZeros[tar::kBlockSize] = {};

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Why a member of this type is refused; empty when the type is accepted.
std::string refusedType(char type, const std::string& name) {
  switch (type) {
    case tar::kTypeFile:
    case tar::kTypeFileOld:
    case tar::kTypeDirectory:
    case tar::kTypeSymlink:
      return "";
    case tar::kTypeHardLink:
      return "hard link " + quoted(name) + " refused";
    case tar::kTypeCharDevice:
    case tar::kTypeBlockDevice:
      return "device node " + quoted(name) + " refused";
    case tar::kTypeFifo:
      return "named pipe " + quoted(name) + " refused";
    default:
      return "unsupported member type '" + std::string(1, type) + "' for " + quoted(name);
  }
}

}  // namespace

bool parseLeadingMetadata(const std::string& data, PackageInfo* info, std::string* text, size_t* needed,
                          std::string* error) {
  // An empty error together with a false result is the signal to come back with more bytes, so
  // text left from an earlier call has to go first.
  error->clear();
  if (data.size() < tar::kBlockSize) {
    *needed = tar::kBlockSize;
    return false;
  }
  tar::Header header;
  std::string reason;
  if (!tar::decodeHeader(data.data(), &header, &reason)) {
    *error = "not a package (" + reason + ")";
    return false;
  }
  if (header.name != kInfoMember || header.type != tar::kTypeFile) {
    *error = "not a package (no metadata at the start)";
    return false;
  }
  // Tested before the size is added to a block and handed back in *needed, so the caller is not
  // asked to gather an oversized member.
  if (header.size > kMaxMetadataSize) {
    *error = "bad metadata (too long)";
    return false;
  }
  // The padding is not needed for parsing: 700 bytes of metadata ask for 512 + 700 = 1212 bytes,
  // and readMetadata skips the padding afterwards.
  if (data.size() < tar::kBlockSize + header.size) {
    *needed = tar::kBlockSize + size_t(header.size);
    return false;
  }
  *text = data.substr(tar::kBlockSize, size_t(header.size));
  return parseMetadata(*text, info, error);
}

// The last kTrailerSize bytes are held out of the source's digest, because the checksum member
// cannot cover itself.
VrpReader::VrpReader(std::streambuf* in, HashingSource::Mode mode) : source_(in, kTrailerSize, mode) {}

bool VrpReader::fail(const std::string& reason) {
  error_ = reason;
  return false;
}

bool VrpReader::fill(size_t needed) {
  if (left_ >= needed) return true;
  if (eof_) return false;
  size_t size;
  // With nothing left over, the new chunk is used where it lies and nothing is copied.
  if (left_ == 0) {
    const char* chunk = source_.next(&size);
    if (chunk == nullptr) {
      eof_ = true;
      return false;
    }
    view_ = chunk;
    left_ = size;
    if (left_ >= needed) return true;
  }
  // The rest of the view and as many chunks as it takes, one after the other.
  std::vector<char> gathered(view_, view_ + left_);
  // The bytes go into a separate vector because view_ may already point into scratch_; the swap
  // comes once they are copied.
  while (gathered.size() < needed) {
    const char* chunk = source_.next(&size);
    if (chunk == nullptr) {
      // The bytes gathered so far are still published below, so left_ tells a stream that broke
      // off from one that was empty.
      eof_ = true;
      break;
    }
    gathered.insert(gathered.end(), chunk, chunk + size);
  }
  scratch_.swap(gathered);
  view_ = scratch_.data();
  left_ = scratch_.size();
  return left_ >= needed;
}

// The caller must have made sure that count is at most left_; the unsigned subtraction would wrap
// otherwise.
void VrpReader::consume(size_t count) {
  view_ += count;
  left_ -= count;
  offset_ += count;
}

// Walks chunk by chunk and asks fill() for a single byte only when the view is used up, so skipped
// data is not gathered in scratch_. A count of 0 succeeds even at the end of the stream.
bool VrpReader::skip(uint64_t count) {
  while (count > 0) {
    if (left_ == 0 && !fill(1)) return fail("truncated package");
    size_t piece = left_;
    if (piece > count) piece = size_t(count);
    consume(piece);
    count -= piece;
  }
  return true;
}

bool VrpReader::readMetadata(PackageInfo* info, std::string* text) {
  size_t needed = tar::kBlockSize;
  std::string reason;
  // Nothing is consumed between passes, so each one sees the stream from its first byte. With 100
  // bytes of metadata the first pass asks for 512 bytes and the second for 612.
  for (;;) {
    if (!fill(needed)) return fail(offset_ == 0 && left_ == 0 ? "empty input" : "truncated package");
    std::string head(view_, needed);
    if (parseLeadingMetadata(head, info, text, &needed, &reason)) break;
    if (!reason.empty()) return fail(reason);
  }
  // Takes the header and the padded text together: 100 bytes of metadata advance the stream by 512
  // + 512 = 1024, to the next member's header.
  return skip(tar::kBlockSize + tar::paddedSize(text->size()));
}

VrpReader::Next VrpReader::next(Entry* entry) {
  if (dataLeft_ > 0) {
    // Data the caller did not want still counts for the checksum.
    uint64_t left = dataLeft_;
    dataLeft_ = 0;
    if (!skip(tar::paddedSize(left))) return Next::kError;
  }
  tar::Header header;
  std::string records, reason;
  bool havePax = false;
  // Runs at most twice: a pax header leads to a second pass for the member it describes, and a
  // second pax header in a row is refused.
  for (;;) {
    if (!fill(tar::kBlockSize)) {
      fail("truncated package");
      return Next::kError;
    }
    const char* block = view_;
    // The zero blocks that close an archive are consumed inside readTrailer(), so one met here
    // comes before the checksum member.
    if (tar::isZeroBlock(block)) {
      fail("no checksum at the end (truncated or damaged package)");
      return Next::kError;
    }
    if (!tar::decodeHeader(block, &header, &reason)) {
      fail("damaged package (" + reason + ")");
      return Next::kError;
    }
    // The block is not consumed yet because readTrailer() examines it again at view_. After a pax
    // header the name does not count as the trailer, and the member goes through checkEntry() like
    // other entries.
    if (header.name == kSumMember && !havePax) return readTrailer() ? Next::kEnd : Next::kError;
    consume(tar::kBlockSize);
    if (header.type != tar::kTypePaxNext) break;
    if (havePax || header.size > kMaxPaxSize) {
      fail("damaged package (bad pax header)");
      return Next::kError;
    }
    if (!fill(size_t(tar::paddedSize(header.size)))) {
      fail("truncated package");
      return Next::kError;
    }
    // Copied out because the next pass may call fill(), which can move view_ to another buffer.
    records.assign(view_, size_t(header.size));
    consume(size_t(tar::paddedSize(header.size)));
    havePax = true;
  }
  // Applied after the loop because the records override fields of the header that follows them.
  // checkEntry() then judges the final name, link target and size, not the ones in the block.
  if (havePax && !tar::applyPaxRecords(records, &header, &reason)) {
    fail("damaged package (" + reason + ")");
    return Next::kError;
  }
  if (!checkEntry(header, entry)) return Next::kError;
  dataLeft_ = entry->size;
  return Next::kEntry;
}

// Works on a local entry, so *entry and seen_ change only when the checks have passed.
bool VrpReader::checkEntry(const tar::Header& header, Entry* entry) {
  std::string reason = refusedType(header.type, header.name);
  if (!reason.empty()) return fail(reason);
  Entry e;
  e.type = header.type == tar::kTypeDirectory ? Entry::kDirectory
           : header.type == tar::kTypeSymlink ? Entry::kSymlink
                                              : Entry::kFile;
  // Comes before the path comparisons so that they see one spelling: "./etc/passwd" becomes
  // "etc/passwd", and a directory "etc/" becomes "etc".
  if (!canonicalEntryPath(header.name, e.type == Entry::kDirectory, &e.path, &reason)) return fail(reason);
  if (e.path.compare(0, 8, "var/pdb/") == 0) return fail(quoted(e.path) + " is inside the package database");
  // next() sets dataLeft_ to 0 for directories and links, so announced data would be taken for the
  // next header.
  if (e.type != Entry::kFile && header.size != 0)
    return fail("damaged package (size on " + quoted(e.path) + ")");
  if (e.type == Entry::kSymlink) {
    if (!checkLinkTarget(e.path, header.linkName, &reason)) return fail(reason);
    e.target = header.linkName;
  }
  // Keeps the casts to 32 bits below from cutting an id short. The value 0xffffffff is refused
  // too, since chown takes it as "leave the owner unchanged".
  if (header.uid >= 0xffffffffu || header.gid >= 0xffffffffu) return fail("bad owner on " + quoted(e.path));
  e.mode = header.mode & 07777;
  e.uid = uint32_t(header.uid);
  e.gid = uint32_t(header.gid);
  e.mtime = header.mtime;
  e.mtimeNsec = header.mtimeNsec;
  e.size = e.type == Entry::kFile ? header.size : 0;

  if (seen_.count(e.path)) return fail("duplicate entry " + quoted(e.path));
  // For "usr/lib/x" this looks up "usr" and then "usr/lib". A parent the package does not list is
  // accepted; a listed one must be a directory.
  for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
    auto parent = seen_.find(e.path.substr(0, slash));
    if (parent != seen_.end() && parent->second != Entry::kDirectory)
      return fail(quoted(e.path) + " leads through " +
                  (parent->second == Entry::kSymlink ? "a symbolic link" : "a regular file"));
  }
  // The same rule for the opposite order, a file "a" that arrives after "a/b". The search starts
  // at "a/" because "a-b" sorts between "a" and "a/b" and would hide it; the prefix test then
  // rejects a neighbour such as "a0".
  if (e.type != Entry::kDirectory) {
    auto below = seen_.lower_bound(e.path + "/");
    if (below != seen_.end() && below->first.compare(0, e.path.size() + 1, e.path + "/") == 0)
      return fail(quoted(e.path) + " is not a directory but holds " + quoted(below->first));
  }
  seen_.emplace(e.path, e.type);
  *entry = e;
  return true;
}

// The checksum member and the end blocks must be the last bytes of the
// stream: then the source's digest, of all but the last kTrailerSize bytes,
// is the digest of everything before the checksum member.
bool VrpReader::readTrailer() {
  size_t size = sumMemberSize(view_);
  if (size == 0) return fail("damaged package (bad checksum member)");
  consume(tar::kBlockSize);
  if (!fill(tar::kBlockSize)) return fail("truncated package (checksum)");
  if (!parseSumBlock(view_, size, &sum_)) return fail("damaged package (bad checksum member)");
  consume(tar::kBlockSize);
  if (!fill(2 * tar::kBlockSize)) return fail("truncated package (end of archive)");
  if (!tar::isZeroBlock(view_) || !tar::isZeroBlock(view_ + tar::kBlockSize))
    return fail("damaged package (bad end of archive)");
  consume(2 * tar::kBlockSize);
  // Must fail here: besides refusing extra bytes, it drives the source to its end before the
  // digest is asked for.
  if (fill(1)) return fail("damaged package (data after its end)");
  if (sum_.digestHex != source_.digestHex()) return fail("checksum mismatch");
  return true;
}

// Decodes the block only to learn the size, then compares all of it with a freshly built header.
// The digest does not cover this block, so a changed mode, owner or time would otherwise go
// unnoticed. The result 0 is unambiguous because sizes below 72 are refused.
size_t sumMemberSize(const char* header) {
  tar::Header decoded;
  std::string reason;
  if (!tar::decodeHeader(header, &decoded, &reason) || decoded.size < kSumTextSize ||
      decoded.size > tar::kBlockSize)
    return 0;
  char expected[tar::kBlockSize];
  checksumHeader(expected, size_t(decoded.size));
  return memcmp(header, expected, tar::kBlockSize) == 0 ? size_t(decoded.size) : 0;
}

// The size must be at most one block, as sumMemberSize() guarantees, or the subtraction wraps. The
// bytes after the text must be zero, since the digest does not cover them either.
bool parseSumBlock(const char* data, size_t size, PackageSum* sum) {
  std::string reason;
  return memcmp(data + size, kZeros, tar::kBlockSize - size) == 0 &&
         parseSumText(std::string(data, size), sum, &reason);
}

bool readTrailerSum(const std::string& trailer, PackageSum* sum) {
  if (trailer.size() != kTrailerSize) return false;
  size_t size = sumMemberSize(trailer.data());
  // The four blocks lie at 0 (header), 512 (text), 1024 and 1536 (end of archive). The size is
  // tested first because parseSumBlock() relies on its range.
  return size != 0 && parseSumBlock(trailer.data() + tar::kBlockSize, size, sum) &&
         tar::isZeroBlock(trailer.data() + 2 * tar::kBlockSize) && tar::isZeroBlock(trailer.data() + 3 * tar::kBlockSize);
}

// Used by trailerBytes() to write and by sumMemberSize() to check, so a change to a field here
// makes the reader refuse packages written before it.
void checksumHeader(char block[tar::kBlockSize], size_t size) {
  tar::Header header;
  header.name = kSumMember;
  header.mode = 0644;
  header.size = size;
  tar::encodeHeader(header, block);
}

std::string trailerBytes(const std::string& sumText) {
  std::string trailer(kTrailerSize, '\0');
  checksumHeader(&trailer[0], sumText.size());
  // A text of 72 bytes fills offsets 512 to 583 and leaves the rest zero; one longer than a block
  // would run into the end blocks.
  trailer.replace(tar::kBlockSize, sumText.size(), sumText);
  return trailer;
}

// Hashes before writing, so after a short write the digest no longer describes the output and the
// stream cannot be continued. A size of 0 succeeds, which endEntry() needs when no padding is due.
bool VrpWriter::put(const void* data, size_t size) {
  hash_.update(data, size);
  return out_->sputn(static_cast<const char*>(data), std::streamsize(size)) == std::streamsize(size);
}

bool VrpWriter::writeMetadata(const std::string& text) {
  tar::Header header;
  header.name = kInfoMember;
  header.mode = 0644;
  header.size = text.size();
  return beginEntry(header) && writeData(text.data(), text.size()) && endEntry();
}

bool VrpWriter::beginEntry(const tar::Header& header) {
  char block[tar::kBlockSize];
  if (!tar::fitsUstar(header)) {
    std::string records = tar::paxRecordsFor(header);
    std::string base = header.name;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name;
    // "a/b/" gives "b". With 80 characters at most, the pax name has at most 91 and fits the
    // 100-byte name field.
    base = base.substr(base.rfind('/') + 1).substr(0, 80);
    tar::Header pax;
    pax.name = "PaxHeaders/" + base;
    pax.mode = 0644;
    pax.size = records.size();
    pax.type = tar::kTypePaxNext;
    tar::encodeHeader(pax, block);
    if (!put(block, sizeof block) || !put(records.data(), records.size()) ||
        !put(kZeros, size_t(tar::paddedSize(records.size()) - records.size())))
      return false;
  }
  tar::encodeHeader(header, block);
  dataSize_ = 0;
  return put(block, sizeof block);
}

bool VrpWriter::writeData(const void* data, size_t size) {
  // Counts what is really written, not header.size; the two must agree or the reader looks for the
  // next header in the wrong place.
  dataSize_ += size;
  return put(data, size);
}

bool VrpWriter::endEntry() {
  // For 700 bytes of data this is 1024 - 700 = 324; for whole blocks or no data it is 0.
  size_t padding = size_t(tar::paddedSize(dataSize_) - dataSize_);
  dataSize_ = 0;
  return put(kZeros, padding);
}

bool VrpWriter::finish(const SecretKey* signer) {
  // Ends the hash, so finish() is called once, after the last endEntry().
  const std::string digest = hash_.finishHex();
  std::string text = unsignedSumText(digest);
  // A signing failure returns before a byte of the trailer is written.
  if (signer != nullptr && !signedSumText(digest, *signer, &text)) return false;
  // The checksum member itself is outside the hash; it is written straight.
  const std::string trailer = trailerBytes(text);
  // The sync makes an error in flushing buffered bytes count as a failure too.
  return out_->sputn(trailer.data(), std::streamsize(trailer.size())) == std::streamsize(trailer.size()) &&
         out_->pubsync() == 0;
}

}  // namespace vrp
