// libFuzzer target for what the network installation client reads from the
// link: a received datagram through the sequencer's acceptance tests and the
// payload parsers ("OFFR" offers, "FILE" headers, the file names they
// carry), and the lines of /proc/net/dev. The first input byte sets the
// sequencer's state (no peer yet, or a peer and counters); the rest is the
// datagram, and also read as /proc/net/dev lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netinstall/link_socket.h"
#include "netinstall/net_message.h"
#include "netinstall/protocol.h"

namespace {

const MacAddress ownMac = {{0x52, 0x54, 0, 0, 0, 0x01}};
const MacAddress peerMac = {{0x02, 0, 0, 0, 0, 0x01}};

void checkPayload(const NetMessage& message) {
  std::string_view text = payloadText(message);
  if (text.size() > maxDataBytes || memchr(text.data(), '\0', text.size()) != nullptr) abort();
  char field[512];
  bool keep = false;
  if (parseOffer(text, field, sizeof field, &keep) && memchr(field, '\0', sizeof field) == nullptr) abort();
  char name[kHeaderNameSize];
  int32_t size = -1;
  FileHeaderResult result = parseFileHeader(text, name, &size);
  if (memchr(name, '\0', sizeof name) == nullptr) abort();
  if (result == FileHeaderResult::kUsable && size < 0) abort();
  if (isAcceptableFileName(name) &&
      (strchr(name, '/') != nullptr || strcmp(name, "..") == 0 || strcmp(name, ".") == 0 || name[0] == '\0'))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  MessageSequencer sequencer;
  sequencer.ownMac = ownMac;
  if (data[0] & 1) {
    sequencer.peerMac = peerMac;
    sequencer.sent = data[0] >> 1;
    sequencer.received = data[0] >> 2;
  }
  ++data;
  --size;
  NetMessage message;
  message.clear();
  size_t count = size < maxMessageBytes ? size : maxMessageBytes;
  memcpy(message.bytes, data, count);
  uint32_t received = sequencer.received;
  bool accepted = sequencer.accept(message, int(count));
  if (accepted) {
    MessageHeader header = readHeader(message);
    if (headerBytes + header.dataLength > count || header.seq != uint16_t(received + 1)) abort();
    checkPayload(message);
  } else if (sequencer.received != received) {
    abort();  // a refused datagram leaves the counters alone
  }

  // The same bytes as the lines of /proc/net/dev.
  char line[512];
  for (size_t at = 0; at < size;) {
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, '\n', size - at));
    size_t length = (end ? size_t(end - data) : size) - at;
    size_t kept = length < sizeof line - 1 ? length : sizeof line - 1;
    memcpy(line, data + at, kept);
    line[kept] = '\0';
    char name[kInterfaceNameSize];
    if (interfaceNameOfLine(line, name) && memchr(name, '\0', sizeof name) == nullptr) abort();
    at += length + 1;
  }
  return 0;
}
