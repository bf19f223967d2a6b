// The installer's rule on what the server's file headers name (the texts
// themselves are read and written by netwire/payload.h).
#pragma once

#include "netwire/payload.h"

// Whether a file name from the server may become a file of ours: not empty,
// not "." or "..", no "/" and no control character (bytes below 32 and 127).
// Anything else could lead out of the directory it is written into, or
// over a file that the installation relies on.
bool isAcceptableFileName(const char* name);
