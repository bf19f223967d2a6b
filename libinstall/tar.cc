// ustar header encoding and decoding, pax extended records.
#include "libinstall/tar.h"

#include <cstring>

namespace tar {
namespace {

// Field offsets and lengths of the ustar header.
struct Field {
  // In bytes, the offset counted from the start of the 512-byte block.
  size_t offset, length;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kLinkName{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kPrefix{345, 155};
// A single byte between the checksum field, which ends at 148 + 8 = 156, and the link name at 157.
constexpr size_t kTypeOffset = 156;

// Largest value of an octal field of `length` bytes (one byte is the NUL).
uint64_t octalMax(size_t length) { return (uint64_t(1) << (3 * (length - 1))) - 1; }

// A string that fills its field has no closing NUL, so the search for one must stop at the field's
// end; a plain strlen would run on into the next field.
std::string readString(const char* block, Field field) {
  const char* start = block + field.offset;
  return std::string(start, strnlen(start, field.length));
}

// Octal number, optionally padded with leading spaces, ended by NUL, space or
// the end of the field. An empty field is 0.
bool readOctal(const char* block, Field field, uint64_t* value) {
  const char* p = block + field.offset;
  const char* end = p + field.length;
  while (p < end && *p == ' ') ++p;
  // Cannot overflow: the longest number field has 12 bytes, so at most 12 octal digits or 36 bits.
  uint64_t result = 0;
  for (; p < end && *p != '\0' && *p != ' '; ++p) {
    // Also refuses the binary number form some tar programs use for large values, whose first byte
    // has the high bit set.
    if (*p < '0' || *p > '7') return false;
    result = result * 8 + uint64_t(*p - '0');
  }
  // After the first terminator only NULs and spaces may follow, so digits after a gap are an error
  // rather than ignored.
  for (; p < end; ++p)
    if (*p != '\0' && *p != ' ') return false;
  *value = result;
  return true;
}

// Fills the whole field with leading zeros and a closing NUL: mode 0644 in 8 bytes becomes
// "0000644" and NUL.
void writeOctal(char* block, Field field, uint64_t value) {
  char* p = block + field.offset;
  size_t digits = field.length - 1;
  // A value too large is written as 0 instead of losing its high digits. For uid, gid, size and
  // mtime the true value travels in a pax record.
  if (value > octalMax(field.length)) value = 0;
  for (size_t i = digits; i > 0; --i, value >>= 3) p[i - 1] = char('0' + (value & 7));
  p[digits] = '\0';
}

// The checksum's own 8 bytes count as spaces, so the result is the same before and after the field
// is filled in. Bytes are added as unsigned, otherwise those above 127 would give another sum
// where char is signed.
unsigned headerChecksum(const char* block) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    bool inField = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    sum += inField ? unsigned(' ') : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// Splits `name` into a ustar prefix and name at a "/"; false when it cannot.
bool splitName(const std::string& name, std::string* prefix, std::string* rest) {
  if (name.size() <= kName.length) {
    prefix->clear();
    *rest = name;
    return true;
  }
  // Takes the first slash that leaves at most 100 bytes behind it. With 150 bytes and slashes at
  // 20 and 60, the first leaves 129, too many; the second leaves 89, so the prefix has 60 bytes.
  // The slash itself is not stored.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    // The slash's position is the length of the prefix, and later slashes only make it longer.
    if (slash > kPrefix.length) break;
    // The second condition passes over a trailing slash, as directories have, which would leave an
    // empty name.
    if (name.size() - slash - 1 <= kName.length && slash + 1 < name.size()) {
      *prefix = name.substr(0, slash);
      *rest = name.substr(slash + 1);
      return true;
    }
  }
  return false;
}

bool parseDecimal(const std::string& text, uint64_t* value) {
  // Nineteen digits always fit in 64 bits, so the loop needs no overflow check. Leading zeros
  // count towards the limit.
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + uint64_t(c - '0');
  }
  *value = result;
  return true;
}

// A pax time: decimal seconds, optionally negative, optionally with a
// fraction of up to nine digits (more are cut).
bool parsePaxTime(const std::string& text, int64_t* seconds, uint32_t* nsec) {
  size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  size_t dot = text.find('.');
  uint64_t whole;
  // Digits are required before the dot: ".5" and "-.5" give an empty text here and fail. Nineteen
  // digits can still exceed the signed range, hence the second check.
  if (!parseDecimal(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), &whole) ||
      whole > uint64_t(INT64_MAX))
    return false;
  uint32_t fraction = 0;
  if (dot != std::string::npos) {
    std::string digits = text.substr(dot + 1);
    if (digits.empty()) return false;
    // Digits past the ninth do not count but must still be digits.
    for (size_t i = 0; i < digits.size(); ++i) {
      if (digits[i] < '0' || digits[i] > '9') return false;
      if (i < 9) fraction = fraction * 10 + uint32_t(digits[i] - '0');
    }
    // Scales a short fraction to nanoseconds: "25" is read as 25 and becomes 250000000.
    for (size_t i = digits.size(); i < 9; ++i) fraction *= 10;
  }
  // nsec always counts forward from seconds, so -0.5 becomes -1 s and 500000000 ns. Without a
  // fraction, as in "-3.0", the seconds are just negated.
  if (start == 1 && fraction > 0) {
    // -1.25 is 1.25 s before the epoch: -2 s plus 0.75 s.
    *seconds = -int64_t(whole) - 1;
    *nsec = 1000000000u - fraction;
  } else {
    *seconds = start == 1 ? -int64_t(whole) : int64_t(whole);
    *nsec = fraction;
  }
  return true;
}

void appendRecord(std::string* out, const std::string& key, const std::string& value) {
  // The length counts the whole record, its own digits included.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  // Starts with one digit and grows until the number counts itself. For uid 3000000 the body is 13
  // bytes; 14 fails because 2 + 13 is 15, and 15 fits, giving "15 uid=3000000" and a newline.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  *out += std::to_string(length) + " " + key + "=" + value + "\n";
}

}  // namespace

