// The sequencer's stamp and acceptance tests, on plain buffers.
#include "netinstall/net_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// These tests run MessageSequencer on buffers in memory, with no socket and no clock. The stamp
// tests compare the written header with expected bytes and fields. The acceptance tests start from
// one good reply and one client state, spoil a single thing per case, and check both the verdict
// and that the state moved only on success. The last test drives accept, hold and takeHeld
// together, setting the counters by hand where stamp and the arrival of replies would move them.
const MacAddress kOwn = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
const MacAddress kServer = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
// Differs from kServer in the last byte only, so a comparison that stopped short of the sixth byte
// would take one for the other.
const MacAddress kOther = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x60}};

// Copies the bytes into a vector, which EXPECT_EQ compares by content; two bare arrays would be
// compared by address.
std::vector<uint8_t> bytesOf(const NetMessage& message, size_t count) {
  return std::vector<uint8_t>(message.bytes, message.bytes + count);
}

// Pins the byte order on the wire: the counter goes from 0x01FF to 0x0200 and is written low byte
// first, as 00 02.
TEST(NetMessageTest, StampWritesTheGoldenHeader) {
  MessageSequencer sequencer;
  sequencer.ownMac = kOwn;
  sequencer.peerMac = kServer;
  sequencer.sent = 0x01FF;  // the next seq carries into the high byte
  sequencer.received = 0x0307;
  NetMessage message;
  message.clear();
  // The payload goes in before stamp, which writes the header only; the golden bytes end with it
  // to show that it is left alone.
  memcpy(message.payload(), "RETR", 4);
  sequencer.stamp(message, 4);
  const std::vector<uint8_t> golden = {
      0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // senderMac
      0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,  // targetMac
      0x00, 0x00,                          // reserved
      0x04, 0x00,                          // dataLength
      0x00, 0x02,                          // seq 0x0200
      0x07, 0x03,                          // ack 0x0307
      'R',  'E',  'T',  'R'};
  EXPECT_EQ(golden, bytesOf(message, golden.size()));
  // stamp moves `sent` on by one and only reads `received`, which it copies into the ack field.
  EXPECT_EQ(0x0200u, sequencer.sent);
  EXPECT_EQ(0x0307u, sequencer.received);
}

// peerMac keeps its all-zero default here, and stamp copies it into targetMac, which is how a
// message goes out before a server is known.
TEST(NetMessageTest, StampWithoutServerIsUnaddressedAndKeepsTheReservedBytes) {
  MessageSequencer sequencer;
  sequencer.ownMac = kOwn;
  NetMessage message;
  message.clear();
  message.bytes[12] = 0x5A;  // whatever the buffer holds there stays
  sequencer.stamp(message, 0);
  MessageHeader header = readHeader(message);
  EXPECT_TRUE(isZero(header.targetMac));
  EXPECT_EQ(0x5A, message.bytes[12]);
  // The counter is raised before it is written, so a fresh session starts with seq 1, the first
  // number that a peer with `received` at 0 can accept.
  EXPECT_EQ(1, header.seq);
  EXPECT_EQ(0, header.ack);
}

// The client after two requests and four replies, waiting for the fifth.
MessageSequencer clientState() {
  MessageSequencer sequencer;
  sequencer.ownMac = kOwn;
  sequencer.peerMac = kServer;
  // With these counters accept takes an ack of at most 3 and no seq but 5, which is received + 1.
  sequencer.sent = 3;
  sequencer.received = 4;
  return sequencer;
}

// The reply that this state accepts, with a six-byte payload.
int goodReply(NetMessage& message) {
  message.clear();
  // The fields are sender, target, dataLength, seq and ack: 6 payload bytes, the expected seq 5,
  // and the highest ack that clientState() allows, 3.
  MessageHeader header = {kServer, kOwn, 6, 5, 3};
  writeHeader(message, header);
  memcpy(message.payload(), "FILE\na", 6);
  // 20 header bytes and 6 of payload make 26, the one count that agrees with dataLength.
  return int(headerBytes + 6);
}

// One row of the table: `change` gets fresh copies of the good reply and the state, so that no
// case sees what another one altered.
struct AcceptCase {
  const char* what;
  // Changes the good reply or the state; returns the byte count to accept.
  std::function<int(NetMessage&, MessageSequencer&, int)> change;
  bool accepted;
};

// Reads the header, lets the caller edit it and writes it back. The payload stays as it was, so a
// case differs from the good reply in the named field alone.
void setField(NetMessage& m, std::function<void(MessageHeader&)> edit) {
  MessageHeader header = readHeader(m);
  edit(header);
  writeHeader(m, header);
}

