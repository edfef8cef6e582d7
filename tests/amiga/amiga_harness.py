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
import threading
import time

from fault_proxy import FaultProxy

BOOT_TIMEOUT = 120.0      # seconds until the server has said it is ready
EXIT_TIMEOUT = 10.0       # seconds for FS-UAE to end after SIGTERM
SERVER_READY = "Ctrl-C ends."
BOOT_STALL = 30.0         # seconds in warp (a boot takes 1-2 s) before FS-UAE is started again
BOOT_STALL_REAL = 90.0    # the same at real speed (a boot takes 17-25 s)
BOOT_ATTEMPTS = 2
# FS-UAE's emulation thread runs flat out while the AMIGA runs, idle or not
# (in warp, and at real speed it still emulates every frame). When it uses
# no processor time for this long, FS-UAE has stopped emulating.
FREEZE_SECONDS = 8.0
EMULATION_THREAD = "emulation"
LOG_STALL_SECONDS = 20.0   # a server's console that stood still this long while a line was awaited


class BootStalled(Exception):
    """The emulated AMIGA never reached its Startup-Sequence, or the server
    started from it never said a word."""


def thread_ticks(pid, name):
    """Processor time (clock ticks) used so far by the process's thread of
    that name, or None when there is none."""
    task_dir = f"/proc/{pid}/task"
    with contextlib.suppress(OSError):
        for tid in os.listdir(task_dir):
            with contextlib.suppress(OSError):
                with open(f"{task_dir}/{tid}/stat") as f:
                    stat = f.read()
                if stat[stat.index("(") + 1:stat.rindex(")")] == name:
                    fields = stat[stat.rindex(")") + 2:].split()
                    return int(fields[11]) + int(fields[12])
    return None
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
                 relay=False, hd_drives=(), cycle_exact=False):
        self.work = work
        self.fs_uae = fs_uae
        self.server = server
        self.df0_source = df0
        self.rate = rate
        self.pty = pty
        self.boot_floppy = boot_floppy
        self.socat = socat
        self.real_speed = real_speed        # cycle-exact A500 at its own speed, not warp
        self.cycle_exact = cycle_exact or real_speed   # cycle-exact A500; in warp unless real_speed
        self.flow_control = flow_control    # False: Paula's one-byte receive buffer, bytes can be lost
        self.drives = drives or {}              # floppy images for DF1: to DF3:, by unit
        self.write_protect = write_protect      # every floppy write-protected (TD_PROTSTATUS)
        self.hd_drives = hd_drives              # units whose drive is a 3.5" high-density one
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
        self.diagnosis = None   # emulator_report(), taken when a test failed inside `with`
        self.froze = None       # what the freeze watch saw, when it ended a frozen FS-UAE
        self.stopped_answering = None   # a client found this AMIGA silent (see run_client)
        self.relayed = []       # the relay's streams, (to the AMIGA, to the PC) per connection, once stopped
        self.freeze_watch = None
        self.freeze_watch_stop = threading.Event()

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
        if self.cycle_exact:
            config.update({"accuracy": "1", "uae_cpu_speed": "real"})
        if self.real_speed:
            config["warp_mode"] = "0"
        if self.df0_source:
            shutil.copyfile(self.df0_source, self.df0)
            config["floppy_drive_0"] = self.df0
        for unit, image in self.drives.items():
            config[f"floppy_drive_{unit}"] = image
        if self.drives:
            config["floppy_drive_count"] = str(max(self.drives) + 1)
        for unit in self.hd_drives:
            config[f"uae_floppy{unit}type"] = "1"   # UAE's 3.5" HD drive: 22 sectors a track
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
            # The client locks a line by its name (/run/lock/LCK..NAME): a name
            # of this run's own keeps runs side by side on one machine apart.
            self.serial = os.path.join(self.work, f"pty-pc-{os.getpid()}")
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
                self.freeze_watch_stop.clear()
                self.freeze_watch = threading.Thread(target=self.watch_for_freeze, daemon=True)
                self.freeze_watch.start()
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
            if time.monotonic() - start > stall:
                if not os.path.exists(self.path("started.txt")):
                    raise BootStalled(f"AROS had not reached its Startup-Sequence after {stall} s")
                # Seen twice: the Startup-Sequence ran, the server printed
                # nothing (cause not found); started again, and said.
                if not self.server_log():
                    raise BootStalled(f"TovrelServer had printed nothing {stall} s after the boot")
            if self.process.poll() is not None:
                raise RuntimeError(f"FS-UAE ended early (status {self.process.returncode}); see {self.log}")
            if self.done() is not None:
                raise RuntimeError("TovrelServer ended at once:\n" + self.server_log())
            if time.monotonic() > deadline:
                raise RuntimeError(f"TovrelServer not ready after {BOOT_TIMEOUT} s; see {self.log}")
            time.sleep(0.05)

    def wait_log(self, text, count=1, timeout=60.0):
        """Waits until the server's console holds `text` `count` times; the log so far, or None.
        A log that stopped growing for LOG_STALL_SECONDS of a wait in vain
        counts as the AMIGA stopping answering (see run_test_once_more_if_stalled)."""
        start = time.monotonic()
        deadline = start + timeout
        seen, changed = None, start
        while True:
            log = self.server_log()
            if log.count(text) >= count:
                return log
            now = time.monotonic()
            if log != seen:
                seen, changed = log, now
            if now > deadline or self.process is None or self.process.poll() is not None:
                if now - changed >= LOG_STALL_SECONDS:
                    self.stopped_answering = f"the server's console stopped for {now - changed:.0f} s"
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

    def watch_for_freeze(self):
        """Ends FS-UAE when its emulation has stopped (see FREEZE_SECONDS):
        the client then meets a closed line at once, and the test's runner
        may run the test once more, instead of every command waiting out
        its time-out against an AMIGA that no longer runs."""
        process = self.process
        seen, since = None, time.monotonic()
        while not self.freeze_watch_stop.wait(1.0):
            ticks = thread_ticks(process.pid, EMULATION_THREAD)
            now = time.monotonic()
            if ticks is None or ticks != seen:
                seen, since = ticks, now
                continue
            if now - since >= FREEZE_SECONDS:
                self.froze = (f"FS-UAE stopped emulating: its {EMULATION_THREAD} thread used no processor time "
                              f"for {FREEZE_SECONDS:.0f} s")
                print(self.froze, flush=True)
                self.diagnosis = self.emulator_report()
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                return

    def stop(self):
        self.freeze_watch_stop.set()
        if self.freeze_watch is not None:
            self.freeze_watch.join()
            self.freeze_watch = None
        if self.relay is not None:
            self.relay.close()
            with self.relay.lock:
                self.relayed = list(self.relay.connections)
            self.relay = None
        if self.process is not None:
            end_group(self.process, EXIT_TIMEOUT)
            self.process = None
        if self.socat_process is not None:
            end_group(self.socat_process, 1)
            self.socat_process = None

    def emulator_report(self):
        """What FS-UAE's threads do, taken while it still runs: each thread's
        state and the processor time it used over one second, then its
        stacks if gdb is here. Tells an emulator that has stopped emulating
        from an AMIGA program that waits or spins."""
        if self.process is None or self.process.poll() is not None:
            return "FS-UAE is no longer running"
        task_dir = f"/proc/{self.process.pid}/task"

        def sample():
            threads = {}
            for tid in os.listdir(task_dir):
                with contextlib.suppress(OSError):
                    with open(f"{task_dir}/{tid}/stat") as f:
                        stat = f.read()
                    name = stat[stat.index("(") + 1:stat.rindex(")")]
                    fields = stat[stat.rindex(")") + 2:].split()
                    threads[tid] = (name, fields[0], int(fields[11]) + int(fields[12]))
            return threads

        try:
            before = sample()
            time.sleep(1.0)
            after = sample()
        except OSError as error:
            return f"FS-UAE's threads could not be read: {error}"
        ticks = os.sysconf("SC_CLK_TCK")
        lines = ["FS-UAE's threads (state, % of a core over 1 s):"]
        for tid, (name, state, used) in sorted(after.items()):
            share = 100 * (used - before.get(tid, (name, state, used))[2]) / ticks
            lines.append(f"  {tid} {name}: {state} {share:.0f}%")
        gdb = shutil.which("gdb")
        if gdb:
            with contextlib.suppress(subprocess.SubprocessError, OSError):
                stacks = subprocess.run([gdb, "-batch", "-p", str(self.process.pid), "-ex", "thread apply all bt 6"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
                frames = [line for line in stacks.stdout.decode(errors="replace").splitlines()
                          if line.startswith(("Thread", "#"))]
                lines += frames[:45]
        return "\n".join(lines)

    def __exit__(self, exc_type, *exc):
        if exc_type is not None and self.diagnosis is None:
            self.diagnosis = self.emulator_report()
        self.stop()
        return False


# What the client says when the AMIGA stops answering in the middle of a
# session. Seen now and then with AROS under FS-UAE, every time at the first
# send after a floppy operation, with the emulation running and every byte
# the client sent read: never reproduced on demand (see the issue notes).
SILENT_AMIGA_TEXTS = ("The AMIGA does not answer", "The AMIGA is not back in its command loop")


STALLED_RUNS = 3   # a test's runs at most, while each ends with a stalled AMIGA


def run_test_once_more_if_stalled(run, work, budget):
    """Runs `run()` (a test that raises on failure); when it failed and
    FS-UAE had stopped emulating, or a client had found the AMIGA silent,
    says so and runs it again in a fresh `work`, up to STALLED_RUNS runs in
    all: a fault that is always there fails every time, any other failure
    at once. True when it passed. `budget` is reset for each run."""
    for attempt in range(1, STALLED_RUNS + 1):
        Amiga.last = None
        try:
            run()
            return True
        except Exception as failure:   # any failure, a time-out of the client's run included
            print(f"FAILED: {failure!r}" if type(failure).__name__ != "Failure" else f"FAILED: {failure}")
            amiga = Amiga.last
            if amiga is not None:
                print(f"--- {amiga.path('server.log')}, its end:\n{amiga.server_log()[-1500:]}")
                print(f"--- the end of {amiga.log}:\n{amiga.fs_uae_log_tail(15)}")
                if amiga.diagnosis:
                    print(f"--- {amiga.diagnosis}")
            if amiga is not None and amiga.relayed:
                print(f"--- the relay's last connection of {len(amiga.relayed)}, each way: bytes, then the last 48")
                for stream in amiga.relayed[-1]:
                    print(f"  {stream.direction}: {len(stream.received)}: {bytes(stream.received[-48:]).hex(' ')}")
            if SocketWatch.last:
                print("--- the last client's connection (state, bytes unread, bytes unacknowledged, ends):")
                print("\n".join(SocketWatch.last[-20:]))
            reason = None if amiga is None else amiga.froze or amiga.stopped_answering
            if attempt == STALLED_RUNS or reason is None:
                return False
            print(f"{reason}: the test runs once more", flush=True)
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            signal.alarm(budget)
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
    with SocketWatch(serial, Amiga.last.tcp_port if Amiga.last is not None else None):
        result = subprocess.run([tovrel, "1", str(rate)], input=text.encode(), cwd=cwd, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    transcript = result.stdout.decode(errors="replace")
    silent = [line for line in transcript.splitlines() if line.startswith(SILENT_AMIGA_TEXTS)]
    if silent and Amiga.last is not None:
        Amiga.last.stopped_answering = f"the emulated AMIGA stopped answering (\"{silent[0]}\")"
    return result.returncode, transcript, time.monotonic() - start


class SocketWatch:
    """While a client runs on a tcp: line, the queues of both ends of its
    connection to FS-UAE, once a second, kept when they change: when a
    command finds the AMIGA silent, they show which side holds the bytes
    nobody read. SocketWatch.last is the newest watch's record."""

    last = []
    PERIOD = 1.0

    def __init__(self, serial, amiga_port=None):
        ports = [serial.rsplit(":", 1)[1]] if serial.startswith("tcp:") else []
        if amiga_port is not None and str(amiga_port) not in ports:
            ports.append(str(amiga_port))   # behind a relay, FS-UAE's own end too
        self.ports = ports
        self.record = []
        self.stopped = threading.Event()
        self.thread = None

    def sample(self):
        ss = shutil.which("ss")
        if ss is None:
            return None
        with contextlib.suppress(subprocess.SubprocessError, OSError):
            wanted = " or ".join(f"sport = :{port} or dport = :{port}" for port in self.ports)
            result = subprocess.run([ss, "-tnH", "state", "all", f"( {wanted} )"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=5)
            return " | ".join(" ".join(line.split()[:5]) for line in result.stdout.decode().splitlines())
        return None

    def watch(self):
        start = time.monotonic()
        seen = None
        while not self.stopped.wait(self.PERIOD):
            now = self.sample()
            if now is not None and now != seen:
                self.record.append(f"{time.monotonic() - start:6.1f} s: {now}")
                seen = now

    def __enter__(self):
        SocketWatch.last = self.record
        if self.ports:
            self.thread = threading.Thread(target=self.watch, daemon=True)
            self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        if self.thread is not None:
            self.thread.join()
        return False
