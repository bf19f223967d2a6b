// Test support for console code: a child process on a pseudo-terminal or on
// pipes, driven and read by the test, and the terminal settings it leaves.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

// A child process whose descriptors 0, 1 and 2 are the slave side of a
// pseudo-terminal (or of two pipes); the test holds the other side.
class ConsoleChild {
 public:
  enum class Kind { kPty, kPipes };

  ConsoleChild(Kind kind, const std::function<int()>& body) {
    int slaveIn, slaveOut;
    if (kind == Kind::kPty) {
      int slave;
      EXPECT_EQ(0, openpty(&master_, &slave, nullptr, nullptr, nullptr));
      // Start from a known line mode, whatever the last user of this pty left.
      EXPECT_EQ(0, tcgetattr(slave, &initial_));
      initial_.c_lflag |= ICANON | ECHO | ISIG;
      initial_.c_iflag |= ICRNL;
      initial_.c_oflag |= OPOST | ONLCR;
      EXPECT_EQ(0, tcsetattr(slave, TCSANOW, &initial_));
      writeFd_ = master_;
      slaveIn = slaveOut = slave;
    } else {
      int in[2], out[2];
      EXPECT_EQ(0, pipe(in));
      EXPECT_EQ(0, pipe(out));
      master_ = out[0];
      writeFd_ = in[1];
      slaveIn = in[0];
      slaveOut = out[1];
    }
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(slaveIn, 0);
      dup2(slaveOut, 1);
      dup2(slaveOut, 2);
      for (int fd = 3; fd < 64; ++fd) close(fd);
      clearerr(stdin);
      int code = body();
      fflush(stdout);
      _exit(code);
    }
    close(slaveIn);
    if (slaveOut != slaveIn) close(slaveOut);
  }

  ~ConsoleChild() {
    // A failed assertion may leave the child waiting for a key for ever.
    if (pid_ > 0) kill(pid_, SIGKILL);
    if (pid_ > 0) wait();
    if (writeFd_ != master_) close(writeFd_);
    close(master_);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(ssize_t(bytes.size()), write(writeFd_, bytes.data(), bytes.size()));
  }
  void closeInput() {
    if (writeFd_ != master_) {
      close(writeFd_);
      writeFd_ = master_;
    }
  }

  // Reads until `marker` has been seen (or 10 s passed); returns all output so far.
  const std::string& readUntil(const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!readSome(100)) break;
    }
    return output_;
  }

  // Waits for the child and returns its exit code; reads the rest of its output.
  int wait() {
    while (readSome(100)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    while (readSome(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }
  int master() const { return master_; }
  // The pseudo-terminal's settings from before the child started.
  const termios& initial() const { return initial_; }

 private:
  // False at end of output (or a pty's EIO once the child has gone).
  bool readSome(int timeoutMs) {
    pollfd p = {master_, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready == 0) {
      int status;
      return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0 ? true : (ready = 1, drain());
    }
    return drain();
  }
  bool drain() {
    char buffer[4096];
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, size_t(n));
    return true;
  }

  int master_ = -1;
  int writeFd_ = -1;
  pid_t pid_ = -1;
  termios initial_ = {};
  std::string output_;
};

inline termios settingsOf(int fd) {
  termios t = {};
  tcgetattr(fd, &t);
  return t;
}

inline bool isRaw(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }
