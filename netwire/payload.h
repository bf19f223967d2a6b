// The payload texts of the installation protocol, as both ends write and
// read them. A payload begins with a four-letter tag; the texts are lines
// ended by "\n":
//
//   installer's requests             server's replies
//   "DRVR\n<release>" NUL            "OFDR\n<driver file>\n"
//   "DSCV\n<id1>\n<id2>\n<label>\n<arch>\n" NUL
//                                    "OFFR\n<text>\n" and "keep\n" or nothing
//   "YACK\n", "STRT"                 "OKAY\n"
//   "RETR"                           "FILE\n<name>\n<size>\n", a chunk of the
//                                    file (an empty one ends it), "DONE\n"
//   "WTRM"                           "TERM\n"
//
// Nothing here reads beyond a payload's own bytes. Which file names the
// installer accepts and how each end sequences its messages stay with that
// end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netwire/message.h"

// The text of a payload of `length` bytes: cut at the first NUL when one
// comes earlier. Line ends and fields beyond it count as missing.
std::string_view payloadText(const uint8_t* payload, size_t length);
// The same for a message's own payload: its dataLength bytes, never more
// than maxDataBytes.
std::string_view payloadText(const NetMessage& message);

// True when the text has at least four bytes and they are the tag.
bool hasTag(std::string_view payload, const char* tag);

// The n-th line of a text (0 is the first; the last may lack its "\n"), or
// "" when the text has fewer lines. The server reads the fields of "DRVR"
// and "DSCV" so.
std::string lineOf(std::string_view text, int n);

// Text from outside, fit for a console or a log line: printable ASCII
// stays, every other byte (line ends included) and the backslash become
// \xNN (upper-case hexadecimal). Once `limit` characters are written,
// "..." ends the text.
constexpr size_t kNoLimit = std::string::npos;
std::string printable(std::string_view text, size_t limit = 80);

// The offer: "OFFR\n<text field>\n" and an optional third line "keep\n".
// False (the offer is to be ignored) when either of the first two line
// ends is missing or the text field does not fit into `capacity` - 1
// characters; otherwise the field is copied into `field` with its NUL and
// `keep` is true only for a third line of exactly "keep" ended by "\n".
bool parseOffer(std::string_view payload, char* field, size_t capacity, bool* keep);
std::string offerText(const std::string& text, bool keep);

// The driver offer: "OFDR\n<name>\n".
std::string driverOfferText(const std::string& name);

// The file header: "FILE\n<name>\n<size>\n". Its name (at most
// kHeaderNameSize - 1 characters kept) and its size read as atoi would,
// with leading blanks, a sign and digits, no digits giving 0.
constexpr size_t kHeaderNameSize = 80;
enum class FileHeaderResult {
  kNotAHeader,     // not "FILE": fileName empty, fileSize 0
  kLinesMissing,   // one of the three line ends is missing
  kBadSize,        // negative, or beyond the 32-bit range of the size
  kUsable,
};
FileHeaderResult parseFileHeader(std::string_view payload, char (&fileName)[kHeaderNameSize],
                                 int32_t* fileSize);
std::string fileHeaderText(const std::string& name, int64_t size);

// Writes "DSCV\n<id1>\n<id2>\n<label>\ni386\n" and its NUL into the payload
// and returns the payload length counting the NUL; the parts are cut so that
// the whole fits into maxDataBytes.
uint16_t composeDiscover(NetMessage& message, const char* identity1, const char* identity2,
                         const char* label);
// "DRVR\n<release>" and its NUL; the length counting the NUL.
uint16_t composeDriverRequest(NetMessage& message, const char* release);
// A bare text request ("STRT", "RETR", "WTRM", "YACK\n"), without NUL.
uint16_t composeText(NetMessage& message, const char* text);
