"""The cases of ii_interop.py about iidcc as people use it day to day: what the status, the
query files and the peers are told, and what holds across a second start, a restart after
kill -9, a removed downloads folder and a replaced out file. Each takes the Scenarios of
ii_interop.py; each waits with a deadline.
"""
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import harness
from harness import wait_for


def query(s, nick):
    path = os.path.join(s.prefix, "127.0.0.1", nick, "out")
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def wait_query(s, nick, pattern, seconds=20):
    return wait_for(lambda: re.search(pattern, query(s, nick)), seconds,
                    "%r in %s's query; it holds:\n%s" % (pattern, nick, query(s, nick)[-1500:]))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def refusal_and_query_lines(s):
    """A refusal names the offered file; the query file tells the waiting offer with the command
    and where to write it, the refusal and the decline; the peer gets plain NOTICEs."""
    s.offer_from_mallory("big one.iso", 4000, 5000001)
    s.iidcc.wait(r'#\d+ mallory "big one.iso" refused: a size of 5000001 bytes', 20)
    notice = s.mallory.wait_line(r'NOTICE mallory :(.*refused "big one.iso".*)', 20).group(1)
    assert "\x01" not in notice, "a CTCP, not a plain NOTICE: %r" % notice
    wait_query(s, "mallory", r'-!- iidcc: refused "big one.iso": a size of 5000001 bytes')
    sender = s.sender(b"q" * 10)
    s.offer_from_mallory('say"hi".txt', sender.port, 10)
    try:
        tid = s.iidcc.wait(r'#(\d+) mallory "say\\"hi\\".txt" waiting', 20).group(1)
    except AssertionError:
        raise AssertionError(query(s, "mallory")[-2000:])
    fifo = os.path.join(s.iidcc.dcc, "in")
    wait_query(s, "mallory", r'-!- iidcc: mallory offers "say\\"hi\\".txt" \(10 bytes\): write '
               r'"accept %s" or "decline %s" to %s within \d+ s' % (tid, tid, re.escape(fifo)))
    s.iidcc.command("decline %s" % tid)
    s.mallory.wait_line(r'NOTICE mallory :declined "say\\"hi\\".txt"', 20)
    wait_query(s, "mallory", r'-!- iidcc: "say\\"hi\\".txt": declined')
    sender.close()
    return "refused and declined, each in the status, the query and a NOTICE to mallory"


def second_instance(s):
    first = s.iidcc.process.pid
    second = subprocess.run([s.iidcc_path, "-i", s.prefix, "-s", "127.0.0.1", "-n", "alice",
                             "--helpers", s.bin_dir], capture_output=True, timeout=20)
    assert second.returncode == 1, second
    said = second.stderr.decode()
    assert "held by process %d" % first in said, said
    assert s.iidcc.process.poll() is None, "the first iidcc ended"
    s.iidcc.command("list")
    s.iidcc.wait(r"autoaccept: ", 20)
    return said.strip()


def nick_not_there(s):
    path = s.file("for-nobody.bin", os.urandom(1000))
    begun = time.monotonic()
    s.iidcc.command("send nosuchnick %s" % path)
    why = s.iidcc.wait(r'nosuchnick "for-nobody.bin" withdrawn: (.*)\n', 20).group(1)
    took = time.monotonic() - begun
    assert "no nick nosuchnick" in why and took < 10, (why, took)
    s.iidcc.command("send alice %s" % path)
    own = s.iidcc.wait(r'alice "for-nobody.bin" not offered: (.*)\n', 20).group(1)
    assert "your own nick" in own, own
    # a relative path from iidcc's folder, shown absolute, and the system's error in words
    here = os.readlink("/proc/%d/cwd" % s.iidcc.process.pid)
    s.iidcc.command("send mallory no-such-file.bin")
    s.iidcc.wait(r'mallory "no-such-file.bin" not offered: %s: no such file or directory'
                 % re.escape(os.path.join(here, "no-such-file.bin")), 20)
    return "withdrawn after %.1f s: %s" % (took, why)


def decline_seen_by_weechat(s):
    """WeeChat's offer waits (its nick taken off the auto-accept list while iidcc runs); the
    decline reaches WeeChat as a plain NOTICE that it shows."""
    s.iidcc.command("autoaccept -weebot")
    s.iidcc.wait(r"autoaccept: nobody", 20)
    path = s.file("not-wanted.bin", os.urandom(2000))
    s.weechat.command("/dcc send alice %s" % path)
    tid = s.iidcc.wait(r'#(\d+) weebot "not-wanted.bin" waiting', 30).group(1)
    s.iidcc.command("decline %s" % tid)
    try:
        wait_for(lambda: 'declined "not-wanted.bin"' in s.weechat.log(), 30,
                 "the NOTICE in WeeChat's log")
    except AssertionError as e:
        raise AssertionError("%s; iidcc reported:\n%s" % (e, s.iidcc.text()[-2000:]))
    s.iidcc.command("autoaccept weebot")
    s.iidcc.wait(r"autoaccept: weebot", 20)
    return "WeeChat showed: declined \"not-wanted.bin\""


