// The console through a real pseudo-terminal: raw mode, keys, questions,
// escape sequences and the progress dots.
#include "core/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "core/dot_ticker.h"
#include "core/startup.h"

namespace {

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

termios settingsOf(int fd) {
  termios t = {};
  tcgetattr(fd, &t);
  return t;
}

bool isRaw(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }

// Sleeps the whole time even when SIGALRM interrupts the sleep.
void sleepFor(double seconds) {
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += time_t(seconds);
  end.tv_nsec += long((seconds - double(time_t(seconds))) * 1e9);
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

using Kind = ConsoleChild::Kind;

}  // namespace

TEST(Terminal, RawModeTwiceThenOneRestoreBringsBackTheOriginalMode) {
  ConsoleChild child(Kind::kPty, [] {
    Terminal terminal;
    terminal.enterRawMode();
    printf("raw1\n");
    fflush(stdout);
    getchar();
    terminal.enterRawMode();
    printf("raw2\n");
    fflush(stdout);
    getchar();
    terminal.restore();
    printf("restored\n");
    fflush(stdout);
    getchar();
    return 0;
  });
  termios before = child.initial();
  ASSERT_FALSE(isRaw(before));

  child.readUntil("raw1");
  termios raw = settingsOf(child.master());
  EXPECT_TRUE(isRaw(raw));
  EXPECT_EQ(1, raw.c_cc[VMIN]);
  EXPECT_EQ(0, raw.c_cc[VTIME]);
  // Only ICANON and ECHO change: CR→NL, output processing and signals stay.
  EXPECT_EQ(before.c_iflag, raw.c_iflag);
  EXPECT_EQ(before.c_oflag, raw.c_oflag);
  EXPECT_TRUE(raw.c_lflag & ISIG);
  child.send("x");

  child.readUntil("raw2");
  EXPECT_TRUE(isRaw(settingsOf(child.master())));
  child.send("x");

  child.readUntil("restored");
  termios after = settingsOf(child.master());
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_cc[VMIN], after.c_cc[VMIN]);
  child.send("x\n");
  EXPECT_EQ(0, child.wait());
  EXPECT_NE(std::string::npos, child.output().find("raw2\r\n\033[?25hrestored"));
}

TEST(Terminal, RestoreWithoutRawModeOnlyShowsTheCursor) {
  ConsoleChild child(Kind::kPipes, [] {
    Terminal terminal;
    terminal.restore();
    terminal.restore();
    return 0;
  });
  EXPECT_EQ(0, child.wait());
  // Twice by hand and once more by the destructor.
  EXPECT_EQ("\033[?25h\033[?25h\033[?25h", child.output());
}

TEST(Terminal, AskYesNoAnswersAndBells) {
  struct Case {
    std::string keys;
    int answer;  // 1 yes, 0 no
    std::string shown;
  } cases[] = {
      {"y", 1, "Keep? [y/n]:y\r\n"},
      {"Y", 1, "Keep? [y/n]:y\r\n"},
      {"n", 0, "Keep? [y/n]:n\r\n"},
      {"N", 0, "Keep? [y/n]:n\r\n"},
      // Other letters, a digit, a blank and ENTER ring the bell; the question
      // is not printed again.
      {"q1 \rY", 1, "Keep? [y/n]:\a\a\a\ay\r\n"},
      {"\033[Ax", 0, "Keep? [y/n]:\a\a\a\a"},
  };
  for (const Case& c : cases) {
    ConsoleChild child(Kind::kPty, [] {
      mainTerminal = new Terminal;
      mainTerminal->enterRawMode();
      printf("ready\n");
      fflush(stdout);
      return mainTerminal->askYesNo("Keep?") ? 1 : 0;
    });
    child.readUntil("ready\r\n");
    child.send(c.keys);
    if (c.keys == "\033[Ax") child.send("n");
    int code = child.wait();
    std::string shown = child.output().substr(child.output().find("ready\r\n") + 7);
    if (c.keys == "\033[Ax") {
      EXPECT_EQ(0, code);
      EXPECT_EQ(c.shown + "n\r\n", shown);
      continue;
    }
    EXPECT_EQ(c.answer, code) << c.keys;
    EXPECT_EQ(c.shown, shown) << c.keys;
  }
}

TEST(Terminal, AskYesNoAtEndOfInputSaysNoWithoutSpinning) {
  ConsoleChild child(Kind::kPipes, [] {
    Terminal terminal;
    return terminal.askYesNo("Continue?") ? 1 : 0;
  });
  child.send("x");
  child.closeInput();
  EXPECT_EQ(0, child.wait());
  EXPECT_EQ("Continue? [y/n]:\a\n\033[?25h", child.output());
}

