// Progress dots: a text, then one dot a second until stopped.
//
// The dots come from SIGALRM and are written with write(2) straight to
// descriptor 1, never through stdio, whose buffer the interrupted code may be
// using. Between start and stop callers print nothing else to the console.
#pragma once

struct DotTicker {
  // Prints the text (no newline), flushes, and arms one dot a second.
  static void start(const char* text);
  // Ends the line and ignores SIGALRM from now on; the pending alarm is not
  // cancelled, it simply falls on the ignored disposition.
  static void stop();
};

// The SIGALRM handler: one dot, then the next alarm.
void onDotTick(int signal);
