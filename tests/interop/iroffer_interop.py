#!/usr/bin/env python3
"""iidcc beside a real ii, fetching packs from a real XDCC bot (Debian's iroffer) on a real IRC
server (ngircd), all on loopback with throw-away folders. The user asks the bot the way an ii
user does, a line into the bot's query FIFO, and iidcc runs with no --accept: only the offers
asked for are taken.

    iroffer_interop.py BIN_DIR IIDCC    exit 0: passed, 1: failed, 77: ii, iroffer or ngircd
                                        missing (only where install-deps could not run: not as
                                        root)

Everything it starts it stops by PID; every wait has a deadline.
"""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import IrcClient, start, wait_for  # noqa: E402
from ii_interop import Iidcc, read, run_iidcc_cases  # noqa: E402

BOT = "XBot"  # ii names its query folder "xbot"; the bot's lines keep the capitals
# crypt(3) of a throw-away password: iroffer will not start without one, and the console, which
# needs none, is the only admin here
ADMIN_PASS = "abNANd1rDfiNc"
# iroffer refuses to run as root: as root the bot runs as this user
BOT_USER = "nobody"


class Iroffer:
    """iroffer as the bot XBot, run by an unprivileged user on a terminal of its own: it runs in
    the foreground only on one and ends when its console does, and it takes packs only at that
    console. Its output is read as it comes, so that it never blocks on a full terminal."""

    def __init__(self, work, irc_port):
        self.dir = os.path.join(work, "iroffer")
        self.packs = os.path.join(work, "packs")
        for folder in (self.dir, self.packs):
            os.makedirs(folder)
            os.chmod(folder, 0o755)
        with open(os.path.join(self.dir, "bot.config"), "w") as f:
            f.write("pidfile bot.pid\nlogfile bot.log\nstatefile bot.state\n"
                    "connectionmethod direct\nserver 127.0.0.1 %d\nuser_nick %s\n"
                    "user_realname interop bot\nuser_modes +i\n"
                    # one slot: a second request waits in the bot's queue
                    "slotsmax 1\nqueuesize 10\nmaxtransfersperperson 1\n"
                    "maxqueueditemsperperson 5\ndownloadhost *!*@*\n"
                    "adminpass %s\nadminhost *!nobody@nowhere.invalid\n"
                    % (irc_port, BOT, ADMIN_PASS))
        command = ["iroffer", "bot.config"]
        if os.geteuid() == 0:
            shutil.chown(self.dir, BOT_USER)
            command = ["runuser", "-u", BOT_USER, "--"] + command
        self.console, terminal = pty.openpty()
        # not harness.start: its standard input is the terminal
        self.process = subprocess.Popen(command, stdin=terminal, stdout=terminal, stderr=terminal,
                                        cwd=self.dir, start_new_session=True)
        harness.started.append(self.process)
        os.close(terminal)
        self._out = b""
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self.console], [], [], 1)
            if not ready:
                if self.process.poll() is not None:
                    return
                continue
            try:
                chunk = os.read(self.console, 65536)
            except OSError:  # the terminal is gone with the bot
                return
            with self._lock:
                self._out += chunk

    def output(self):
        with self._lock:
            text = self._out.decode("utf-8", "replace")
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)  # the console's screen control

    def wait(self, pattern, seconds):
        return wait_for(lambda: re.search(pattern, self.output()), seconds,
                        "iroffer to show %r; it shows:\n%s" % (pattern, self.output()[-1500:]))

    def command(self, line):
        os.write(self.console, (line + "\n").encode())

    def add(self, name, content):
        """A pack of NAME holding CONTENT, readable by the bot; its number."""
        path = harness.write_file(self.packs, name, content)
        os.chmod(path, 0o644)
        mark = len(self.output())
        self.command("ADD %s" % path)
        added = wait_for(lambda: re.search(r"ADD PACK: \[Pack: (\d+)\]", self.output()[mark:]), 20,
                         "iroffer to add %s:\n%s" % (name, self.output()[-800:]))
        return int(added.group(1))


