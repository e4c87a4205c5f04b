#!/usr/bin/env python3
"""A minimal chat-client side for xferout and xferin: starts the programs, reads their status
lines, builds and parses the CTCP DCC SEND offer, and shows progress as a percentage and a bar.

    dcc_client.py [--bin DIR] offer FILE PEER           offer FILE; prints the CTCP offer to send
    dcc_client.py [--bin DIR] get OFFER OUTPUT PEER     receive the file of a CTCP offer text
    dcc_client.py [--bin DIR] loopback FILE OUTPUT      both sides on this machine, checked

Standard library only. Status lines end in CR LF; xferout's last line has no line end at all,
so each stream is read until it ends.
"""
import argparse
import ipaddress
import os
import re
import shlex
import subprocess
import sys
import threading

# every line of the programs, mapped to an event
SEND_EVENTS = [
    (re.compile(r"^(\d+) (\d+)$"), "announced"),  # PORT PID
    (re.compile(r"^\d+ DCC Send accept to (.*) established\.$"), "listening"),
    (re.compile(r"^\d+ DCC Send connection to (.*) established\.$"), "connected"),
    (re.compile(r"^\d+ DCC Send progress to (.*) (\d+)$"), "progress"),
    (re.compile(r"^\d+ DCC Send (.*) to (.*) completed\. ([0-9.]+) Kbytes/sec$"), "completed"),
    (re.compile(r"^\d+ DCC Send (.*) to (.*): Read error\.$"), "ack-trouble"),
    (re.compile(r"^\d+ DCCError Send (.*) to (.*): (.*)$"), "failed"),
]
GET_EVENTS = [
    (re.compile(r"^(\d+)$"), "announced"),  # PID
    (re.compile(r"^\d+ DCC Get connection to (.*) established\.$"), "connected"),
    (re.compile(r"^\d+ DCC Get progress to (.*) (\d+)$"), "progress"),
    (re.compile(r"^\d+ DCC Get: (.*) from (.*) completed\. ([0-9.]+) Kbytes/sec$"), "completed"),
    (re.compile(r"^\d+ DCCError Get:? (.*)$"), "failed"),
]


def events(process, table):
    """Yields (event, fields) for each status line until the program's output ends."""
    for raw in process.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\n").rstrip("\r")
        for pattern, event in table:
            match = pattern.match(line)
            if match:
                yield event, match.groups()
                break
        else:
            yield "unknown", (line,)


def bar(label, fraction):
    fraction = max(0.0, min(1.0, fraction))
    filled = int(fraction * 30)
    sys.stdout.write("%-8s [%s%s] %3d%%\n" % (label, "#" * filled, "." * (30 - filled),
                                             round(fraction * 100)))
    sys.stdout.flush()


def ctcp_offer(path, address, port, size):
    """The CTCP DCC SEND text: address as a decimal integer, then port and size."""
    name = os.path.basename(path)
    if " " in name:
        name = '"%s"' % name
    return "\x01DCC SEND %s %d %d %d\x01" % (name, int(ipaddress.IPv4Address(address)), port, size)


def parse_offer(text):
    words = shlex.split(text.strip("\x01"))
    if len(words) < 6 or words[:2] != ["DCC", "SEND"]:
        raise ValueError("not a DCC SEND offer: %r" % text)
    return {"name": words[2], "address": int(words[3]), "port": int(words[4]),
            "size": int(words[5])}


def offer(bin_dir, path, peer, address, on_offer):
    """Runs xferout; calls on_offer(text) once the port listens. Returns the exit status."""
    size = os.path.getsize(path)
    sender = subprocess.Popen([os.path.join(bin_dir, "xferout"), path, "unused", peer],
                              stdout=subprocess.PIPE)
    port = None
    for event, fields in events(sender, SEND_EVENTS):
        if event == "announced":
            port = int(fields[0])  # not listening yet: wait for the next line
        elif event == "listening":
            on_offer(ctcp_offer(path, address, port, size))
        elif event == "progress":
            bar("send", int(fields[1]) / 100.0)  # a tenth of the file per step
        elif event == "completed":
            bar("send", 1.0)
            print("send: completed at %s Kbytes/sec" % fields[2])
        elif event in ("failed", "ack-trouble", "unknown"):
            print("send: %s: %s" % (event, " ".join(fields)))
    return sender.wait()


def get(bin_dir, offer_text, output, peer):
    """Runs xferin on a CTCP offer. Returns True when the whole announced size arrived."""
    details = parse_offer(offer_text)
    host = str(details["address"])  # xferin takes the decimal form as it is
    receiver = subprocess.Popen([os.path.join(bin_dir, "xferin"), host, str(details["port"]),
                                 output, "unused", peer], stdout=subprocess.PIPE)
    received, done, shown = 0, False, -1
    for event, fields in events(receiver, GET_EVENTS):
        if event == "progress":
            received = int(fields[1])
            percent = 100 * received // max(details["size"], 1)
            if percent // 10 != shown:  # one bar per tenth is enough on a terminal
                shown = percent // 10
                bar("get", received / max(details["size"], 1))
        elif event == "completed":
            done = True
            bar("get", 1.0 if received == details["size"] else received / max(details["size"], 1))
            print("get: completed at %s Kbytes/sec" % fields[2])
        elif event in ("failed", "unknown"):
            print("get: %s: %s" % (event, " ".join(fields)))
    status = receiver.wait()
    # xferin exits 0 once connected, so the last line and the size tell success
    return status == 0 and done and received == details["size"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("DCC_BIN", "build/release"))
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("offer")
    p.add_argument("file")
    p.add_argument("peer")
    p.add_argument("--address", default="127.0.0.1", help="this machine's address for the offer")
    p = sub.add_parser("get")
    p.add_argument("offer")
    p.add_argument("output")
    p.add_argument("peer")
    p = sub.add_parser("loopback")
    p.add_argument("file")
    p.add_argument("output")
    args = parser.parse_args()

    if args.mode == "offer":
        return offer(args.bin, args.file, args.peer, args.address,
                     lambda text: print("send this CTCP to %s: %r" % (args.peer, text)))
    if args.mode == "get":
        return 0 if get(args.bin, args.offer, args.output, args.peer) else 1
    results = {}

    def on_offer(text):
        print("offer:", repr(text))
        thread = threading.Thread(target=lambda: results.update(
            got=get(args.bin, text, args.output, "ann")))
        thread.start()
        results["thread"] = thread

    sent = offer(args.bin, args.file, "bob", "127.0.0.1", on_offer)
    results["thread"].join()
    with open(args.file, "rb") as a, open(args.output, "rb") as b:
        same = a.read() == b.read()
    print("xferout exit %d, received %s, copy %s" % (sent, "whole" if results["got"] else "short",
                                                    "identical" if same else "DIFFERENT"))
    return 0 if sent == 0 and results["got"] and same else 1


if __name__ == "__main__":
    sys.exit(main())