class SlowReceiver:
    """Takes mallory's offer and reads it, acknowledging each read, until `pause_at` bytes; then
    stops reading until released, and reads the rest."""

    def __init__(self, port, size, pause_at):
        self.size, self.pause_at = size, pause_at
        self.paused, self.release, self.received = threading.Event(), threading.Event(), 0
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with self.sock:
            try:
                while self.received < self.size:
                    if self.received >= self.pause_at and not self.release.is_set():
                        self.paused.set()
                        self.release.wait(30)
                    chunk = self.sock.recv(4096)
                    if not chunk:
                        return
                    self.received += len(chunk)
                    self.sock.sendall(struct.pack(">I", self.received & 0xFFFFFFFF))
            except OSError:
                return


def list_both_ways(s):
    content = os.urandom(400000)
    incoming, tin = s.offer_and_accept("coming.bin", content, send=200000, hold=True)
    s.iidcc.wait(r"#%s .* progress: 50 %%" % tin, 30)
    path = s.file("going.bin", os.urandom(409600))
    s.iidcc.command("send mallory %s" % path)
    offer = s.mallory.wait_line(r"DCC SEND going.bin \d+ (\d+) 409600", 20)
    receiver = SlowReceiver(int(offer.group(1)), 409600, 204800)
    tout = s.iidcc.wait(r'#(\d+) mallory "going.bin" connected: sending', 20).group(1)
    wait_for(receiver.paused.is_set, 20, "the receiver halfway")
    s.iidcc.wait(r"#%s .* progress: [45]0 %%" % tout, 20)
    s.iidcc.new_mark()
    s.iidcc.command("list")
    form = r"(\d+) of %d bytes acknowledged \((\d+) %%\), [0-9.]+ Kbytes/sec, about \d+ s left"
    got_in = s.iidcc.wait(r"#%s .* receiving: %s" % (tin, form % 400000), 20)
    got_out = s.iidcc.wait(r"#%s .* sending: %s" % (tout, form % 409600), 20)
    assert int(got_in.group(1)) == 200000, got_in.group(0)
    assert 0 < int(got_out.group(1)) < 409600, got_out.group(0)
    incoming.release.set()
    receiver.release.set()
    s.iidcc.wait(r"#%s .* completed: " % tin, 30)
    s.iidcc.wait(r"#%s .* completed: " % tout, 30)
    for started, ended in [('receiving "coming.bin" \(400000 bytes\)', '"coming.bin": completed: '),
                           ('offering "going.bin" \(409600 bytes\)', '"going.bin": completed: ')]:
        wait_query(s, "mallory", "-!- iidcc: " + started)
        wait_query(s, "mallory", "-!- iidcc: " + ended)
    incoming.close()
    receiver.thread.join(10)
    return "%s | %s" % (got_in.group(0), got_out.group(0))


def removed_folder(s):
    content = os.urandom(60000)
    sender, tid = s.offer_and_accept("lost.bin", content, send=30000, hold=True)
    s.iidcc.wait(r"#%s .* progress: 50 %%" % tid, 30)
    for name in os.listdir(s.downloads):
        os.unlink(os.path.join(s.downloads, name))
    os.rmdir(s.downloads)
    sender.release.set()
    failed = s.iidcc.wait(r"#%s mallory \"lost.bin\" failed: (.*)\n" % tid, 30).group(1)
    sender.close()
    os.mkdir(s.downloads, 0o700)
    assert "the downloads folder %s is missing" % s.downloads in failed, failed
    assert "part kept" not in failed, failed
    return failed


