// The payload texts of the installation protocol.
#include "netwire/payload.h"

#include <cstdio>
#include <cstring>

namespace {

// The position of the first '\n' at or after `from`, or the text's length
// when none.
size_t findLineEnd(std::string_view text, size_t from) {
  // A `from` equal to the text's length is allowed: find gives npos there, so callers may start
  // right behind a final '\n'.
  size_t end = text.find('\n', from);
  return end == std::string_view::npos ? text.size() : end;
}

// atoi's reading of a field (blanks, sign, digits) without its undefined
// overflow: false when the number leaves the 32-bit range.
bool readDecimal(std::string_view text, int32_t* value) {
  // The blanks skipped are the space and the range '\t' to '\r', as isspace has them in the C
  // locale, but independent of the locale set.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t number = 0;
  // Reading stops at the first other character and ignores what follows, so "17 bytes" gives 17
  // and a field without digits gives 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
    // The bound is one above INT32_MAX because the sign is applied later: 2147483648 must pass
    // here to become -2147483648. Leaving at once also keeps `number` far below the 64-bit limit,
    // however many digits follow.
    if (number > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) number = -number;
  if (number > INT32_MAX || number < INT32_MIN) return false;
  *value = int32_t(number);
  return true;
}

// Appends at most the room left of text to the payload at `used`.
size_t appendCut(NetMessage& message, size_t used, const char* text) {
  // `used` must not exceed maxDataBytes, or the subtraction wraps. Chained calls keep to that,
  // since each adds at most the room left.
  size_t room = maxDataBytes - used;
  size_t length = strnlen(text, room);
  memcpy(message.payload() + used, text, length);
  return used + length;
}

// Ends the payload at `used` with a NUL (the last byte stays for it) and
// returns the length counting the NUL.
uint16_t endWithNul(NetMessage& message, size_t used) {
  // A full payload gives up its last text byte for the NUL, and the length returned is then
  // exactly maxDataBytes.
  if (used == maxDataBytes) used -= 1;
  message.payload()[used] = '\0';
  return uint16_t(used + 1);
}

}  // namespace

std::string_view payloadText(const uint8_t* payload, size_t length) {
  const char* text = reinterpret_cast<const char*>(payload);
  const void* nul = memchr(text, '\0', length);
  if (nul != nullptr) length = size_t(static_cast<const char*>(nul) - text);
  // The view points into the payload and copies nothing, so it must not outlive the buffer or be
  // read after the buffer is refilled.
  return std::string_view(text, length);
}

std::string_view payloadText(const NetMessage& message) {
  size_t length = readHeader(message).dataLength;
  // The length is the header's claim and may exceed the buffer; it is cut before memchr searches
  // that far.
  if (length > maxDataBytes) length = maxDataBytes;
  return payloadText(message.payload(), length);
}

bool hasTag(std::string_view payload, const char* tag) {
  return payload.size() >= 4 && memcmp(payload.data(), tag, 4) == 0;
}

std::string lineOf(std::string_view text, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
  size_t end = text.find('\n', start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                      : end - start));
}

std::string printable(std::string_view text, size_t limit) {
  std::string out;
  // The unsigned type matters: as a negative char, 0xE9 would be formatted as FFFFFFE9 and cut to
  // the wrong digits.
  for (unsigned char c : text) {
    // The limit counts characters written, not read, and is tested between bytes, so an escape is
    // never split and may run up to three characters past it.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

bool parseOffer(std::string_view payload, char* field, size_t capacity, bool* keep) {
  size_t first = findLineEnd(payload, 0);
  // A line end at the text's length means there was none; the same test serves for the second
  // line. The first line's content is not looked at here, so the tag is for the caller to test.
  if (first == payload.size()) return false;
  size_t second = findLineEnd(payload, first + 1);
  if (second == payload.size()) return false;
  size_t fieldLength = second - first - 1;
  // Zero is tested first because `capacity - 1` would wrap. "abc" needs a capacity of 4: with 3 it
  // is refused, as 3 > 2.
  if (capacity == 0 || fieldLength > capacity - 1) return false;
  // Every refusal lies above this line, so an ignored offer leaves both `field` and `keep`
  // untouched.
  memcpy(field, payload.data() + first + 1, fieldLength);
  field[fieldLength] = '\0';
  *keep = false;
  size_t third = findLineEnd(payload, second + 1);
  if (third < payload.size() && payload.substr(second + 1, third - second - 1) == "keep") *keep = true;
  return true;
}

std::string offerText(const std::string& text, bool keep) {
  return "OFFR\n" + text + "\n" + (keep ? "keep\n" : "");
}

std::string driverOfferText(const std::string& name) { return "OFDR\n" + name + "\n"; }

FileHeaderResult parseFileHeader(std::string_view payload, char (&fileName)[kHeaderNameSize],
                                 int32_t* fileSize) {
  // Both outputs are set before the first return, so the early results leave an empty name and
  // size 0.
  fileName[0] = '\0';
  *fileSize = 0;
  if (!hasTag(payload, "FILE")) return FileHeaderResult::kNotAHeader;
  size_t first = findLineEnd(payload, 0);
  // A missing line end is passed on as payload.size(), so the one test of `third` covers all
  // three.
  size_t second = first < payload.size() ? findLineEnd(payload, first + 1) : payload.size();
  size_t third = second < payload.size() ? findLineEnd(payload, second + 1) : payload.size();
  if (third == payload.size()) return FileHeaderResult::kLinesMissing;
  size_t nameLength = second - first - 1;
  // A name that is too long is cut, not refused as parseOffer does with its field.
  if (nameLength > kHeaderNameSize - 1) nameLength = kHeaderNameSize - 1;
  memcpy(fileName, payload.data() + first + 1, nameLength);
  fileName[nameLength] = '\0';
  int32_t size = 0;
  // The name is already stored here, so kBadSize still comes with the name of the file.
  if (!readDecimal(payload.substr(second + 1, third - second - 1), &size)) {
    return FileHeaderResult::kBadSize;
  }
  *fileSize = size;
  return size < 0 ? FileHeaderResult::kBadSize : FileHeaderResult::kUsable;
}

std::string fileHeaderText(const std::string& name, int64_t size) {
  return "FILE\n" + name + "\n" + std::to_string(size) + "\n";
}

uint16_t composeDiscover(NetMessage& message, const char* identity1, const char* identity2,
                         const char* label) {
  const char* parts[] = {"DSCV", "\n", identity1, "\n", identity2, "\n", label, "\n", "i386", "\n"};
  size_t used = 0;
  // Once the payload is full, the remaining parts append nothing, so a long identity costs the
  // fields behind it.
  for (const char* part : parts) used = appendCut(message, used, part);
  return endWithNul(message, used);
}

uint16_t composeDriverRequest(NetMessage& message, const char* release) {
  size_t used = appendCut(message, 0, "DRVR\n");
  used = appendCut(message, used, release);
  return endWithNul(message, used);
}

uint16_t composeText(NetMessage& message, const char* text) {
  return uint16_t(appendCut(message, 0, text));
}
