// The installation server's request handling: one state per client
// hardware address, the reply to every request, and the replies kept for
// repeated requests. No sockets here: a datagram goes in, the datagrams to
// broadcast in answer come out, so the logic runs the same in unit tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installserver/config.h"
#include "installserver/session_events.h"
#include "netwire/message.h"
#include "netwire/payload.h"

namespace installserver {

using Datagram = std::vector<uint8_t>;

// At most this many clients are known at once. When the table is full, a
// broadcast from a new hardware address makes room by forgetting, longest
// silent first, a client that never asked anything after the broadcast
// (what forged addresses do), else one that finished, else one silent for
// idleBeforeEviction; when every client is busier than that, the newcomer
// is not answered. Both are logged.
constexpr size_t maxClients = 4096;
constexpr int64_t idleBeforeEvictionUsec = 60 * 1000000LL;
// The status record hears of a client's requests and of its progress in
// a file at most this often (of its first request at once, and of what
// is left untold at the next expiry): it is shown once a second, and
// every thread telling it of every chunk would queue on its one lock.
constexpr int64_t statusEveryUsec = 100 * 1000;
// A request that comes again (its reply was lost) is answered at most once
// in this time per client: the installer repeats a request after a second,
// and a flood of copies must not draw a flood of replies.
constexpr int64_t repeatAnswerGapUsec = 250000;
// After a request came again (its reply, or it, was lost), the client's
// new replies go twice and the ones sent ahead go again with each request,
// for this long: on a lossy link that spares it a second's wait per loss,
// while on a congested one a loss now and then must not multiply the
// traffic for the rest of the session.
constexpr int64_t lossMemoryUsec = 2 * 1000000LL;
// With `unicast-frames auto`, a client whose request comes this many times
// in a row gets its replies broadcast from then on: frames to its card do
// not seem to reach it, unless it has acknowledged a reply sent in them
// (then what comes again is loss, which broadcasts would only spread over
// the segment). A broadcast that comes again is answered by broadcast that
// once.
constexpr int copiesBeforeBroadcast = 3;

// What became of one datagram, for the socket loop's account of what it
// could not use.
enum class Verdict {
  handled,        // a request or broadcast for this server (answered or not)
  notForUs,       // another peer's conversation, or our own broadcast
  malformed,      // not a message of the protocol
  unknownClient,  // addressed to us from a client that is not known (now)
  unknownTag,     // addressed to us by a known client, but no request we know
};

// The places of a client table that several services share, each knowing
// its own clients (the server splits them between services by hardware
// address, so that different installers are served at once): at most
// `capacity` clients in all, and what a full table did, counted for all
// of them and logged by whichever service expires its clients first.
class ClientRoom {
 public:
  ClientRoom() : ClientRoom(maxClients) {}
  explicit ClientRoom(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  ClientRoom(const ClientRoom&) = delete;
  ClientRoom& operator=(const ClientRoom&) = delete;

  // Takes a place; false when all are taken.
  bool take() {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used >= capacity_) return false;
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    return true;
  }
  void give() { used_.fetch_sub(1, std::memory_order_relaxed); }

  void evictedQuietly() { evictedQuietly_.fetch_add(1, std::memory_order_relaxed); }
  void turnedAway() { turnedAway_.fetch_add(1, std::memory_order_relaxed); }
  // Logs what a full table did since the last call.
  void report(const std::function<void(const std::string&)>& log);

 private:
  const size_t capacity_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> evictedQuietly_{0};
  std::atomic<size_t> turnedAway_{0};
};

class InstallService {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `config` must outlive the service, and `events`, when given. Log lines
  // name the client first; `events` hears of every step of every session.
  // `room`: the client table's places when several services share the
  // work (none: a table of maxClients of its own).
  InstallService(const ServerConfig& config, const MacAddress& ownMac, Log log,
                 SessionEvents* events = nullptr, ClientRoom* room = nullptr);
  ~InstallService();
  InstallService(const InstallService&) = delete;
  InstallService& operator=(const InstallService&) = delete;

  // One received datagram of `length` bytes, at `nowUsec`. The datagrams
  // to send in answer are appended to *out, in sending order; nothing is
  // appended for a datagram that is not for this server or not valid.
  // *broadcast, when given, says whether they go out as broadcasts (the
  // configured mode, or the client was switched to them) rather than in
  // frames to the client's card.
  Verdict handle(int64_t nowUsec, const uint8_t* data, size_t length, std::vector<Datagram>* out,
                 bool* broadcast = nullptr);
  // The same, with the datagrams to send left where the service keeps
  // them: *out points at them (a datagram sent twice, twice), valid until
  // the next call of handle or expire. The server sends them from there.
  Verdict handle(int64_t nowUsec, const uint8_t* data, size_t length,
                 std::vector<const Datagram*>* out, bool* broadcast = nullptr);

