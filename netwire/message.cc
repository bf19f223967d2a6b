// The header and the hardware addresses of the installation protocol.
#include "netwire/message.h"

#include <cstdio>
#include <cstring>

namespace {

// Fixed byte offsets and two little-endian helpers turn the 20 header bytes into a MessageHeader
// and back, so the layout depends on neither the machine's byte order nor struct padding. The
// NetMessage and vector forms go through the raw-pointer readHeader and writeHeader. Only
// parseHeader tests a length before it reads; readHeader relies on its caller for 20 readable
// bytes.
constexpr size_t kSenderOffset = 0;
constexpr size_t kTargetOffset = 6;
constexpr size_t kLengthOffset = 14;
constexpr size_t kSeqOffset = 16;
constexpr size_t kAckOffset = 18;

uint16_t readLittle16(const uint8_t* at) { return uint16_t(at[0] | (at[1] << 8)); }

void writeLittle16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value & 0xff);
  at[1] = uint8_t(value >> 8);
}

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
  // Six pairs and five colons make 17 characters, plus the terminating zero.
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return text;
}

bool parseMac(const std::string& text, MacAddress* mac) {
  // The exact length keeps every index below in range: the last pair stands at 15 and 16, with no
  // colon after it.
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    int high = hexDigit(text[i * 3]);
    int low = hexDigit(text[i * 3 + 1]);
    if (high < 0 || low < 0) return false;
    if (i < 5 && text[i * 3 + 2] != ':') return false;
    (*mac)[i] = uint8_t(high * 16 + low);
  }
  return true;
}

MessageHeader readHeader(const uint8_t* data) {
  MessageHeader header;
  memcpy(header.senderMac.data(), data + kSenderOffset, 6);
  memcpy(header.targetMac.data(), data + kTargetOffset, 6);
  header.dataLength = readLittle16(data + kLengthOffset);
  header.seq = readLittle16(data + kSeqOffset);
  header.ack = readLittle16(data + kAckOffset);
  return header;
}

void writeHeader(uint8_t* data, const MessageHeader& header) {
  memcpy(data + kSenderOffset, header.senderMac.data(), 6);
  memcpy(data + kTargetOffset, header.targetMac.data(), 6);
  writeLittle16(data + kLengthOffset, header.dataLength);
  writeLittle16(data + kSeqOffset, header.seq);
  writeLittle16(data + kAckOffset, header.ack);
}

bool parseHeader(const uint8_t* data, size_t length, MessageHeader* header) {
  // This test must come first, since the next one reads dataLength from bytes 14 and 15. With
  // dataLength 5, only a datagram of 25 bytes passes; on false `header` is left untouched.
  if (length < headerBytes) return false;
  if (length != headerBytes + readLittle16(data + kLengthOffset)) return false;
  *header = readHeader(data);
  return true;
}

void NetMessage::clear() { memset(bytes, 0, sizeof bytes); }

MessageHeader readHeader(const NetMessage& message) { return readHeader(message.bytes); }

void writeHeader(NetMessage& message, const MessageHeader& header) {
  writeHeader(message.bytes, header);
}

std::vector<uint8_t> composeMessage(const MessageHeader& header, const uint8_t* payload,
                                    size_t payloadLength) {
  // The zero fill supplies the reserved bytes, which writeHeader skips.
  std::vector<uint8_t> message(headerBytes + payloadLength, 0);
  MessageHeader written = header;
  // Set in a copy, so whatever dataLength the caller gave is ignored.
  written.dataLength = uint16_t(payloadLength);
  writeHeader(message.data(), written);
  if (payloadLength > 0) memcpy(message.data() + headerBytes, payload, payloadLength);
  return message;
}

std::vector<uint8_t> composeMessage(const MessageHeader& header, const std::string& text) {
  return composeMessage(header, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
