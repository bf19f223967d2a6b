// The payload texts of the installation protocol: what each end writes,
// and what each end reads from it.
#include "netwire/payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A received message with this payload (dataLength = its size).
NetMessage withPayload(const std::string& payload) {
  // The payload must fit into the message, since memcpy does not check it. The header carries only
  // the length, which is all that payloadText reads from it.
  NetMessage message;
  message.clear();
  MessageHeader header = {};
  header.dataLength = uint16_t(payload.size());
  writeHeader(message, header);
  memcpy(message.payload(), payload.data(), payload.size());
  return message;
}

TEST(PayloadTest, PayloadTextEndsAtDataLengthOrAnEarlierNul) {
  // The explicit 13 keeps the bytes behind the NUL in the string (5 + 2 + 1 + 5); made from the
  // bare literal, it would end at "ab" and the cut would go untested.
  NetMessage message = withPayload(std::string("OFFR\nab\0keep\n", 13));
  EXPECT_EQ("OFFR\nab", payloadText(message));
  // Bytes behind dataLength are not part of it, whatever the buffer holds.
  message = withPayload("TER");
  // The buffer now holds "TERM" in its first four bytes while dataLength is still 3, so a reader
  // that ignored the length would find the tag.
  message.payload()[3] = 'M';
  EXPECT_FALSE(hasTag(payloadText(message), "TERM"));
  // The temporary message lives until the end of the full expression, which is long enough for the
  // view taken from it.
  EXPECT_TRUE(hasTag(payloadText(withPayload("TERMinated")), "TERM"));
}

// One payload and what parseOffer makes of it in a field of `capacity` bytes. `field` is compared
// only when the offer is usable.
struct OfferCase {
  std::string payload;
  size_t capacity;
  bool usable;
  std::string field;
  bool keep;
};

TEST(PayloadTest, OfferVariants) {
  // The longest field that fits into 512 bytes, one of them being for the NUL; a case below adds
  // one more character and is refused.
  const std::string longest(511, 'x');
  const std::vector<OfferCase> cases = {
      {"OFFR\nrouter one\n", 512, true, "router one", false},
      {"OFFR\nrouter one\nkeep\n", 512, true, "router one", true},
      {"OFFR and more\n\nkeep\nmore lines\n", 512, true, "", true},
      {"OFFR\nx\nkeep", 512, true, "x", false},       // no line end after keep
      {"OFFR\nx\nkeep \n", 512, true, "x", false},    // a blank behind it
      {"OFFR\nx\nKEEP\n", 512, true, "x", false},     // capitals
      {"OFFR\nx\nkeeps\n", 512, true, "x", false},
      {"OFFR\nx\n\n", 512, true, "x", false},
      {"OFFR\n" + longest + "\n", 512, true, longest, false},
      {"OFFR\n" + longest + "x\nkeep\n", 512, false, "", false},  // 512 characters
      {"OFFR\nonly one line end", 512, false, "", false},
      {"OFFR", 512, false, "", false},
      {std::string("OFFR\nx\0\nkeep\n", 12), 512, false, "", false},  // NUL cuts the text
      {"OFFR\nabc\n", 3, false, "", false},
      {"OFFR\nabc\n", 4, true, "abc", false},
  };
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    NetMessage message = withPayload(c.payload);
    // The buffer has exactly the capacity that parseOffer is told, and its filling shows whether
    // anything was written.
    std::vector<char> field(c.capacity, '#');
    // Starting from the opposite of the expected value proves that parseOffer sets `keep` itself,
    // to false as well as to true.
    bool keep = !c.keep;
    ASSERT_EQ(c.usable, parseOffer(payloadText(message), field.data(), c.capacity, &keep));
    if (c.usable) {
      EXPECT_EQ(c.field, std::string(field.data()));
      EXPECT_EQ(c.keep, keep);
    } else {
      EXPECT_EQ('#', field[0]) << "an ignored offer writes nothing";
    }
  }
}

// One payload and what parseFileHeader makes of it. `name` counts for kUsable and kBadSize, `size`
// for kUsable alone.
struct HeaderCase {
  std::string payload;
  FileHeaderResult result;
  std::string name;
  int32_t size;
};

