"""Running DOS programs in a headless DOSBox whose COM1 is a TCP line.

DosSession prepares a scratch directory mounted as drive C:, a batch file
that runs one program with redirected input and records its errorlevel, and
a screen copy taken right after; run() starts DOSBox and waits for it.

Fixed cycles by default (a fast 386): with cycles=max DOSBox starts slow
and speeds up over the first second, and bytes that arrive then can be
overrun."""

import os
import shutil
import socket
import subprocess
import time

DOSBOX_CONF = """[sdl]
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=auto
cycles={cycles}
[mixer]
nosound=true
[midi]
mpu401=none
[speaker]
pcspeaker=false
tandy=off
[serial]
serial1={serial1}
serial2=disabled
"""

# errorlevel tests run from the highest value down.
EXIT_STATUSES = range(9, -1, -1)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, deadline_s, what):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class DosSession:
    def __init__(self, dosbox, work_dir, programs, cycles="fixed 30000", serial_options=""):
        self.dosbox = dosbox
        self.work = work_dir
        self.drive = os.path.join(work_dir, "c")
        self.home = os.path.join(work_dir, "home")
        self.cycles = cycles
        self.serial_options = serial_options
        shutil.rmtree(work_dir, ignore_errors=True)
        os.makedirs(self.drive)
        os.makedirs(self.home)
        for program in programs:
            shutil.copy(program, os.path.join(self.drive, os.path.basename(program).upper()))

    def path(self, dos_name):
        return os.path.join(self.drive, *dos_name.split("\\"))

    def write(self, dos_name, data):
        with open(self.path(dos_name), "wb") as out:
            out.write(data)

    def read(self, dos_name):
        with open(self.path(dos_name), "rb") as source:
            return source.read()

    def exists(self, dos_name):
        return os.path.exists(self.path(dos_name))

    def run(self, command, keys=None, port=None, timeout_s=120, stdout_file=None, before=()):
        """Runs one DOS command line after the batch lines of before;
        returns (exit status, screen rows)."""
        serial1 = "disabled"
        if port is not None:
            serial1 = "nullmodem server:127.0.0.1 port:%d transparent:1 %s" % (port, self.serial_options)
        conf = os.path.join(self.work, "dosbox.conf")
        with open(conf, "w") as out:
            out.write(DOSBOX_CONF.format(cycles=self.cycles, serial1=serial1))
        line = command
        if keys is not None:
            self.write("KEYS.TXT", keys)
            line += " < KEYS.TXT"
        if stdout_file:
            line += " > " + stdout_file
        batch = ["@echo off", "cls"] + list(before) + [line]
        for status in EXIT_STATUSES:
            batch += ["if errorlevel %d goto s%d" % (status, status)]
        for status in EXIT_STATUSES:
            batch += [":s%d" % status, "echo %d> RC.TXT" % status, "goto done"]
        batch += [":done", "SCRCOPY SCREEN.TXT", "exit"]
        self.write("RUN.BAT", ("\r\n".join(batch) + "\r\n").encode())
        for stale in ("RC.TXT", "SCREEN.TXT"):
            if self.exists(stale):
                os.remove(self.path(stale))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=self.home)
        subprocess.run(
            ["timeout", "-k", "5", str(timeout_s), self.dosbox, "-conf", conf,
             "-c", "mount c " + self.drive, "-c", "c:", "-c", "RUN.BAT"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if not self.exists("RC.TXT"):
            raise AssertionError("DOSBox ended before the program did (time-out?)")
        status = int(self.read("RC.TXT").decode().strip())
        screen = [row.rstrip() for row in self.read("SCREEN.TXT").decode("cp437").split("\r\n")]
        return status, screen
