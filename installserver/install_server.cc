// install-server - the installation server for routers that boot the
// installer from the network: answers their broadcasts on one interface
// and sends each one its driver package, its offer and its files.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <algorithm>
#include <atomic>
#include <grp.h>
#include <memory>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "installserver/config.h"
#include "installserver/config_check.h"
#include "installserver/fleet_status.h"
#include "netwire/frames.h"
#include "installserver/service.h"
#include "installserver/status_page.h"
#include "netwire/message.h"
#include "posix/io.h"

namespace {

using namespace installserver;

const char kUsage[] =
    "usage: install-server [--check] CONFIG-FILE\n"
    "       install-server --status [--json] CONFIG-FILE\n"
    "\n"
    "Serves network installations of the router OS on the interface named in\n"
    "CONFIG-FILE: answers the installers' broadcasts on UDP port 5000 and sends\n"
    "each one the driver package for its kernel, the offer (with the keep\n"
    "flag) and its files in the configured order. Many installers can be\n"
    "served at once; each is known by its hardware address. One line is\n"
    "logged on standard output per event: a client found, a file started and\n"
    "finished (size and rate), a client done, a client gone silent.\n"
    "The configuration format is in docs/install-server.md.\n"
    "\n"
    "  --check   read and check CONFIG-FILE, print what would be served and a\n"
    "            warning line for each thing that would go wrong (interface\n"
    "            missing or down, no default driver, a package that vrp verify\n"
    "            refuses or no trusted key signed, dependencies missing from a\n"
    "            file list), exit\n"
    "  --status  print the fleet's status from the status file that the server\n"
    "            of CONFIG-FILE rewrites ('status-file'): a row per installer\n"
    "  --json    with --status: the status file's JSON as it stands\n"
    "  --help    this text\n"
    "\n"
    "Exit status: 0 after a clean stop (SIGINT, SIGTERM, SIGQUIT) or a good\n"
    "--check, 1 for a bad configuration or an interface that cannot be served\n"
    "(missing, down, or served by another server already), 2 for a usage\n"
    "error. Start it as root: it opens its files and sockets, then runs as the\n"
    "configured user (default nobody). SIGHUP reads CONFIG-FILE again: a good\n"
    "one serves the sessions that start from then on, a bad one is logged (file\n"
    "and line) and the old one stays. Other signals are logged and ignored.\n";

// Signals: SIGINT, SIGTERM and SIGQUIT stop the server; every other signal
// that would end it is logged and ignored, but for the faults, which are
// logged and then end it as they would.
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t pendingSignals[NSIG] = {};

void onStopSignal(int signal) { stopSignal = signal; }
void onOtherSignal(int signal) { pendingSignals[signal] = 1; }

std::string signalName(int signal) {
  const char* name = signal < SIGRTMIN ? sigabbrev_np(signal) : nullptr;
  if (name) return std::string("SIG") + name;
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  return "signal " + std::to_string(signal);
}

char faultText[NSIG][64];

void onFault(int signal) {
  const char* text = faultText[signal];
  ssize_t ignored = write(STDOUT_FILENO, text, std::strlen(text));
  ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void catchSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = onStopSignal;
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) sigaction(signal, &action, nullptr);
  action.sa_flags = SA_RESTART;
  action.sa_handler = onOtherSignal;
  for (int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                     SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGPIPE})
    sigaction(signal, &action, nullptr);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaction(signal, &action, nullptr);
  action.sa_flags = SA_RESETHAND;
  action.sa_handler = onFault;
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    std::snprintf(faultText[signal], sizeof faultText[signal], "install-server: ended by %s\n",
                  signalName(signal).c_str());
    sigaction(signal, &action, nullptr);
  }
}

