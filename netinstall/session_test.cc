// The transport and the protocol session against a scripted server, over a
// veth pair between two network namespaces made for each test (root only).
#include "netinstall/net_install_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const MacAddress kServer1 = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
const MacAddress kServer2 = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x60}};

void run(const std::string& command) {
  ASSERT_EQ(0, system((command + " >/dev/null 2>&1").c_str())) << command;
}

MacAddress hardwareAddressOf(const char* name) {
  int query = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request = {};
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  MacAddress mac = {};
  if (ioctl(query, SIOCGIFHWADDR, &request) == 0) memcpy(mac.data(), request.ifr_hwaddr.sa_data, 6);
  close(query);
  return mac;
}

// One request as the server saw it.
struct Seen {
  std::string tag;
  uint16_t seq;
  uint16_t ack;
  MacAddress sender;
  MacAddress target;
  std::string bytes;  // the whole datagram
};

// A datagram from a server: header fields and payload.
NetMessage serverMessage(const MacAddress& from, const MacAddress& to, uint16_t seq, uint16_t ack,
                         const std::string& payload, int* count) {
  NetMessage message;
  message.clear();
  writeHeader(message, {from, to, uint16_t(payload.size()), seq, ack});
  memcpy(message.payload(), payload.data(), payload.size());
  *count = int(headerBytes + payload.size());
  return message;
}

// A server that follows a script: for each request it is asked what to
// answer (nothing, or a payload), numbers its replies as a server must, and
// answers a repeated request with the very reply it gave before.
class ScriptedServer {
 public:
  using Script = std::function<bool(const Seen& request, const std::string& payload,
                                    std::string* reply)>;

  ScriptedServer(LinkSocket& link, MacAddress mac, Script script)
      : link_(link), mac_(mac), script_(std::move(script)), thread_([this] { serve(); }) {}
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The tags of the requests in order, a resend (same seq) as "+TAG".
  std::string tags() {
    std::string text;
    for (const Seen& s : seen()) text += s.tag + " ";
    return text;
  }

 private:
  void serve() {
    NetMessage request;
    while (!stop_) {
      int count = link_.receiveWithin(request, 20000);
      if (count < int(headerBytes)) continue;
      MessageHeader header = readHeader(request);
      if (header.senderMac == mac_ || header.senderMac == kServer1 || header.senderMac == kServer2)
        continue;
      if (!isZero(header.targetMac) && header.targetMac != mac_) continue;
      std::string payload(reinterpret_cast<const char*>(request.payload()),
                          std::min<size_t>(header.dataLength, maxDataBytes));
      bool broadcast = isZero(header.targetMac);
      bool repeat = !broadcast && int(header.seq) == previousSeq_;
      previousSeq_ = broadcast ? -1 : header.seq;
      Seen seen = {(repeat ? "+" : "") + payload.substr(0, 4), header.seq, header.ack,
                   header.senderMac, header.targetMac,
                   std::string(reinterpret_cast<const char*>(request.bytes), size_t(count))};
      {
        // A round whose datagrams were lost (a card just brought up drops
        // what it sends until the kernel has activated it) is repeated by
        // the client: a run of rounds is kept as one.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!(broadcast && !seen_.empty() && seen_.back().tag == seen.tag)) seen_.push_back(seen);
      }
      if (repeat && haveLast_ && header.seq == lastSeq_) {
        link_.send(last_, size_t(lastCount_));
        continue;
      }
      std::string reply;
      if (!script_(seen, payload, &reply)) continue;
      if (broadcast) serverSeq_ = 0;
      serverSeq_ += 1;
      // The client's counters start afresh behind every broadcast, so the
      // answer to one acknowledges nothing.
      last_ = serverMessage(mac_, header.senderMac, uint16_t(serverSeq_),
                            broadcast ? 0 : header.seq, reply, &lastCount_);
      // A broadcast's seq 1 starts a numbering; the client's first addressed
      // request, also seq 1, is new and no repeat of it.
      lastSeq_ = header.seq;
      haveLast_ = !broadcast;
      link_.send(last_, size_t(lastCount_));
    }
  }

  LinkSocket& link_;
  MacAddress mac_;
  Script script_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  uint32_t serverSeq_ = 0;
  uint16_t lastSeq_ = 0;
  int previousSeq_ = -1;  // of the last addressed request
  bool haveLast_ = false;
  NetMessage last_ = {};
  int lastCount_ = 0;
  std::thread thread_;  // last: starts when everything else is ready
};

