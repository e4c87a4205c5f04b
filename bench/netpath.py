"""A simulated real path for bench.py: two network namespaces joined by a vde hub and a
wirefilter that delays (and may drop, jitter or reorder) each direction, MTU 1500, static ARP.
Needs root, vde2 and iproute2."""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time

# named after this process, so that benchmarks run side by side never share a namespace
NS_SEND, NS_GET = "dccbench%d-send" % os.getpid(), "dccbench%d-get" % os.getpid()
ADDR_SEND, ADDR_GET = "10.77.0.1", "10.77.0.2"
BLOCK = 2048


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Link:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dccbench-vde-")
        self.mgmt = None
        self.filters_started = 0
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
        return self.set_path("%d" % ms)

    def set_path(self, delay, loss=0.0, reorder=False):
        """Restarts the wirefilter with wirefilter's `delay` text (e.g. 10+10U: 0 to 20 ms,
        uniform), `loss` percent and, with `reorder`, packets free to overtake each other, the
        same both ways; returns the ping RTT in seconds."""
        self._stop_filter()
        # a socket of its own for each wirefilter: the last one removes its socket as it ends,
        # which may be after the next has started
        self.filters_started += 1
        self.mgmt = os.path.join(self.dir, "filter%d.mgmt" % self.filters_started)
        log = open(os.path.join(self.dir, "filter.log"), "w")
        options = "-d %s -M %s" % (delay, self.mgmt)
        if loss:
            options += " -l %g" % loss
        if reorder:
            options += " -N"
        # wirefilter ends when its standard input does: sleep keeps it open
        self.filter = subprocess.Popen(
            ["ip", "netns", "exec", NS_GET, "sh", "-c",
             "sleep infinity | wirefilter -v %s:tap://tap2 %s" % (
                 os.path.join(self.dir, "sock"), options)],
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
        # on a lossy path some pings go unanswered: the average is over those that came back
        ping = subprocess.run(["ip", "netns", "exec", NS_SEND, "ping", "-q", "-c", "20", "-i",
                               "0.2", ADDR_GET], capture_output=True, text=True)
        return float(re.search(r"= [\d.]+/([\d.]+)/", ping.stdout).group(1)) / 1000

    def command(self, text):
        """Sends one command to the running wirefilter's management socket (e.g. loss 100)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.mgmt)
            s.sendall(text.encode() + b"\n")
            reply = b""
            while b"Success" not in reply:  # "1000 Success" closes every good answer
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        if b"Success" not in reply:
            raise RuntimeError("wirefilter refused %r: %r" % (text, reply))

    @staticmethod
    def set_retries(retries):
        """tcp_retries2 of both namespaces (each has its own)."""
        for ns in (NS_SEND, NS_GET):
            sh("ip", "netns", "exec", ns, "sh", "-c",
               "echo %d > /proc/sys/net/ipv4/tcp_retries2" % retries)

    @staticmethod
    def congestion_control(name=None):
        """Sets the congestion control of both namespaces when `name` is given (a new namespace
        starts with the host's); returns the one in force."""
        for ns in (NS_SEND, NS_GET):
            if name:
                sh("ip", "netns", "exec", ns, "sh", "-c",
                   "echo %s > /proc/sys/net/ipv4/tcp_congestion_control" % name)
        return subprocess.run(["ip", "netns", "exec", NS_SEND, "cat",
                               "/proc/sys/net/ipv4/tcp_congestion_control"], capture_output=True,
                              text=True, check=True).stdout.strip()

    @staticmethod
    def counters():
        """TCP counters of both namespaces added together: name -> value."""
        total = {}
        for ns in (NS_SEND, NS_GET):
            text = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp",
                                   "/proc/net/netstat"], capture_output=True, text=True,
                                  check=True).stdout.splitlines()
            for names, values in zip(text[0::2], text[1::2]):
                prefix = names.split(":")[0]
                for name, value in zip(names.split()[1:], values.split()[1:]):
                    key = prefix + "." + name
                    total[key] = total.get(key, 0) + int(value)
        return total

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
            done = int(line.split()[-1]) // BLOCK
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


# ---- impaired paths: this build against the build with the system's own timers