TEST(PayloadTest, FileHeaderVariants) {
  const std::string name79(79, 'n');
  // The sizes straddle the 32-bit limit: 2147483647 is the last usable one. -2147483648 is within
  // the range and is refused for its sign. In the case with a NUL, the text ends after "1", which
  // leaves two line ends of the three.
  const std::vector<HeaderCase> cases = {
      {"FILE\nsystem.vrp\n1234\n", FileHeaderResult::kUsable, "system.vrp", 1234},
      {"FILE and more\nautorun.scr\n0\n", FileHeaderResult::kUsable, "autorun.scr", 0},
      {"FILE\na\n  +17 bytes\n", FileHeaderResult::kUsable, "a", 17},
      {"FILE\na\nno digits\n", FileHeaderResult::kUsable, "a", 0},
      {"FILE\na\n2147483647\n", FileHeaderResult::kUsable, "a", 2147483647},
      {"FILE\na\n2147483648\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n99999999999999999999\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n-1\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n-2147483648\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n12", FileHeaderResult::kLinesMissing, "", 0},
      {"FILE\na", FileHeaderResult::kLinesMissing, "", 0},
      {"FILE", FileHeaderResult::kLinesMissing, "", 0},
      {std::string("FILE\na\n1\0\n", 10), FileHeaderResult::kLinesMissing, "", 0},
      {"FILE\n" + name79 + "xyz\n5\n", FileHeaderResult::kUsable, name79, 5},
      {"\n\n\n", FileHeaderResult::kNotAHeader, "", 0},
      {"FIL", FileHeaderResult::kNotAHeader, "", 0},
      {"TERM\na\n1\n", FileHeaderResult::kNotAHeader, "", 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    NetMessage message = withPayload(c.payload);
    char name[kHeaderNameSize];
    // With no NUL in the filling, the name compared below can end only where parseFileHeader has
    // put its own.
    memset(name, '#', sizeof name);
    int32_t size = -99;
    EXPECT_EQ(c.result, parseFileHeader(payloadText(message), name, &size));
    if (c.result == FileHeaderResult::kUsable || c.result == FileHeaderResult::kBadSize) {
      EXPECT_EQ(c.name, std::string(name));
    }
    // The size is not compared for kBadSize because it differs by cause: "-1" is handed out as -1,
    // while a number beyond the range leaves 0.
    if (c.result == FileHeaderResult::kUsable) {
      EXPECT_EQ(c.size, size);
    }
  }
}

// Takes all `length` bytes, so that the closing NUL shows in the comparison; payloadText would cut
// it off.
std::string payloadOf(const NetMessage& message, uint16_t length) {
  return std::string(reinterpret_cast<const char*>(message.payload()), length);
}

TEST(PayloadTest, RequestTexts) {
  NetMessage message;
  message.clear();
  uint16_t length = composeDiscover(message, "v1.0", "cpu x", "MyRouter");
  // 31 bytes: 5 for the tag line, 5, 6 and 9 for the three fields with their line ends, 5 for
  // "i386\n" and 1 for the NUL.
  EXPECT_EQ(std::string("DSCV\nv1.0\ncpu x\nMyRouter\ni386\n\0", 31), payloadOf(message, length));
  message.clear();
  length = composeDiscover(message, "", "", "delvarin");
  EXPECT_EQ(std::string("DSCV\n\n\ndelvarin\ni386\n\0", 22), payloadOf(message, length));
  message.clear();
  length = composeDriverRequest(message, "6.1.0-27-686");
  EXPECT_EQ(std::string("DRVR\n6.1.0-27-686\0", 18), payloadOf(message, length));
  message.clear();
  // The length is 5: unlike the two requests above, this one carries no NUL.
  EXPECT_EQ("YACK\n", payloadOf(message, composeText(message, "YACK\n")));
  // A text too long for one datagram is cut, its NUL still inside.
  std::string huge(5000, 'h');
  message.clear();
  length = composeDiscover(message, "", huge.c_str(), "");
  // The long identity uses up the room, so the label and "i386" are dropped, and the last 'h'
  // gives way to the NUL.
  EXPECT_EQ(maxDataBytes, length);
  EXPECT_EQ('\0', message.payload()[maxDataBytes - 1]);
}

// Every text that one end writes, read as the other end reads it.
TEST(PayloadTest, EachEndReadsWhatTheOtherWrites) {
  // The server's replies, parsed by the installer.
  struct OfferCase {
    // This OfferCase hides the one at the top of the tests: its text is what offerText is given,
    // not a whole payload.
    std::string text;
    bool keep;
  };
  for (const OfferCase& c : {OfferCase{"router one", false}, OfferCase{"router one", true},
                             OfferCase{"", true}, OfferCase{std::string(511, 'o'), false}}) {
    SCOPED_TRACE(c.text.substr(0, 20));
    NetMessage message = withPayload(offerText(c.text, c.keep));
    char field[512];
    bool keep = !c.keep;
    // 511 characters are the most that this field takes, so the last case passes only if both ends
    // agree on where the text stops.
    ASSERT_TRUE(parseOffer(payloadText(message), field, sizeof field, &keep));
    EXPECT_EQ(c.text, field);
    EXPECT_EQ(c.keep, keep);
  }
  struct FileCase {
    std::string name;
    // Wider than the int32_t that the reader returns, so that the table can hold 2147483648.
    // fileHeaderText writes such a size, and parseFileHeader refuses it.
    int64_t size;
    FileHeaderResult result;
  };
  for (const FileCase& c : {FileCase{"system.vrp", 2412000, FileHeaderResult::kUsable},
                            FileCase{"autorun.scr", 0, FileHeaderResult::kUsable},
                            FileCase{"big.vrp", 2147483647, FileHeaderResult::kUsable},
                            FileCase{"huge.vrp", 2147483648ll, FileHeaderResult::kBadSize}}) {
    SCOPED_TRACE(c.name);
    char name[kHeaderNameSize];
    int32_t size = -1;
    EXPECT_EQ(c.result, parseFileHeader(payloadText(withPayload(fileHeaderText(c.name, c.size))),
                                        name, &size));
    // Holds for the refused size too, since the name is stored before the size is read.
    EXPECT_EQ(c.name, name);
    if (c.result == FileHeaderResult::kUsable) {
      EXPECT_EQ(c.size, size);
    }
  }
  const std::string driverOffer = driverOfferText("drivers-686.vrp");
  EXPECT_EQ("OFDR\ndrivers-686.vrp\n", driverOffer);
  EXPECT_TRUE(hasTag(payloadText(withPayload(driverOffer)), "OFDR"));

  // The installer's requests, read by the server line by line.
  NetMessage message;
  message.clear();
  uint16_t length = composeDiscover(message, "1.0", "cpu x, 64 MiB", "MyRouter");
  // The compose functions write no header, so the length they return is passed directly. It counts
  // the NUL, where the text is then cut.
  std::string_view discover = payloadText(message.payload(), length);
  EXPECT_TRUE(hasTag(discover, "DSCV"));
  const std::vector<std::string> fields = {"1.0", "cpu x, 64 MiB", "MyRouter", "i386", ""};
  for (int n = 0; n < int(fields.size()); ++n) EXPECT_EQ(fields[n], lineOf(discover, n + 1)) << n;
  message.clear();
  length = composeDriverRequest(message, "6.1.0-27-686");
  std::string_view drivers = payloadText(message.payload(), length);
  EXPECT_TRUE(hasTag(drivers, "DRVR"));
  // The release has no line end of its own; its line runs to the end of the text, which the NUL
  // has set.
  EXPECT_EQ("6.1.0-27-686", lineOf(drivers, 1));
  EXPECT_EQ("", lineOf(drivers, 2));
}

// One escaping for the installer's console and the server's log.
TEST(PayloadTest, PrintableText) {
  // A text, the limit given to printable, and the exact output expected, with each escape spelled
  // out by a doubled backslash.
  struct Case {
    std::string text;
    size_t limit;
    std::string shown;
  };
  // The cases with limit 3 show when the dots come: "abc" fills it exactly and gets none, "abcdef"
  // has more to come, and the first "\n" alone takes four characters, so the second is replaced by
  // the dots.
  const std::vector<Case> cases = {
      {"system.vrp", kNoLimit, "system.vrp"},
      {"../../sbin/init.scr", kNoLimit, "../../sbin/init.scr"},
      {"a\nb\tc", kNoLimit, "a\\x0Ab\\x09c"},
      {"\x1b[2J\x7f", kNoLimit, "\\x1B[2J\\x7F"},
      {"back\\slash", kNoLimit, "back\\x5Cslash"},
      {"\xe9t\xc3\xa9", kNoLimit, "\\xE9t\\xC3\\xA9"},
      {std::string("nul\0x", 5), kNoLimit, "nul\\x00x"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"\n\n", 3, "\\x0A..."},
      {std::string(100, 'x'), 80, std::string(80, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.shown, printable(c.text, c.limit));
  }
  // Without a limit given, 80 applies: the 81st character is not written, and the dots come on
  // top, 83 characters in all.
  EXPECT_EQ(std::string(80, 'y') + "...", printable(std::string(81, 'y')));
}

TEST(PayloadTest, LinesOfAText) {
  EXPECT_EQ("DSCV", lineOf("DSCV\na\nb", 0));
  EXPECT_EQ("a", lineOf("DSCV\na\nb", 1));
  EXPECT_EQ("b", lineOf("DSCV\na\nb", 2));
  // The text has two line ends, so the search for a third fails. The result is the same "" that an
  // empty line gives; a caller cannot tell the two apart.
  EXPECT_EQ("", lineOf("DSCV\na\nb", 3));
  EXPECT_EQ("", lineOf("", 1));
}

}  // namespace
