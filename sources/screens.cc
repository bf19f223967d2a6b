// The flows' fixed screens and questions.
#include "sources/screens.h"

#include <cstdio>

#include "core/startup.h"
#include "core/terminal.h"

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
  if (!mainTerminal->askYesNo("Continue?")) return false;
  puts("");
  return true;
}
