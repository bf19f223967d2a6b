// The client side of the network installation protocol, one object for a
// whole installation.
//
// Servers are found by broadcast rounds: the same request goes out
// unaddressed on every interface, and the first addressed reply with the
// expected tag chooses its interface and makes its sender the server. From
// then on one request and one reply at a time go over that interface,
// addressed to the server's hardware address. The steps, in the order the
// network flow calls them:
//
//   fetchDrivers   "DRVR" (kernel release) rounds until an "OFDR", then the
//                  driver file's header; read() gives its bytes
//   findServer     "DSCV" rounds (identity, disk label, "i386") until a usable
//                  "OFFR" (text field, optional "keep"), acknowledged with "YACK"
//   requestStart   "STRT"
//   nextFile/read  "RETR" for each header ("FILE", name, size) and each chunk,
//                  an empty chunk ending the file; a reply that is no usable
//                  header ends the list, no reply at all is a failure
//   waitForTermination  "WTRM" once a second until "TERM" or a key
//
// Once a server has answered, the requests go in frames to its card
// alone, and are broadcast for the rest of the session when those frames
// get no answer (see LinkSocket::sendRequest). The searches never give up. Every 60 rounds without an answer the list of
// interfaces is built anew, so that a card whose driver came late takes part.
// Nothing here prints anything.
//
// The host tool netclient (netinstall/netclient.cc, built as
// build/host/netclient) runs one such session on a named interface and
// writes the files it receives into directories: a client for the tests and
// benchmarks of the installation server. See its --help.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "netinstall/link_socket.h"
#include "netinstall/net_message.h"
#include "netinstall/protocol.h"

constexpr int roundsPerEnumeration = 60;

// How the request for the next file's header ended.
enum class NextFile {
  kFile,      // a usable header: the file follows
  kListOver,  // a reply that is not a usable header: the list is over
  kNoAnswer,  // no reply after all the tries: the server stopped answering
};

// The receiving end of one file: its header, then its chunks.
class FileReceiver {
 public:
  FileReceiver(LinkSocket& link, MessageSequencer& sequencer) : link(&link), sequencer(&sequencer) {}

  // Asks for the next file's header (30 tries a second apart): kFile for a
  // usable header with a size of 0 or more, kListOver for a reply that is
  // no usable header, kNoAnswer when no reply came. Silence does not end
  // the list: a server that stopped answering, lost a file or ran out of
  // descriptors must not pass for one whose list is over.
  NextFile openNext();
  // Up to `capacity` bytes of the file into `buffer`: the rest of the chunk
  // in hand, else the next chunk asked for with "RETR". The count, 0 at the
  // end of the file (an empty chunk), -1 when the server stopped answering.
  int read(void* buffer, size_t capacity);
  // One "RETR" and its reply into `reply`; false when no try got one.
  bool retrieve();

  char fileName[kHeaderNameSize] = {};
  int32_t fileSize = 0;
  uint32_t chunkLength = 0;
  uint32_t chunkPosition = 0;
  NetMessage reply = {};
  LinkSocket* link;
  MessageSequencer* sequencer;
};

class NetInstallClient {
 public:
  // Builds the interface list. `onlyInterface` limits it to one interface
  // by name (for host tools; the installer uses every interface).
  explicit NetInstallClient(const char* onlyInterface = nullptr);
  NetInstallClient(const NetInstallClient&) = delete;
  NetInstallClient& operator=(const NetInstallClient&) = delete;

  bool hasLinks() const { return linkCount != 0; }
  // The text of an interface's hardware address ("0A:1B:2C:3D:4E:5F"), or
  // null for an index not below linkCount. The text is written into one
  // buffer that every call of these two shares: each call overwrites the
  // text of the previous one.
  const char* linkAddressText(uint32_t index) const;
  // The text of the server's hardware address, in the same buffer.
  const char* serverAddressText() const;
  // True when this session's requests are broadcast because frames to the
  // server's card got no answer.
  bool requestsBroadcast() const;

  // False at once without interfaces; otherwise waits without limit for a
  // server that offers the driver file, then asks for its header: true when
  // a usable header came. read() then gives the file's bytes. The request
  // names the running kernel's release, or `release` when given (host tools
  // that stand in for an installer of another kernel).
  bool fetchDrivers(const char* release = nullptr);
  // One search for the installation server: broadcast rounds until a usable
  // offer whose text field fits into `offerCapacity` - 1 characters, which
  // is copied into `offerText`; `keep` is its keep flag. Then "YACK" (5 tries):
  // true once acknowledged, a new search when not. False at once without
  // interfaces.
  bool findServer(const char* identity1, const char* identity2, const char* label,
                  char* offerText, size_t offerCapacity, bool* keep);
  // "STRT" (5 tries); true when any reply was accepted.
  bool requestStart();
  // The next file's header: its name cut to `nameCapacity` - 1 characters
  // and its size, when the places are given (kFile). kListOver when the
  // list is over, kNoAnswer when the server stopped answering (also without
  // a chosen interface).
  NextFile nextFile(char* name, size_t nameCapacity, int32_t* size);
  // FileReceiver::read of the current file; -1 when there is none.
  int read(void* buffer, size_t capacity);
  // The full name from the current file's header (up to 79 characters), or
  // "" when there is none. The flow's names come through nextFile.
  const char* currentFileName() const { return receiver ? receiver->fileName : ""; }
  // "WTRM" once a second on the chosen interface until "TERM" comes (true)
  // or input waits on descriptor 0 (false). The input that ended the wait
  // is read (one read of what is waiting, as a key sends it), so that no
  // later wait for a key takes the same key again.
  bool waitForTermination();

  uint32_t linkCount = 0;
  LinkList links;
  int32_t chosen = -1;
  MessageSequencer sequencer;
  std::unique_ptr<FileReceiver> receiver;
  int32_t rounds = 0;
  timeval roundTimeout = {0, 0};

 private:
  void rebuildLinks();
  void broadcastRound(NetMessage& message, uint16_t length);
  bool collectReply(NetMessage& reply, const char* tag);
  void requestDrivers(const char* release);
  bool discover(const char* identity1, const char* identity2, const char* label,
                char* offerText, size_t offerCapacity, bool* keep);
  LinkSocket* chosenLink() const;

  const char* onlyInterface_;
};
