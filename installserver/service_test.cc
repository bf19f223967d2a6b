// Tests of the installation server's request handling, against a model
// installer that keeps the installer's numbering and acceptance tests and
// takes replies from its socket queue the way the installer does.
#include "installserver/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace installserver {
namespace {

MacAddress mac(const char* text) {
  MacAddress result{};
  parseMac(text, &result);
  return result;
}

const MacAddress serverMac = mac("02:00:00:00:00:01");

std::string text(const Datagram& datagram) {
  return std::string(datagram.begin() + headerBytes, datagram.end());
}

MessageHeader headerOf(const Datagram& datagram) {
  MessageHeader header;
  parseHeader(datagram.data(), datagram.size(), &header);
  return header;
}

// Losing datagrams on the way, in either direction, by a seeded draw.
struct Loss {
  double share = 0;
  int dropNext = 0;
  std::mt19937 random{7};
  bool drop() {
    if (dropNext > 0) return dropNext-- > 0;
    return share > 0 && std::uniform_real_distribution<>(0, 1)(random) < share;
  }
};

// The installer's side: one sequencer, the socket queue of everything the
// server broadcast, and the one-request-one-reply exchange with resends.
class ModelClient {
 public:
  ModelClient(InstallService* service, const MacAddress& own, int64_t* clock)
      : service_(service), own_(own), clock_(clock) {}

  Loss toServer, toClient;
  int resends = 0;

  // A broadcast round: seq 1, ack 0, unaddressed; the numbering starts
  // afresh. The reply with `tag` addressed to us, or "" after the round.
  std::string broadcast(const std::string& payload, const char* tag) {
    sent_ = received_ = 0;
    peer_ = MacAddress{};
    deliver(composeMessage(MessageHeader{own_, MacAddress{}, 0, 1, 0}, payload));
    while (!queue_.empty()) {
      Datagram datagram = take();
      if (!accept(datagram)) continue;
      if (text(datagram).compare(0, 4, tag) != 0) continue;
      peer_ = headerOf(datagram).senderMac;
      return text(datagram);
    }
    return "";
  }

  // Stamps a request and sends it until a reply is accepted, at most
  // `tries` times; each try that finds no reply is one second lost.
  bool exchange(const std::string& payload, std::string* reply, int tries = 30) {
    Datagram request = stamp(payload);
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (attempt > 0) ++resends;
      deliver(request);
      if (takeQueued(reply)) return true;
      *clock_ += 1000000;
    }
    return false;
  }

  Datagram stamp(const std::string& payload) {
    ++sent_;
    return composeMessage(MessageHeader{own_, peer_, 0, static_cast<uint16_t>(sent_),
                                 static_cast<uint16_t>(received_)},
                          payload);
  }

  // Sends a datagram to the server and queues what it broadcast in answer.
  void deliver(const Datagram& request) {
    lastAnswer_.clear();
    if (toServer.drop()) return;
    service_->handle(*clock_, request.data(), request.size(), &lastAnswer_);
    for (const Datagram& datagram : lastAnswer_)
      if (!toClient.drop()) queue_.push_back(datagram);
  }

  // Receives a whole file after a "FILE" header; false on a lost link.
  bool receiveFile(std::string* content) {
    std::string chunk;
    for (;;) {
      if (!exchange("RETR", &chunk)) return false;
      if (chunk.empty()) return true;
      *content += chunk;
    }
  }

  // Takes the first acceptable reply already queued, without sending.
  bool takeQueued(std::string* reply) {
    while (!queue_.empty()) {
      Datagram datagram = take();
      if (accept(datagram)) {
        *reply = text(datagram);
        return true;
      }
    }
    return false;
  }

  const std::vector<Datagram>& lastAnswer() const { return lastAnswer_; }

 private:
  Datagram take() {
    Datagram datagram = queue_.front();
    queue_.pop_front();
    return datagram;
  }

  // The installer's acceptance tests, in its order.
  bool accept(const Datagram& datagram) {
    MessageHeader header;
    if (!parseHeader(datagram.data(), datagram.size(), &header)) return false;
    if (header.senderMac == own_) return false;
    if (isZero(header.targetMac) ? !isZero(peer_) : header.targetMac != own_) return false;
    if (!isZero(peer_) && header.senderMac != peer_) return false;
    if (header.ack > sent_) return false;
    if (header.seq != received_ + 1) return false;
    received_ = header.seq;
    return true;
  }

  InstallService* service_;
  MacAddress own_;
  int64_t* clock_;
  uint32_t sent_ = 0, received_ = 0;
  MacAddress peer_{};
  std::deque<Datagram> queue_;
  std::vector<Datagram> lastAnswer_;
};