int64_t wallUsec() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int64_t monotonicUsec() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void logLine(const std::string& text) {
  timeval now;
  gettimeofday(&now, nullptr);
  tm parts;
  gmtime_r(&now.tv_sec, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  std::printf("%s.%03ld %s\n", stamp, static_cast<long>(now.tv_usec / 1000), text.c_str());
}

bool failed(const std::string& what) {
  std::fprintf(stderr, "install-server: %s\n", systemError(what).c_str());
  return false;
}

// Broadcasts are delivered to the sender's own sockets too: every reply the
// server sends would come back to it. A socket filter drops datagrams whose
// sender address (the first six bytes after the 8-byte UDP header) is ours
// in the kernel. Without it the server drops them itself, at a cost.
void dropOwnDatagrams(int sock, const MacAddress& mac) {
  uint32_t high = static_cast<uint32_t>(mac[0]) << 24 | mac[1] << 16 | mac[2] << 8 | mac[3];
  uint32_t low = static_cast<uint32_t>(mac[4]) << 8 | mac[5];
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffff),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    logLine(std::string("cannot filter out our own broadcasts: ") + errnoText());
}

// The interface's hardware address and a broadcast UDP socket on port 5000
// tied to it. The interface must be up; the socket takes the port without
// SO_REUSEADDR, so a second server on the same interface is refused.
bool openLink(const std::string& interface, MacAddress* mac, int* sock) {
  *sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (*sock < 0) return failed("socket");
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  if (ioctl(*sock, SIOCGIFHWADDR, &request) != 0)
    return failed("interface " + interface);
  std::memcpy(mac->data(), request.ifr_hwaddr.sa_data, 6);
  if (isZero(*mac)) {
    std::fprintf(stderr, "install-server: interface %s has no hardware address\n",
                 interface.c_str());
    return false;
  }
  if (ioctl(*sock, SIOCGIFFLAGS, &request) != 0) return failed("flags of " + interface);
  if (!(request.ifr_flags & IFF_UP)) {
    std::fprintf(stderr,
                 "install-server: interface %s is down: bring it up first (ip link set %s up)\n",
                 interface.c_str(), interface.c_str());
    return false;
  }
  if (!(request.ifr_flags & IFF_RUNNING))
    logLine("interface " + interface + " is up but has no link (cable, switch port?): "
            "serving anyway, nothing arrives until it has one");
  int on = 1;
  // Every installer's message and every reply is a broadcast; a large
  // receive buffer rides out bursts from many installers at once.
  int buffer = 4 << 20;
  if (setsockopt(*sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return failed("SO_BROADCAST");
  setsockopt(*sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(*sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Each datagram carries the time it arrived (see Reader::run).
  if (setsockopt(*sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0)
    return failed("SO_TIMESTAMP");
  // The readers wait in the receive itself; they come round to the expiry
  // and to stopping at least this often.
  timeval wait = {0, 500 * 1000};
  if (setsockopt(*sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return failed("SO_RCVTIMEO");
  if (setsockopt(*sock, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                 static_cast<socklen_t>(interface.size() + 1)) != 0)
    return failed("SO_BINDTODEVICE " + interface);
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(installPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  dropOwnDatagrams(*sock, *mac);
  if (bind(*sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (errno != EADDRINUSE) return failed("bind to UDP port " + std::to_string(installPort));
    std::fprintf(stderr,
                 "install-server: UDP port %d on %s is taken: another install-server (or "
                 "another program) serves this interface already\n",
                 installPort, interface.c_str());
    return false;
  }
  return true;
}

// Once its sockets are set up the server needs no privilege: it becomes
// `user` (its own group, no supplementary groups). Not started as root,
// it has nothing to drop and stays who it is.
bool dropRoot(const std::string& user) {
  if (geteuid() != 0) return true;
  errno = 0;
  passwd* entry = getpwnam(user.c_str());
  if (!entry || entry->pw_uid == 0) {
    std::fprintf(stderr, "install-server: no unprivileged user '%s' to run as\n", user.c_str());
    return false;
  }
  if (setgroups(0, nullptr) != 0) return failed("setgroups");
  if (setgid(entry->pw_gid) != 0) return failed("setgid " + std::to_string(entry->pw_gid));
  if (setuid(entry->pw_uid) != 0) return failed("setuid " + std::to_string(entry->pw_uid));
  if (setuid(0) == 0) {
    std::fprintf(stderr, "install-server: could become root again after dropping it\n");
    return false;
  }
  logLine("running as user " + user + " (uid " + std::to_string(entry->pw_uid) + ")");
  return true;
}

// Datagrams that the server cannot use are ignored and counted; the counts
// are logged at most every ten seconds, so that a flood cannot flood the log.
class IgnoredLog {
 public:
  enum Kind { tooLong, wrongPort, malformed, unknownClient, unknownTag, queueFull, kinds };

  void count(int64_t now, Kind kind) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++counts_[kind];
    flushHeld(now);
  }

  void flush(int64_t now) {
    std::lock_guard<std::mutex> hold(mutex_);
    flushHeld(now);
  }

 private:
  void flushHeld(int64_t now) {
    if (now - lastLog_ < 10000000) return;
    std::string text;
    static const char* const what[kinds] = {
        "longer than a message can be", "not from port 5000", "not a message of the protocol",
        "from clients not known (forgotten, or never broadcast)", "with a request not known",
        "arriving while 256 others for the same clients still waited"};
    uint64_t total = 0;
    for (int kind = 0; kind < kinds; ++kind) {
      if (counts_[kind] == 0) continue;
      text += (text.empty() ? "" : ", ") + std::to_string(counts_[kind]) + " " + what[kind];
      total += counts_[kind];
      counts_[kind] = 0;
    }
    if (total == 0) return;
    logLine("ignored " + std::to_string(total) + (total == 1 ? " datagram: " : " datagrams: ") +
            text);
    lastLog_ = now;
  }

  std::mutex mutex_;
  uint64_t counts_[kinds] = {};
  int64_t lastLog_ = INT64_MIN / 2;
};

// A lost reply is repaired by the installer's resend; a failed send is
// logged at most once a second instead of once per datagram.
void complainOfSend() {
  static std::atomic<int64_t> lastComplaint{0};
  int64_t last = lastComplaint.load();
  int64_t now = monotonicUsec();
  if (now - last > 1000000 && lastComplaint.compare_exchange_strong(last, now))
    logLine(std::string("sending failed: ") + errnoText());
}

void sendAll(int sock, const std::vector<const Datagram*>& datagrams) {
  sockaddr_in broadcast;
  std::memset(&broadcast, 0, sizeof broadcast);
  broadcast.sin_family = AF_INET;
  broadcast.sin_port = htons(installPort);
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  for (const Datagram* datagram : datagrams)
    if (sendToRetrying(sock, datagram->data(), datagram->size(),
                     reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast) < 0)
      complainOfSend();
}

// The IPv4 identification of the frames' datagrams, one count for every
// thread: fragments of two datagrams in flight with the same number would
// be taken for one by the client's kernel.
std::atomic<uint16_t> nextId{static_cast<uint16_t>(getpid())};

// Replies in frames to the addressee's card (`unicast-frames yes`): a
// packet socket on the interface, which receives nothing (protocol 0),
// with the IPv4 and UDP headers made by ipv4Fragments.
class FrameLink {
 public:
  ~FrameLink() {
    if (sock_ >= 0) close(sock_);
  }

  bool open(const std::string& interface) {
    sock_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) return failed("packet socket");
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock_, SIOCGIFINDEX, &request) != 0) return failed("interface " + interface);
    ifindex_ = request.ifr_ifindex;
    if (ioctl(sock_, SIOCGIFMTU, &request) != 0) return failed("MTU of " + interface);
    mtu_ = static_cast<size_t>(request.ifr_mtu);
    // The source address is the interface's, as the kernel would use it
    // for a broadcast; 0.0.0.0 when it has none.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && ioctl(probe, SIOCGIFADDR, &request) == 0)
      source_ = ntohl(reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr);
    if (probe >= 0) close(probe);
    int buffer = 4 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    return true;
  }

  // Every packet of the datagrams, in order, with as few system calls as
  // sendmmsg allows. The packets are gathered from their headers and the
  // datagrams' bytes where they are: no reply is copied on its way out.
  void sendAll(const std::vector<const Datagram*>& datagrams) {
    packets_.clear();
    for (const Datagram* datagram : datagrams) {
      Packet packet;
      size_t count = ipv4Fragments(datagram->data(), datagram->size(), source_, ++nextId, mtu_,
                                   packet.udp, fragments_, maxFragments);
      packet.datagram = datagram;
      std::memset(&packet.to, 0, sizeof packet.to);
      packet.to.sll_family = AF_PACKET;
      packet.to.sll_protocol = htons(ETH_P_IP);
      packet.to.sll_ifindex = ifindex_;
      packet.to.sll_halen = 6;
      std::memcpy(packet.to.sll_addr, datagram->data() + 6, 6);  // the message's target
      for (size_t i = 0; i < count; ++i) {
        packet.fragment = fragments_[i];
        packets_.push_back(packet);
      }
    }
    constexpr size_t batch = 64;
    iovec parts[batch][3];
    mmsghdr messages[batch];
    for (size_t first = 0; first < packets_.size();) {
      size_t count = std::min(batch, packets_.size() - first);
      for (size_t i = 0; i < count; ++i) {
        Packet& packet = packets_[first + i];
        const Ipv4Fragment& fragment = packet.fragment;
        const uint8_t* payload = packet.datagram->data();
        size_t n = 0;
        parts[i][n++] = {const_cast<uint8_t*>(fragment.header), ipv4HeaderBytes};
        size_t at = fragment.offset, end = fragment.offset + fragment.length;
        if (at < udpHeaderBytes) {
          size_t upTo = std::min(end, udpHeaderBytes);
          parts[i][n++] = {packet.udp + at, upTo - at};
          at = upTo;
        }
        if (end > at)
          parts[i][n++] = {const_cast<uint8_t*>(payload + (at - udpHeaderBytes)), end - at};
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_name = &packet.to;
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
        messages[i].msg_hdr.msg_iov = parts[i];
        messages[i].msg_hdr.msg_iovlen = n;
      }
      int sent = sendMessagesRetrying(sock_, messages, static_cast<unsigned>(count));
      if (sent <= 0) {
        complainOfSend();
        return;
      }
      first += static_cast<size_t>(sent);
    }
  }

 private:
  struct Packet {
    Ipv4Fragment fragment;
    uint8_t udp[udpHeaderBytes];  // the datagram's UDP header
    const Datagram* datagram;
    sockaddr_ll to;
  };

  // A datagram of at most 4096 bytes fits into this many fragments of even
  // the smallest IPv4 MTU (68 bytes: 48 a fragment).
  static constexpr size_t maxFragments = 96;

  int sock_ = -1;
  int ifindex_ = 0;
  size_t mtu_ = 1500;
  uint32_t source_ = 0;
  Ipv4Fragment fragments_[maxFragments];
  std::vector<Packet> packets_;
};

void describe(const ServerConfig& config) {
  std::printf("interface %s; offer '%s'; keep %s; forget clients after %d s\n",
              config.interface.c_str(), config.offerText.c_str(), config.keep ? "yes" : "no",
              config.forgetAfterSeconds);
  for (const auto& driver : config.drivers)
    std::printf("driver for %s: %s (%lld bytes)\n", driver.first.c_str(),
                driver.second.path.c_str(), static_cast<long long>(driver.second.size));
  if (config.hasDefaultDriver)
    std::printf("driver for other releases: %s (%lld bytes)\n", config.defaultDriver.path.c_str(),
                static_cast<long long>(config.defaultDriver.size));
  for (const ServedFile& file : config.files)
    std::printf("file %s as %s (%lld bytes)\n", file.path.c_str(), file.name.c_str(),
                static_cast<long long>(file.size));
  for (const auto& client : config.clients) {
    std::printf("client %s: keep %s, %zu files\n", macText(client.first).c_str(),
                config.keepFor(client.first) ? "yes" : "no",
                config.filesFor(client.first).size());
  }
}

// The status file, opened before the server leaves root (its folder need
// not be writable by the server's user) and rewritten in place once a
// second; --status reads it again when it finds it half written. A failed
// write is logged once until one succeeds again.
class StatusFile {
 public:
  ~StatusFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool open(const std::string& path) {
    path_ = path;
    if (path.empty()) return true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd_ >= 0 || failed("status file " + path);
  }
  void write(const FleetStatus& status) {
    if (fd_ < 0) return;
    std::string text = status.toJson(monotonicUsec(), wallUsec()) + "\n";
    if (writeAllAt(fd_, text.data(), text.size(), 0) &&
        ftruncate(fd_, static_cast<off_t>(text.size())) == 0) {
      complained_ = false;
    } else if (!complained_) {
      logLine(systemError("cannot write the status file " + path_));
      complained_ = true;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool complained_ = false;
};

// --status: the table (or the JSON) of the status file of a running server.
int printStatus(const ServerConfig& config, bool asJson) {
  if (config.statusFile.empty()) {
    std::fprintf(stderr, "install-server: %s names no 'status-file'\n", config.source.c_str());
    return 1;
  }
  std::string text, table, error;
  // The server rewrites the file in place: a read in the middle of a
  // write is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::ifstream input(config.statusFile);
    if (!input) {
      std::fprintf(stderr, "install-server: %s (is the server running?)\n",
                   systemError(config.statusFile).c_str());
      return 1;
    }
    std::ostringstream content;
    content << input.rdbuf();
    text = content.str();
    if (statusTable(text, &table, &error)) {
      std::fputs(asJson ? text.c_str() : table.c_str(), stdout);
      return 0;
    }
    usleep(100000);
  }
  std::fprintf(stderr, "install-server: %s: %s\n", config.statusFile.c_str(), error.c_str());
  return 1;
}

// SIGHUP: the configuration file is read again. A good one serves every
// session that starts from now on (sessions under way keep their file
// lists, whose files stay open); a bad one is logged with its file and
// line, and the old one stays. What the running server has set up from
// the configuration (the interface, the user, the status page, frames,
// the status file) stays as it is until a restart, and the log says so
// when it changed. The server reads it as the user it runs as.
void reload(const std::string& path, ServerConfig* config, FleetStatus* status) {
  ServerConfig fresh;
  std::string error;
  if (!loadConfig(path, &fresh, &error)) {
    logLine("SIGHUP: reloading the configuration failed, the old one stays: " + error);
    return;
  }
  std::vector<std::string> kept;
  if (fresh.interface != config->interface) kept.push_back("interface");
  if (fresh.user != config->user) kept.push_back("user");
  if (fresh.webHost != config->webHost || fresh.webPort != config->webPort) kept.push_back("web");
  if (fresh.unicastFrames != config->unicastFrames ||
      fresh.framesFallback != config->framesFallback)
    kept.push_back("unicast-frames");
  if (fresh.workers != config->workers) kept.push_back("workers");
  if (fresh.statusFile != config->statusFile) kept.push_back("status-file");
  fresh.interface = config->interface;
  fresh.user = config->user;
  fresh.webHost = config->webHost;
  fresh.webPort = config->webPort;
  fresh.unicastFrames = config->unicastFrames;
  fresh.framesFallback = config->framesFallback;
  fresh.workers = config->workers;
  fresh.statusFile = config->statusFile;
  // The request handling holds a reference to *config: it is replaced in
  // place, between two datagrams.
  *config = std::move(fresh);
  status->setNames(config->clientNames());
  std::string note;
  for (const std::string& keyword : kept) note += (note.empty() ? "'" : ", '") + keyword + "'";
  logLine("SIGHUP: configuration reloaded from " + path + ": " + std::to_string(config->files.size()) +
          " files" + (note.empty() ? "" : "; " + note + " changed, which takes a restart"));
}

// Logs the signals that arrived since the last call.
void logSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (!pendingSignals[signal]) continue;
    pendingSignals[signal] = 0;
    logLine(signalName(signal) + " received: ignored");
  }
}

// The work is spread over threads that all read the one socket: each
// waits in its receive, the kernel wakes one of them for each arrival
// (a datagram socket's receivers wait exclusively), and the
// thread that reads a request makes and sends its reply itself, so that a
// reply costs no hand-over between threads and the sending, which is where
// the time goes (the kernel carries each reply to the client's socket
// within the send), runs on as many cores as there are threads. The
// clients are split by hardware address into shards, each knowing its own
// clients behind a lock (the table's places are shared by all); a reply is
// made and sent under its shard's lock, so one client's replies leave in
// order.
//
// A thread never waits for a shard that another thread is working on: it
// leaves the datagram in the shard's queue and goes back to reading, and
// the working thread handles the queue, in order, before it lets the shard
// go. An installer that takes replies sent ahead asks again at once, while
// the thread that answered it is still sending; a thread that waited for
// that shard would be one reader fewer for every other installer.
class Shard {
 public:
  Shard(const ServerConfig& config, const MacAddress& mac, SessionEvents* events,
        ClientRoom* room)
      : service(config, mac, logLine, events, room) {}
  std::mutex mutex;  // held while the service handles a datagram
  InstallService service;

  struct Waiting {
    Datagram bytes;
    int64_t arrivedUsec;
  };
  // Datagrams left for the thread at work on the shard (`busy`).
  std::mutex queueMutex;
  bool busy = false;
  std::deque<Waiting> queue;
};

// Datagrams a shard keeps waiting while a thread is at work on it: an
// installer has a request or two in flight, and a shard serves a few of
// them; beyond this the datagram is dropped (a flood).
constexpr size_t maxWaitingPerShard = 256;

// Two installers in one shard are served one after the other: with many
// more shards than installers at once, few share one (64 shards left a
// fleet of 64 with 40 or so in use, and cores idle). A newcomer to a full
// table makes room among its own shard's clients, so every shard must
// hold some of a full table's forged addresses: 16 on average here.
constexpr size_t shardCount = 256;

// The shard of a sender: its hardware address's bytes, mixed.
size_t shardOf(const uint8_t* data, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < 6 && i < length; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash % shardCount;
}

struct Served {
  const ServerConfig& config;
  // Held shared while a datagram is handled, alone while SIGHUP replaces
  // the configuration in place.
  std::shared_mutex configLock;
  int sock;
  ClientRoom room;  // the table's places, shared by the shards
  std::vector<std::unique_ptr<Shard>> shards;
  IgnoredLog ignored;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> nextExpiry{0};
};

class Reader {
 public:
  explicit Reader(Served* served) : served_(served) {}

  bool open() {
    return !served_->config.unicastFrames || frames_.open(served_->config.interface);
  }
  void start() { thread_ = std::thread([this] { run(); }); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One datagram a receive: a thread that took several would keep them
  // from the threads waiting idle beside it. Waiting in the receive (not in
  // a readiness call before it) costs one system call a request, where a
  // readiness wait costs two more: itself, and the receive that finds the
  // socket empty behind the datagram.
  //
  // A datagram is handled at the time it arrived, from the kernel's stamp:
  // a thread put off between its receive and the shard (a busy machine)
  // may hand an installer's older broadcast to the service after that
  // installer's later requests, and only its time tells the service that
  // it is a stale copy, not a new start.
  void run() {
    std::vector<uint8_t> buffer(maxMessageBytes);
    std::vector<const Datagram*> out;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    while (!served_->stopping) {
      sockaddr_in source;
      iovec part = {buffer.data(), buffer.size()};
      msghdr message;
      std::memset(&message, 0, sizeof message);
      message.msg_name = &source;
      message.msg_namelen = sizeof source;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // Returns within the socket's receive time-out when nothing comes.
      ssize_t received = recvmsg(served_->sock, &message, 0);
      // Under a steady flood every thread still comes round to the expiry
      // and to stopping: each datagram is followed by both checks.
      expireWhenDue();
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        failed("recvmsg");
        return;
      }
      take(arrivalUsec(message), buffer.data(), static_cast<size_t>(received),
           message.msg_flags, source, &out);
    }
  }

  // When the datagram arrived, on the monotonic clock: now, less its age
  // by the kernel's stamp (on the wall clock; an age that a clock step
  // made negative or large counts as none).
  static int64_t arrivalUsec(msghdr& message) {
    int64_t now = monotonicUsec();
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
      if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMP) continue;
      timeval stamp;
      std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
      int64_t age = wallUsec() - (static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_usec);
      return age > 0 && age < 10 * 1000000LL ? now - age : now;
    }
    return now;
  }

  void take(int64_t now, const uint8_t* data, size_t length, int flags,
            const sockaddr_in& source, std::vector<const Datagram*>* out) {
    IgnoredLog& ignored = served_->ignored;
    if (flags & MSG_TRUNC) return ignored.count(now, IgnoredLog::tooLong);
    // The installers speak from port 5000 only.
    if (ntohs(source.sin_port) != installPort) return ignored.count(now, IgnoredLog::wrongPort);
    Shard& shard = *served_->shards[shardOf(data, length)];
    {
      std::lock_guard<std::mutex> queueHeld(shard.queueMutex);
      if (shard.busy) {
        if (shard.queue.size() >= maxWaitingPerShard)
          return ignored.count(now, IgnoredLog::queueFull);
        shard.queue.push_back({Datagram(data, data + length), now});
        return;
      }
      shard.busy = true;
    }
    handle(shard, now, data, length, out);
    // Under a flood for this shard the queue may never run dry: the thread
    // still comes round to the expiry and to stopping.
    for (unsigned handled = 1;; ++handled) {
      if (handled % 16 == 0) expireWhenDue();
      Shard::Waiting next;
      {
        std::lock_guard<std::mutex> queueHeld(shard.queueMutex);
        if (shard.queue.empty() || served_->stopping) {
          shard.queue.clear();
          shard.busy = false;
          return;
        }
        next = std::move(shard.queue.front());
        shard.queue.pop_front();
      }
      handle(shard, next.arrivedUsec, next.bytes.data(), next.bytes.size(), out);
    }
  }

  // One datagram through the shard's service, and the replies sent.
  void handle(Shard& shard, int64_t now, const uint8_t* data, size_t length,
              std::vector<const Datagram*>* out) {
    IgnoredLog& ignored = served_->ignored;
    std::shared_lock<std::shared_mutex> configHeld(served_->configLock);
    std::lock_guard<std::mutex> hold(shard.mutex);
    out->clear();
    bool broadcast = true;
    switch (shard.service.handle(now, data, length, out, &broadcast)) {
      case Verdict::malformed: ignored.count(now, IgnoredLog::malformed); break;
      case Verdict::unknownClient: ignored.count(now, IgnoredLog::unknownClient); break;
      case Verdict::unknownTag: ignored.count(now, IgnoredLog::unknownTag); break;
      case Verdict::handled:
      case Verdict::notForUs: break;
    }
    if (out->empty()) return;
    if (broadcast) {
      sendAll(served_->sock, *out);
    } else {
      frames_.sendAll(*out);
    }
  }

  // Once a second one thread forgets the silent clients of every shard.
  void expireWhenDue() {
    int64_t now = monotonicUsec();
    int64_t due = served_->nextExpiry.load();
    if (now < due || !served_->nextExpiry.compare_exchange_strong(due, now + 1000000)) return;
    std::shared_lock<std::shared_mutex> configHeld(served_->configLock);
    for (auto& shard : served_->shards) {
      std::lock_guard<std::mutex> hold(shard->mutex);
      shard->service.expire(now);
    }
    served_->ignored.flush(now);
  }

  Served* served_;
  FrameLink frames_;
  std::thread thread_;
};

int serve(const std::string& path, ServerConfig& config) {
  MacAddress mac;
  int sock = -1;
  catchSignals();
  if (!openLink(config.interface, &mac, &sock)) return 1;
  size_t count = static_cast<size_t>(config.workers);
  if (count == 0) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    count = static_cast<size_t>(std::max(1L, std::min(cores, static_cast<long>(maxWorkers))));
  }
  FleetStatus status(config.interface, mac, config.clientNames());
  StatusFile statusFile;
  if (!statusFile.open(config.statusFile)) return 1;
  StatusPage page([&status] { return status.toJson(monotonicUsec(), wallUsec()); });
  if (config.webPort != 0) {
    std::string error;
    if (!page.start(config.webHost, config.webPort, &error)) {
      std::fprintf(stderr, "install-server: %s\n", error.c_str());
      return 1;
    }
  }
  Served served{config, {}, sock, {}, {}, {}, {}, {}};
  for (size_t n = 0; n < shardCount; ++n)
    served.shards.emplace_back(new Shard(config, mac, &status, &served.room));
  served.nextExpiry = monotonicUsec() + 1000000;
  std::vector<std::unique_ptr<Reader>> readers;
  for (size_t n = 0; n < count; ++n) {
    readers.emplace_back(new Reader(&served));
    if (!readers.back()->open()) return 1;
  }
  if (!dropRoot(config.user)) return 1;
  logLine("serving on " + config.interface + " (" + macText(mac) + "), " +
          std::to_string(config.files.size()) + " files, " + std::to_string(count) +
          (count == 1 ? " thread" : " threads") +
          (!config.unicastFrames    ? ", replies broadcast"
           : config.framesFallback ? ", replies in frames to each client's card (broadcast to "
                                     "a client whose requests keep coming again)"
                                   : ", replies in frames to each client's card") +
          (config.webPort != 0 ? ", status page on http://" +
                                     (config.webHost.find(':') != std::string::npos
                                          ? "[" + config.webHost + "]"
                                          : config.webHost) +
                                     ":" + std::to_string(config.webPort) + "/"
                               : ""));
  // The signals go to this thread alone, which does nothing else: it
  // reloads on SIGHUP, logs the others and rewrites the status file.
  sigset_t all, previous;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  for (auto& reader : readers) reader->start();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  while (!stopSignal) {
    if (pendingSignals[SIGHUP]) {
      pendingSignals[SIGHUP] = 0;
      std::unique_lock<std::shared_mutex> alone(served.configLock);
      reload(path, &config, &status);
    }
    logSignals();
    statusFile.write(status);
    poll(nullptr, 0, 1000);
  }
  logSignals();
  served.stopping = true;
  for (auto& reader : readers) reader->join();
  statusFile.write(status);
  size_t known = 0;
  for (auto& shard : served.shards) known += shard->service.clientCount();
  logLine("stopping on " + signalName(stopSignal) + " with " + std::to_string(known) +
          " clients known");
  close(sock);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool check = false;
  bool status = false;
  bool asJson = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--check") {
      check = true;
    } else if (arg == "--status") {
      status = true;
    } else if (arg == "--json") {
      asJson = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "install-server: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else if (path.empty()) {
      path = arg;
    } else {
      std::fprintf(stderr, "install-server: one configuration file only\n%s", kUsage);
      return 2;
    }
  }
  if ((check && status) || (asJson && !status)) {
    std::fprintf(stderr, "install-server: --check, or --status with or without --json\n%s",
                 kUsage);
    return 2;
  }
  if (path.empty()) {
    std::fprintf(stderr, "install-server: no configuration file given\n%s", kUsage);
    return 2;
  }
  ServerConfig config;
  std::string error;
  // --status reads the settings only: a file served may have gone since.
  if (!loadConfig(path, &config, &error, status ? FileCheck::none : FileCheck::served)) {
    std::fprintf(stderr, "install-server: %s\n", error.c_str());
    return 1;
  }
  if (check) {
    describe(config);
    SystemCheckCalls calls;
    for (const std::string& warning : configWarnings(config, calls))
      std::printf("warning: %s\n", warning.c_str());
    return 0;
  }
  if (status) return printStatus(config, asJson);
  return serve(path, config);
}
