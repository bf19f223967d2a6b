// Request handling of the installation server, one state per client.
//
// Numbering: a reply to a broadcast ("DRVR", "DSCV") carries seq 1 and
// ack 0, because the installer starts its numbering afresh with every
// broadcast round. After that the installer's request with seq s always
// wants the reply with seq s + 1, and a reply's ack is the seq of the
// request it answers. Every reply is kept under its seq for a while, so a
// repeated request gets the very same bytes again.
//
// Sending ahead: inside a file transfer the installer's next requests are
// certainly "RETR", so their replies are known before they are asked for.
// With `send-ahead N` the server sends the next N replies together with
// the current one. The installer takes each from its socket queue when it
// asks, without waiting for the round trip, and a lost "RETR" costs no
// resend wait. Once a request comes twice (something was lost), every new
// reply goes out twice, and every request also brings the replies already
// sent ahead once more, until they are asked for, so a lost reply costs a
// wait only when all its copies are lost; the installer drops the copies
// it has already taken as repeats.
// The installer accepts only the very next seq, so replies go out in order.
#include "installserver/service.h"
#include "posix/io.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installserver {

namespace {

// Replies kept per client: the current one, those sent ahead and a few
// older ones for late repeats.
constexpr size_t keptReplies = maxSendAhead + 4;

std::string rateText(int64_t bytes, int64_t usec) {
  char text[96];
  double seconds = usec > 0 ? usec / 1e6 : 0.0;
  double rate = usec > 0 ? bytes / seconds / 1e6 : 0.0;
  std::snprintf(text, sizeof text, "%" PRId64 " bytes in %.3f s, %.2f MB/s", bytes, seconds,
                rate);
  return text;
}

// ", 3 requests came again", or nothing when none did.
std::string repeatText(uint32_t repeats) {
  if (repeats == 0) return "";
  return ", " + std::to_string(repeats) + (repeats == 1 ? " request" : " requests") +
         " came again";
}

std::string fileCount(size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// Exactly `length` bytes from `offset` on (pread), or false.
bool readExactlyAt(int fd, uint8_t* buffer, size_t length, int64_t offset) {
  return readFullAt(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

}  // namespace

static SessionEvents noEvents;  // for a service that tells no one

void ClientRoom::report(const std::function<void(const std::string&)>& log) {
  size_t evicted = evictedQuietly_.exchange(0, std::memory_order_relaxed);
  size_t turned = turnedAway_.exchange(0, std::memory_order_relaxed);
  if (!log) return;
  std::string full = "client table full (" + std::to_string(capacity_) + " clients): ";
  if (evicted > 0)
    log(full + std::to_string(evicted) +
        " that never asked anything after their broadcast forgotten to make room "
        "(forged hardware addresses?)");
  if (turned > 0)
    log(full + std::to_string(turned) +
        " broadcasts from new clients not answered: every known client is busy");
}

InstallService::InstallService(const ServerConfig& config, const MacAddress& ownMac, Log log,
                               SessionEvents* events, ClientRoom* room)
    : config_(config), ownMac_(ownMac), ownRoom_(room ? nullptr : new ClientRoom()),
      room_(room ? room : ownRoom_.get()), log_(std::move(log)),
      events_(events ? events : &noEvents) {}

InstallService::~InstallService() {
  for (size_t n = 0; n < clients_.size(); ++n) room_->give();
}

void InstallService::log(const Client& client, const std::string& text) const {
  if (log_) log_(macText(client.mac) + " " + text);
}

// The session cannot go on: logged, no further answers.
void InstallService::stall(int64_t now, Client& client, const std::string& reason) {
  log(client, reason + "; no further answers");
  client.stalled = true;
  events_->failed(now, client.mac, reason);
}

Verdict InstallService::handle(int64_t now, const uint8_t* data, size_t length,
                               std::vector<Datagram>* out, bool* broadcast) {
  std::vector<const Datagram*> kept;
  Verdict verdict = handle(now, data, length, &kept, broadcast);
  for (const Datagram* datagram : kept) out->push_back(*datagram);
  return verdict;
}

Verdict InstallService::handle(int64_t now, const uint8_t* data, size_t length,
                               std::vector<const Datagram*>* out, bool* broadcast) {
  broadcastOnce_ = false;
  Verdict verdict = take(now, data, length, out);
  if (broadcast) {
    *broadcast = !config_.unicastFrames || broadcastOnce_;
    if (!out->empty() && !*broadcast) {
      // Every reply is addressed to the card that it answers.
      MessageHeader header;
      parseHeader(out->front()->data(), out->front()->size(), &header);
      auto it = clients_.find(header.targetMac);
      *broadcast = it != clients_.end() && it->second->broadcastReplies;
    }
  }
  return verdict;
}

Verdict InstallService::take(int64_t now, const uint8_t* data, size_t length,
                             std::vector<const Datagram*>* out) {
  MessageHeader header;
  if (!parseHeader(data, length, &header)) return Verdict::malformed;
  if (isZero(header.senderMac)) return Verdict::malformed;
  // Our own broadcasts come back to us; other servers' replies and other
  // peers' conversations are addressed elsewhere.
  if (header.senderMac == ownMac_) return Verdict::notForUs;
  const uint8_t* payload = data + headerBytes;
  if (isZero(header.targetMac)) {
    std::string text(payloadText(payload, header.dataLength));
    if (hasTag(text, "DRVR")) {
      onDrivers(now, header, text, out);
    } else if (hasTag(text, "DSCV")) {
      onDiscover(now, header, text, out);
    } else {
      // Another server's broadcast, or nothing of ours.
      return Verdict::notForUs;
    }
    return Verdict::handled;
  }
  if (header.targetMac != ownMac_) return Verdict::notForUs;
  auto it = clients_.find(header.senderMac);
  if (it == clients_.end()) return Verdict::unknownClient;
  return onRequest(now, *it->second, header, payload, out);
}

void InstallService::heard(int64_t now, Client& client) {
  // A datagram handled after a later one keeps the later time.
  client.lastHeardUsec = std::max(client.lastHeardUsec, now);
  std::list<MacAddress>& order = order_[client.standing];
  order.splice(order.end(), order, client.place);
}

// One more copy of the client's last request or broadcast. With the
// fallback on, a broadcast that comes again is answered by broadcast this
// once (many installers starting at once lose a first answer now and then,
// and one broadcast costs the others little); the third copy in a row of a
// request inside the session switches all its replies to broadcasts,
// unless frames have been shown to reach the client.
void InstallService::cameAgain(Client& client, bool isBroadcast) {
  ++client.copiesInARow;
  if (!config_.unicastFrames || !config_.framesFallback || client.broadcastReplies) return;
  if (isBroadcast) {
    broadcastOnce_ = client.copiesInARow >= 2;
    return;
  }
  if (client.framesReach || client.copiesInARow < copiesBeforeBroadcast) return;
  client.broadcastReplies = true;
  log(client, "its requests keep coming again (" + std::to_string(client.copiesInARow) +
                  " times in a row) though answered in frames to its card: its replies are "
                  "broadcast from now on");
}

void InstallService::setStanding(Client& client, Standing standing) {
  if (client.standing == standing) return;
  std::list<MacAddress>& to = order_[standing];
  to.splice(to.end(), order_[client.standing], client.place);
  client.standing = standing;
}

void InstallService::forget(int64_t now,
                            std::map<MacAddress, std::unique_ptr<Client>>::iterator it,
                            bool passPlace) {
  events_->forgotten(now, it->first);
  order_[it->second->standing].erase(it->second->place);
  clients_.erase(it);
  if (!passPlace) room_->give();
}

// Forgets one of this service's clients to make room for a new one, in the
// order that the table's comment gives, its place passing to the newcomer;
// false when every client is too busy to go.
bool InstallService::makeRoom(int64_t now) {
  for (Standing standing : {unconfirmed, finished, active}) {
    if (order_[standing].empty()) continue;
    auto it = clients_.find(order_[standing].front());
    const Client& client = *it->second;
    int64_t silent = now - client.lastHeardUsec;
    if (standing == active && silent < idleBeforeEvictionUsec) continue;
    if (standing == unconfirmed) {
      room_->evictedQuietly();
    } else {
      log(client, "forgotten " + whereItStopped(client) + " to make room: the client table is "
                  "full (" + std::to_string(maxClients) + "), silent for " +
                  std::to_string(silent / 1000000) + " s");
    }
    forget(now, it, true);
    return true;
  }
  return false;
}

std::string InstallService::whereItStopped(const Client& client) const {
  if (client.phase == Phase::done) return "after it finished";
  if (client.headerSent)
    return "in " + client.files[client.fileIndex].name + " (" + std::to_string(client.offset) +
           " of " + std::to_string(client.fileSize) + " bytes sent)";
  return client.phase == Phase::drivers   ? "while fetching drivers"
         : client.phase == Phase::offered ? "after the offer"
                                          : "between files";
}

InstallService::Client* InstallService::startSession(int64_t now, const MacAddress& mac,
                                                     Phase phase,
                                                     const std::vector<ServedFile>& files,
                                                     bool* fresh) {
  auto it = clients_.find(mac);
  if (it == clients_.end() && !room_->take() && !makeRoom(now)) {
    room_->turnedAway();
    return nullptr;
  }
  // A broadcast that arrived before the client's latest message is a
  // copy that took longer on its way than what followed it (the server
  // may take datagrams out of their order on a busy machine): not a start.
  if (it != clients_.end() && now < it->second->lastHeardUsec) return nullptr;
  std::unique_ptr<Client>& slot = clients_[mac];
  std::string release = slot ? slot->release : "";
  // A repeated broadcast (our answer was lost) is not news; a client that
  // broadcasts again from the middle of its installation has started over.
  *fresh = !slot || slot->phase != phase;
  // The installer broadcasts once a second; copies faster than that are
  // not answered, as repeated requests are not.
  if (!*fresh && now - slot->lastHeardUsec < repeatAnswerGapUsec) return nullptr;
  bool broadcastReplies = slot && slot->broadcastReplies;
  bool framesReach = slot && slot->framesReach;
  int copiesInARow = slot && !*fresh ? slot->copiesInARow : 0;
  if (slot) order_[slot->standing].erase(slot->place);
  slot.reset(new Client);
  slot->broadcastReplies = broadcastReplies;
  slot->framesReach = framesReach;
  slot->copiesInARow = copiesInARow;
  slot->mac = mac;
  slot->phase = phase;
  slot->files = files;
  slot->lastHeardUsec = now;
  slot->release = release;
  order_[unconfirmed].push_back(mac);
  slot->place = std::prev(order_[unconfirmed].end());
  cameAgain(*slot, true);
  return slot.get();
}

void InstallService::onDrivers(int64_t now, const MessageHeader& header, const std::string& text,
                               std::vector<const Datagram*>* out) {
  std::string release = lineOf(text, 1);
  const ServedFile* driver = config_.driverFor(release);
  auto known = clients_.find(header.senderMac);
  bool logged = known != clients_.end() && known->second->release == release;
  if (!driver) {
    // Not answered: another server may have drivers for this kernel.
    Client* client = nullptr;
    bool fresh = false;
    if (!logged) client = startSession(now, header.senderMac, Phase::drivers, {}, &fresh);
    if (client) {
      events_->driversAsked(now, client->mac, release, "");
      client->release = release;
      client->stalled = true;
      log(*client, "asks for drivers for kernel release " + printable(release) +
                       ": none configured, not answered");
    }
    return;
  }
  bool fresh = false;
  Client* client = startSession(now, header.senderMac, Phase::drivers, {*driver}, &fresh);
  if (!client) return;
  events_->driversAsked(now, client->mac, release, driver->name);
  client->release = release;
  if (fresh || !logged)
    log(*client, "found, asks for drivers for kernel release " + printable(release) +
                     ": offering " + driver->name);
  Reply reply;
  reply.seq = client->nextReplySeq++;
  reply.bytes = composeMessage(
      MessageHeader{ownMac_, client->mac, 0, static_cast<uint16_t>(reply.seq), 0},
      driverOfferText(driver->name));
  client->replies.push_back(std::move(reply));
  queueCopies(client->replies.back(), out);
}

void InstallService::onDiscover(int64_t now, const MessageHeader& header, const std::string& text,
                                std::vector<const Datagram*>* out) {
  bool fresh = false;
  const std::vector<ServedFile>& files = config_.filesFor(header.senderMac);
  Client* client = startSession(now, header.senderMac, Phase::offered, files, &fresh);
  if (!client) return;
  bool keep = config_.keepFor(client->mac);
  int64_t totalBytes = 0;
  for (const ServedFile& file : files) totalBytes += file.size;
  events_->discovered(now, client->mac, lineOf(text, 3), lineOf(text, 1), lineOf(text, 2),
                      files.size(), totalBytes);
  if (fresh)
    log(*client, "found: disk label '" + printable(lineOf(text, 3)) + "', identity '" +
                     printable(lineOf(text, 1)) + "' '" + printable(lineOf(text, 2)) +
                     "', " + printable(lineOf(text, 4)) + "; offering " +
                     fileCount(files.size()) + ", keep " + (keep ? "yes" : "no"));
  Reply reply;
  reply.seq = client->nextReplySeq++;
  reply.bytes = composeMessage(
      MessageHeader{ownMac_, client->mac, 0, static_cast<uint16_t>(reply.seq), 0},
      offerText(config_.offerText, keep));
  client->replies.push_back(std::move(reply));
  queueCopies(client->replies.back(), out);
}

Verdict InstallService::onRequest(int64_t now, Client& client, const MessageHeader& header,
                                  const uint8_t* payload, std::vector<const Datagram*>* out) {
  if (header.dataLength < 4) return Verdict::unknownTag;
  char tag[5] = {};
  std::memcpy(tag, payload, 4);
  if (std::strcmp(tag, "RETR") != 0 && std::strcmp(tag, "YACK") != 0 &&
      std::strcmp(tag, "STRT") != 0 && std::strcmp(tag, "WTRM") != 0)
    return Verdict::unknownTag;
  if (client.heardToldUsec < 0 || now - client.heardToldUsec >= statusEveryUsec) {
    events_->heard(now, client.mac);
    client.heardToldUsec = now;
  }
  if (client.stalled) return Verdict::handled;
  heard(now, client);
  if (client.standing == unconfirmed) setStanding(client, active);
  // The installer acknowledges only replies that were sent.
  if (header.ack >= client.nextReplySeq) return Verdict::handled;
  // Every reply after the offer (seq 2 on) went in frames to its card,
  // unless the client was switched to broadcasts: one acknowledged shows
  // that they reach it.
  if (header.ack >= 2 && config_.unicastFrames && !client.broadcastReplies)
    client.framesReach = true;
  // A request older than the latest is stale: the installer has moved on
  // past it (a late copy, or one read by another thread after its
  // successor). The latest one again means its reply, or it, was lost.
  if (header.seq < client.highestRequest) return Verdict::handled;
  bool repeat = header.seq == client.highestRequest;
  if (repeat) {
    client.lossUsec = now;
    ++client.repeats;
    if (now - client.lastRepeatAnswerUsec < repeatAnswerGapUsec) return Verdict::handled;
    client.lastRepeatAnswerUsec = now;
    cameAgain(client, false);
  }
  uint32_t wanted = static_cast<uint32_t>(header.seq) + 1;
  bool made = false;
  const Reply* reply = replyFor(now, client, wanted, tag, &made);
  // Only a request that was answered counts as the latest: one that skips
  // a number is not the installer's.
  if (!repeat && reply) {
    client.highestRequest = header.seq;
    client.copiesInARow = 1;
  }
  // A reply sent ahead is not sent again for its own first request while
  // nothing gets lost: the installer has it waiting already.
  bool again = client.lossUsec >= 0 && now - client.lossUsec < lossMemoryUsec;
  if (reply && (made || again)) queueCopies(*reply, out, made && again);
  // Inside a file the next requests are surely "RETR": their replies go
  // out now (and, once loss is seen, again with every request until they
  // are taken).
  for (int k = 1; k <= config_.sendAhead && reply && reply->retrNext; ++k) {
    reply = replyFor(now, client, wanted + k, "RETR", &made);
    if (reply && (made || again)) queueCopies(*reply, out, made && again);
  }
  return Verdict::handled;
}

// The reply with `seq`: kept from before, or made now when it is the next
// one. None for a seq too old or too far ahead, or for a kept reply that
// answered another kind of request.
const InstallService::Reply* InstallService::replyFor(int64_t now, Client& client, uint32_t seq,
                                                      const char* tag, bool* made) {
  *made = false;
  for (const Reply& kept : client.replies)
    if (kept.seq == seq) return std::strcmp(kept.requestTag, tag) == 0 ? &kept : nullptr;
  if (seq != client.nextReplySeq || seq > maxSessionReplies || client.stalled) return nullptr;
  Reply reply;
  reply.seq = seq;
  std::memcpy(reply.requestTag, tag, 5);
  if (!makeReply(now, client, tag, &reply)) return nullptr;
  ++client.nextReplySeq;
  *made = true;
  client.replies.push_back(std::move(reply));
  if (client.replies.size() > keptReplies) client.replies.pop_front();
  return &client.replies.back();
}

bool InstallService::makeReply(int64_t now, Client& client, const char* tag, Reply* reply) {
  MessageHeader header{ownMac_, client.mac, 0, static_cast<uint16_t>(reply->seq),
                static_cast<uint16_t>(reply->seq - 1)};
  if (std::strcmp(tag, "RETR") == 0) {
    // Between the offer and the start the installer asks for no file: a
    // "RETR" then is a late copy from the session before.
    if (client.phase == Phase::offered) return false;
    if (!nextStreamReply(now, client, reply)) return false;
    // nextStreamReply left a blank header before the payload.
    header.dataLength = static_cast<uint16_t>(reply->bytes.size() - headerBytes);
    writeHeader(reply->bytes.data(), header);
    return true;
  }
  std::string text;
  if (std::strcmp(tag, "YACK") == 0) {
    text = "OKAY\n";
  } else if (std::strcmp(tag, "STRT") == 0) {
    text = "OKAY\n";
    reply->retrNext = true;
    if (client.phase != Phase::started)
      log(client, "started: sending " + fileCount(client.files.size()));
    if (client.phase != Phase::started) events_->started(now, client.mac);
    client.phase = Phase::started;
  } else if (std::strcmp(tag, "WTRM") == 0) {
    text = "TERM\n";
    setStanding(client, finished);
    if (client.phase != Phase::done)
      log(client, "done: " + std::to_string(client.fileIndex) + " of " +
                      fileCount(client.files.size()) + " sent" + repeatText(client.repeats));
    if (client.phase != Phase::done) events_->terminating(now, client.mac);
    client.phase = Phase::done;
  } else {
    return false;
  }
  reply->bytes = composeMessage(header, text);
  return true;
}

// The reply to the next "RETR": a file header, the file's next chunk, the
// empty chunk that ends it, or after the last file a reply that is not a
// header. Fills reply->bytes with room for the message's header (a blank
// one, which makeReply writes over) and the payload behind it (a chunk is
// read into its place, never copied).
bool InstallService::nextStreamReply(int64_t now, Client& client, Reply* reply) {
  if (client.fileIndex >= client.files.size()) {
    reply->kind = Kind::endOfList;
    events_->listEnded(now, client.mac);
    reply->bytes = composeMessage(MessageHeader{}, "DONE\n");
    return true;
  }
  const ServedFile& file = client.files[client.fileIndex];
  if (!client.headerSent) {
    // Sent from the descriptor opened when the configuration was read;
    // a file changed in place since then is not what was checked.
    struct stat info;
    if (fstat(file.opened->fd, &info) != 0 || info.st_size != file.size) {
      stall(now, client,
            file.path + " changed since the configuration was read (" +
                std::to_string(file.size) + " bytes then, " +
                std::to_string(static_cast<int64_t>(info.st_size)) + " now)");
      return false;
    }
    // What is at the path now is not served; the operator hears of it.
    if (file.opened->replacedAtPath())
      log(client, file.path + " is no longer the file read with the configuration (replaced "
                  "or removed?): sending the file as it was read");
    client.fileSize = file.size;
    client.offset = 0;
    client.headerSent = true;
    client.fileStartUsec = now;
    client.progressTold = 0;
    client.progressToldUsec = now;
    client.fileRepeats = client.repeats;
    log(client, "file started: " + file.name + ", " + std::to_string(client.fileSize) +
                    " bytes");
    events_->fileStarted(now, client.mac, client.fileIndex, file.name, client.fileSize);
    reply->kind = Kind::header;
    reply->retrNext = true;
    reply->bytes = composeMessage(MessageHeader{}, fileHeaderText(file.name, client.fileSize));
    return true;
  }
  int64_t left = client.fileSize - client.offset;
  size_t length = left < static_cast<int64_t>(maxDataBytes) ? static_cast<size_t>(left)
                                                              : maxDataBytes;
  reply->bytes.assign(headerBytes + length, 0);
  if (length == 0) {
    reply->kind = Kind::lastChunk;
    // After the driver package the installer broadcasts again.
    reply->retrNext = client.phase != Phase::drivers;
    if (client.phase == Phase::drivers) setStanding(client, finished);
    finishFile(now, client);
    return true;
  }
  if (!readExactlyAt(file.opened->fd, reply->bytes.data() + headerBytes, length,
                     client.offset)) {
    // The header promised these bytes; an early end would hand the
    // installer a cut file as if it were whole.
    stall(now, client, "reading " + file.path + " failed at byte " +
                           std::to_string(client.offset) + " (changed while being sent?)");
    return false;
  }
  client.offset += static_cast<int64_t>(length);
  client.progressUsec = now;
  if (now - client.progressToldUsec >= statusEveryUsec) tellProgress(client);
  reply->kind = Kind::chunk;
  reply->retrNext = true;
  return true;
}

void InstallService::tellProgress(Client& client) {
  events_->fileProgress(client.progressUsec, client.mac, client.offset);
  client.progressTold = client.offset;
  client.progressToldUsec = client.progressUsec;
}

void InstallService::finishFile(int64_t now, Client& client) {
  const ServedFile& file = client.files[client.fileIndex];
  log(client, "file finished: " + file.name + ", " +
                  rateText(client.fileSize, now - client.fileStartUsec) +
                  repeatText(client.repeats - client.fileRepeats));
  client.headerSent = false;
  ++client.fileIndex;
  events_->fileFinished(now, client.mac);
}

void InstallService::queueCopies(const Reply& reply, std::vector<const Datagram*>* out,
                                 bool twice) const {
  int copies = config_.replyCopies * (twice ? 2 : 1);
  for (int copy = 0; copy < copies; ++copy) out->push_back(&reply.bytes);
}

void InstallService::expire(int64_t now) {
  int64_t limit = static_cast<int64_t>(config_.forgetAfterSeconds) * 1000000;
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto next = std::next(it);
    Client& client = *it->second;
    // What the status record was not told yet.
    if (client.heardToldUsec >= 0 && client.lastHeardUsec > client.heardToldUsec) {
      events_->heard(client.lastHeardUsec, client.mac);
      client.heardToldUsec = client.lastHeardUsec;
    }
    if (client.headerSent && client.offset != client.progressTold) tellProgress(client);
    if (now - client.lastHeardUsec > limit) {
      std::string silent = "silent for " + std::to_string(config_.forgetAfterSeconds) + " s";
      if (client.phase == Phase::done)
        log(client, "forgotten after it finished (" + silent + ")");
      else
        log(client, "gone silent " + whereItStopped(client) + ", forgotten (" + silent + ")");
      forget(now, it);
    }
    it = next;
  }
  room_->report(log_);
}

}  // namespace installserver