// What one installer received in a whole session.
struct Session {
  std::string driverHeader, driver, offer;
  std::vector<std::string> headers, contents;
  std::string endOfList, term;
  bool completed = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/install-server-service.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string big;
    for (int i = 0; i < 3 * 4076 + 11; ++i) big += static_cast<char>('a' + i * 7 % 26);
    files_ = {{"empty.scr", ""}, {"one.vrp", "1"}, {"exact.vrp", std::string(4076, 'x')},
              {"big.vrp", big}, {"autorun.scr", "echo configured\n"}};
    for (const auto& file : files_) write(file.first, file.second);
    write("drivers.vrp", std::string(5000, 'd'));
    write("drivers-686.vrp", "drivers for 686");
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }

  void configure(const std::string& extra = "") {
    std::string textConfig = "interface eth0\noffer lab three\ndriver default drivers.vrp\n"
                             "driver 6.1.0-28-686 drivers-686.vrp\n";
    for (const auto& file : files_) textConfig += "file " + file.first + "\n";
    textConfig += extra;
    std::string error;
    ASSERT_TRUE(parseConfig(dir_ + "/server.conf", textConfig, &config_, &error)) << error;
    service_.reset(new InstallService(config_, serverMac,
                                      [this](const std::string& line) { log_.push_back(line); }));
  }

  // Offer taken and started: the next request asks for the first header.
  static bool startInstalling(ModelClient& client) {
    std::string reply;
    return !client.broadcast("DSCV\n\n\nx\ni386\n", "OFFR").empty() &&
           client.exchange("YACK\n", &reply) && client.exchange("STRT", &reply);
  }

  // The installer's whole conversation, as the network flow runs it.
  Session run(ModelClient& client, const std::string& release = "5.10.0-30-686") {
    Session session;
    std::string reply;
    for (int round = 0; reply.empty() && round < 200; ++round)
      reply = client.broadcast("DRVR\n" + release + std::string(1, '\0'), "OFDR");
    if (!client.exchange("RETR", &session.driverHeader) ||
        !client.receiveFile(&session.driver))
      return session;
    for (int round = 0; session.offer.empty() && round < 200; ++round) {
      session.offer = client.broadcast(std::string("DSCV\nv1\nhw\ndelvarin\ni386\n") + '\0',
                                       "OFFR");
      if (!session.offer.empty() && !client.exchange("YACK\n", &reply, 5)) session.offer = "";
    }
    if (!client.exchange("STRT", &reply, 5)) return session;
    for (;;) {
      if (!client.exchange("RETR", &reply)) return session;
      if (reply.compare(0, 5, "FILE\n") != 0) break;
      session.headers.push_back(reply);
      session.contents.emplace_back();
      if (!client.receiveFile(&session.contents.back())) return session;
    }
    session.endOfList = reply;
    if (!client.exchange("WTRM", &session.term)) return session;
    session.completed = true;
    return session;
  }

  void expectWhole(const Session& session, const std::string& driver) {
    ASSERT_TRUE(session.completed);
    EXPECT_EQ(session.driver, driver);
    ASSERT_EQ(session.headers.size(), files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
      EXPECT_EQ(session.headers[i], "FILE\n" + files_[i].first + "\n" +
                                        std::to_string(files_[i].second.size()) + "\n");
      EXPECT_EQ(session.contents[i], files_[i].second) << files_[i].first;
    }
    EXPECT_NE(session.endOfList.compare(0, 4, "FILE"), 0);
    EXPECT_EQ(session.term.compare(0, 4, "TERM"), 0);
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> files_;
  ServerConfig config_;
  std::unique_ptr<InstallService> service_;
  std::vector<std::string> log_;
  int64_t clock_ = 1000000000;
};

TEST_F(ServiceTest, AWholeSessionDeliversEveryFileByteForByte) {
  for (const char* ahead : {"0", "1", "3"}) {
    SCOPED_TRACE(ahead);
    configure(std::string("send-ahead ") + ahead + "\n");
    ModelClient client(service_.get(), mac("52:54:00:00:00:10"), &clock_);
    Session session = run(client);
    expectWhole(session, std::string(5000, 'd'));
    EXPECT_EQ(session.driverHeader, "FILE\ndrivers.vrp\n5000\n");
    EXPECT_EQ(session.offer, "OFFR\nlab three\n");
    EXPECT_EQ(client.resends, 0);
  }
}

TEST_F(ServiceTest, RepliesToBroadcastsCarrySeqOneAndAckZeroToTheSendingCard) {
  configure();
  MacAddress card = mac("52:54:00:00:00:11");
  for (const char* request : {"DRVR\n6.1.0-28-686", "DSCV\n\n\ndelvarin\ni386\n"}) {
    for (int round = 0; round < 2; ++round) {  // every round starts afresh
      clock_ += 1000000;  // a second apart, as the installer's rounds are
      std::vector<Datagram> out;
      Datagram broadcast = composeMessage(MessageHeader{card, MacAddress{}, 0, 1, 0}, request);
      service_->handle(clock_, broadcast.data(), broadcast.size(), &out);
      ASSERT_EQ(out.size(), 1u) << request;
      MessageHeader header = headerOf(out[0]);
      EXPECT_EQ(header.senderMac, serverMac);
      EXPECT_EQ(header.targetMac, card);
      EXPECT_EQ(header.seq, 1);
      EXPECT_EQ(header.ack, 0);
    }
  }
}

TEST_F(ServiceTest, TheDriverPackageFollowsTheKernelRelease) {
  configure();
  ModelClient known(service_.get(), mac("52:54:00:00:00:12"), &clock_);
  expectWhole(run(known, "6.1.0-28-686"), "drivers for 686");
  ModelClient other(service_.get(), mac("52:54:00:00:00:13"), &clock_);
  expectWhole(run(other, "6.1.0-29-686"), std::string(5000, 'd'));
}