class Bed:
    def __init__(self, bin_dir, iidcc_path, work, irc_port):
        self.work = work
        self.prefix = os.path.join(work, "irc")
        self.host_dir = os.path.join(self.prefix, "127.0.0.1")
        self.downloads = os.path.join(work, "received")
        self.cuts = os.path.join(work, "cuts")
        os.makedirs(self.cuts)
        helpers = harness.cutting_helpers(bin_dir, os.path.join(work, "helpers"), self.cuts)
        # iidcc's work folder must be one that the bot's user may pass through to its packs
        os.chmod(work, 0o711)
        self.bot = Iroffer(work, irc_port)
        start(["ii", "-i", self.prefix, "-s", "127.0.0.1", "-p", str(irc_port), "-n", "alice"],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watcher = IrcClient(irc_port, "watcher")
        watcher.wait_online("alice", 30)
        watcher.wait_online(BOT, 60)
        # iroffer offers the address it reaches the server from: loopback here
        self.iidcc = Iidcc(iidcc_path, self.prefix, helpers, self.downloads, "--allow-private")
        self.query = os.path.join(self.host_dir, "xbot", "in")

    @staticmethod
    def write(fifo, line):
        with open(fifo, "w") as f:
            f.write(line + "\n")

    def ask(self, line):
        """LINE to the bot as an ii user writes it: the first with "/j BOT LINE" in the server's
        FIFO, which opens the query and sends LINE in it; the others into the query's FIFO. ii
        records both in the query's out file."""
        if os.path.exists(self.query):
            return self.write(self.query, line)
        self.write(os.path.join(self.host_dir, "in"), "/j %s %s" % (BOT, line))
        wait_for(lambda: os.path.exists(self.query), 20, "ii's query with %s" % BOT)

    def fetch(self, line, name, seconds=60):
        """Asks with LINE and waits for the offer of NAME it brings; the transfer's ID."""
        self.ask(line)
        return int(self.iidcc.wait(r'#(\d+) %s "%s" answers: the request for ' % (BOT, name),
                                   seconds).group(1))

    def completed(self, tid, name, content, seconds=60):
        done = self.iidcc.wait(r'#%d %s "%s" completed: %d bytes, [0-9.]+ Kbytes/sec, (.*)\n'
                               % (tid, BOT, re.escape(name), len(content)), seconds)
        stored = os.path.join(self.downloads, name)
        assert done.group(1) == stored, done.group(0)
        assert read(stored) == content, "%s differs from the bot's pack" % name
        return done

    def pack_by_request(self):
        content = os.urandom(300000)
        pack = self.bot.add("first-pack.bin", content)
        tid = self.fetch("xdcc send #%d" % pack, "first-pack.bin")
        self.iidcc.wait(r"request: #%d to xbot stands for 1 offer\(s\)" % pack, 5)
        self.completed(tid, "first-pack.bin", content)
        assert "waiting:" not in self.iidcc.text(), "an offer waited for the user"
        return "#%d: pack %d, byte-identical, taken on the request alone" % (tid, pack)

    def queued_request(self):
        """A second request while the bot's one slot is busy: the bot queues it, and its offer
        comes once the first transfer is over, taken all the same."""
        slow, quick = os.urandom(1000000), os.urandom(20000)
        slow_pack = self.bot.add("slow-pack.bin", slow)
        quick_pack = self.bot.add("queued-pack.bin", quick)
        self.bot.command("CHMAXS %d 100" % slow_pack)  # about 10 s at 100 KB/s
        first = self.fetch("XDCC GET #%d" % slow_pack, "slow-pack.bin")
        self.iidcc.wait(r'#%d %s "slow-pack.bin" connected: receiving' % (first, BOT), 30)
        second = self.fetch("xdcc send %d" % quick_pack, "queued-pack.bin", 90)
        self.completed(first, "slow-pack.bin", slow)
        self.completed(second, "queued-pack.bin", quick)
        text = self.iidcc.text()
        slow_done = text.index('"slow-pack.bin" completed:')
        quick_offered = text.index('#%d %s "queued-pack.bin" offer:' % (second, BOT))
        assert slow_done < quick_offered, "the queued pack was offered before the first was done"
        return "#%d then #%d: the second request waited in the bot's queue" % (first, second)

    def cut_and_resumed(self):
        """A transfer cut midway keeps its part; asked again, the bot's new offer resumes it
        from there by itself."""
        content, name, cut_at = os.urandom(1000000), "cut-pack.bin", 400000
        pack = self.bot.add(name, content)
        part = os.path.join(self.downloads, name + ".part")
        with open(os.path.join(self.cuts, name + ".part.cut"), "w") as f:
            f.write(str(cut_at))
        tid = self.fetch("xdcc send #%d" % pack, name)
        kept = self.iidcc.wait(r'#%d %s "%s" failed: .*; part kept: (.*), (\d+) of %d bytes, to '
                               r'resume\n' % (tid, BOT, re.escape(name), len(content)), 60)
        assert (kept.group(1), int(kept.group(2))) == (part, cut_at), kept.group(0)
        self.iidcc.new_mark()
        again = self.fetch("xdcc send #%d" % pack, name, 90)
        self.iidcc.wait(r'#%d %s "%s" resuming: asked for the rest from byte %d' %
                        (again, BOT, re.escape(name), cut_at), 20)
        self.iidcc.wait(r'#%d %s "%s" resumed: going on from byte %d' %
                        (again, BOT, re.escape(name), cut_at), 30)
        self.completed(again, name, content)
        assert not os.path.exists(part) and not os.path.exists(part + ".from"), "part left"
        return "#%d cut at %d, #%d resumed from the bot and whole" % (tid, cut_at, again)

    def unasked_offer_waits(self):
        """The bot sends a pack nobody asked for (its console's SEND): the offer waits for the
        user. Last: an offer not taken holds the bot's slot until its own time-out."""
        content = os.urandom(5000)
        pack = self.bot.add("unasked.bin", content)
        self.bot.command("SEND alice %d" % pack)
        waiting = self.iidcc.wait(r'#(\d+) %s "unasked.bin" waiting: write "accept' % BOT, 60)
        tid = int(waiting.group(1))
        time.sleep(2)
        text = self.iidcc.text()
        assert '#%d %s "unasked.bin" accepted' % (tid, BOT) not in text, "taken unasked"
        assert '#%d %s "unasked.bin" answers' % (tid, BOT) not in text, "taken as asked for"
        self.iidcc.command("decline %d" % tid)
        self.iidcc.wait(r'#%d %s "unasked.bin" declined' % (tid, BOT), 20)
        return "#%d waited for the user, declined" % tid


def main():
    bin_dir, iidcc_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = harness.missing_tools("ii", "iroffer", "ngircd")
    if missing:
        # as root, scripts/install-deps.sh has installed them: a missing one is a failure
        print("%s: %s not installed" % ("FAIL" if os.geteuid() == 0 else "skipped",
                                        ", ".join(missing)))
        return 1 if os.geteuid() == 0 else harness.SKIP
    work = tempfile.mkdtemp(prefix="iidcc-iroffer-")
    failures = 0
    try:
        bed = Bed(bin_dir, iidcc_path, work, harness.start_ngircd(work))
        cases = [
            ("pack by request", bed.pack_by_request),
            ("second request queued", bed.queued_request),
            ("cut and resumed", bed.cut_and_resumed),
            ("unasked offer waits", bed.unasked_offer_waits),
        ]
        failures = run_iidcc_cases(cases, lambda: bed.iidcc, 24)
        bed.iidcc.stop()
    except AssertionError as failure:
        print("FAIL %s" % failure)
        failures += 1
    finally:
        harness.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
