// Interfaces, their sockets, and one datagram in or out.
#include "netinstall/link_socket.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netinstall/net_message.h"
#include "netwire/frames.h"
#include "posix/io.h"

namespace {

// The kernel's interface names are at most 16 bytes with their NUL.
constexpr size_t kIfNameBytes = 16;
// Raw IPv4 socket of an unassigned protocol number: it serves only for the
// hardware-address request and never sees a packet.
constexpr int kQueryProtocol = 250;
constexpr short kUpFlags = IFF_UP | IFF_RUNNING | IFF_PROMISC;  // 0x141
constexpr int kLineSize = 256;

// A zeroed request record with the name copied in (at most 16 bytes).
ifreq requestFor(const char* name) {
  ifreq request;
  memset(&request, 0, sizeof request);
  memcpy(request.ifr_name, name, strnlen(name, kIfNameBytes));
  return request;
}

bool isFdWatchable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

// fgets into the line buffer, with the rest of a longer line thrown away:
// the counters of a busy interface can make its line longer than the
// buffer, and the tail read as a line of its own would be taken for an
// interface whose address cannot be read, which fails the whole list.
bool readWholeLine(char* line, int size, FILE* file) {
  if (fgets(line, size, file) == nullptr) return false;
  if (strchr(line, '\n') == nullptr) {
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

}  // namespace

LinkSocket::~LinkSocket() {
  if (sock > 0) close(sock);
  if (frameSock > 0) close(frameSock);
}

namespace {

// On a segment where many install at once, every installer's broadcasts
// (its searches, and its requests when they cannot go to the server's card)
// and every reply broadcast to another would reach each socket and wake
// each wait. None of them is for this installer: the server's replies are
// always addressed to it, and what is addressed to another card or to no
// card is of no use here. A socket filter keeps only datagrams addressed
// to this card, in the kernel (it sees the datagram from its 8-byte UDP
// header on, so the target address is at bytes 14 to 19; a datagram too
// short to hold one is dropped too). Without the filter the same
// datagrams are dropped on receipt, at a cost.
void keepOnlyOurs(int sock, const MacAddress& own) {
  const uint8_t* b = own.data();
  uint32_t high = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  uint32_t low = uint32_t(b[4]) << 8 | b[5];
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 14),          // target bytes 0-3
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 2),  // ours so far?
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 18),          // target bytes 4-5
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 1, 0),   // ours: take; else drop
      BPF_STMT(BPF_RET | BPF_K, 0),                    // drop
      BPF_STMT(BPF_RET | BPF_K, 0xffff),               // take
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

// The packet socket for frames to the server's card, with what the frames
// need of the interface: its index, its MTU and its IPv4 address (the
// kernel's source address of a broadcast from it, 0 when it has none).
// Protocol 0: it sends only and never takes in a copy of what arrives. -1
// when any of it fails.
int openFrameSocket(int sock, const char* interfaceName, int* index, size_t* mtu,
                    uint32_t* address) {
  ifreq request = requestFor(interfaceName);
  if (ioctl(sock, SIOCGIFINDEX, &request) != 0) return -1;
  *index = request.ifr_ifindex;
  request = requestFor(interfaceName);
  if (ioctl(sock, SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) return -1;
  *mtu = size_t(request.ifr_mtu);
  // 0.0.0.0 given to an interface without an address leaves it none.
  request = requestFor(interfaceName);
  *address = 0;
  if (ioctl(sock, SIOCGIFADDR, &request) == 0) {
    sockaddr_in own;
    memcpy(&own, &request.ifr_addr, sizeof own);
    *address = ntohl(own.sin_addr.s_addr);
  }
  return socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace

bool LinkSocket::open(const char* interfaceName, uint16_t port) {
  snprintf(name, sizeof name, "%s", interfaceName);
  sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return false;
  int one = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return false;
  fcntl(sock, F_SETFL, O_NONBLOCK);
  // The option takes the name with its NUL; without the tie every socket
  // would receive the broadcasts of every interface.
  if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, interfaceName,
                 socklen_t(strlen(interfaceName) + 1)) != 0) {
    return false;
  }
  ifreq request = requestFor(interfaceName);
  if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = short(request.ifr_flags | kUpFlags);
  if (ioctl(sock, SIOCSIFFLAGS, &request) != 0) return false;
  request = requestFor(interfaceName);
  if (ioctl(sock, SIOCGIFADDR, &request) != 0) {
    // The kernel takes a limited broadcast only on an interface that has
    // its IPv4 state; the address 0.0.0.0 gives it that and nothing else.
    request = requestFor(interfaceName);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    memcpy(&request.ifr_addr, &any, sizeof any);
    if (ioctl(sock, SIOCSIFADDR, &request) != 0) return false;
  }
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  if (!isZero(mac)) keepOnlyOurs(sock, mac);
  destination = {};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  destination.sin_port = htons(port);
  frameSock = openFrameSocket(sock, interfaceName, &interfaceIndex, &mtu, &ipv4Address);
  return true;
}