TEST_F(ServiceTest, ARequestForDriversWithoutAPackageIsNotAnswered) {
  std::string error;
  ASSERT_TRUE(parseConfig(dir_ + "/s.conf", "interface eth0\ndriver 6.1 drivers.vrp\n", &config_,
                          &error));
  InstallService service(config_, serverMac, [this](const std::string& l) { log_.push_back(l); });
  MacAddress card = mac("52:54:00:00:00:14");
  std::vector<Datagram> out;
  for (int round = 0; round < 3; ++round) {
    Datagram broadcast = composeMessage(MessageHeader{card, MacAddress{}, 0, 1, 0}, "DRVR\n6.2");
    service.handle(clock_, broadcast.data(), broadcast.size(), &out);
  }
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(log_.size(), 1u);  // said once, not every round
  EXPECT_EQ(log_[0], "52:54:00:00:00:14 asks for drivers for kernel release 6.2: none "
                     "configured, not answered");
}

// A repeated request (the reply was lost) gets the very same bytes, under
// the seq the installer still expects; the file does not move on.
TEST_F(ServiceTest, ARepeatedRequestGetsTheVeryReplyItGotBefore) {
  for (const char* ahead : {"0", "1", "3"}) {
    SCOPED_TRACE(ahead);
    configure(std::string("send-ahead ") + ahead + "\n");
    ModelClient client(service_.get(), mac("52:54:00:00:00:15"), &clock_);
    client.broadcast("DSCV\n\n\nx\ni386\n", "OFFR");
    std::string reply;
    ASSERT_TRUE(client.exchange("YACK\n", &reply));
    ASSERT_TRUE(client.exchange("STRT", &reply));
    // Every reply the server sent, by seq, whenever it was sent.
    std::map<uint16_t, Datagram> sent;
    auto record = [&sent](const std::vector<Datagram>& answer) {
      for (const Datagram& datagram : answer) {
        uint16_t seq = headerOf(datagram).seq;
        if (sent.count(seq)) {
          EXPECT_EQ(sent[seq], datagram) << "seq " << seq << " changed";
        }
        sent[seq] = datagram;
      }
    };
    std::string content;
    for (const char* step : {"header", "empty chunk", "next header", "chunk", "empty chunk"}) {
      SCOPED_TRACE(step);
      Datagram request = client.stamp("RETR");
      uint16_t wanted = headerOf(request).seq + 1;
      client.deliver(request);
      record(client.lastAnswer());
      clock_ += 1000000;  // the installer repeats a request after a second
      client.deliver(request);
      record(client.lastAnswer());
      ASSERT_FALSE(client.lastAnswer().empty());
      const Datagram& again = client.lastAnswer()[0];
      EXPECT_EQ(headerOf(again).seq, wanted);
      EXPECT_EQ(headerOf(again).ack, wanted - 1);
      ASSERT_TRUE(sent.count(wanted));
      ASSERT_TRUE(client.takeQueued(&reply));
      EXPECT_EQ(reply, text(sent[wanted]));
      content += reply;
    }
    EXPECT_EQ(content, "FILE\nempty.scr\n0\nFILE\none.vrp\n1\n1");
  }
}

