#!/usr/bin/env python3
"""Writes docs/performance.md and docs/throughput-vs-rtt.png from bench.py's results.json.

    report.py [RESULTS_JSON]
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def plot(path_rows, png):
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for build in ("TCP_NODELAY", "without TCP_NODELAY"):
            name = os.path.join(tmp, build.replace(" ", "_") + ".dat")
            with open(name, "w") as f:
                for row in sorted((r for r in path_rows if r["build"] == build),
                                  key=lambda r: r["rtt_ms"]):
                    f.write("%f %f\n" % (row["rtt_ms"], row["kb_per_s"]))
            files[build] = name
        script = """
set terminal pngcairo size 900,560 noenhanced
set output '%s'
set title 'Throughput against round-trip time, 1 MiB transfers (stop-and-wait, 2048-byte blocks)'
set xlabel 'round-trip time (ms, measured with ping)'
set ylabel 'throughput (KB/s, log scale)'
set logscale xy
set grid
set key top right
plot [1:80] 2048/x title 'limit: 2048 B per RTT' with lines lw 2 dt 2 lc rgb '#555555', \\
     '%s' title 'xferout -> xferin, TCP_NODELAY (as built)' with linespoints lw 2 pt 7 lc rgb '#1f77b4', \\
     '%s' title 'benchmark build without TCP_NODELAY' with linespoints lw 2 pt 5 lc rgb '#d62728'
