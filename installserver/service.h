// The installation server's request handling: one state per client
// hardware address, the reply to every request, and the replies kept for
// repeated requests. No sockets here: a datagram goes in, the datagrams to
// broadcast in answer come out, so the logic runs the same in unit tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installserver/config.h"
#include "installserver/wire.h"

namespace installserver {

using Datagram = std::vector<uint8_t>;

// Above this many clients a broadcast from a new hardware address is not
// answered until others have finished or been forgotten: each client holds
// a few replies and possibly an open file.
constexpr size_t maxClients = 4096;

class InstallService {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `config` must outlive the service. Log lines name the client first.
  InstallService(const ServerConfig& config, const MacAddress& ownMac, Log log);
  ~InstallService();
  InstallService(const InstallService&) = delete;
  InstallService& operator=(const InstallService&) = delete;

  // One received datagram of `length` bytes, at `nowUsec`. The datagrams
  // to broadcast in answer are appended to *out, in sending order; nothing
  // is appended for a datagram that is not for this server or not valid.
  void handle(int64_t nowUsec, const uint8_t* data, size_t length, std::vector<Datagram>* out);

  // Forgets every client that sent nothing for the configured time.
  void expire(int64_t nowUsec);

  size_t clientCount() const { return clients_.size(); }

 private:
  enum class Phase { drivers, offered, started, done };
  enum class Kind { control, header, chunk, lastChunk, endOfList };
  struct Reply {
    uint32_t seq = 0;
    Kind kind = Kind::control;
    char requestTag[5] = "";  // the request it answers ("" for a broadcast)
    bool retrNext = false;    // the client's next request is surely "RETR"
    Datagram bytes;
  };
  struct Client {
    MacAddress mac{};
    Phase phase = Phase::drivers;
    std::vector<ServedFile> files;
    size_t fileIndex = 0;
    bool headerSent = false;
    int fd = -1;
    int64_t fileSize = 0;
    int64_t offset = 0;
    int64_t fileStartUsec = 0;
    uint32_t nextReplySeq = 1;
    std::deque<Reply> replies;
    int64_t lastHeardUsec = 0;
    bool stalled = false;  // a file could not be read: no further answers
    uint32_t highestRequest = 0;  // seq of the latest request seen
    bool lossSeen = false;        // a request came again: messages get lost
    uint32_t repeats = 0;         // requests that came again, this session
    uint32_t fileRepeats = 0;     // repeats when the current file started
    std::string release;
    ~Client();
  };

  void onDrivers(int64_t now, const Header& header, const std::string& text,
                 std::vector<Datagram>* out);
  void onDiscover(int64_t now, const Header& header, const std::string& text,
                  std::vector<Datagram>* out);
  void onRequest(int64_t now, Client& client, const Header& header, const uint8_t* payload,
                 std::vector<Datagram>* out);
  Client* startSession(int64_t now, const MacAddress& mac, Phase phase,
                       const std::vector<ServedFile>& files, bool* fresh);
  const Reply* replyFor(int64_t now, Client& client, uint32_t seq, const char* tag, bool* made);
  bool makeReply(int64_t now, Client& client, const char* tag, Reply* reply);
  bool nextStreamReply(int64_t now, Client& client, Reply* reply);
  void finishFile(int64_t now, Client& client);
  void send(const Reply& reply, std::vector<Datagram>* out, bool twice = false) const;
  void log(const Client& client, const std::string& text) const;

  const ServerConfig& config_;
  MacAddress ownMac_;
  Log log_;
  std::map<MacAddress, std::unique_ptr<Client>> clients_;
};

}  // namespace installserver
