// The filter for the disk label that a network installation reads from the
// first line of "/floppy/label.txt" (sources/net_install.h): whatever the
// floppy holds reaches the installation server's log and its choice of
// configuration, so only visible characters are kept. On its own so that
// a fuzz target links it without the flow.
#pragma once

// Keeps only the isalnum and ispunct characters of the text, in order, and
// ends it after them; the text is changed in place and never grows.
void keepLabelCharacters(char* text);
