"""What the interop tests share: processes that end by PID, free loopback ports, deadlines, an
IRC server (ngircd) with throw-away configuration, a minimal IRC client that plays the chat
client running our programs, and runs of xferout and xferin read line by line.

Every wait has a deadline; stop_all() ends every process that start() started.
"""
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
LOOPBACK = "127.0.0.1"
started = []  # every process that start() started


def start(command, **kwargs):
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **kwargs)
    started.append(process)
    return process


def stop_all():
    for process in started:
        if process.poll() is None:
            process.terminate()
    for process in started:
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


def missing_tools(*tools):
    """The tools of TOOLS that are neither on PATH nor in /usr/sbin."""
    return [tool for tool in tools
            if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool)]


def free_port():
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out after %ds waiting for %s" % (seconds, what))


def listening(port):
    try:
        socket.create_connection((LOOPBACK, port), timeout=1).close()
        return True
    except OSError:
        return False


def start_ngircd(work, listen=LOOPBACK):
    """An IRC server on a free port of LISTEN (loopback by default), configured in WORK;
    returns the port."""
    port = free_port()
    conf = os.path.join(work, "ngircd.conf")
    with open(conf, "w") as f:
        f.write("[Global]\nName = irc.test.local\nInfo = interop test\n"
                "Listen = %s\nPorts = %d\nMotdPhrase = test\nPidFile = %s/ngircd.pid\n"
                "[Limits]\nMaxConnectionsIP = 0\nPingTimeout = 300\nPongTimeout = 300\n"
                "[Options]\nPAM = no\nIdent = no\nDNS = no\n" % (listen, port, work))
    start([shutil.which("ngircd") or "/usr/sbin/ngircd", "-n", "-f", conf],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: listening(port), 20, "ngircd")
    return port