// A lost "RETR" inside a file: with send-ahead the reply is already
// waiting in the installer's socket, so no second is lost.
TEST_F(ServiceTest, SendAheadCoversALostRequestInsideAFile) {
  struct Case {
    const char* ahead;
    int resends;
  } cases[] = {{"1", 0}, {"2", 0}, {"0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    configure(std::string("send-ahead ") + c.ahead + "\n");
    ModelClient client(service_.get(), mac("52:54:00:00:00:16"), &clock_);
    client.broadcast("DSCV\n\n\nx\ni386\n", "OFFR");
    std::string reply, content;
    ASSERT_TRUE(client.exchange("YACK\n", &reply));
    ASSERT_TRUE(client.exchange("STRT", &reply));
    ASSERT_TRUE(client.exchange("RETR", &reply));  // empty.scr
    ASSERT_TRUE(client.exchange("RETR", &reply));
    ASSERT_TRUE(client.exchange("RETR", &reply));  // one.vrp
    client.toServer.dropNext = 1;
    ASSERT_TRUE(client.exchange("RETR", &reply));
    EXPECT_EQ(client.resends, c.resends);
    EXPECT_EQ(reply, "1");
  }
}

// Loss both ways: whatever is lost, every file arrives byte for byte, with
// each way of answering.
TEST_F(ServiceTest, EveryFileArrivesWholeDespiteLossBothWays) {
  for (const char* tuning : {"send-ahead 0\n", "send-ahead 1\n", "send-ahead 4\n",
                             "send-ahead 1\nreply-copies 2\n"}) {
    SCOPED_TRACE(tuning);
    configure(tuning);
    ModelClient client(service_.get(), mac("52:54:00:00:00:17"), &clock_);
    client.toServer.share = client.toClient.share = 0.2;
    expectWhole(run(client), std::string(5000, 'd'));
    EXPECT_GT(client.resends, 0);  // the loss did happen
    EXPECT_NE(log_.back().find(" came again"), std::string::npos) << log_.back();
  }
}

// A broadcast from a client that arrived before the client's latest
// request (handled after it: the server took them out of their order) is
// a stale copy: not answered, and the session goes on. One that arrived
// later is a new start, as before.
TEST_F(ServiceTest, ABroadcastThatArrivedBeforeTheLatestRequestIsAStaleCopy) {
  configure("send-ahead 0\n");
  ModelClient client(service_.get(), mac("52:54:00:00:00:82"), &clock_);
  ASSERT_TRUE(startInstalling(client));
  std::string reply;
  ASSERT_TRUE(client.exchange("RETR", &reply));  // empty.scr's header
  clock_ += 50000;
  ASSERT_TRUE(client.exchange("RETR", &reply));  // its end
  auto broadcast = [this](const std::string& payload, int64_t at) {
    Datagram datagram = composeMessage(
        MessageHeader{mac("52:54:00:00:00:82"), MacAddress{}, 0, 1, 0}, payload);
    std::vector<Datagram> out;
    service_->handle(at, datagram.data(), datagram.size(), &out);
    return out.size();
  };
  EXPECT_EQ(broadcast("DSCV\n\n\nx\ni386\n", clock_ - 30000), 0u);
  EXPECT_EQ(broadcast("DRVR\n5.10.0-30-686" + std::string(1, '\0'), clock_ - 30000), 0u);
  ASSERT_TRUE(client.exchange("RETR", &reply));
  EXPECT_EQ(reply, "FILE\none.vrp\n1\n");
  EXPECT_EQ(client.resends, 0);
  EXPECT_EQ(broadcast("DSCV\n\n\nx\ni386\n", clock_ + 1), 1u);
}

// After a loss a client's new replies go twice and those sent ahead go
// again with each request, for two seconds; then each reply goes once
// again, so that a loss now and then does not multiply the traffic for
// the rest of the session.
TEST_F(ServiceTest, TheExtraCopiesAfterALossStopTwoSecondsLater) {
  configure("send-ahead 1\n");
  ModelClient client(service_.get(), mac("52:54:00:00:00:81"), &clock_);
  ASSERT_TRUE(startInstalling(client));
  std::string reply, content;
  for (int file = 0; file < 3; ++file) {
    ASSERT_TRUE(client.exchange("RETR", &reply));
    ASSERT_TRUE(client.receiveFile(&content));
  }
  ASSERT_TRUE(client.exchange("RETR", &reply));  // big.vrp's header
  // The second chunk, sent ahead with the first, is lost: it is asked for
  // twice.
  client.toClient.dropNext = 1;
  ASSERT_TRUE(client.exchange("RETR", &reply));
  ASSERT_TRUE(client.exchange("RETR", &reply));
  ASSERT_EQ(client.resends, 1);
  // The third chunk, sent ahead, again; the fourth twice.
  ASSERT_TRUE(client.exchange("RETR", &reply));
  EXPECT_EQ(client.lastAnswer().size(), 3u);
  clock_ += lossMemoryUsec;
  // Only the next one, once.
  ASSERT_TRUE(client.exchange("RETR", &reply));
  EXPECT_EQ(client.lastAnswer().size(), 1u);
  ASSERT_TRUE(client.receiveFile(&content));
  EXPECT_EQ(client.resends, 1);
}

// Clients are told apart by hardware address, each with its own state:
// one stays in the middle of a file while another runs a whole session
// with its own list and keep flag.
TEST_F(ServiceTest, EachClientHasItsOwnStateListAndKeepFlag) {
  configure("client 52:54:00:00:00:21\nkeep yes\nfile autorun.scr\nfile one.vrp\n");
  ModelClient common(service_.get(), mac("52:54:00:00:00:20"), &clock_);
  std::string reply;
  EXPECT_EQ(common.broadcast("DSCV\n\n\nx\ni386\n", "OFFR"), "OFFR\nlab three\n");
  ASSERT_TRUE(common.exchange("YACK\n", &reply));
  ASSERT_TRUE(common.exchange("STRT", &reply));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(common.exchange("RETR", &reply));  // into exact.vrp

  ModelClient special(service_.get(), mac("52:54:00:00:00:21"), &clock_);
  Session session = run(special);
  ASSERT_TRUE(session.completed);
  EXPECT_EQ(session.offer, "OFFR\nlab three\nkeep\n");
  ASSERT_EQ(session.headers.size(), 2u);
  EXPECT_EQ(session.headers[0], "FILE\nautorun.scr\n16\n");
  EXPECT_EQ(session.contents[0], "echo configured\n");
  EXPECT_EQ(session.contents[1], "1");

  std::string content;
  ASSERT_TRUE(common.receiveFile(&content));
  EXPECT_EQ(content, std::string(4076, 'x'));
  EXPECT_EQ(common.resends + special.resends, 0);
}

// Datagrams that are not for this server, or not valid, get no answer and
// change nothing: the client's next real request is answered as before.
TEST_F(ServiceTest, DatagramsNotForThisServerAreIgnored) {
  configure();
  MacAddress card = mac("52:54:00:00:00:30");
  ModelClient client(service_.get(), card, &clock_);
  client.broadcast("DSCV\n\n\nx\ni386\n", "OFFR");
  std::string reply;
  ASSERT_TRUE(client.exchange("YACK\n", &reply));  // seq 1; the next request is seq 2
  struct Case {
    const char* what;
    Datagram datagram;
    Verdict verdict;
  } cases[] = {
      {"from ourselves", composeMessage(MessageHeader{serverMac, serverMac, 0, 2, 2}, "STRT"),
       Verdict::notForUs},
      {"to another server",
       composeMessage(MessageHeader{card, mac("02:00:00:00:00:02"), 0, 2, 2}, "STRT"), Verdict::notForUs},
      {"from an unknown client",
       composeMessage(MessageHeader{mac("52:54:00:00:00:31"), serverMac, 0, 2, 2}, "STRT"),
       Verdict::unknownClient},
      {"acknowledging a reply never sent", composeMessage(MessageHeader{card, serverMac, 0, 2, 9}, "STRT"),
       Verdict::handled},
      {"skipping a seq", composeMessage(MessageHeader{card, serverMac, 0, 3, 2}, "STRT"),
       Verdict::handled},
      {"a file request before the start", composeMessage(MessageHeader{card, serverMac, 0, 2, 2}, "RETR"),
       Verdict::handled},
      {"an unknown tag", composeMessage(MessageHeader{card, serverMac, 0, 2, 2}, "HELO"),
       Verdict::unknownTag},
      {"a tag cut short", composeMessage(MessageHeader{card, serverMac, 0, 2, 2}, "ST"),
       Verdict::unknownTag},
      {"an unaddressed reply", composeMessage(MessageHeader{card, MacAddress{}, 0, 1, 0}, "OFFR\nx\n"),
       Verdict::notForUs},
      {"from no card", composeMessage(MessageHeader{MacAddress{}, serverMac, 0, 2, 2}, "STRT"),
       Verdict::malformed},
      {"shorter than a header", Datagram(19, 0), Verdict::malformed},
  };
  Datagram longer = composeMessage(MessageHeader{card, serverMac, 0, 2, 2}, "STRT");
  longer.push_back(0);
  for (const Case& c : cases) {
    std::vector<Datagram> out;
    EXPECT_EQ(service_->handle(clock_, c.datagram.data(), c.datagram.size(), &out), c.verdict)
        << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  std::vector<Datagram> out;
  EXPECT_EQ(service_->handle(clock_, longer.data(), longer.size(), &out), Verdict::malformed);
  EXPECT_TRUE(out.empty()) << "a length that disagrees with the header";
  ASSERT_TRUE(client.exchange("STRT", &reply, 1));
  EXPECT_EQ(client.resends, 0);
}

TEST_F(ServiceTest, LogsEveryClientEvent) {
  configure("forget-after 10\n");
  ModelClient client(service_.get(), mac("52:54:00:00:00:40"), &clock_);
  expectWhole(run(client), std::string(5000, 'd'));
  std::vector<std::string> expected = {
      "52:54:00:00:00:40 found, asks for drivers for kernel release 5.10.0-30-686: offering "
      "drivers.vrp",
      "52:54:00:00:00:40 file started: drivers.vrp, 5000 bytes",
      "52:54:00:00:00:40 file finished: drivers.vrp, 5000 bytes in",
      "52:54:00:00:00:40 found: disk label 'delvarin', identity 'v1' 'hw', i386; offering 5 "
      "files, keep no",
      "52:54:00:00:00:40 started: sending 5 files",
      "52:54:00:00:00:40 file started: empty.scr, 0 bytes",
      "52:54:00:00:00:40 file finished: empty.scr, 0 bytes in",
  };
  ASSERT_GE(log_.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(log_[i].compare(0, expected[i].size(), expected[i]), 0) << log_[i];
  EXPECT_NE(log_[2].find(" s, "), std::string::npos) << log_[2];
  EXPECT_NE(log_[2].find(" MB/s"), std::string::npos) << log_[2];
  EXPECT_EQ(log_.back(), "52:54:00:00:00:40 done: 5 of 5 files sent");
}

// A client that stops talking is forgotten after the configured time, and
// only then; the log says where it stopped.
TEST_F(ServiceTest, ASilentClientIsForgottenAfterTheConfiguredTime) {
  configure("forget-after 10\nsend-ahead 0\n");
  ModelClient quiet(service_.get(), mac("52:54:00:00:00:50"), &clock_);
  ModelClient busy(service_.get(), mac("52:54:00:00:00:51"), &clock_);
  std::string reply;
  for (ModelClient* client : {&quiet, &busy}) {
    client->broadcast("DSCV\n\n\nx\ni386\n", "OFFR");
    ASSERT_TRUE(client->exchange("YACK\n", &reply));
    ASSERT_TRUE(client->exchange("STRT", &reply));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(client->exchange("RETR", &reply));
    ASSERT_EQ(reply, "FILE\nbig.vrp\n12239\n");
    ASSERT_TRUE(client->exchange("RETR", &reply));  // its first chunk
  }
  log_.clear();
  clock_ += 6000000;
  ASSERT_TRUE(busy.exchange("RETR", &reply));
  clock_ += 4000000;
  service_->expire(clock_);
  EXPECT_EQ(service_->clientCount(), 2u);
  clock_ += 1;
  service_->expire(clock_);
  EXPECT_EQ(service_->clientCount(), 1u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "52:54:00:00:00:50 gone silent in big.vrp (4076 of 12239 bytes sent), "
                     "forgotten (silent for 10 s)");
  quiet.deliver(quiet.stamp("RETR"));
  EXPECT_TRUE(quiet.lastAnswer().empty());
  busy.deliver(busy.stamp("RETR"));
  EXPECT_FALSE(busy.lastAnswer().empty());
}

// A file that shrinks after its header was sent is not ended early: the
// installer would take the cut file as whole. The server stops answering.
TEST_F(ServiceTest, AFileCutWhileBeingSentIsNotPassedOffAsWhole) {
  configure("send-ahead 0\n");
  ModelClient client(service_.get(), mac("52:54:00:00:00:60"), &clock_);
  std::string reply;
  ASSERT_TRUE(startInstalling(client));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(client.exchange("RETR", &reply));
  ASSERT_EQ(reply, "FILE\nbig.vrp\n12239\n");
  ASSERT_TRUE(client.exchange("RETR", &reply));
  ASSERT_EQ(truncate((dir_ + "/big.vrp").c_str(), 5000), 0);
  EXPECT_FALSE(client.exchange("RETR", &reply, 3));
  EXPECT_NE(log_.back().find("reading " + dir_ + "/big.vrp failed at byte 4076"),
            std::string::npos)
      << log_.back();
}

// The files are served from the descriptors opened when the configuration
// was read: whatever is swapped in at the path later is never sent, and a
// FIFO there cannot hold the server up.
TEST_F(ServiceTest, WhatIsSwappedInAtAPathAfterLoadingIsNeverServed) {
  write("secret", "the shadow file");
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> swap;
  } cases[] = {
      {"a symbolic link to a secret",
       [this](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink((dir_ + "/secret").c_str(), path.c_str()), 0);
       }},
      {"a FIFO",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       }},
      {"another file renamed over it",
       [this](const std::string& path) {
         write("other", std::string(12239, 'o'));
         ASSERT_EQ(rename((dir_ + "/other").c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& file : files_) write(file.first, file.second);
    unlink((dir_ + "/big.vrp").c_str());
    write("big.vrp", files_[3].second);
    configure();
    for (const auto& file : files_) c.swap(dir_ + "/" + file.first);
    ModelClient client(service_.get(), mac("52:54:00:00:00:70"), &clock_);
    expectWhole(run(client), std::string(5000, 'd'));
    EXPECT_NE(std::find(log_.begin(), log_.end(),
                        "52:54:00:00:00:70 " + dir_ + "/big.vrp is no longer the file read with "
                        "the configuration (replaced or removed?): sending the file as it was "
                        "read"),
              log_.end());
    for (const auto& file : files_) unlink((dir_ + "/" + file.first).c_str());
  }
}

// A flood of copies of one request draws a bounded number of replies: one
// answer per repeat gap, never one per copy, whatever the send-ahead.
TEST_F(ServiceTest, RepeatedRequestsDrawBoundedReplies) {
  configure("send-ahead 4\nreply-copies 2\n");
  ModelClient client(service_.get(), mac("52:54:00:00:00:71"), &clock_);
  std::string reply;
  ASSERT_TRUE(startInstalling(client));
  Datagram request = client.stamp("RETR");
  client.deliver(request);
  // Each answer to a repeat: the reply and the four sent ahead, twice each.
  const size_t perAnswer = 5 * 2;
  size_t total = 0;
  for (int copy = 0; copy < 1000; ++copy) {  // a thousand copies in one second
    clock_ += 1000;
    client.deliver(request);
    total += client.lastAnswer().size();
  }
  EXPECT_LE(total, 4 * perAnswer);
  EXPECT_GT(total, 0u);
  // A broadcast flood from one card is answered as slowly.
  Datagram broadcast = composeMessage(MessageHeader{mac("52:54:00:00:00:72"), MacAddress{}, 0, 1, 0},
                                      std::string("DSCV\n\n\nx\ni386\n"));
  total = 0;
  for (int copy = 0; copy < 1000; ++copy) {
    clock_ += 1000;
    std::vector<Datagram> out;
    service_->handle(clock_, broadcast.data(), broadcast.size(), &out);
    total += out.size();
  }
  EXPECT_LE(total, 5u * 2);
}

// A full table: forged addresses that never get past their broadcast make
// room for newcomers, while a real client keeps its session; when every
// client is busy, the newcomer is turned away. Each is logged.
TEST_F(ServiceTest, AFullTableForgetsTheForgedFirstAndSaysSo) {
  configure("send-ahead 0\n");
  ModelClient real(service_.get(), mac("52:54:00:00:00:73"), &clock_);
  std::string reply;
  ASSERT_TRUE(startInstalling(real));
  auto forged = [](uint32_t n) {
    return MacAddress{0x02, 0xf0, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n), 0x01};
  };
  auto discover = [this](const MacAddress& card) {
    Datagram broadcast = composeMessage(MessageHeader{card, MacAddress{}, 0, 1, 0},
                                        std::string("DSCV\n\n\nx\ni386\n"));
    std::vector<Datagram> out;
    service_->handle(clock_, broadcast.data(), broadcast.size(), &out);
    return out.size();
  };
  for (uint32_t n = 0; n < 5000; ++n) {
    clock_ += 10;
    EXPECT_EQ(discover(forged(n)), 1u) << n;
  }
  EXPECT_EQ(service_->clientCount(), maxClients);
  log_.clear();
  service_->expire(clock_);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "client table full (4096 clients): " + std::to_string(5000 - maxClients + 1) +
                         " that never asked anything after their broadcast forgotten to make "
                         "room (forged hardware addresses?)");
  // The real client's session is whole.
  for (;;) {
    ASSERT_TRUE(real.exchange("RETR", &reply));
    if (reply.compare(0, 4, "FILE") != 0) break;
    std::string content;
    ASSERT_TRUE(real.receiveFile(&content));
  }
  // Every forged client now confirms and stays busy: newcomers wait.
  for (uint32_t n = 5000 - maxClients + 1; n < 5000; ++n) {
    Datagram yack = composeMessage(MessageHeader{forged(n), serverMac, 0, 1, 1}, "YACK\n");
    std::vector<Datagram> out;
    service_->handle(clock_, yack.data(), yack.size(), &out);
  }
  log_.clear();
  EXPECT_EQ(discover(mac("52:54:00:00:00:74")), 0u);
  service_->expire(clock_);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "client table full (4096 clients): 1 broadcasts from new clients not "
                     "answered: every known client is busy");
  // A finished client makes room at once, by name.
  ASSERT_TRUE(real.exchange("WTRM", &reply));
  log_.clear();
  EXPECT_EQ(discover(mac("52:54:00:00:00:74")), 1u);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "52:54:00:00:00:73 forgotten after it finished to make room: the client "
                     "table is full (4096), silent for 0 s");
  // A minute later the longest silent busy client makes room, by name.
  Datagram yack = composeMessage(MessageHeader{mac("52:54:00:00:00:74"), serverMac, 0, 1, 1}, "YACK\n");
  std::vector<Datagram> out;
  service_->handle(clock_, yack.data(), yack.size(), &out);
  clock_ += idleBeforeEvictionUsec;
  log_.clear();
  EXPECT_EQ(discover(mac("52:54:00:00:00:75")), 1u);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], macText(forged(5000 - maxClients + 1)) +
                         " forgotten after the offer to make room: the client table is full "
                         "(4096), silent for 60 s");
}

