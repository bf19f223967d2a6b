#!/usr/bin/env python3
"""A scripted installer for the tests of the installation server: speaks
the installer's side of the network installation on one interface, with
the installer's numbering, acceptance tests, waits and tries, and stores
what it receives. Run it inside a test namespace.

    install_client.py session IFACE OUTDIR [--release R] [--label L]
        the whole conversation; the driver package goes to OUTDIR/drivers/,
        the files to OUTDIR/files/; prints a JSON summary
    install_client.py repeat IFACE
        takes the offer, starts, asks for the first file header, then sends
        the very same request again; prints both answers as JSON
"""

import argparse
import json
import os
import select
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


def file_header(reply):
    if reply is None or reply[:4] != b"FILE":
        return None
    lines = reply.split(b"\n")
    if len(lines) < 4:
        return None
    name, size = lines[1].decode(), int(lines[2])
    if not name or "/" in name or name in (".", "..") or size < 0:
        raise SystemExit(f"refusing file name {name!r} or size {size}")
    return name, size


def receive_file(link, folder, name):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        while True:
            chunk = link.exchange(b"RETR", 30)
            if chunk is None:
                raise SystemExit(f"bad network connection in {name}")
            if not chunk:
                return
            out.write(chunk)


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


def session(args):
    link = Link(args.interface)
    for _ in range(120):
        if link.broadcast_round(b"DRVR\n" + args.release.encode() + b"\0", b"OFDR"):
            break
    else:
        raise SystemExit("no driver server")
    header = file_header(link.exchange(b"RETR", 30))
    if header is None:
        raise SystemExit("could not retrieve disk drivers")
    receive_file(link, os.path.join(args.outdir, "drivers"), header[0])
    summary = {"driver": header[0], "driver_size": header[1]}
    summary["offer"], summary["keep"] = find_server(link, args.label)
    summary["server"] = mac_text(link.peer)
    if link.exchange(b"STRT", 5) is None:
        raise SystemExit("server refused to install")
    summary["files"] = []
    while True:
        reply = link.exchange(b"RETR", 30)
        header = file_header(reply)
        if header is None:
            summary["end_of_list"] = reply.decode(errors="replace") if reply else None
            break
        receive_file(link, os.path.join(args.outdir, "files"), header[0])
        summary["files"].append(list(header))
    term = None
    request = link.stamp(b"WTRM")
    for _ in range(10):
        link.send(request)
        taken = link.await_reply(1.0)
        if taken and taken[1][:4] == b"TERM":
            term = taken[1].decode()
            break
    summary["term"] = term
    summary["resends"] = link.resends
    json.dump(summary, sys.stdout)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("session")
    one.add_argument("interface")
    one.add_argument("outdir")
    one.add_argument("--release", default=os.uname().release)
    one.add_argument("--label", default="delvarin")
    one.set_defaults(run=session)
    two = commands.add_parser("repeat")
    two.add_argument("interface")
    two.set_defaults(run=repeat)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
