"""Watches every interface of the namespace it runs in and writes one line
"MAC ETHERTYPE" (lower-case address, four hexadecimal digits) for each new
pair of sender and kind of frame that arrives, flushed at once, until it is
killed. netlab.NetLab.watch_frames runs it.

    ip netns exec NS python3 frame_kinds.py OUTPUT
"""

import socket
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def main():
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    seen = set()
    with open(sys.argv[1], "w") as out:
        out.write("listening\n")
        out.flush()
        while True:
            frame, address = sock.recvfrom(65535)
            if address[2] == PACKET_OUTGOING or len(frame) < 14:
                continue
            pair = (frame[6:12].hex(":"), frame[12:14].hex())
            if pair not in seen:
                seen.add(pair)
                out.write(f"{pair[0]} {pair[1]}\n")
                out.flush()


if __name__ == "__main__":
    main()
