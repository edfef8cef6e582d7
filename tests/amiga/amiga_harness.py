"""An emulated AMIGA for the tests and the benchmark: FS-UAE, headless, in warp,
with the AROS ROM that Debian's fs-uae carries.

The AMIGA boots from a host directory mounted as DH0: (or from a floppy
image), its S:Startup-Sequence starts TovrelServer with its console output
in DH0:server.log, and writes DH0:done.txt with the server's return code
when it has ended. DF0: is a fresh copy of an image; FS-UAE writes the
image itself (writable_floppy_images), by the time it exits.

FS-UAE and everything it starts run in a process group of their own, which
is ended on the way out whatever happened.
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import time

from fault_proxy import FaultProxy

BOOT_TIMEOUT = 120.0      # seconds until the server has said it is ready
EXIT_TIMEOUT = 10.0       # seconds for FS-UAE to end after SIGTERM
SERVER_READY = "Ctrl-C ends."
BOOT_STALL = 30.0         # seconds in warp (a boot takes 1-2 s) before FS-UAE is started again
BOOT_STALL_REAL = 90.0    # the same at real speed (a boot takes 17-25 s)
BOOT_ATTEMPTS = 2


class BootStalled(Exception):
    """The emulated AMIGA never reached its Startup-Sequence."""
# The server's longest pause inside a block counts emulated time, and warp
# runs that about 30 times faster than real time (its 2 s took 0.06 s):
# warp runs give it 60 s, about 2 s of real time, so that a loaded host
# does not cut a block that is merely late; real-speed runs keep its 2 s.
WARP_LIMIT_SECONDS = 60


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_group(process, timeout):
    """SIGTERM to the process group (FS-UAE then writes its floppy images and
    exits), SIGKILL after the time-out."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