// Removes the namespaces "nicPID-N" and "nisPID-N" of test processes that
// no longer run.
void removeStaleNamespaces() {
  DIR* names = opendir("/run/netns");
  if (names == nullptr) return;
  while (dirent* entry = readdir(names)) {
    const char* name = entry->d_name;
    if (strncmp(name, "nic", 3) != 0 && strncmp(name, "nis", 3) != 0) continue;
    char* end = nullptr;
    long pid = strtol(name + 3, &end, 10);
    if (end == name + 3 || *end != '-' || pid <= 0) continue;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    system(("ip netns del " + std::string(name) + " 2>/dev/null").c_str());
  }
  closedir(names);
}

// A client namespace and a server namespace joined by veth pairs; the test
// itself runs in the client namespace, and standard input is a pipe that
// nobody writes into (a readable one would end waits for a key).
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    static int counter = 0;
    removeStaleNamespaces();
    suffix_ = std::to_string(getpid() % 100000) + "n" + std::to_string(counter);
    // The whole process id in the namespaces' names: a run that crashed
    // before its TearDown leaves them behind, and a later run removes them.
    clientNs_ = "nic" + std::to_string(getpid()) + "-" + std::to_string(counter);
    serverNs_ = "nis" + std::to_string(getpid()) + "-" + std::to_string(counter);
    ++counter;
    run("ip netns add " + clientNs_);
    run("ip netns add " + serverNs_);
    original_ = open("/proc/self/ns/net", O_RDONLY);
    clientFd_ = open(("/run/netns/" + clientNs_).c_str(), O_RDONLY);
    serverFd_ = open(("/run/netns/" + serverNs_).c_str(), O_RDONLY);
    ASSERT_GE(clientFd_, 0);
    ASSERT_GE(serverFd_, 0);
    addPair(1);
    ASSERT_EQ(0, setns(clientFd_, CLONE_NEWNET));
    savedStdin_ = dup(0);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    dup2(fds[0], 0);
    close(fds[0]);
    quietWriter_ = fds[1];
  }

  void TearDown() override {
    if (savedStdin_ >= 0) {
      dup2(savedStdin_, 0);
      close(savedStdin_);
      close(quietWriter_);
    }
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
      close(clientFd_);
      close(serverFd_);
      // Removing a namespace removes its ends of the pairs.
      system(("ip netns del " + clientNs_ + " 2>/dev/null").c_str());
      system(("ip netns del " + serverNs_ + " 2>/dev/null").c_str());
    }
  }

  std::string clientLink(int n) const { return "c" + std::to_string(n) + suffix_; }
  std::string serverLink(int n) const { return "s" + std::to_string(n) + suffix_; }

  // The server's end of pair 1 has the card kServer1, of pair 2 kServer2,
  // so that requests in frames to the server's card reach it.
  void addPair(int n) {
    std::string card = n == 1 ? " address " + macText(kServer1)
                       : n == 2 ? " address " + macText(kServer2)
                                : "";
    run("ip link add " + clientLink(n) + " netns " + clientNs_ + " type veth peer name " +
        serverLink(n) + card + " netns " + serverNs_);
  }

  // A card just brought up drops what comes until the kernel has activated
  // it: a first datagram from the server, sent until it arrives; then
  // whatever else came is read away.
  static bool warmUp(LinkSocket& client, LinkSocket& server, const MacAddress& own) {
    NetMessage message;
    int count = 0, got = -1;
    for (int i = 0; i < 20 && got < 0; ++i) {
      message = serverMessage(kServer1, own, 1, 0, "WARM", &count);
      server.send(message, size_t(count));
      got = client.receiveWithin(message, 100000);
    }
    while (client.receiveWithin(message, 100000) > 0) {
    }
    return got == count;
  }

  // A socket on the server's end of pair n, made inside its namespace.
  std::unique_ptr<LinkSocket> serverSocket(int n) {
    auto link = std::make_unique<LinkSocket>();
    EXPECT_EQ(0, setns(serverFd_, CLONE_NEWNET));
    EXPECT_TRUE(link->open(serverLink(n).c_str(), installPort));
    EXPECT_EQ(0, setns(clientFd_, CLONE_NEWNET));
    return link;
  }

  // A plain UDP socket in the server's namespace bound to another port.
  int foreignPortSocket(int n, uint16_t port) {
    EXPECT_EQ(0, setns(serverFd_, CLONE_NEWNET));
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    std::string name = serverLink(n);
    setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size() + 1));
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
    EXPECT_EQ(0, setns(clientFd_, CLONE_NEWNET));
    return sock;
  }

  std::string suffix_, clientNs_, serverNs_;
  int original_ = -1, clientFd_ = -1, serverFd_ = -1;
  int savedStdin_ = -1, quietWriter_ = -1;
};