TEST(Terminal, WaitKeyRingsForOtherKeysAndEndsOnKeyOrEndOfInput) {
  struct Case {
    std::string keys;
    bool thenEndOfInput;
    std::string expected;
  } cases[] = {
      {"ab \n", false, "\a\a\adone|\033[?25h"},
      {"z", true, "\adone|\033[?25h"},
  };
  for (const Case& c : cases) {
    ConsoleChild child(Kind::kPipes, [] {
      Terminal terminal;
      terminal.waitKey('\n');
      printf("done|");
      return 0;
    });
    child.send(c.keys);
    if (c.thenEndOfInput) child.closeInput();
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(c.expected, child.output());
  }
}

TEST(Screen, EscapeSequences) {
  struct Case {
    std::function<void()> call;
    const char* expected;
  } cases[] = {
      {[] { setTextAttributes(0); }, "\033[m"},
      {[] { setTextAttributes(ATTR_REVERSE | ATTR_BOLD); }, "\033[m\033[7m\033[1m"},
      {[] { setTextAttributes(15); }, "\033[m\033[4m\033[7m\033[5m\033[1m"},
      {[] { setTextAttributes(ATTR_BLINK); }, "\033[m\033[5m"},
      {[] { clearLine(); }, "\033[2K"},
      {[] { setCursorHidden(true); }, "\033[?25l"},
      {[] { setCursorHidden(false); }, "\033[?25h"},
      {[] { clearScreen(); }, "\033[2J\033[H"},
      {[] { moveCursor(0, 21); }, "\033[21;0H"},
      {[] { moveCursor(52, 7); }, "\033[7;52H"},
  };
  for (const Case& c : cases) {
    ConsoleChild child(Kind::kPipes, [&c] {
      c.call();
      return 0;
    });
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(c.expected, child.output());
  }
}

TEST(Screen, WelcomeAndTheTwoQuestions) {
  ConsoleChild welcome(Kind::kPty, [] {
    mainTerminal = new Terminal;
    showWelcome("remote installation");
    fflush(stdout);
    return isRaw(settingsOf(0)) ? 0 : 1;
  });
  EXPECT_EQ(0, welcome.wait());
  EXPECT_EQ("\033[?25l\033[H\033[2JWelcome to Delvarin Router Software remote installation\r\n"
            "Press Ctrl-Alt-Delete to abort\r\n",
            welcome.output());

  struct Case {
    bool keep;
    std::string keys;
    int code;
    std::string expected;
  } cases[] = {
      {true, "y", 1, "Do you want to keep old configuration?  [y/n]:y\n\n"},
      {true, "n", 0, "Do you want to keep old configuration?  [y/n]:n\n\n"},
      {false, "y", 1, "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:y\n\n"},
      {false, "n", 0, "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:n\n"},
  };
  for (const Case& c : cases) {
    ConsoleChild child(Kind::kPipes, [&c] {
      mainTerminal = new Terminal;
      return (c.keep ? askKeepConfig() : confirmErase()) ? 1 : 0;
    });
    child.send(c.keys);
    EXPECT_EQ(c.code, child.wait());
    EXPECT_EQ(c.expected, child.output());
  }
}

// One dot for every whole second that passed between start and stop, by the
// child's own clock: a busy machine delays the alarms, so one dot may be
// missing, never one too many, and none comes after the stop.
TEST(DotTicker, OneDotASecondUntilStopped) {
  ConsoleChild child(Kind::kPipes, [] {
    timespec started, stopped;
    clock_gettime(CLOCK_MONOTONIC, &started);
    DotTicker::start("Formatting disk...");
    sleepFor(3.5);
    DotTicker::stop();
    clock_gettime(CLOCK_MONOTONIC, &stopped);
    fflush(stdout);
    // The alarm requested before the stop falls on the ignored disposition.
    sleepFor(1.5);
    printf("end %ld", long(stopped.tv_sec - started.tv_sec - (stopped.tv_nsec < started.tv_nsec)));
    return 0;
  });
  EXPECT_EQ(0, child.wait());
  std::string output = child.output();
  const std::string text = "Formatting disk...";
  ASSERT_EQ(0u, output.rfind(text, 0)) << output;
  size_t dots = output.find_first_not_of('.', text.size()) - text.size();
  ASSERT_EQ("\nend ", output.substr(text.size() + dots, 5)) << output;
  long seconds = std::stol(output.substr(text.size() + dots + 5));
  EXPECT_GE(seconds, 3) << output;
  EXPECT_LE(long(dots), seconds) << output;
  EXPECT_GE(long(dots), seconds - 1) << output;
}

TEST(DotTicker, StopWithoutStartPrintsALoneNewline) {
  ConsoleChild child(Kind::kPipes, [] {
    DotTicker::stop();
    return 0;
  });
  EXPECT_EQ(0, child.wait());
  EXPECT_EQ("\n", child.output());
}
