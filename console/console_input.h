// Low-level console input shared by the terminal and the menu, and the
// async-signal-safe variants that the abort handler uses.
#pragma once

class Terminal;

// One byte from the standard input stream, retried when a signal handler
// interrupted the read; EOF only at the real end of input (or an error).
int readKey();

// Terminal::waitKey through read(2)/write(2) on descriptors 0 and 1 only:
// safe inside a signal handler that may have interrupted stdio.
void waitKeyOnDescriptor(char key);
// Terminal::restore with tcsetattr(2) and write(2) only, for the same reason.
void restoreOnDescriptor(Terminal* terminal);
