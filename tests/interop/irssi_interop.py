#!/usr/bin/env python3
"""xferout and xferin against irssi's own DCC code, irssi running in its own tmux server on an
ngircd server on loopback. This script's own small IRC client plays the chat client that runs
our programs.

    irssi_interop.py BIN_DIR          exit 0: passed, 1: failed, 77: irssi, tmux or ngircd missing

irssi acknowledges every read and takes the sender's close for the end; it sends without
waiting for acknowledgements and finishes on the one that equals its total after its own end
of file. Two faults of irssi itself are allowed for, never hidden behind: it never finishes
sending an empty file (it waits for an acknowledgement of 0, which a receiver that read nothing
never sends), and now and then it reads the last acknowledgement of a small file before it
notices its own end of file and then waits forever (after about one in five sends of 2049 bytes
straight to xferin on this machine; the relay below delays acknowledgements enough to make it
rare). Such a transfer is closed by hand, only after the acknowledgements that xferin put on the
wire (seen by a relay between the two) have been found equal to the counts that xferin read,
and xferin's outcome is still checked.

Everything it starts it stops by PID; every wait has a deadline.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from harness import (LOOPBACK, SKIP, IrcClient, cut_receive, missing_tools, receiver_counts,
                     resume_through, run_case, same_content, sent_ahead, start_ngircd,
                     start_xferin, start_xferout, stop_all, wait_for, write_file)

HERE = os.path.dirname(os.path.abspath(__file__))


class Irssi:
    """irssi as a DCC peer, for tests: started in a tmux server of its own (a socket in HOME)
    with its own --home and configuration, driven by typing commands into it, and observed
    through a log of its DCC signals that a Perl script in HOME/scripts/autorun writes.

        irssi = Irssi(home, irc_port, "irssibot", downloads)   # connects, waits until registered
        irssi.set("dcc_autoget", "off")           # /set, waits until irssi reports the change
        irssi.send_file("tester", path)           # /dcc send: irssi offers PATH to tester
        irssi.get_file("tester", name)            # /dcc get: accepts an offer by its name
        irssi.close_dcc("send", "tester", name)   # /dcc close
        irssi.wait_event("dcc closed", 30, type="GET", arg=name)   # -> dict of the fields
        irssi.close()                             # /quit, then its processes end by PID

    Settings at start: autoget on, resume off, own address 127.0.0.1, a port that the system
    chooses, blanks in names kept, downloads to DOWNLOADS; SETTINGS overrides them by name.
    HOME is made if missing; keep it short, since tmux's socket lives in it.
    An event is a dict: "signal" and the fields of the DCC record (type GET or SEND, nick, arg,
    file, size, transfd, ...), and "argN" for a plain argument at place N. The log itself is
    HOME/dcc-signals.log. A send of irssi's may never end by itself (see above): once the
    receiver's side is proven, close_dcc ends it.
    """

    def __init__(self, home, irc_port, nick, downloads, settings=None, seconds=30, wrap=(),
                 server=LOOPBACK):
        """server: the IRC server's address, also irssi's own in its offers (it connects out
        from the address it has towards the server); wrap: a command that starts its tmux
        server, such as one that enters a network namespace; the later tmux commands reach it
        through its socket"""
        self.home = home
        self.nick = nick
        self.log_path = os.path.join(home, "dcc-signals.log")
        self._log_read = 0
        self._events = []
        self.tmux = ["tmux", "-S", os.path.join(home, "tmux.socket"), "-f", "/dev/null"]
        self.pids = []
        dcc = {"dcc_autoget": "on", "dcc_autoresume": "off", "dcc_autorename": "off",
               "dcc_own_ip": server, "dcc_port": "0", "dcc_download_path": downloads,
               "dcc_send_replace_space_with_underscore": "off"}
        dcc.update(settings or {})
        os.makedirs(os.path.join(home, "scripts", "autorun"), exist_ok=True)
        shutil.copy(os.path.join(HERE, "irssi_dcc_log.pl"),
                    os.path.join(home, "scripts", "autorun"))
        with open(os.path.join(home, "config"), "w") as config:
            config.write(
                'servers = ({ address = "%s"; chatnet = "test"; port = "%d"; '
                'autoconnect = "yes"; use_tls = "no"; });\n'
                'chatnets = { test = { type = "IRC"; }; };\n'
                'settings = {\n'
                '  core = { nick = "%s"; user_name = "%s"; real_name = "interop peer"; '
                'settings_autosave = "no"; };\n'
                # irssi spaces its IRC commands 2.2 s apart after a burst of 5, and takes keys
                # typed as fast as tmux types them for a paste; neither touches DCC
                '  "irc/core" = { cmd_queue_speed = "0"; };\n'
                '  "fe-text" = { paste_detect_time = "0"; };\n'
                '  "irc/dcc" = { %s };\n};\n'
                % (server, irc_port, nick, nick,
                   " ".join('%s = "%s";' % item for item in sorted(dcc.items()))))
        self.settings = dcc
        # tmux gives irssi a terminal; its server goes into the background, no child of ours
        self.pids = [int(pid) for pid in self._tmux(
            "new-session", "-d", "-s", "irssi", "-P", "-F", "#{pane_pid} #{pid}", "-x", "200",
            "-y", "50", "irssi", "--home", home, wrap=wrap).split()]
        try:
            self.wait_event("registered", seconds)
        except AssertionError as failure:
            screen = self.screen()
            self.close()
            raise AssertionError("%s; irssi's screen:\n%s" % (failure, screen.rstrip()))

    def _tmux(self, *args, wrap=()):
        environment = {key: value for key, value in os.environ.items() if key != "TMUX"}
        done = subprocess.run(list(wrap) + self.tmux + list(args), stdin=subprocess.DEVNULL,
                              env=environment,
                              capture_output=True, timeout=20, check=True)
        return done.stdout.decode()

    def command(self, text):
        """Types TEXT into irssi's input line and presses Enter."""
        self._tmux("send-keys", "-t", "irssi", "-l", text)
        self._tmux("send-keys", "-t", "irssi", "Enter")

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "irssi")

    def set(self, name, value, seconds=20):
        """/set NAME VALUE, for a setting that the log reports: dcc_autoget, dcc_autoresume,
        dcc_own_ip, dcc_port or dcc_send_replace_space_with_underscore."""
        self.command("/set %s %s" % (name, value))
        expected = {"yes": "on", "no": "off"}.get(value, value)
        self.wait_event("setup changed", seconds, **{name: expected})
        self.settings[name] = expected

    def send_file(self, nick, path):
        self.command('/dcc send %s "%s"' % (nick, path))

    def get_file(self, nick, name):
        self.command('/dcc get %s "%s"' % (nick, name))

    def close_dcc(self, kind, nick, name):
        self.command('/dcc close %s %s "%s"' % (kind, nick, name))

    def events(self):
        """Every event logged so far, oldest first."""
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self._log_read)
                text = log.read()
        except FileNotFoundError:
            return self._events
        whole = text.rfind(b"\n") + 1
        self._log_read += whole
        for line in text[:whole].decode("utf-8", "replace").splitlines():
            signal_name, *fields = line.split("\t")
            event = {"signal": signal_name}
            event.update(field.split("=", 1) for field in fields if "=" in field)
            self._events.append(event)
        return self._events

    def find_event(self, signal_name, **fields):
        """The latest logged event of SIGNAL_NAME whose fields hold FIELDS, or None."""
        for event in reversed(self.events()):
            if event["signal"] == signal_name and all(
                    event.get(key) == str(value) for key, value in fields.items()):
                return event
        return None

    def wait_event(self, signal_name, seconds, **fields):
        return wait_for(lambda: self.find_event(signal_name, **fields), seconds,
                        "irssi's %r %s" % (signal_name, fields or ""))

    def close(self):
        """Quits irssi and ends its tmux server, each by its PID."""
        if not self.pids:
            return
        try:
            self.command("/quit")
        except (subprocess.SubprocessError, OSError):
            pass
        for pid in self.pids:
            try:
                wait_for(lambda: not _alive(pid), 10, "process %d to end" % pid)
            except AssertionError:
                os.kill(pid, signal.SIGTERM)
                wait_for(lambda: not _alive(pid), 10, "process %d to end" % pid)
        self.pids = []