TEST(NetMessageTest, AcceptanceTests) {
  const std::vector<AcceptCase> cases = {
      {"the next reply", [](NetMessage&, MessageSequencer&, int n) { return n; }, true},
      {"nothing received", [](NetMessage&, MessageSequencer&, int) { return -1; }, false},
      {"19 bytes", [](NetMessage& m, MessageSequencer&, int) {
         // With dataLength 0 the header announces a 20-byte message, so 19 bytes are one short of
         // even the smallest one.
         setField(m, [](MessageHeader& h) { h.dataLength = 0; });
         return 19;
       }, false},
      {"a bare header", [](NetMessage& m, MessageSequencer&, int) {
         setField(m, [](MessageHeader& h) { h.dataLength = 0; });
         // 20 is headerBytes + 0: a message without payload is complete and counts as a reply.
         return 20;
       }, true},
      {"one byte more than dataLength", [](NetMessage&, MessageSequencer&, int n) { return n + 1; },
       false},
      {"one byte less than dataLength", [](NetMessage&, MessageSequencer&, int n) { return n - 1; },
       false},
      {"sent by this interface", [](NetMessage& m, MessageSequencer&, int n) {
         setField(m, [](MessageHeader& h) { h.senderMac = kOwn; });
         return n;
       }, false},
      {"unaddressed once the server is known", [](NetMessage& m, MessageSequencer&, int n) {
         setField(m, [](MessageHeader& h) { h.targetMac = MacAddress{}; });
         return n;
       }, false},
      {"unaddressed while no server is known", [](NetMessage& m, MessageSequencer& s, int n) {
         // Both addresses have to be cleared: an unaddressed message passes only as long as the
         // client has no peer of its own.
         s.peerMac = MacAddress{};
         setField(m, [](MessageHeader& h) { h.targetMac = MacAddress{}; });
         return n;
       }, true},
      {"addressed to another client", [](NetMessage& m, MessageSequencer&, int n) {
         setField(m, [](MessageHeader& h) { h.targetMac = kOther; });
         return n;
       }, false},
      {"from another server, addressed to us", [](NetMessage& m, MessageSequencer&, int n) {
         setField(m, [](MessageHeader& h) { h.senderMac = kOther; });
         return n;
       }, false},
      {"from anyone while no server is known", [](NetMessage& m, MessageSequencer& s, int n) {
         // Without a peer the sender is not compared, but accept does not adopt it either: peerMac
         // is still zero afterwards, as the checks below the table confirm.
         s.peerMac = MacAddress{};
         setField(m, [](MessageHeader& h) { h.senderMac = kOther; });
         return n;
       }, true},
      {"ack beyond what was sent", [](NetMessage& m, MessageSequencer&, int n) {
         // 4 would acknowledge a request that was never sent, as `sent` is 3.
         setField(m, [](MessageHeader& h) { h.ack = 4; });
         return n;
       }, false},
      {"ack 0", [](NetMessage& m, MessageSequencer&, int n) {
         // The ack has an upper bound only, so an old one does not spoil a reply whose seq is
         // right.
         setField(m, [](MessageHeader& h) { h.ack = 0; });
         return n;
       }, true},
      {"a repeat of the last reply", [](NetMessage& m, MessageSequencer&, int n) {
         setField(m, [](MessageHeader& h) { h.seq = 4; });
         return n;
       }, false},
      {"a skipped number", [](NetMessage& m, MessageSequencer&, int n) {
         setField(m, [](MessageHeader& h) { h.seq = 6; });
         return n;
       }, false},
      {"after 65,535 replies nothing more", [](NetMessage& m, MessageSequencer& s, int n) {
         // The next seq would have to be 65536, which 16 bits cannot hold. In a 16-bit comparison
         // the sum would wrap to 0 and match the seq set below; `sent` is raised as well so that
         // the ack is not what refuses the message.
         s.received = 65535;
         s.sent = 65535;
         setField(m, [](MessageHeader& h) { h.seq = 0; h.ack = 65535; });
         return n;
       }, false},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.what);
    NetMessage message;
    int count = goodReply(message);
    MessageSequencer sequencer = clientState();
    count = c.change(message, sequencer, count);
    // Taken after the change, because some cases edit the state itself; the checks below are
    // against what accept was given.
    const MessageSequencer before = sequencer;
    EXPECT_EQ(c.accepted, sequencer.accept(message, count));
    // Only an accepted reply moves `received`; nothing else ever changes.
    EXPECT_EQ(c.accepted ? uint32_t(readHeader(message).seq) : before.received, sequencer.received);
    EXPECT_EQ(before.sent, sequencer.sent);
    EXPECT_EQ(before.peerMac, sequencer.peerMac);
    EXPECT_EQ(before.ownMac, sequencer.ownMac);
  }
}

// Inverts one byte at a time. In the header each inversion breaks a rule: the low byte of
// dataLength turns from 6 into 249, that of seq from 5 into 250, that of ack from 3 into 252.
// Accept does not look at the reserved bytes or the payload, so damage there goes through.
TEST(NetMessageTest, EveryFlippedHeaderByteButTheReservedOnesIsRefused) {
  NetMessage good;
  int count = goodReply(good);
  for (size_t i = 0; i < size_t(count); ++i) {
    SCOPED_TRACE(i);
    NetMessage message = good;
    message.bytes[i] ^= 0xFF;
    MessageSequencer sequencer = clientState();
    bool reserved = i == 12 || i == 13;
    bool payload = i >= headerBytes;
    EXPECT_EQ(reserved || payload, sequencer.accept(message, count));
  }
}

