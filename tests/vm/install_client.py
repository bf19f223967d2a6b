#!/usr/bin/env python3
"""A scripted installer for the tests of the installation server: speaks
the installer's side of the network installation on one interface, with
the installer's numbering, acceptance tests, waits and tries, and does
what the installer itself never does on purpose. Run it inside a test
namespace.

    install_client.py overhear IFACE SERVER-MAC
        until SIGTERM: counts the server's messages to other cards that
        reach this one; prints the count
        takes the offer, starts, asks for the first file header, then sends
        the very same request again; prints both answers as JSON
    install_client.py forge IFACE COUNT
        broadcasts "DSCV" from COUNT forged hardware addresses, as fast as
        it can; prints how many offers came back to those addresses
    install_client.py replay IFACE SECONDS COPIES
        for SECONDS, sends every request it overhears on the segment
        COPIES times more (each distinct request once); it takes in every
        frame that reaches its card, also those addressed to others (the
        installers' requests go to the server's card: the segment must
        bring them here, as a hub does)
    install_client.py junk IFACE
        sends datagrams the server cannot use: longer than a message can
        be, from another port, shorter than a header, an unknown tag
    install_client.py stall IFACE LABEL CHUNKS
        takes the offer, starts, takes the first file header and CHUNKS
        chunks, prints "stalled" and then stays silent until SIGTERM, as
        an installer that stopped inside a file
"""

import argparse
import json
import select
import signal
import socket
import struct
import sys
import time

PORT = 5000
HEADER = struct.Struct("<6s6sHHHH")


def mac_text(mac):
    return ":".join(f"{b:02X}" for b in mac)


