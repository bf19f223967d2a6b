// The 20-byte header, hardware addresses and payload text helpers.
#include "installserver/wire.h"

#include <cstdio>
#include <cstring>

namespace installserver {

namespace {

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: 0x34 0x12
// reads as 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value & 0xff);
  p[1] = static_cast<uint8_t>(value >> 8);
}

// Returns -1 for anything but a hexadecimal digit; parseMac tests for it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isZero(const MacAddress& mac) {
  for (uint8_t byte : mac)
    if (byte != 0) return false;
  return true;
}

std::string macText(const MacAddress& mac) {
  // 17 characters and the closing NUL.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return text;
}

// Pair i starts at i * 3, so pair 1 is at 3 and 4 with its colon at 5. On false, *mac may already
// hold the leading pairs.
bool parseMac(const std::string& text, MacAddress* mac) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    int high = hexDigit(text[i * 3]);
    int low = hexDigit(text[i * 3 + 1]);
    if (high < 0 || low < 0) return false;
    // No colon follows the last pair; index 17 would be past the text.
    if (i < 5 && text[i * 3 + 2] != ':') return false;
    (*mac)[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// *header is written only once both length checks have passed. Bytes 12 and 13 are not looked at.
bool parseHeader(const uint8_t* data, size_t length, Header* header) {
  if (length < headerBytes) return false;
  uint16_t dataLength = get16(data + 14);
  if (length != headerBytes + dataLength) return false;
  std::memcpy(header->senderMac.data(), data, 6);
  std::memcpy(header->targetMac.data(), data + 6, 6);
  header->dataLength = dataLength;
  header->seq = get16(data + 16);
  header->ack = get16(data + 18);
  return true;
}

// header.dataLength is ignored in favour of payloadLength, which must fit 16 bits. The zero fill
// leaves bytes 12 and 13 as 0.
std::vector<uint8_t> composeMessage(const Header& header, const uint8_t* payload,
                                    size_t payloadLength) {
  std::vector<uint8_t> message(headerBytes + payloadLength, 0);
  std::memcpy(message.data(), header.senderMac.data(), 6);
  std::memcpy(message.data() + 6, header.targetMac.data(), 6);
  put16(message.data() + 14, static_cast<uint16_t>(payloadLength));
  put16(message.data() + 16, header.seq);
  put16(message.data() + 18, header.ack);
  // An empty payload may come as a null pointer, which memcpy must not be given.
  if (payloadLength > 0) std::memcpy(message.data() + headerBytes, payload, payloadLength);
  return message;
}

std::vector<uint8_t> composeMessage(const Header& header, const std::string& text) {
  return composeMessage(header, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// `tag` must have at least four characters; whatever follows them in the payload is ignored.
bool hasTag(const uint8_t* payload, size_t length, const char* tag) {
  return length >= 4 && std::memcmp(payload, tag, 4) == 0;
}

std::string payloadText(const uint8_t* payload, size_t length) {
  const void* nul = std::memchr(payload, 0, length);
  size_t end = nul ? static_cast<const uint8_t*>(nul) - payload : length;
  return std::string(reinterpret_cast<const char*>(payload), end);
}

// The limit is tested before each character, so an escape may overrun it: with 80, 79 characters
// plus "\x0a" give 83, then "..." follows. Backslash is escaped too, so that text cannot imitate
// an escape.
std::string printable(const std::string& text, size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace installserver