# name, wirefilter delay each way, loss % each way, reordering, file KiB, congestion control
# (None: the host's, which a new namespace starts with). The loss paths run once more with reno
# (this kernel lets a namespace choose reno but not cubic), a congestion control that does not
# pace: the host's bbr paces the second segment of a block behind the first after a loss.
STEADY_PATHS = [
    ("clean", "10", 0, False, 256, None),
    ("loss 0.1 %", "10", 0.1, False, 512, None),
    ("loss 1 %", "10", 1, False, 512, None),
    ("loss 5 %", "10", 5, False, 512, None),
    ("jitter ±10 ms", "10+10U", 0, False, 256, None),
    ("jitter ±10 ms, reordering", "10+10U", 0, True, 256, None),
    ("600 ms", "300", 0, False, 32, None),
    ("loss 1 %", "10", 1, False, 512, "reno"),
    ("loss 5 %", "10", 5, False, 512, "reno"),
]
OUTAGE_S = 15
EVENT_AFTER_BLOCKS = 100  # the outage or the death comes about 2 s into the transfer
DEAD_PATH_RETRIES = 5     # tcp_retries2 in both namespaces: stock TCP gives up after 12.6 s
COUNTERS = {"retransmissions": "Tcp.RetransSegs", "timeouts": "TcpExt.TCPTimeouts",
            "loss_probes": "TcpExt.TCPLossProbes", "dsacks": "TcpExt.TCPDSACKRecv"}


def transfer(link, run_pairs, pair, path, event=None):
    """One transfer across the link, read as a chat client reads it. `event` (outage or death)
    switches the path off after EVENT_AFTER_BLOCKS blocks; an outage switches it on again
    OUTAGE_S later. Returns the run's figures."""
    arrivals, data_times = [], []
    blocks = [0]
    switched = {}

    def restore():
        time.sleep(OUTAGE_S)
        link.command("loss 0")
        switched["on"] = time.monotonic()

    def on_line(stream, line, now):
        if stream != 1 or b" DCC Get progress " not in line:
            return
        data_times.append(now)
        done = int(line.split()[-1]) // BLOCK
        if done > blocks[0]:
            blocks[0] = done
            arrivals.append(now)
        if event and "off" not in switched and done >= EVENT_AFTER_BLOCKS:
            link.command("loss 100")
            switched["off"] = time.monotonic()
            if event == "outage":
                threading.Thread(target=restore, daemon=True).start()

    if event:
        link.command("loss 0")  # the last round may have left the path dead
    before = link.counters()
    started = time.monotonic()
    result = run_pairs(*pair, [path], prefix_send=["ip", "netns", "exec", NS_SEND],
                       prefix_get=["ip", "netns", "exec", NS_GET], host=ADDR_SEND,
                       on_line=on_line, checked=True, deadline_s=120)
    after = link.counters()
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    figures = {name: after[key] - before[key] for name, key in COUNTERS.items()}
    figures.update({
        "gaps": gaps, "hung": result["hung"], "copy": result["copies"][0],
        "statuses": [u["status"] for u in result["send"] + result["get"]],
        "lines": [re.sub(r"^\d+ ", "", line).replace(os.path.dirname(path) + "/", "")
                  for line in result["last_lines"]],
    })
    if "off" in switched:
        off = switched["off"]
        figures["ended_after_off_s"] = [started + e - off if e is not None else None
                                        for e in result["ended"]]
    if "on" in switched:
        later = [t for t in data_times if t > switched["on"]]
        figures["data_after_return_s"] = later[0] - switched["on"] if later else None
    return figures


def summarize(runs, rtt):
    """Medians over the rounds of one build on one path."""
    fractions, slow = [], []
    beyond_rtt = retransmitted = 0
    for r in runs:
        if not r["gaps"]:
            continue
        fractions.append(rtt / statistics.mean(r["gaps"]))
        slow.append(sum(gap > 2 * rtt for gap in r["gaps"]) / len(r["gaps"]))
        beyond_rtt += sum(r["gaps"]) - len(r["gaps"]) * rtt
        retransmitted += r["retransmissions"]
    lines = {}
    for r in runs:
        key = " / ".join(re.sub(r"[\d.]+ Kbytes/sec", "N Kbytes/sec", line)
                         for line in r["lines"])
        lines[key] = lines.get(key, 0) + 1
    row = {
        "rounds": len(runs),
        "fractions": fractions,
        "fraction_of_limit": statistics.median(fractions) if fractions else None,
        "share_blocks_over_2rtt": statistics.median(slow) if slow else None,
        # pooled over the rounds: a run at 0.1 % loss has one or two retransmissions
        "ms_lost_per_retransmission": beyond_rtt / retransmitted * 1000 if retransmitted else None,
        "retransmissions_total": retransmitted,
        "outcomes": lines,
        "copies": [r["copy"] for r in runs],
        "statuses": [r["statuses"] for r in runs],
        "hung": sum(r["hung"] for r in runs),
    }
    for name in COUNTERS:
        row[name] = statistics.median(r[name] for r in runs)
    for name in ("data_after_return_s", "ended_after_off_s"):
        values = [r[name] for r in runs if name in r]
        if values:
            row[name] = values
    return row


