// The installer's transport of the protocol's datagrams (netwire/message.h):
// the sequence state that makes one request and one reply at a time
// reliable over broadcast, and the send / wait / resend operations.
//
// Every datagram goes to 255.255.255.255:5000, so a socket may see the
// traffic of others on its link: the acceptance tests of
// MessageSequencer::accept pick out the one reply meant for this client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netinstall/link_socket.h"
#include "netwire/message.h"

// Replies that came ahead of their turn, held until it comes: a server
// sends the replies to the next file requests ahead (at most 4), and a
// link that delays each frame by its own time (a delay with jitter)
// delivers them out of order. Dropped, each would cost a resend a second
// later.
constexpr size_t heldRepliesMax = 4;

// The sequence state of one session. `sent` and `received` are 32-bit
// counters whose low 16 bits go on the wire; nothing wraps: after 65,535
// accepted messages no further one can be accepted.
struct MessageSequencer {
  uint32_t sent = 0;
  uint32_t received = 0;
  MacAddress ownMac = {};
  MacAddress peerMac = {};
  // Replies from the server, addressed to us, whose seq lies up to
  // heldRepliesMax ahead of the one expected; a count of 0 is a free slot.
  NetMessage held[heldRepliesMax];
  int heldCount[heldRepliesMax] = {};

  // Counters to 0 and the held replies dropped; the addresses stay.
  void reset();
  // Fills the header of a message whose payload is in place: dataLength,
  // ack := received, seq := ++sent, senderMac := ownMac, targetMac := peerMac.
  void stamp(NetMessage& message, uint16_t dataLength);
  // True when the `count` bytes received into the message are the peer's
  // next message; only then is `received` moved on to its seq. A negative
  // count (nothing received) is never accepted.
  bool accept(const NetMessage& message, int count);
  // Keeps a datagram that accept refused when it is a reply from the
  // server to us whose seq comes later within heldRepliesMax; true when kept.
  bool hold(const NetMessage& message, int count);
  // A held reply that accept now takes, copied into `reply`: its byte
  // count, or -1 when there is none. Held replies whose turn has passed are
  // dropped.
  int takeHeld(NetMessage& reply);
};

// The wall clock in µs (gettimeofday); 0 when it cannot be read.
int64_t nowUsec();

// The byte count of the first message that the sequencer accepts within
// `usec` µs (a held reply whose turn it is, at once), or -1. Refused
// datagrams do not extend the wait; those that came ahead of their turn are
// held.
int awaitReply(LinkSocket& link, MessageSequencer& sequencer, NetMessage& reply, uint32_t usec);

// Sends the stamped request (LinkSocket::sendRequest: in frames to the
// server's card while they are answered) and waits `usecPerTry` for its
// reply, up to `tries` times with the same bytes. The reply's byte count, or -1 when a
// send did not take the whole datagram (at once) or no try got a reply.
int exchange(LinkSocket& link, MessageSequencer& sequencer, const NetMessage& request,
             NetMessage& reply, uint32_t usecPerTry, int tries);
