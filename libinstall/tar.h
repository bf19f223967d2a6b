// POSIX ustar headers and pax extended records: the container of .vrp
// package files, so that standard tar can list and unpack them. Pure
// functions over 512-byte blocks; the stream reader and writer are in
// vrp_stream.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tar {

constexpr size_t kBlockSize = 512;

// Type flags of the ustar header.
constexpr char kTypeFile = '0';
constexpr char kTypeFileOld = '\0';  // pre-POSIX regular file
constexpr char kTypeHardLink = '1';
constexpr char kTypeSymlink = '2';
constexpr char kTypeCharDevice = '3';
constexpr char kTypeBlockDevice = '4';
constexpr char kTypeDirectory = '5';
constexpr char kTypeFifo = '6';
constexpr char kTypeContiguous = '7';
constexpr char kTypePaxNext = 'x';
constexpr char kTypePaxGlobal = 'g';

// One member as the header describes it, after any pax records for it were
// applied. `name` and `linkName` are exactly as stored (a directory usually
// ends in "/").
struct Header {
  std::string name;
  std::string linkName;
  uint32_t mode = 0;  // the mode field, permission bits and above
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mtimeNsec = 0;
  char type = kTypeFile;
};

// Number of bytes of data blocks (the size rounded up to whole blocks).
inline uint64_t paddedSize(uint64_t size) { return (size + kBlockSize - 1) / kBlockSize * kBlockSize; }

// True when the 512 bytes are all zero (the end-of-archive blocks).
bool isZeroBlock(const char* block);

// Decodes one ustar header block. False, with `*error`, when the block is
// not a ustar header: wrong magic, bad header checksum, or a number field
// that is not octal.
bool decodeHeader(const char* block, Header* header, std::string* error);

// Applies the records of a pax extended header ("%d key=value\n" each) to
// `header`: path, linkpath, size, mtime, uid, gid; other keys are ignored.
// False, with `*error`, on a malformed record or value.
bool applyPaxRecords(const std::string& records, Header* header, std::string* error);

// Whether `header` fits in a plain ustar block (name split into prefix and
// name, octal ranges); when not, the writer puts pax records before it.
bool fitsUstar(const Header& header);
// The pax records for the fields of `header` that do not fit ustar.
std::string paxRecordsFor(const Header& header);

// Encodes `header` into one 512-byte block. Fields that do not fit are cut
// or left zero; callers that need them write paxRecordsFor first. The block
// is deterministic: no user or group names, no device numbers.
void encodeHeader(const Header& header, char* block);

}  // namespace tar
