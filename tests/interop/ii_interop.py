#!/usr/bin/env python3
"""iidcc beside a real ii, on a real IRC server (ngircd), with WeeChat's own DCC code and this
script's own IRC client as the peers, all on loopback with throw-away folders. The script's
client, "mallory", plays the sender or receiver that misbehaves: hostile names, short or long
transfers, RESUME answers, offers nobody takes.

    ii_interop.py BIN_DIR IIDCC     exit 0: passed, 1: failed, 77: ii, WeeChat or ngircd missing
                                    (only where install-deps could not run: not as root)

Everything it starts it stops by PID; every wait has a deadline.
"""
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ii_daily  # noqa: E402
from harness import IrcClient, start, wait_for  # noqa: E402
from weechat_interop import WeeChat  # noqa: E402

LOOPBACK = 0x7F000001
# until xferout sends from an offset on a given port, iidcc cannot answer a RESUME


class Iidcc:
    """One run of iidcc for the ii user alice; its status file read from a mark on."""

    def __init__(self, iidcc, prefix, bin_dir, downloads, *options, host="127.0.0.1", wrap=(),
                 stderr=None):
        """host: the IRC server as ii names it; wrap: a command that runs iidcc, such as one that
        enters a network namespace; stderr: a file for its standard error, else ours"""
        self.prefix, self.downloads = prefix, downloads
        self.dcc = os.path.join(prefix, host, "~dcc")
        self.status = os.path.join(self.dcc, "out")
        self.mark = os.path.getsize(self.status) if os.path.exists(self.status) else 0
        # DCC_PROGRAM_WRAPPER runs iidcc under a tool such as valgrind, as in the process tests
        wrapper = os.environ.get("DCC_PROGRAM_WRAPPER", "").split()
        helpers = ["--helpers", bin_dir] if bin_dir else []
        # settings of the helpers left in the user's environment: each would break every
        # transfer, were iidcc to pass it on
        stray = {"XFEROUT_PORTS": "stray", "XFEROUT_OFFSET": "stray", "XFERIN_RESUME": "stray"}
        self.process = start(list(wrap) + wrapper + [iidcc, "-i", prefix, "-s", host, "-n", "alice",
                                                      "-d", downloads] + helpers + list(options),
                             stdout=subprocess.DEVNULL, stderr=stderr,
                             env=dict(os.environ, **stray))
        self.wait(r"started for alice", 20)

    def text(self):
        if not os.path.exists(self.status):
            return ""
        with open(self.status, "rb") as f:
            f.seek(self.mark)
            return f.read().decode("utf-8", "replace")

    def wait(self, pattern, seconds):
        def reported():
            found = re.search(pattern, self.text())
            if not found and self.process.poll() is not None:
                raise AssertionError("iidcc exited with %d:\n%s" % (self.process.returncode,
                                                                     self.text()[-2000:]))
            return found
        return wait_for(reported, seconds,
                        "iidcc to report %r; it reported:\n%s" % (pattern, self.text()[-2000:]))

    def command(self, line):
        with open(os.path.join(self.dcc, "in"), "w") as fifo:
            fifo.write(line + "\n")

    def new_mark(self):
        self.mark = os.path.getsize(self.status)

    def children(self):
        """{pid: command line} of iidcc's children."""
        found = {}
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == self.process.pid:
                        found[int(entry)] = command_line(int(entry))
            except (OSError, ValueError, IndexError):
                continue
        return found

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        assert status == 0, "iidcc exited with %d after SIGTERM" % status


class FakeSender:
    """A DCC sender on a free loopback port: serves the first `send` bytes of data (all of it by
    default) and closes; with `hold`, it waits after them until released, then serves the rest;
    with `reset`, it resets the connection after the first `send` bytes, as a killed one does."""

    def __init__(self, data, send=None, hold=False, reset=False):
        self.data, self.split = data, len(data) if send is None else send
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        self.release = threading.Event()
        self.hold, self.reset = hold, reset
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            peer, _ = self.listener.accept()
        except OSError:
            return
        self.connected.set()
        with peer:
            peer.settimeout(30)
            try:
                peer.sendall(self.data[:self.split])
                if self.reset:
                    time.sleep(0.2)  # its acknowledgements unread: the close is a reset
                    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if self.hold:
                    self.release.wait(60)
                    peer.sendall(self.data[self.split:])
                peer.shutdown(socket.SHUT_WR)
                while peer.recv(4096):  # the acknowledgements, up to the receiver's close
                    pass
            except OSError:
                pass

    def close(self):
        self.release.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes an accept that nobody answered
        except OSError:
            pass
        self.listener.close()
        self.thread.join(10)


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return None