void sendRaw(int sock, const void* bytes, size_t count) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(installPort);
  sendto(sock, bytes, count, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST_F(SessionTest, EveryRefusedDatagramIsDroppedAndTheWaitGoesOn) {
  LinkSocket client;
  ASSERT_TRUE(client.open(clientLink(1).c_str(), installPort));
  MacAddress own = hardwareAddressOf(clientLink(1).c_str());
  auto server = serverSocket(1);
  int otherPort = foreignPortSocket(1, 5001);
  // The client has sent 3 requests and accepted 4 replies; the good reply
  // is the fifth.
  struct Bad {
    const char* what;
    MacAddress from, to;
    uint16_t seq, ack;
    int countChange;  // bytes sent beyond (or short of) 20 + dataLength
    bool fromOtherPort, oversize;
    bool heldForItsTurn = false;  // refused now, taken once the fifth is in
  };
  const MacAddress other = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x61}};
  const std::vector<Bad> cases = {
      {"19 bytes", kServer1, own, 5, 3, -7, false, false},
      {"longer than its dataLength", kServer1, own, 5, 3, 1, false, false},
      {"shorter than its dataLength", kServer1, own, 5, 3, -1, false, false},
      {"our own address as sender", own, own, 5, 3, 0, false, false},
      {"unaddressed", kServer1, MacAddress{}, 5, 3, 0, false, false},
      {"for another client", kServer1, other, 5, 3, 0, false, false},
      {"from another server", kServer2, own, 5, 3, 0, false, false},
      {"ack beyond what was sent", kServer1, own, 5, 4, 0, false, false},
      {"a duplicate of the last reply", kServer1, own, 4, 3, 0, false, false},
      {"a skipped number (held: replies sent ahead may overtake)", kServer1, own, 6, 3, 0,
       false, false, true},
      {"from a port other than 5000", kServer1, own, 5, 3, 0, true, false},
      {"longer than 4096 bytes, its first 4096 a whole reply", kServer1, own, 5, 3, 0, false,
       true},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    MessageSequencer sequencer;
    sequencer.ownMac = own;
    sequencer.peerMac = kServer1;
    sequencer.sent = 3;
    sequencer.received = 4;
    int count;
    std::string badPayload = c.oversize ? std::string(maxDataBytes, 'B') : "BAD!";
    NetMessage bad = serverMessage(c.from, c.to, c.seq, c.ack, badPayload, &count);
    if (c.oversize) {
      std::vector<uint8_t> longer(bad.bytes, bad.bytes + sizeof bad.bytes);
      longer.resize(5000, 'B');
      sendRaw(server->sock, longer.data(), longer.size());
    } else if (c.fromOtherPort) {
      sendRaw(otherPort, bad.bytes, size_t(count));
    } else {
      server->send(bad, size_t(count + c.countChange));
    }
    NetMessage good = serverMessage(kServer1, own, 5, 3, "GOOD", &count);
    server->send(good, size_t(count));
    NetMessage reply;
    EXPECT_EQ(count, awaitReply(client, sequencer, reply, 3000000));
    EXPECT_EQ(0, memcmp(reply.payload(), "GOOD", 4));
    EXPECT_EQ(5u, sequencer.received);
    if (c.heldForItsTurn) {
      EXPECT_EQ(int(headerBytes + 4), awaitReply(client, sequencer, reply, 100000));
      EXPECT_EQ(0, memcmp(reply.payload(), "BAD!", 4));
    }
    // Nothing else is waiting: the bad datagram did not count twice.
    EXPECT_EQ(-1, awaitReply(client, sequencer, reply, 100000));
  }
  close(otherPort);
}

TEST_F(SessionTest, ExchangeResendsTheSameBytesUntilAReplyComes) {
  LinkSocket client;
  ASSERT_TRUE(client.open(clientLink(1).c_str(), installPort));
  MessageSequencer sequencer;
  sequencer.ownMac = hardwareAddressOf(clientLink(1).c_str());
  sequencer.peerMac = kServer1;
  auto link = serverSocket(1);
  int asked = 0;
  ScriptedServer server(*link, kServer1, [&](const Seen&, const std::string&, std::string* reply) {
    *reply = "OK";
    return ++asked == 3;  // the first two requests are "lost"
  });
  NetMessage request, reply;
  request.clear();
  sequencer.stamp(request, composeText(request, "STRT"));
  // Tries of a second: the scripted server's answer to the third request
  // comes well inside one, also under the sanitizers with parallel jobs,
  // so that no fourth request goes out first.
  EXPECT_EQ(int(headerBytes + 2), exchange(client, sequencer, request, reply, 1000000, 5));
  // A request that is never answered goes out once a try, always the same.
  request.clear();
  sequencer.stamp(request, composeText(request, "RETR"));
  asked = 100;
  EXPECT_EQ(-1, exchange(client, sequencer, request, reply, 500000, 3));
  std::vector<Seen> seen = server.seen();
  // At least three tries of the start (a fourth when the answer to the
  // third was slower than a try on a loaded machine), then exactly three
  // of the unanswered request.
  ASSERT_GE(seen.size(), 6u);
  ASSERT_LE(seen.size(), 7u);
  const size_t starts = seen.size() - 3;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    bool start = i < starts;
    EXPECT_EQ(start ? 1 : 2, seen[i].seq);
    EXPECT_EQ(std::string(i == 0 || i == starts ? "" : "+") + (start ? "STRT" : "RETR"),
              seen[i].tag);
    // Every resend is the very datagram of the first try, byte for byte.
    EXPECT_EQ(seen[start ? 0 : starts].bytes, seen[i].bytes);
  }
  EXPECT_EQ(size_t(headerBytes + 4), seen[0].bytes.size());
  EXPECT_NE(seen[0].bytes, seen[starts].bytes);
}

