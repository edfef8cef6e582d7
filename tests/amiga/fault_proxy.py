"""A TCP proxy between the PC client and FS-UAE's serial port that brings the
faults of a real cable: it drops one byte, inserts bytes, or cuts the
connection, at a chosen point of one direction's stream.

    proxy = FaultProxy(fs_uae_port)
    proxy.add(Fault(TO_AMIGA, "drop", offset=102, after=b"\\x04\\x0a"))
    ... the client connects to proxy.address ...
    proxy.close()

A fault's point is `offset` bytes from the start of the first `after` in
that direction's stream (from the connection's first byte without one). A
fault fires once, in the first connection that reaches its point. Every
connection is joined to a new one to FS-UAE, which accepts them one after
another; what passed each way is kept for the tests to look at.

As a program: fault_proxy.py LISTEN_PORT TARGET_PORT [DIRECTION ACTION
OFFSET [AFTER_HEX [DATA_HEX]]] runs one proxy until it is stopped.
"""

import contextlib
import socket
import sys
import threading

TO_AMIGA = "to_amiga"
TO_PC = "to_pc"
ACTIONS = ("drop", "insert", "cut")
CHUNK = 65536


class Fault:
    def __init__(self, direction, action, offset, after=None, data=b""):
        if direction not in (TO_AMIGA, TO_PC) or action not in ACTIONS:
            raise ValueError(f"no such fault: {direction} {action}")
        if after is not None and offset < len(after):
            raise ValueError("a fault's offset must lie after the bytes it follows")
        self.direction = direction
        self.action = action
        self.offset = offset
        self.after = after
        self.data = data
        self.fired = threading.Event()


class Stream:
    """One direction of one connection: every byte that came in, before any fault."""

    def __init__(self, direction):
        self.direction = direction
        self.received = bytearray()


def quick_ack(connection):
    """Acknowledges what came at once. FS-UAE's socket sends with Nagle's
    algorithm: the tail of each frame waits for the ACK of the bytes before
    it, which Linux delays by up to 40 ms. Linux clears the setting after
    each ACK, so it is set after every read."""
    if hasattr(socket, "TCP_QUICKACK"):
        with contextlib.suppress(OSError):
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)


class FaultProxy:
    def __init__(self, target_port, target_host="127.0.0.1", listen_port=0):
        self.target = (target_host, target_port)
        self.faults = []
        self.lock = threading.Lock()
        self.connections = []   # (to_amiga Stream, to_pc Stream), oldest first
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", listen_port))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.address = f"tcp:127.0.0.1:{self.port}"
        self.closed = False
        self.sockets = []
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def add(self, fault):
        with self.lock:
            self.faults.append(fault)
        return fault

    def sent_to_pc(self, connection=-1):
        """The bytes FS-UAE sent towards the PC in a connection (the newest by default)."""
        with self.lock:
            return bytes(self.connections[connection][1].received)

    def accept_loop(self):
        while not self.closed:
            try:
                pc, _ = self.listener.accept()
            except OSError:
                return
            try:
                amiga = socket.create_connection(self.target, timeout=10)
                amiga.settimeout(None)
            except OSError:
                pc.close()
                continue
            for s in (pc, amiga):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            streams = (Stream(TO_AMIGA), Stream(TO_PC))
            with self.lock:
                self.connections.append(streams)
                self.sockets += [pc, amiga]
            pair = (pc, amiga)
            threading.Thread(target=self.pump, args=(pc, amiga, streams[0], pair), daemon=True).start()
            threading.Thread(target=self.pump, args=(amiga, pc, streams[1], pair), daemon=True).start()

    def due(self, stream, start, end):
        """The faults of this stream whose point lies in [start, end), with that point."""
        found = []
        with self.lock:
            for fault in self.faults:
                if fault.direction != stream.direction or fault.fired.is_set():
                    continue
                base = 0
                if fault.after is not None:
                    base = bytes(stream.received).find(fault.after)
                    if base < 0:
                        continue
                point = base + fault.offset
                if start <= point < end:
                    found.append((point, fault))
        return sorted(found, key=lambda item: item[0])

    def pump(self, source, destination, stream, pair):
        try:
            while True:
                chunk = source.recv(CHUNK)
                if not chunk:
                    break
                quick_ack(source)
                start = len(stream.received)
                with self.lock:
                    stream.received += chunk
                out = bytearray()
                at = start
                cut = False
                for point, fault in self.due(stream, start, start + len(chunk)):
                    out += chunk[at - start:point - start]
                    at = point
                    fault.fired.set()
                    if fault.action == "drop":
                        at += 1
                    elif fault.action == "insert":
                        out += fault.data
                    else:
                        cut = True
                        break
                if not cut:
                    out += chunk[at - start:]
                if out:
                    destination.sendall(out)
                if cut:
                    break
        except OSError:
            pass
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closed = True
        self.listener.close()
        with self.lock:
            sockets = list(self.sockets)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def main(argv):
    if len(argv) not in (2, 5, 6, 7):
        print(__doc__)
        return 2
    proxy = FaultProxy(int(argv[1]), listen_port=int(argv[0]))
    if len(argv) >= 5:
        after = bytes.fromhex(argv[5]) if len(argv) >= 6 else None
        data = bytes.fromhex(argv[6]) if len(argv) >= 7 else b""
        proxy.add(Fault(argv[2], argv[3], int(argv[4]), after, data))
    print(f"listening on {proxy.address}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    proxy.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