long LinkSocket::sendRequest(const NetMessage& message, size_t count) {
  lastInFrames = false;
  MessageHeader header = readHeader(message);
  if (frameSock < 0 || cardFrames == CardFrames::kBroadcast || isZero(header.targetMac) ||
      count > sizeof message.bytes) {
    return send(message, count);
  }
  uint8_t packet[ipv4HeaderBytes + udpHeaderBytes + sizeof message.bytes];
  size_t room = mtu < sizeof packet ? mtu : sizeof packet;
  size_t length = ipv4Packet(message.bytes, count, ipv4Address, ++frameId, packet, room);
  if (length == 0) return send(message, count);
  sockaddr_ll to;
  memset(&to, 0, sizeof to);
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = interfaceIndex;
  to.sll_halen = 6;
  memcpy(to.sll_addr, header.targetMac.data(), 6);
  if (sendto(frameSock, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      ssize_t(length)) {
    // The frame path does not work here; the broadcast still does.
    cardFrames = CardFrames::kBroadcast;
    return send(message, count);
  }
  lastInFrames = true;
  return long(count);
}

void LinkSocket::requestAnswered(bool answered) {
  if (!lastInFrames || cardFrames != CardFrames::kUntried) return;
  if (answered) {
    cardFrames = CardFrames::kAnswered;
  } else if (++unansweredInFrames >= cardTriesBeforeBroadcast) {
    cardFrames = CardFrames::kBroadcast;
  }
}

void LinkSocket::startSession() {
  cardFrames = CardFrames::kUntried;
  unansweredInFrames = 0;
  lastInFrames = false;
}

long LinkSocket::send(const NetMessage& message, size_t count) {
  if (count > sizeof message.bytes) return -1;
  return sendto(sock, message.bytes, count, 0, reinterpret_cast<const sockaddr*>(&destination),
                sizeof destination);
}

int LinkSocket::receive(NetMessage& message) {
  socklen_t length = sizeof lastSource;
  // MSG_TRUNC makes the count the datagram's real length. A longer datagram
  // than the buffer is dropped rather than cut: cut at 4096 bytes behind a
  // header that claims exactly that much, it would pass for a whole chunk
  // and put a wrong piece into a file.
  ssize_t n = recvfrom(sock, message.bytes, sizeof message.bytes, MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&lastSource), &length);
  if (n < 0 || size_t(n) > sizeof message.bytes) return -1;
  if (lastSource.sin_port != destination.sin_port) return -1;
  return int(n);
}

int LinkSocket::receiveWithin(NetMessage& message, uint32_t usec) {
  if (!isFdWatchable(sock)) return -1;
  // The server sends ahead, so a reply is often waiting already: it is
  // read without a wait (one system call instead of two).
  errno = 0;
  int count = receive(message);
  if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return count;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock, &readable);
  timeval timeout = {time_t(usec / 1000000), suseconds_t(usec % 1000000)};
  if (select(sock + 1, &readable, nullptr, nullptr, &timeout) <= 0) return -1;
  return receive(message);
}

int LinkSocket::receiveOrKey(NetMessage& message, timeval& timeout) {
  if (!isFdWatchable(sock)) return 0;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock, &readable);
  FD_SET(0, &readable);
  int ready = selectReadable(sock + 1, &readable, &timeout);
  if (ready < 0) return 0;
  if (ready == 0) return -1;
  if (FD_ISSET(0, &readable)) return -2;
  return receive(message);
}

bool interfaceNameOfLine(const char* line, char (&name)[kInterfaceNameSize]) {
  memset(name, 0, sizeof name);
  while (*line == ' ' || *line == '\t') ++line;
  size_t length = strcspn(line, " \t\n:");
  if (length == 0) return false;
  memcpy(name, line, length < kIfNameBytes ? length : kIfNameBytes);
  return true;
}

LinkList enumerateLinks(const char* onlyInterface, const char* devFile) {
  LinkList links;
  FILE* file = fopen(devFile, "r");
  if (file == nullptr) return links;
  int query = socket(AF_INET, SOCK_RAW, kQueryProtocol);
  if (query < 0) {
    fclose(file);
    return links;
  }
  char line[kLineSize];
  for (int skip = 0; skip < 2 && readWholeLine(line, sizeof line, file); ++skip) {
  }
  bool failed = false;
  while (!failed && readWholeLine(line, sizeof line, file)) {
    char name[kInterfaceNameSize];
    if (!interfaceNameOfLine(line, name)) continue;
    ifreq request = requestFor(name);
    if (ioctl(query, SIOCGIFHWADDR, &request) != 0) {
      failed = true;
      break;
    }
    auto link = std::make_unique<LinkSocket>();
    memcpy(link->mac.data(), request.ifr_hwaddr.sa_data, link->mac.size());
    if (isZero(link->mac)) continue;
    if (onlyInterface != nullptr && strcmp(name, onlyInterface) != 0) continue;
    if (link->open(name, installPort)) links.push_back(std::move(link));
  }
  close(query);
  fclose(file);
  if (failed) links.clear();
  return links;
}