TEST_F(SessionTest, RepliesThatOvertakeEachOtherAreTakenInTurnWithoutAResend) {
  LinkSocket client;
  ASSERT_TRUE(client.open(clientLink(1).c_str(), installPort));
  const MacAddress own = hardwareAddressOf(clientLink(1).c_str());
  auto server = serverSocket(1);
  ASSERT_TRUE(warmUp(client, *server, own));
  MessageSequencer sequencer;
  sequencer.ownMac = own;
  sequencer.peerMac = kServer1;
  sequencer.sent = 3;
  sequencer.received = 4;
  // The replies to requests 4 and 5 (the second sent ahead), the second
  // first, as a link that delays each frame by its own time delivers them.
  int ahead, current;
  NetMessage second = serverMessage(kServer1, own, 6, 5, "BBBB", &ahead);
  NetMessage first = serverMessage(kServer1, own, 5, 4, "AAAA", &current);
  server->send(second, size_t(ahead));
  server->send(first, size_t(current));
  NetMessage request, reply;
  request.clear();
  sequencer.stamp(request, composeText(request, "RETR"));
  EXPECT_EQ(current, exchange(client, sequencer, request, reply, 2000000, 1));
  EXPECT_EQ(0, memcmp(reply.payload(), "AAAA", 4));
  request.clear();
  sequencer.stamp(request, composeText(request, "RETR"));
  // Taken from what was held: dropped on arrival, it would leave this one
  // try without a reply.
  EXPECT_EQ(ahead, exchange(client, sequencer, request, reply, 2000000, 1));
  EXPECT_EQ(0, memcmp(reply.payload(), "BBBB", 4));
  EXPECT_EQ(6u, sequencer.received);
}

TEST_F(SessionTest, AKeyEndsTheWaitAndStaysUnread) {
  LinkSocket client;
  ASSERT_TRUE(client.open(clientLink(1).c_str(), installPort));
  ASSERT_EQ(1, write(quietWriter_, "k", 1));
  NetMessage message;
  timeval timeout = {5, 0};
  EXPECT_EQ(-2, client.receiveOrKey(message, timeout));
  char key = 0;
  EXPECT_EQ(1, read(0, &key, 1));
  EXPECT_EQ('k', key);
  timeout = {0, 100000};
  EXPECT_EQ(-1, client.receiveOrKey(message, timeout));
}

// A whole session's file content: `size` bytes of a pattern.
std::string content(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(seed + i * 7 % 251);
  return bytes;
}

