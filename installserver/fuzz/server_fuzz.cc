// libFuzzer target for what the installation server reads from outside: its
// configuration text (parseConfig) and the datagrams of the network
// (InstallService::handle). An input whose first byte is even is a
// configuration; an odd one is a run of datagrams against a fixed
// configuration, each record "<mode> <length> <bytes>":
//   mode & 3 == 0: the bytes are the whole datagram, header and all;
//   mode & 3 == 1: a broadcast of the bytes from the card (seq 1, ack 0);
//   mode & 3 == 2: the bytes as the card's next request to the server, with
//                  the following seq and the ack of the last reply it got;
//   mode & 4: the card is a second one; mode & 8: a second passes first;
//   mode & 16: clients that were silent too long are forgotten first.
// Every datagram the server sends must be whole and from the server.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "installserver/config.h"
#include "installserver/service.h"
#include "netwire/message.h"

using namespace installserver;

namespace {

std::string folder;
ServerConfig fixedConfig;
const MacAddress serverMac = {0x02, 0, 0, 0, 0, 0x01};
const MacAddress cards[2] = {{0x52, 0x54, 0, 0, 0, 0x01}, {0x52, 0x54, 0, 0, 0, 0x02}};

void writeFile(const std::string& name, size_t size) {
  std::ofstream(folder + "/" + name, std::ios::binary) << std::string(size, 'p');
}

void checkConfig(const ServerConfig& config) {
  if (config.offerText.size() > maxOfferText) abort();
  auto checkFile = [](const ServedFile& file) {
    if (file.name.empty() || file.name.size() > maxFileName) abort();
  };
  for (const ServedFile& file : config.files) checkFile(file);
  for (const auto& driver : config.drivers) checkFile(driver.second);
  for (const auto& client : config.clients)
    for (const ServedFile& file : client.second.files) checkFile(file);
}

void runDatagrams(const uint8_t* data, size_t size) {
  InstallService service(fixedConfig, serverMac, [](const std::string&) {});
  int64_t now = 1000000;
  uint16_t sent[2] = {0, 0}, received[2] = {0, 0};
  std::vector<Datagram> out;
  while (size >= 2) {
    unsigned mode = data[0];
    size_t length = data[1] < size - 2 ? data[1] : size - 2;
    const uint8_t* bytes = data + 2;
    data += 2 + length;
    size -= 2 + length;
    int card = (mode & 4) ? 1 : 0;
    if (mode & 8) now += 1000000;
    if (mode & 16) service.expire(now);
    Datagram datagram;
    switch (mode & 3) {
      case 0:
        datagram.assign(bytes, bytes + length);
        break;
      case 1:
        sent[card] = 1;
        received[card] = 0;
        datagram = composeMessage(MessageHeader{cards[card], MacAddress{}, 0, 1, 0}, bytes, length);
        break;
      default:
        datagram = composeMessage(MessageHeader{cards[card], serverMac, 0, ++sent[card], received[card]}, bytes, length);
        break;
    }
    out.clear();
    service.handle(now, datagram.data(), datagram.size(), &out);
    for (const Datagram& reply : out) {
      MessageHeader header;
      if (!parseHeader(reply.data(), reply.size(), &header) || reply.size() > maxMessageBytes) abort();
      if (header.senderMac != serverMac) abort();
      for (int i = 0; i < 2; ++i)
        if (header.targetMac == cards[i] || (isZero(header.targetMac) && i == card)) received[i] = header.seq;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/server-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  folder = pattern;
  writeFile("drivers.vrp", 5000);
  writeFile("system.vrp", 9000);
  writeFile("autorun.scr", 100);
  writeFile("empty.scr", 0);
  const std::string text =
      "interface eth0\noffer fuzz server\nkeep no\ndriver 6.1.0-28-686 drivers.vrp\n"
      "driver default drivers.vrp\nfile system.vrp\nfile autorun.scr\nfile empty.scr\n"
      "client 52:54:00:00:00:02\n  keep yes\n  file system.vrp\n";
  std::string error;
  if (!parseConfig(folder + "/server.conf", text, &fixedConfig, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    ServerConfig config;
    std::string error;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (parseConfig(folder + "/server.conf", text, &config, &error))
      checkConfig(config);
    else if (error.empty())
      abort();
    return 0;
  }
  runDatagrams(data + 1, size - 1);
  return 0;
}
