#!/usr/bin/env python3
"""iidcc behind a home router: ii and iidcc on a lan machine, a masquerading router that maps
ports through UPnP-IGD or NAT-PMP (miniupnpd), forwards a range by hand, or lies (a scripted
hostile gateway), and the IRC server (ngircd) with WeeChat, irssi and a scripted client outside,
each in a network namespace of this run's own with no link to the host.

    router_interop.py BIN_DIR IIDCC     exit 0: passed, 1: failed, 77: not root (namespaces
                                        need it), or a tool missing where install-deps could
                                        not run

Everything it starts it stops by PID; every wait has a deadline; the namespaces are removed.
"""
import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import router_bed  # noqa: E402
from harness import IrcClient, start, wait_for  # noqa: E402
from ii_interop import Iidcc, read, run_iidcc_cases  # noqa: E402
from router_bed import ROUTER_WAN, WAN_ADDRESS  # noqa: E402
from irssi_interop import Irssi  # noqa: E402
from weechat_interop import WeeChat  # noqa: E402

IRC_PORT = 6667
FORWARDED = (40100, 40109)
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def network_namespace(name):
    """This thread inside namespace NAME: a socket made here stays there."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/%s" % name, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(home)
        os.close(target)


def address_of(integer):
    return socket.inet_ntoa(int(integer).to_bytes(4, "big"))


class Network:
    def __init__(self, bed, bin_dir, iidcc_path, work):
        self.bin_dir, self.iidcc_path, self.work = bin_dir, iidcc_path, work
        self.bed = bed
        self.prefix = os.path.join(work, "irc")
        self.downloads = os.path.join(work, "received")
        self.weechat_downloads = os.path.join(work, "weechat-downloads")
        self.irssi_downloads = os.path.join(work, "irssi-downloads")
        os.makedirs(self.weechat_downloads)
        os.makedirs(self.irssi_downloads)
        self.irssi = None
        self.start_ngircd()
        start(self.bed.command_in(self.bed.lan, ["ii", "-i", self.prefix, "-s", WAN_ADDRESS, "-p",
                                                 str(IRC_PORT), "-n", "alice"]),
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with network_namespace(self.bed.wan):
            self.mallory = IrcClient(IRC_PORT, "mallory")
        self.weechat = WeeChat(os.path.join(work, "weechat"), IRC_PORT, self.weechat_downloads,
                               server=WAN_ADDRESS, wrap=self.bed.command_in(self.bed.wan, []))
        self.mallory.wait_online("alice", 30)
        self.mallory.wait_online("weebot", 30)
        self.irssi = Irssi(os.path.join(work, "irssi"), IRC_PORT, "irssibot", self.irssi_downloads,
                           wrap=self.bed.command_in(self.bed.wan, []), server=WAN_ADDRESS)
        self.mallory.wait_online("irssibot", 30)
        self.iidcc = None
        self.fake = None
        self.fake_log = ""
        self.errors = None

    def close(self):
        if self.irssi is not None:  # its tmux server is no child of ours
            self.irssi.close()

    def start_ngircd(self):
        conf = os.path.join(self.work, "ngircd.conf")
        with open(conf, "w") as f:
            f.write("[Global]\nName = irc.test.wan\nInfo = router test\nListen = 0.0.0.0\n"
                    "Ports = %d\nMotdPhrase = test\nPidFile = %s/ngircd.pid\n"
                    "[Limits]\nMaxConnectionsIP = 0\nPingTimeout = 300\nPongTimeout = 300\n"
                    "[Options]\nPAM = no\nIdent = no\nDNS = no\n" % (IRC_PORT, self.work))
        start(self.bed.command_in(self.bed.wan, [shutil.which("ngircd") or "/usr/sbin/ngircd",
                                                 "-n", "-f", conf]),
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: ":%d " % IRC_PORT in self.bed.inside(self.bed.wan, "ss", "-ltn").stdout,
                 20, "ngircd")

    def run_iidcc(self, *options):
        self.stop_iidcc()
        # its standard error, for the cases that look at it
        self.errors = os.path.join(self.work, "iidcc-errors-%d.txt" % len(os.listdir(self.work)))
        with open(self.errors, "wb") as errors:
            self.iidcc = Iidcc(self.iidcc_path, self.prefix, self.bin_dir, self.downloads,
                               "--accept", "weebot", *options, host=WAN_ADDRESS,
                               wrap=self.bed.command_in(self.bed.lan, []), stderr=errors)
        return self.iidcc

    def stop_iidcc(self):
        if self.iidcc is not None and self.iidcc.process.poll() is None:
            self.iidcc.stop()
        self.iidcc = None

    def gateway(self, kind):
        """the router's gateway: "upnp" (UPnP-IGD and NAT-PMP), "natpmp" (NAT-PMP only), None,
        or "fake MODE" (the scripted hostile one)"""
        self.bed.stop_gateway()
        if self.fake is not None:
            self.fake.terminate()
            self.fake.wait(timeout=10)
            self.fake = None
        if kind in ("upnp", "natpmp"):
            self.bed.start_gateway(upnp=kind == "upnp", natpmp=True)
        elif kind is not None:
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_gateway.py")
            self.fake_log = os.path.join(self.work, "fake-gateway-%s.log" % kind.split()[1])
            self.fake = start(self.bed.command_in(self.bed.rtr, [
                sys.executable, script, router_bed.ROUTER_LAN, kind.split()[1], self.fake_log]),
                stdout=subprocess.PIPE)
            assert self.fake.stdout.readline().strip() == b"ready", "the fake gateway did not start"

    def fake_said(self):
        """the lines of the fake gateway's log: what it mapped, removed and refused"""
        return read(self.fake_log).decode().splitlines() if os.path.exists(self.fake_log) else []

    def file(self, name, size):
        content = os.urandom(size)
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(content)
        return path, content

    def no_mapping_within(self, seconds, what):
        wait_for(lambda: not self.bed.mapped_ports(), seconds,
                 "the router to drop the mapping after %s; it maps %s"
                 % (what, self.bed.mapped_ports()))

    # --- cases -----------------------------------------------------------------------------

    def send_to_weechat(self, method, *options, name="behind.bin"):
        iidcc = self.run_iidcc(*options)
        path, content = self.file(name, 2 * 1024 * 1024)
        iidcc.command("send weebot %s" % path)
        offered = iidcc.wait(r'weebot "%s" offered: \d+ bytes at (\S+) port (\d+)' % name, 20)
        address, port = offered.group(1), int(offered.group(2))
        if method:
            mapped = iidcc.wait(r'weebot "%s" mapped: the router \((\w+)\) forwards' % name, 1)
            assert mapped.group(1) == method, mapped.group(0)
        assert address == ROUTER_WAN, "offered %s, not the router's outside address" % address
        iidcc.wait(r'weebot "%s" completed: %d bytes' % (name, len(content)), 60)
        stored = os.path.join(self.weechat_downloads, name)
        wait_for(lambda: os.path.exists(stored) and os.path.getsize(stored) == len(content), 30,
                 "WeeChat's copy")
        assert read(stored) == content, "WeeChat's copy differs"
        self.no_mapping_within(3, "completion")
        return "offered %s port %d; WeeChat's copy byte-identical; no mapping left" % (address,
                                                                                      port)

    def upnp_send(self):
        self.gateway("upnp")
        said = self.send_to_weechat("upnp")
        reach = self.iidcc.wait(r"reach: offers name 44\.77\.0\.1, the router's outside address[^\n]*",
                                1).group(0)
        return said + "; " + reach

    def upnp_send_to_irssi(self):
        self.gateway("upnp")
        iidcc = self.run_iidcc()
        path, content = self.file("for-irssi.bin", 1024 * 1024)
        iidcc.command("send irssibot %s" % path)
        request = self.irssi.wait_event("dcc request", 20, type="GET", arg="for-irssi.bin")
        mapped = iidcc.wait(r'"for-irssi.bin" mapped: the router \(upnp\) forwards 44\.77\.0\.1 '
                            r'port (\d+)', 1)
        assert (request["addr"], request["port"]) == (ROUTER_WAN, mapped.group(1)), request
        iidcc.wait(r'irssibot "for-irssi.bin" completed: %d bytes' % len(content), 60)
        closed = self.irssi.wait_event("dcc closed", 20, type="GET", arg="for-irssi.bin")
        assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
        assert read(os.path.join(self.irssi_downloads, "for-irssi.bin")) == content, \
            "irssi's copy differs"
        self.no_mapping_within(3, "completion")
        return "irssi took the offer of %s port %s: %s of %s bytes, byte-identical" % (
            request["addr"], request["port"], closed["transfd"], closed["size"])

    def natpmp_send(self):
        self.gateway("natpmp")
        return self.send_to_weechat("natpmp", name="natpmp.bin")

    def forwarded_send(self):
        self.gateway(None)
        self.bed.forward_ports(*FORWARDED)
        try:
            said = self.send_to_weechat(None, "--ports", "%d-%d" % FORWARDED, name="forwarded.bin")
            port = int(re.search(r"port (\d+)", said).group(1))
            assert FORWARDED[0] <= port <= FORWARDED[1], "port %d outside the range" % port
            self.iidcc.wait(r"reach: offers name 44\.77\.0\.1, the address the IRC server sees", 1)
        finally:
            self.bed.forward_ports(0, 0)
        return said

    def offer_to_mallory(self, name):
        """an offer to mallory, who never takes it: (transfer ID, address, port) as offered;
        port 0 for a passive offer, whose address is a placeholder"""
        path, _ = self.file(name, 5000)
        self.iidcc.command("send mallory %s" % path)
        offer = self.mallory.wait_line(r"PRIVMSG mallory :\x01DCC SEND %s (\d+) (\d+) 5000"
                                       r"( \d+)?\x01" % re.escape(name), 20)
        tid = self.iidcc.wait(r'#(\d+) mallory "%s" offered' % re.escape(name), 5).group(1)
        assert (offer.group(2) == "0") == (offer.group(3) is not None), offer.group(0)
        return tid, address_of(offer.group(1)), int(offer.group(2))

    def passive_by_itself(self):
        """no gateway and nothing forwarded: nobody outside could connect, so the offer goes out
        passive by itself; irssi's user takes it by hand, irssi listens outside, iidcc connects
        out through the router"""
        self.gateway(None)
        iidcc = self.run_iidcc()
        name = "passive-out.bin"
        path, content = self.file(name, 1024 * 1024)
        iidcc.command("send irssibot %s" % path)
        tid = iidcc.wait(r'#(\d+) irssibot "%s" offered passive: ' % name, 30).group(1)
        note = iidcc.wait(r'#%s irssibot "%s" note: (without a port mapping[^\n]*)' % (tid, name),
                          1).group(1)
        request = self.irssi.wait_event("dcc request", 20, type="GET", arg=name)
        assert request["port"] == "0", "irssi's record of the offer: %s" % request
        self.irssi.get_file("alice", name)
        answer = iidcc.wait(r'#%s irssibot "%s" answered: the peer listens at ([0-9.]+) port (\d+)'
                            % (tid, name), 20)
        assert answer.group(1) == WAN_ADDRESS, answer.group(0)
        iidcc.wait(r'#%s irssibot "%s" completed: %d bytes' % (tid, name, len(content)), 60)
        closed = self.irssi.wait_event("dcc closed", 20, type="GET", arg=name)
        assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
        assert read(os.path.join(self.irssi_downloads, name)) == content, "irssi's copy differs"
        reach = re.findall(r"reach: [^\n]*", iidcc.text())[-1]
        assert "go out passive" in reach or "goes out passive" in reach, reach
        return "%s; irssi listened at %s port %s: %s of %s bytes, byte-identical; %s" % (
            note, answer.group(1), answer.group(2), closed["transfd"], closed["size"], reach)

    def mapping_ends(self):
        self.gateway("upnp")
        ended = []
        for how in ("cancel", "expiry", "RESUME", "SIGTERM"):
            iidcc = self.run_iidcc("--offer-timeout", "3")
            tid, address, port = self.offer_to_mallory("%s.bin" % how.lower())
            assert address == ROUTER_WAN and self.bed.mapped_ports() == [port], \
                (address, port, self.bed.mapped_ports())
            begun = time.monotonic()
            if how == "cancel":
                iidcc.command("cancel %s" % tid)
            elif how == "RESUME":  # of the whole file: nothing to send, the offer is withdrawn
                self.mallory.send("PRIVMSG alice :\x01DCC RESUME resume.bin %d 5000\x01" % port)
                iidcc.wait(r'#%s mallory "resume.bin" withdrawn' % tid, 5)
            elif how == "SIGTERM":
                iidcc.stop()
            self.no_mapping_within(8 if how == "expiry" else 3, how)
            ended.append("%s %.1f s" % (how, time.monotonic() - begun))
        return "mapping gone after " + ", ".join(ended)

    def mapping_kept_on_resume(self):
        """a RESUME taken: the ACCEPT names the mapped port, and the mapping stays for the peer"""
        self.gateway("upnp")
        iidcc = self.run_iidcc()
        tid, _, port = self.offer_to_mallory("kept.bin")
        self.mallory.send("PRIVMSG alice :\x01DCC RESUME kept.bin %d 100\x01" % port)
        self.mallory.wait_line(r"PRIVMSG mallory :\x01DCC ACCEPT kept.bin %d 100\x01" % port, 20)
        iidcc.wait(r'#%s mallory "kept.bin" resuming: sending from byte 100' % tid, 5)
        assert self.bed.mapped_ports() == [port], (port, self.bed.mapped_ports())
        iidcc.command("cancel %s" % tid)
        self.no_mapping_within(3, "cancel after a RESUME")
        return "ACCEPT for port %d; the mapping stayed until the cancel" % port

    def passive_from_outside_through_mapping(self):
        """irssi outside offers passive: iidcc's xferin listens behind the router, which maps its
        port as for an offer of iidcc's own; the answer names the router's outside address and
        the mapped port, irssi connects through it, and the mapping goes once it has"""
        self.gateway("upnp")
        iidcc = self.run_iidcc("--accept", "irssibot")
        name = "passive-in.bin"
        path, content = self.file(name, 1024 * 1024)
        self.irssi.command('/dcc send -passive alice "%s"' % path)
        tid = iidcc.wait(r'#(\d+) irssibot "%s" offer: %d bytes, passive' % (name, len(content)),
                         20).group(1)
        mapped = iidcc.wait(r'#%s irssibot "%s" mapped: the router \(upnp\) forwards 44\.77\.0\.1 '
                            r'port (\d+) to port (\d+)' % (tid, name), 20)
        answered = iidcc.wait(r'#%s irssibot "%s" answered: listening at ([0-9.]+) port (\d+)'
                              % (tid, name), 5)
        assert (answered.group(1), answered.group(2)) == (ROUTER_WAN, mapped.group(1)), \
            answered.group(0)
        stored = iidcc.wait(r'#%s irssibot "%s" completed: %d bytes, [0-9.]+ Kbytes/sec, (.*)\n'
                            % (tid, name, len(content)), 60).group(1)
        assert read(stored) == content, "iidcc's copy differs"
        try:
            closed = self.irssi.wait_event("dcc closed", 20, type="SEND", arg=name)
        except AssertionError:  # irssi's send may wait on at the end: the copy is proven
            self.irssi.close_dcc("send", "alice", name)
            closed = self.irssi.wait_event("dcc closed", 20, type="SEND", arg=name)
        assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
        self.no_mapping_within(3, "the connection")
        return "answered %s port %s, forwarded to %s; irssi's record: %s of %s bytes; no mapping " \
            "left" % (answered.group(1), answered.group(2), mapped.group(2), closed["transfd"],
                      closed["size"])

    def map_off(self):
        self.gateway("upnp")
        self.run_iidcc("--map", "off")
        tid, _, port = self.offer_to_mallory("unmapped.bin")
        assert port == 0, "offered port %d with --map off, not passive" % port
        assert not self.bed.mapped_ports(), "mapped with --map off: %s" % self.bed.mapped_ports()
        self.iidcc.command("cancel %s" % tid)
        return "offered passive; the router maps nothing"

    def own_ip_wins(self):
        self.gateway("upnp")
        self.run_iidcc("--own-ip", "5.6.7.8")
        tid, address, _ = self.offer_to_mallory("own.bin")
        assert address == "5.6.7.8", "offered %s" % address
        assert not self.bed.mapped_ports(), "mapped despite --own-ip"
        self.iidcc.command("cancel %s" % tid)
        return "offered 5.6.7.8"

    def fails_once_then_maps(self):
        """a gateway that refuses the first mapping by both methods: that offer says so, one
        right after it says when the router is asked again, and one after that is mapped"""
        self.gateway("fake fail-once")
        iidcc = self.run_iidcc()
        tid, _, port = self.offer_to_mallory("first.bin")
        note = iidcc.wait(r'#%s mallory "first.bin" note: no port mapping: ([^\n]*)' % tid,
                          1).group(1)
        assert "501" in note, note
        assert port == 0, "the unmapped offer went out on port %d, not passive" % port
        iidcc.command("cancel %s" % tid)
        tid, _, _ = self.offer_to_mallory("second.bin")
        again = iidcc.wait(r'#%s mallory "second.bin" note: no port mapping: the router is asked '
                           r'again in (\d+) s, after: ' % tid, 1)
        assert int(again.group(1)) <= 5, again.group(0)
        iidcc.command("cancel %s" % tid)
        time.sleep(int(again.group(1)) + 0.5)
        tid, address, port = self.offer_to_mallory("third.bin")
        iidcc.wait(r'#%s mallory "third.bin" mapped: the router \(upnp\)' % tid, 1)
        assert address == ROUTER_WAN, address
        iidcc.command("cancel %s" % tid)
        wait_for(lambda: "delete %d" % port in self.fake_said(), 5, "the removal")
        return "first: %s; second: asked again in %s s; third mapped" % (note, again.group(1))

    def router_back_after_restart(self):
        """miniupnpd stopped after a mapping: the next offer says why it goes out unmapped, the
        libraries' complaints stay off iidcc's standard error, and once the router is back an
        offer after the short back-off is mapped again"""
        self.gateway("upnp")
        iidcc = self.run_iidcc()
        tid, _, _ = self.offer_to_mallory("before.bin")
        iidcc.wait(r'#%s mallory "before.bin" mapped: ' % tid, 1)
        iidcc.command("cancel %s" % tid)
        self.no_mapping_within(3, "the cancel")
        self.bed.stop_gateway()
        tid, _, port = self.offer_to_mallory("while-down.bin")
        note = iidcc.wait(r'#%s mallory "while-down.bin" note: no port mapping: ([^\n]*)' % tid,
                          1).group(1)
        assert port == 0, "the unmapped offer went out on port %d, not passive" % port
        assert "Connection refused" in note, "the library's words are not in the reason: " + note
        iidcc.command("cancel %s" % tid)
        self.bed.start_gateway()
        begun = time.monotonic()
        for attempt in range(1, 100):
            name = "after-%d.bin" % attempt
            tid, _, port = self.offer_to_mallory(name)
            mapped = re.search(r'#%s mallory "%s" mapped: ' % (tid, re.escape(name)), iidcc.text())
            iidcc.command("cancel %s" % tid)
            if mapped:
                break
            assert time.monotonic() - begun < 15, "not mapped again within 15 s:\n" + iidcc.text()
            time.sleep(1)
        waited = time.monotonic() - begun
        self.no_mapping_within(3, "the last cancel")
        errors = read(self.errors).decode("utf-8", "replace")
        assert "Connection refused" not in errors and "connect:" not in errors, errors
        return "while down: %s; mapped again %.1f s after the restart" % (note, waited)

    def removal_refused_once(self):
        """a removal the gateway refuses is asked again until it is confirmed, and said"""
        self.gateway("fake keep-once")
        iidcc = self.run_iidcc()
        tid, _, port = self.offer_to_mallory("kept-once.bin")
        iidcc.command("cancel %s" % tid)
        iidcc.wait(r'#%s mallory "kept-once.bin" cancelled' % tid, 5)
        failed = iidcc.wait(r"mapping: the router did not confirm the removal of the forward to "
                            r"port %d \([^\n]*\); asked again in \d+ s, until it does or the "
                            r"lease ends in \d+ s" % port, 5).group(0)
        iidcc.wait(r"mapping: the router has removed the forward to port %d" % port, 10)
        said = self.fake_said()
        assert said[-2:] == ["refused delete %d" % port, "delete %d" % port], said
        return failed

    def left_mapping_removed_at_start(self):
        """iidcc and its worker killed with a mapping open: the next start removes it"""
        self.gateway("upnp")
        iidcc = self.run_iidcc()
        _, _, port = self.offer_to_mallory("left.bin")
        assert self.bed.mapped_ports() == [port], self.bed.mapped_ports()
        children = iidcc.children()
        worker = [pid for pid, line in children.items() if line and b"iidcc-gateway" in line]
        assert len(worker) == 1, children
        # the worker first: iidcc's end would let it remove its mappings; xferout too, which
        # would outlive iidcc
        for pid in children:
            os.kill(pid, signal.SIGKILL)
        iidcc.process.kill()
        iidcc.process.wait(timeout=10)
        self.iidcc = None
        assert self.bed.mapped_ports() == [port], "the mapping went with the kill"
        iidcc = self.run_iidcc()
        removed = iidcc.wait(r"mapping: removed the router's forward to port %d, which an "
                             r"earlier run of iidcc left" % port, 10).group(0)
        self.no_mapping_within(3, "the start's cleaning")
        return removed

    def receive_from_outside(self):
        self.run_iidcc()
        path, content = self.file("from-outside.bin", 300000)
        self.weechat.command("/dcc send alice %s" % path)
        done = self.iidcc.wait(r'weebot "from-outside.bin" completed: (\d+) bytes, [0-9.]+ '
                               r'Kbytes/sec, (.*)\n', 60)
        assert read(done.group(2)) == content, "received copy differs"
        return "stored as %s" % done.group(2)

    def hostile_gateways(self):
        said = []
        for mode in ("address=127.0.0.1", "address=0.0.0.0", "address=192.168.1.1", "malformed",
                     "huge", "silent"):
            self.gateway("fake " + mode)
            iidcc = self.run_iidcc()
            path, _ = self.file("hostile.bin", 5000)
            begun = time.monotonic()
            iidcc.command("send mallory %s" % path)
            # the loop goes on meanwhile: a command is answered at once
            time.sleep(0.3)
            iidcc.new_mark()
            asked = time.monotonic()
            iidcc.command("list")
            iidcc.wait(r"sending: (starting|offered, waiting for the peer's answer)", 3)
            answered = time.monotonic() - asked
            # nothing mapped and nobody outside could connect: the offer goes out passive
            offer = self.mallory.wait_line(r"DCC SEND hostile.bin (\d+) (\d+) 5000 \d+\x01", 15)
            waited = time.monotonic() - begun
            assert offer.group(2) == "0", "%s: offered port %s" % (mode, offer.group(2))
            assert iidcc.process.poll() is None, "%s: iidcc ended" % mode
            assert not self.bed.mapped_ports(), "%s: a mapping left" % mode
            notes = re.findall(r'"hostile.bin" note: (.*)\n', iidcc.text())
            said.append("%s: offer after %.1f s, list answered in %.2f s (%s)"
                        % (mode, waited, answered, "; ".join(notes)))
            iidcc.stop()
        self.gateway(None)
        return "; ".join(said)