bool isZeroBlock(const char* block) {
  for (size_t i = 0; i < kBlockSize; ++i)
    if (block[i] != '\0') return false;
  return true;
}

bool decodeHeader(const char* block, Header* header, std::string* error) {
  // Six bytes take in the NUL after "ustar", so the older GNU form with a space there is refused.
  if (memcmp(block + kMagic.offset, "ustar", 6) != 0 || memcmp(block + kVersion.offset, "00", 2) != 0) {
    *error = "not a ustar header";
    return false;
  }
  uint64_t stored, mode, mtime;
  if (!readOctal(block, kChecksum, &stored) || stored != headerChecksum(block)) {
    *error = "bad header checksum";
    return false;
  }
  // uid, gid and size go straight into the header, so after a failure it may be partly filled and
  // must not be used.
  if (!readOctal(block, kMode, &mode) || !readOctal(block, kUid, &header->uid) ||
      !readOctal(block, kGid, &header->gid) || !readOctal(block, kSize, &header->size) ||
      !readOctal(block, kMtime, &mtime)) {
    *error = "bad number in header";
    return false;
  }
  header->mode = uint32_t(mode);
  header->mtime = int64_t(mtime);
  // ustar holds whole seconds; a fraction can only come from applyPaxRecords afterwards.
  header->mtimeNsec = 0;
  header->type = block[kTypeOffset];
  std::string prefix = readString(block, kPrefix);
  header->name = prefix.empty() ? readString(block, kName) : prefix + "/" + readString(block, kName);
  header->linkName = readString(block, kLinkName);
  return true;
}

// Records apply in order, so the last of several with the same key wins. On failure the earlier
// ones stay applied.
bool applyPaxRecords(const std::string& records, Header* header, std::string* error) {
  size_t pos = 0;
  while (pos < records.size()) {
    size_t space = records.find(' ', pos);
    uint64_t length;
    // The length must reach past the space, or the subtraction below would wrap, and must end on a
    // newline within the records. It is compared with the bytes left, since pos + length could
    // overflow.
    if (space == std::string::npos || !parseDecimal(records.substr(pos, space - pos), &length) ||
        length <= space - pos + 1 || length > records.size() - pos || records[pos + length - 1] != '\n') {
      *error = "malformed pax record";
      return false;
    }
    std::string record = records.substr(space + 1, pos + length - 1 - (space + 1));
    pos += length;
    // Splits at the first "=", so a value may contain more of them.
    size_t equals = record.find('=');
    if (equals == std::string::npos || equals == 0) {
      *error = "malformed pax record";
      return false;
    }
    std::string key = record.substr(0, equals), value = record.substr(equals + 1);
    bool ok = true;
    if (key == "path") {
      header->name = value;
    } else if (key == "linkpath") {
      header->linkName = value;
    } else if (key == "size") {
      ok = parseDecimal(value, &header->size);
    } else if (key == "uid") {
      ok = parseDecimal(value, &header->uid);
    } else if (key == "gid") {
      ok = parseDecimal(value, &header->gid);
    } else if (key == "mtime") {
      ok = parsePaxTime(value, &header->mtime, &header->mtimeNsec);
    }
    if (!ok) {
      *error = "bad pax value for " + key;
      return false;
    }
  }
  return true;
}