  // Forgets every client that sent nothing for the configured time, and
  // logs what a full table did since the last call.
  void expire(int64_t nowUsec);

  size_t clientCount() const { return clients_.size(); }

 private:
  enum class Phase { drivers, offered, started, done };
  // Which clients go first when the table is full: the order of eviction.
  enum Standing { unconfirmed, finished, active, standings };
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
    int64_t fileSize = 0;
    int64_t offset = 0;
    int64_t fileStartUsec = 0;
    uint32_t nextReplySeq = 1;
    std::deque<Reply> replies;
    int64_t lastHeardUsec = 0;
    bool stalled = false;  // a file could not be read: no further answers
    uint32_t highestRequest = 0;  // seq of the latest request seen
    int64_t lossUsec = -1;        // when a request last came again (-1: never)
    uint32_t repeats = 0;         // requests that came again, this session
    uint32_t fileRepeats = 0;     // repeats when the current file started
    int64_t lastRepeatAnswerUsec = 0;  // when a repeat was last answered
    // What the status record was last told, and when: that a request came,
    // and how far the current file has been sent (progressUsec: when the
    // latest chunk went).
    int64_t heardToldUsec = -1;  // -1: not yet this session
    int64_t progressTold = 0;
    int64_t progressToldUsec = 0;
    int64_t progressUsec = 0;
    // Kept across the client's sessions: how its replies travel, and how
    // many times in a row its last request or broadcast came.
    bool broadcastReplies = false;
    int copiesInARow = 0;
    // It acknowledged a reply sent in frames to its card: they reach it,
    // and its requests that come again are loss, not a card frames miss.
    bool framesReach = false;
    std::string release;
    Standing standing = unconfirmed;
    std::list<MacAddress>::iterator place;  // in order_[standing]
  };

  Verdict take(int64_t now, const uint8_t* data, size_t length, std::vector<const Datagram*>* out);
  void onDrivers(int64_t now, const MessageHeader& header, const std::string& text,
                 std::vector<const Datagram*>* out);
  void onDiscover(int64_t now, const MessageHeader& header, const std::string& text,
                  std::vector<const Datagram*>* out);
  Verdict onRequest(int64_t now, Client& client, const MessageHeader& header,
                    const uint8_t* payload, std::vector<const Datagram*>* out);
  Client* startSession(int64_t now, const MacAddress& mac, Phase phase,
                       const std::vector<ServedFile>& files, bool* fresh);
  const Reply* replyFor(int64_t now, Client& client, uint32_t seq, const char* tag, bool* made);
  bool makeReply(int64_t now, Client& client, const char* tag, Reply* reply);
  bool nextStreamReply(int64_t now, Client& client, Reply* reply);
  void finishFile(int64_t now, Client& client);
  // Appends the reply to `out`, the datagrams the socket loop sends next:
  // replyCopies copies, twice as many when `twice`.
  void queueCopies(const Reply& reply, std::vector<const Datagram*>* out, bool twice = false) const;
  void log(const Client& client, const std::string& text) const;
  void heard(int64_t now, Client& client);
  void tellProgress(Client& client);
  void cameAgain(Client& client, bool isBroadcast);
  void setStanding(Client& client, Standing standing);
  // `passPlace`: the client's place in the table goes to a newcomer.
  void forget(int64_t now, std::map<MacAddress, std::unique_ptr<Client>>::iterator it,
              bool passPlace = false);
  bool makeRoom(int64_t now);
  std::string whereItStopped(const Client& client) const;
  void stall(int64_t now, Client& client, const std::string& reason);

  const ServerConfig& config_;
  MacAddress ownMac_;
  std::unique_ptr<ClientRoom> ownRoom_;
  ClientRoom* room_;
  Log log_;
  SessionEvents* events_;
  std::map<MacAddress, std::unique_ptr<Client>> clients_;
  // Known clients by standing, each list from the longest silent on.
  std::list<MacAddress> order_[standings];
  // What a full table did since the last expire: clients forgotten
  // without a word of their own, newcomers not answered.
  bool broadcastOnce_ = false;  // the answer being made goes out as a broadcast
};

}  // namespace installserver
