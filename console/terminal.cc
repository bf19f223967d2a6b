// The console: raw mode, key reading, yes/no questions and screen output.
#include "console/terminal.h"

#include <cctype>
#include <cstdio>
#include <unistd.h>

#include "console/console_input.h"
#include "posix/io.h"

namespace {
constexpr char kBell = '\a';

void ringBell() {
  putchar(kBell);
  // Standard output may be buffered, so without the flush the bell would sound only at some later
  // output.
  fflush(stdout);
}
}  // namespace

Terminal* mainTerminal = nullptr;

int readKey() {
  // A signal handler that returns (SIGINT once the installation has
  // finished) interrupts the read; that is not the end of the input.
  return readByte(stdin);
}

void Terminal::enterRawMode() {
  if (rawActive) return;
  tcgetattr(0, &saved);
  termios raw = saved;
  // ISIG and the input and output flags stay as they were, so Ctrl-C still raises SIGINT and Enter
  // still arrives as '\n', the key the callers wait for.
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(0, TCSAFLUSH, &raw);
  rawActive = 1;
}

void Terminal::restore() {
  if (rawActive) {
    tcsetattr(0, TCSAFLUSH, &saved);
    rawActive = 0;
  }
  setCursorHidden(false);
}

void Terminal::waitKey(char key) {
  for (;;) {
    int c = readKey();
    // Where char is signed, a key above 127 would be negative and could equal EOF or never match a
    // byte, hence the cast.
    if (c == EOF || c == static_cast<unsigned char>(key)) return;
    ringBell();
  }
}

bool Terminal::askYesNo(const char* question) {
  printf("%s [y/n]:", question);
  for (;;) {
    // Flushing at the top of the loop covers both the question on the first pass and the bell of
    // the previous pass.
    fflush(stdout);
    int c = readKey();
    if (c == EOF) {
      puts("");
      return false;
    }
    if (isalpha(c)) {
      c = tolower(c);
      if (c == 'y' || c == 'n') {
        printf("%c\n", c);
        return c == 'y';
      }
    }
    putchar(kBell);
  }
}

void setTextAttributes(int mask) {
  // The reset comes first, so the mask replaces earlier attributes instead of adding to them.
  printf("\033[m");
  if (mask & ATTR_UNDERLINE) printf("\033[4m");
  if (mask & ATTR_REVERSE) printf("\033[7m");
  if (mask & ATTR_BLINK) printf("\033[5m");
  if (mask & ATTR_BOLD) printf("\033[1m");
}

void clearLine() { printf("\033[2K"); }

void setCursorHidden(bool hidden) { printf(hidden ? "\033[?25l" : "\033[?25h"); }

void clearScreen() { printf("\033[2J\033[H"); }

void moveCursor(int column, int row) { printf("\033[%d;%dH", row, column); }

// Works on descriptors alone because onAbort calls it from a signal handler, where stdio could be
// in the middle of an update.
void waitKeyOnDescriptor(char key) {
  for (;;) {
    unsigned char c;
    if (readRetrying(0, &c, 1) <= 0 || c == static_cast<unsigned char>(key)) return;
    writeAll(1, &kBell, 1);
  }
}

void restoreOnDescriptor(Terminal* terminal) {
  if (terminal != nullptr && terminal->rawActive) {
    tcsetattr(0, TCSAFLUSH, &terminal->saved);
    terminal->rawActive = 0;
  }
  static const char kShowCursor[] = "\033[?25h";
  // The size less one drops the terminating null, leaving the 6 bytes of the sequence.
  writeAll(1, kShowCursor, sizeof kShowCursor - 1);
}
