// The out-of-memory killer's adjustment of the running process.
#include "posix/oom_score.h"

#include <fcntl.h>
#include <unistd.h>

#include "posix/io.h"

bool setOomScoreAdjustment(int value) {
  // The number written by hand: snprintf is no async-signal-safe call.
  char text[16];
  char* end = text + sizeof text;
  char* start = end;
  *--start = '\n';
  unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
  do {
    *--start = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--start = '-';
  int fd = open("/proc/self/oom_score_adj", O_WRONLY);
  if (fd < 0) return false;
  bool written = writeAll(fd, start, size_t(end - start));
  return close(fd) == 0 && written;
}
