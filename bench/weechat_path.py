#!/usr/bin/env python3
"""WeeChat's own DCC code across a long path, for longpath.py: run in the sending namespace,
with WeeChat (headless, driven through its fifo plugin) in the receiving one and an IRC server
(ngircd) here.

    weechat_path.py NS_GET ADDR_SEND ADDR_GET BIN_DIR FILE ROUNDS

Prints one JSON object: per direction the rates in MB/s of each round, from the connection to
the end, for send-ahead xferout -> WeeChat and WeeChat's fast send -> xferin. Every process it
starts it stops by PID; every wait has a deadline.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "interop"))
from harness import IrcClient, Run, start, start_ngircd, stop_all, wait_for  # noqa: E402


def ip_number(address):
    return int.from_bytes(socket.inet_aton(address), "big")


def start_weechat(ns, home, irc_address, irc_port, own_ip, downloads):
    commands = ";".join([
        "/set xfer.file.auto_accept_files on",
        "/set xfer.file.auto_resume off",
        "/set xfer.file.download_path %s" % downloads,
        "/set xfer.file.use_nick_in_filename off",
        "/set xfer.network.own_ip %s" % own_ip,
        "/set xfer.network.fast_send on",
        "/server add test %s/%d" % (irc_address, irc_port),
        "/set irc.server.test.nicks weebot",
        "/connect test",
    ])
    process = start(["ip", "netns", "exec", ns, "weechat-headless", "--dir", home, "-r",
                     commands], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fifo = os.path.join(home, "weechat_fifo_%d" % process.pid)
    wait_for(lambda: os.path.exists(fifo), 20, "WeeChat's fifo")
    return fifo


def connected_to_end(run, pattern, seconds):
    """Seconds from the run's line matching PATTERN to the end of its output."""
    line = wait_for(lambda: any(pattern in l for l in run.lines()), seconds, pattern)
    begun = time.monotonic()
    status, out = run.finish(seconds)
    assert line and status == 0 and " completed. " in out.splitlines()[-1], out[-300:]
    return time.monotonic() - begun


def main():
    ns_get, addr_send, addr_get, bin_dir, path, rounds = sys.argv[1:7]
    size = os.path.getsize(path)
    work = tempfile.mkdtemp(prefix="dcclong-weechat-")
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    rates = {"send-ahead xferout -> WeeChat": [], "WeeChat fast send -> xferin": []}
    try:
        irc_port = start_ngircd(work, listen="0.0.0.0")  # WeeChat comes across the path
        irc = IrcClient(irc_port, "tester")
        fifo = start_weechat(ns_get, os.path.join(work, "weechat"), addr_send, irc_port,
                             addr_get, downloads)
        irc.wait_online("weebot", 30)
        for round_ in range(int(rounds)):
            name = "round%d.bin" % round_
            sender = Run([os.path.join(bin_dir, "xferout"), path, "unused", "weebot"],
                         {"XFEROUT_SEND_AHEAD": "8388608"})
            port = int(sender.wait_lines(2, 20)[0].split()[0])
            irc.send("PRIVMSG weebot :\x01DCC SEND %s %d %d %d\x01" % (
                name, ip_number(addr_send), port, size))
            seconds = connected_to_end(sender, "DCC Send connection", 300)
            rates["send-ahead xferout -> WeeChat"].append(size / 1e6 / seconds)
            received = os.path.join(downloads, name)
            wait_for(lambda: os.path.exists(received) and os.path.getsize(received) == size, 30,
                     "WeeChat's copy")
            os.unlink(received)

            with open(fifo, "w") as f:
                f.write("irc.server.test */dcc send tester %s\n" % path)
            _, address, port, offered = irc.wait_offer(30)
            assert offered == size, offered
            output = os.path.join(work, "got.bin")
            receiver = Run([os.path.join(bin_dir, "xferin"), address, str(port), output,
                            "unused", "weebot"])
            seconds = connected_to_end(receiver, "DCC Get connection", 300)
            assert os.path.getsize(output) == size
            rates["WeeChat fast send -> xferin"].append(size / 1e6 / seconds)
            os.unlink(output)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(rates))


if __name__ == "__main__":
    main()
