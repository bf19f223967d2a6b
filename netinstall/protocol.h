// The text side of the installation protocol, as plain functions over a
// received message: where a payload's text ends, tags, the server's offer
// and file headers, the client's requests, and which file names a client
// may write. Nothing here reads beyond a message's own payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netinstall/net_message.h"

// The text of a message's payload: its dataLength bytes, cut at the first
// NUL when one comes earlier. Line ends and fields beyond it count as missing.
struct PayloadText {
  const char* text;
  size_t length;
};
PayloadText payloadText(const NetMessage& message);

// True when the text has at least four bytes and they are the tag.
bool beginsWithTag(PayloadText payload, const char* tag);

// The offer: "OFFR...\n<text field>\n" and an optional third line "keep\n".
// False (the offer is to be ignored) when either of the first two line
// ends is missing or the text field does not fit into `capacity` - 1
// characters; otherwise the field is copied into `field` with its NUL and
// `keep` is true only for a third line of exactly "keep" ended by "\n".
bool parseOffer(PayloadText payload, char* field, size_t capacity, bool* keep);

// The file header: "FILE...\n<name>\n<size>\n". Its name (at most
// kHeaderNameSize - 1 characters kept) and its size read as atoi would,
// with leading blanks, a sign and digits, no digits giving 0.
constexpr size_t kHeaderNameSize = 80;
enum class FileHeaderResult {
  kNotAHeader,     // not "FILE": fileName empty, fileSize 0
  kLinesMissing,   // one of the three line ends is missing
  kBadSize,        // negative, or beyond the 32-bit range of the size
  kUsable,
};
FileHeaderResult parseFileHeader(PayloadText payload, char (&fileName)[kHeaderNameSize],
                                 int32_t* fileSize);

// Whether a file name from the server may become a file of ours: not empty,
// not "." or "..", no "/" and no control character (bytes below 32 and 127).
// Anything else could lead out of the directory it is written into, or
// over a file that the installation relies on.
bool isAcceptableFileName(const char* name);

// Writes "DSCV\n<id1>\n<id2>\n<label>\ni386\n" and its NUL into the payload
// and returns the payload length counting the NUL; the parts are cut so that
// the whole fits into maxDataBytes.
uint16_t composeDiscover(NetMessage& message, const char* identity1, const char* identity2,
                         const char* label);
// "DRVR\n<release>" and its NUL; the length counting the NUL.
uint16_t composeDriverRequest(NetMessage& message, const char* release);
// A bare text request ("STRT", "RETR", "WTRM", "YACK\n"), without NUL.
uint16_t composeText(NetMessage& message, const char* text);
