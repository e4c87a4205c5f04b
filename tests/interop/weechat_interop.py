#!/usr/bin/env python3
"""xferout and xferin against a real chat client's own DCC code: WeeChat (headless, driven
through its fifo plugin) on a real IRC server (ngircd), both on loopback with throw-away
configuration. This script's own small IRC client plays the chat client that runs our programs.

    weechat_interop.py BIN_DIR        exit 0: passed, 1: failed, 77: WeeChat or ngircd missing

Everything it starts it stops by PID; every wait has a deadline.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import (SKIP, IrcClient, cut_receive, missing_tools, receiver_counts,
                     resume_through, same_content, sent_ahead, start, start_ngircd, start_xferin,
                     start_xferout, stop_all, wait_for, write_file)


class WeeChat:
    def __init__(self, home, irc_port, downloads, server="127.0.0.1", wrap=()):
        """server: the IRC server's address, which is also the one WeeChat's offers name; wrap:
        a command that runs it, such as one that enters a network namespace"""
        self.home = home
        commands = ";".join([
            "/set logger.file.flush_delay 0",
            "/set xfer.file.auto_accept_files on",
            "/set xfer.file.download_path %s" % downloads,
            "/set xfer.file.use_nick_in_filename off",
            "/set xfer.network.own_ip %s" % server,
            "/server add test %s/%d" % (server, irc_port),
            "/set irc.server.test.nicks weebot",
            "/connect test",
        ])
        self.process = start(list(wrap) + ["weechat-headless", "--dir", home, "-r", commands],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.fifo = wait_for(lambda: self._fifo_path(), 20, "WeeChat's fifo")

    def _fifo_path(self):
        path = os.path.join(self.home, "weechat_fifo_%d" % self.process.pid)
        return path if os.path.exists(path) else None

    def command(self, text, buffer="irc.server.test"):
        with open(self.fifo, "w") as fifo:
            fifo.write("%s *%s\n" % (buffer, text))

    def log(self):
        text = ""
        logs = os.path.join(self.home, "logs")
        for name in os.listdir(logs) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as log:
                text += log.read()
        return text


def offer_to_weechat(bin_dir, irc, weechat, work, name, content, seconds, settings=None):
    """xferout offers a file; WeeChat accepts it automatically and receives it."""
    sender, port = start_xferout(bin_dir, write_file(work, name, content), "weebot", settings)
    irc.offer("weebot", name, port, len(content))
    sender.completed(seconds)
    received = os.path.join(work, "downloads", name)
    wait_for(lambda: os.path.exists(received) and os.path.getsize(received) == len(content), 20,
             "WeeChat's copy of %s" % name)
    assert same_content(received, content), "WeeChat's copy of %s differs" % name
    return wait_for(lambda: re.search(r".*%s.*received from tester.*OK.*" % re.escape(name),
                                      weechat.log()), 20, "WeeChat's log of receiving %s" % name)


def get_from_weechat(bin_dir, irc, weechat, work, name, content, seconds):
    """WeeChat offers a file with /dcc send; xferin receives it from the offer's address."""
    weechat.command("/dcc send tester %s" % write_file(work, name, content))
    _, address, port, size = irc.wait_offer(20)
    assert size == len(content), "offer announces %d bytes for %d" % (size, len(content))
    output = os.path.join(work, "got-" + name)
    start_xferin(bin_dir, address, port, output, "weebot").completed(seconds)
    assert same_content(output, content), "xferin's copy of %s differs" % name
    return wait_for(lambda: re.search(r".*%s.*sent to tester.*OK.*" % re.escape(name),
                                      weechat.log()), 20, "WeeChat's log of sending %s" % name)


def resume_from_weechat(bin_dir, irc, weechat, work, name, content, seconds):
    """WeeChat sends; the link dies in the middle and xferin's part is left; WeeChat offers the
    file again, accepts a DCC RESUME at the part's size, and xferin appends the rest."""
    path = write_file(work, name, content)
    output = os.path.join(work, "got-" + name)
    weechat.command("/dcc send tester %s" % path)
    _, address, port, _ = irc.wait_offer(20)
    cut_at = len(content) * 2 // 5
    cut_receive(bin_dir, address, port, output, "weebot", cut_at)
    weechat.command("/dcc send tester %s" % path)
    offered, address, port, _ = irc.wait_offer(20)
    resume_through(irc, "weebot", offered, port, cut_at)
    receiver = start_xferin(bin_dir, address, port, output, "weebot",
                            {"XFERIN_RESUME": str(cut_at)})
    out = receiver.completed(seconds)
    counts = receiver_counts(receiver.lines(), "weebot")
    assert counts[0] > cut_at and counts[-1] == len(content), "xferin's counts %s" % counts
    assert same_content(output, content), "xferin's resumed copy of %s differs" % name
    assert "file %s resumed at position %d" % (name, cut_at) in weechat.log(), (
        "WeeChat's log has no resume of %s at %d" % (name, cut_at))
    return wait_for(lambda: re.search(r".*%s.*sent to tester.*OK.*" % re.escape(name),
                                      weechat.log()), 20, "WeeChat's log of sending %s" % name)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    missing = missing_tools("weechat-headless", "ngircd")
    if missing:
        print("skipped: %s is not installed" % missing[0])
        return SKIP
    work = tempfile.mkdtemp(prefix="dcc-interop-")
    os.makedirs(os.path.join(work, "downloads"))
    try:
        irc_port = start_ngircd(work)
        irc = IrcClient(irc_port, "tester")
        weechat = WeeChat(os.path.join(work, "weechat"), irc_port, os.path.join(work, "downloads"))
        irc.wait_online("weebot", 30)

        random = os.urandom
        cases = [
            ("offer, WeeChat acknowledging", "/set xfer.network.send_ack on",
             offer_to_weechat, "acked.bin", random(200000), 60),
            # without acknowledgements every block waits out the 10-second wait
            ("offer, WeeChat not acknowledging", "/set xfer.network.send_ack off",
             offer_to_weechat, "unacked.bin", random(2049), 60),
            ("offer of an empty file", "/set xfer.network.send_ack on",
             offer_to_weechat, "empty-offer.bin", b"", 30),
            ("offer sent ahead", "/set xfer.network.send_ack on",
             sent_ahead(offer_to_weechat), "ahead.bin", random(20000000), 60),
            ("offer sent ahead of a small file", "/set xfer.network.send_ack on",
             sent_ahead(offer_to_weechat), "ahead-small.bin", random(2049), 30),
            ("get, WeeChat fast send on", "/set xfer.network.fast_send on",
             get_from_weechat, "fast.bin", random(300000), 60),
            ("get, WeeChat fast send off", "/set xfer.network.fast_send off",
             get_from_weechat, "slow.bin", random(300000), 60),
            ("get of an empty file", "/set xfer.network.fast_send on",
             get_from_weechat, "empty-get.bin", b"", 30),
            ("get resumed after a cut", "/set xfer.network.fast_send on",
             resume_from_weechat, "resumed.bin", random(1000000), 60),
        ]
        failures = 0
        for title, setting, run, name, content, seconds in cases:
            weechat.command(setting, buffer="core.weechat")
            time.sleep(0.3)
            begun = time.monotonic()
            try:
                logged = run(bin_dir, irc, weechat, work, name, content, seconds)
                print("ok   %-36s %7d bytes  %5.1f s" % (title, len(content),
                                                         time.monotonic() - begun))
                print("     WeeChat: %s" % logged.group(0).strip())
            except AssertionError as failure:
                failures += 1
                print("FAIL %-36s %s" % (title, failure))
        return 1 if failures else 0
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
