// The installation protocol session: broadcast rounds, the offer, the files.
#include "netinstall/net_install_client.h"

#include <sys/select.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "posix/io.h"

namespace {

constexpr uint32_t kUsecPerTry = 1000000;
// Tries for the acknowledgement of an offer and for the start request.
constexpr int kShortTries = 5;
// Tries for every file request: a server may pause between files.
constexpr int kFileTries = 30;
// Enough for what one key sends, an escape sequence included.
constexpr size_t kKeyBytes = 16;

// The text of an address in the buffer that the address texts share.
const char* sharedText(const MacAddress& mac) {
  static char text[18];
  snprintf(text, sizeof text, "%s", macText(mac).c_str());
  return text;
}

}  // namespace

NextFile FileReceiver::openNext() {
  fileSize = 0;
  chunkLength = 0;
  chunkPosition = 0;
  if (!retrieve()) return NextFile::kNoAnswer;
  return parseFileHeader(payloadText(reply), fileName, &fileSize) == FileHeaderResult::kUsable
             ? NextFile::kFile
             : NextFile::kListOver;
}

int FileReceiver::read(void* buffer, size_t capacity) {
  if (chunkPosition == chunkLength) {
    if (!retrieve()) return -1;
    // At most maxDataBytes: accept took only a datagram of exactly
    // headerBytes + dataLength bytes, and a receive reads at most 4096.
    chunkLength = readHeader(reply).dataLength;
    chunkPosition = 0;
    if (chunkLength == 0) return 0;
  }
  size_t n = chunkLength - chunkPosition;
  if (n > capacity) n = capacity;
  memcpy(buffer, reply.payload() + chunkPosition, n);
  chunkPosition += uint32_t(n);
  return int(n);
}

bool FileReceiver::retrieve() {
  NetMessage request;
  request.clear();
  sequencer->stamp(request, composeText(request, "RETR"));
  return exchange(*link, *sequencer, request, reply, kUsecPerTry, kFileTries) >= 0;
}

NetInstallClient::NetInstallClient(const char* onlyInterface) : onlyInterface_(onlyInterface) {
  links = enumerateLinks(onlyInterface_);
  linkCount = uint32_t(links.size());
}

const char* NetInstallClient::linkAddressText(uint32_t index) const {
  if (index >= linkCount) return nullptr;
  return sharedText(links[index]->mac);
}

const char* NetInstallClient::serverAddressText() const { return sharedText(sequencer.peerMac); }

bool NetInstallClient::requestsBroadcast() const {
  LinkSocket* link = chosenLink();
  return link != nullptr && link->cardFrames == CardFrames::kBroadcast;
}

LinkSocket* NetInstallClient::chosenLink() const {
  if (chosen < 0 || uint32_t(chosen) >= linkCount) return nullptr;
  return links[size_t(chosen)].get();
}

void NetInstallClient::rebuildLinks() {
  // The receiver names one of the old links; its file is over by now.
  receiver.reset();
  links.clear();
  links = enumerateLinks(onlyInterface_);
  linkCount = uint32_t(links.size());
}

void NetInstallClient::broadcastRound(NetMessage& message, uint16_t length) {
  rounds += 1;
  if (rounds == roundsPerEnumeration) {
    rebuildLinks();
    rounds = 0;
  }
  roundTimeout = {1, 0};
  chosen = -1;
  sequencer.reset();
  sequencer.peerMac = MacAddress{};
  // Every interface sends the round's first message under its own address:
  // seq 1, ack 0, unaddressed.
  for (auto& link : links) {
    link->startSession();
    sequencer.ownMac = link->mac;
    sequencer.stamp(message, length);
    sequencer.reset();
    if (link->send(message, headerBytes + length) < 0) break;
  }
}

bool NetInstallClient::collectReply(NetMessage& reply, const char* tag) {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (auto& link : links) {
      if (link->sock < 0 || link->sock >= FD_SETSIZE) continue;
      FD_SET(link->sock, &readable);
      if (link->sock > highest) highest = link->sock;
    }
    // Linux deducts the time spent from roundTimeout, so all the waits of
    // one round together last at most its second.
    int ready = selectReadable(highest + 1, &readable, &roundTimeout);
    if (ready <= 0) return false;
    for (size_t index = 0; index < links.size(); ++index) {
      LinkSocket& link = *links[index];
      if (link.sock < 0 || link.sock >= FD_SETSIZE || !FD_ISSET(link.sock, &readable)) continue;
      int count;
      while ((count = link.receive(reply)) > 0) {
        // An unaddressed datagram is another installer's broadcast (no
        // server's reply is unaddressed): passed to accept, it would take
        // the round's first number, and the server's offer behind it would
        // be dropped; with many installers starting at once, round after
        // round.
        if (count >= int(headerBytes) && isZero(readHeader(reply).targetMac)) continue;
        sequencer.peerMac = MacAddress{};
        sequencer.ownMac = link.mac;
        if (!sequencer.accept(reply, count)) continue;
        MessageHeader header = readHeader(reply);
        if (header.dataLength == 0 || !hasTag(payloadText(reply), tag)) continue;
        chosen = int32_t(index);
        sequencer.peerMac = header.senderMac;
        return true;
      }
    }
  }
}