// Tests the same limits as paxRecordsFor, and the two must change together. Seven octal digits
// allow uid and gid up to 2097151, eleven allow a size up to 8589934591.
bool fitsUstar(const Header& header) {
  std::string prefix, rest;
  return splitName(header.name, &prefix, &rest) && header.linkName.size() <= kLinkName.length &&
         header.uid <= octalMax(kUid.length) && header.gid <= octalMax(kGid.length) &&
         header.size <= octalMax(kSize.length) && header.mtime >= 0 &&
         uint64_t(header.mtime) <= octalMax(kMtime.length) && header.mtimeNsec == 0;
}

// Empty when every field fits.
std::string paxRecordsFor(const Header& header) {
  std::string records, prefix, rest;
  if (!splitName(header.name, &prefix, &rest)) appendRecord(&records, "path", header.name);
  if (header.linkName.size() > kLinkName.length) appendRecord(&records, "linkpath", header.linkName);
  if (header.uid > octalMax(kUid.length)) appendRecord(&records, "uid", std::to_string(header.uid));
  if (header.gid > octalMax(kGid.length)) appendRecord(&records, "gid", std::to_string(header.gid));
  if (header.size > octalMax(kSize.length)) appendRecord(&records, "size", std::to_string(header.size));
  if (header.mtime < 0 || uint64_t(header.mtime) > octalMax(kMtime.length) || header.mtimeNsec != 0) {
    std::string value = std::to_string(header.mtime);
    if (header.mtimeNsec != 0) {
      // Negative times with a fraction are written as the whole second
      // before plus a positive fraction's complement, as parsePaxTime reads.
      int64_t seconds = header.mtime;
      uint32_t nsec = header.mtimeNsec;
      // Undoes the shift made when reading: -2 s with 750000000 ns becomes -1 and 250000000,
      // written "-1.250000000".
      if (seconds < 0) {
        seconds += 1;
        nsec = 1000000000u - nsec;
      }
      std::string digits = std::to_string(nsec);
      // The sign comes from header.mtime, because seconds may now be 0: -1 s with 500000000 ns is
      // "-0.500000000". Zeros in front keep the fraction at nine digits, so 5000000 ns becomes
      // "005000000".
      value = (header.mtime < 0 ? "-" : "") + std::to_string(seconds < 0 ? -seconds : seconds) + "." +
              std::string(9 - digits.size(), '0') + digits;
    }
    appendRecord(&records, "mtime", value);
  }
  return records;
}

void encodeHeader(const Header& header, char* block) {
  // Fields not set below stay zero, and shorter strings get their closing NUL from here.
  memset(block, 0, kBlockSize);
  std::string prefix, rest;
  // A name that cannot be split leaves prefix empty and keeps its first 100 bytes; the full name
  // is in the pax record.
  if (!splitName(header.name, &prefix, &rest)) rest = header.name.substr(0, kName.length);
  memcpy(block + kName.offset, rest.data(), rest.size());
  memcpy(block + kPrefix.offset, prefix.data(), prefix.size());
  std::string link = header.linkName.substr(0, kLinkName.length);
  memcpy(block + kLinkName.offset, link.data(), link.size());
  writeOctal(block, kMode, header.mode);
  writeOctal(block, kUid, header.uid);
  writeOctal(block, kGid, header.gid);
  writeOctal(block, kSize, header.size);
  writeOctal(block, kMtime, header.mtime < 0 ? 0 : uint64_t(header.mtime));
  block[kTypeOffset] = header.type;
  memcpy(block + kMagic.offset, "ustar", 6);
  memcpy(block + kVersion.offset, "00", 2);
  // Must come after all other fields are written. The largest sum, 512 times 255 or 130560, fits
  // in six octal digits.
  unsigned sum = headerChecksum(block);
  // Six octal digits, NUL, space: the form POSIX tar writes.
  for (int i = 5; i >= 0; --i, sum >>= 3) block[kChecksum.offset + i] = char('0' + (sum & 7));
  block[kChecksum.offset + 6] = '\0';
  block[kChecksum.offset + 7] = ' ';
}

}  // namespace tar