TEST_F(SessionTest, AWholeSession) {
  const std::string driver = content(4076 + 924, 'd');
  const std::string longName(40, 'L');
  std::deque<std::string> retr = {"FILE\ndrivers.vrp\n5000\n", driver.substr(0, 4076),
                                  driver.substr(4076), "",
                                  "FILE\n" + longName + ".scr\n3\n", "abc", "",
                                  "FILE\nempty.scr\n0\n", "", "DONE\n"};
  auto link = serverSocket(1);
  ScriptedServer server(*link, kServer1, [&](const Seen& r, const std::string& payload,
                                             std::string* reply) {
    if (r.tag == "DRVR") {
      EXPECT_EQ(std::string("DRVR\n") + payload.substr(5), payload);
      *reply = "OFDR\n";
    } else if (r.tag == "DSCV") {
      *reply = "OFFR\nthe offer\nkeep\n";
    } else if (r.tag == "YACK" || r.tag == "STRT") {
      *reply = "OK\n";
    } else if (r.tag == "WTRM") {
      *reply = "TERM\n";
    } else if (r.tag == "RETR" && !retr.empty()) {
      *reply = retr.front();
      retr.pop_front();
    } else {
      return false;
    }
    return true;
  });
  NetInstallClient client;
  ASSERT_EQ(1u, client.linkCount);
  EXPECT_STREQ(macText(hardwareAddressOf(clientLink(1).c_str())).c_str(), client.linkAddressText(0));
  EXPECT_EQ(nullptr, client.linkAddressText(1));
  ASSERT_TRUE(client.fetchDrivers());
  EXPECT_STREQ("drivers.vrp", client.currentFileName());
  // Read with a buffer smaller than a chunk: each chunk is handed out over
  // several reads, and only a used-up chunk brings a new request.
  std::string received;
  char buffer[1000];
  int n;
  while ((n = client.read(buffer, sizeof buffer)) > 0) {
    EXPECT_LE(n, 1000);
    received.append(buffer, size_t(n));
  }
  EXPECT_EQ(0, n);
  EXPECT_EQ(driver, received);

  char identity2[512] = "hardware summary";
  bool keep = false;
  ASSERT_TRUE(client.findServer("v1", identity2, "MyRouter", identity2, sizeof identity2, &keep));
  EXPECT_TRUE(keep);
  EXPECT_STREQ("the offer", identity2);
  EXPECT_STREQ(macText(kServer1).c_str(), client.serverAddressText());
  ASSERT_TRUE(client.requestStart());

  char name[32];
  int32_t size = -1;
  ASSERT_EQ(NextFile::kFile, client.nextFile(name, sizeof name, &size));
  EXPECT_EQ(std::string(31, 'L'), name);
  EXPECT_EQ(3, size);
  EXPECT_EQ(3, client.read(buffer, sizeof buffer));
  EXPECT_EQ(0, client.read(buffer, sizeof buffer));
  ASSERT_EQ(NextFile::kFile, client.nextFile(name, sizeof name, &size));
  EXPECT_STREQ("empty.scr", name);
  EXPECT_EQ(0, size);
  EXPECT_EQ(0, client.read(buffer, sizeof buffer));
  EXPECT_EQ(NextFile::kListOver, client.nextFile(name, sizeof name, &size));
  client.waitForTermination();

  std::vector<Seen> seen = server.seen();
  EXPECT_EQ("DRVR RETR RETR RETR RETR DSCV YACK STRT RETR RETR RETR RETR RETR RETR WTRM ",
            server.tags());
  // Broadcasts start afresh; addressed requests count on, each acknowledging
  // the server's last reply.
  const uint16_t expected[][2] = {{1, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {1, 0}, {1, 1}, {2, 2},
                                  {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}};
  ASSERT_EQ(std::size(expected), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i][0], seen[i].seq);
    EXPECT_EQ(expected[i][1], seen[i].ack);
    EXPECT_EQ(seen[i].tag == "DRVR" || seen[i].tag == "DSCV", isZero(seen[i].target));
  }
}

// Answers the broadcast of the server search with an offer, and the
// acknowledgement when `acknowledge` says so.
ScriptedServer::Script offering(const std::string& offer, std::function<bool()> acknowledge,
                                std::function<void()> beforeOffer = [] {}) {
  return [=](const Seen& r, const std::string&, std::string* reply) {
    if (r.tag == "DSCV") {
      beforeOffer();
      *reply = offer;
      return true;
    }
    if (r.tag == "YACK" && acknowledge()) {
      *reply = "OK\n";
      return true;
    }
    return false;
  };
}

TEST_F(SessionTest, TwoServersAnswerOneRoundOnTwoCardsAndTheFirstAnswerWins) {
  addPair(2);
  auto link1 = serverSocket(1);
  auto link2 = serverSocket(2);
  // The server behind the second card answers first; the one behind the
  // first card sends its offer only once the client has acknowledged the
  // other (or after three seconds), so no scheduling delay on a busy machine
  // can put both offers in front of the client's first read.
  std::atomic<bool> acknowledged{false};
  ScriptedServer late(*link1, kServer1,
                      offering("OFFR\nlate\n", [] { return true; }, [&] {
                        for (int i = 0; i < 300 && !acknowledged; ++i) usleep(10000);
                      }));
  ScriptedServer early(*link2, kServer2,
                       offering("OFFR\nearly\nkeep\n", [&] { return acknowledged = true; }));
  NetInstallClient client;
  ASSERT_EQ(2u, client.linkCount);
  char offer[512] = "";
  bool keep = false;
  ASSERT_TRUE(client.findServer("v1", "", "delvarin", offer, sizeof offer, &keep));
  EXPECT_EQ(1, client.chosen);
  EXPECT_STREQ(macText(kServer2).c_str(), client.serverAddressText());
  EXPECT_STREQ("early", offer);
  EXPECT_TRUE(keep);
  usleep(300000);
  // The acknowledgement goes over the chosen card only, to its server.
  EXPECT_EQ("DSCV YACK ", early.tags());
  EXPECT_EQ("DSCV ", late.tags());
  EXPECT_EQ(kServer2, early.seen()[1].target);
}

