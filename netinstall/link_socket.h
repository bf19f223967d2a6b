// The machine's network interfaces for the installation protocol: every
// interface with a hardware address is brought up and gets its own UDP
// socket, tied to it, that sends to the limited broadcast address and
// receives on the protocol's port. No IP addressing is used: the peers tell
// each other apart by the hardware addresses inside each message.
//
// Once a server is found, its hardware address is in every request, and
// the requests go to its card alone: the same datagram to 255.255.255.255
// in a frame addressed to that card, through a packet socket (so that any
// server still takes it as it takes a broadcast, while the other machines
// of the segment never see it; with many installers on one segment every
// broadcast request would reach every one of them). When such frames get
// no answer (a server whose card is not the address it speaks with, a
// kernel without packet sockets), the session's requests are broadcast.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "netwire/message.h"

// An interface name as the kernel's interface requests take it, plus a NUL.
constexpr size_t kInterfaceNameSize = 17;

// How the requests of a session reach the server it found.
enum class CardFrames {
  kUntried,    // in frames to the server's card, none answered yet
  kAnswered,   // in frames to the card, which have been answered
  kBroadcast,  // broadcast: frames to the card got no answer, or cannot be sent
};
// Tries in frames to the card that go unanswered, before any was answered,
// after which the session's requests are broadcast.
constexpr int cardTriesBeforeBroadcast = 2;

// One usable interface and its socket. Destroying it closes `sock` when it
// is greater than 0 (descriptor 0 is never closed). Interface flags and
// addresses set by open stay set.
struct LinkSocket {
  MacAddress mac = {};
  int sock = -1;
  sockaddr_in destination = {};
  sockaddr_in lastSource = {};
  // The interface's name, kept for the tools that name the interface they
  // serve on; the protocol itself never looks at it.
  char name[kInterfaceNameSize] = {};
  // The frames to the server's card: a packet socket that receives
  // nothing (-1 when none could be made: requests are then broadcast),
  // the interface's index, MTU and IPv4 address (host order, 0 for none),
  // the IPv4 identification of the last frame, and the session's state.
  int frameSock = -1;
  int interfaceIndex = 0;
  size_t mtu = 0;
  uint32_t ipv4Address = 0;
  uint16_t frameId = 0;
  CardFrames cardFrames = CardFrames::kUntried;
  int unansweredInFrames = 0;
  bool lastInFrames = false;  // the last request went in frames

  LinkSocket() = default;
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // Creates the socket (broadcast allowed, non-blocking, tied to the
  // interface), brings the interface up (with IFF_RUNNING and IFF_PROMISC),
  // gives it the address 0.0.0.0 when it has no IPv4 address, binds any
  // address and `port`, and aims `destination` at 255.255.255.255:`port`;
  // then makes the packet socket for frames to the server's card (without
  // it the requests are broadcast). False when a required step failed; the
  // socket then stays open until this object is destroyed.
  bool open(const char* interfaceName, uint16_t port);

  // One sendto of `count` bytes of the message to `destination`; the
  // system call's result.
  long send(const NetMessage& message, size_t count);
  // A request of the session: addressed (its target is the server's card)
  // and while the session's frames are not given up, in a frame to that
  // card; else, or when the frame cannot be sent or does not fit into the
  // MTU, as send does. `count` when a frame went out, else send's result.
  long sendRequest(const NetMessage& message, size_t count);
  // Whether the last request got its reply: the first answer proves the
  // frames; cardTriesBeforeBroadcast unanswered tries in frames before that
  // turn the session's requests into broadcasts.
  void requestAnswered(bool answered);
  // A new session (a broadcast round): its requests try frames again.
  void startSession();
  // One recvfrom of at most 4096 bytes into the message, the sender's address
  // into `lastSource`. -1 when nothing was read (on this non-blocking socket
  // also when nothing is waiting) or the datagram did not come from
  // installPort, or was longer than 4096 bytes (it is then lost); else the
  // bytes read.
  int receive(NetMessage& message);
  // Waits at most `usec` µs for this socket alone, then receive. -1 when the
  // wait failed (a signal included) or timed out.
  int receiveWithin(NetMessage& message, uint32_t usec);
  // Waits for this socket or for input on descriptor 0, the time spent being
  // deducted from `timeout` (as Linux's select does). A wait interrupted by a
  // signal is repeated. -1 on timeout, -2 when input is waiting (it is not
  // read), 0 when the wait failed, else receive's result.
  int receiveOrKey(NetMessage& message, timeval& timeout);
};

using LinkList = std::vector<std::unique_ptr<LinkSocket>>;

// The first word of a /proc/net/dev line cut at its first ':' (the kernel
// may write the first counter right behind the colon), copied into `name`
// with at most 16 bytes of it. False when the line has no word.
bool interfaceNameOfLine(const char* line, char (&name)[kInterfaceNameSize]);

// Every interface of `devFile` (the lines after its two header lines) that
// has a non-zero hardware address and whose LinkSocket::open succeeds, in the
// file's order; `onlyInterface`, when given, keeps just that one (for the
// host tool, which must not touch the other interfaces of its machine). An
// unreadable file, a query socket that cannot be made or one interface whose
// hardware address cannot be read give an empty list.
LinkList enumerateLinks(const char* onlyInterface = nullptr,
                        const char* devFile = "/proc/net/dev");
