// The .vrp container: ustar and pax fields that must survive a round trip,
// the metadata texts, and the rules for names and link targets.
#include "libinstall/vrp_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "libinstall/metadata.h"
#include "libinstall/test_support.h"

namespace {

// Writes one member and reads it back through the stream reader.
vrp::Entry roundTrip(const vrptest::TestEntry& entry, std::string* error) {
  // The package carries minimal metadata and this one entry, so an error reported below concerns
  // the entry or the frame around it.
  std::stringbuf in(vrptest::makePackage(vrptest::metadataText("t"), {entry}));
  vrp::VrpReader reader(&in);
  PackageInfo info;
  std::string text;
  vrp::Entry result;
  // On failure the caller gets a default entry and the reader's reason. On success *error is left
  // alone, so callers pass in an empty string.
  if (!reader.readMetadata(&info, &text) || reader.next(&result) != vrp::VrpReader::Next::kEntry) {
    *error = reader.error();
    return result;
  }
  std::string data;
  // The result is not looked at here: data cut short shows up in the comparison below, and the
  // reader's own complaint in the next call.
  reader.readData([&](const char* p, size_t n) {
    data.append(p, n);
    return true;
  });
  EXPECT_EQ(entry.data, data);
  vrp::Entry end;
  // kEnd is returned only when the checksum matched and the stream ended, so this also checks the
  // digest the writer computed.
  if (reader.next(&end) != vrp::VrpReader::Next::kEnd) *error = reader.error();
  return result;
}

TEST(VrpStreamTest, FieldsBeyondUstarGoThroughPaxRecords) {
  struct Case {
    const char* what;
    vrptest::TestEntry entry;
  };
  vrptest::TestEntry bigIds = vrptest::file("ids", "x");
  // The ustar id fields hold seven octal digits, 2097151 at most, so both ids need pax records.
  // The uid also stays below 0xffffffff, which the reader refuses.
  bigIds.uid = 4000000000u;
  bigIds.gid = 3000000;
  vrptest::TestEntry old = vrptest::file("old", "");
  // One day before the epoch; a negative time has no plain octal form.
  old.mtime = -86400;
  vrptest::TestEntry future = vrptest::file("future", "");
  // Eleven octal digits reach 2^33 - 1, so 2^34 is past the field.
  future.mtime = int64_t(1) << 34;
  // The second name is 220 characters long but can be cut at its slash into a prefix of 120 and a
  // name of 99, within the ustar limits of 155 and 100. The 300 characters of the third have no
  // slash to cut at, and the link target of 201 exceeds the 100 bytes of its field.
  const std::vector<Case> cases = {
      {"short name", vrptest::file("etc/passwd", "root:x:0:0\n")},
      {"prefix split", vrptest::file(std::string(120, 'p') + "/" + std::string(99, 'n'), "p")},
      {"pax path", vrptest::file(std::string(300, 'a'), "long")},
      {"pax link target", vrptest::symlink("link", "/" + std::string(200, 't'))},
      {"pax path of a directory", vrptest::dir(std::string(160, 'd'))},
      {"large owner ids", bigIds},
      {"time before 1970", old},
      {"time past the octal field", future},
  };
  for (const Case& c : cases) {
    std::string error;
    vrp::Entry e = roundTrip(c.entry, &error);
    EXPECT_EQ("", error) << c.what;
    std::string name = c.entry.name;
    // The reader reports directories without the slash that ends their name in the archive.
    if (c.entry.type == tar::kTypeDirectory) name.pop_back();
    EXPECT_EQ(name, e.path) << c.what;
    EXPECT_EQ(c.entry.link, e.target) << c.what;
    EXPECT_EQ(c.entry.uid, e.uid) << c.what;
    EXPECT_EQ(c.entry.gid, e.gid) << c.what;
    EXPECT_EQ(c.entry.mtime, e.mtime) << c.what;
    EXPECT_EQ(c.entry.mode, e.mode) << c.what;
  }
}

TEST(VrpStreamTest, PaxTimesWithFractions) {
  struct Case {
    const char* text;
    int64_t seconds;
    uint32_t nsec;
  };
  // The nanoseconds are unsigned and count forward from the second, so -1.25 is -2 s plus
  // 750000000 ns. The tenth digit of the last case is dropped.
  for (const Case& c : std::vector<Case>{
           {"1.5", 1, 500000000}, {"-1.25", -2, 750000000}, {"7", 7, 0}, {"3.1234567891", 3, 123456789}}) {
    std::string record = std::string("mtime=") + c.text + "\n";
    // A record's length counts itself: "mtime=1.5\n" has 10 bytes, and two digits and a space make
    // 13. The fixed 3 holds as long as the total has two digits, as it does for these values.
    record = std::to_string(record.size() + 3) + " " + record;
    tar::Header header;
    std::string error;
    ASSERT_TRUE(tar::applyPaxRecords(record, &header, &error)) << c.text << ": " << error;
    EXPECT_EQ(c.seconds, header.mtime) << c.text;
    EXPECT_EQ(c.nsec, header.mtimeNsec) << c.text;
    // A time that fits the plain header needs no records, so there is nothing to send through
    // paxRecordsFor().
    if (tar::fitsUstar(header)) continue;
    tar::Header back;
    ASSERT_TRUE(tar::applyPaxRecords(tar::paxRecordsFor(header), &back, &error));
    EXPECT_EQ(header.mtime, back.mtime);
    EXPECT_EQ(header.mtimeNsec, back.mtimeNsec);
  }
  tar::Header header;
  std::string error;
  // Among these, "4 x=\n" is five bytes long but announces four, "99 path=x\n" announces more than
  // is there, "9 mtime=\n" has the right length but no value, and "x" has no length at all.
  for (const char* bad : {"4 x=\n", "9 mtime=\n", "12 size=1x\n", "3 a=b\n", "99 path=x\n", "x"})
    EXPECT_FALSE(tar::applyPaxRecords(bad, &header, &error)) << bad;
}

TEST(VrpStreamTest, TailHoldingHashLeavesOutTheLastBytesWhateverThePieces) {
  std::string message;
  // Neighbouring bytes differ, so a tail cut one byte off changes the digest.
  for (int i = 0; i < 10000; ++i) message += char(i * 37);
  // A tail of 0 must behave as a plain hash; 2048 is the size of a package's trailer.
  for (size_t tail : {0, 1, 2048}) {
    // 2047, 2048 and 2049 lie around the longest tail, where an update just fails to replace the
    // held bytes, replaces them exactly, or goes one past them. 10000 hands over the whole message
    // in one call.
    for (size_t piece : {1, 7, 2047, 2048, 2049, 4096, 10000}) {
      vrp::TailHoldingHash hash(tail);
      for (size_t pos = 0; pos < message.size(); pos += piece)
        hash.update(message.data() + pos, std::min(piece, message.size() - pos));
      EXPECT_EQ(Sha256::hexDigest(message.substr(0, message.size() - tail)), hash.finishHex())
          << "tail " << tail << ", pieces of " << piece;
    }
  }
  // A message shorter than the tail stays held back entirely, so the digest is that of no bytes.
  vrp::TailHoldingHash shorter(2048);
  shorter.update("abc", 3);
  EXPECT_EQ(Sha256::hexDigest(""), shorter.finishHex());
}

// A stream that hands out at most `piece` bytes per call, as a pipe does.
class PieceBuf : public std::streambuf {
 public:
  PieceBuf(const std::string& data, size_t piece) : data_(data), piece_(piece) {}

