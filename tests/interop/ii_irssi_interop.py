#!/usr/bin/env python3
"""ii + iidcc against irssi's own DCC code, both directions, on ngircd on loopback: iidcc
offers files that irssi takes by itself, and takes the files that irssi offers; and the passive
form both ways, where the receiver listens: irssi's /dcc send -passive, and iidcc's send -p, which
irssi's user takes with /dcc get (irssi never takes a passive offer by itself), each with a
resume.

    ii_irssi_interop.py BIN_DIR IIDCC   exit 0: passed, 1: failed, 77: ii, irssi, tmux or
                                        ngircd missing (only where install-deps could not run:
                                        not as root)

irssi's offers carry its loopback address, so iidcc runs with --allow-private. irssi now and
then waits forever at the end of a send of a small file (see irssi_interop.py): such a
transfer is closed by hand, only after xferin's acknowledgements have been found right, and
iidcc's own outcome is still checked. iidcc starts xferin itself, so the acknowledgements are
seen through its --helpers folder: xferout and lagclock there are the real ones, and xferin is
this script again (--relay-xferin), which runs the real xferin through an AckRelay and records
in a folder of its own both what xferin acknowledged on the wire and xferin's own lines, which
iidcc reads and the test could not otherwise see.

Everything it starts it stops by PID; every wait has a deadline.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (LOOPBACK, IrcClient, run_case, same_content, start, wait_for,  # noqa: E402
                     write_file)
from ii_interop import Iidcc  # noqa: E402
from irssi_interop import (AckRelay, Irssi, await_end_of_send, check_acks,  # noqa: E402
                           check_receiver_lines, receiver_counts)

PEER = "irssibot"


class RecordingRelay(AckRelay):
    """An AckRelay that also appends what it decodes to LOG, for another process to read: a
    line "ack VALUE PASSED" for each acknowledgement, "bytes N" for all acknowledgement bytes
    so far, and, written by its owner, "end" once both ends have closed."""

    def __init__(self, address, port, log):
        self.log = open(log, "a", buffering=1)
        super().__init__(address, port)

    def _ack(self, chunk):
        known = len(self.acks)
        super()._ack(chunk)
        self.log.write("".join("ack %d %d\n" % ack for ack in self.acks[known:]) +
                       "bytes %d\n" % len(self.ack_bytes))


def relayed_xferin(real_xferin, wire, address, port, output, *rest):
    """Runs as iidcc's xferin: the real one, through a RecordingRelay to ADDRESS PORT, its
    standard output passed on to iidcc and copied to WIRE/NAME.lines; ends as xferin ended."""
    record = os.path.join(wire, os.path.basename(output))
    if os.environ.get("XFERIN_LISTEN"):  # the sender connects to it: nothing to relay to
        os.execv(real_xferin, [real_xferin, address, port, output] + list(rest))
    if os.path.exists(record + ".cut"):  # this run's link dies where the file says
        harness.cut_xferin(real_xferin, wire, address, port, output, *rest)
    relay = RecordingRelay(address, int(port), record + ".acks")
    xferin = subprocess.Popen([real_xferin, LOOPBACK, str(relay.port), output] + list(rest),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    # iidcc ends its xferin by this PID
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda received, _: xferin.send_signal(received))
    with open(record + ".lines", "wb") as copy:
        while True:
            chunk = xferin.stdout.read1(65536)
            if not chunk:
                break
            copy.write(chunk)
            copy.flush()
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()
    status = xferin.wait()
    if relay.done.wait(10):
        relay.log.write("end\n")
    if status < 0:
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    return status


def wire_log(wire, part):
    """What the relay recorded for the transfer into PART: its (value, data bytes passed on)
    acknowledgements, the count of acknowledgement bytes, and whether both ends had closed."""
    acks, ack_bytes, ended = [], 0, False
    try:
        with open(os.path.join(wire, os.path.basename(part) + ".acks")) as log:
            text = log.read()
    except FileNotFoundError:
        return acks, ack_bytes, ended
    for line in text[:text.rfind("\n") + 1].splitlines():
        kind, *numbers = line.split()
        if kind == "ack":
            acks.append((int(numbers[0]), int(numbers[1])))
        elif kind == "bytes":
            ack_bytes = int(numbers[0])
        elif kind == "end":
            ended = True
    return acks, ack_bytes, ended


def xferin_output(wire, part):
    try:
        with open(os.path.join(wire, os.path.basename(part) + ".lines"), "rb") as lines:
            return lines.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def xferin_counts(wire, part):
    lines = [line.rstrip("\r") for line in xferin_output(wire, part).split("\n")[:-1]]
    return receiver_counts(lines, PEER)


class Scenarios:
    def __init__(self, work):
        self.work = work
        self.prefix = os.path.join(work, "irc")
        self.downloads = os.path.join(work, "received")
        self.irssi_downloads = os.path.join(work, "irssi-downloads")
        self.files = os.path.join(work, "files")
        self.wire = os.path.join(work, "wire")
        self.conversation = os.path.join(self.prefix, LOOPBACK, PEER, "out")
        self.irssi = self.iidcc = None
        self.cut_ids = []  # transfers cut on purpose

    def start(self, bin_dir, iidcc_path):
        work, self.bin_dir = self.work, bin_dir
        for folder in (self.irssi_downloads, self.files, self.wire):
            os.makedirs(folder)
        helpers = harness.wrapped_helpers(bin_dir, os.path.join(work, "helpers"), {
            "xferin": (__file__, "--relay-xferin", self.wire),
            "xferout": (harness.__file__, "--cut-xferout", self.wire)})

        irc_port = harness.start_ngircd(work)
        start(["ii", "-i", self.prefix, "-s", LOOPBACK, "-p", str(irc_port), "-n", "alice"],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.irssi = Irssi(os.path.join(work, "irssi"), irc_port, PEER, self.irssi_downloads)
        IrcClient(irc_port, "watcher").wait_online("alice", 30)
        self.iidcc = Iidcc(iidcc_path, self.prefix, helpers, self.downloads, "--allow-private",
                           "--accept", PEER)

    def close(self):
        if self.irssi:
            self.irssi.close()

    def events(self, tid):
        """The events iidcc reported for transfer TID, in order."""
        return re.findall(r'^\d+ #%s %s "[^"]*" (.*)$' % (tid, PEER), self.iidcc.text(), re.M)

    def check_events(self, tid, first, last):
        """Checks that iidcc reported events matching FIRST, then steps of progress, then LAST,
        and nothing else, for transfer TID."""
        events = self.events(tid)
        progress = [int(event[len("progress: "):-2]) for event in events[len(first):-1]
                    if re.fullmatch(r"progress: \d+ %", event)]
        assert len(events) == len(first) + len(progress) + 1 and all(
            re.fullmatch(pattern, event) for pattern, event in zip(first + [last], events[:len(
                first)] + events[-1:])), "iidcc's events for #%s:\n%s" % (tid, "\n".join(events))
        assert progress == sorted(set(progress)) and all(
            0 < value <= 100 and value % 10 == 0 for value in progress), (
                "iidcc's progress for #%s: %s" % (tid, progress))

    def notices_mark(self):
        return os.path.getsize(self.conversation) if os.path.exists(self.conversation) else 0

    def check_notices(self, mark, name, first, size):
        """Checks that iidcc told the conversation with irssi of the start and the end, since
        MARK."""
        with open(self.conversation, "rb") as f:
            f.seek(mark)
            text = f.read().decode("utf-8", "replace")
        told = re.findall(r"^\d+ -!- iidcc: (.*)$", text, re.M)
        assert len(told) == 2 and told[0] == '%s "%s" (%d bytes)' % (first, name, size) and \
            told[1].startswith('"%s": completed: %d bytes, ' % (name, size)), (
                "iidcc's notices to %s:\n%s" % (PEER, "\n".join(told)))

    def send_to_irssi(self, name, content, seconds):
        size, mark = len(content), self.notices_mark()
        path = write_file(self.files, name, content)
        self.iidcc.command("send %s %s" % (PEER, path))
        offered = self.iidcc.wait(r'#(\d+) %s "%s" offered: %d bytes at 127\.0\.0\.1 port (\d+)'
                                  % (PEER, re.escape(name), size), 20)
        tid, port = offered.group(1), offered.group(2)
        request = self.irssi.wait_event("dcc request", 20, type="GET", arg=name)
        assert (request["size"], request["port"], request["addr"]) == (str(size), port, LOOPBACK), (
            "irssi's record of the offer: %s" % request)
        assert request["file_quoted"] == ("1" if " " in name else "0"), (
            "irssi's record of the offer: %s" % request)
        self.iidcc.wait(r'#%s %s "%s" (completed|failed): ' % (tid, PEER, re.escape(name)),
                        seconds)
        self.check_events(tid, [r"offered: %d bytes at 127\.0\.0\.1 port %s, .*" % (size, port),
                                "connected: sending"],
                          r"completed: %d bytes, \d+\.\d{6} Kbytes/sec, %s" % (
                              size, re.escape(path)))
        closed = self.irssi.wait_event("dcc closed", 20, type="GET", arg=name)
        assert closed["transfd"] == str(size), "irssi's record: %s" % closed
        assert same_content(os.path.join(self.irssi_downloads, name), content), (
            "irssi's copy of %s differs" % name)
        self.check_notices(mark, name, "offering", size)
        return "#%s; irssi's record: GET %s, %s of %s bytes, name quoted: %s" % (
            tid, name, closed["transfd"], closed["size"], request["file_quoted"])

    def receive_from_irssi(self, name, content, seconds):
        size, mark = len(content), self.notices_mark()
        self.irssi.send_file("alice", write_file(self.files, name, content))
        offer = self.iidcc.wait(r'#(\d+) %s "%s" offer: %d bytes from 127\.0\.0\.1 port \d+\n'
                                % (PEER, re.escape(name), size), 20)
        tid = offer.group(1)
        part = os.path.join(self.downloads, name + ".part")
        outcome = r'#%s %s "%s" (completed|failed): ' % (tid, PEER, re.escape(name))
        closed = None
        try:
            # every byte has reached xferin and xferin has counted it
            wait_for(lambda: xferin_counts(self.wire, part)[-1:] == [size], seconds,
                     "all of %s to reach xferin and be counted" % name)
            closed = await_end_of_send(self.irssi, "alice", name,
                                       lambda: xferin_counts(self.wire, part),
                                       lambda: wire_log(self.wire, part)[:2])
            self.iidcc.wait(outcome, seconds)
        finally:
            if not closed:
                self.irssi.close_dcc("send", "alice", name)
                try:  # the next case starts with this transfer over
                    self.iidcc.wait(outcome, 20)
                except AssertionError:
                    pass
        stored = os.path.join(self.downloads, name)
        self.check_events(tid, [r"offer: %d bytes from 127\.0\.0\.1 port \d+" % size,
                                "accepted: storing as %s" % re.escape(part),
                                "connected: receiving"],
                          r"completed: %d bytes, \d+\.\d{6} Kbytes/sec, %s" % (
                              size, re.escape(stored)))
        assert same_content(stored, content), "iidcc's copy of %s differs" % name
        assert not os.path.exists(part), "part file left behind"
        acks, ack_bytes, ended = wire_log(self.wire, part)
        assert ended, "the relay did not see both ends close"
        counts = check_receiver_lines(xferin_output(self.wire, part), part, PEER, size)
        check_acks(acks, ack_bytes, counts)
        assert closed["transfd"] == str(size), "irssi's record: %s" % closed
        self.check_notices(mark, name, "receiving", size)
        how = ("finished by itself" if closed["gotalldata"] == "1"
               else "did not finish by itself, closed by hand")
        return ("#%s; irssi's record: SEND %s, %s of %s bytes, %s; xferin's acknowledgements "
                "right: %d" % (tid, name, closed["transfd"], closed["size"], how, len(counts)))

    def resume_from_irssi(self, name, content, seconds):
        """irssi sends; the link dies at 40 %; iidcc keeps the part; irssi offers the file again
        and iidcc resumes it by itself, acknowledging from the start of the file."""
        size, cut_at = len(content), len(content) * 2 // 5
        part = os.path.join(self.downloads, name + ".part")
        with open(os.path.join(self.wire, name + ".part.cut"), "w") as cut:
            cut.write(str(cut_at))
        path = write_file(self.files, name, content)
        self.irssi.send_file("alice", path)
        self.iidcc.wait(r'#\d+ %s "%s" failed: .*; part kept: %s, %d of %d bytes, to resume\n'
                        % (PEER, re.escape(name), re.escape(part), cut_at, size), seconds)
        self.irssi.wait_event("dcc closed", 20, type="SEND", arg=name)
        self.irssi.send_file("alice", path)
        tid = self.iidcc.wait(r'#(\d+) %s "%s" resuming: asked for the rest from byte %d'
                              % (PEER, re.escape(name), cut_at), 20).group(1)
        closed = self.irssi.wait_event("dcc closed", seconds, type="SEND", arg=name,
                                       skipped=cut_at)
        stored = self.iidcc.wait(r'#%s %s "%s" completed: %d bytes, [0-9.]+ Kbytes/sec, (.*)\n'
                                 % (tid, PEER, re.escape(name), size), seconds).group(1)
        assert same_content(stored, content), "iidcc's resumed copy of %s differs" % name
        assert not os.path.exists(part) and not os.path.exists(part + ".from"), "part left"
        assert (closed["transfd"], closed["gotalldata"]) == (str(size), "1"), (
            "irssi's record: %s" % closed)
        # on the wire: the count from the start of the file after every read of this run
        wait_for(lambda: wire_log(self.wire, part)[2], 10, "the relay to see both ends close")
        acks, ack_bytes, _ = wire_log(self.wire, part)
        counts = xferin_counts(self.wire, part)
        assert counts and counts[0] > cut_at and counts[-1] == size, "xferin's counts %s" % counts
        assert ack_bytes == 4 * len(counts) and [v for v, _ in acks] == counts, (
            "xferin's acknowledgements %s for its counts %s" % (acks[:3], counts[:3]))
        assert all(value - cut_at <= passed for value, passed in acks), "acknowledged ahead"
        return "#%s resumed at %d; irssi's record: SEND %s, %s of %s bytes from %s, finished by " \
            "itself; xferin's %d acknowledgements absolute" % (
                tid, cut_at, name, closed["transfd"], closed["size"], closed["skipped"],
                len(counts))

    def irssi_resumes(self, name, content, seconds):
        """iidcc sends; xferout dies at 30 %; offered again, irssi (auto-resume on) asks to resume
        and iidcc sends the rest."""
        size = len(content)
        path = write_file(self.files, name, content)
        with open(os.path.join(self.wire, name + ".cut"), "w") as cut:
            cut.write("30")
        self.iidcc.command("send %s %s" % (PEER, path))
        self.cut_ids.append(self.iidcc.wait(r'#(\d+) %s "%s" failed: xferout was ended by signal '
                                            r'9' % (PEER, re.escape(name)), seconds).group(1))
        broken = self.irssi.wait_event("dcc closed", 20, type="GET", arg=name)
        kept = os.path.getsize(os.path.join(self.irssi_downloads, name))
        assert 0 < kept < size and broken["transfd"] == str(kept), "irssi's record: %s" % broken
        self.irssi.set("dcc_autoresume", "on")
        try:
            self.iidcc.command("send %s %s" % (PEER, path))
            tid = self.iidcc.wait(r'#(\d+) %s "%s" resuming: sending from byte %d'
                                  % (PEER, re.escape(name), kept), 20).group(1)
            self.iidcc.wait(r'#%s %s "%s" completed: %d bytes' % (tid, PEER, re.escape(name), size),
                            seconds)
            closed = self.irssi.wait_event("dcc closed", 20, type="GET", arg=name, skipped=kept)
        finally:
            self.irssi.set("dcc_autoresume", "off")
        assert closed["transfd"] == str(size), "irssi's record: %s" % closed
        assert same_content(os.path.join(self.irssi_downloads, name), content), (
            "irssi's resumed copy of %s differs" % name)
        return "#%s from byte %d; irssi's record: GET %s, %s of %s bytes from %s" % (
            tid, kept, name, closed["transfd"], closed["size"], closed["skipped"])

    def irssi_closed(self, kind, name, seconds, **fields):
        """irssi's record of its transfer of NAME once it has ended; a send of irssi's that
        waits on at the end (see above) is closed by hand once iidcc has the whole file"""
        try:
            return self.irssi.wait_event("dcc closed", seconds, type=kind, arg=name, **fields)
        except AssertionError:
            if kind != "SEND":
                raise
            self.irssi.close_dcc("send", "alice", name)
            return self.irssi.wait_event("dcc closed", 20, type=kind, arg=name, **fields)

    def irssi_sends_passive(self, name, content, seconds, kept=0):
        """irssi offers passive (/dcc send -passive); iidcc's xferin listens and the answer
        names it; irssi connects and sends. With KEPT bytes of a part kept from an earlier
        transfer, iidcc asks for the rest with the passive RESUME first."""
        size = len(content)
        part = os.path.join(self.downloads, name + ".part")
        if kept:
            write_file(self.downloads, name + ".part", content[:kept])
            write_file(self.downloads, name + ".part.from",
                       b"iidcc part\nnick %s\nsize %d\nname %s\n" % (
                           PEER.encode(), size, name.encode()))
        self.irssi.command('/dcc send -passive alice "%s"' % write_file(self.files, name,
                                                                        content))
        offer = self.iidcc.wait(r'#(\d+) %s "%s" offer: %d bytes, passive \(token (\d+)\)'
                                % (PEER, re.escape(name), size), 20)
        tid, token = offer.group(1), offer.group(2)
        if kept:
            self.iidcc.wait(r'#%s %s "%s" resuming: asked for the rest from byte %d'
                            % (tid, PEER, re.escape(name), kept), 20)
            self.iidcc.wait(r'#%s %s "%s" resumed: going on from byte %d'
                            % (tid, PEER, re.escape(name), kept), 20)
        answered = self.iidcc.wait(r'#%s %s "%s" answered: listening at 127\.0\.0\.1 port (\d+)'
                                   % (tid, PEER, re.escape(name)), 20)
        stored = self.iidcc.wait(r'#%s %s "%s" completed: %d bytes, [0-9.]+ Kbytes/sec, (.*)\n'
                                 % (tid, PEER, re.escape(name), size), seconds).group(1)
        assert same_content(stored, content), "iidcc's copy of %s differs" % name
        assert not os.path.exists(part) and not os.path.exists(part + ".from"), "part left"
        closed = self.irssi_closed("SEND", name, 20)
        assert closed["transfd"] == str(size), "irssi's record: %s" % closed
        if kept:
            assert closed["skipped"] == str(kept), "irssi's record: %s" % closed
        return "#%s token %s, answered with port %s%s; irssi's record: SEND %s, %s of %s " \
            "bytes from %s" % (tid, token, answered.group(1),
                               ", resumed at %d" % kept if kept else "", name, closed["transfd"],
                               closed["size"], closed["skipped"])

    def irssi_sends_passive_resumed(self, name, content, seconds):
        return self.irssi_sends_passive(name, content, seconds, kept=len(content) * 2 // 5)

    def send_passive_to_irssi(self, name, content, seconds, kept=0):
        """iidcc offers passive (send -p); irssi's user takes it with /dcc get (or, holding KEPT
        bytes of it, /dcc resume, which iidcc answers with the passive ACCEPT); irssi listens and
        answers, and iidcc connects and sends."""
        size = len(content)
        path = write_file(self.files, name, content)
        if kept:
            write_file(self.irssi_downloads, name, content[:kept])
        self.iidcc.command("send -p %s %s" % (PEER, path))
        tid = self.iidcc.wait(r'#(\d+) %s "%s" offered passive: %d bytes, .*the peer\'s client '
                              r'may have to take it by hand' % (PEER, re.escape(name), size),
                              20).group(1)
        request = self.irssi.wait_event("dcc request", 20, type="GET", arg=name)
        assert (request["size"], request["port"]) == (str(size), "0"), (
            "irssi's record of the offer: %s" % request)
        if kept:
            self.irssi.command('/dcc resume alice "%s"' % name)
            self.iidcc.wait(r'#%s %s "%s" resuming: sending from byte %d, as the peer asked'
                            % (tid, PEER, re.escape(name), kept), 20)
        else:
            self.irssi.get_file("alice", name)
        answer = self.iidcc.wait(r'#%s %s "%s" answered: the peer listens at 127\.0\.0\.1 port '
                                 r'(\d+); connecting' % (tid, PEER, re.escape(name)), 20)
        self.iidcc.wait(r'#%s %s "%s" completed: %d bytes' % (tid, PEER, re.escape(name), size),
                        seconds)
        closed = self.irssi_closed("GET", name, 20)
        assert closed["transfd"] == str(size), "irssi's record: %s" % closed
        if kept:
            assert closed["skipped"] == str(kept), "irssi's record: %s" % closed
        assert same_content(os.path.join(self.irssi_downloads, name), content), (
            "irssi's copy of %s differs" % name)
        return "#%s; irssi listened on port %s%s; irssi's record: GET %s, %s of %s bytes from " \
            "%s" % (tid, answer.group(1), ", resumed at %d" % kept if kept else "", name,
                    closed["transfd"], closed["size"], closed["skipped"])

    def irssi_resumes_passive(self, name, content, seconds):
        return self.send_passive_to_irssi(name, content, seconds, kept=len(content) * 3 // 10)

    def clean_end(self):
        assert self.iidcc.process.poll() is None, "iidcc has ended"
        # the cuts made on purpose are no complaint
        complaints = [line for line in re.findall(r"^\d+ (?:#\d+ .*? )?(?:error|failed|note): .*$",
                                                  self.iidcc.text(), re.M)
                      if not line.endswith(" bytes, to resume") and not any(
                          " #%s " % tid in line for tid in self.cut_ids)]
        assert not complaints, "iidcc's complaints:\n%s" % "\n".join(complaints)
        left = [name for name in os.listdir(self.downloads) if name.endswith(".part")]
        assert not left, "part files left: %s" % left
        self.iidcc.stop()
        stopped = self.iidcc.wait(r"stopped by signal 15: (.*)\n", 5).group(1)
        assert stopped == ("ended 0 transfer(s), withdrew 0 offer(s) of ours, kept 0 offer(s) "
                           "to us for the next start"), stopped
        return "still running after every transfer; SIGTERM: %s" % stopped


def main():
    bin_dir, iidcc_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = harness.missing_tools("ii", "irssi", "tmux", "ngircd")
    if missing:
        # as root, scripts/install-deps.sh has installed it: a missing one is a failure
        if os.geteuid() == 0:
            print("FAIL %s is not installed" % missing[0])
            return 1
        print("skipped: %s is not installed" % missing[0])
        return harness.SKIP
    work = tempfile.mkdtemp(prefix="iidcc-irssi-")
    scenarios = s = Scenarios(work)
    failures = 0
    try:
        s.start(bin_dir, iidcc_path)
        random = os.urandom
        cases = [
            ("iidcc sends", s.send_to_irssi, "large.bin", random(3000000), 120),
            ("iidcc sends a small file", s.send_to_irssi, "small.bin", random(2049), 60),
            ("iidcc sends a name with blanks", s.send_to_irssi, "two words.bin", random(30000),
             60),
            ("irssi resumes from iidcc", s.irssi_resumes, "resumed-by-irssi.bin",
             random(3000000), 60),
            ("irssi sends", s.receive_from_irssi, "sent.bin", random(3000000), 120),
            ("irssi sends a small file", s.receive_from_irssi, "sent-small.bin", random(2049), 60),
            ("irssi sends a name with blanks", s.receive_from_irssi, "sent words.bin",
             random(30000), 60),
            ("irssi resumes after a cut", s.resume_from_irssi, "resumed words.bin",
             random(1000000), 60),
            ("irssi sends passive", s.irssi_sends_passive, "passive-in.bin", random(2000000),
             60),
            ("irssi sends passive onto a kept part", s.irssi_sends_passive_resumed,
             "passive in kept.bin", random(1000000), 60),
            ("iidcc sends passive, irssi takes it by hand", s.send_passive_to_irssi,
             "passive-out.bin", random(2000000), 60),
            ("iidcc sends passive, irssi resumes it by hand", s.irssi_resumes_passive,
             "passive out resumed.bin", random(1000000), 60),
        ]
        for title, run, name, content, seconds in cases:
            if not run_case(title, len(content), lambda: run(name, content, seconds)):
                failures += 1
        if not run_case("iidcc clean at the end", None, s.clean_end):
            failures += 1
    finally:
        scenarios.close()
        harness.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--relay-xferin"]:
        sys.exit(relayed_xferin(*sys.argv[2:]))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
