// Sequence state and the request/reply exchange.
#include "netinstall/net_message.h"

#include <sys/time.h>

#include <cstring>

void MessageSequencer::reset() {
  sent = 0;
  received = 0;
  for (int& count : heldCount) count = 0;
}

void MessageSequencer::stamp(NetMessage& message, uint16_t dataLength) {
  MessageHeader header;
  header.dataLength = dataLength;
  header.ack = uint16_t(received);
  sent += 1;
  header.seq = uint16_t(sent);
  header.senderMac = ownMac;
  header.targetMac = peerMac;
  writeHeader(message, header);
}

bool MessageSequencer::accept(const NetMessage& message, int count) {
  if (count < int(headerBytes)) return false;
  MessageHeader header = readHeader(message);
  if (size_t(count) != headerBytes + header.dataLength) return false;
  // What this interface sent itself comes back to its own socket.
  if (header.senderMac == ownMac) return false;
  if (isZero(header.targetMac)) {
    if (!isZero(peerMac)) return false;
  } else if (header.targetMac != ownMac) {
    return false;
  }
  if (!isZero(peerMac) && header.senderMac != peerMac) return false;
  if (uint32_t(header.ack) > sent) return false;
  // Compared with the full counter, so that nothing wraps.
  if (uint32_t(header.seq) != received + 1) return false;
  received = header.seq;
  return true;
}

bool MessageSequencer::hold(const NetMessage& message, int count) {
  if (count < int(headerBytes) || isZero(peerMac)) return false;
  MessageHeader header = readHeader(message);
  if (size_t(count) != headerBytes + header.dataLength) return false;
  if (header.senderMac != peerMac || header.targetMac != ownMac) return false;
  uint32_t ahead = uint32_t(header.seq) - received;  // 1 is the expected one
  if (uint32_t(header.seq) <= received + 1 || ahead > heldRepliesMax + 1) return false;
  size_t free = heldRepliesMax;
  for (size_t i = 0; i < heldRepliesMax; ++i) {
    if (heldCount[i] == 0) {
      if (free == heldRepliesMax) free = i;
    } else if (readHeader(held[i]).seq == header.seq) {
      return false;  // a copy of one already held
    }
  }
  if (free == heldRepliesMax) return false;
  memcpy(held[free].bytes, message.bytes, size_t(count));
  heldCount[free] = count;
  return true;
}

int MessageSequencer::takeHeld(NetMessage& reply) {
  for (size_t i = 0; i < heldRepliesMax; ++i) {
    if (heldCount[i] == 0) continue;
    if (accept(held[i], heldCount[i])) {
      int count = heldCount[i];
      memcpy(reply.bytes, held[i].bytes, size_t(count));
      heldCount[i] = 0;
      return count;
    }
    if (uint32_t(readHeader(held[i]).seq) <= received) heldCount[i] = 0;
  }
  return -1;
}

int64_t nowUsec() {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) return 0;
  return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

int awaitReply(LinkSocket& link, MessageSequencer& sequencer, NetMessage& reply, uint32_t usec) {
  int early = sequencer.takeHeld(reply);
  if (early >= 0) return early;
  int64_t now = nowUsec();
  const int64_t deadline = now + usec;
  do {
    // The time left, from the clock reading that was compared with the
    // deadline and never more than the whole wait: taken afresh, a reading
    // past the deadline would turn into a wait of over an hour as an
    // unsigned number, and so would a wall clock set back meanwhile.
    int64_t left = deadline - now;
    if (left > int64_t(usec)) left = usec;
    int count = link.receiveWithin(reply, uint32_t(left));
    if (sequencer.accept(reply, count)) return count;
    sequencer.hold(reply, count);
    now = nowUsec();
  } while (now < deadline);
  return -1;
}

int exchange(LinkSocket& link, MessageSequencer& sequencer, const NetMessage& request,
             NetMessage& reply, uint32_t usecPerTry, int tries) {
  size_t count = headerBytes + readHeader(request).dataLength;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (link.sendRequest(request, count) != long(count)) return -1;
    int received = awaitReply(link, sequencer, reply, usecPerTry);
    link.requestAnswered(received >= 0);
    if (received >= 0) return received;
  }
  return -1;
}
