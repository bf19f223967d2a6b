// Payload texts of the installation protocol.
#include "netinstall/protocol.h"

#include <cstdio>
#include <cstring>

namespace {

// The position of the first '\n' at or after `from`, or `length` when none.
size_t findLineEnd(PayloadText payload, size_t from) {
  for (size_t i = from; i < payload.length; ++i) {
    if (payload.text[i] == '\n') return i;
  }
  return payload.length;
}

// atoi's reading of a field (blanks, sign, digits) without its undefined
// overflow: false when the number leaves the 32-bit range.
bool readDecimal(const char* text, size_t length, int32_t* value) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t number = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) number = -number;
  if (number > INT32_MAX || number < INT32_MIN) return false;
  *value = int32_t(number);
  return true;
}

// Appends at most `room` bytes of text to the payload at `used`.
size_t appendCut(NetMessage& message, size_t used, const char* text) {
  size_t room = maxDataBytes - used;
  size_t length = strnlen(text, room);
  memcpy(message.payload() + used, text, length);
  return used + length;
}

}  // namespace

PayloadText payloadText(const NetMessage& message) {
  size_t length = readHeader(message).dataLength;
  if (length > maxDataBytes) length = maxDataBytes;
  const char* text = reinterpret_cast<const char*>(message.payload());
  const void* nul = memchr(text, '\0', length);
  if (nul != nullptr) length = size_t(static_cast<const char*>(nul) - text);
  return {text, length};
}

bool beginsWithTag(PayloadText payload, const char* tag) {
  return payload.length >= 4 && memcmp(payload.text, tag, 4) == 0;
}

bool parseOffer(PayloadText payload, char* field, size_t capacity, bool* keep) {
  size_t first = findLineEnd(payload, 0);
  if (first == payload.length) return false;
  size_t second = findLineEnd(payload, first + 1);
  if (second == payload.length) return false;
  size_t fieldLength = second - first - 1;
  if (capacity == 0 || fieldLength > capacity - 1) return false;
  memcpy(field, payload.text + first + 1, fieldLength);
  field[fieldLength] = '\0';
  *keep = false;
  size_t third = findLineEnd(payload, second + 1);
  if (third < payload.length && third - second - 1 == 4 &&
      memcmp(payload.text + second + 1, "keep", 4) == 0) {
    *keep = true;
  }
  return true;
}

FileHeaderResult parseFileHeader(PayloadText payload, char (&fileName)[kHeaderNameSize],
                                 int32_t* fileSize) {
  fileName[0] = '\0';
  *fileSize = 0;
  if (!beginsWithTag(payload, "FILE")) return FileHeaderResult::kNotAHeader;
  size_t first = findLineEnd(payload, 0);
  size_t second = first < payload.length ? findLineEnd(payload, first + 1) : payload.length;
  size_t third = second < payload.length ? findLineEnd(payload, second + 1) : payload.length;
  if (third == payload.length) return FileHeaderResult::kLinesMissing;
  size_t nameLength = second - first - 1;
  if (nameLength > kHeaderNameSize - 1) nameLength = kHeaderNameSize - 1;
  memcpy(fileName, payload.text + first + 1, nameLength);
  fileName[nameLength] = '\0';
  int32_t size = 0;
  if (!readDecimal(payload.text + second + 1, third - second - 1, &size)) {
    return FileHeaderResult::kBadSize;
  }
  *fileSize = size;
  return size < 0 ? FileHeaderResult::kBadSize : FileHeaderResult::kUsable;
}

bool isAcceptableFileName(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
    if (*c == '/' || *c < 32 || *c == 127) return false;
  }
  return true;
}

uint16_t composeDiscover(NetMessage& message, const char* identity1, const char* identity2,
                         const char* label) {
  // The last byte of the payload stays for the NUL.
  const char* parts[] = {"DSCV", "\n", identity1, "\n", identity2, "\n", label, "\n", "i386", "\n"};
  size_t used = 0;
  for (const char* part : parts) used = appendCut(message, used, part);
  if (used == maxDataBytes) used -= 1;
  message.payload()[used] = '\0';
  return uint16_t(used + 1);
}

uint16_t composeDriverRequest(NetMessage& message, const char* release) {
  size_t used = appendCut(message, 0, "DRVR\n");
  used = appendCut(message, used, release);
  if (used == maxDataBytes) used -= 1;
  message.payload()[used] = '\0';
  return uint16_t(used + 1);
}

uint16_t composeText(NetMessage& message, const char* text) {
  return uint16_t(appendCut(message, 0, text));
}