class IrcClient:
    """A minimal IRC client: registers a nick, answers PINGs, queues every other line."""

    def __init__(self, port, nick):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=30)
        # the reader would end at the first half minute without a line
        self.sock.settimeout(None)
        self.lines = queue.Queue()
        self.send("NICK %s" % nick)
        self.send("USER %s 0 * :interop test" % nick)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(r" 001 ", 20)

    def send(self, line):
        self.sock.sendall((line + "\r\n").encode("utf-8"))

    def _read(self):
        buffered = b""
        while True:
            try:
                chunk = self.sock.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buffered += chunk
            while b"\r\n" in buffered:
                raw, buffered = buffered.split(b"\r\n", 1)
                line = raw.decode("utf-8", "replace")
                if line.startswith("PING"):
                    self.send("PONG" + line[4:])
                else:
                    self.lines.put(line)

    def wait_line(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for IRC line %r" % pattern)
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            match = re.search(pattern, line)
            if match:
                return match

    def wait_online(self, nick, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.send("ISON %s" % nick)
            try:
                match = self.wait_line(r" 303 \S+ :(.*)$", 2)
                if nick in match.group(1).split():
                    return
            except AssertionError:
                pass
            time.sleep(0.2)
        raise AssertionError("%s never came online" % nick)

    def offer(self, nick, name, port, size):
        """Sends NICK a DCC SEND offer of NAME from the loopback address."""
        self.send("PRIVMSG %s :\x01DCC SEND %s %d %d %d\x01" % (nick, name, 0x7F000001, port, size))

    def wait_offer(self, seconds):
        """The next DCC SEND offer to this client: (name as sent, address, port, size)."""
        match = self.wait_line(
            r"PRIVMSG \S+ :\x01DCC SEND (\S+|\"[^\"]*\") (\d+) (\d+) (\d+)\x01", seconds)
        return match.group(1), match.group(2), int(match.group(3)), int(match.group(4))


class Run:
    """One run of xferout or xferin, its standard output collected as it comes."""

    def __init__(self, command, settings=None):
        """SETTINGS: the program's XFEROUT_* or XFERIN_* variables, added to the environment."""
        self.process = start(command, stdout=subprocess.PIPE,
                             env=dict(os.environ, **settings) if settings else None)
        self._out = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._out += chunk

    def output(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    def lines(self):
        """The complete lines so far, without their CR LF."""
        return [line[:-1] if line.endswith("\r") else line
                for line in self.output().split("\n")[:-1]]

    def wait_lines(self, count, seconds):
        return wait_for(lambda: len(self.lines()) >= count and self.lines(), seconds,
                        "%d lines from %s" % (count, self.process.args[0]))

    def finish(self, seconds):
        """Waits for the program to end; returns its exit status and its whole output."""
        self._reader.join(seconds)
        if self._reader.is_alive():
            self.process.kill()
            self._reader.join(5)
            raise AssertionError("%s did not finish within %ds:\n%s"
                                 % (self.process.args[0], seconds, self.output()[-500:]))
        return self.process.wait(timeout=10), self.output()

    def completed(self, seconds):
        """Waits for the end of a run that must exit 0 with its completion message last."""
        status, out = self.finish(seconds)
        program = os.path.basename(self.process.args[0])
        assert status == 0, "%s exited %d:\n%s" % (program, status, out[-500:])
        assert " completed. " in out.splitlines()[-1], "%s did not complete:\n%s" % (
            program, out[-500:])
        return out


def start_xferout(bin_dir, path, peer, settings=None):
    """xferout offering PATH to PEER, once it listens; returns the run and its port."""
    run = Run([os.path.join(bin_dir, "xferout"), path, "unused", peer], settings)
    announcement, waiting = run.wait_lines(2, 20)[:2]
    assert waiting.endswith("established."), waiting
    return run, int(announcement.split()[0])


def sent_ahead(offer):
    """The case OFFER with xferout sending ahead, as iidcc runs it by default."""
    return lambda *args: offer(*args, settings={"XFEROUT_SEND_AHEAD": "8388608"})


def start_xferin(bin_dir, address, port, output, peer, environment=None):
    return Run([os.path.join(bin_dir, "xferin"), str(address), str(port), output, "unused", peer],
               environment)


def receiver_counts(lines, peer):
    """The running counts of xferin's progress lines among LINES."""
    return [int(match.group(1)) for match in
            (re.fullmatch(r"\d+ DCC Get progress to %s (\d+)" % re.escape(peer), line)
             for line in lines) if match]


class CutRelay:
    """A TCP relay on loopback between xferin and a sender that passes on the first LIMIT data
    bytes, waits for their acknowledgement and then resets both connections, as a link that dies
    does. The acknowledgements go back to the sender."""

    def __init__(self, address, port, limit):
        # an offer's address is one decimal integer
        host = socket.inet_ntoa(struct.pack("!I", int(address))) if str(address).isdigit() \
            else address
        self.target, self.limit = (host, int(port)), limit
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.socks = [self.listener]
        self.done = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            receiver, _ = self.listener.accept()
            sender = socket.create_connection(self.target, timeout=30)
            self.socks += [receiver, sender]
            threading.Thread(target=self._data, args=(sender, receiver), daemon=True).start()
            acks, last = b"", None
            while last != self.limit % 2 ** 32:
                chunk = receiver.recv(4096)
                if not chunk:
                    break
                sender.sendall(chunk)
                acks += chunk
                if len(acks) >= 4:
                    whole = len(acks) // 4 * 4
                    last = struct.unpack("!I", acks[whole - 4:whole])[0]
                    acks = acks[whole:]
        except OSError:
            pass
        self.close()

    def _data(self, source, sink):
        passed = 0
        try:
            while passed < self.limit:
                chunk = source.recv(min(65536, self.limit - passed))
                if not chunk:
                    return
                sink.sendall(chunk)
                passed += len(chunk)
        except OSError:
            pass

    def close(self):
        for sock in self.socks:
            try:
                # a zero linger time: the close sends a reset
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
            except OSError:
                pass
        self.done.set()


def cut_receive(bin_dir, address, port, output, peer, cut_at):
    """xferin receiving into OUTPUT (an empty file, resumed at 0 as iidcc runs it, so that xferin
    keeps it) through a CutRelay that dies after CUT_AT bytes; the sender sees its connection
    reset."""
    write_file(os.path.dirname(output), os.path.basename(output), b"")
    relay = CutRelay(address, port, cut_at)
    status, out = start_xferin(bin_dir, LOOPBACK, relay.port, output, peer,
                               {"XFERIN_RESUME": "0"}).finish(60)
    assert status == 0 and "completed" not in out, "xferin after the cut:\n%s" % out[-300:]
    assert os.path.getsize(output) == cut_at, "the cut left %d bytes" % os.path.getsize(output)


def end_as(status):
    """Ends this process as a child with exit status STATUS (below 0: killed by -STATUS) ended."""
    if status < 0:
        if -status != signal.SIGKILL:
            signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    sys.exit(status)


def cut_xferin(real_xferin, cuts, address, port, output, *rest):
    """Runs as iidcc's xferin: the real one, through a CutRelay when CUTS holds a file named for
    OUTPUT with ".cut" added, which says where (the file is removed: one cut each); straight to
    the sender otherwise."""
    cut = os.path.join(cuts, os.path.basename(output) + ".cut")
    if not os.path.exists(cut):
        os.execv(real_xferin, [real_xferin, address, str(port), output] + list(rest))
    with open(cut) as f:
        limit = int(f.read())
    os.unlink(cut)
    relay = CutRelay(address, port, limit)
    # the relay lives in this process: xferin runs beside it, its output straight to iidcc
    xferin = subprocess.Popen([real_xferin, LOOPBACK, str(relay.port), output] + list(rest),
                              stdin=subprocess.DEVNULL)
    for number in (signal.SIGTERM, signal.SIGINT):  # iidcc ends its xferin by this PID
        signal.signal(number, lambda received, _: xferin.send_signal(received))
    status = xferin.wait()
    relay.done.wait(10)
    end_as(status)


def wrapped_helpers(bin_dir, folder, wrappers):
    """A --helpers FOLDER for iidcc: lagclock the real one, and xferout and xferin the real ones
    unless WRAPPERS maps the name to (SCRIPT, OPTION, DATA): then that program runs SCRIPT OPTION
    REAL-PROGRAM DATA with the program's arguments."""
    os.makedirs(folder)
    for program in ("xferout", "xferin", "lagclock"):
        real = os.path.join(bin_dir, program)
        if program not in wrappers:
            os.symlink(real, os.path.join(folder, program))
            continue
        script, option, data = wrappers[program]
        wrapper = os.path.join(folder, program)
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "%s" %s "%s" "%s" "$@"\n' % (
                sys.executable, os.path.abspath(script), option, real, data))
        os.chmod(wrapper, 0o700)
    return folder


def cut_xferout(real_xferout, cuts, path, *rest):
    """Runs as iidcc's xferout: the real one, killed as a dying machine ends it once it reports
    the progress value that a file in CUTS named for PATH's base name with ".cut" added says (the
    file is removed: one cut each); the real one alone otherwise."""
    cut = os.path.join(cuts, os.path.basename(path) + ".cut")
    if not os.path.exists(cut):
        os.execv(real_xferout, [real_xferout, path] + list(rest))
    with open(cut) as f:
        value = int(f.read())
    os.unlink(cut)
    # stop-and-wait for the run that is cut: a peer then holds no more than it acknowledged, so
    # the cut at a progress value always leaves part of the file unsent
    environment = {k: v for k, v in os.environ.items() if k != "XFEROUT_SEND_AHEAD"}
    xferout = subprocess.Popen([real_xferout, path] + list(rest), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, env=environment)
    for number in (signal.SIGTERM, signal.SIGINT):  # iidcc ends its xferout by this PID
        signal.signal(number, lambda received, _: xferout.send_signal(received))
    for line in xferout.stdout:
        found = re.search(rb" DCC Send progress to .* (\d+)\r\n$", line)
        if found and int(found.group(1)) >= value:
            xferout.kill()
            break
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
    status = xferout.wait()
    end_as(status)


def cutting_helpers(bin_dir, folder, cuts):
    """Helpers whose xferin and xferout are cut where a file in CUTS says."""
    return wrapped_helpers(bin_dir, folder, {"xferin": (__file__, "--cut-xferin", cuts),
                                             "xferout": (__file__, "--cut-xferout", cuts)})


def resume_through(irc, nick, name, port, position, seconds=20):
    """Asks NICK to resume its offer of NAME on PORT at POSITION; waits for its DCC ACCEPT and
    checks that it names the same port and position."""
    irc.send("PRIVMSG %s :\x01DCC RESUME %s %d %d\x01" % (nick, name, port, position))
    accept = irc.wait_line(r"PRIVMSG \S+ :\x01DCC ACCEPT (\S+|\"[^\"]*\") (\d+) (\d+)\x01",
                           seconds)
    assert (int(accept.group(2)), int(accept.group(3))) == (port, position), accept.group(0)


def write_file(folder, name, content):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def run_case(title, size, run):
    """Runs one case of a script: prints "ok", the SIZE of its file (if any), the time it took
    and what RUN returned, or "FAIL" and why; returns whether it passed."""
    begun = time.monotonic()
    try:
        report = run()
    except AssertionError as failure:
        print("FAIL %-34s %s" % (title, failure))
        return False
    print("ok   %-34s %s  %5.1f s" % (title, "%7d bytes" % size if size is not None else " " * 13,
                                      time.monotonic() - begun))
    print("     %s" % report)
    return True


def same_content(path, content):
    with open(path, "rb") as f:
        return f.read() == content


if __name__ == "__main__":
    {"--cut-xferin": cut_xferin, "--cut-xferout": cut_xferout}[sys.argv[1]](*sys.argv[2:])