def main():
    bin_dir, iidcc_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    why = router_bed.missing()
    if why is None:
        absent = harness.missing_tools("ii", "weechat-headless", "ngircd", "irssi", "tmux")
        why = "missing: %s" % " ".join(absent) if absent else None
    if why is not None:
        if os.geteuid() == 0:  # as root, scripts/install-deps.sh has installed them
            print("FAIL %s" % why)
            return 1
        print("skipped: %s" % why)
        return harness.SKIP
    work = tempfile.mkdtemp(prefix="iidcc-router-")
    os.chmod(work, 0o755)
    failures = 0
    bed = network = None
    try:
        bed = router_bed.Bed(work)
        n = network = Network(bed, bin_dir, iidcc_path, work)
        failures = run_iidcc_cases([("UPnP-IGD mapping, to WeeChat", n.upnp_send),
                                    ("UPnP-IGD mapping, to irssi", n.upnp_send_to_irssi),
                                    ("NAT-PMP only, to WeeChat", n.natpmp_send),
                                    ("no gateway, forwarded --ports", n.forwarded_send),
                                    ("mapping removed", n.mapping_ends),
                                    ("mapping kept on RESUME", n.mapping_kept_on_resume),
                                    ("--map off", n.map_off),
                                    ("no gateway, passive by itself", n.passive_by_itself),
                                    ("passive from outside, mapped",
                                     n.passive_from_outside_through_mapping),
                                    ("--own-ip wins", n.own_ip_wins),
                                    ("receive from outside", n.receive_from_outside),
                                    ("hostile gateways", n.hostile_gateways),
                                    ("gateway fails once", n.fails_once_then_maps),
                                    ("router restarted", n.router_back_after_restart),
                                    ("removal refused once", n.removal_refused_once),
                                    ("left mapping removed", n.left_mapping_removed_at_start)],
                                   lambda: n.iidcc, 30)
    finally:
        if network is not None:
            network.close()
        harness.stop_all()
        if bed is not None:
            bed.close()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
