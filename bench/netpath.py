"""A simulated real path for bench.py: two network namespaces joined by a vde hub and a
wirefilter that delays each direction, MTU 1500, static ARP. Needs root, vde2 and iproute2."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

NS_SEND, NS_GET = "dccbench1", "dccbench2"
ADDR_SEND, ADDR_GET = "10.77.0.1", "10.77.0.2"


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Link:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dccbench-vde-")
        self.switch_pid = None
        self.filter = None
        for ns in (NS_SEND, NS_GET):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        pidfile = os.path.join(self.dir, "switch.pid")
        with open(os.path.join(self.dir, "switch.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", NS_SEND, "vde_switch", "--daemon", "--hub",
                            "--tap", "tap1", "--sock", os.path.join(self.dir, "sock"),
                            "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, check=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(pidfile) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(pidfile) as f:
            self.switch_pid = int(f.read())

    def set_delay(self, ms):
        """Restarts the wirefilter with `ms` of delay in each direction; returns the ping RTT."""
        self._stop_filter()
        log = open(os.path.join(self.dir, "filter.log"), "w")
        # wirefilter ends when its standard input does: sleep keeps it open
        self.filter = subprocess.Popen(
            ["ip", "netns", "exec", NS_GET, "sh", "-c",
             "sleep infinity | wirefilter -v %s:tap://tap2 -d %d" % (
                 os.path.join(self.dir, "sock"), ms)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 10
        while subprocess.run(["ip", "-n", NS_GET, "link", "show", "tap2"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            if time.monotonic() > deadline:
                raise RuntimeError("wirefilter made no tap device")
            time.sleep(0.05)
        for ns, dev, addr in ((NS_SEND, "tap1", ADDR_SEND), (NS_GET, "tap2", ADDR_GET)):
            subprocess.run(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev],
                           stderr=subprocess.DEVNULL)
            sh("ip", "-n", ns, "link", "set", dev, "mtu", "1500", "up")
        macs = {ns: self._mac(ns, dev) for ns, dev in ((NS_SEND, "tap1"), (NS_GET, "tap2"))}
        sh("ip", "-n", NS_SEND, "neigh", "replace", ADDR_GET, "lladdr", macs[NS_GET], "dev",
           "tap1", "nud", "permanent")
        sh("ip", "-n", NS_GET, "neigh", "replace", ADDR_SEND, "lladdr", macs[NS_SEND], "dev",
           "tap2", "nud", "permanent")
        ping = subprocess.run(["ip", "netns", "exec", NS_SEND, "ping", "-q", "-c", "10", "-i",
                               "0.2", ADDR_GET], capture_output=True, text=True, check=True)
        return float(re.search(r"= [\d.]+/([\d.]+)/", ping.stdout).group(1)) / 1000

    @staticmethod
    def _mac(ns, dev):
        out = subprocess.run(["ip", "-n", ns, "-br", "link", "show", dev], capture_output=True,
                             text=True, check=True).stdout
        return out.split()[2]

    def _stop_filter(self):
        if self.filter and self.filter.poll() is None:
            os.killpg(self.filter.pid, signal.SIGTERM)
            self.filter.wait(timeout=10)
        self.filter = None

    def close(self):
        self._stop_filter()
        if self.switch_pid:
            try:
                os.kill(self.switch_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for ns in (NS_SEND, NS_GET):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def block_times(run_pairs, programs, bin_dir, path):
    """One transfer across the link; returns the times at which each whole block had arrived."""
    arrivals = []
    blocks = [0]

    def on_line(stream, line, now):
        if stream == 1 and b" DCC Get progress " in line:
            done = int(line.split()[-1]) // 2048
            if done > blocks[0]:
                blocks[0] = done
                arrivals.append(now)

    run_pairs(*programs(bin_dir), [path], prefix_send=["ip", "netns", "exec", NS_SEND],
              prefix_get=["ip", "netns", "exec", NS_GET], host=ADDR_SEND, on_line=on_line)
    return arrivals


def run(args, bin_dir, without_nodelay_dir, run_pairs, programs, make_file):
    if os.geteuid() != 0:
        raise SystemExit("the path section needs root (network namespaces)")
    path = make_file(os.path.join(args.out, "path.bin"), 1 << 20)
    builds = {"TCP_NODELAY": bin_dir, "without TCP_NODELAY": without_nodelay_dir}
    link = Link()
    rows = []
    try:
        for delay in (1, 10, 25):
            rtt = link.set_delay(delay)
            samples = {name: [] for name in builds}
            for _ in range(max(1, min(args.rounds, 3))):
                for name, directory in builds.items():
                    samples[name].append(block_times(run_pairs, programs, directory, path))
            for name, runs in samples.items():
                fractions, slow = [], []
                for arrivals in runs:
                    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
                    fractions.append(rtt / statistics.mean(gaps))
                    slow.append(sum(gap > 2 * rtt for gap in gaps) / len(gaps))
                rows.append({"build": name, "delay_ms": delay, "rtt_ms": rtt * 1000,
                             "limit_kb_per_s": 2048 / rtt / 1000,
                             "fraction_of_limit": statistics.median(fractions),
                             "kb_per_s": statistics.median(fractions) * 2048 / rtt / 1000,
                             "share_blocks_over_2rtt": max(slow)})
            print("  path delay %d ms (RTT %.1f ms) done" % (delay, rtt * 1000), flush=True)
    finally:
        link.close()
    return {"file_mib": 1, "rows": rows}