TEST_F(SessionTest, AnOfferThatIsNeverAcknowledgedStartsANewSearch) {
  auto link = serverSocket(1);
  std::atomic<int> yacks{0};
  ScriptedServer server(*link, kServer1,
                        offering("OFFR\nx\n", [&] { return ++yacks > 1; }));
  NetInstallClient client;
  char offer[512] = "";
  bool keep = true;
  ASSERT_TRUE(client.findServer("v1", "id", "delvarin", offer, sizeof offer, &keep));
  EXPECT_FALSE(keep);
  // Five tries of the first acknowledgement, then a new round.
  EXPECT_EQ("DSCV YACK +YACK +YACK +YACK +YACK DSCV YACK ", server.tags());
}

TEST_F(SessionTest, AnotherInstallersBroadcastJustBeforeTheOfferCostsNoRound) {
  auto link = serverSocket(1);
  const MacAddress other = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x61}};
  std::atomic<int> searches{0};
  ScriptedServer server(*link, kServer1, [&](const Seen& r, const std::string&,
                                             std::string* reply) {
    // (This server hears its own broadcasts, the other's search among them.)
    if (r.sender == other) return false;
    if (r.tag == "DSCV" && ++searches == 1) {
      // Another installer's search, seq 1 and ack 0 as every round's first,
      // in front of the first round's offer.
      int count;
      NetMessage search = serverMessage(other, MacAddress{}, 1, 0, "DSCV\nv1\n", &count);
      link->send(search, size_t(count));
      usleep(20000);
    }
    *reply = r.tag == "DSCV" ? "OFFR\nx\n" : "OK\n";
    return true;
  });
  NetInstallClient client;
  char offer[512] = "";
  bool keep = false;
  ASSERT_TRUE(client.findServer("v1", "id", "delvarin", offer, sizeof offer, &keep));
  EXPECT_EQ("DSCV YACK ", server.tags());
  // The first round's offer was taken.
  EXPECT_EQ(1, searches);
}

TEST_F(SessionTest, TheSixtiethRoundRebuildsTheInterfaceList) {
  NetInstallClient client;
  ASSERT_EQ(1u, client.linkCount);
  // A card appears (its driver came late) and the first one goes away.
  addPair(2);
  auto link = serverSocket(2);
  ScriptedServer server(*link, kServer2, [](const Seen& r, const std::string&, std::string* reply) {
    *reply = r.tag == "DRVR" ? "OFDR\n" : "FILE\nd.vrp\n0\n";
    return r.tag == "DRVR" || r.tag == "RETR";
  });
  run("ip -n " + clientNs_ + " link del " + clientLink(1));
  // Up a round ahead, so that the kernel has activated it when the rebuilt
  // list first sends on it.
  run("ip -n " + clientNs_ + " link set " + clientLink(2) + " up");
  client.rounds = roundsPerEnumeration - 2;
  ASSERT_TRUE(client.fetchDrivers());
  ASSERT_EQ(1u, client.linkCount);
  EXPECT_STREQ(clientLink(2).c_str(), client.links[0]->name);
  EXPECT_EQ(0, client.chosen);
  EXPECT_EQ(0, client.rounds);
  EXPECT_EQ("DRVR RETR ", server.tags());
}

// A /proc/net/dev as the kernel writes it: two header lines, then one line
// per interface in `lines`.
std::string writeDevFile(const std::string& lines) {
  char path[] = "/tmp/netdevXXXXXX";
  int fd = mkstemp(path);
  std::string text =
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n" +
      lines;
  if (fd >= 0) {
    EXPECT_EQ(ssize_t(text.size()), write(fd, text.data(), text.size()));
    close(fd);
  }
  return path;
}

std::string counters() { return " 1234 5 0 0 0 0 0 0 1234 5 0 0 0 0 0 0\n"; }