 protected:
  // Only bulk reads are served. The character-wise calls of the base class would see an empty
  // stream, so code under test has to read through sgetn().
  std::streamsize xsgetn(char* dst, std::streamsize count) override {
    // The result is 0 only once the data is used up (for a count and piece above 0); a short count
    // before that is not the end of the stream, and the reader must ask again.
    size_t n = std::min({size_t(count), piece_, data_.size() - pos_});
    data_.copy(dst, n, pos_);
    pos_ += n;
    return std::streamsize(n);
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

std::string pattern(size_t size) {
  std::string data(size, '\0');
  unsigned seed = unsigned(size);
  // The same size gives the same bytes, so a failure can be repeated. The arithmetic is unsigned,
  // where overflow wraps by definition, and the byte comes from the upper half because the low
  // bits of such a generator repeat after short periods.
  for (char& c : data) c = char((seed = seed * 1103515245u + 12345u) >> 16);
  return data;
}

// The hashing thread works on the ring of chunks behind the reader: what the
// reader gets must be the stream, byte for byte, and the digest that of a
// one-shot hash, wherever the stream ends relative to chunks, the ring and
// the held-back tail, however the stream's reads are cut.
TEST(HashingSourceTest, ChunksAndDigestAreTheStreamsWithOrWithoutTheThread) {
  const size_t chunk = vrp::HashingSource::kChunkSize, ring = chunk * vrp::HashingSource::kChunks;
  // The sizes lie on both sides of each limit: the 2048-byte tail, one chunk and the full ring.
  // chunk + 2048 ends exactly one tail after a chunk, and the last size goes around the ring
  // several times.
  const std::vector<size_t> sizes = {0,         1,         2047,     2048,     2049,     chunk - 1,
                                     chunk,     chunk + 1, chunk + 2048, ring - 1, ring, ring + 1,
                                     3 * ring + 4097};
  for (size_t size : sizes) {
    const std::string stream = pattern(size);
    // Streams of up to 2048 bytes lie wholly in the held-back tail, so their digest is that of no
    // bytes; the condition also keeps the subtraction from wrapping.
    const std::string expected = Sha256::hexDigest(stream.substr(0, size > 2048 ? size - 2048 : 0));
    for (size_t piece : {size_t(1000), size_t(65536), size_t(1) << 20}) {
      if (piece == 1000 && size > ring + 1) continue;  // slow, and nothing new
      for (auto mode : {vrp::HashingSource::Mode::kThreaded, vrp::HashingSource::Mode::kInline}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece) +
                     (mode == vrp::HashingSource::Mode::kThreaded ? ", threaded" : ", inline"));
        PieceBuf in(stream, piece);
        vrp::HashingSource source(&in, 2048, mode);
        std::string seen;
        size_t got;
        while (const char* data = source.next(&got)) {
          // Chunks must be full except the last, however short the reads of the stream were. The
          // chunk boundaries in the tests below depend on it.
          EXPECT_TRUE(got == chunk || seen.size() + got == size) << "short chunk at " << seen.size();
          seen.append(data, got);
        }
        // Asking again after the end must give null again.
        EXPECT_EQ(nullptr, source.next(&got));
        // Compared as a plain condition so that a mismatch does not print the whole stream.
        EXPECT_TRUE(seen == stream);
        EXPECT_EQ(expected, source.digestHex());
        // The thread is expected as soon as the stream fills one chunk. A stream of chunk - 1
        // bytes is hashed without it even in threaded mode.
        EXPECT_EQ(mode == vrp::HashingSource::Mode::kThreaded && size >= chunk, source.usedThread());
      }
    }
  }
}

TEST(HashingSourceTest, ASourceDroppedHalfwayStopsItsThread) {
  // Must hold at least the 20 chunks taken below, so a larger kChunkSize may need a longer stream
  // here.
  const std::string stream = pattern(4 << 20);
  for (int chunks : {1, 2, 9, 20}) {
    std::stringbuf in(stream);
    {
      // The inner scope destroys the source while most of the stream is unread; a thread that was
      // not stopped would hang or crash the test there.
      vrp::HashingSource source(&in, 2048);
      size_t got;
      for (int i = 0; i < chunks; ++i) ASSERT_NE(nullptr, source.next(&got));
      EXPECT_TRUE(source.usedThread());
    }
    // Nothing was read ahead: the rest is still in the stream.
    EXPECT_EQ(stream.size() - chunks * vrp::HashingSource::kChunkSize, size_t(in.in_avail()));
  }
}

// Metadata and pax records may lie across two chunks (headers never do):
// a package whose members sit at every such place reads the same with and
// without the hashing thread.
TEST(HashingSourceTest, MembersAcrossChunksReadAlike) {
  const size_t chunk = vrp::HashingSource::kChunkSize;
  std::string bigMetadata = vrptest::metadataText("wide");
  // The filler keys are unknown to the parser, which skips them. The text must stay within
  // kMaxMetadataSize or readMetadata() refuses it.
  for (int i = 0; bigMetadata.size() < 65000; ++i)
    bigMetadata += "x-filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\n";
  for (const std::string& metadata : {vrptest::metadataText("t"), bigMetadata}) {
    // The long name of the second file takes a pax header and three blocks of records. Shift 0
    // starts that header on a chunk boundary, 512 puts the boundary between header and records,
    // 1024 and 1536 cut the records after one and two blocks, and 3072 moves it past the pax
    // member and the file's own header.
    for (size_t shift : {0, 512, 1024, 1536, 3072}) {
      // The first file ends so that the pax member of the second one starts
      // `shift` bytes before the end of a chunk.
      const size_t before = 512 + tar::paddedSize(metadata.size()) + 512;
      // With metadata of one block, before is 1536. If that is less than a chunk, the division
      // gives 0 and the data ends at 2 * chunk - shift. Adding 2 leaves room for the shift, so the
      // length end - before stays positive.
      const size_t end = (before / chunk + 2) * chunk - shift;
      const std::vector<vrptest::TestEntry> entries = {
          vrptest::file("first", pattern(end - before)),
          vrptest::file(std::string(1500, 'n'), pattern(3 * chunk + 5)),
          vrptest::symlink("link", "/" + std::string(3000, 't')),
      };
      const std::string package = vrptest::makePackage(metadata, entries);
      for (auto mode : {vrp::HashingSource::Mode::kThreaded, vrp::HashingSource::Mode::kInline}) {
        SCOPED_TRACE("metadata of " + std::to_string(metadata.size()) + ", shift " + std::to_string(shift));
        // Reads of 4096 bytes make the source put its chunks together from pieces.
        PieceBuf in(package, 4096);
        vrp::VrpReader reader(&in, mode);
        PackageInfo info;
        std::string text;
        ASSERT_TRUE(reader.readMetadata(&info, &text)) << reader.error();
        EXPECT_EQ(metadata, text);
        for (const vrptest::TestEntry& expected : entries) {
          vrp::Entry entry;
          ASSERT_EQ(vrp::VrpReader::Next::kEntry, reader.next(&entry)) << reader.error();
          EXPECT_EQ(expected.name, entry.path);
          EXPECT_EQ(expected.link, entry.target);
          std::string data;
          EXPECT_TRUE(reader.readData([&](const char* p, size_t n) {
            EXPECT_LE(n, chunk);
            data.append(p, n);
            return true;
          }));
          EXPECT_TRUE(expected.data == data) << expected.name.substr(0, 10);
        }
        vrp::Entry end;
        EXPECT_EQ(vrp::VrpReader::Next::kEnd, reader.next(&end)) << reader.error();
      }
    }
  }
}

TEST(MetadataTest, SourceFilesBecomeCanonicalText) {
  std::string text, error;
  // The keys are given out of order, with commas, repeated spaces, a carriage return and a leading
  // slash in a path. The text below must have a fixed key order, single spaces and relative paths,
  // with the installed size taken from the argument.
  ASSERT_TRUE(vrp::metadataFromSource(
      "# the DHCP package\n\n  depends:  system,ppp  libc \r\nconffiles: /etc/dhcp.conf  etc/b\nname: dhcp\n"
      "no-downgrade-below: 4.0\nversion: 4.2-1\ndescription:   DHCP client and server  \n",
      1234, &text, &error))
      << error;
  EXPECT_EQ(
      "vrp-format: 1\nname: dhcp\nversion: 4.2-1\ndescription: DHCP client and server\n"
      "depends: system ppp libc\nconffiles: etc/dhcp.conf etc/b\nno-downgrade-below: 4.0\ninstalled-size: 1234\n",
      text);
  PackageInfo info;
  ASSERT_TRUE(vrp::parseMetadata(text, &info, &error));
  EXPECT_EQ(3u, info.depends.size());
  EXPECT_EQ((std::vector<std::string>{"etc/dhcp.conf", "etc/b"}), info.conffiles);
  EXPECT_EQ("4.0", info.downgradeFloor);
  EXPECT_EQ(1234, info.installedSize);
  // A reader skips keys it does not know (a later writer's), as it always did.
  ASSERT_TRUE(vrp::parseMetadata("vrp-format: 1\nname: old\nmaintainer: ops\n", &info, &error)) << error;
  // The same info held two conffiles and a size from the parse above, so these checks also prove
  // that parseMetadata() clears old values. A size of -1 means that none was given.
  EXPECT_TRUE(info.conffiles.empty());
  EXPECT_EQ(-1, info.installedSize);
  // The parser is stricter than metadataFromSource(): it refuses the leading slash that the other
  // one removes.
  for (const char* bad : {"conffiles: /etc/x\n", "conffiles: etc/../x\n", "conffiles: etc/x etc/x\n",
                          "installed-size: -1\n", "no-downgrade-below: a b\n"})
    EXPECT_FALSE(vrp::parseMetadata(std::string("vrp-format: 1\nname: p\n") + bad, &info, &error)) << bad;

  struct Bad {
    const char* source;
    const char* reason;
  };
  for (const Bad& bad : std::vector<Bad>{{"version: 1\n", "without a name"},
                                         {"name: a b\n", "line 1: bad package name"},
                                         {"name: a\nname: b\n", "line 2: \"name\" given twice"},
                                         {"name: a\njunk\n", "line 2: expected"},
                                         {"name: a\nvrp-format: 2\n", "written by vrp itself"},
                                         {"name: a\nversion: 1 2\n", "bad version"},
                                         {"name: a\ndepends: ok, no/slash\n", "bad dependency"},
                                         {"Name: a\n", "line 1: keys are lower-case: Name"},
                                         {"name: a\nmy_key: b\n", "line 2: bad key \"my_key\""},
                                         {"name: a\ndepends: libc (>= 2.0)\n",
                                          "line 2: versions are not supported in depends, only package "
                                          "names: libc (>= 2.0)"}}) {
    EXPECT_FALSE(vrp::metadataFromSource(bad.source, 0, &text, &error)) << bad.source;
    // Looks for the reason inside the message, so the wording around it may change, but the line
    // numbers listed must be right.
    EXPECT_NE(std::string::npos, error.find(bad.reason)) << bad.source << ": " << error;
  }
}

TEST(MetadataTest, UnknownKeysAreSkippedSoTheFormatCanGrow) {
  PackageInfo info;
  std::string error;
  // Covers an unknown key with a value and one with nothing after the colon.
  ASSERT_TRUE(
      vrp::parseMetadata("vrp-format: 1\nname: a\nfuture-key: anything at all\nempty:\n", &info, &error))
      << error;
  EXPECT_EQ("a", info.name);
}

TEST(NameRulesTest, EntryPaths) {
  struct Case {
    const char* name;
    bool isDirectory;
    const char* canonical;  // null: refused
  };
  // One leading "./" is dropped, while "." inside a path is refused. Dots matter only as a whole
  // component, so "..hidden" and "a..." pass. The checksum member's name is reserved at the top
  // level alone.
  const std::vector<Case> cases = {
      {"etc/passwd", false, "etc/passwd"},
      {"./etc/passwd", false, "etc/passwd"},
      {"etc/", true, "etc"},
      {"etc/", false, nullptr},
      {"/etc/passwd", false, nullptr},
      {"../x", false, nullptr},
      {"a/../b", false, nullptr},
      {"a/..", true, nullptr},
      {"a//b", false, nullptr},
      {"a/./b", false, nullptr},
      {".", true, nullptr},
      {"./", true, nullptr},
      {"", false, nullptr},
      {"a\tb", false, nullptr},
      {".VRPSUM", false, nullptr},
      {"etc/.VRPSUM", false, "etc/.VRPSUM"},
      {"..hidden", false, "..hidden"},
      {"a...", false, "a..."},
  };
  for (const Case& c : cases) {
    std::string path, error;
    bool ok = vrp::canonicalEntryPath(c.name, c.isDirectory, &path, &error);
    EXPECT_EQ(c.canonical != nullptr, ok) << c.name << ": " << error;
    // If a name that should be refused is accepted, canonical is null and must not be compared
    // with a string; the check above has already reported the failure.
    if (ok && c.canonical) {
      EXPECT_EQ(c.canonical, path) << c.name;
    }
  }
}

TEST(NameRulesTest, LinkTargets) {
  struct Case {
    const char* path;
    const char* target;
    bool ok;
  };
  // A target is followed from the link's directory and may not climb above the root. "usr/bin/x"
  // starts two levels deep, so two ".." are accepted and a third is not. For "a/b" the target
  // "c/../../.." goes from level 1 to 2, 1, 0 and then below the root. Absolute targets are
  // accepted.
  const std::vector<Case> cases = {
      {"bin/sh", "busybox", true},
      {"bin/sh", "/bin/busybox", true},
      {"usr/bin/x", "../../lib/y", true},
      {"usr/bin/x", "../../../lib/y", false},
      {"top", "..", false},
      {"top", "./a/../b", true},
      {"a/b", "c/../../..", false},
      {"a/b", "", false},
      {"a/b", "x\ny", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(c.ok, vrp::checkLinkTarget(c.path, c.target, &error))
        << c.path << " -> " << c.target << ": " << error;
  }
}

}  // namespace
