// The flows' fixed screens and questions.
#include "sources/screens.h"

#include <cstdio>
#include <stdio_ext.h>
#include <termios.h>

#include "console/terminal.h"

void showWelcome(const char* title) {
  mainTerminal->enterRawMode();
  printf("\033[?25l");
  printf("\033[H\033[2J");
  printf("Welcome to Delvarin Router Software %s\n", title);
  printf("Press Ctrl-Alt-Delete to abort\n");
}

bool askKeepConfig() {
  bool keep = mainTerminal->askYesNo("Do you want to keep old configuration? ");
  puts("");
  return keep;
}

bool confirmErase() {
  printf("Warning: all data on the disk will be erased!\n\n");
  // Only a key pressed once the question is shown may answer it: keys typed
  // ahead in one burst ("iyy" through the menu and the keep question) would
  // otherwise erase the disk unasked. They may wait in the stdin stream's
  // buffer (read together with an earlier key) or in the kernel's queue.
  fflush(stdout);
  __fpurge(stdin);
  tcflush(0, TCIFLUSH);
  if (!mainTerminal->askYesNo("Continue?")) return false;
  puts("");
  return true;
}