void NetInstallClient::requestDrivers(const char* release) {
  utsname system;
  memset(&system, 0, sizeof system);
  if (release == nullptr) {
    uname(&system);
    release = system.release;
  }
  NetMessage request;
  NetMessage reply;
  do {
    request.clear();
    broadcastRound(request, composeDriverRequest(request, release));
  } while (!collectReply(reply, "OFDR"));
}

bool NetInstallClient::fetchDrivers(const char* release) {
  if (linkCount == 0) return false;
  requestDrivers(release);
  return nextFile(nullptr, 0, nullptr) == NextFile::kFile;
}

bool NetInstallClient::discover(const char* identity1, const char* identity2, const char* label,
                                char* offerText, size_t offerCapacity, bool* keep) {
  *keep = false;
  NetMessage request;
  NetMessage reply;
  for (;;) {
    request.clear();
    broadcastRound(request, composeDiscover(request, identity1, identity2, label));
    while (collectReply(reply, "OFFR")) {
      // An offer whose text field does not fit is ignored; the round goes
      // on with the time it has left.
      if (parseOffer(payloadText(reply), offerText, offerCapacity, keep)) return true;
    }
  }
}

bool NetInstallClient::findServer(const char* identity1, const char* identity2,
                                  const char* label, char* offerText, size_t offerCapacity,
                                  bool* keep) {
  if (linkCount == 0) {
    // No interface (a rebuild found none): one silent round of a second,
    // which counts towards the next rebuild, instead of failing at once and
    // letting the caller repeat its message without pause.
    NetMessage idle;
    idle.clear();
    broadcastRound(idle, 0);
    collectReply(idle, "OFFR");
    chosen = -1;
    return false;
  }
  NetMessage request;
  NetMessage reply;
  for (;;) {
    // The identity buffer may also be the place for the offer's text field:
    // the request is composed from it before the offer overwrites it.
    if (!discover(identity1, identity2, label, offerText, offerCapacity, keep)) return false;
    request.clear();
    sequencer.stamp(request, composeText(request, "YACK\n"));
    if (exchange(*chosenLink(), sequencer, request, reply, kUsecPerTry, kShortTries) >= 0) {
      return true;
    }
  }
}

bool NetInstallClient::requestStart() {
  LinkSocket* link = chosenLink();
  if (link == nullptr) return false;
  NetMessage request;
  NetMessage reply;
  request.clear();
  sequencer.stamp(request, composeText(request, "STRT"));
  return exchange(*link, sequencer, request, reply, kUsecPerTry, kShortTries) >= 0;
}

NextFile NetInstallClient::nextFile(char* name, size_t nameCapacity, int32_t* size) {
  receiver.reset();
  LinkSocket* link = chosenLink();
  if (link == nullptr) return NextFile::kNoAnswer;
  receiver = std::make_unique<FileReceiver>(*link, sequencer);
  NextFile next = receiver->openNext();
  if (next != NextFile::kFile) {
    receiver.reset();
    return next;
  }
  if (size != nullptr) *size = receiver->fileSize;
  if (name != nullptr && nameCapacity > 0) {
    size_t length = strnlen(receiver->fileName, nameCapacity - 1);
    memcpy(name, receiver->fileName, length);
    name[length] = '\0';
  }
  return NextFile::kFile;
}

int NetInstallClient::read(void* buffer, size_t capacity) {
  if (!receiver) return -1;
  return receiver->read(buffer, capacity);
}

bool NetInstallClient::waitForTermination() {
  LinkSocket* link = chosenLink();
  if (link == nullptr) return false;
  NetMessage request;
  NetMessage reply;
  request.clear();
  uint16_t length = composeText(request, "WTRM");
  sequencer.stamp(request, length);
  for (;;) {
    link->sendRequest(request, headerBytes + length);
    timeval timeout = {1, 0};
    for (;;) {
      int count = link->receiveOrKey(reply, timeout);
      if (count == -2) {
        // A key sends up to a few bytes at once (an escape sequence).
        char key[kKeyBytes];
        readRetrying(0, key, sizeof key);
        return false;
      }
      if (count == -1 || count == 0) break;
      if (sequencer.accept(reply, count) && hasTag(payloadText(reply), "TERM")) {
        link->requestAnswered(true);
        return true;
      }
    }
    link->requestAnswered(false);
  }
}