TEST_F(SessionTest, InterfacesFromTheDevFile) {
  addPair(2);
  addPair(3);
  const std::string c1 = clientLink(1), c2 = clientLink(2), c3 = clientLink(3);
  // A socket that holds the protocol's port on the second card: that card
  // cannot be opened.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  setsockopt(holder, SOL_SOCKET, SO_BINDTODEVICE, c2.c_str(), socklen_t(c2.size() + 1));
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(installPort);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local));
  struct Case {
    const char* what;
    std::string lines;
    std::vector<std::string> names;  // the list, in order
  } cases[] = {
      {"a name with its first counter right behind the colon", "  " + c1 + ":123" + counters(),
       {c1}},
      {"the loopback (no hardware address) is left out, the order kept",
       "    lo:" + counters() + "  " + c3 + ":" + counters() + "  " + c1 + ":" + counters(),
       {c3, c1}},
      {"a card that cannot be opened is dropped, the others keep their order",
       "  " + c3 + ":" + counters() + "  " + c2 + ":" + counters() + "  " + c1 + ":" + counters(),
       {c3, c1}},
      {"one card whose hardware address cannot be read empties the list",
       "  " + c1 + ":" + counters() + "  nosuch0:" + counters() + "  " + c3 + ":" + counters(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string devFile = writeDevFile(c.lines);
    LinkList links = enumerateLinks(nullptr, devFile.c_str());
    unlink(devFile.c_str());
    std::vector<std::string> names;
    for (const auto& link : links) names.push_back(link->name);
    EXPECT_EQ(c.names, names);
    for (const auto& link : links) EXPECT_EQ(hardwareAddressOf(link->name), link->mac);
  }
  close(holder);
  // A card without an IPv4 address (0.0.0.0 given) takes the limited
  // broadcast that its peer sends.
  const std::string devFile = writeDevFile("  " + c1 + ":" + counters());
  LinkList links = enumerateLinks(nullptr, devFile.c_str());
  unlink(devFile.c_str());
  ASSERT_EQ(1u, links.size());
  auto server = serverSocket(1);
  int count;
  NetMessage hello = serverMessage(kServer1, links[0]->mac, 1, 0, "HELO", &count);
  NetMessage received;
  int got = -1;
  for (int i = 0; i < 20 && got < 0; ++i) {
    // A card just brought up drops what comes in until the kernel has
    // activated it: sent again until it arrives.
    server->send(hello, size_t(count));
    got = links[0]->receiveWithin(received, 100000);
  }
  EXPECT_EQ(count, got);
}

// What arrives at a card, as a packet socket bound to it sees it: each
// protocol datagram (UDP to port 5000) with the kind of frame that
// carried it. Made inside the namespace given.
class FrameWatch {
 public:
  struct Frame {
    int kind;         // PACKET_HOST (to this card), PACKET_BROADCAST, PACKET_OTHERHOST
    MacAddress sender;  // from the message's header
    std::string tag;  // the payload's first four bytes
  };

  FrameWatch(int namespaceFd, int homeFd, const std::string& card) {
    EXPECT_EQ(0, setns(namespaceFd, CLONE_NEWNET));
    sock_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    sockaddr_ll at = {};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = int(if_nametoindex(card.c_str()));
    EXPECT_EQ(0, bind(sock_, reinterpret_cast<sockaddr*>(&at), sizeof at));
    EXPECT_EQ(0, setns(homeFd, CLONE_NEWNET));
  }
  ~FrameWatch() { close(sock_); }

  // Every protocol datagram that arrived (none that the card sent).
  std::vector<Frame> arrived() {
    std::vector<Frame> frames;
    uint8_t packet[9000];
    sockaddr_ll from;
    socklen_t length = sizeof from;
    ssize_t n;
    while ((n = recvfrom(sock_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                         &length)) > 0) {
      length = sizeof from;
      size_t ihl = size_t(packet[0] & 0x0f) * 4;
      if (from.sll_pkttype == PACKET_OUTGOING || packet[9] != 17 ||
          size_t(n) < ihl + 8 + headerBytes + 4 || (packet[ihl + 2] << 8 | packet[ihl + 3]) != installPort)
        continue;
      const uint8_t* message = packet + ihl + 8;
      Frame frame = {from.sll_pkttype, readHeader(message).senderMac,
                     std::string(reinterpret_cast<const char*>(message + headerBytes), 4)};
      frames.push_back(frame);
    }
    return frames;
  }

 private:
  int sock_ = -1;
};

TEST_F(SessionTest, RequestsGoInFramesToTheServersCardAndAsBroadcastsWhenThoseGetNoAnswer) {
  const MacAddress other = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x61}};
  struct Case {
    const char* what;
    MacAddress speaksAs;  // the address the server puts into its replies
    bool broadcast;       // the session's requests end up broadcast
    std::vector<std::pair<std::string, int>> frames;  // what reaches the card
  } cases[] = {
      {"the server speaks with its card's address", kServer1, false,
       {{"DSCV", PACKET_BROADCAST}, {"YACK", PACKET_HOST}, {"STRT", PACKET_HOST},
        {"RETR", PACKET_HOST}, {"WTRM", PACKET_HOST}}},
      // Frames addressed to `other` pass the card (it is promiscuous) but
      // no socket takes them: after two tries the session broadcasts.
      {"the server speaks with an address that is not its card's", other, true,
       {{"DSCV", PACKET_BROADCAST}, {"YACK", PACKET_OTHERHOST}, {"YACK", PACKET_OTHERHOST},
        {"YACK", PACKET_BROADCAST}, {"STRT", PACKET_BROADCAST}, {"RETR", PACKET_BROADCAST},
        {"WTRM", PACKET_BROADCAST}}},
  };
  auto link = serverSocket(1);
  const MacAddress own = hardwareAddressOf(clientLink(1).c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameWatch watch(serverFd_, clientFd_, serverLink(1));
    ScriptedServer server(*link, c.speaksAs,
                          [](const Seen& r, const std::string&, std::string* reply) {
                            *reply = r.tag == "DSCV"   ? "OFFR\nx\n"
                                     : r.tag == "RETR" ? "DONE\n"
                                     : r.tag == "WTRM" ? "TERM\n"
                                                       : "OK\n";
                            return true;
                          });
    NetInstallClient client;
    char offer[512] = "";
    bool keep = false;
    ASSERT_TRUE(client.findServer("v1", "id", "delvarin", offer, sizeof offer, &keep));
    ASSERT_TRUE(client.requestStart());
    EXPECT_EQ(NextFile::kListOver, client.nextFile(nullptr, 0, nullptr));
    EXPECT_TRUE(client.waitForTermination());
    EXPECT_EQ(c.broadcast, client.requestsBroadcast());
    std::vector<std::pair<std::string, int>> frames;
    for (const FrameWatch::Frame& frame : watch.arrived())
      if (frame.sender == own) frames.push_back({frame.tag, frame.kind});
    // A round lost while the card came up is repeated: one counts.
    while (frames.size() > 1 && frames[1].first == "DSCV") frames.erase(frames.begin());
    EXPECT_EQ(c.frames, frames);
  }
}