""" % (png, files["TCP_NODELAY"], files["without TCP_NODELAY"])
        subprocess.run(["gnuplot"], input=script.encode(), check=True)


def main():
    results_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "bench-results", "results.json")
    with open(results_path) as f:
        r = json.load(f)
    out = []
    w = out.append
    w("# Performance\n")
    w("Figures of one run of `DCC_BENCH_ROUNDS=8 bash bench/run.sh` (that is `python3 bench/bench.py --rounds 8 "
      "--size 256`, then `python3 bench/report.py`) on a %d-CPU virtual machine, Linux %s. "
      "Medians of interleaved rounds. Targets are benchmark targets, never test assertions.\n"
      % (r["machine"]["cpus"], r["machine"]["kernel"]))
    if "loopback" in r:
        lb = r["loopback"]
        p, b = lb["programs"], lb["bare_loop"]
        w("## Loopback: %d MiB from xferout to xferin\n" % lb["size_mib"])
        w("Output on disk; both programs' status lines read by the harness as a chat client "
          "reads them. The bare loop (`bench/bare_loop.cpp`) makes exactly the same system "
          "calls per block and nothing else: it is the floor.\n")
        w("| | MB/s | CPU s/GiB sender | CPU s/GiB receiver | peak RSS sender | peak RSS receiver |")
        w("|---|---|---|---|---|---|")
        for name, row in (("xferout → xferin", p), ("bare loop", b)):
            w("| %s | %.2f | %.2f | %.2f | %d KiB | %d KiB |" % (
                name, row["mb_per_s"], row["cpu_s_per_gib_send"], row["cpu_s_per_gib_get"],
                row["rss_kib_send"], row["rss_kib_get"]))
        w("| **ratio to the floor** | **%.3f** | **%.3f** | **%.3f** | | |\n" % (
            lb["throughput_ratio"], lb["cpu_ratio_send"], lb["cpu_ratio_get"]))
        w("Spread over the %d rounds: the programs %.2f to %.2f MB/s, the bare loop %.2f to %.2f "
          "MB/s; best round against best round: **%.3f**. On this virtual machine the same "
          "binary varies by up to a factor of two between runs, which is more than the "
          "difference measured here; the instruction counts below are repeatable.\n" % (
              lb["rounds"], p["mb_per_s_worst"], p["mb_per_s_best"], b["mb_per_s_worst"],
              b["mb_per_s_best"], lb["throughput_ratio_best"]))
        w("Targets: throughput at least 0.95 of the floor, CPU per GiB at most 1.05 of it.\n")
    if "instructions_per_block" in r:
        ins = r["instructions_per_block"]
        c = ins["counts"]
        w("## User-space instructions per block\n")
        w("`valgrind --tool=callgrind`, %d MiB, start-up included:\n" % ins["file_mib"])
        w("| | sender | receiver |")
        w("|---|---|---|")
        for name in ("programs", "bare loop"):
            w("| %s | %.0f | %.0f |" % (name, c[name]["send"], c[name]["get"]))
        w("| **ratio** | **%.3f** | **%.3f** |\n" % (ins["ratio_send"], ins["ratio_get"]))
        w("The user-space work per block is a few hundred instructions against system calls "
          "of several microseconds each: the wall time and CPU per GiB are those of the kernel "
          "work, which is the same list of calls for the programs and the floor.\n")
    if "syscalls_per_block" in r:
        sc = r["syscalls_per_block"]
        w("## System calls per block\n")
        w("`strace -c -f` over a %d MiB transfer (%d blocks), counts divided by the blocks:\n"
          % (sc["file_mib"], sc["blocks"]))
        w("| program | per block |")
        w("|---|---|")
        for program, counts in sc["counts"].items():
            common = ", ".join("%s %.3f" % (k, v) for k, v in counts.items() if v >= 0.01)
            w("| %s | %s |" % (program, common))
        w("\nEverything else (start-up, the few progress lines of xferout) is below 0.01 per "
          "block. The lists match the bare loop's: xferout reads the file and the "
          "acknowledgement, sends, polls; xferin reads, writes its progress line and the "
          "file, sends the acknowledgement.\n")
    if "path" in r:
        w("## A simulated real path\n")
        w("Two network namespaces joined by a vde hub and a wirefilter that delays each "
          "direction, MTU 1500, static ARP; the RTT is measured with ping. 1 MiB per transfer. "
          "The limit of a stop-and-wait exchange is one 2048-byte block per RTT.\n")
        w("| build | RTT (ms) | limit (KB/s) | KB/s | fraction of the limit | blocks over 2 RTT |")
        w("|---|---|---|---|---|---|")
        for row in sorted(r["path"]["rows"], key=lambda x: (x["build"], x["rtt_ms"])):
            w("| %s | %.1f | %.1f | %.1f | %.3f | %.1f %% |" % (
                row["build"], row["rtt_ms"], row["limit_kb_per_s"], row["kb_per_s"],
                row["fraction_of_limit"], 100 * row["share_blocks_over_2rtt"]))
        w("\nTargets at 20 and 50 ms: at least 0.95 of the limit, no block over twice the RTT. "
          "The fraction uses the mean interval between whole blocks at the receiver against the "
          "RTT that ping measured (ICMP, averaged over 10 pings), so at the shortest RTT it can "
          "come out slightly above 1.\n")
        w("![throughput against RTT](throughput-vs-rtt.png)\n")
        plot(r["path"]["rows"], os.path.join(ROOT, "docs", "throughput-vs-rtt.png"))
    if "lagclock" in r:
        lc = r["lagclock"]
        w("## lagclock start-up\n")
        w("Median wall time of %d runs each, interleaved, against `bench/trivial_clock.c`, a C "
          "program that prints one number.\n" % lc["runs"])
        w("| program | median (ms) | peak RSS |")
        w("|---|---|---|")
        for name in ("lagclock", "trivial C"):
            w("| %s | %.3f | %d KiB |" % (name, lc["median_ms"][name], lc["rss_kib"][name]))
        w("| **ratio** | **%.3f** | **%.3f** |\n" % (lc["time_ratio"], lc["rss_ratio"]))
        if "loopback" in r:
            trivial = lc["rss_kib"]["trivial C"]
            p = r["loopback"]["programs"]
            w("Peak RSS of the transfer programs over a whole 256 MiB transfer, against the same C "
              "program: xferout %d KiB (**%.3f**), xferin %d KiB (**%.3f**). All are measured "
              "from `bench/peak_rss.c`, a static launcher, whose own floor (running "
              "`/bin/true`) is about 1080 KiB.\n" % (p["rss_kib_send"], p["rss_kib_send"] / trivial,
                                                   p["rss_kib_get"], p["rss_kib_get"] / trivial))
        w("Targets: start-up at most 1.1 times, peak RSS at most 1.2 times the C program's.\n")
    if "scale" in r:
        sc = r["scale"]
        w("## Scale: concurrent pairs on loopback\n")
        w("Each pair moves %d MiB; all pairs start together.\n" % sc["per_pair_mib"])
        w("| pairs | aggregate MB/s | CPU s/GiB | peak RSS per sender | per receiver |")
        w("|---|---|---|---|---|")
        for row in sc["rows"]:
            w("| %d | %.2f | %.2f | %d KiB | %d KiB |" % (
                row["pairs"], row["aggregate_mb_per_s"], row["cpu_s_per_gib"],
                row["peak_rss_kib_send"], row["peak_rss_kib_get"]))
        w("\nCPU per GiB at 100 pairs over 1 pair: **%.3f** (target at most 1.2).\n"
          % sc["cpu_ratio_100_to_1"])
    w("The raw figures of this run are in [performance-results.json](performance-results.json).\n")
    with open(os.path.join(ROOT, "docs", "performance.md"), "w") as f:
        f.write("\n".join(out))
    print("wrote docs/performance.md")


if __name__ == "__main__":
    main()
