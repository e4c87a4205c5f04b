"""Bandwidth-limited long paths for bench.py: two network namespaces whose only link is a pair
of tap devices joined by bench/link_emulator (per direction: a rate, a drop-tail buffer of
about one bandwidth-delay product, RTT/2 of delay). Reno in both namespaces. Needs root,
iproute2, and for WeeChat's rounds (bench/weechat_path.py) WeeChat and ngircd."""
import json
import os
import re
import statistics
import subprocess
import time

PID = os.getpid()
NS_SEND, NS_GET = "dcclong%d-send" % PID, "dcclong%d-get" % PID
TAP_SEND, TAP_GET = "dls%d" % (PID % 100000), "dlg%d" % (PID % 100000)
ADDR_SEND, ADDR_GET = "10.78.0.1", "10.78.0.2"
PATHS = [  # RTT ms, Mbit/s
    (20, 20), (50, 20), (150, 20), (50, 100)]


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Path:
    def __init__(self, emulator, rtt_ms, mbit):
        self.rtt_ms, self.mbit = rtt_ms, mbit
        bdp = int(mbit * 1e6 / 8 * rtt_ms / 1000)
        self.buffer = max(bdp, 30000)
        for ns in (NS_SEND, NS_GET):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.tcp_congestion_control=reno")
        self.process = subprocess.Popen(
            [emulator, TAP_SEND, TAP_GET, str(int(mbit * 1e6)), str(self.buffer),
             str(rtt_ms * 1000 // 2)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        assert self.process.stdout.readline().strip() == "ready", "link emulator"
        try:
            self._connect()
        except BaseException:
            self.close()
            raise

    def _connect(self):
        for tap, ns, address in ((TAP_SEND, NS_SEND, ADDR_SEND), (TAP_GET, NS_GET, ADDR_GET)):
            sh("ip", "link", "set", tap, "netns", ns)
            sh("ip", "-n", ns, "addr", "add", address + "/24", "dev", tap)
            sh("ip", "-n", ns, "link", "set", tap, "up")
        macs = {ns: re.search(r"link/ether (\S+)", subprocess.run(
            ["ip", "-n", ns, "link", "show", tap], capture_output=True, text=True).stdout).group(1)
            for ns, tap in ((NS_SEND, TAP_SEND), (NS_GET, TAP_GET))}
        sh("ip", "-n", NS_SEND, "neigh", "replace", ADDR_GET, "lladdr", macs[NS_GET], "dev",
           TAP_SEND, "nud", "permanent")
        sh("ip", "-n", NS_GET, "neigh", "replace", ADDR_SEND, "lladdr", macs[NS_SEND], "dev",
           TAP_GET, "nud", "permanent")
        self.ping_ms = self.ping()

    def ping(self):
        out = subprocess.run(["ip", "netns", "exec", NS_SEND, "ping", "-c", "10", "-i", "0.2",
                              "-q", ADDR_GET], capture_output=True, text=True, timeout=30).stdout
        return float(re.search(r"= [\d.]+/([\d.]+)/", out).group(1))

    def close(self):
        """Ends the emulator; returns its counts per direction."""
        self.process.terminate()
        out, _ = self.process.communicate(timeout=10)
        for ns in (NS_SEND, NS_GET):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        counts = {}
        for line in out.splitlines():
            direction, *pairs = line.split()
            counts[direction] = dict(zip(pairs[0::2], map(int, pairs[1::2])))
        return counts


def weechat_rounds(bin_dir, path, rounds):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "weechat_path.py")
    done = subprocess.run(["ip", "netns", "exec", NS_SEND, "python3", script, NS_GET, ADDR_SEND,
                           ADDR_GET, os.path.abspath(bin_dir), path, str(rounds)],
                          capture_output=True, text=True, timeout=60 + 120 * rounds)
    if done.returncode != 0:
        raise RuntimeError("WeeChat's rounds failed:\n" + done.stderr[-2000:])
    return json.loads(done.stdout.splitlines()[-1])


def run(args, bin_dir, bench_bin, run_pairs, programs, bare, streaming, make_file, send_ahead):
    emulator = os.path.join(bench_bin, "bench", "link_emulator")
    xferout, xferin = programs(bin_dir)
    stream, sink = streaming(bench_bin)
    in_send = ("ip", "netns", "exec", NS_SEND)
    in_get = ("ip", "netns", "exec", NS_GET)
    rows = []
    for rtt_ms, mbit in PATHS:
        # about 8 s at the rate for the streams; stop-and-wait gets 256 KiB, its rate being a
        # block per round trip whatever the bandwidth
        size = int(mbit * 1e6 / 8 * 8) // (1 << 20) << 20
        big = make_file(os.path.join(args.out, "long-%d.bin" % size), size)
        small = make_file(os.path.join(args.out, "long-small.bin"), 256 << 10)
        contenders = {
            "bulk TCP": (stream, sink, in_send, big),
            "send-ahead xferout -> xferin": (xferout, xferin, in_send + send_ahead, big),
            "stop-and-wait xferout -> xferin": (xferout, xferin, in_send, small),
        }
        path = Path(emulator, rtt_ms, mbit)
        rates = {name: [] for name in contenders}
        try:
            order = list(contenders)
            for round_ in range(args.rounds):
                for name in order[round_ % len(order):] + order[:round_ % len(order)]:
                    send, get, prefix, file = contenders[name]
                    result = run_pairs(send, get, [file], prefix_send=prefix, prefix_get=in_get,
                                       host=ADDR_SEND, checked=True, deadline_s=300)
                    assert result["copies"] == ["identical"] and not result["hung"], result
                    rates[name].append(os.path.getsize(file) / 1e6 / result["wall"])
                print("  %d ms, %d Mbit/s: round %d/%d" % (rtt_ms, mbit, round_ + 1,
                                                         args.rounds), flush=True)
            # WeeChat's rounds run after these, all in one run of WeeChat and its IRC server
            rates.update(weechat_rounds(bin_dir, big, args.rounds))
        finally:
            counts = path.close()
        limit = statistics.median(rates["bulk TCP"])
        row = {"rtt_ms": rtt_ms, "mbit_per_s": mbit, "ping_ms": path.ping_ms,
               "buffer_bytes": path.buffer, "emulator": counts, "contenders": {}}
        for name, values in rates.items():
            row["contenders"][name] = {
                "mb_per_s": statistics.median(values), "rounds": values,
                "fraction_of_limit": statistics.median(values) / limit,
                "fraction_of_set_rate": statistics.median(values) * 8 / mbit}
        rows.append(row)
    return {"rounds": args.rounds, "rows": rows}