def _alive(pid):
    """Whether PID runs; the tmux server is no child of ours, so a zombie counts as ended."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


class AckRelay:
    """A transparent TCP relay between xferin and the sender it connects to, recording what
    crosses it: the data bytes passed on to xferin, and each 4-byte acknowledgement xferin sent,
    decoded most significant byte first, with the count of data bytes passed on when it came."""

    def __init__(self, address, port):
        self.target = (address, port)
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.forwarded = 0
        self.ack_bytes = b""
        self.acks = []  # (value, data bytes passed on when it arrived)
        self.connected = threading.Event()
        self.done = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        receiver = sender = None
        try:
            receiver, _ = self.listener.accept()
            sender = socket.create_connection(self.target, timeout=30)
            sender.settimeout(None)
            self.connected.set()
            acks = threading.Thread(target=self._pump, args=(receiver, sender, self._ack))
            acks.start()
            self._pump(sender, receiver, self._data)
            acks.join()
        except OSError:
            pass
        finally:
            for sock in (self.listener, receiver, sender):
                if sock:
                    sock.close()
            self.done.set()

    def _data(self, chunk):
        self.forwarded += len(chunk)

    def _ack(self, chunk):
        self.ack_bytes += chunk
        whole = len(self.ack_bytes) // 4 * 4
        values = struct.unpack("!%dI" % (whole // 4), self.ack_bytes[:whole])
        self.acks[len(self.acks):] = [(value, self.forwarded) for value in values[len(self.acks):]]

    def _pump(self, source, sink, note):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                with self._lock:
                    note(chunk)
                sink.sendall(chunk)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def record(self):
        """The acknowledgements so far, as (value, data bytes passed on), and the count of
        acknowledgement bytes."""
        with self._lock:
            return list(self.acks), len(self.ack_bytes)


def check_acks(acks, ack_bytes, counts):
    """Asserts that xferin acknowledged exactly COUNTS, its running count after each read,
    one acknowledgement per read, each no more than it had been given; ACKS are (value, data
    bytes passed on when it came), ACK_BYTES the number of bytes xferin sent back."""
    assert ack_bytes % 4 == 0, "xferin sent %d bytes of acknowledgements" % ack_bytes
    for index, (value, count) in enumerate(zip([value for value, _ in acks], counts)):
        assert value == count, ("xferin's acknowledgement %d on the wire is %d (%08x) after "
                                "it read %d bytes" % (index + 1, value, value, count))
    assert len(acks) == len(counts), ("xferin sent %d acknowledgements for %d reads"
                                      % (len(acks), len(counts)))
    for value, passed in acks:
        assert value <= passed, "xferin acknowledged %d of %d bytes" % (value, passed)


def check_sender_lines(out, path, peer, size, port):
    """Checks xferout's whole output for a completed run of SIZE bytes."""
    lines = out.split("\r\n")
    pid = int(lines[0].split()[1])
    blocks = (size + 2047) // 2048
    interval = (size // 2048 + 1) // 10
    progress = ["DCC Send progress to %s %d" % (peer, 10 * (n + 1))
                for n in range(blocks // (interval + 1))]
    expected = (["%d %d" % (port, pid), "%d DCC Send accept to %s established." % (pid, peer),
                 "DCC Send connection to %s established." % peer] + progress
                + ["%d DCC Send %s to %s completed." % (pid, path, peer)])
    got = [lines[0], lines[1]] + [re.sub(r"^\d+ ", "", line) for line in lines[2:-1]] + [
        re.sub(r" \d+\.\d{6} Kbytes/sec$", "", lines[-1])]
    assert got == expected, "xferout's lines:\n%s\nexpected:\n%s" % (
        "\n".join(got), "\n".join(expected))


def check_receiver_lines(out, output, peer, size):
    """Checks xferin's whole output for a completed run of SIZE bytes; returns its counts."""
    assert out.endswith("\r\n"), "xferin's last line has no CR LF: %r" % out[-100:]
    lines = out[:-2].split("\r\n")
    pid = int(lines[0])
    counts = receiver_counts(lines, peer)
    assert lines[1] == "%d DCC Get connection to %s established." % (pid, peer), lines[1]
    assert len(counts) == len(lines) - 3, "xferin's lines:\n%s" % "\n".join(lines)
    assert counts == sorted(set(counts)) and counts[-1:] == ([size] if size else []), (
        "xferin's counts: %s" % counts[-10:])
    assert re.fullmatch(r"%d DCC Get: %s from %s completed\. \d+\.\d{6} Kbytes/sec"
                        % (pid, re.escape(output), re.escape(peer)), lines[-1]), lines[-1]
    return counts


def await_end_of_send(irssi, nick, name, counts, acks):
    """irssi's "dcc closed" for its send of NAME to NICK, once the receiver has counted every
    byte. When irssi waits forever instead (see above), it is closed by hand, only after
    check_acks has found right the acknowledgements ACKS() against the receiver's COUNTS()."""
    try:
        closed = irssi.wait_event("dcc closed", 5, type="SEND", arg=name)
    except AssertionError:
        read = counts()
        try:
            wait_for(lambda: len(acks()[0]) >= len(read), 20,
                     "the acknowledgement of the last read")
        except AssertionError:
            pass
        check_acks(*acks(), read)
        irssi.close_dcc("send", nick, name)
        return irssi.wait_event("dcc closed", 20, type="SEND", arg=name)
    assert closed["gotalldata"] == "1", "irssi ended unacknowledged: %s" % closed
    return closed


def offer_to_irssi(bin_dir, irc, irssi, work, name, content, seconds, settings=None):
    """xferout offers a file; irssi takes it, by itself or after /dcc get when autoget is off."""
    path = write_file(work, name, content)
    sender, port = start_xferout(bin_dir, path, irssi.nick, settings)
    irc.offer(irssi.nick, name, port, len(content))
    if irssi.settings["dcc_autoget"] == "off":
        irssi.wait_event("dcc request", 20, arg=name)
        irssi.get_file("tester", name)
    out = sender.completed(seconds)
    check_sender_lines(out, path, irssi.nick, len(content), port)
    closed = irssi.wait_event("dcc closed", 20, type="GET", arg=name)
    assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
    received = os.path.join(work, "downloads", name)
    assert same_content(received, content), "irssi's copy of %s differs" % name
    return "irssi's record: GET %s, %s of %s bytes" % (name, closed["transfd"], closed["size"])


def get_from_irssi(bin_dir, irc, irssi, work, name, content, seconds):
    """irssi offers a file with /dcc send; xferin receives it through a relay that records
    xferin's acknowledgements on the wire."""
    irssi.send_file("tester", write_file(work, name, content))
    offered, address, port, size = irc.wait_offer(20)
    assert offered == ('"%s"' % name if " " in name else name), "offered name %s" % offered
    assert (address, size) == (str(0x7F000001), len(content)), "offer: %s %d" % (address, size)
    relay = AckRelay(socket.inet_ntoa(struct.pack("!I", int(address))), port)
    output = os.path.join(work, "got-" + name)
    receiver = start_xferin(bin_dir, LOOPBACK, relay.port, output, irssi.nick)
    closed = None
    try:
        # every byte has reached xferin and xferin has counted it
        wait_for(lambda: relay.forwarded == size and relay.connected.is_set() and (
            receiver_counts(receiver.lines(), irssi.nick)[-1:] == [size] if size
            else irssi.find_event("dcc connected", type="SEND", arg=name)), seconds,
            "all of %s to reach xferin and be counted" % name)
        closed = await_end_of_send(irssi, "tester", name,
                                   lambda: receiver_counts(receiver.lines(), irssi.nick),
                                   relay.record)
        out = receiver.completed(seconds)
    finally:
        if not closed:
            irssi.close_dcc("send", "tester", name)
    counts = check_receiver_lines(out, output, irssi.nick, size)
    assert relay.done.wait(10), "the relay did not see both ends close"
    check_acks(*relay.record(), counts)
    assert same_content(output, content), "xferin's copy of %s differs" % name
    assert closed["transfd"] == str(size), "irssi's record: %s" % closed
    how = ("finished by itself" if closed["gotalldata"] == "1"
           else "did not finish by itself, closed by hand")
    return "irssi's record: SEND %s, %s of %s bytes, %s; xferin's acknowledgements right: %d" % (
        name, closed["transfd"], closed["size"], how, len(counts))


def resume_from_irssi(bin_dir, irc, irssi, work, name, content, seconds):
    """irssi sends; the link dies in the middle and xferin's part is left; irssi offers the file
    again, accepts a DCC RESUME at the part's size, and xferin appends the rest. irssi finishes
    only on an acknowledgement of its whole count, from the start of the file."""
    path = write_file(work, name, content)
    output = os.path.join(work, "got-" + name)
    irssi.send_file("tester", path)
    _, address, port, _ = irc.wait_offer(20)
    cut_at = len(content) * 2 // 5
    cut_receive(bin_dir, address, port, output, irssi.nick, cut_at)
    irssi.wait_event("dcc closed", 30, type="SEND", arg=name)
    irssi.send_file("tester", path)
    offered, address, port, _ = irc.wait_offer(20)
    resume_through(irc, irssi.nick, offered, port, cut_at)
    receiver = start_xferin(bin_dir, address, port, output, irssi.nick,
                            {"XFERIN_RESUME": str(cut_at)})
    closed = irssi.wait_event("dcc closed", seconds, type="SEND", arg=name, skipped=cut_at)
    receiver.completed(seconds)
    counts = receiver_counts(receiver.lines(), irssi.nick)
    assert counts[0] > cut_at and counts[-1] == len(content), "xferin's counts %s" % counts[-5:]
    assert same_content(output, content), "xferin's resumed copy of %s differs" % name
    assert (closed["transfd"], closed["gotalldata"]) == (str(len(content)), "1"), (
        "irssi's record: %s" % closed)
    return "irssi's record: SEND %s resumed at %s, %s of %s bytes, finished by itself" % (
        name, closed["skipped"], closed["transfd"], closed["size"])


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    missing = missing_tools("irssi", "tmux", "ngircd")
    if missing:
        print("skipped: %s is not installed" % missing[0])
        return SKIP
    work = tempfile.mkdtemp(prefix="dcc-irssi-")
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    irssi = None
    try:
        irc_port = start_ngircd(work)
        irc = IrcClient(irc_port, "tester")
        irssi = Irssi(os.path.join(work, "irssi"), irc_port, "irssibot", downloads)
        irc.wait_online(irssi.nick, 30)

        random = os.urandom
        cases = [
            ("irssi receives", None, offer_to_irssi, "large.bin", random(3000000), 120),
            ("irssi receives a small file", None, offer_to_irssi, "small.bin", random(2049), 60),
            ("irssi receives an empty file", None, offer_to_irssi, "empty.bin", b"", 30),
            ("irssi receives sent ahead", None, sent_ahead(offer_to_irssi), "ahead.bin",
             random(20000000), 60),
            ("irssi receives sent ahead, small", None, sent_ahead(offer_to_irssi),
             "ahead-small.bin", random(2049), 30),
            ("irssi receives after /dcc get", ("dcc_autoget", "off"), offer_to_irssi,
             "typed.bin", random(100000), 60),
            ("irssi sends", ("dcc_autoget", "on"), get_from_irssi, "sent.bin", random(3000000),
             120),
            ("irssi sends a small file", None, get_from_irssi, "sent-small.bin", random(2049),
             60),
            ("irssi sends a name with blanks", None, get_from_irssi, "two words.bin",
             random(30000), 60),
            ("irssi sends an empty file", None, get_from_irssi, "sent-empty.bin", b"", 30),
            ("irssi resumes a send after a cut", None, resume_from_irssi, "resumed.bin",
             random(1000000), 60),
        ]
        failures = 0
        for title, setting, run, name, content, seconds in cases:
            if setting:
                irssi.set(*setting)
            if not run_case(title, len(content), lambda: run(bin_dir, irc, irssi, work, name,
                                                             content, seconds)):
                failures += 1
        return 1 if failures else 0
    finally:
        if irssi:
            irssi.close()
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
