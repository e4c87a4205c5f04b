#!/usr/bin/env python3
"""Benchmarks of the transfer pair and the lag clock, interleaved rounds with medians.

    bench.py [--rounds N] [--size MIB] [--out DIR] [SECTION ...]

Sections: loopback (with the bare-loop floor), sendahead (send-ahead against stop-and-wait and
bulk TCP on loopback, and xferin behind a streaming sender), longpath (root: the same on
bandwidth-limited long paths through bench/link_emulator), fastlink (xferin's read sizes against
bulk TCP on loopback, one shared core and, as root, a veth pair and emulated 1 and 10 Gbit/s
links: throughput and CPU per GiB of both ends), lagclock, scale, path (needs root: network
namespaces joined by a delaying vde link), syscalls (strace counts per block), floors (root:
builds with a range of retransmission timer floors on a lossy and a jittery path), impaired
(root: lossy, jittery, long, interrupted and dying paths against the stock-timer build).
Default: all.
Results go to DIR/results.json (default build/bench-results). Every process it starts it
reaps by PID, also when interrupted.
"""
import argparse
import filecmp
import json
import os
import selectors
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 1 << 30
running = set()


def build(preset, **cache):
    """Builds a preset; with cache variables, in a folder of its own named after them."""
    folder = os.path.join(ROOT, "build",
                          "-".join([preset] + ["%s-%s" % kv for kv in cache.items()]))
    options = ["-D%s=%s" % kv for kv in cache.items()]
    subprocess.run(["cmake", "--preset", preset, "-B", folder] + options, cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--parallel"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return folder


PEAK_RSS = None  # bench/peak_rss: measures a program from outside Python's memory


def spawn(argv, prefix=()):
    process = subprocess.Popen([PEAK_RSS] + list(prefix) + argv, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    running.add(process.pid)
    return process


def reap(process):
    """Waits for the child and returns the program's own CPU time and peak RSS."""
    _, status, _ = os.wait4(process.pid, 0)
    running.discard(process.pid)
    process.returncode = os.waitstatus_to_exitcode(status)
    report = process.stderr.read().decode().split()
    used = dict(zip(report[0::2], report[1::2]))
    return {"status": process.returncode, "cpu": int(used.get("cpu_us", 0)) / 1e6,
            "system": int(used.get("system_us", 0)) / 1e6,
            "rss_kib": int(used.get("peak_rss_kib", 0))}


def kill_running(*_):
    for pid in list(running):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    running.clear()


def run_pairs(sender_argv, receiver_argv, files, prefix_send=(), prefix_get=(), host="127.0.0.1",
              on_line=None, checked=False, deadline_s=600):
    """Runs one sender and one receiver per file, all at once, and reads every status line as a
    chat client would. Returns wall time and each process's CPU and peak RSS. With `checked`, a
    program that fails is a result rather than an error: the result then also holds each
    program's last line and end time, each copy's state (identical, different, absent) and
    whether the run was still going at its deadline, when every program of it is killed."""
    senders = []
    for path in files:
        sender = spawn(sender_argv(path), prefix_send)
        announcement = sender.stdout.readline()
        sender.stdout.readline()  # the waiting line: listening from here on
        senders.append((sender, announcement.split()[0].decode()))
    begun = time.monotonic()
    receivers = [spawn(receiver_argv(host, port, path + ".out"), prefix_get)
                 for (sender, port), path in zip(senders, files)]
    selector = selectors.DefaultSelector()
    pending, last_line, ended = {}, {}, {}
    for index, process in enumerate([s for s, _ in senders] + receivers):
        os.set_blocking(process.stdout.fileno(), False)
        selector.register(process.stdout, selectors.EVENT_READ, index)
        pending[index] = b""
    open_streams = len(pending)
    hung = False
    while open_streams:
        left = begun + deadline_s - time.monotonic()
        if left <= 0:
            hung = True
            kill_running()
            break
        for key, _ in selector.select(timeout=min(left, 120)):
            chunk = key.fileobj.read(65536)
            now = time.monotonic()
            data = pending[key.data] + chunk
            if chunk:
                *lines, pending[key.data] = data.split(b"\n")
            else:  # a last line without a line feed still counts
                lines = [data] if data else []
                selector.unregister(key.fileobj)
                open_streams -= 1
                ended[key.data] = now - begun
            for line in lines:
                last_line[key.data] = line.rstrip(b"\r").decode(errors="replace")
                if on_line:
                    on_line(key.data, line, now)
    if hung and not checked:
        raise RuntimeError("a transfer was still going after %d s" % deadline_s)
    if hung:
        used_send = used_get = []
    else:
        used_send = [reap(s) for s, _ in senders]
        used_get = [reap(r) for r in receivers]
    wall = time.monotonic() - begun
    for used in used_send + used_get:
        if used["status"] != 0 and not checked:
            raise RuntimeError("a transfer program exited with %d" % used["status"])
    copies = []
    for path in files:
        if not os.path.exists(path + ".out"):
            copies.append("absent")
            continue
        if checked:
            copies.append("identical" if filecmp.cmp(path, path + ".out", shallow=False)
                          else "different")
        os.unlink(path + ".out")
    result = {"wall": wall, "send": used_send, "get": used_get}
    if checked:
        streams = len(files) * 2
        result.update({"hung": hung, "copies": copies,
                       "last_lines": [last_line.get(i, "") for i in range(streams)],
                       "ended": [ended.get(i) for i in range(streams)]})
    return result


def make_file(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            for _ in range(size // (1 << 20)):
                f.write(os.urandom(1 << 20))
            f.write(os.urandom(size % (1 << 20)))
    return path


def programs(bin_dir):
    return (lambda path: [os.path.join(bin_dir, "xferout"), path, "unused", "peer"],
            lambda host, port, out: [os.path.join(bin_dir, "xferin"), host, port, out, "unused",
                                     "peer"])


def bare(bench_bin):
    loop = os.path.join(bench_bin, "bench", "bare_loop")
    return (lambda path: [loop, "send", path],
            lambda host, port, out: [loop, "get", host, port, out])


def streaming(bench_bin):
    loop = os.path.join(bench_bin, "bench", "bare_loop")
    return (lambda path: [loop, "stream", path],
            lambda host, port, out: [loop, "sink", host, port, out])


SEND_AHEAD = ("env", "XFEROUT_SEND_AHEAD=8388608")  # as iidcc runs it


def send_ahead(args, bin_dir, bench_bin, results):
    """Loopback: send-ahead xferout against stop-and-wait and against bulk TCP (a streaming
    sender into a plain sink, the limit), and whether xferin keeps up with a streaming sender:
    the same stream into xferin and into a bare receiver that does xferin's system calls per
    read and nothing else."""
    size = args.size << 20
    path = make_file(os.path.join(args.out, "loopback.bin"), size)
    xferout, xferin = programs(bin_dir)
    stream, sink = streaming(bench_bin)
    _, bare_get = bare(bench_bin)
    contenders = {
        "bulk TCP": (stream, sink, ()),
        "stream -> xferin": (stream, xferin, ()),
        "stream -> bare receiver": (stream, bare_get, ()),
        "send-ahead xferout -> xferin": (xferout, xferin, SEND_AHEAD),
        "stop-and-wait xferout -> xferin": (xferout, xferin, ()),
    }
    runs = {name: [] for name in contenders}
    order = list(contenders)
    for round_ in range(args.rounds):
        for name in order[round_ % len(order):] + order[:round_ % len(order)]:
            send, get, prefix = contenders[name]
            runs[name].append(run_pairs(send, get, [path], prefix_send=prefix))
        print("  send-ahead round %d/%d" % (round_ + 1, args.rounds), flush=True)
    summaries = {name: summarize(r, size) for name, r in runs.items()}
    limit = summaries["bulk TCP"]["mb_per_s"]
    for summary in summaries.values():
        summary["fraction_of_limit"] = summary["mb_per_s"] / limit
    results["send_ahead_loopback"] = {"size_mib": args.size, "rounds": args.rounds,
                                      "contenders": summaries}


def longpath(args, bin_dir, bench_bin, results):
    import longpath as long_paths
    results["send_ahead_paths"] = long_paths.run(args, bin_dir, bench_bin, run_pairs, programs,
                                                 bare, streaming, make_file, SEND_AHEAD)


def fastlink(args, bin_dir, bench_bin, results):
    import fastlink as fast_links
    results["fastlink"] = fast_links.run(args, bin_dir, bench_bin, run_pairs, programs,
                                         streaming, make_file, SEND_AHEAD)


def summarize(runs, size):
    wall = statistics.median(r["wall"] for r in runs)
    walls = sorted(r["wall"] for r in runs)
    return {
        "mb_per_s": size / 1e6 / wall,
        "mb_per_s_best": size / 1e6 / walls[0],
        "mb_per_s_worst": size / 1e6 / walls[-1],
        "wall_s": wall,
        "cpu_s_per_gib_send": statistics.median(r["send"][0]["cpu"] for r in runs) * GIB / size,
        "cpu_s_per_gib_get": statistics.median(r["get"][0]["cpu"] for r in runs) * GIB / size,
        "rss_kib_send": max(r["send"][0]["rss_kib"] for r in runs),
        "rss_kib_get": max(r["get"][0]["rss_kib"] for r in runs),
    }


def loopback(args, bin_dir, bench_bin, results):
    size = args.size << 20
    path = make_file(os.path.join(args.out, "loopback.bin"), size)
    runs = {"programs": [], "bare loop": []}
    contenders = [("programs", programs(bin_dir)), ("bare loop", bare(bench_bin))]
    for round_ in range(args.rounds):
        # alternate who goes first, so that neither always meets a cold or a warm page cache
        for name, (send, get) in contenders[::1 if round_ % 2 == 0 else -1]:
            runs[name].append(run_pairs(send, get, [path]))
        print("  loopback round %d/%d" % (round_ + 1, args.rounds), flush=True)
    mine, floor = summarize(runs["programs"], size), summarize(runs["bare loop"], size)
    results["loopback"] = {
        "size_mib": args.size, "rounds": args.rounds, "programs": mine, "bare_loop": floor,
        "throughput_ratio": mine["mb_per_s"] / floor["mb_per_s"],
        "throughput_ratio_best": mine["mb_per_s_best"] / floor["mb_per_s_best"],
        "cpu_ratio_send": mine["cpu_s_per_gib_send"] / floor["cpu_s_per_gib_send"],
        "cpu_ratio_get": mine["cpu_s_per_gib_get"] / floor["cpu_s_per_gib_get"],
    }


def lagclock(args, bin_dir, bench_bin, results):
    candidates = {"lagclock": [os.path.join(bin_dir, "lagclock")],
                  "trivial C": [os.path.join(bench_bin, "bench", "trivial_clock")]}
    times = {name: [] for name in candidates}
    rss = {name: 0 for name in candidates}
    for _ in range(300):
        for name, argv in candidates.items():
            begun = time.perf_counter()
            process = spawn(argv)
            process.stdout.read()
            used = reap(process)
            times[name].append(time.perf_counter() - begun)
            rss[name] = max(rss[name], used["rss_kib"])
    median = {name: statistics.median(values) for name, values in times.items()}
    results["lagclock"] = {
        "runs": 300, "median_ms": {k: v * 1000 for k, v in median.items()}, "rss_kib": rss,
        "time_ratio": median["lagclock"] / median["trivial C"],
        "rss_ratio": rss["lagclock"] / rss["trivial C"],
    }


def scale(args, bin_dir, bench_bin, results):
    per_pair = 8 << 20
    rows = []
    for pairs in (1, 10, 100):
        files = [make_file(os.path.join(args.out, "scale-%d.bin" % i), per_pair)
                 for i in range(pairs)]
        runs = [run_pairs(*programs(bin_dir), files) for _ in range(args.rounds)]
        total = per_pair * pairs
        cpu = [sum(u["cpu"] for u in run["send"] + run["get"]) for run in runs]
        rows.append({
            "pairs": pairs, "runs": len(runs),
            "aggregate_mb_per_s": statistics.median(total / 1e6 / run["wall"] for run in runs),
            "cpu_s_per_gib": statistics.median(cpu) * GIB / total,
            "peak_rss_kib_send": max(u["rss_kib"] for run in runs for u in run["send"]),
            "peak_rss_kib_get": max(u["rss_kib"] for run in runs for u in run["get"]),
        })
        print("  scale %d pairs done" % pairs, flush=True)
    results["scale"] = {"per_pair_mib": per_pair >> 20, "rows": rows,
                        "cpu_ratio_100_to_1": rows[-1]["cpu_s_per_gib"] / rows[0]["cpu_s_per_gib"]}


def syscalls(args, bin_dir, bench_bin, results):
    """strace -c -f of one transfer per side: system calls per block."""
    size = 16 << 20
    path = make_file(os.path.join(args.out, "strace.bin"), size)
    blocks = size // 2048
    counts = {}
    for side in ("send", "get"):
        log = os.path.join(args.out, "strace-%s.txt" % side)
        prefix = ["strace", "-c", "-f", "-o", log]
        run_pairs(*programs(bin_dir), [path], prefix_send=prefix if side == "send" else (),
                  prefix_get=prefix if side == "get" else ())
        per_block = {}
        with open(log) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    per_block[fields[-1]] = int(fields[3]) / blocks
        counts["xferout" if side == "send" else "xferin"] = dict(
            sorted(per_block.items(), key=lambda kv: -kv[1]))
    results["syscalls_per_block"] = {"file_mib": size >> 20, "blocks": blocks, "counts": counts}


def instructions(args, bin_dir, bench_bin, results):
    """User-space instructions per block under callgrind: repeatable where wall time is not."""
    size = 4 << 20
    path = make_file(os.path.join(args.out, "callgrind.bin"), size)
    blocks = size // 2048
    counts = {}
    for name, pair in (("programs", programs(bin_dir)), ("bare loop", bare(bench_bin))):
        outs = [os.path.join(args.out, "callgrind-%s-%s.out" % (name.replace(" ", "_"), side))
                for side in ("send", "get")]
        run_pairs(*pair, [path],
                  prefix_send=["valgrind", "--tool=callgrind", "--callgrind-out-file=" + outs[0]],
                  prefix_get=["valgrind", "--tool=callgrind", "--callgrind-out-file=" + outs[1]])
        per_side = []
        for out in outs:
            with open(out) as f:
                total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
            per_side.append(total / blocks)
        counts[name] = {"send": per_side[0], "get": per_side[1]}
    results["instructions_per_block"] = {
        "file_mib": size >> 20, "counts": counts,
        "ratio_send": counts["programs"]["send"] / counts["bare loop"]["send"],
        "ratio_get": counts["programs"]["get"] / counts["bare loop"]["get"]}


def path(args, bin_dir, bench_bin, results):
    import netpath  # bench/netpath.py: the namespaces and the delaying link
    results["path"] = netpath.run(args, bin_dir, build("bench-without-nodelay"), run_pairs,
                                  programs, make_file)


def impaired(args, bin_dir, bench_bin, results):
    import netpath
    results["impaired"] = netpath.run_impaired(args, bin_dir, build("bench-stock-timers"),
                                               run_pairs, programs, make_file)


def floors(args, bin_dir, bench_bin, results):
    import netpath
    floors_us = (5000, 10000, 20000, 50000, 200000)
    builds = {us: build("bench", DCC_BENCH_RTO_MIN_US=us) for us in floors_us}
    results["floors"] = netpath.run_floors(args, builds, run_pairs, programs, make_file)


SECTIONS = {"loopback": loopback, "sendahead": send_ahead, "instructions": instructions,
            "longpath": longpath, "fastlink": fastlink, "lagclock": lagclock,
            "scale": scale, "syscalls": syscalls, "path": path, "floors": floors,
            "impaired": impaired}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=256, help="loopback file size in MiB")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench-results"))
    parser.add_argument("sections", nargs="*", default=list(SECTIONS))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    signal.signal(signal.SIGINT, lambda *_: (kill_running(), sys.exit(130)))
    signal.signal(signal.SIGTERM, lambda *_: (kill_running(), sys.exit(143)))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

    bench_bin = build("bench")
    bin_dir = bench_bin
    global PEAK_RSS
    PEAK_RSS = os.path.join(bench_bin, "bench", "peak_rss")
    results_path = os.path.join(args.out, "results.json")
    results = {}
    if os.path.exists(results_path):
        with open(results_path) as f:
            results = json.load(f)
    results["machine"] = {"cpus": os.cpu_count(), "kernel": os.uname().release}
    # the machine is shared: what else ran is part of the figures
    results.setdefault("runs", []).append({
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "rounds": args.rounds,
        "size_mib": args.size,
        "sections": args.sections, "load_average_at_start": os.getloadavg()})
    try:
        for section in args.sections:
            print("== %s" % section, flush=True)
            SECTIONS[section](args, bin_dir, bench_bin, results)
            with open(results_path, "w") as f:
                json.dump(results, f, indent=2)
    finally:
        kill_running()
    print(json.dumps(results, indent=2))
    print("results in", results_path)


if __name__ == "__main__":
    main()