// The status record hears of the chunks of a file at most every tenth of
// a second, and of what is left untold at the next expiry, as of the
// latest chunk: an installer that stops inside a file is shown where it
// stopped.
TEST_F(ServiceTest, TheStatusHearsOfProgressAtMostEveryTenthOfASecond) {
  configure("send-ahead 0\n");
  struct Told : SessionEvents {
    std::vector<std::pair<int64_t, int64_t>> progress;  // (when, bytes sent)
    int heardCount = 0;
    void heard(int64_t, const MacAddress&) override { ++heardCount; }
    void fileProgress(int64_t now, const MacAddress&, int64_t bytesSent) override {
      progress.push_back({now, bytesSent});
    }
  } told;
  InstallService service(config_, serverMac, nullptr, &told);
  ModelClient client(&service, mac("52:54:00:00:00:80"), &clock_);
  ASSERT_TRUE(startInstalling(client));
  std::string reply, content;
  for (int file = 0; file < 3; ++file) {
    ASSERT_TRUE(client.exchange("RETR", &reply));
    ASSERT_TRUE(client.receiveFile(&content));
  }
  ASSERT_TRUE(client.exchange("RETR", &reply));
  ASSERT_EQ(reply.compare(0, 13, "FILE\nbig.vrp\n"), 0) << reply;
  told.progress.clear();
  int heardBefore = told.heardCount;
  // Two chunks a millisecond apart: too soon to tell.
  for (int chunk = 0; chunk < 2; ++chunk) {
    clock_ += 1000;
    ASSERT_TRUE(client.exchange("RETR", &reply));
  }
  EXPECT_TRUE(told.progress.empty());
  EXPECT_EQ(told.heardCount, heardBefore);
  int64_t latest = clock_;
  clock_ += 500000;
  service.expire(clock_);
  EXPECT_EQ(told.progress, (std::vector<std::pair<int64_t, int64_t>>{{latest, 2 * 4076}}));
  EXPECT_EQ(told.heardCount, heardBefore + 1);
  // A chunk a tenth of a second after the last told is told at once.
  clock_ += statusEveryUsec;
  ASSERT_TRUE(client.exchange("RETR", &reply));
  ASSERT_EQ(told.progress.size(), 2u);
  EXPECT_EQ(told.progress[1], std::make_pair(clock_, int64_t{3 * 4076}));
  service.expire(clock_);
  EXPECT_EQ(told.progress.size(), 2u);
}

