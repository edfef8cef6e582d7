"""The simulated AMIGA (tovrel-amiga-sim) on a local TCP port for one
session, with a state directory the test prepares and a log it reads."""

import os
import subprocess

TRACK_SIZE = 5632
TRACK_COUNT = 160
ROM_SIZE = 524288
# The extended link's question, as a server without the extension logs it:
# every session's first exchange.
QUESTION = 'GET_FILE "\\x01tovrel.link" not found'


class AmigaSim:
    """By default a server without the extended link (--seed-only):
    TOVREL.COM asks, and its session is the seed protocol's. With
    extended=True it offers the extension."""
    def __init__(self, program, state_dir, options=(), extended=False):
        self.state = state_dir
        self.log_path = os.path.join(os.path.dirname(state_dir), "sim.log")
        os.makedirs(os.path.join(state_dir, "files"), exist_ok=True)
        self.program = program
        self.options = list(options) + ([] if extended else ["--seed-only"])
        self.process = None
        self.port = None

    def put(self, relative, data):
        path = os.path.join(self.state, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)

    def read(self, relative):
        with open(os.path.join(self.state, relative), "rb") as source:
            return source.read()

    def start(self):
        self.process = subprocess.Popen(
            [self.program, "--listen", "127.0.0.1:0", "--state", self.state,
             "--log", self.log_path, "--once"] + self.options,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in self.process.stdout:
            if line.startswith("listening "):
                self.port = int(line.split()[1].rsplit(":", 1)[1])
                return self.port
        raise AssertionError("the simulated AMIGA did not start: " + self.process.stderr.read())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def log(self):
        """The exchange lines, without the session start and end."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as source:
            lines = [line.strip() for line in source]
        return [line for line in lines if line and not line.startswith("SESSION ")]

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
