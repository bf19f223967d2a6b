// pingpong - the stop-and-wait bound of a link for the network
// installation benchmark: one datagram out, one back, repeated, on UDP
// broadcast sockets tied to an interface, as the installer and its server
// use them (port 5001, so it never meets them).
//
//   pingpong echo IFACE
//       answers every ping with a pong of the size the ping asks for
//   pingpong ping IFACE COUNT PING-BYTES PONG-BYTES
//       COUNT round trips; prints "round_trips seconds" on standard output
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int pingPort = 5001;
constexpr size_t maxBytes = 4096;
// Every datagram: a kind byte, the round trip's number, the pong size.
struct Head {
  uint8_t kind;  // 'P' ping, 'Q' pong
  uint8_t pad[3];
  uint32_t number;
  uint32_t pongBytes;
};

int openSocket(const char* interface) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, interface, strlen(interface) + 1) != 0) {
    perror("pingpong: socket");
    exit(1);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(pingPort);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    perror("pingpong: bind");
    exit(1);
  }
  return sock;
}

void sendBroadcast(int sock, const std::vector<uint8_t>& datagram, size_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(pingPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  while (sendto(sock, datagram.data(), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
         errno == EINTR) {
  }
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int echo(int sock) {
  std::vector<uint8_t> in(maxBytes), out(maxBytes, 0);
  for (;;) {
    ssize_t n = recv(sock, in.data(), in.size(), 0);
    Head head;
    if (n < static_cast<ssize_t>(sizeof head)) continue;
    std::memcpy(&head, in.data(), sizeof head);
    if (head.kind != 'P' || head.pongBytes < sizeof head || head.pongBytes > maxBytes) continue;
    head.kind = 'Q';
    std::memcpy(out.data(), &head, sizeof head);
    sendBroadcast(sock, out, head.pongBytes);
  }
}

int ping(int sock, uint32_t count, uint32_t pingBytes, uint32_t pongBytes) {
  std::vector<uint8_t> out(maxBytes, 0), in(maxBytes);
  double start = now();
  for (uint32_t number = 1; number <= count; ++number) {
    Head head{'P', {}, number, pongBytes};
    std::memcpy(out.data(), &head, sizeof head);
    sendBroadcast(sock, out, pingBytes);
    for (;;) {
      // A lost datagram would stop the bound: resend after a second.
      pollfd watch = {sock, POLLIN, 0};
      if (poll(&watch, 1, 1000) == 0) {
        sendBroadcast(sock, out, pingBytes);
        continue;
      }
      ssize_t n = recv(sock, in.data(), in.size(), 0);
      Head got;
      if (n < static_cast<ssize_t>(sizeof got)) continue;
      std::memcpy(&got, in.data(), sizeof got);
      if (got.kind == 'Q' && got.number == number) break;
    }
  }
  std::printf("%u %.6f\n", count, now() - start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 3) return echo(openSocket(argv[2]));
  if (mode == "ping" && argc == 6) {
    uint32_t ping_bytes = std::strtoul(argv[4], nullptr, 10);
    uint32_t pong_bytes = std::strtoul(argv[5], nullptr, 10);
    if (ping_bytes >= sizeof(Head) && ping_bytes <= maxBytes && pong_bytes >= sizeof(Head) &&
        pong_bytes <= maxBytes)
      return ping(openSocket(argv[2]), std::strtoul(argv[3], nullptr, 10), ping_bytes,
                  pong_bytes);
  }
  std::fprintf(stderr,
               "usage: pingpong echo IFACE\n"
               "       pingpong ping IFACE COUNT PING-BYTES PONG-BYTES\n");
  return 2;
}