class Link:
    def __init__(self, interface):
        with open(f"/sys/class/net/{interface}/address") as f:
            self.mac = bytes.fromhex(f.read().strip().replace(":", ""))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE,
                             interface.encode() + b"\0")
        self.sock.bind(("", PORT))
        self.sock.setblocking(False)
        self.sent = self.received = 0
        self.peer = bytes(6)
        self.resends = 0

    def stamp(self, payload):
        self.sent += 1
        return HEADER.pack(self.mac, self.peer, 0, len(payload), self.sent & 0xFFFF,
                           self.received & 0xFFFF) + payload

    def send(self, datagram):
        self.sock.sendto(datagram, ("255.255.255.255", PORT))

    def accept(self, datagram, source):
        if source[1] != PORT or len(datagram) < 20:
            return None
        sender, target, _, length, seq, ack = HEADER.unpack_from(datagram)
        if len(datagram) != 20 + length or sender == self.mac:
            return None
        if target == bytes(6):
            if self.peer != bytes(6):
                return None
        elif target != self.mac:
            return None
        if self.peer != bytes(6) and sender != self.peer:
            return None
        if ack > self.sent or seq != self.received + 1:
            return None
        self.received = seq
        return sender, datagram[20:]

    def await_reply(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if not select.select([self.sock], [], [], left)[0]:
                return None
            try:
                datagram, source = self.sock.recvfrom(4096)
            except BlockingIOError:
                continue
            taken = self.accept(datagram, source)
            if taken:
                return taken

    def exchange(self, payload, tries):
        request = self.stamp(payload)
        for attempt in range(tries):
            if attempt:
                self.resends += 1
            self.send(request)
            taken = self.await_reply(1.0)
            if taken:
                return taken[1]
        return None

    def broadcast_round(self, payload, tag):
        """One round: seq 1, ack 0, unaddressed; the reply with `tag`
        addressed to us, within one second, or None."""
        self.sent = self.received = 0
        self.peer = bytes(6)
        self.send(self.stamp(payload))
        self.sent = self.received = 0
        deadline = time.monotonic() + 1.0
        while True:
            taken = self.await_reply(deadline - time.monotonic())
            if taken is None:
                return None
            sender, payload_in = taken
            if payload_in[:4] == tag:
                self.peer = sender
                return payload_in


def find_server(link, label, rounds=120):
    for _ in range(rounds):
        offer = link.broadcast_round(
            b"DSCV\ntest\nscripted installer\n" + label.encode() + b"\ni386\n\0", b"OFFR")
        if offer is None:
            continue
        lines = offer.split(b"\n")
        if len(lines) < 3:
            continue
        keep = len(lines) >= 4 and lines[2] == b"keep"
        if link.exchange(b"YACK\n", 5) is not None:
            return lines[1].decode(), keep
    raise SystemExit("no installation server")


def repeat(args):
    link = Link(args.interface)
    find_server(link, "repeat")
    if link.exchange(b"STRT", 5) is None:
        raise SystemExit("server refused to install")
    request = link.stamp(b"RETR")
    answers = []
    for _ in range(2):
        link.send(request)
        # Everything the server sends within half a second, raw.
        deadline = time.monotonic() + 0.5
        got = []
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([link.sock], [], [], left)[0]:
                break
            datagram, _ = link.sock.recvfrom(4096)
            if datagram[6:12] == link.mac:
                got.append(datagram.hex())
        answers.append(got)
    json.dump({"request": request.hex(), "answers": answers}, sys.stdout)


def stall(args):
    link = Link(args.interface)
    find_server(link, args.label)
    if link.exchange(b"STRT", 5) is None:
        raise SystemExit("server refused to install")
    for _ in range(1 + args.chunks):
        if link.exchange(b"RETR", 30) is None:
            raise SystemExit("no reply to RETR")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("stalled", flush=True)
    while True:
        time.sleep(60)


def overhear(args):
    link = Link(args.interface)
    server = bytes.fromhex(args.server.replace(":", ""))
    count = 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("listening", flush=True)
    try:
        while True:
            select.select([link.sock], [], [])
            try:
                datagram = link.sock.recv(4096)
            except BlockingIOError:
                continue
            if datagram[:6] == server and datagram[6:12] != link.mac:
                count += 1
    finally:
        print(count, flush=True)


def forged_mac(n):
    return bytes([0x02, 0xFD, (n >> 24) & 0xFF, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF])


def forge(args):
    link = Link(args.interface)
    link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    payload = b"DSCV\nforged\n\nforged\ni386\n\0"
    offers = 0

    def drain():
        nonlocal offers
        while True:
            try:
                datagram = link.sock.recv(4096)
            except BlockingIOError:
                return
            if datagram[6:8] == b"\x02\xFD" and datagram[20:24] == b"OFFR":
                offers += 1

    for n in range(args.count):
        datagram = HEADER.pack(forged_mac(n), bytes(6), 0, len(payload), 1, 0) + payload
        while True:
            try:
                link.send(datagram)
                break
            except BlockingIOError:
                select.select([], [link.sock], [], 0.1)
        if n % 64 == 0:
            drain()
    time.sleep(0.5)
    drain()
    print(offers, flush=True)


def overheard_datagrams(sniffer):
    """The protocol's datagrams (UDP to port 5000, unfragmented) in the IPv4
    packets waiting on a packet socket."""
    while True:
        try:
            packet = sniffer.recv(65536)
        except BlockingIOError:
            return
        ihl = (packet[0] & 0x0F) * 4
        if len(packet) < ihl + 8 or packet[9] != 17 or packet[6] & 0x3F or packet[7]:
            continue
        if struct.unpack(">H", packet[ihl + 2:ihl + 4])[0] != PORT:
            continue
        length = struct.unpack(">H", packet[ihl + 4:ihl + 6])[0]
        yield packet[ihl + 8:ihl + length]


def replay(args):
    link = Link(args.interface)
    # Every IPv4 packet that reaches the card, whoever it is addressed to.
    sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    sniffer.bind((args.interface, 0x0800))
    sniffer.setblocking(False)
    print("listening", flush=True)    # the caller starts its client only now
    seen = set()
    deadline = time.monotonic() + args.seconds
    copies = 0
    while (left := deadline - time.monotonic()) > 0:
        if not select.select([sniffer], [], [], left)[0]:
            continue
        for datagram in list(overheard_datagrams(sniffer)):
            if datagram[:6] == link.mac:
                continue
            copies += replay_one(link, datagram, seen, args.copies)
    print(copies, flush=True)


def replay_one(link, datagram, seen, copies):
    """Sends an overheard request `copies` times, once for each distinct one;
    the number sent."""
    if len(datagram) < 24 or datagram[6:12] == bytes(6) or datagram in seen:
        return 0
    if datagram[20:24] not in (b"RETR", b"YACK", b"STRT", b"WTRM"):
        return 0
    seen.add(datagram)
    for _ in range(copies):
        link.send(datagram)
    return copies


def junk(args):
    link = Link(args.interface)
    payload = b"DSCV\njunk\n\njunk\ni386\n\0"
    good = HEADER.pack(forged_mac(1 << 30), bytes(6), 0, len(payload), 1, 0) + payload
    link.send(good + bytes(5000))                        # longer than a message
    link.send(good[:10])                                 # shorter than a header
    link.send(HEADER.pack(forged_mac(2 << 30), bytes(6), 0, 4, 1, 0) + b"HELO")
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.interface.encode() + b"\0")
    other.bind(("", PORT + 1))
    other.sendto(good, ("255.255.255.255", PORT))      # from another port


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    two = commands.add_parser("repeat")
    two.add_argument("interface")
    two.set_defaults(run=repeat)
    three = commands.add_parser("overhear")
    three.add_argument("interface")
    three.add_argument("server")
    three.set_defaults(run=overhear)
    forging = commands.add_parser("forge")
    forging.add_argument("interface")
    forging.add_argument("count", type=int)
    forging.set_defaults(run=forge)
    replaying = commands.add_parser("replay")
    replaying.add_argument("interface")
    replaying.add_argument("seconds", type=float)
    replaying.add_argument("copies", type=int)
    replaying.set_defaults(run=replay)
    junking = commands.add_parser("junk")
    junking.add_argument("interface")
    junking.set_defaults(run=junk)
    stalling = commands.add_parser("stall")
    stalling.add_argument("interface")
    stalling.add_argument("label")
    stalling.add_argument("chunks", type=int)
    stalling.set_defaults(run=stall)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
