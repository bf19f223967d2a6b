// The console through a real pseudo-terminal: raw mode, keys, questions,
// escape sequences and the progress dots.
#include "console/terminal.h"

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

#include "console/console_test_support.h"
#include "console/dot_ticker.h"

namespace {

// Sleeps the whole time even when SIGALRM interrupts the sleep.
void sleepFor(double seconds) {
  // The deadline is absolute, so a sleep resumed after a signal ends at the same moment;
  // restarting a relative sleep at each SIGALRM would stretch it.
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += time_t(seconds);
  end.tv_nsec += long((seconds - double(time_t(seconds))) * 1e9);
  // Keeps the nanoseconds below one second, as clock_nanosleep requires: 3.5 s added to 10.7 s
  // gives 13 s and 1200000000 ns, carried to 14 s and 200000000 ns.
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  // clock_nanosleep returns the error number itself and does not set errno.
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
    // Each getchar holds the child still while the parent inspects the terminal settings through
    // the master; the byte sent afterwards lets it go on.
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
  // Taken as the reference for the comparisons below; the assertion makes sure that the switch to
  // raw mode is a real change.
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
  // The second enterRawMode must not overwrite the saved settings with raw ones, or the single
  // restore would leave the terminal raw.
  EXPECT_TRUE(isRaw(settingsOf(child.master())));
  child.send("x");

  child.readUntil("restored");
  termios after = settingsOf(child.master());
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_cc[VMIN], after.c_cc[VMIN]);
  // The terminal is back in line mode, so the byte reaches getchar only once a newline completes
  // the line.
  child.send("x\n");
  EXPECT_EQ(0, child.wait());
  // Output processing turns the newline after "raw2" into "\r\n", and restore shows the cursor
  // before the next text is printed.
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
    // The answer travels back as the child's exit code, 1 for yes and 0 for no.
    ConsoleChild child(Kind::kPty, [] {
      mainTerminal = new Terminal;
      mainTerminal->enterRawMode();
      printf("ready\n");
      fflush(stdout);
      return mainTerminal->askYesNo("Keep?") ? 1 : 0;
    });
    // Entering raw mode discards input that is already queued, so keys sent before "ready" could
    // be lost.
    child.readUntil("ready\r\n");
    child.send(c.keys);
    // The up arrow's three bytes and the x ring four bells but answer nothing; the n sent here
    // ends the question. The 'A' passes isalpha yet is neither y nor n.
    if (c.keys == "\033[Ax") child.send("n");
    int code = child.wait();
    // Skips the 7 bytes of "ready\r\n", so that only the question, bells and echo are compared.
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
  // The x rings one bell; the closed input then ends the question with a bare newline and the
  // answer no. The cursor sequence at the end comes from the Terminal destructor.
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
    // When the input is left open, only the awaited newline can end the wait; in the other case, z
    // rings once and the end of input does it.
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
    // A fresh child for each case keeps its output apart, so the comparison covers every byte that
    // one call printed.
    ConsoleChild child(Kind::kPipes, [&c] {
      c.call();
      return 0;
    });
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(c.expected, child.output());
  }
}

TEST(DotTicker, OneDotASecondUntilStopped) {
  ConsoleChild child(Kind::kPipes, [] {
    timespec started, stopped;
    clock_gettime(CLOCK_MONOTONIC, &started);
    DotTicker::start("Formatting disk...");
    // Half a second past a whole one keeps the stop away from the moment a dot is due.
    sleepFor(3.5);
    DotTicker::stop();
    clock_gettime(CLOCK_MONOTONIC, &stopped);
    fflush(stdout);
    // The alarm requested before the stop falls on the ignored disposition.
    sleepFor(1.5);
    // Takes one off when the nanoseconds need a borrow, giving whole elapsed seconds: from 10.9 s
    // to 14.4 s is 4 - 1 = 3.
    printf("end %ld", long(stopped.tv_sec - started.tv_sec - (stopped.tv_nsec < started.tv_nsec)));
    return 0;
  });
  EXPECT_EQ(0, child.wait());
  std::string output = child.output();
  const std::string text = "Formatting disk...";
  ASSERT_EQ(0u, output.rfind(text, 0)) << output;
  // The first character after the text that is not a dot ends the run, so its position less the
  // text length is the number of dots.
  size_t dots = output.find_first_not_of('.', text.size()) - text.size();
  ASSERT_EQ("\nend ", output.substr(text.size() + dots, 5)) << output;
  // The number starts after the 5 characters of "\nend ".
  long seconds = std::stol(output.substr(text.size() + dots + 5));
  EXPECT_GE(seconds, 3) << output;
  EXPECT_LE(long(dots), seconds) << output;
  // One dot fewer than the elapsed seconds is accepted for timing slack: with 3 seconds, 2 or 3
  // dots pass.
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
