"""Fast links for bench.py: send-ahead xferout into xferin at several read sizes against bulk TCP,
throughput and CPU seconds per GiB of both ends, on loopback, on an unshaped veth pair between two
network namespaces, on loopback with both ends pinned to one shared core (a small board), and on
emulated 1 and 10 Gbit/s links with a short RTT (bench/link_emulator). Needs root for all but
loopback and the pinned rounds, which run alone without it."""
import os
import re
import statistics
import subprocess

PID = os.getpid()
NS_A, NS_B = "dccfast%d-a" % PID, "dccfast%d-b" % PID
VETH_A, VETH_B = "dfa%d" % (PID % 100000), "dfb%d" % (PID % 100000)
ADDR_A, ADDR_B = "10.79.0.1", "10.79.0.2"
READ_SIZES = (4096, 65536, 262144, 1048576)
EMULATED = ((1, 1000), (1, 10000))  # RTT ms, Mbit/s
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def iidcc_read_bytes():
    """The read size iidcc gives xferin, from the one place that chooses it."""
    with open(os.path.join(ROOT, "clients", "ii", "helper_environment.h")) as f:
        return int(re.search(r"kReceiveReadBytes = (\d+);", f.read()).group(1))


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Veth:
    """Two namespaces joined by nothing but a veth pair, unshaped."""

    def __init__(self):
        for ns in (NS_A, NS_B):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        try:
            sh("ip", "link", "add", VETH_A, "netns", NS_A, "type", "veth", "peer", "name",
               VETH_B, "netns", NS_B)
            for ns, dev, address in ((NS_A, VETH_A, ADDR_A), (NS_B, VETH_B, ADDR_B)):
                sh("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
                sh("ip", "-n", ns, "link", "set", dev, "up")
        except BaseException:
            self.close()
            raise

    def close(self):
        for ns in (NS_A, NS_B):  # the pair goes with its namespaces
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        return {}


def contenders(bin_dir, bench_bin, programs, streaming, send_ahead):
    xferout, xferin = programs(bin_dir)
    stream, sink = streaming(bench_bin)
    chosen = {"bulk TCP": (stream, sink, (), ())}
    for size in READ_SIZES:
        chosen["xferin reading %d" % size] = (xferout, xferin, send_ahead,
                                              ("env", "XFERIN_READ_BYTES=%d" % size))
    return chosen


def summarize(runs, size):
    walls = [r["wall"] for r in runs]
    cpu = [r["send"][0]["cpu"] + r["get"][0]["cpu"] for r in runs]
    per_gib = (1 << 30) / size
    return {
        "system_share": statistics.median(
            (r["send"][0]["system"] + r["get"][0]["system"]) / c for r, c in zip(runs, cpu)),
        # one progress line per read of the receiver's (bulk TCP's sink prints none)
        "reads_per_gib": statistics.median(r["reads"] for r in runs) * per_gib,
        "mb_per_s": size / 1e6 / statistics.median(walls),
        "mb_per_s_rounds": [size / 1e6 / w for w in walls],
        "cpu_s_per_gib": statistics.median(cpu) * (1 << 30) / size,
        "cpu_s_per_gib_send": statistics.median(r["send"][0]["cpu"] for r in runs) * (1 << 30) / size,
        "cpu_s_per_gib_get": statistics.median(r["get"][0]["cpu"] for r in runs) * (1 << 30) / size,
        "rss_kib_get": max(r["get"][0]["rss_kib"] for r in runs),
    }


def rounds_on(place, args, pairs, run_pairs, file, size, prefix_send, prefix_get, host):
    """Interleaved rounds of every contender on one place; name -> summary."""
    runs = {name: [] for name in pairs}
    order = list(pairs)
    for round_ in range(args.rounds):
        for name in order[round_ % len(order):] + order[:round_ % len(order)]:
            send, get, env_send, env_get = pairs[name]
            reads = [0]

            def count_reads(stream, line, _):
                if stream == 1 and b" DCC Get progress " in line:
                    reads[0] += 1

            result = run_pairs(send, get, [file], prefix_send=tuple(prefix_send) + tuple(env_send),
                               prefix_get=tuple(prefix_get) + tuple(env_get), host=host,
                               on_line=count_reads, checked=True, deadline_s=300)
            result["reads"] = reads[0]
            assert result["copies"] == ["identical"] and not result["hung"], (name, result)
            runs[name].append(result)
        print("  fastlink %s: round %d/%d" % (place, round_ + 1, args.rounds), flush=True)
    summaries = {name: summarize(r, size) for name, r in runs.items()}
    bulk = summaries["bulk TCP"]
    for s in summaries.values():
        s["fraction_of_bulk"] = s["mb_per_s"] / bulk["mb_per_s"]
        s["cpu_to_bulk"] = s["cpu_s_per_gib"] / bulk["cpu_s_per_gib"]
    return summaries


def run(args, bin_dir, bench_bin, run_pairs, programs, streaming, make_file, send_ahead):
    size = args.size << 20
    file = make_file(os.path.join(args.out, "loopback.bin"), size)
    pairs = contenders(bin_dir, bench_bin, programs, streaming, send_ahead)
    core = str(max(os.sched_getaffinity(0)))
    pinned = ("taskset", "-c", core)
    places = []
    places.append(("loopback", None, (), (), "127.0.0.1"))
    places.append(("one shared core (loopback, CPU %s)" % core, None, pinned, pinned,
                   "127.0.0.1"))
    if os.geteuid() == 0:
        import longpath
        emulator = os.path.join(bench_bin, "bench", "link_emulator")
        places.append(("veth pair", Veth, ("ip", "netns", "exec", NS_A),
                       ("ip", "netns", "exec", NS_B), ADDR_A))
        for rtt_ms, mbit in EMULATED:
            places.append(("emulated %g Gbit/s, %d ms" % (mbit / 1000, rtt_ms),
                           lambda r=rtt_ms, m=mbit: longpath.Path(emulator, r, m),
                           ("ip", "netns", "exec", longpath.NS_SEND),
                           ("ip", "netns", "exec", longpath.NS_GET), longpath.ADDR_SEND))
    else:
        print("  not root: the veth pair and the emulated links are left out", flush=True)
    rows = []
    for name, make_link, prefix_send, prefix_get, host in places:
        link = make_link() if make_link else None
        try:
            summaries = rounds_on(name, args, pairs, run_pairs, file, size, prefix_send,
                                  prefix_get, host)
        finally:
            counts = link.close() if link else {}
        rows.append({"place": name, "contenders": summaries, "emulator": counts})
    return {"size_mib": args.size, "rounds": args.rounds, "read_sizes": list(READ_SIZES),
            "iidcc_read_bytes": iidcc_read_bytes(), "rows": rows}
