// The console: raw key-at-a-time mode, key waits, yes/no questions and the
// escape sequences the menu draws with. What the flows show with it (the
// welcome banner, the keep and erase questions) is in sources/screens.h.
//
// All output goes through the buffered standard output stream and is not
// flushed unless said; all input is read byte by byte from standard input.
// The terminal calls are not checked: when standard input is no terminal the
// settings simply do not change.
#pragma once

#include <termios.h>

class Terminal {
 public:
  Terminal() = default;
  ~Terminal() { restore(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Clears ICANON and ECHO on descriptor 0 (VMIN 1, VTIME 0), discarding
  // typed-ahead input. Does nothing when this object is already raw, so
  // `saved` always holds the settings from before the first switch.
  void enterRawMode();
  // Puts `saved` back if raw mode is active, and always shows the cursor.
  void restore();
  // Reads until `key` arrives or input ends; rings the bell for every other byte.
  void waitKey(char key);
  // Prints "<question> [y/n]:" and waits for y/Y (true) or n/N (false),
  // echoing the answer; every other byte rings the bell. At end of input
  // there is no answer to wait for: it echoes nothing, ends the line and
  // returns false, the answer that changes nothing on the disk.
  bool askYesNo(const char* question);

  termios saved = {};
  int rawActive = 0;
};

// The console settings object of every flow; created at start-up, never freed.
extern Terminal* mainTerminal;

enum TextAttribute {
  ATTR_UNDERLINE = 1,
  ATTR_REVERSE = 2,
  ATTR_BLINK = 4,
  ATTR_BOLD = 8,
};

// "\033[m", then each set attribute in the order underline, reverse, blink, bold.
void setTextAttributes(int mask);
void clearLine();                    // "\033[2K"
void setCursorHidden(bool hidden);   // "\033[?25l" / "\033[?25h"
void clearScreen();                  // "\033[2J\033[H"
// "\033[<row>;<column>H" with the numbers as given (row 1 is the top line).
void moveCursor(int column, int row);