// Services that split the clients between them share one table: its
// places are counted for all, a newcomer makes room among its own
// service's clients, one that finds none there is turned away even while
// another service has clients it could forget, and a full table is logged
// once for all of them.
TEST_F(ServiceTest, ServicesSharingATableCountItsPlacesTogether) {
  configure("send-ahead 0\n");
  ClientRoom room(4);
  std::vector<std::string> lines;
  auto keep = [&lines](const std::string& line) { lines.push_back(line); };
  InstallService first(config_, serverMac, keep, nullptr, &room);
  InstallService second(config_, serverMac, keep, nullptr, &room);
  auto discover = [this](InstallService& service, uint8_t n) {
    Datagram broadcast = composeMessage(
        MessageHeader{MacAddress{0x02, 0xf0, 0, 0, 0, n}, MacAddress{}, 0, 1, 0},
        std::string("DSCV\n\n\nx\ni386\n"));
    std::vector<Datagram> out;
    clock_ += 10;
    service.handle(clock_, broadcast.data(), broadcast.size(), &out);
    return out.size();
  };
  auto confirm = [this](InstallService& service, uint8_t n) {
    Datagram yack =
        composeMessage(MessageHeader{MacAddress{0x02, 0xf0, 0, 0, 0, n}, serverMac, 0, 1, 1},
                       "YACK\n");
    std::vector<Datagram> out;
    service.handle(clock_, yack.data(), yack.size(), &out);
  };
  for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(discover(first, n), 1u) << int(n);
  EXPECT_EQ(discover(second, 4), 1u);
  // Full: the second service's newcomer takes its own unconfirmed
  // client's place, and the table still holds four.
  EXPECT_EQ(discover(second, 5), 1u);
  EXPECT_EQ(first.clientCount() + second.clientCount(), 4u);
  EXPECT_EQ(second.clientCount(), 1u);
  // Once the second service's client is busy it has none to forget: its
  // newcomer is turned away, though the first could make room.
  confirm(second, 5);
  EXPECT_EQ(discover(second, 6), 0u);
  EXPECT_EQ(discover(first, 7), 1u);
  EXPECT_EQ(first.clientCount() + second.clientCount(), 4u);
  lines.clear();
  first.expire(clock_);
  second.expire(clock_);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "client table full (4 clients): 2 that never asked anything after their "
                       "broadcast forgotten to make room (forged hardware addresses?)",
                       "client table full (4 clients): 1 broadcasts from new clients not "
                       "answered: every known client is busy"}));
}