TEST_F(SessionTest, TheSocketFilterDropsDatagramsForOtherCardsInTheKernel) {
  LinkSocket client;
  const MacAddress own = hardwareAddressOf(clientLink(1).c_str());
  client.mac = own;  // as enumerateLinks gives it: the filter is attached
  ASSERT_TRUE(client.open(clientLink(1).c_str(), installPort));
  auto server = serverSocket(1);
  FrameWatch watch(clientFd_, clientFd_, clientLink(1));
  auto differing = [&](std::vector<size_t> bytes) {
    MacAddress mac = own;
    for (size_t b : bytes) mac[b] ^= 0x5a;
    return mac;
  };
  MacAddress zeroFront = {}, zeroBack = own;
  zeroFront[4] = own[4], zeroFront[5] = own[5];
  zeroBack[4] = zeroBack[5] = 0;
  MacAddress ownFrontOnly = {};
  for (size_t b = 0; b < 4; ++b) ownFrontOnly[b] = own[b];
  struct Case {
    const char* tag;
    MacAddress target;
    bool kept;
  } cases[] = {
      {"OWN1", own, true},
      {"ZERO", MacAddress{}, false},  // another installer's broadcast
      {"DIF0", differing({0}), false},
      {"DIF3", differing({3}), false},
      {"DIF4", differing({4}), false},
      {"DIF5", differing({5}), false},
      {"ALLD", differing({0, 1, 2, 3, 4, 5}), false},
      {"ZFNT", zeroFront, false},     // zero, but for our last two bytes
      {"ZBAK", zeroBack, false},      // our first four bytes, then zero
      {"OFNT", ownFrontOnly, false},  // the same, the back of another card
      {"OWN2", own, true},
  };
  NetMessage message;
  int count;
  ASSERT_TRUE(warmUp(client, *server, own));
  watch.arrived();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    message = serverMessage(kServer1, c.target, 1, 0, c.tag, &count);
    ASSERT_EQ(count, server->send(message, size_t(count)));
    if (c.kept) expected.push_back(c.tag);
  }
  message = serverMessage(kServer1, own, 1, 0, "LAST", &count);
  server->send(message, size_t(count));
  expected.push_back("LAST");
  // What the socket itself is given, read past the acceptance tests.
  std::vector<std::string> received;
  while (received.empty() || received.back() != "LAST") {
    int n = client.receiveWithin(message, 2000000);
    if (n < 0) break;
    received.push_back(std::string(reinterpret_cast<const char*>(message.payload()), 4));
  }
  EXPECT_EQ(expected, received);
  // Every one of them reached the card: the socket's filter dropped them.
  std::vector<std::string> atCard;
  for (const FrameWatch::Frame& frame : watch.arrived())
    if (frame.sender == kServer1) atCard.push_back(frame.tag);
  ASSERT_EQ(std::size(cases) + 1, atCard.size());
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].tag, atCard[i]);
}

}  // namespace