// A reply of the server in the state of clientState(): `seq`, `ack`, a
// four-byte payload.
int replyWith(NetMessage& message, uint16_t seq, uint16_t ack, const char* payload,
              MacAddress from = kServer, MacAddress to = kOwn) {
  // Every reply built here is 24 bytes long; `payload` must supply at least four characters, and
  // no terminator is copied.
  message.clear();
  writeHeader(message, {from, to, 4, seq, ack});
  memcpy(message.payload(), payload, 4);
  return int(headerBytes + 4);
}

TEST(NetMessageTest, RepliesAheadOfTheirTurnAreHeldUntilItComes) {
  // Waiting for seq 5 after request 3: what is held, and what is not.
  struct Case {
    const char* what;
    // With `received` at 4, hold keeps seq 6 to 9, at most heldRepliesMax beyond the expected 5;
    // 10 is one too far.
    uint16_t seq, ack;
    MacAddress from, to;
    bool held;
  } cases[] = {
      {"the reply to the next request", 6, 4, kServer, kOwn, true},
      {"four ahead of the expected one", 9, 7, kServer, kOwn, true},
      {"five ahead", 10, 8, kServer, kOwn, false},
      {"the expected seq (refused for another reason)", 5, 9, kServer, kOwn, false},
      {"one whose turn has passed", 4, 3, kServer, kOwn, false},
      {"from another sender", 6, 4, kOther, kOwn, false},
      {"for another card", 6, 4, kServer, kOther, false},
      {"unaddressed", 6, 4, kServer, MacAddress{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageSequencer sequencer = clientState();
    NetMessage message, reply;
    int count = replyWith(message, c.seq, c.ack, "LATE", c.from, c.to);
    // Accept is asked first and hold second, the order that awaitReply uses, so each row must be
    // something that accept refuses.
    EXPECT_FALSE(sequencer.accept(message, count));
    EXPECT_EQ(c.held, sequencer.hold(message, count));
    EXPECT_EQ(-1, sequencer.takeHeld(reply)) << "nothing is taken before its turn";
    EXPECT_EQ(4u, sequencer.received);
  }
  // Seq 7 and 6 come before 5: 5 is accepted as it arrives, then each
  // held one when its request has been sent, in order, byte for byte.
  MessageSequencer sequencer = clientState();
  NetMessage seven, six, five, reply;
  int sevenCount = replyWith(seven, 7, 5, "SEVN");
  int sixCount = replyWith(six, 6, 4, "SIX!");
  // Seq 7 lands in the first slot and 6 in the second, so the slot order is the reverse of the
  // order in which they must come out.
  ASSERT_TRUE(sequencer.hold(seven, sevenCount));
  ASSERT_TRUE(sequencer.hold(six, sixCount));
  EXPECT_FALSE(sequencer.hold(six, sixCount)) << "a copy of one held";
  // The inner call fills `five` before accept reads it, since accept gets the buffer by reference
  // and the count as a finished value.
  ASSERT_TRUE(sequencer.accept(five, replyWith(five, 5, 3, "FIVE")));
  EXPECT_EQ(-1, sequencer.takeHeld(reply)) << "6 answers request 4, not yet sent";
  // Stands for stamping the next request. Now ack 4 passes for seq 6, while seq 7 with ack 5 is
  // refused and stays in its slot.
  sequencer.sent = 4;
  EXPECT_EQ(sixCount, sequencer.takeHeld(reply));
  EXPECT_EQ(bytesOf(six, size_t(sixCount)), bytesOf(reply, size_t(sixCount)));
  sequencer.sent = 5;
  EXPECT_EQ(sevenCount, sequencer.takeHeld(reply));
  EXPECT_EQ(bytesOf(seven, size_t(sevenCount)), bytesOf(reply, size_t(sevenCount)));
  EXPECT_EQ(7u, sequencer.received);
  EXPECT_EQ(-1, sequencer.takeHeld(reply));
  // A new round drops what is held; so does a turn that passed without it.
  ASSERT_TRUE(sequencer.hold(seven, replyWith(seven, 9, 7, "NINE")));
  // The counters set after the reset are just those at which seq 9 with ack 7 would be accepted,
  // so the -1 can only come from the emptied slots.
  sequencer.reset();
  sequencer.received = 8;
  sequencer.sent = 7;
  EXPECT_EQ(-1, sequencer.takeHeld(reply));
  sequencer = clientState();
  ASSERT_TRUE(sequencer.hold(six, replyWith(six, 6, 4, "SIX!")));
  // The turn of seq 6 is now past: accept wants 7, and takeHeld frees the slot because 6 is not
  // above `received`.
  sequencer.received = 6;
  sequencer.sent = 5;
  EXPECT_EQ(-1, sequencer.takeHeld(reply));
  sequencer.received = 5;  // had it been kept, it would pass now
  sequencer.sent = 4;
  EXPECT_EQ(-1, sequencer.takeHeld(reply));
}

}  // namespace
