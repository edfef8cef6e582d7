"""A small AMIGA peer on a TCP port, for bringing up the DOS link before the
simulated AMIGA serves it: disk, files and ROM in memory, one log line per
exchange."""

import socket
import threading

TRACK_SIZE = 5632
TRACKS = 160
ROM_PART = 4096
ROM_PARTS = 128


class PythonAmiga:
    def __init__(self, port, disk, rom, files):
        self.disk = bytearray(disk)
        self.rom = rom
        self.files = dict(files)
        self.log = []
        self.listener = socket.create_server(("127.0.0.1", port))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def take(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def ack(self):
        self.conn.sendall(b"\0")

    def wait_ack(self):
        while self.take(1) != b"\0":
            pass

    def serve(self):
        self.conn, _ = self.listener.accept()
        self.log.append("connected")
        try:
            while True:
                op = self.take(1)[0]
                if op in (0, 3) and op == 0:
                    self.log.append("ok")
                    continue
                param = self.take(1)[0]
                if op == 1:
                    self.ack()
                    self.conn.sendall(self.disk[param * TRACK_SIZE:(param + 1) * TRACK_SIZE])
                    self.wait_ack()
                    self.log.append("read track %d" % param)
                elif op == 4:
                    self.ack()
                    self.disk[param * TRACK_SIZE:(param + 1) * TRACK_SIZE] = self.take(TRACK_SIZE)
                    self.ack()
                    self.log.append("write track %d" % param)
                elif op in (2, 6):
                    self.ack()
                    self.log.append("%s %d" % ("motor" if op == 2 else "end write", param))
                elif op == 3:
                    self.ack()
                    self.log.append("quit")
                    return
                elif op == 8:
                    self.ack()
                    for part in range(ROM_PARTS):
                        self.conn.sendall(self.rom[part * ROM_PART:(part + 1) * ROM_PART])
                        self.wait_ack()
                    self.log.append("rom")
                elif op == 7:
                    self.ack()
                    name = self.take(param).decode()
                    data = self.files.get(name, b"")
                    self.ack()
                    self.conn.sendall(len(data).to_bytes(4, "big"))
                    self.wait_ack()
                    for start in range(0, len(data), TRACK_SIZE):
                        self.conn.sendall(data[start:start + TRACK_SIZE])
                        self.wait_ack()
                    self.log.append("get file %s %d" % (name, len(data)))
                elif op == 5:
                    self.ack()
                    size = int.from_bytes(self.take(4), "big")
                    name = self.take(param).decode()
                    self.ack()
                    data = b""
                    while len(data) < size:
                        data += self.take(min(TRACK_SIZE, size - len(data)))
                        self.ack()
                    self.files[name] = data
                    self.log.append("put file %s %d" % (name, len(data)))
                else:
                    self.log.append("unknown %d %d" % (op, param))
        except (EOFError, OSError):
            pass
        finally:
            self.conn.close()
            self.listener.close()
