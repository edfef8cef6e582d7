#!/usr/bin/env python3
"""tovrel.exe under Wine: a piped session beside the Linux tovrel's, every
AMIGA command against the Linux tovrel-amiga-sim over TCP and through a
Wine COM port mapped to a socat pty pair, stops in the middle of a
getdisk, the exit statuses, and the simulated AMIGA in process;
tovrel-amiga-sim.exe under Wine serving the Linux tovrel; the zip. One
Wine prefix serves every test: the `prefix` step makes it (and maps
COM5), `cleanup` ends its server.

    run_windows_tests.py --wine W --tovrel-exe E --sim-exe M --zip Z \
        --tovrel T --sim S --socat C --tmux X --work DIR TEST"""

import argparse
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile

COM_PORT = "COM5"
TRACK_SIZE = 5632
ROM_SIZE = 524288
WAIT_S = 60


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def is_track_read(exchange):
    """A track read in the simulator's log, over the seed or the extended link."""
    return exchange.split(" ")[0] in ("READ_TRACK", "X_READ_TRACK")


def expect_equal(actual, wanted, what):
    if actual != wanted:
        raise AssertionError("%s:\n  got    %r\n  wanted %r" % (what, actual, wanted))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_for(condition, what, timeout_s=WAIT_S):
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Sim:
    """The Linux tovrel-amiga-sim, on a TCP port or a serial device; or
    tovrel-amiga-sim.exe when command is Wine and the .exe (its paths are
    Wine's drive Z:, where / is)."""

    def __init__(self, command, work, options, env=None):
        self.state = os.path.join(work, "amiga")
        self.log = os.path.join(work, "sim.log")
        self.out = os.path.join(work, "sim.out")
        os.makedirs(self.state, exist_ok=True)
        command = command if isinstance(command, list) else [command]
        with open(self.out, "wb") as out, open(os.path.join(work, "sim.err"), "wb") as err:
            self.process = subprocess.Popen(command + ["--state", self.state, "--log", self.log] + options,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        self.port = None
        if "--listen" in options:
            wait_for(lambda: "listening " in read_text(self.out), "the simulator's port")
            line = next(l for l in read_text(self.out).splitlines() if l.startswith("listening "))
            self.port = int(line.rsplit(":", 1)[1])

    def exchanges(self):
        return read_text(self.log).splitlines()

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Tests:
    def __init__(self, args):
        self.args = args
        self.prefix = os.path.join(args.work, "prefix")
        self.com_path = os.path.join(args.work, "com5")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        for name in [n for n in self.env if n.startswith("TOVREL_")]:
            del self.env[name]

    def work(self, name):
        path = os.path.join(self.args.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def wine(self, *arguments):
        subprocess.run([self.args.wine] + list(arguments), env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def wineserver(self, *arguments):
        server = os.path.join(os.path.dirname(shutil.which(self.args.wine) or self.args.wine), "wineserver")
        subprocess.run([server if os.path.exists(server) else "wineserver"] + list(arguments), env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def start(self, program, cwd, arguments=(), settings=None, keys=None):
        """A program with keys on a pipe, its output in cwd/out.txt; Wine's
        standard error to a file, as its services inherit it."""
        env = dict(self.env)
        env.update(settings or {})
        out = open(os.path.join(cwd, "out.txt"), "wb")
        err = open(os.path.join(cwd, "err.txt"), "wb")
        command = ([self.args.wine, self.args.tovrel_exe] if program == "exe" else [self.args.tovrel]) + list(arguments)
        process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=out, stderr=err)
        out.close()
        err.close()
        if keys is not None:
            process.stdin.write(keys)
            process.stdin.close()
        return process

    def run(self, program, cwd, keys, arguments=(), settings=None):
        process = self.start(program, cwd, arguments, settings, keys)
        status = process.wait(timeout=WAIT_S)
        return status, read_text(os.path.join(cwd, "out.txt")), read_text(os.path.join(cwd, "err.txt"))

    def exe(self, cwd, keys, arguments=(), settings=None):
        return self.run("exe", cwd, keys, arguments, settings)

    # A fresh prefix for the run, COM5 mapped to a path that the COM test's
    # socat makes; Wine takes the mapping at its server's start.
    def test_prefix(self):
        self.wineserver("-k")
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.wine("wineboot", "--init")
        self.wine("reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", COM_PORT, "/t", "REG_SZ", "/d",
                  self.com_path, "/f")
        self.wineserver("-k")
        self.wineserver("-w")
        self.wineserver("-p30")
        self.wine("cmd", "/c", "exit")
        expect(os.path.exists(os.path.join(self.prefix, "system.reg")), "Wine made no prefix")

    # The prefix holds 0.7 GB: it goes with the run.
    def test_cleanup(self):
        self.wineserver("-k")
        self.wineserver("-w")
        shutil.rmtree(self.prefix, ignore_errors=True)

    # The same piped session on Linux and on Windows: the same transcript
    # (the current directory's drive aside) and the same exit status.
    def test_shell(self):
        keys = b"".join(line + b"\n" for line in [
            b"help", b" ", b"dir", b"dir *.txt", b"dir ?one.*", b"md sub", b"md sub", b"cd sub", b"cd",
            b"cd ..", b"cd nowhere", b"del two.bin", b"del two.bin", b"del sub", b"bogus word",
            b"getdisk", b"sendfile", b"md", b"adfinfo one.txt",
            b"dir", b"cls", b"quit"])
        results = {}
        for program in ("linux", "exe"):
            cwd = self.work("shell-" + program)
            with open(os.path.join(cwd, "one.txt"), "wb") as f:
                f.write(b"one\r\n")
            with open(os.path.join(cwd, "two.bin"), "wb") as f:
                f.write(bytes(range(256)))
            with open(os.path.join(cwd, "Zone.TXT"), "wb") as f:
                f.write(b"z")
            # The quit's answer is waited for a second, not thirty, on both.
            status, out, _ = self.run(program, cwd, keys, settings={"TOVREL_COM1": "loopback", "TOVREL_TIMEOUT": "1"})
            out = out.replace("Z:\\", "C:\\").replace(cwd.replace("/", "\\"), "\\HERE")
            results[program] = (status, out)
            expect(os.path.isdir(os.path.join(cwd, "sub")) and not os.path.exists(os.path.join(cwd, "two.bin")),
                   "md or del did nothing on " + program)
        expect_equal(results["exe"][1].splitlines(), results["linux"][1].splitlines(), "tovrel.exe's transcript")
        expect_equal(results["exe"][0], results["linux"][0], "tovrel.exe's exit status")
        expect_equal(results["exe"][0], 2, "the exit status after failed commands")

    # Drive letters are Windows's own, each drive with its own current
    # directory: cd to another drive changes drive. Names DOS gives devices
    # are no files, before anything is sent.
    def test_names(self):
        cwd = self.work("names")
        keys = b"cd c:\\windows\ncd\ncd z:\ncd\ncd c:\ncd\ncd z:\ngetfile con\nsendfile nul\ngetdisk c:\\lpt1.adf\nquit\n"
        status, out, _ = self.exe(cwd, keys, settings={"TOVREL_COM1": "loopback", "TOVREL_TIMEOUT": "1"})
        here = "Z:" + cwd.replace("/", "\\")
        shown = [l for l in out.splitlines() if l.startswith("Current dir")]
        expect_equal([s.lower() for s in shown],
                     [('current dir: "%s"' % d).lower() for d in ("C:\\windows", here, "C:\\windows")],
                     "the current directory after changes of drive")
        expect_equal(out.count("Couldn't open file"), 3, "device names refused:\n" + out)
        expect_equal(status, 2, "the exit status")

    def amiga_session(self, cwd, sim, com1, extra_commands=()):
        with open(os.path.join(cwd, "up.bin"), "wb") as f:
            f.write(bytes((i * 7 + (i >> 8)) & 0xFF for i in range(3 * TRACK_SIZE + 17)))
        commands = [b"motoron", b"motoroff", b"getdisk whole.adf", b"getdisk part.adf 2 5",
                    b"senddisk part.adf 2 5", b"verifydisk whole.adf", b"sendfile up.bin", b"sendfile up.bin s/copy.bin",
                    b"getfile s/copy.bin back.bin", b"getrom kick.rom"] + list(extra_commands) + [b"quit"]
        status, out, _ = self.exe(cwd, b"".join(c + b"\n" for c in commands), ["1", "9"], {"TOVREL_COM1": com1})
        sim.stop()
        expect_equal(status, 0, "the exit status; the session:\n" + out)
        expect("Tracks 0 to 159: all match the image." in out, "verifydisk's result:\n" + out)
        amiga = sim.state
        expect_equal(sha256(os.path.join(cwd, "whole.adf")), sha256(os.path.join(amiga, "df0.adf")), "the disk image")
        with open(os.path.join(cwd, "part.adf"), "rb") as f:
            part = f.read()
        with open(os.path.join(amiga, "df0.adf"), "rb") as f:
            disk = f.read()
        expect_equal(part[2 * TRACK_SIZE:6 * TRACK_SIZE], disk[2 * TRACK_SIZE:6 * TRACK_SIZE], "tracks 2 to 5")
        expect_equal(part[:2 * TRACK_SIZE], bytes(2 * TRACK_SIZE), "the tracks not fetched")
        for name in ("up.bin", "s/copy.bin"):
            expect_equal(sha256(os.path.join(amiga, "files", name)), sha256(os.path.join(cwd, "up.bin")),
                         "the AMIGA's " + name)
        expect_equal(sha256(os.path.join(cwd, "back.bin")), sha256(os.path.join(cwd, "up.bin")), "back.bin")
        expect_equal(os.path.getsize(os.path.join(cwd, "kick.rom")), ROM_SIZE, "the ROM's size")
        expect_equal(sha256(os.path.join(cwd, "kick.rom")), sha256(os.path.join(amiga, "kick.rom")), "the ROM")
        expect(any(l.startswith("QUIT") for l in sim.exchanges()), "the AMIGA heard no quit")
        return out

    # Every AMIGA command against the Linux simulator over TCP.
    def test_amiga_tcp(self):
        cwd = self.work("amiga-tcp")
        sim = Sim(self.args.sim, cwd, ["--listen", "127.0.0.1:0"])
        os.makedirs(os.path.join(cwd, "s"))
        self.amiga_session(cwd, sim, "tcp:127.0.0.1:%d" % sim.port)

    # A line that drops is noticed and opened again for the next command,
    # which first checks that the AMIGA is in step: against a simulator
    # that drops every session after two exchanges.
    def test_drops(self):
        cwd = self.work("drops")
        sim = Sim(self.args.sim, cwd, ["--listen", "127.0.0.1:0", "--drop-after", "2"])
        process = self.start("exe", cwd, settings={"TOVREL_COM1": "tcp:127.0.0.1:%d" % sim.port})
        process.stdin.write(b"motoron\nmotoroff\n")
        process.stdin.flush()
        wait_for(lambda: "SESSION END dropped" in sim.exchanges(), "the drop")
        process.stdin.write(b"motoron\nmotoroff\nquit\n")
        process.stdin.close()
        status = process.wait(timeout=WAIT_S)
        sim.stop()
        out = read_text(os.path.join(cwd, "out.txt"))
        # Whether the first command after the drop still meets the old line
        # or already opens the new one is a race; either way the line is
        # opened again, checked, and in step.
        after = out.split("-> motoroff", 1)[1]
        for line in ("The line to the AMIGA is closed: it is opened again for the next command.",
                     "The link may be out of step with the AMIGA: checking it first...",
                     "The AMIGA answers: the link is in step again."):
            expect(line in after, "%r is not in the session after the drop:\n%s" % (line, out))
        second = sim.exchanges()[sim.exchanges().index("SESSION END dropped") + 1:]
        expect_equal(second[:2], ["SESSION START", "MOTOR 1"], "the second session's check")
        expect_equal(status, 2, "the exit status")

    # tcp-listen: the simulator connects to the port tovrel.exe picked.
    def test_listen(self):
        cwd = self.work("listen")
        process = self.start("exe", cwd, settings={"TOVREL_COM1": "tcp-listen:0"})
        out_path = os.path.join(cwd, "out.txt")
        wait_for(lambda: "Waiting for a connection on 127.0.0.1:" in read_text(out_path), "the listening port")
        port = read_text(out_path).split("Waiting for a connection on 127.0.0.1:")[1].split("...")[0]
        sim = Sim(self.args.sim, cwd, ["--connect", "127.0.0.1:" + port])
        process.stdin.write(b"getdisk two.adf 0 1\nquit\n")
        process.stdin.close()
        status = process.wait(timeout=WAIT_S)
        sim.process.wait(timeout=WAIT_S)
        with open(os.path.join(cwd, "two.adf"), "rb") as f:
            image = f.read()
        with open(os.path.join(sim.state, "df0.adf"), "rb") as f:
            disk = f.read()
        expect_equal(image[:2 * TRACK_SIZE], disk[:2 * TRACK_SIZE], "tracks 0 and 1")
        expect_equal(status, 0, "the exit status:\n" + read_text(out_path))

    # The same through a Win32 COM port: Wine's COM5 is one end of a socat
    # pty pair, the simulator serves the other.
    def test_com_port(self):
        cwd = self.work("com-port")
        # Its lock file is named after the link: one of its own per run.
        sim_end = os.path.join(cwd, "sim-end-%d" % os.getpid())
        socat = subprocess.Popen([self.args.socat, "pty,raw,echo=0,link=" + self.com_path,
                                  "pty,raw,echo=0,link=" + sim_end], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: os.path.exists(self.com_path) and os.path.exists(sim_end), "socat's ptys")
            sim = Sim(self.args.sim, cwd, ["--device", sim_end, "--baud", "115200"])
            wait_for(lambda: "device " in read_text(sim.out), "the simulator on its end")
            os.makedirs(os.path.join(cwd, "s"))
            self.amiga_session(cwd, sim, COM_PORT)
        finally:
            socat.terminate()
            socat.wait()

    # A stop in the middle of a getdisk, as the key Ctrl-C and as the
    # console's Ctrl-C event: the AMIGA stays in step (the next command
    # needs no check), nothing is stored, an existing image keeps its bytes.
    def test_stop(self):
        for how in ("key", "event"):
            cwd = self.work("stop-" + how)
            old = b"old image"
            with open(os.path.join(cwd, "x.adf"), "wb") as f:
                f.write(old)
            sim = Sim(self.args.sim, cwd, ["--listen", "127.0.0.1:0", "--delay", "20"])
            process = self.start("exe", cwd, settings={"TOVREL_COM1": "tcp:127.0.0.1:%d" % sim.port})
            process.stdin.write(b"getdisk x.adf\n")
            process.stdin.flush()
            wait_for(lambda: sum(is_track_read(l) for l in sim.exchanges()) >= 3, "tracks being read")
            if how == "key":
                process.stdin.write(b"\x03")
                process.stdin.flush()
            else:
                process.send_signal(signal.SIGINT)
            process.stdin.write(b"motoron\nquit\n")
            process.stdin.close()
            status = process.wait(timeout=WAIT_S)
            sim.stop()
            out = read_text(os.path.join(cwd, "out.txt"))
            expect("Stopped at a key press: the AMIGA is in step." in out, how + ": the stop's line:\n" + out)
            # In step: the getdisk's own motor-off, then the motoron alone,
            # with no check of the link before it.
            exchanges = sim.exchanges()
            last_read = max(i for i, l in enumerate(exchanges) if is_track_read(l))
            expect_equal(exchanges[last_read + 1:last_read + 4], ["MOTOR 0", "MOTOR 1", "QUIT"],
                         how + ": the exchanges after the stop")
            expect(sum(is_track_read(l) for l in exchanges) < 160, how + ": the getdisk ran to its end")
            with open(os.path.join(cwd, "x.adf"), "rb") as f:
                expect_equal(f.read(), old, how + ": the existing image")
            expect([n for n in os.listdir(cwd) if n.startswith(".tovrel-")] == [], how + ": a temporary was left")
            expect_equal(status, 2, how + ": the exit status")

    # In a console (Wine's, on a tmux terminal): the screen through the
    # console API and keys through its input records, Backspace and a key
    # without a character included.
    def test_console(self):
        cwd = self.work("console")
        socket_name = "tovrel-windows-%d" % os.getpid()
        tmux = [self.args.tmux, "-L", socket_name]
        status_path = os.path.join(cwd, "status")
        # A loopback line would echo the extended link's question: not asked.
        command = "cd '%s' && TOVREL_COM1=loopback TOVREL_LINK=seed '%s' '%s' 2>err.txt; echo $? > status" % (
            cwd, self.args.wine, self.args.tovrel_exe)
        subprocess.run(tmux + ["new-session", "-d", "-s", "console", "-x", "80", "-y", "25", command],
                       env=self.env, check=True)

        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p", "-t", "console"], env=self.env,
                                  stdout=subprocess.PIPE, check=False).stdout.decode(errors="replace")

        def keys(*names):
            subprocess.run(tmux + ["send-keys", "-t", "console"] + list(names), env=self.env, check=True)

        try:
            wait_for(lambda: "-> " in screen() or "->" in screen(), "the prompt")
            expect("Tovrel Transfer v1.00" in screen(), "the banner:\n" + screen())
            keys("md typex", "BSpace", "d", "Enter")
            wait_for(lambda: os.path.isdir(os.path.join(cwd, "typed")), "md typed")
            wait_for(lambda: "-> md typed" in screen(), "the typed line on the screen")
            # A key without a character gives 0 and its scan code, as on
            # DOS: Left is 0 75, and the line editor takes the 75 ("K").
            keys("md a", "Left", "Enter")
            wait_for(lambda: os.path.isdir(os.path.join(cwd, "ak")), "md a with Left's codes")
            keys("quit", "Enter")
            wait_for(lambda: read_text(status_path).strip() != "", "the end of the program")
            expect_equal(read_text(status_path).strip(), "0", "the exit status")
        finally:
            subprocess.run(tmux + ["kill-server"], env=self.env, stderr=subprocess.DEVNULL, check=False)

    # Refused settings end with 1 and say why; --ports lists the registry's.
    def test_statuses(self):
        cwd = self.work("statuses")
        cases = [
            (["5"], {"TOVREL_COM1": "loopback"}, 1, "bad IRQ number"),
            (["1", "12"], {"TOVREL_COM1": "loopback"}, 1, "Invalid Baud Rate"),
            ([], {"TOVREL_COM1": "COM7"}, 1, "COM1 (TOVREL_COM1=COM7): no such port (the COM ports here: "),
            ([], {"TOVREL_COM1": "tcp:127.0.0.1:70000"}, 1, "port 70000 is out of range"),
            ([], {"TOVREL_COM1": "loopback,paced"}, 1, "lines are not paced on Windows"),
            ([], {"TOVREL_COM1": "sim", "TOVREL_SIM_OPTIONS": "--bogus"}, 1,
             "COM1 (TOVREL_COM1=sim): TOVREL_SIM_OPTIONS: unknown option '--bogus'"),
            (["--ports"], {}, 0, COM_PORT),
        ]
        for arguments, settings, wanted, text in cases:
            status, out, err = self.exe(cwd, b"quit\n", arguments, settings)
            expect(text in out, "%r: %r is not in:\n%s" % (arguments or settings, text, out))
            expect_equal(status, wanted, "the exit status of %r" % (arguments or settings))
        # Escape while tcp-listen waits for its client gives up.
        status, out, err = self.exe(cwd, b"\x1b", [], {"TOVREL_COM1": "tcp-listen:0"})
        expect("COM1 (TOVREL_COM1=tcp-listen:0): no connection (given up)" in out, "the wait given up:\n" + out)
        expect_equal(status, 1, "the exit status of a wait given up")
        status, out, err = self.exe(cwd, b"quit\n", [], {"TOVREL_COM1": "COM7"})
        expect(COM_PORT in out and "TOVREL_COM1=COM5" in err, "the port list and the hint:\n" + out + err)
        status, _, _ = self.exe(cwd, b"motoron\n", [], {"TOVREL_COM1": "loopback", "TOVREL_TIMEOUT": "1"})
        expect_equal(status, 2, "the exit status after a command with no answer")
        status, _, _ = self.exe(cwd, b"dir\n", [], {"TOVREL_COM1": "loopback"})
        expect_equal(status, 0, "the exit status at the end of the input")
        # A fresh in-process AMIGA's state goes with the program, its log
        # (open until the end) and all.
        status, out, _ = self.exe(cwd, b"motoron\nquit\n", [], {"TOVREL_COM1": "sim"})
        expect_equal(status, 0, "the exit status with a fresh simulated AMIGA:\n" + out)
        users = os.path.join(self.prefix, "drive_c", "users", "*")
        left = glob.glob(os.path.join(users, "Temp", "tovrel-amiga-*")) + glob.glob(
            os.path.join(users, "AppData", "Local", "Temp", "tovrel-amiga-*"))
        expect_equal(left, [], "fresh states left behind")

    # tovrel-amiga-sim.exe under Wine: the Linux tovrel over TCP, a getdisk
    # and a file both ways compared with the AMIGA's by sha256; --pty is
    # refused on Windows.
    def test_sim_exe(self):
        cwd = self.work("sim-exe")
        status = subprocess.run([self.args.wine, self.args.sim_exe, "--pty"], cwd=cwd, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=WAIT_S)
        expect_equal(status.returncode, 1, "the exit status of --pty")
        expect("--pty: Windows has no pseudo-terminals" in status.stderr.decode(errors="replace"),
               "the refusal of --pty: %r" % status.stderr)
        sim = Sim([self.args.wine, self.args.sim_exe], cwd, ["--listen", "127.0.0.1:0", "--exit-on-quit"], self.env)
        up = bytes((i * 13 + (i >> 7)) & 0xFF for i in range(2 * TRACK_SIZE + 5))
        with open(os.path.join(cwd, "up.bin"), "wb") as f:
            f.write(up)
        keys = b"getdisk whole.adf\nsendfile up.bin s/copy.bin\ngetfile s/copy.bin back.bin\nquit\n"
        status, out, _ = self.run("linux", cwd, keys, ["1", "9"], {"TOVREL_COM1": "tcp:127.0.0.1:%d" % sim.port})
        expect_equal(sim.process.wait(timeout=WAIT_S), 0, "the simulator's exit status after the quit")
        expect_equal(status, 0, "the exit status; the session:\n" + out)
        amiga = sim.state
        expect_equal(sha256(os.path.join(cwd, "whole.adf")), sha256(os.path.join(amiga, "df0.adf")), "the disk image")
        expect_equal(sha256(os.path.join(amiga, "files", "s", "copy.bin")), sha256(os.path.join(cwd, "up.bin")),
                     "the AMIGA's copy")
        expect_equal(sha256(os.path.join(cwd, "back.bin")), sha256(os.path.join(cwd, "up.bin")), "back.bin")
        expect(any(l.startswith("QUIT") for l in sim.exchanges()), "the AMIGA heard no quit")

    # tovrel.exe with the simulated AMIGA in process, its state in a
    # directory: a getdisk, a sendfile and a getfile compared by sha256.
    # Windows's names fold case: the state's own DF0.ADF is its disk (not
    # replaced by a fresh one), and a file put as README replaces ReadMe,
    # which keeps its spelling. Names Windows would read as more than one
    # entry (a parent, a device, a wildcard) are refused, and nothing is
    # made outside the AMIGA's files.
    def test_in_process(self):
        cwd = self.work("in-process")
        state = os.path.join(cwd, "amiga")
        os.makedirs(state)
        disk = bytes((i * 31 + (i >> 9)) & 0xFF for i in range(160 * TRACK_SIZE))
        with open(os.path.join(state, "DF0.ADF"), "wb") as f:
            f.write(disk)
        with open(os.path.join(cwd, "up.bin"), "wb") as f:
            f.write(bytes((i * 7 + (i >> 8)) & 0xFF for i in range(3 * TRACK_SIZE + 17)))
        refused = [b"..\\outside.bin", b"nul.txt", b"s/a*b", b"com1.log"]
        commands = [b"getdisk whole.adf", b"sendfile up.bin s/copy.bin", b"getfile s/copy.bin back.bin",
                    b"sendfile up.bin README"] + [b"sendfile up.bin " + name for name in refused] + [b"quit"]
        status, out, _ = self.exe(cwd, b"".join(c + b"\n" for c in commands), ["1", "9"],
                                  {"TOVREL_COM1": "sim:" + state})
        expect_equal(sorted(n for n in os.listdir(state) if n.lower() == "df0.adf"), ["DF0.ADF"], "the disk's files")
        expect_equal(sha256(os.path.join(state, "DF0.ADF")), hashlib.sha256(disk).hexdigest(), "the AMIGA's disk")
        expect_equal(sha256(os.path.join(cwd, "whole.adf")), hashlib.sha256(disk).hexdigest(), "the disk image")
        files = os.path.join(state, "files")
        expect_equal(sorted(n for n in os.listdir(files) if n.lower() == "readme"), ["ReadMe"], "ReadMe's spelling")
        expect_equal(sha256(os.path.join(files, "ReadMe")), sha256(os.path.join(cwd, "up.bin")), "ReadMe replaced")
        expect_equal(sha256(os.path.join(state, "files", "s", "copy.bin")), sha256(os.path.join(cwd, "up.bin")),
                     "the AMIGA's copy")
        expect_equal(sha256(os.path.join(cwd, "back.bin")), sha256(os.path.join(cwd, "up.bin")), "back.bin")
        expect_equal(out.count("The AMIGA could not store the file"), len(refused), "the refused names:\n" + out)
        expect(not os.path.exists(os.path.join(state, "outside.bin")), "a file was made outside files/")
        log = read_text(os.path.join(state, "sim.log"))
        expect(log.count(" not stored") == len(refused), "the AMIGA's log:\n" + log)
        expect_equal(status, 2, "the exit status after the refused sendfiles:\n" + out)

    # The zip a Windows user unpacks: both programs, the README and the licence.
    def test_zip(self):
        with zipfile.ZipFile(self.args.zip) as packed:
            names = {os.path.basename(n) for n in packed.namelist()}
        for name in ("tovrel.exe", "tovrel-amiga-sim.exe", "README.md", "LICENSE"):
            expect(name in names, "%s is not in the zip: %s" % (name, sorted(names)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--tovrel-exe", required=True)
    parser.add_argument("--sim-exe", required=True)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--socat", required=True)
    parser.add_argument("--tmux", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("test")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    getattr(Tests(args), "test_" + args.test)()
    print("ok")


if __name__ == "__main__":
    main()