def replaced_out_file(s):
    """ii's out file of mallory replaced by a longer one (another inode): its offer is seen."""
    out = os.path.join(s.prefix, "127.0.0.1", "mallory", "out")
    sender = s.sender(b"r" * 10)
    size = os.path.getsize(out)
    padding = "".join("%d -!- filler line %d\n" % (int(time.time()), n)
                      for n in range(size // 20 + 10))
    offer = "%d <mallory> \x01DCC SEND rotated.txt 2130706433 %d 10\x01\n" % (time.time(),
                                                                           sender.port)
    with open(out + ".new", "w") as f:
        f.write(padding + offer)
    os.rename(out + ".new", out)
    s.iidcc.wait(r'#\d+ mallory "rotated.txt" waiting', 20)
    sender.close()
    return "the offer in the new file of %d bytes (the old one had %d) was seen" % (
        os.path.getsize(out), size)


def kill_and_restart(s):
    """kill -9 with an offer waiting and a transfer running: no child outlives iidcc, and the
    next start lists the offer as waiting again (taken only when accepted), names the transfer
    with its part kept, names a part file nobody owns, and goes on with IDs."""
    waiting = s.sender(b"w" * 10)
    s.offer_from_mallory("left-waiting.txt", waiting.port, 10)
    twait = int(s.iidcc.wait(r'#(\d+) mallory "left-waiting.txt" waiting', 20).group(1))
    content = os.urandom(100000)
    sender, trun = s.offer_and_accept("left-running.bin", content, send=40000, hold=True)
    s.iidcc.wait(r"#%s .* progress: 40 %%" % trun, 30)
    stray = os.path.join(s.downloads, "stray.bin.part")
    with open(stray, "wb") as f:
        f.write(b"s" * 123)
    kept = os.path.join(s.downloads, "kept.bin.part")  # a broken transfer's, with its record
    with open(kept, "wb") as f:
        f.write(b"k" * 45)
    with open(kept + ".from", "w") as f:
        f.write("iidcc part\nnick mallory\nsize 500\nname kept.bin\n")
    children = s.iidcc.children()
    assert children, "no child mid-transfer"
    s.iidcc.process.send_signal(signal.SIGKILL)
    s.iidcc.process.wait(timeout=10)
    wait_for(lambda: not any(alive(pid) for pid in children), 10,
             "the children of the killed iidcc to end")
    sender.close()
    s.run_iidcc("--allow-private", "--accept", "weebot", "--max-size", "5000000",
                "--answer-ping")
    again = s.iidcc.wait(r'#%d mallory "left-waiting.txt" (waiting again: .*)\n' % twait, 20)
    wait_query(s, "mallory", r'"left-waiting.txt" waits again: write "accept %d"' % twait)
    assert not waiting.connected.is_set(), "an offer listed again was taken without an accept"
    s.iidcc.command("accept %d" % twait)
    s.iidcc.wait(r'#%d mallory "left-waiting.txt" completed: 10 bytes' % twait, 20)
    waiting.close()
    part = os.path.join(s.downloads, "left-running.bin.part")
    ran = s.iidcc.wait(r'#%d mallory "left-running.bin" (failed: .*)\n' % trun, 20).group(1)
    assert ran.endswith("part kept: %s, 40000 of 100000 bytes, to resume" % part), ran
    assert os.path.getsize(part) == 40000, "part file changed"
    s.iidcc.wait(r"note: %s \(123 bytes\) is a part file that no transfer owns\n" %
                 re.escape(stray), 20)
    s.iidcc.wait(r'note: %s \(45 bytes\) is a part file that no transfer owns; it can be resumed: '
                 r'mallory\'s offer of "kept.bin" \(500 bytes\) waits, and "resume ID" goes on from '
                 r'it\n' % re.escape(kept), 20)
    assert ".part.from" not in s.iidcc.text(), "a record named as a part file"
    for path in (stray, kept, kept + ".from"):
        os.unlink(path)
    new = s.sender(b"n" * 10)
    s.offer_from_mallory("after-restart.txt", new.port, 10)
    tnew = int(s.iidcc.wait(r'#(\d+) mallory "after-restart.txt" waiting', 20).group(1))
    new.close()
    assert tnew > trun, "ID %d again after #%d" % (tnew, trun)
    return "%s; #%d next" % (again.group(1), tnew)


def ping_unanswered_start(s):
    s.iidcc.command("ping mallory")  # mallory's client answers no CTCP
    s.iidcc.wait(r"ping sent to mallory", 20)
    return "sent; the answer is awaited while the next cases run"


def ping_unanswered(s):
    return s.iidcc.wait(r"ping to mallory: no answer within \d+ s", 40).group(0)


CASES = [
    ("refusal and query lines", refusal_and_query_lines),
    ("second iidcc refused", second_instance),
    ("send to a missing nick", nick_not_there),
    ("decline seen by WeeChat", decline_seen_by_weechat),
    ("list both ways", list_both_ways),
    ("out file replaced", replaced_out_file),
    ("kill -9 and restart", kill_and_restart),
    ("ping nobody answers", ping_unanswered_start),
    ("downloads folder removed", removed_folder),  # it empties the downloads folder
    ("ping left unanswered", ping_unanswered),
]