class Amiga:
    """with Amiga(work, fs_uae, server, df0=ADF) as amiga: ... amiga.serial is
    what the client's TOVREL_COM1 is set to."""

    last = None   # the newest, for a failing test's report

    def __init__(self, work, fs_uae, server=None, df0=None, rate=9, pty=False, boot_floppy=False,
                 socat="socat", real_speed=False, flow_control=True, drives=None, write_protect=False,
                 relay=False):
        self.work = work
        self.fs_uae = fs_uae
        self.server = server
        self.df0_source = df0
        self.rate = rate
        self.pty = pty
        self.boot_floppy = boot_floppy
        self.socat = socat
        self.real_speed = real_speed        # cycle-exact A500 at its own speed, not warp
        self.flow_control = flow_control    # False: Paula's one-byte receive buffer, bytes can be lost
        self.drives = drives or {}              # floppy images for DF1: to DF3:, by unit
        self.write_protect = write_protect      # every floppy write-protected (TD_PROTSTATUS)
        self.tcp_port = None
        self.use_relay = relay                  # the client through a relay that acknowledges at once
        self.relay = None
        self.limit_seconds = 2 if real_speed else WARP_LIMIT_SECONDS
        self.dh0 = os.path.join(work, "dh0")
        self.df0 = os.path.join(work, "df0.adf")
        self.home = os.path.join(work, "home")
        self.log = os.path.join(work, "fs-uae.log")
        self.process = None
        self.socat_process = None
        self.serial = None

    # --- the AMIGA's files, as the host sees them ---
    def path(self, name):
        return os.path.join(self.dh0, name)

    def server_log(self):
        try:
            with open(self.path("server.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def done(self):
        """The server's end as the AMIGA wrote it ("exit N"), or None before.
        Echo makes the file before it writes the line: an empty or partial
        file is not there yet."""
        try:
            with open(self.path("done.txt")) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return text.strip() if text.endswith("\n") else None

    def __enter__(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.home)
        config = {
            "amiga_model": "A500",
            "serial_port": None,
            "uae_serial_direct": "true" if self.flow_control else "false",
            "sound_output": "none",
            "audio_driver": "null",
            "floppy_drive_volume": "0",
            "joystick_port_0": "none",
            "joystick_port_1": "none",
            "warp_mode": "1",
            "accuracy": "0",
            "uae_cpu_speed": "max",
            "writable_floppy_images": "1",
            "stdout": "1",
            "log_flush": "1",
        }
        if self.real_speed:
            config.update({"warp_mode": "0", "accuracy": "1", "uae_cpu_speed": "real"})
        if self.df0_source:
            shutil.copyfile(self.df0_source, self.df0)
            config["floppy_drive_0"] = self.df0
        for unit, image in self.drives.items():
            config[f"floppy_drive_{unit}"] = image
        if self.drives:
            config["floppy_drive_count"] = str(max(self.drives) + 1)
        if self.write_protect:
            config["uae_floppy_write_protect"] = "true"
        if not self.boot_floppy:
            os.makedirs(os.path.join(self.dh0, "S"))
            shutil.copyfile(self.server, self.path("TovrelServer"))
            with open(self.path("S/Startup-Sequence"), "w") as f:
                f.write('Echo >DH0:started.txt "started"\n'
                        f"TovrelServer >DH0:server.log {self.rate} {self.limit_seconds}\n"
                        'Echo >DH0:done.txt "exit $RC"\n')
            config["hard_drive_0"] = self.dh0

        if self.pty:
            amiga_end = os.path.join(self.work, "pty-amiga")
            self.serial = os.path.join(self.work, "pty-pc")
            self.socat_process = subprocess.Popen(
                [self.socat, f"pty,raw,echo=0,link={amiga_end}", f"pty,raw,echo=0,link={self.serial}"],
                start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while not (os.path.exists(amiga_end) and os.path.exists(self.serial)):
                if time.monotonic() > deadline:
                    raise RuntimeError("socat made no pseudo-terminal pair")
                time.sleep(0.02)
            config["serial_port"] = amiga_end
        else:
            self.tcp_port = free_tcp_port()
            config["serial_port"] = f"tcp://127.0.0.1:{self.tcp_port}"
            self.serial = f"tcp:127.0.0.1:{self.tcp_port}"

        config_path = os.path.join(self.work, "amiga.fs-uae")
        with open(config_path, "w") as f:
            f.write("[fs-uae]\n")
            for key, value in config.items():
                f.write(f"{key} = {value}\n")

        Amiga.last = self
        self.config_path = config_path
        for attempt in range(BOOT_ATTEMPTS):
            self.start_emulator()
            try:
                self.wait_ready()
                if self.tcp_port is not None and self.use_relay:
                    # FS-UAE sends with Nagle's algorithm: without a peer
                    # that acknowledges at once (fault_proxy.quick_ack)
                    # every reply waits up to 40 ms.
                    self.relay = FaultProxy(self.tcp_port)
                    self.serial = self.relay.address
                return self
            except BootStalled as stalled:
                # AROS now and then hangs before its Startup-Sequence, on a
                # loaded machine: nothing of ours has run yet.
                self.stop()
                if attempt + 1 == BOOT_ATTEMPTS:
                    raise RuntimeError(str(stalled)) from None
                print(f"{stalled}: FS-UAE started again")
            except BaseException:
                self.stop()
                raise
        return self

    def start_emulator(self):
        for name in ("started.txt", "server.log", "done.txt"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.path(name))
        env = dict(os.environ, SDL_VIDEODRIVER="offscreen", HOME=self.home, LP_NUM_THREADS="0")
        env.pop("DISPLAY", None)
        with open(self.log, "w") as log:
            self.process = subprocess.Popen([self.fs_uae, self.config_path], env=env, stdout=log,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            start_new_session=True)

    def wait_ready(self):
        if self.boot_floppy:
            # No file of the AMIGA's to watch: the server is up a moment after boot.
            time.sleep(4)
            return
        start = time.monotonic()
        deadline = start + BOOT_TIMEOUT
        stall = BOOT_STALL_REAL if self.real_speed else BOOT_STALL
        while SERVER_READY not in self.server_log():
            if not os.path.exists(self.path("started.txt")) and time.monotonic() - start > stall:
                raise BootStalled(f"AROS had not reached its Startup-Sequence after {stall} s")
            if self.process.poll() is not None:
                raise RuntimeError(f"FS-UAE ended early (status {self.process.returncode}); see {self.log}")
            if self.done() is not None:
                raise RuntimeError("TovrelServer ended at once:\n" + self.server_log())
            if time.monotonic() > deadline:
                raise RuntimeError(f"TovrelServer not ready after {BOOT_TIMEOUT} s; see {self.log}")
            time.sleep(0.05)

    def wait_log(self, text, count=1, timeout=60.0):
        """Waits until the server's console holds `text` `count` times; the log so far, or None."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.server_log()
            if log.count(text) >= count:
                return log
            if time.monotonic() > deadline or self.process is None or self.process.poll() is not None:
                return None
            time.sleep(0.02)

    def fs_uae_log_tail(self, lines=40):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except FileNotFoundError:
            return ""

    def wait_done(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while self.done() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.done()

    def stop(self):
        if self.relay is not None:
            self.relay.close()
            self.relay = None
        if self.process is not None:
            end_group(self.process, EXIT_TIMEOUT)
            self.process = None
        if self.socat_process is not None:
            end_group(self.socat_process, 1)
            self.socat_process = None

    def __exit__(self, *exc):
        self.stop()
        return False


def run_client(tovrel, serial, commands, cwd, rate=9, timeout=100, wait_seconds=20, link=None):
    """Runs the PC client with the commands piped in; returns (status, transcript, seconds).
    wait_seconds: how long the client waits for the AMIGA before it gives up;
    link: TOVREL_LINK ("seed" for the seed protocol alone), else the default."""
    env = dict(os.environ, TOVREL_COM1=serial, TOVREL_TIMEOUT=str(wait_seconds))
    if link is not None:
        env["TOVREL_LINK"] = link
    text = "".join(command + "\r\n" for command in commands)
    start = time.monotonic()
    result = subprocess.run([tovrel, "1", str(rate)], input=text.encode(), cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace"), time.monotonic() - start
