// Interrupted system calls retried, and errno made text, in one place.
#include "posix/io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Each loop repeats its call only when that call failed with EINTR, so other failures end it with
// errno still set. Single calls loop in their own function, while reads and writes of a whole
// range share transferFully, which gets a lambda that moves the bytes still missing.
std::string errnoText() { return strerror(errno); }

std::string systemError(const std::string& what) { return what + ": " + errnoText(); }

ssize_t readRetrying(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int readByte(FILE* stream) {
  for (;;) {
    int c = getc(stream);
    // The error mark is tested before errno, since at a real end of input errno may still hold an
    // old EINTR.
    if (c != EOF || !ferror(stream) || errno != EINTR) return c;
    // A mark left set would make a later real end look like another interruption and loop forever.
    clearerr(stream);
  }
}

namespace {

// Every full transfer: `once(done)` moves the bytes from `done` on with one
// system call and returns what the call returned. A call that moves nothing
// is the end of a read and the failure of a write. The count moved, or -1.
template <typename Once>
ssize_t transferFully(size_t size, bool reading, Once once) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = once(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      if (reading) break;
      errno = EIO;
      return -1;
    }
    // For size 15 and reads of 3 bytes, `done` goes 3, 6, 9, 12, 15 and the loop ends.
    done += size_t(n);
  }
  return ssize_t(done);
}

}  // namespace

ssize_t readFull(int fd, void* buffer, size_t size) {
  char* to = static_cast<char*>(buffer);
  return transferFully(size, true, [=](size_t done) { return read(fd, to + done, size - done); });
}

ssize_t readFullAt(int fd, void* buffer, size_t size, int64_t offset) {
  char* to = static_cast<char*>(buffer);
  return transferFully(size, true,
                       [=](size_t done) { return pread(fd, to + done, size - done, offset + off_t(done)); });
}

bool writeAll(int fd, const void* bytes, size_t size) {
  const char* from = static_cast<const char*>(bytes);
  // A write that stops short gives -1, so any other result means all bytes went out; size 0
  // succeeds without a call.
  return transferFully(size, false, [=](size_t done) { return write(fd, from + done, size - done); }) >= 0;
}

bool writeAllAt(int fd, const void* bytes, size_t size, int64_t offset) {
  const char* from = static_cast<const char*>(bytes);
  return transferFully(size, false, [=](size_t done) {
           return pwrite(fd, from + done, size - done, offset + off_t(done));
         }) >= 0;
}

size_t readTextFile(const char* path, char* text, size_t capacity) {
  text[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // One byte stays free for the NUL: capacity 4 reads at most 3.
  ssize_t n = readFull(fd, text, capacity - 1);
  close(fd);
  // An error partway also drops the bytes already read.
  size_t used = n < 0 ? 0 : size_t(n);
  text[used] = '\0';
  return used;
}

ssize_t sendToRetrying(int sock, const void* data, size_t length, const sockaddr* to,
                       socklen_t toLength) {
  ssize_t sent;
  do {
    sent = sendto(sock, data, length, 0, to, toLength);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

int sendMessagesRetrying(int sock, mmsghdr* messages, unsigned count) {
  int sent;
  do {
    sent = sendmmsg(sock, messages, count, 0);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

int selectReadable(int nfds, fd_set* readable, timeval* timeout) {
  // select overwrites the set, so each try starts from this copy.
  const fd_set wanted = *readable;
  int ready;
  do {
    *readable = wanted;
    ready = select(nfds, readable, nullptr, nullptr, timeout);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

void sleepSeconds(unsigned seconds, int (*sleep)(const timespec* request, timespec* remaining)) {
  timespec left = {time_t(seconds), 0};
  // `left` is both request and remainder: 3 seconds interrupted after 1 asks for 2 next.
  while (sleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
