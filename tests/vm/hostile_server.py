#!/usr/bin/python3
"""A scripted installation server for the fault tests: it answers on one
interface as a server must (numbering, repeats), sends the real driver
package, and then whatever the test scripts for the files: names such as
"../x.scr", negative sizes, datagrams longer than any reply may be.

    hostile_server.py INTERFACE DRIVERS.vrp SCRIPT.json

SCRIPT.json: {"files": [{"header": "FILE\\n../evil.scr\\n5\\n",
                         "data": "<hex>", "oversize_first": true}, ...]}
Each file's header payload is sent as given; "data" (hex) is cut into
chunks of 4076 bytes and an empty chunk. With "oversize_first" the first
answer to each chunk request is a 5000-byte datagram whose first 4096 bytes
claim to be the whole chunk (with wrong bytes); the repeat gets the right
one. After the files, "DONE"; with "unanswered_end": true at the top of the
script, nothing: every request for a header after the last file goes
unanswered, its tries included. "unanswered": ["DSCV", ...] names requests
that are never answered; "drivers_header" replaces the driver file's
header. Runs until killed; prints one line per request ("TAG SEQ ACK").
"""

import json
import socket
import struct
import sys

PORT = 5000
CHUNK = 4076
SO_BINDTODEVICE = 25


def mac_of(interface):
    with open(f"/sys/class/net/{interface}/address") as f:
        return bytes.fromhex(f.read().strip().replace(":", ""))


def replies(script, drivers):
    """Every reply to RETR after STRT, in order: headers and chunks."""
    out = []
    for item in script["files"]:
        out.append((item["header"].encode(), False))
        data = bytes.fromhex(item.get("data", ""))
        for at in range(0, len(data), CHUNK):
            out.append((data[at:at + CHUNK], item.get("oversize_first", False)))
        out.append((b"", False))
    if not script.get("unanswered_end"):
        out.append((b"DONE\n", False))
    return out


def main():
    interface, drivers_path, script_path = sys.argv[1:4]
    with open(script_path) as f:
        script = json.load(f)
    with open(drivers_path, "rb") as f:
        drivers = f.read()
    own = mac_of(interface)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, interface.encode() + b"\0")
    sock.bind(("", PORT))
    unanswered = set(script.get("unanswered", []))
    driver_header = script.get("drivers_header", "FILE\ndisk-drivers.vrp\n%d\n" % len(drivers))
    driver_replies = [(driver_header.encode(), False)]
    driver_replies += [(drivers[at:at + CHUNK], False) for at in range(0, len(drivers), CHUNK)]
    driver_replies.append((b"", False))
    file_replies = replies(script, drivers)
    queue = []
    seq = 0
    last = None  # (request seq, reply bytes)
    while True:
        data, _ = sock.recvfrom(65536)
        if len(data) < 20:
            continue
        sender, target = data[0:6], data[6:12]
        length, rseq, rack = struct.unpack("<HHH", data[14:20])
        payload = data[20:20 + length]
        if sender == own or (target != bytes(6) and target != own):
            continue
        tag = payload[:4].decode(errors="replace")
        print(tag, rseq, rack, flush=True)
        if tag in unanswered:
            continue
        if target == bytes(6):
            if tag == "DRVR":
                queue = list(driver_replies)
                answer = b"OFDR\n"
            elif tag == "DSCV":
                answer = b"OFFR\nhostile server\n"
            else:
                continue
            seq = 1
            reply = own + sender + b"\0\0" + struct.pack("<HHH", len(answer), 1, 0) + answer
            sock.sendto(reply, ("255.255.255.255", PORT))
            last = None
            continue
        if last and last[0] == rseq:
            sock.sendto(last[1], ("255.255.255.255", PORT))
            continue
        oversize = False
        if tag == "STRT":
            queue = list(file_replies)
            answer = b"OKAY\n"
        elif tag == "RETR" and queue:
            answer, oversize = queue.pop(0)
        elif tag == "RETR" and script.get("unanswered_end"):
            continue
        elif tag == "WTRM":
            answer = b"TERM\n"
        else:
            answer = b"OKAY\n"
        seq += 1
        reply = own + sender + b"\0\0" + struct.pack("<HHH", len(answer), seq, rseq) + answer
        last = (rseq, reply)
        if oversize and answer:
            # A longer datagram whose first 4096 bytes would pass for a whole
            # chunk of wrong bytes.
            fake = own + sender + b"\0\0" + struct.pack("<HHH", CHUNK, seq, rseq)
            sock.sendto(fake + b"X" * (5000 - 20), ("255.255.255.255", PORT))
            continue
        sock.sendto(reply, ("255.255.255.255", PORT))


if __name__ == "__main__":
    main()