// Replies go in frames to the card by default; a client whose requests
// (or broadcasts) keep coming again gets broadcasts from then on, and the
// log says so, unless it has acknowledged a reply sent in frames (then it
// is loss). `yes` and `no` force either mode.
TEST_F(ServiceTest, AClientThatKeepsAskingAgainGetsBroadcastReplies) {
  struct Case {
    const char* mode;
    std::vector<bool> offers;   // how each answer to a repeated broadcast travels
    std::vector<bool> acks;     // ... to a repeated acknowledgement of the offer
    std::vector<bool> chunks;   // ... to a repeated request after frames were answered
    bool switched;              // logged for the acknowledgement, later replies broadcast
  } cases[] = {{"", {false, true, true, true}, {false, false, true, true},
                {false, false, false, false}, true},
               {"unicast-frames auto\n", {false, true, true, true}, {false, false, true, true},
                {false, false, false, false}, true},
               {"unicast-frames yes\n", {false, false, false, false}, {false, false, false, false},
                {false, false, false, false}, false},
               {"unicast-frames no\n", {true, true, true, true}, {true, true, true, true},
                {true, true, true, true}, false}};
  const std::string switchedLine =
      "52:54:00:00:00:80 its requests keep coming again (3 times in a row) though answered in "
      "frames to its card: its replies are broadcast from now on";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const char* request : {"DSCV", "YACK", "RETR"}) {
      SCOPED_TRACE(request);
      configure(std::string("send-ahead 0\n") + c.mode);  // a new server each time
      log_.clear();
      MacAddress card = mac("52:54:00:00:00:80");
      std::string tag = request;
      // The offer never arrives: the installer broadcasts again each second.
      // Or, offer taken, its acknowledgement's reply never arrives (no reply
      // in frames has come through). Or, started (the reply to the
      // acknowledgement came through), a request whose reply never arrives.
      Datagram datagram =
          tag == "RETR"   ? composeMessage(MessageHeader{card, serverMac, 0, 3, 3}, "RETR")
          : tag == "YACK" ? composeMessage(MessageHeader{card, serverMac, 0, 1, 1}, "YACK\n")
                          : composeMessage(MessageHeader{card, MacAddress{}, 0, 1, 0},
                                           std::string("DSCV\n\n\nx\ni386\n"));
      ModelClient client(service_.get(), card, &clock_);
      if (tag == "RETR") {
        ASSERT_TRUE(startInstalling(client));
      }
      if (tag == "YACK") {
        ASSERT_FALSE(client.broadcast("DSCV\n\n\nx\ni386\n", "OFFR").empty());
      }
      const std::vector<bool>& expected =
          tag == "RETR" ? c.chunks : tag == "YACK" ? c.acks : c.offers;
      std::vector<bool> got;
      for (size_t copy = 0; copy < expected.size(); ++copy) {
        clock_ += 1000000;
        std::vector<Datagram> out;
        bool broadcast = !expected[copy];
        service_->handle(clock_, datagram.data(), datagram.size(), &out, &broadcast);
        ASSERT_FALSE(out.empty());
        got.push_back(broadcast);
      }
      EXPECT_EQ(got, expected);
      bool logged = std::find(log_.begin(), log_.end(), switchedLine) != log_.end();
      EXPECT_EQ(logged, tag == "YACK" && c.switched);
    }
  }
}

}  // namespace
}  // namespace installserver
