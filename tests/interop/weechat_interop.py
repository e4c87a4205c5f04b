#!/usr/bin/env python3
"""xferout and xferin against a real chat client's own DCC code: WeeChat (headless, driven
through its fifo plugin) on a real IRC server (ngircd), both on loopback with throw-away
configuration. This script's own small IRC client plays the chat client that runs our programs.

    weechat_interop.py BIN_DIR        exit 0: passed, 1: failed, 77: WeeChat or ngircd missing

Everything it starts it stops by PID; every wait has a deadline.
"""
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
started = []  # every process this script started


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


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out after %ds waiting for %s" % (seconds, what))


class IrcClient:
    """A minimal IRC client: registers a nick, answers PINGs, queues every other line."""

    def __init__(self, port, nick):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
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


class WeeChat:
    def __init__(self, home, irc_port, downloads):
        self.home = home
        commands = ";".join([
            "/set logger.file.flush_delay 0",
            "/set xfer.file.auto_accept_files on",
            "/set xfer.file.download_path %s" % downloads,
            "/set xfer.file.use_nick_in_filename off",
            "/set xfer.network.own_ip 127.0.0.1",
            "/server add test 127.0.0.1/%d" % irc_port,
            "/set irc.server.test.nicks weebot",
            "/connect test",
        ])
        self.process = start(["weechat-headless", "--dir", home, "-r", commands],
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


def read_all(process, seconds):
    """The whole standard output of a program, with a deadline."""
    result = {}
    reader = threading.Thread(target=lambda: result.update(out=process.stdout.read()))
    reader.start()
    reader.join(seconds)
    if reader.is_alive():
        process.kill()
        reader.join(5)
        raise AssertionError("%s did not finish within %ds" % (process.args[0], seconds))
    return result["out"].decode("utf-8", "replace")


def offer_to_weechat(bin_dir, irc, weechat, work, name, content, seconds):
    """xferout offers a file; WeeChat accepts it automatically and receives it."""
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(content)
    sender = start([os.path.join(bin_dir, "xferout"), path, "unused", "weebot"],
                   stdout=subprocess.PIPE)
    announcement = sender.stdout.readline().decode()
    waiting = sender.stdout.readline().decode()
    assert waiting.endswith("established.\r\n"), waiting
    port = int(announcement.split()[0])
    irc.send("PRIVMSG weebot :\x01DCC SEND %s %d %d %d\x01" % (name, 0x7F000001, port, len(content)))
    out = read_all(sender, seconds)
    status = sender.wait(timeout=10)
    assert status == 0, "xferout exited %d:\n%s" % (status, out)
    assert " completed. " in out.splitlines()[-1], out
    received = os.path.join(work, "downloads", name)
    wait_for(lambda: os.path.exists(received) and os.path.getsize(received) == len(content), 20,
             "WeeChat's copy of %s" % name)
    with open(received, "rb") as f:
        assert f.read() == content, "WeeChat's copy of %s differs" % name
    return wait_for(lambda: re.search(r".*%s.*received from tester.*OK.*" % re.escape(name),
                                      weechat.log()), 20, "WeeChat's log of receiving %s" % name)


def get_from_weechat(bin_dir, irc, weechat, work, name, content, seconds):
    """WeeChat offers a file with /dcc send; xferin receives it from the offer's address."""
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(content)
    weechat.command("/dcc send tester %s" % path)
    match = irc.wait_line(r"PRIVMSG tester :\x01DCC SEND (\S+|\"[^\"]*\") (\d+) (\d+) (\d+)\x01", 20)
    address, port, size = match.group(2), int(match.group(3)), int(match.group(4))
    assert size == len(content), "offer announces %d bytes for %d" % (size, len(content))
    output = os.path.join(work, "got-" + name)
    receiver = start([os.path.join(bin_dir, "xferin"), address, str(port), output, "unused",
                      "weebot"], stdout=subprocess.PIPE)
    out = read_all(receiver, seconds)
    status = receiver.wait(timeout=10)
    assert status == 0, "xferin exited %d:\n%s" % (status, out)
    assert " completed. " in out.splitlines()[-1], "xferin did not complete:\n%s" % out[-500:]
    with open(output, "rb") as f:
        assert f.read() == content, "xferin's copy of %s differs" % name
    return wait_for(lambda: re.search(r".*%s.*sent to tester.*OK.*" % re.escape(name),
                                      weechat.log()), 20, "WeeChat's log of sending %s" % name)


def start_ngircd(work):
    """An IRC server on a free loopback port, its configuration in work; returns the port."""
    irc_port = free_port()
    with open(os.path.join(work, "ngircd.conf"), "w") as conf:
        conf.write("[Global]\nName = irc.test.local\nInfo = interop test\n"
                   "Listen = 127.0.0.1\nPorts = %d\nMotdPhrase = test\n"
                   "PidFile = %s/ngircd.pid\n"
                   "[Limits]\nMaxConnectionsIP = 0\nPingTimeout = 300\nPongTimeout = 300\n"
                   "[Options]\nPAM = no\nIdent = no\nDNS = no\n" % (irc_port, work))
    ngircd = shutil.which("ngircd") or "/usr/sbin/ngircd"
    start([ngircd, "-n", "-f", os.path.join(work, "ngircd.conf")],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: _listening(irc_port), 20, "ngircd")
    return irc_port


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    for tool in ("weechat-headless", "ngircd"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print("skipped: %s is not installed" % tool)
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
            ("get, WeeChat fast send on", "/set xfer.network.fast_send on",
             get_from_weechat, "fast.bin", random(300000), 60),
            ("get, WeeChat fast send off", "/set xfer.network.fast_send off",
             get_from_weechat, "slow.bin", random(300000), 60),
            ("get of an empty file", "/set xfer.network.fast_send on",
             get_from_weechat, "empty-get.bin", b"", 30),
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


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
