// Progress dots driven by SIGALRM.
#include "console/dot_ticker.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// SIGALRM drives a chain: start prints the text and arms one alarm, each onDotTick writes a dot
// and arms the next, and stop breaks the chain by ignoring the signal.
constexpr unsigned kTickSeconds = 1;

void setAlarmDisposition(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // blocked reads, writes and waits go on
  // alarm fires once per call, so each tick must rearm it.
  if (sigaction(SIGALRM, &action, nullptr) == 0 && handler == onDotTick) alarm(kTickSeconds);
}

}  // namespace

void onDotTick(int) {
  ssize_t ignored = write(1, ".", 1);
  (void)ignored;
  setAlarmDisposition(onDotTick);
}

void DotTicker::start(const char* text) {
  printf("%s", text);
  fflush(stdout);
  setAlarmDisposition(onDotTick);
}

void DotTicker::stop() {
  puts("");
  setAlarmDisposition(SIG_IGN);
}
