#!/usr/bin/env python3
"""iidcc over IPv6: ii and iidcc on a lan machine with a global IPv6 address behind a router
that routes IPv6 and masquerades IPv4, the IRC server (ngircd, listening on IPv6 and IPv4) with
WeeChat, irssi and a scripted IPv4-only client outside, each in a network namespace of this
run's own with no link to the host (router_bed). The server is a name with an address of each
family, as a dual-stack server is, in the lan machine's own hosts file.

    ipv6_interop.py BIN_DIR IIDCC       exit 0: passed, 1: failed, 77: not root (namespaces
                                        need it), or a tool missing where install-deps could
                                        not run

Everything it starts it stops by PID; every wait has a deadline; the namespaces and the hosts
file are removed.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import router_bed  # noqa: E402
from harness import IrcClient, start, wait_for  # noqa: E402
from ii_interop import Iidcc, read, run_iidcc_cases, transfer_id  # noqa: E402
from irssi_interop import Irssi  # noqa: E402
from router_bed import LAN_ADDRESS6, ROUTER_WAN, WAN_ADDRESS, WAN_ADDRESS6  # noqa: E402
from router_interop import network_namespace  # noqa: E402
from weechat_interop import WeeChat  # noqa: E402

IRC_PORT = 6667
SERVER = "irc.dual.test"  # both families, as the lan machine's hosts file names it


class Network:
    def __init__(self, bed, bin_dir, iidcc_path, work):
        self.bed, self.bin_dir, self.iidcc_path, self.work = bed, bin_dir, iidcc_path, work
        self.prefix = os.path.join(work, "irc")
        self.downloads = os.path.join(work, "received")
        self.weechat_downloads = os.path.join(work, "weechat-downloads")
        self.irssi_downloads = os.path.join(work, "irssi-downloads")
        os.makedirs(self.weechat_downloads)
        os.makedirs(self.irssi_downloads)
        self.cuts = os.path.join(work, "cuts")
        os.makedirs(self.cuts)
        self.helpers = harness.cutting_helpers(bin_dir, os.path.join(work, "helpers"), self.cuts)
        os.symlink(os.path.join(bin_dir, "iidcc-gateway"),
                   os.path.join(self.helpers, "iidcc-gateway"))
        # removed with the namespace
        os.makedirs(router_bed.etc_of(bed.lan))
        with open(os.path.join(router_bed.etc_of(bed.lan), "hosts"), "w") as hosts:
            hosts.write("127.0.0.1 localhost\n%s %s\n%s %s\n"
                        % (WAN_ADDRESS6, SERVER, WAN_ADDRESS, SERVER))
        self.irssi = None
        self.start_ngircd()
        start(bed.command_in(bed.lan, ["ii", "-i", self.prefix, "-s", SERVER, "-p",
                                       str(IRC_PORT), "-n", "alice"]),
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with network_namespace(bed.wan):
            self.ipv4_peer = IrcClient(IRC_PORT, "oldbot")
        self.weechat = WeeChat(os.path.join(work, "weechat"), IRC_PORT, self.weechat_downloads,
                               server=WAN_ADDRESS6, wrap=bed.command_in(bed.wan, []))
        self.ipv4_peer.wait_online("alice", 30)
        self.ipv4_peer.wait_online("weebot", 30)
        self.irssi = Irssi(os.path.join(work, "irssi"), IRC_PORT, "irssibot", self.irssi_downloads,
                           wrap=bed.command_in(bed.wan, []), server=WAN_ADDRESS6)
        self.ipv4_peer.wait_online("irssibot", 30)
        self.iidcc = None

    def close(self):
        if self.irssi is not None:  # its tmux server is no child of ours
            self.irssi.close()

    def start_ngircd(self):
        conf = os.path.join(self.work, "ngircd.conf")
        with open(conf, "w") as f:
            f.write("[Global]\nName = irc.dual.test\nInfo = IPv6 test\nListen = 0.0.0.0,::\n"
                    "Ports = %d\nMotdPhrase = test\nPidFile = %s/ngircd.pid\n"
                    "[Limits]\nMaxConnectionsIP = 0\nPingTimeout = 300\nPongTimeout = 300\n"
                    "[Options]\nPAM = no\nIdent = no\nDNS = no\n" % (IRC_PORT, self.work))
        start(self.bed.command_in(self.bed.wan, [shutil.which("ngircd") or "/usr/sbin/ngircd",
                                                 "-n", "-f", conf]),
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: ":%d " % IRC_PORT in self.bed.inside(self.bed.wan, "ss", "-ltn").stdout,
                 20, "ngircd")

    def run_iidcc(self, *options):
        if self.iidcc is not None and self.iidcc.process.poll() is None:
            self.iidcc.stop()
        self.iidcc = Iidcc(self.iidcc_path, self.prefix, self.helpers, self.downloads,
                           "--accept", "weebot,irssibot", *options, host=SERVER,
                           wrap=self.bed.command_in(self.bed.lan, []))
        return self.iidcc

    def file(self, name, size):
        content = os.urandom(size)
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(content)
        return path, content

    # --- cases -----------------------------------------------------------------------------

    def send_to_weechat(self):
        iidcc = self.run_iidcc()
        reach = iidcc.wait(r"reach: offers use IPv6 and name %s, this machine's own public "
                           r"address[^\n]*" % re.escape(LAN_ADDRESS6), 20).group(0)
        path, content = self.file("to-weechat6.bin", 2 * 1024 * 1024)
        iidcc.command("send weebot %s" % path)
        iidcc.wait(r'weebot "to-weechat6.bin" offered: \d+ bytes at %s port \d+'
                   % re.escape(LAN_ADDRESS6), 20)
        iidcc.wait(r'weebot "to-weechat6.bin" completed: %d bytes' % len(content), 60)
        stored = os.path.join(self.weechat_downloads, "to-weechat6.bin")
        wait_for(lambda: os.path.exists(stored) and os.path.getsize(stored) == len(content), 30,
                 "WeeChat's copy")
        assert read(stored) == content, "WeeChat's copy differs"
        logged = wait_for(lambda: re.search(r"to-weechat6\.bin received from alice .*OK",
                                            self.weechat.log()), 20, "WeeChat's record")
        return "%s; WeeChat: %s" % (reach, logged.group(0))

    def receive_from_weechat(self):
        iidcc = self.run_iidcc()
        path, content = self.file("from-weechat6.bin", 300000)
        self.weechat.command("/dcc send alice %s" % path)
        offer = iidcc.wait(r'weebot "from-weechat6.bin" offer: \d+ bytes from (\S+) port', 20)
        assert offer.group(1) == WAN_ADDRESS6, offer.group(0)
        done = iidcc.wait(r'weebot "from-weechat6.bin" completed: (\d+) bytes, [0-9.]+ '
                          r'Kbytes/sec, (.*)\n', 60)
        assert read(done.group(2)) == content, "received copy differs"
        logged = wait_for(lambda: re.search(r"from-weechat6\.bin sent to alice .*OK",
                                            self.weechat.log()), 20, "WeeChat's record")
        return "offer from %s; WeeChat: %s" % (offer.group(1), logged.group(0))

    def send_to_irssi(self):
        iidcc = self.run_iidcc()
        path, content = self.file("to-irssi6.bin", 1024 * 1024)
        iidcc.command("send irssibot %s" % path)
        request = self.irssi.wait_event("dcc request", 20, type="GET", arg="to-irssi6.bin")
        assert request["addr"] == LAN_ADDRESS6, request
        iidcc.wait(r'irssibot "to-irssi6.bin" completed: %d bytes' % len(content), 60)
        closed = self.irssi.wait_event("dcc closed", 20, type="GET", arg="to-irssi6.bin")
        assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
        assert read(os.path.join(self.irssi_downloads, "to-irssi6.bin")) == content, \
            "irssi's copy differs"
        return "irssi took the offer of %s port %s: %s of %s bytes, byte-identical" % (
            request["addr"], request["port"], closed["transfd"], closed["size"])

    def receive_from_irssi(self):
        iidcc = self.run_iidcc()
        path, content = self.file("from-irssi6.bin", 300000)
        self.irssi.send_file("alice", path)
        offer = iidcc.wait(r'irssibot "from-irssi6.bin" offer: \d+ bytes from (\S+) port', 20)
        assert offer.group(1) == WAN_ADDRESS6, offer.group(0)
        done = iidcc.wait(r'irssibot "from-irssi6.bin" completed: (\d+) bytes, [0-9.]+ '
                          r'Kbytes/sec, (.*)\n', 60)
        assert read(done.group(2)) == content, "received copy differs"
        closed = self.irssi.wait_event("dcc closed", 20, type="SEND", arg="from-irssi6.bin")
        assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
        return "offer from %s; irssi sent %s of %s bytes" % (offer.group(1), closed["transfd"],
                                                              closed["size"])

    def irssi_sends_passive(self):
        """irssi offers passive (/dcc send -passive) with an IPv6 dcc_own_ip, its offer still
        naming the placeholder 16843009: iidcc's offers use IPv6 (ii's connection), so xferin
        listens on both families and the answer names the lan machine's IPv6 address"""
        iidcc = self.run_iidcc()
        name = "passive-from-irssi6.bin"
        path, content = self.file(name, 400000)
        self.irssi.command('/dcc send -passive alice "%s"' % path)
        tid = transfer_id(iidcc, "irssibot", r'"%s" offer: %d bytes, passive \(token \d+\)'
                          % (re.escape(name), len(content)), 20)
        answered = iidcc.wait(r'#%s irssibot "%s" answered: listening at (\S+) port (\d+)'
                              % (tid, re.escape(name)), 20)
        assert answered.group(1) == LAN_ADDRESS6, answered.group(0)
        done = iidcc.wait(r'#%s irssibot "%s" completed: %d bytes, [0-9.]+ Kbytes/sec, (.*)\n'
                          % (tid, re.escape(name), len(content)), 60)
        assert read(done.group(1)) == content, "received copy differs"
        closed = self.irssi.wait_event("dcc closed", 20, type="SEND", arg=name)
        assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
        return "answered with %s port %s; irssi sent %s of %s bytes" % (
            answered.group(1), answered.group(2), closed["transfd"], closed["size"])

    def send_passive_to_irssi(self, kept=0):
        """iidcc offers passive (send -p); irssi's user takes it with /dcc get (or, holding KEPT
        bytes of it, /dcc resume, answered with the passive ACCEPT), irssi listens and answers
        with its IPv6 address, and xferout connects to it over IPv6"""
        iidcc = self.run_iidcc()
        name = "passive-to-irssi6%s.bin" % ("-resumed" if kept else "")
        path, content = self.file(name, 400000)
        if kept:
            with open(os.path.join(self.irssi_downloads, name), "wb") as f:
                f.write(content[:kept])
        iidcc.command("send -p irssibot %s" % path)
        tid = transfer_id(iidcc, "irssibot", r'"%s" offered passive: ' % re.escape(name), 20)
        request = self.irssi.wait_event("dcc request", 20, type="GET", arg=name)
        assert request["port"] == "0", "irssi's record of the offer: %s" % request
        if kept:
            self.irssi.command('/dcc resume alice "%s"' % name)
            iidcc.wait(r'#%s irssibot "%s" resuming: sending from byte %d, as the peer asked'
                       % (tid, re.escape(name), kept), 20)
        else:
            self.irssi.get_file("alice", name)
        answer = iidcc.wait(r'#%s irssibot "%s" answered: the peer listens at (\S+) port (\d+); '
                            r'connecting' % (tid, re.escape(name)), 20)
        assert answer.group(1) == WAN_ADDRESS6, answer.group(0)
        iidcc.wait(r'#%s irssibot "%s" completed: %d bytes' % (tid, re.escape(name),
                                                                len(content)), 60)
        closed = self.irssi.wait_event("dcc closed", 20, type="GET", arg=name)
        assert closed["transfd"] == str(len(content)), "irssi's record: %s" % closed
        if kept:
            assert closed["skipped"] == str(kept), "irssi's record: %s" % closed
        assert read(os.path.join(self.irssi_downloads, name)) == content, "irssi's copy differs"
        return "irssi answered %s port %s; irssi's record: GET %s of %s bytes, from byte %s" % (
            answer.group(1), answer.group(2), closed["transfd"], closed["size"],
            closed["skipped"])

    def irssi_resumes_passive(self):
        return self.send_passive_to_irssi(kept=150000)

    def resume_from_weechat(self):
        """WeeChat's IPv6 offer, cut in the middle: the part is kept, and WeeChat's next offer
        of it is resumed over IPv6"""
        iidcc = self.run_iidcc()
        name, cut_at = "resumed6.bin", 400000
        path, content = self.file(name, 1000000)
        part = os.path.join(self.downloads, name + ".part")
        with open(os.path.join(self.cuts, name + ".part.cut"), "w") as f:
            f.write(str(cut_at))
        self.weechat.command("/dcc send alice %s" % path)
        iidcc.wait(r'weebot "%s" failed: .*; part kept: %s, %d of %d bytes, to resume\n'
                   % (re.escape(name), re.escape(part), cut_at, len(content)), 60)
        self.weechat.command("/dcc send alice %s" % path)
        tid = transfer_id(iidcc, "weebot", r'"%s" resuming: asked for the rest from byte %d'
                          % (re.escape(name), cut_at), 30)
        done = iidcc.wait(r'#%s weebot "%s" completed: %d bytes, [0-9.]+ Kbytes/sec, (.*)\n'
                          % (tid, re.escape(name), len(content)), 60)
        assert read(done.group(1)) == content, "resumed copy differs"
        assert "file %s resumed at position %d" % (name, cut_at) in self.weechat.log(), \
            "WeeChat's log has no resume of %s" % name
        offers = re.findall(r'weebot "%s" offer: \d+ bytes from (\S+) port' % re.escape(name),
                            iidcc.text())
        assert offers == [WAN_ADDRESS6] * 2, offers
        return "#%s resumed at %d from %s" % (tid, cut_at, offers[-1])

    def family_4_reaches_an_ipv4_peer(self):
        """ii connects to the dual-stack server over IPv6; with --family 4 the offer is IPv4,
        mapped by the router, and a peer that speaks IPv4 alone takes it"""
        self.bed.start_gateway()
        try:
            iidcc = self.run_iidcc("--family", "4")
            path, content = self.file("for-ipv4.bin", 100000)
            iidcc.command("send oldbot %s" % path)
            offer = self.ipv4_peer.wait_line(r"PRIVMSG oldbot :\x01DCC SEND for-ipv4\.bin (\d+) "
                                             r"(\d+) %d\x01" % len(content), 20)
            address = socket.inet_ntoa(struct.pack("!I", int(offer.group(1))))
            assert address == ROUTER_WAN, "offered %s" % address
            with network_namespace(self.bed.wan):
                peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                peer.settimeout(30)
                peer.connect((address, int(offer.group(2))))
            got = b""
            while len(got) < len(content):
                chunk = peer.recv(65536)
                if not chunk:
                    break
                got += chunk
                peer.sendall(struct.pack("!I", len(got)))
            peer.close()
            assert got == content, "the IPv4 peer's copy differs (%d bytes)" % len(got)
            iidcc.wait(r'oldbot "for-ipv4.bin" completed: %d bytes' % len(content), 30)
            # without --family 4 the same peer gets an offer it cannot read
            iidcc = self.run_iidcc()
            iidcc.command("send oldbot %s" % path)
            ipv6 = self.ipv4_peer.wait_line(r"PRIVMSG oldbot :\x01DCC SEND for-ipv4\.bin (\S+) "
                                            r"\d+ %d\x01" % len(content), 20)
            assert ipv6.group(1) == LAN_ADDRESS6, ipv6.group(0)
            iidcc.command("cancel %s" % transfer_id(iidcc, "oldbot", r'"for-ipv4.bin" offered'))
            return "--family 4: %s port %s, taken over IPv4; auto: %s" % (
                address, offer.group(2), ipv6.group(1))
        finally:
            self.bed.stop_gateway()

    def pinhole(self):
        """behind a firewall that lets nothing new in: the router opens a pinhole for the offer
        (UPnP IPv6 firewall control), WeeChat comes through it, and it is removed at once"""
        self.bed.close_ipv6_firewall(True)
        self.bed.start_gateway()
        try:
            assert not self.bed.pinhole_rules(), self.bed.pinhole_rules()
            iidcc = self.run_iidcc()
            path, content = self.file("through-pinhole.bin", 500000)
            iidcc.command("send weebot %s" % path)
            opened = iidcc.wait(r'weebot "through-pinhole.bin" pinhole: the router \(upnp\) lets '
                                r'peers through its firewall to %s port (\d+)'
                                % re.escape(LAN_ADDRESS6), 20)
            port = int(opened.group(1))
            iidcc.wait(r"reach: offers use IPv6 [^\n]*; the router \(upnp\) opens a pinhole in "
                       r"its firewall for each offer", 20)
            iidcc.wait(r'weebot "through-pinhole.bin" completed: %d bytes' % len(content), 60)
            stored = os.path.join(self.weechat_downloads, "through-pinhole.bin")
            wait_for(lambda: os.path.exists(stored) and os.path.getsize(stored) == len(content),
                     30, "WeeChat's copy")
            assert read(stored) == content, "WeeChat's copy differs"
            wait_for(lambda: not self.bed.pinhole_rules(), 20,
                     "the pinhole's removal; the router holds %s" % self.bed.pinhole_rules())
            # the lease shows in the log alone
            log = read(os.path.join(self.work, "miniupnpd.log")).decode("utf-8", "replace")
            leased = [line for line in log.splitlines()
                      if "AddPinhole: " in line and "]:%d " % port in line]
            assert leased, "miniupnpd's log names no pinhole:\n" + log[-2000:]
            leased += [line for line in log.splitlines() if "DeletePinhole: " in line][-1:]
            # an offer's port once its pinhole is removed: the firewall keeps the peer out
            self.unpinholed_port_is_blocked(iidcc, path)
            # and an offer open when iidcc is stopped: its worker removes the pinhole
            iidcc.new_mark()
            iidcc.command("send oldbot %s" % path)
            iidcc.wait(r'oldbot "through-pinhole.bin" offered: ', 20)
            assert len(self.bed.pinhole_rules()) == 1, self.bed.pinhole_rules()
            iidcc.stop()
            wait_for(lambda: not self.bed.pinhole_rules(), 20, "the pinhole's removal at SIGTERM")
            return "port %d; miniupnpd: %s; removed at completion, cancel and SIGTERM" % (
                port, " / ".join(line.split(": ", 1)[-1] for line in leased[:2]))
        finally:
            self.bed.stop_gateway()
            self.bed.close_ipv6_firewall(False)

    def unpinholed_port_is_blocked(self, iidcc, path):
        iidcc.command("send oldbot %s" % path)
        offered = iidcc.wait(r'#(\d+) oldbot "through-pinhole.bin" offered: \d+ bytes at \S+ '
                             r'port (\d+)', 20)
        port = int(offered.group(2))
        iidcc.command("cancel %s" % offered.group(1))
        iidcc.wait(r'#%s oldbot "through-pinhole.bin" cancelled' % offered.group(1), 10)
        wait_for(lambda: not self.bed.pinhole_rules(), 5, "the cancelled offer's pinhole removed")
        # the same port, listened on again by hand, is out of reach once its pinhole is gone
        with network_namespace(self.bed.lan):
            listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((LAN_ADDRESS6, port))
            listener.listen(1)
        try:
            with network_namespace(self.bed.wan):
                probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                probe.settimeout(2)
                try:
                    probe.connect((LAN_ADDRESS6, port))
                    reached = True
                except OSError:
                    reached = False
                probe.close()
        finally:
            listener.close()
        assert not reached, "port %d reached after its pinhole was removed" % port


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
    work = tempfile.mkdtemp(prefix="iidcc-ipv6-")
    os.chmod(work, 0o755)
    failures = 0
    bed = network = None
    try:
        bed = router_bed.Bed(work, ipv6=True)
        n = network = Network(bed, bin_dir, iidcc_path, work)
        failures = run_iidcc_cases([("IPv6 offer, to WeeChat", n.send_to_weechat),
                                    ("IPv6 offer, from WeeChat", n.receive_from_weechat),
                                    ("IPv6 offer, to irssi", n.send_to_irssi),
                                    ("IPv6 offer, from irssi", n.receive_from_irssi),
                                    ("passive over IPv6, from irssi", n.irssi_sends_passive),
                                    ("passive over IPv6, to irssi", n.send_passive_to_irssi),
                                    ("passive resume over IPv6, irssi",
                                     n.irssi_resumes_passive),
                                    ("resume over IPv6", n.resume_from_weechat),
                                    ("--family 4, an IPv4-only peer",
                                     n.family_4_reaches_an_ipv4_peer),
                                    ("pinhole opened and removed", n.pinhole)],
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