def offer_text(name, port, size, address=LOOPBACK):
    return "\x01DCC SEND %s %d %d %d\x01" % (name, address, port, size)


def transfer_id(iidcc, nick, pattern, seconds=20):
    return iidcc.wait(r"#(\d+) %s %s" % (nick, pattern), seconds).group(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Scenarios:
    def __init__(self, bin_dir, iidcc_path, work, irc_port):
        self.bin_dir, self.iidcc_path, self.work = bin_dir, iidcc_path, work
        self.prefix = os.path.join(work, "irc")
        self.downloads = os.path.join(work, "received")
        self.weechat_downloads = os.path.join(work, "weechat-downloads")
        os.makedirs(self.weechat_downloads)
        # iidcc's xferin, cut where a file in self.cuts says (harness.cut_xferin)
        self.cuts = os.path.join(work, "cuts")
        os.makedirs(self.cuts)
        self.helpers = harness.cutting_helpers(bin_dir, os.path.join(work, "helpers"), self.cuts)
        start(["ii", "-i", self.prefix, "-s", "127.0.0.1", "-p", str(irc_port), "-n", "alice"],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mallory = IrcClient(irc_port, "mallory")
        self.weechat = WeeChat(os.path.join(work, "weechat"), irc_port, self.weechat_downloads)
        self.mallory.wait_online("alice", 30)
        self.mallory.wait_online("weebot", 30)
        self.iidcc = None

    def run_iidcc(self, *options, installed=False):
        """installed: iidcc copied into a folder with the helpers beside it, run without
        --helpers, as an installation has them"""
        if self.iidcc is not None and self.iidcc.process.poll() is None:
            self.iidcc.stop()
        iidcc, bin_dir = self.iidcc_path, self.helpers
        if installed:
            bin_dir, iidcc = None, os.path.join(self.work, "bin", "iidcc")
            os.makedirs(os.path.dirname(iidcc), exist_ok=True)
            for program in ("xferout", "xferin", "lagclock"):
                shutil.copy2(os.path.join(self.bin_dir, program), os.path.dirname(iidcc))
            shutil.copy2(self.iidcc_path, iidcc)
        self.iidcc = Iidcc(iidcc, self.prefix, bin_dir, self.downloads, *options)
        return self.iidcc

    def sender(self, content, **serving):
        return FakeSender(content, **serving)

    def file(self, name, content):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(content)
        return path


    def send_to_weechat(self, name="holiday photos.bin", size=3 * 1024 * 1024, seconds=120):
        content = os.urandom(size)
        path = self.file(name, content)
        self.iidcc.command("send weebot %s" % path)
        self.iidcc.wait(r'weebot "%s" offered: %d bytes' % (re.escape(name), len(content)), 20)
        done = self.iidcc.wait(r'weebot "%s" completed: (\d+) bytes' % re.escape(name), seconds)
        assert int(done.group(1)) == len(content), done.group(0)
        # WeeChat may turn the blank into "_" when it stores the name
        stem = name.split()[0]
        stored = wait_for(lambda: [n for n in os.listdir(self.weechat_downloads)
                                   if n.startswith(stem) and
                                   os.path.getsize(os.path.join(self.weechat_downloads, n))
                                   == len(content)], 30, "WeeChat's copy")
        assert read(os.path.join(self.weechat_downloads, stored[0])) == content, "copy differs"
        conversation = read(os.path.join(self.prefix, "127.0.0.1", "weebot", "out")).decode()
        assert "iidcc: offering \"%s\"" % name in conversation, conversation
        return "WeeChat stored %r, byte-identical" % stored[0]

    def send_ahead_to_silent_weechat(self):
        """iidcc sends ahead by default: a WeeChat that does not acknowledge gets 1 MB within one
        10-second wait, where stop-and-wait would wait once per 2048-byte block."""
        self.weechat.command("/set xfer.network.send_ack off", buffer="core.weechat")
        try:
            time.sleep(0.3)
            stored = self.send_to_weechat("unacknowledged.bin", 1024 * 1024, 30)
        finally:
            self.weechat.command("/set xfer.network.send_ack on", buffer="core.weechat")
            time.sleep(0.3)
        logged = wait_for(lambda: re.search(r"unacknowledged\.bin received from .*OK",
                                            self.weechat.log()), 20, "WeeChat's record")
        return "%s; WeeChat: %s" % (stored, logged.group(0))

    def receive_from_weechat(self):
        content = os.urandom(300000)
        path = self.file("from-weechat.bin", content)
        self.weechat.command("/dcc send alice %s" % path)
        done = self.iidcc.wait(r'weebot "from-weechat.bin" completed: (\d+) bytes, [0-9.]+ '
                               r'Kbytes/sec, (.*)\n', 60)
        assert done.group(2) == os.path.join(self.downloads, "from-weechat.bin"), done.group(0)
        assert read(done.group(2)) == content, "received copy differs"
        assert os.stat(done.group(2)).st_mode & 0o077 == 0, "received file readable by others"
        return "stored as %s" % done.group(2)

    def cut_at(self, path, position):
        """The next xferin into PATH (a part) dies after POSITION bytes; the next xferout of PATH
        once it reports the progress value POSITION."""
        with open(os.path.join(self.cuts, os.path.basename(path) + ".cut"), "w") as f:
            f.write(str(position))

    def resume_from_weechat(self):
        content, name, cut_at = os.urandom(1000000), "resumed-from-weechat.bin", 400000
        path = self.file(name, content)
        part = os.path.join(self.downloads, name + ".part")
        self.cut_at(part, cut_at)
        self.weechat.command("/dcc send alice %s" % path)
        kept = self.iidcc.wait(r'weebot "%s" failed: .*; part kept: (.*), (\d+) of %d bytes, '
                               r'to resume\n' % (re.escape(name), len(content)), 60)
        assert (kept.group(1), int(kept.group(2))) == (part, cut_at), kept.group(0)
        record = part + ".from"
        assert read(record) == ("iidcc part\nnick weebot\nsize %d\nname %s\n"
                                % (len(content), name)).encode(), read(record)
        assert stat.S_IMODE(os.stat(record).st_mode) == 0o600, "record readable by others"
        # offered again, the same file from the same nick: iidcc asks to resume by itself
        self.weechat.command("/dcc send alice %s" % path)
        tid = transfer_id(self.iidcc, "weebot", r'"%s" resuming: asked for the rest from byte %d'
                          % (re.escape(name), cut_at), 30)
        self.iidcc.wait(r'#%s weebot "%s" resumed: going on from byte %d' % (tid, re.escape(name),
                                                                             cut_at), 30)
        done = self.iidcc.wait(r'#%s weebot "%s" completed: %d bytes, [0-9.]+ Kbytes/sec, (.*)\n'
                               % (tid, re.escape(name), len(content)), 60)
        stored = os.path.join(self.downloads, name)
        assert done.group(1) == stored and read(stored) == content, "resumed copy differs"
        assert not os.path.exists(part) and not os.path.exists(record), "part or record left"
        assert "file %s resumed at position %d" % (name, cut_at) in self.weechat.log(), (
            "WeeChat's log has no resume of %s" % name)
        logged = wait_for(lambda: re.search(r"file %s sent to alice .*: OK" % re.escape(name),
                                            self.weechat.log()), 20, "WeeChat's log of the send")
        return "#%s resumed at %d; WeeChat: %s" % (tid, cut_at, logged.group(0))

    def lag_ping(self):
        self.iidcc.command("ping weebot")
        lag = self.iidcc.wait(r"lag to weebot: (-?\d+) s", 30)
        assert 0 <= int(lag.group(1)) < 60, lag.group(0)
        return lag.group(0)


    def offer_from_mallory(self, name, port, size, address=LOOPBACK):
        self.mallory.send("PRIVMSG alice :" + offer_text(name, port, size, address))

    def offer_and_accept(self, name, content, size=None, **serving):
        """mallory offers content from a FakeSender (serving: its send and hold) under the name
        field `name`; alice accepts it. Returns the sender and the transfer's ID."""
        def newest_waiting():
            found = re.findall(r"#(\d+) mallory .* waiting", self.iidcc.text())
            return max(map(int, found)) if found else 0
        before = newest_waiting()
        sender = FakeSender(content, **serving)
        self.offer_from_mallory(name, sender.port, len(content) if size is None else size)
        tid = wait_for(lambda: newest_waiting() > before and newest_waiting(), 20,
                       "the offer of %s waiting" % name)
        self.iidcc.command("accept %d" % tid)
        return sender, tid

    def modes(self):
        for path, kind, mode in [(os.path.join(self.iidcc.dcc, "in"), stat.S_ISFIFO, 0o600),
                                 (self.iidcc.status, stat.S_ISREG, 0o600),
                                 (self.downloads, stat.S_ISDIR, 0o700)]:
            status = os.lstat(path)
            assert kind(status.st_mode) and stat.S_IMODE(status.st_mode) == mode, \
                "%s: mode %o" % (path, status.st_mode)
        return "command FIFO and status 0600, downloads 0700"

    def declined(self):
        sender = FakeSender(b"x" * 100)
        self.offer_from_mallory("unwanted.txt", sender.port, 100)
        tid = transfer_id(self.iidcc, "mallory", r'"unwanted.txt" waiting')
        self.iidcc.command("list")
        self.iidcc.wait(r'#%s mallory "unwanted.txt" offer waiting for accept, 100 bytes' % tid,
                        20)
        self.iidcc.command("decline %s" % tid)
        self.iidcc.wait(r'#%s mallory "unwanted.txt" declined' % tid, 20)
        sender.close()
        assert not sender.connected.is_set(), "a declined offer was connected to"
        assert not os.path.exists(os.path.join(self.downloads, "unwanted.txt"))
        return "#%s declined, never connected" % tid

    def hostile_names(self):
        stored = []
        for offered, expected in [('"../../escaped.txt"', "escaped.txt"),
                                  ("..\\..\\win.txt", "win.txt"),
                                  ('".hidden"', "_hidden"),
                                  ("two words.txt", "two words.txt"),
                                  # the name is taken now: a new one, the first copy untouched
                                  ('"../../escaped.txt"', "escaped.txt.1")]:
            content = os.urandom(5000)
            sender, tid = self.offer_and_accept(offered, content)
            done = self.iidcc.wait(r"#%s mallory .* completed: .*, (.*)\n" % tid, 30)
            sender.close()
            path = done.group(1)
            assert path == os.path.join(self.downloads, expected), (offered, path)
            assert read(path) == content, "%s differs" % path
            stored.append(expected)
        outside = [n for n in os.listdir(self.work) if "escaped" in n or "win" in n]
        assert not outside, "stored outside DOWNLOADS: %s" % outside
        return "stored as " + ", ".join(stored)

    def oversize(self):
        self.offer_from_mallory("huge.iso", 4000, 5000001)
        reason = self.iidcc.wait(r'mallory ".*huge.iso.*" refused: (.*)\n', 20).group(1)
        assert "5000001" in reason or "large" in reason or "size" in reason, reason
        return reason

    def short_transfer(self):
        content = os.urandom(20000)
        sender, tid = self.offer_and_accept("short.bin", content, send=12000)
        failed = self.iidcc.wait(r"#%s mallory \"short.bin\" failed: (.*)\n" % tid, 30).group(1)
        sender.close()
        part = os.path.join(self.downloads, "short.bin.part")
        assert failed == ("the sender closed the connection early; part kept: %s, 12000 of 20000 "
                          "bytes, to resume" % part), failed
        assert read(part) == content[:12000], "part file differs"
        assert not os.path.exists(os.path.join(self.downloads, "short.bin"))
        return failed

    def reset_transfer(self):
        content = os.urandom(20000)
        sender, tid = self.offer_and_accept("reset.bin", content, send=12000, reset=True)
        failed = self.iidcc.wait(r"#%s mallory \"reset.bin\" failed: (.*)\n" % tid, 30).group(1)
        sender.close()
        part = os.path.join(self.downloads, "reset.bin.part")
        # xferin runs resumed on a fresh part too: it leaves the part, and iidcc keeps it
        assert failed == ("the connection to the sender broke off; part kept: %s, %d of 20000 "
                          "bytes, to resume" % (part, os.path.getsize(part))), failed
        assert os.path.exists(part + ".from"), "a kept part without its record"
        return failed

    def hostile_accepts(self):
        """mallory answers RESUMEs badly, using the part that short_transfer kept; then with a
        smaller position than the part, which is cut there."""
        content = os.urandom(20000)  # the part holds another 12000: only the cut shows here
        part = os.path.join(self.downloads, "short.bin.part")
        kept = read(part)
        self.mallory.send("PRIVMSG alice :\x01DCC ACCEPT nothing.bin 4321 0\x01")
        self.iidcc.wait(r"refused: a DCC ACCEPT from mallory for port 4321 that no RESUME of "
                        r"ours asked for", 20)
        served = FakeSender(content[5000:])
        self.offer_from_mallory("short.bin", served.port, 20000)
        # mallory is on no --accept: its offer waits, and the user's accept resumes the part
        tid = transfer_id(self.iidcc, "mallory", r'"short.bin" waiting: ')
        self.iidcc.command("accept %s" % tid)
        asked = self.mallory.wait_line(r"PRIVMSG mallory :\x01DCC RESUME short.bin %d 12000\x01"
                                       % served.port, 20)
        for answer, reason in [("other.bin %d 100" % served.port, "not the offered name"),
                               ("short.bin %d 12001" % served.port, "past the 12000 bytes kept")]:
            self.mallory.send("PRIVMSG alice :\x01DCC ACCEPT %s\x01" % answer)
            self.iidcc.wait(r"#%s mallory \"short.bin\" refused: .*%s; %s is kept"
                            % (tid, reason, re.escape(part)), 20)
            assert read(part) == kept, "the part changed after a refused ACCEPT"
            self.iidcc.new_mark()
            self.iidcc.command("resume %s" % tid)
            self.iidcc.wait(r"#%s mallory \"short.bin\" resuming: " % tid, 20)
        self.mallory.send("PRIVMSG alice :\x01DCC ACCEPT short.bin %d 5000\x01" % served.port)
        done = self.iidcc.wait(r"#%s mallory \"short.bin\" completed: 20000 bytes, .*, (.*)\n"
                               % tid, 30)
        served.close()
        assert read(done.group(1)) == kept[:5000] + content[5000:], "not cut at 5000"
        assert not os.path.exists(part) and not os.path.exists(part + ".from")
        return "#%s: %s; refused a stray ACCEPT, another name, a position past the part; cut " \
               "at 5000" % (tid, asked.group(0).split(":", 1)[1].strip("\x01"))

    def too_long_transfer(self):
        content = os.urandom(30000)
        sender, tid = self.offer_and_accept("long.bin", content, size=10000, hold=True)
        failed = self.iidcc.wait(r"#%s mallory \"long.bin\" failed: (.*)\n" % tid, 30).group(1)
        sender.close()
        assert "more than" in failed, failed
        left = [n for n in os.listdir(self.downloads) if n.startswith("long.bin")]
        assert not left, "left behind: %s" % left
        return failed

    def resume_answered(self):
        """mallory asks to resume an offer: for another port, another name, then rightly and
        then in a storm; it takes the rest and iidcc completes; a RESUME of the whole file ends
        the offer. The refusals need nothing of xferout; the rest needs it to send from an
        offset on the offer's port."""
        content = os.urandom(50000)
        self.iidcc.command("send mallory %s" % self.file("resumable.bin", content))
        offer = self.mallory.wait_line(r"PRIVMSG mallory :\x01DCC SEND resumable.bin (\d+) (\d+) "
                                       r"50000\x01", 20)
        port = int(offer.group(2))
        tid = transfer_id(self.iidcc, "mallory", r'"resumable.bin" offered')
        refused = r'#%s mallory "resumable.bin" refused: ' % tid

        def resume(fields):
            self.mallory.send("PRIVMSG alice :\x01DCC RESUME %s\x01" % fields)
        other_port = port + 1 if port < 65535 else port - 1
        for fields, reason in [("resumable.bin %d 20000" % other_port, "a RESUME for port %d, "
                                "not the offer's %d" % (other_port, port)),
                               ("other.bin %d 20000" % port, "a RESUME for other.bin, not the "
                                "offered name")]:
            resume(fields)
            self.iidcc.wait(refused + re.escape(reason), 20)
        whole = self.resume_of_whole_file()
        resume("resumable.bin %d 20000" % port)
        self.mallory.wait_line(r"PRIVMSG mallory :\x01DCC ACCEPT resumable.bin %d 20000\x01" % port,
                               20)
        for _ in range(20):
            resume("resumable.bin %d 100" % port)
        wait_for(lambda: len(re.findall(refused + "a second RESUME", self.iidcc.text())) == 20,
                 20, "20 second RESUMEs refused")
        got = b""
        with socket.create_connection(("127.0.0.1", port), timeout=20) as peer:
            while len(got) < len(content) - 20000:
                chunk = peer.recv(65536)
                if not chunk:
                    break
                got += chunk
                peer.sendall(struct.pack("!I", 20000 + len(got)))  # from the start of the file
            self.iidcc.wait(r'#%s mallory "resumable.bin" completed: 50000 bytes' % tid, 30)
        assert got == content[20000:], "sent %d bytes, not the rest from 20000" % len(got)
        return "#%s: sent from 20000 after 2 wrong RESUMEs, 20 more refused; whole: %s" % (tid,
                                                                                       whole)

    def resume_of_whole_file(self):
        """A RESUME at the size: the peer holds the whole file, and the offer is over."""
        self.iidcc.command("send mallory %s" % self.file("held-whole.bin", os.urandom(1000)))
        offer = self.mallory.wait_line(r"DCC SEND held-whole.bin \d+ (\d+) 1000\x01", 20)
        self.mallory.send("PRIVMSG alice :\x01DCC RESUME held-whole.bin %s 1000\x01"
                          % offer.group(1))
        why = self.iidcc.wait(r'mallory "held-whole.bin" withdrawn: (.*)\n', 20).group(1)
        assert not harness.listening(int(offer.group(1))), "xferout still listens"
        return why

    def weechat_resumes(self, name="resume-to-weechat.bin"):
        """iidcc sends to WeeChat; xferout dies at 30 %; offered again, WeeChat asks to resume
        by itself and iidcc sends the rest. WeeChat stores and asks for a name with its blanks
        turned into "_" (xfer.file.convert_spaces, on by default)."""
        content = os.urandom(3 * 1024 * 1024)
        path = self.file(name, content)
        self.cut_at(path, 30)
        self.iidcc.command("send weebot %s" % path)
        self.iidcc.wait(r'weebot "%s" failed: xferout was ended by signal 9' % re.escape(name), 60)
        copy = os.path.join(self.weechat_downloads, name.replace(" ", "_"))
        logged_name = re.escape(name).replace(r"\ ", "[ _]")
        wait_for(lambda: re.search(r"file %s received from alice .*: FAILED" % logged_name,
                                   self.weechat.log()), 20, "WeeChat to see the cut")
        kept = os.path.getsize(copy + ".part")  # WeeChat's own suffix while a file arrives
        assert 0 < kept < len(content), "WeeChat kept %d bytes" % kept
        self.iidcc.command("send weebot %s" % path)
        tid = transfer_id(self.iidcc, "weebot", r'"%s" resuming: sending from byte %d'
                          % (re.escape(name), kept), 30)
        self.iidcc.wait(r'#%s weebot "%s" completed: %d bytes' % (tid, re.escape(name),
                                                                  len(content)), 60)
        logged = wait_for(lambda: re.search(r"file %s received from alice .*: OK" % logged_name,
                                            self.weechat.log()), 20,
                          "WeeChat's log of the resumed copy")
        # WeeChat logs the end before its part file has its name: slow runs see the gap
        wait_for(lambda: os.path.exists(copy) and os.path.getsize(copy) == len(content), 20,
                 "WeeChat's resumed copy under its name")
        assert read(copy) == content, "WeeChat's resumed copy differs"
        return "#%s from byte %d; WeeChat: %s" % (tid, kept, logged.group(0))

    def cancelled(self):
        path = self.file("changed-my-mind.bin", os.urandom(4000))
        self.iidcc.command("send mallory %s" % path)
        offer = self.mallory.wait_line(r"DCC SEND changed-my-mind.bin \d+ (\d+) 4000", 20)
        tid = transfer_id(self.iidcc, "mallory", r'"changed-my-mind.bin" offered')
        self.iidcc.command("cancel %s" % tid)
        self.iidcc.wait(r'#%s mallory "changed-my-mind.bin" cancelled' % tid, 20)
        assert not harness.listening(int(offer.group(1))), "xferout still listens"
        return "#%s cancelled, xferout ended" % tid

    def two_at_once(self):
        contents = [os.urandom(60000), os.urandom(80000)]
        senders, ids = zip(*[self.offer_and_accept("both-%d.bin" % n, c, send=len(c) // 2,
                                                   hold=True) for n, c in enumerate(contents)])
        for tid in ids:  # both halfway, at the same time
            self.iidcc.wait(r"#%s .* progress: 50 %%" % tid, 30)
        self.iidcc.command("list")
        for tid, content in zip(ids, contents):
            self.iidcc.wait(r"#%s .* receiving: %d of %d bytes acknowledged" %
                            (tid, len(content) // 2, len(content)), 20)
        for sender in senders:
            sender.release.set()
        for tid, content in zip(ids, contents):
            path = self.iidcc.wait(r"#%s .* completed: .*, (.*)\n" % tid, 30).group(1)
            assert read(path) == content, "%s differs" % path
        for sender in senders:
            sender.close()
        return "#%s and #%s, both halfway at once, both complete" % tuple(ids)

    def name_taken_meanwhile(self):
        content = os.urandom(50000)
        sender, tid = self.offer_and_accept("taken.bin", content, send=10000, hold=True)
        self.iidcc.wait(r"#%s .* progress: 20 %%" % tid, 30)
        mine = os.path.join(self.downloads, "taken.bin")
        with open(mine, "wb") as f:
            f.write(b"put here while it arrived")
        sender.release.set()
        path = self.iidcc.wait(r"#%s .* completed: .*, (.*)\n" % tid, 30).group(1)
        sender.close()
        assert path == mine + ".1" and read(path) == content, path
        assert read(mine) == b"put here while it arrived", "a file was overwritten"
        return "stored as %s beside the file put there" % os.path.basename(path)

    def answer_ping(self):
        self.mallory.send("PRIVMSG alice :\x01PING 1797749000\x01")
        self.mallory.wait_line(r"NOTICE mallory :\x01PING 1797749000\x01", 20)
        return "answered with the same payload"

    def bad_commands(self):
        for line, reason in [("fetch everything", r"error: .*"),
                             ("accept 99999", r"error: .*99999"),
                             ("send mallory %s" % self.file("empty.bin", b""), r"not offered: .*empty")]:
            self.iidcc.new_mark()
            self.iidcc.command(line)
            self.iidcc.wait(reason, 20)
        assert self.iidcc.process.poll() is None, "iidcc ended on a bad command"
        return "one line each, still running"

    def sigterm_mid_transfer(self):
        content = os.urandom(100000)
        sender, tid = self.offer_and_accept("interrupted.bin", content, send=40000, hold=True)
        # xferin may take all 40000 bytes in one read, so that iidcc's first step is 40 %
        self.iidcc.wait(r"#%s .* progress: [34]0 %%" % tid, 30)
        part = os.path.join(self.downloads, "interrupted.bin.part")
        assert os.path.exists(part), "no part file mid-transfer"
        children = self.iidcc.children()
        assert children, "no xferin child mid-transfer"
        self.iidcc.stop()
        sender.close()
        stopped = self.iidcc.wait(r"#%s .* stopped: (.*)\n" % tid, 5).group(1)
        self.iidcc.wait(r"stopped by signal 15: ", 5)
        alive = [pid for pid, line in children.items() if command_line(pid) == line]
        assert not alive, "children left running: %s" % alive
        assert stopped == ("iidcc was ended; part kept: %s, 40000 of 100000 bytes, to resume"
                           % part), stopped
        assert read(part) == content[:40000], "part file differs"
        os.unlink(part)  # the next start would name it as owned by no transfer
        os.unlink(part + ".from")
        return stopped


    def expired(self):
        self.run_iidcc("--allow-private", "--offer-timeout", "2", installed=True)
        sender = FakeSender(b"y" * 10)
        self.offer_from_mallory("late.txt", sender.port, 10)
        tid = transfer_id(self.iidcc, "mallory", r'"late.txt" expired', 30)
        path = self.file("nobody-wants.bin", os.urandom(1000))
        self.iidcc.command("send mallory %s" % path)
        offer = self.mallory.wait_line(r"DCC SEND nobody-wants.bin \d+ (\d+) 1000", 20)
        self.iidcc.wait(r'mallory "nobody-wants.bin" expired: .*withdrawn', 30)
        self.mallory.wait_line(r'NOTICE mallory :withdrew the offer of "nobody-wants.bin"', 20)
        conversation = ii_daily.query(self, "mallory")
        for told in ('"late.txt": expired: not accepted', '"nobody-wants.bin": expired: nobody'):
            assert "-!- iidcc: " + told in conversation, "%r not in the query" % told
        sender.close()
        assert not sender.connected.is_set()
        assert not harness.listening(int(offer.group(1))), "xferout still listens"
        return "#%s expired, and the unanswered offer withdrawn" % tid

    def refused_address(self):
        self.run_iidcc("--accept", "all")
        sender = FakeSender(b"z" * 10)
        self.offer_from_mallory("inside.txt", sender.port, 10)
        reason = self.iidcc.wait(r'mallory ".*inside.txt.*" refused: (.*)\n', 20).group(1)
        sender.close()
        # mallory's folder holds every earlier offer: a restarted iidcc takes none of them up
        older = re.findall(r"#\d+ mallory .*\n", self.iidcc.text())
        assert len(older) == 1, "acted on old lines:\n%s" % "".join(older)
        assert "127.0.0.1" in reason and not sender.connected.is_set(), reason
        return reason

    def stop_idle(self):
        self.iidcc.stop()
        return self.iidcc.wait(r"stopped by signal 15: .*", 5).group(0)


def run_iidcc_cases(cases, current_iidcc, width):
    """Runs (title, run) cases in turn, each reading iidcc's status from where it stood before
    it; prints "ok" with the time and what RUN said, or "FAIL" and why. Returns the failures."""
    failures = 0
    for title, run in cases:
        begun = time.monotonic()
        if current_iidcc() is not None:
            current_iidcc().new_mark()
        try:
            said = run()
            print("ok   %-*s %5.1f s  %s" % (width, title, time.monotonic() - begun, said))
        except AssertionError as failure:
            failures += 1
            print("FAIL %-*s %s" % (width, title, failure))
    return failures


def usage_errors(iidcc):
    bad = subprocess.run([iidcc, "--max-size"], capture_output=True, timeout=10)
    assert bad.returncode == 2 and b"usage: iidcc" in bad.stderr, bad
    good = subprocess.run([iidcc, "-h"], capture_output=True, timeout=10)
    assert good.returncode == 0 and b"usage: iidcc" in good.stdout, good
    return "bad option: status 2 and the usage on standard error"


def main():
    bin_dir, iidcc_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("ii", "weechat-headless", "ngircd"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            # as root, scripts/install-deps.sh has installed it: a missing one is a failure
            if os.geteuid() == 0:
                print("FAIL %s is not installed" % tool)
                return 1
            print("skipped: %s is not installed" % tool)
            return harness.SKIP
    work = tempfile.mkdtemp(prefix="iidcc-interop-")
    failures = 0
    try:
        scenarios = Scenarios(bin_dir, iidcc_path, work, harness.start_ngircd(work))
        scenarios.run_iidcc("--allow-private", "--accept", "weebot", "--max-size", "5000000",
                            "--answer-ping")
        s = scenarios
        cases = [
            ("usage", lambda: usage_errors(iidcc_path)),
            ("send 3 MB to WeeChat", s.send_to_weechat),
            ("send ahead, WeeChat silent", s.send_ahead_to_silent_weechat),
            ("receive from WeeChat", s.receive_from_weechat),
            ("resume from WeeChat", s.resume_from_weechat),
            ("WeeChat resumes", s.weechat_resumes),
            ("WeeChat resumes blanks", lambda: s.weechat_resumes("resume to weechat.bin")),
            ("lag ping to WeeChat", s.lag_ping),
            ("folder modes", s.modes),
            ("offer declined", s.declined),
            ("hostile names", s.hostile_names),
            ("oversize offer", s.oversize),
            ("short transfer", s.short_transfer),
            ("sender reset", s.reset_transfer),
            ("hostile ACCEPTs", s.hostile_accepts),
            ("more than offered", s.too_long_transfer),
            ("RESUME answered", s.resume_answered),
            ("offer cancelled", s.cancelled),
            ("two at once", s.two_at_once),
            ("name taken meanwhile", s.name_taken_meanwhile),
            ("PING answered", s.answer_ping),
            ("bad commands", s.bad_commands),
        ] + [(title, lambda run=run: run(s)) for title, run in ii_daily.CASES] + [
            ("SIGTERM mid-transfer", s.sigterm_mid_transfer),
            ("offers expire", s.expired),
            ("loopback offer refused", s.refused_address),
            ("SIGTERM when idle", s.stop_idle),
        ]
        failures = run_iidcc_cases(cases, lambda: s.iidcc, 24)
    finally:
        harness.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