def interleaved(link, run_pairs, pairs, path, rounds, event=None):
    """Rounds of every build in turn, the order alternating; build name -> list of figures."""
    runs = {name: [] for name in pairs}
    order = list(pairs)
    for round_ in range(rounds):
        for name in order[::1 if round_ % 2 == 0 else -1]:
            runs[name].append(transfer(link, run_pairs, pairs[name], path, event))
    return runs


def run_impaired(args, bin_dir, stock_dir, run_pairs, programs, make_file):
    if os.geteuid() != 0:
        raise SystemExit("the impaired section needs root (network namespaces)")
    pairs = {"shortened timers": programs(bin_dir), "stock timers": programs(stock_dir)}
    link = Link()
    host_cc = link.congestion_control()
    rows = []
    try:
        for name, delay, loss, reorder, kib, chosen in STEADY_PATHS:
            path = make_file(os.path.join(args.out, "path-%d.bin" % kib), kib << 10)
            cc = link.congestion_control(chosen or host_cc)
            rtt = link.set_path(delay, loss, reorder)
            # loss scatters: more rounds there, and on the host's congestion control
            rounds = args.rounds if loss and not chosen else max(1, min(args.rounds, 3))
            for build, runs in interleaved(link, run_pairs, pairs, path, rounds).items():
                rows.append(dict(path=name, build=build, loss_percent=loss, file_kib=kib,
                                 congestion_control=cc, rtt_ms=rtt * 1000,
                                 **summarize(runs, rtt)))
            print("  %s, %s (RTT %.1f ms) done" % (name, cc, rtt * 1000), flush=True)
        path = make_file(os.path.join(args.out, "path-512.bin"), 512 << 10)
        cc = link.congestion_control(host_cc)
        for name, event in (("outage of %d s" % OUTAGE_S, "outage"),
                            ("dies, tcp_retries2 = %d" % DEAD_PATH_RETRIES, "death")):
            rtt = link.set_path("10")
            if event == "death":
                link.set_retries(DEAD_PATH_RETRIES)
            runs = interleaved(link, run_pairs, pairs, path, max(1, min(args.rounds, 2)), event)
            for build, build_runs in runs.items():
                rows.append(dict(path=name, build=build, loss_percent=None, file_kib=512,
                                 congestion_control=cc, rtt_ms=rtt * 1000,
                                 **summarize(build_runs, rtt)))
            print("  %s done" % name, flush=True)
    finally:
        link.close()
    return {"rows": rows}


def run_floors(args, builds, run_pairs, programs, make_file):
    """Builds that differ only in the timer floor (microseconds -> build folder), on a lossy and
    on a jittery path, with reno: the host's bbr adds its own pacing delays after a loss, which
    hide what the timer does."""
    if os.geteuid() != 0:
        raise SystemExit("the floors section needs root (network namespaces)")
    pairs = {us: programs(folder) for us, folder in builds.items()}
    path = make_file(os.path.join(args.out, "path-512.bin"), 512 << 10)
    link = Link()
    rows = []
    try:
        cc = link.congestion_control("reno")
        for name, delay, loss, reorder in (("loss 1 %", "10", 1, False),
                                           ("jitter ±10 ms", "10+10U", 0, False)):
            rtt = link.set_path(delay, loss, reorder)
            runs = interleaved(link, run_pairs, pairs, path, max(1, min(args.rounds, 3)))
            for floor_us, floor_runs in runs.items():
                rows.append(dict(path=name, rtt_ms=rtt * 1000, floor_us=floor_us,
                                 congestion_control=cc, **summarize(floor_runs, rtt)))
            print("  floors on %s done" % name, flush=True)
    finally:
        link.close()
    return {"file_kib": 512, "rows": rows}
