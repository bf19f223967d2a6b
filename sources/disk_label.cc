// The disk label's filter.
#include "sources/disk_label.h"

#include <cctype>

// Compacts in place: out never overtakes in, so no character is overwritten before it is read.
void keepLabelCharacters(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    unsigned char c = static_cast<unsigned char>(*in);
    if (isalnum(c) || ispunct(c)) *out++ = *in;
  }
  *out = '\0';
}
