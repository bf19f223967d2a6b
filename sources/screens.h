// The fixed screens and questions that the installation flows show on the
// console through mainTerminal: the welcome banner of the hard-disk and
// network installations, and the two questions before the drive is erased.
// Each prints through the buffered standard output; the questions flush it
// while they wait for a key (Terminal::askYesNo).
#pragma once

// The banner of the hard-disk and network installations: raw mode, cursor
// hidden, screen cleared, "Welcome to Delvarin Router Software <title>".
void showWelcome(const char* title);
// "Do you want to keep old configuration? " then an empty line.
bool askKeepConfig();
// The erase warning and "Continue?"; true only when the user agreed. Keys
// typed before the question is shown are discarded first.
bool confirmErase();
