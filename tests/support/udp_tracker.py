"""A small client of the UDP tracker protocol for process-level tests (and a check of what listens).

Usage:

    from udp_tracker import UdpTrackerClient, udp_ports_of

    with UdpTrackerClient(port, host="127.0.0.1") as client:   # "::1" for IPv6
        cid = client.connect()                                  # the connection id the tracker issued
        answer = client.announce(cid, info_hash=b"\\x01" * 20, peer_id=b"-XX0001-abcdefghijkl",
                                 port=6881, left=0, event=2)   # a dict: action, interval, leechers,
                                                                # seeders, peers [(ip, port)], or error
        counts = client.scrape(cid, [info_hash, ...])           # [(seeders, completed, leechers)] or error
        raw = client.exchange(datagram)                         # any bytes out, the answer's bytes back

    udp_ports_of(pid, ...) -> the set of UDP ports the processes listen on (IPv4 and IPv6).

Every exchange waits for its answer at most `timeout` seconds (a lost datagram on loopback is a
fault). To show that a datagram got no answer without waiting for a time-out, send it, then a
connect, and check that the first answer is the connect's: the tracker answers in order.
"""

import ipaddress
import os
import random
import socket
import struct

PROTOCOL_ID = 0x41727101980
EVENTS = {"none": 0, "completed": 1, "started": 2, "stopped": 3}


class UdpTrackerClient:
    def __init__(self, port, host="127.0.0.1", timeout=10):
        self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(self.family, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.sock.bind((host, 0))
        self.sock.connect((host, port))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, datagram):
        self.sock.send(datagram)

    def receive(self):
        return self.sock.recv(65536)

    def exchange(self, datagram):
        self.send(datagram)
        return self.receive()

    @staticmethod
    def connect_request(transaction):
        return struct.pack(">QII", PROTOCOL_ID, 0, transaction)

    def connect(self):
        transaction = random.getrandbits(32)
        answer = self.exchange(self.connect_request(transaction))
        action, echoed, cid = struct.unpack(">IIQ", answer)
        assert (action, echoed) == (0, transaction), answer
        return cid

    @staticmethod
    def announce_request(cid, info_hash, peer_id, port, left=0, downloaded=0, uploaded=0, event=0,
                         num_want=-1, transaction=1, ip=0, key=0):
        return (struct.pack(">QII", cid, 1, transaction) + info_hash + peer_id +
                struct.pack(">qqqIIIiH", downloaded, left, uploaded, event, ip, key, num_want, port))

    def announce(self, cid, **fields):
        transaction = random.getrandbits(32)
        return self.parse(self.exchange(self.announce_request(cid, transaction=transaction, **fields)), transaction)

    def scrape(self, cid, info_hashes):
        transaction = random.getrandbits(32)
        answer = self.exchange(struct.pack(">QII", cid, 2, transaction) + b"".join(info_hashes))
        parsed = self.parse(answer, transaction)
        return parsed if "error" in parsed else parsed["counts"]

    def parse(self, answer, transaction):
        action, echoed = struct.unpack(">II", answer[:8])
        assert echoed == transaction, answer
        if action == 3:
            return {"action": 3, "error": answer[8:].decode()}
        if action == 2:
            body = answer[8:]
            return {"action": 2, "counts": [struct.unpack(">III", body[i:i + 12]) for i in range(0, len(body), 12)]}
        assert action == 1, answer
        interval, leechers, seeders = struct.unpack(">III", answer[8:20])
        size = 18 if self.family == socket.AF_INET6 else 6
        peers = []
        for i in range(20, len(answer), size):
            entry = answer[i:i + size]
            peers.append((str(ipaddress.ip_address(entry[:-2])), struct.unpack(">H", entry[-2:])[0]))
        return {"action": 1, "interval": interval, "leechers": leechers, "seeders": seeders, "peers": peers,
                "size": len(answer)}


def udp_ports_of(*pids):
    """The local ports of the unconnected UDP sockets (those that take datagrams from anyone) the
    processes `pids` hold open, IPv4 and IPv6. A socket connected to one peer, as the Windows build's
    wake-up socket is, does not count."""
    inodes = set()
    for pid in pids:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("udp", "udp6"):
        with open("/proc/%d/net/%s" % (pids[0], table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[9] in inodes and int(fields[2].split(":")[-1], 16) == 0:
                    ports.add(int(fields[1].split(":")[-1], 16))
    return ports
