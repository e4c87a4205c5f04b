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
LOSS_TARGETS = (("loss 1 %", 0.92), ("loss 5 %", 0.70))  # fraction of the limit


def gnuplot(script, series):
    """Runs a gnuplot script whose {name} fields are data files of the series: name -> rows."""
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for name, rows in series.items():
            files[name] = os.path.join(tmp, "%d.dat" % len(files))
            with open(files[name], "w") as f:
                for row in rows:
                    f.write(" ".join("%f" % v for v in row) + "\n")
        subprocess.run(["gnuplot"], input=script.format(**files).encode(), check=True)


def plot(path_rows, png):
    series = {build.replace(" ", "_"): [(r["rtt_ms"], r["kb_per_s"]) for r in sorted(
        (r for r in path_rows if r["build"] == build), key=lambda r: r["rtt_ms"])]
        for build in ("TCP_NODELAY", "without TCP_NODELAY")}
    gnuplot("""
set terminal pngcairo size 900,560 noenhanced
set output '%s'
set title 'Throughput against round-trip time, 1 MiB transfers (stop-and-wait, 2048-byte blocks)'
set xlabel 'round-trip time (ms, measured with ping)'
set ylabel 'throughput (KB/s, log scale)'
set logscale xy
set grid
set key top right
plot [1:80] 2048/x title 'limit: 2048 B per RTT' with lines lw 2 dt 2 lc rgb '#555555', \\
     '{TCP_NODELAY}' title 'xferout -> xferin, TCP_NODELAY (as built)' with linespoints lw 2 pt 7 lc rgb '#1f77b4', \\
     '{without_TCP_NODELAY}' title 'benchmark build without TCP_NODELAY' with linespoints lw 2 pt 5 lc rgb '#d62728'
""" % png, series)


def plot_loss(rows, png):
    """Fraction of the limit against loss, both builds under each congestion control, beside
    the floor RTT x (1 + 3p)."""
    series = {}
    for build, short in (("shortened timers", "short"), ("stock timers", "stock")):
        for cc in ("bbr", "reno"):
            series["%s_%s" % (short, cc)] = [
                (r["loss_percent"], r["fraction_of_limit"], min(r["fractions"]),
                 max(r["fractions"]))
                for r in sorted(rows, key=lambda r: r["loss_percent"] or 0)
                if r["build"] == build and r["congestion_control"] == cc
                and (r["path"] == "clean" or r["path"].startswith("loss"))]
    gnuplot("""
set terminal pngcairo size 900,600 noenhanced
set output '%s'
set title 'Throughput against packet loss each way, 20 ms RTT (median; bars: range of the rounds)'
set xlabel 'packet loss each way (%%)'
set ylabel 'fraction of the limit, 2048 B per RTT'
set grid
set key bottom left
set yrange [0:1.1]
plot [-0.1:5.2] 1/(1+3*x/100) title 'floor: RTT x (1 + 3p) per block' with lines lw 2 dt 2 lc rgb '#555555', \\
     '{short_bbr}' using 1:2:3:4 title 'shortened timers (as built), bbr (the host)' with yerrorlines lw 2 pt 7 lc rgb '#1f77b4', \\
     '{stock_bbr}' using 1:2:3:4 title 'stock timers, bbr (the host)' with yerrorlines lw 2 pt 5 lc rgb '#d62728', \\
     '{short_reno}' using 1:2:3:4 title 'shortened timers (as built), reno' with yerrorlines lw 2 dt 3 pt 6 lc rgb '#1f77b4', \\
     '{stock_reno}' using 1:2:3:4 title 'stock timers, reno' with yerrorlines lw 2 dt 3 pt 4 lc rgb '#d62728', \\
     '{targets}' title 'targets' with points pt 9 ps 2 lc rgb '#2ca02c'
""" % png, dict(series, targets=[(1, 0.92), (5, 0.70)]))


def enough_retransmissions(row):
    """Time lost per retransmission means something on a lossy path with a few of them."""
    total = row.get("retransmissions_total", row["retransmissions"] * row["rounds"])
    return "loss" in row["path"] and total >= 10


def figure(value, format_, none="–"):
    return none if value is None else format_ % value


def impaired_section(r, w):
    im = r["impaired"]["rows"]
    w("## Lossy, jittery, long, interrupted and dying paths\n")
    w("The same namespaces and vde link as above, the wirefilter also dropping, jittering or "
      "reordering packets the same way in both directions. Every path runs this build "
      "(\"shortened timers\") and the benchmark build with the system's own timers (preset "
      "`bench-stock-timers`) in turn, the order alternating between rounds. The fraction of the "
      "limit is the ping RTT over the mean interval between whole blocks at the receiver, median "
      "of the rounds, with the range of the rounds; the time lost per retransmission is the "
      "transfer's time beyond one RTT per block divided by the retransmitted segments that both "
      "namespaces counted (`RetransSegs`), pooled over the rounds, which scatters less than the "
      "fraction (shown on lossy paths with at least 10 retransmissions). D-SACKs are "
      "retransmissions the receiver already had: on a path that loses nothing each is a "
      "spurious one. Retransmissions and D-SACKs are medians per transfer.\n")
    w("| path | congestion control | build | RTT (ms) | fraction of the limit | rounds' range | "
      "ms lost per retransmission | blocks over 2 RTT | retransmissions | D-SACKs | timeouts |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    for row in im:
        if row["path"].startswith(("outage", "dies")):
            continue
        fr = row["fractions"]
        w("| %s | %s | %s | %.1f | **%s** | %s | %s | %s | %g | %g | %g |" % (
            row["path"], row["congestion_control"], row["build"], row["rtt_ms"],
            figure(row["fraction_of_limit"], "%.3f"),
            "%.3f–%.3f" % (min(fr), max(fr)) if fr else "–",
            figure(row["ms_lost_per_retransmission"] if enough_retransmissions(row) else None,
                   "%.0f"),
            figure(row["share_blocks_over_2rtt"] and 100 * row["share_blocks_over_2rtt"],
                   "%.1f %%"), row["retransmissions"], row["dsacks"], row["timeouts"]))
    w("")
    by = {(row["path"], row["congestion_control"], row["build"]): row for row in im}
    ratios = []
    for path, cc, build in by:
        mine, stock = by[(path, cc, "shortened timers")], by.get((path, cc, "stock timers"))
        if build == "shortened timers" and stock and mine["fraction_of_limit"] and \
                stock["fraction_of_limit"] and not path.startswith(("outage", "dies")):
            ratios.append("%s (%s) **%.3f**" % (path, cc, mine["fraction_of_limit"] /
                                                 stock["fraction_of_limit"]))
    w("This build over the stock-timer build, fraction against fraction: %s.\n"
      % "; ".join(ratios))
    w("![throughput against loss](throughput-vs-loss.png)\n")
    plot_loss(im, os.path.join(ROOT, "docs", "throughput-vs-loss.png"))
    for row in im:
        if row["path"].startswith("outage"):
            w("- **%s, %s** (path switched off after about %d blocks, on again %d s later): "
              "data again %s s after the path's return (each round)." % (
                  row["path"], row["build"], 100, 15,
                  ", ".join(figure(v, "%.2f", "never") for v in row["data_after_return_s"])))
        elif row["path"].startswith("dies"):
            ends = row["ended_after_off_s"]
            w("- **path %s, %s** (switched off for good after about 100 blocks): xferout ended "
              "%s s, xferin %s s after the path died (each round)." % (
                  row["path"], row["build"],
                  ", ".join(figure(e[0], "%.1f", "never") for e in ends),
                  ", ".join(figure(e[1], "%.1f", "never") for e in ends)))
    w("")
    w("Outcome of every run: both programs' last lines (process ID and throughput figure "
      "left out), the copy, the exit statuses (xferout, xferin) and runs ended at the 120 s "
      "deadline:\n")
    w("| path | congestion control | build | last lines (runs) | copies | exit statuses | hung |")
    w("|---|---|---|---|---|---|---|")
    for row in im:
        lines = "<br>".join("%s (%d)" % (k.replace("|", "\\|"), v)
                            for k, v in row["outcomes"].items())
        copies = {}
        for c in row["copies"]:
            copies[c] = copies.get(c, 0) + 1
        statuses = {}
        for s in row["statuses"]:
            statuses[tuple(s)] = statuses.get(tuple(s), 0) + 1
        w("| %s | %s | %s | %s | %s | %s | %d |" % (
            row["path"], row["congestion_control"], row["build"], lines,
            ", ".join("%s %d" % kv for kv in copies.items()),
            ", ".join("%s: %d" % (",".join(map(str, k)), v) for k, v in statuses.items()),
            row["hung"]))
    w("")


def targets_section(r, w):
    im = r["impaired"]["rows"]
    by = {(row["path"], row["congestion_control"], row["build"]): row for row in im}
    host = next(row["congestion_control"] for row in im if row["path"] == "clean")
    w("### Targets\n")
    w("| target | measured | met |")
    w("|---|---|---|")

    def line(target, measured, met):
        w("| %s | %s | %s |" % (target, measured, "yes" if met else "**no**"))

    for path, goal in LOSS_TARGETS:
        for cc in (host, "reno"):
            row = by.get((path, cc, "shortened timers"))
            stock = by.get((path, cc, "stock timers"))
            if row and row["fraction_of_limit"] is not None:
                line("%s: at least %.2f of the limit (%s)" % (path, goal, cc),
                     "%.3f (stock timers %.3f)" % (row["fraction_of_limit"],
                                                   stock["fraction_of_limit"]),
                     row["fraction_of_limit"] >= goal)
    worst = {}
    for row in im:
        if row["path"].startswith("outage"):
            values = row["data_after_return_s"]
            worst[row["build"]] = (None if None in values else max(values), len(values))
    if "shortened timers" in worst:
        (mine, rounds), (stock, _) = worst["shortened timers"], worst["stock timers"]
        line("data again within 1.5 s of the end of a 15 s outage",
             "at most %s s over %d rounds (stock timers: %s s)" % (
                 figure(mine, "%.2f", "never"), rounds, figure(stock, "%.2f", "never")),
             mine is not None and mine <= 1.5)
    for path in ("clean", "jitter ±10 ms", "jitter ±10 ms, reordering", "600 ms"):
        mine, stock = by.get((path, host, "shortened timers")), by.get((path, host, "stock timers"))
        if mine and stock:
            ratio = mine["fraction_of_limit"] / stock["fraction_of_limit"]
            line("%s: at least 0.99 of the stock-timer build" % path, "%.3f" % ratio,
                 ratio >= 0.99)
    completed = [c for row in im if not row["path"].startswith("dies") for c in row["copies"]]
    died = [c for row in im if row["path"].startswith("dies") for c in row["copies"]]
    hung = sum(row["hung"] for row in im)
    line("no copy corrupted, wrongly kept or wrongly removed",
         "%d of %d completed copies identical; %d of %d copies on the dying path removed"
         % (completed.count("identical"), len(completed), died.count("absent"), len(died)),
         completed.count("identical") == len(completed) and died.count("absent") == len(died))
    line("no run hangs", "%d of %d runs ended at the deadline" % (
        hung, sum(row["rounds"] for row in im)), hung == 0)
    w("")
    lost = {(row["path"], row["congestion_control"], row["build"]):
            row["ms_lost_per_retransmission"] for row in im if row["loss_percent"]}

    def cost(path, cc, build="shortened timers"):
        return figure(lost.get((path, cc, build)), "%.0f ms", "–")

    w("### Where the time goes\n")
    w("**The timers.** A lost segment with nothing sent behind it is repaired by the tail loss "
      "probe or the retransmission timer. Linux fires the probe at 2 × srtt plus the socket's "
      "floor, but no later than the retransmission timer, srtt + max(4 × rttvar, floor), both "
      "rounded up to whole ticks of 4 ms (HZ 250), and the retransmission then takes one more "
      "RTT. So a loss costs about two RTTs, where the floor RTT × (1 + 3p) counts one: with "
      "reno, %s per retransmission at 1 %% loss and %s at 5 %% with the shortened timers, %s "
      "and %s with the stock ones. Lowering the floor further buys nothing measurable (the "
      "floor section below: 5 ms, which acts as 8, does no better than 10 or 20 ms). The floor "
      "also undercounts a little: xferin answers every read, a block often arrives in two "
      "reads (one capture of a 1 %% run: 349 acknowledgements for 256 blocks), and a lost "
      "first acknowledgement holds the second back in the sender's kernel until it is "
      "repaired, so a block has about 3.4 packets whose loss stalls it, not 3.\n" % (
          cost("loss 1 %", "reno"), cost("loss 5 %", "reno"),
          cost("loss 1 %", "reno", "stock timers"), cost("loss 5 %", "reno", "stock timers")))
    w("**The host's congestion control.** This machine runs %s, and a new namespace starts "
      "with the host's choice, which the programs leave alone. After a loss, bbr paces the "
      "second segment of a block behind the first: a capture on the 1 %% path showed the 600 "
      "bytes leaving 15.8 ms after the 1448, a pacing rate of about 92 KB/s, which is what a "
      "flow that sends 2 KB per RTT delivers (and bbr's smallest burst is one segment below "
      "1.2 Mbit/s). Whole stretches of blocks then take about 37 ms instead of 21. With bbr a "
      "retransmission costs %s at 1 %% and %s at 5 %%, against %s and %s with reno.%s\n" % (
          host, cost("loss 1 %", host), cost("loss 5 %", host), cost("loss 1 %", "reno"),
          cost("loss 5 %", "reno"), misses(by, host)))
    jitter = {(row["path"], row["build"]): row for row in im if row["path"].startswith("jitter")}
    plain, mixed = "jitter ±10 ms", "jitter ±10 ms, reordering"
    if len(jitter) == 4:
        w("**Jitter.** The median transfer of neither build has a timeout on either jitter path. "
          "Without reordering the shortened timers sent %g loss probes per transfer of %d blocks "
          "that turned out needless (%g D-SACKs), the stock timers %g: a probe fires at 2 × srtt "
          "plus the floor, which a late block can outlast where the delay varies by as much as "
          "the RTT. The floor sweep (with reno) saw none at any floor on the same path. The cost "
          "is small: "
          "%.3f of the stock-timer build's fraction. With reordering both builds retransmit "
          "segments that arrived after all (%g and %g D-SACKs per transfer, no timeouts, %g and "
          "%g loss probes): loss detection by reordering, not the timers. Without reordering the "
          "fraction is low for both builds alike: ping times single packets, while a block "
          "waits for the later of its segments, and on a path that keeps the order a packet "
          "behind a delayed one waits for it. At 0.1 %% loss a transfer has one or two "
          "retransmissions, and the rounds scatter more than the builds differ.\n" % (
              jitter[(plain, "shortened timers")]["loss_probes"],
              jitter[(plain, "stock timers")]["file_kib"] // 2,
              jitter[(plain, "shortened timers")]["dsacks"],
              jitter[(plain, "stock timers")]["loss_probes"],
              jitter[(plain, "shortened timers")]["fraction_of_limit"] /
              jitter[(plain, "stock timers")]["fraction_of_limit"],
              jitter[(mixed, "shortened timers")]["dsacks"],
              jitter[(mixed, "stock timers")]["dsacks"],
              jitter[(mixed, "shortened timers")]["loss_probes"],
              jitter[(mixed, "stock timers")]["loss_probes"]))
    outage = {row["build"]: row for row in im if row["path"].startswith("outage")}
    dead = {row["build"]: row for row in im if row["path"].startswith("dies")}
    if outage and dead:
        ends = {build: max(e for run in row["ended_after_off_s"] for e in run if e is not None)
                for build, row in dead.items()}
        w("**Outages and dead paths.** The 1 s cap costs a retransmission a second on each side "
          "while the path is down (per outage %g retransmissions and %g timeouts, against %g "
          "and %g with the stock backoff) and buys data within a second of the path's return "
          "instead of up to 14 s later. On the dying path the shortened-timers build ends "
          "%.1f s after the path died, the give-up time of the stock backoff for tcp_retries2 "
          "= 5 (12.6 s after the first unanswered send), and the stock build %.1f s after (its "
          "last timer runs out past that time): the user timeout keeps the system's limit. "
          "xferout reports a write error and exits with status 1; xferin's read fails, it "
          "prints no result message, removes the partial copy and exits with status 0, as it "
          "does whenever the connection fails.\n" % (
              outage["shortened timers"]["retransmissions"], outage["shortened timers"]["timeouts"],
              outage["stock timers"]["retransmissions"], outage["stock timers"]["timeouts"],
              ends["shortened timers"], ends["stock timers"]))


def misses(by, host):
    """Which loss targets this build misses on the host's congestion control, and how it
    does with reno there."""
    text = ""
    for path, goal in LOSS_TARGETS:
        mine, reno = by.get((path, host, "shortened timers")), by.get((path, "reno",
                                                                       "shortened timers"))
        if mine and reno and mine["fraction_of_limit"] < goal:
            text += (" The miss at %s, %.3f against %.2f, is %s's: with reno the same build "
                     "reaches %.3f (rounds %.3f to %.3f)." % (
                         path, mine["fraction_of_limit"], goal, host, reno["fraction_of_limit"],
                         min(reno["fractions"]), max(reno["fractions"])))
    return text


def floors_section(r, w):
    fl = r["floors"]
    w("## The timer floor\n")
    w("Builds that differ only in the floor they set (`-DDCC_BENCH_RTO_MIN_US=…`, the backoff "
      "cap and the user timeout as built), %d KiB per transfer, rounds interleaved. The kernel "
      "counts the floor in ticks of its clock (4 ms here, HZ 250) and rounds up: 5 ms acts as "
      "8 ms, 10 ms as 12 ms, 50 ms as 52 ms. On top of the floor the timer adds the smoothed "
      "RTT. The namespaces run reno here: the host's bbr adds pacing delays of its own after "
      "a loss (see above), which hide what the timer does.\n" % fl["file_kib"])
    w("| path | congestion control | floor set (ms) | fraction of the limit | rounds' range | "
      "ms lost per retransmission | retransmissions | D-SACKs | timeouts | loss probes |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for row in fl["rows"]:
        fr = row["fractions"]
        w("| %s | %s | %g | %s | %.3f–%.3f | %s | %g | %g | %g | %g |" % (
            row["path"], row["congestion_control"], row["floor_us"] / 1000,
            figure(row["fraction_of_limit"], "%.3f"), min(fr), max(fr),
            figure(row["ms_lost_per_retransmission"] if enough_retransmissions(row) else None,
                   "%.0f"),
            row["retransmissions"],
            row["dsacks"], row["timeouts"], row["loss_probes"]))
    per = {row["floor_us"]: row["ms_lost_per_retransmission"] for row in fl["rows"]
           if row["path"].startswith("loss")}
    w("\nThe programs set 10 ms: on the lossy path it loses %.2f of what the stock 200 ms "
      "loses per retransmission, and 5 or 20 ms do no better beyond the scatter of the rounds; "
      "on the jittery path no floor retransmits spuriously, since the timer follows the "
      "smoothed RTT and its variation. A lower floor leaves less room for a path whose delay "
      "jumps, and buys nothing measurable.\n" % (per[10000] / per[200000]))


def plot_send_ahead(rows, png):
    styles = {
        "send-ahead xferout -> xferin": "linespoints lw 2 pt 7 lc rgb '#1f77b4'",
        "stop-and-wait xferout -> xferin": "linespoints lw 2 pt 9 lc rgb '#d62728'",
        "WeeChat fast send -> xferin": "linespoints lw 2 dt 2 pt 6 lc rgb '#2ca02c'",
        "send-ahead xferout -> WeeChat": "linespoints lw 2 dt 3 pt 8 lc rgb '#9467bd'",
        "bulk TCP": "points pt 4 ps 2.5 lw 2 lc rgb '#333333'",
    }
    narrow = sorted((r for r in rows if r["mbit_per_s"] == 20), key=lambda r: r["rtt_ms"])
    names = [name for name in styles if all(name in r["contenders"] for r in narrow)]
    series = {"s%d" % i: [(r["ping_ms"], 1000 * r["contenders"][name]["mb_per_s"])
                          for r in narrow] for i, name in enumerate(names)}
    lines = ",\\\n     ".join("'{s%d}' title '%s' with %s" % (
        i, name + (", the limit" if name == "bulk TCP" else ""), styles[name])
        for i, name in enumerate(names))
    gnuplot("""
set terminal pngcairo size 900,560 noenhanced
set output '%s'
set title 'Rate against round-trip time, 20 Mbit/s bottleneck, one BDP of drop-tail buffer'
set xlabel 'round-trip time (ms, measured with ping)'
set ylabel 'rate (KB/s, log scale)'
set logscale y
set grid
set key center right
plot [0:170] 2500 title 'set rate, 20 Mbit/s' with lines lw 1 dt 2 lc rgb '#555555', \\
     %s
""" % (png, lines), series)


def send_ahead_paths_section(sp, w):
    w("## Send-ahead on long paths\n")
    w("Two network namespaces whose only link is a pair of tap devices joined by "
      "`bench/link_emulator.cpp`: per direction a rate, a drop-tail buffer of one "
      "bandwidth-delay product (at least 30000 bytes) in front of it and RTT/2 of delay, timed "
      "in nanoseconds (this kernel has no netem; a vde wirefilter loses unpaced bursts). Reno "
      "in both namespaces, MTU 1500. The streams move about 8 seconds' worth of the set rate; "
      "stop-and-wait moves 256 KiB. %d interleaved rounds per path; medians, and the rounds' "
      "range. `python3 bench/bench.py --rounds 3 longpath`, as root.\n" % sp["rounds"])
    w("| RTT set (ping) | rate | sender -> receiver | MB/s | rounds | fraction of bulk TCP | "
      "fraction of the set rate |")
    w("|---|---|---|---|---|---|---|")
    for row in sp["rows"]:
        for name, c in row["contenders"].items():
            w("| %d ms (%.1f) | %d Mbit/s | %s | %.3f | %.3f to %.3f | %.3f | %.3f |" % (
                row["rtt_ms"], row["ping_ms"], row["mbit_per_s"], name, c["mb_per_s"],
                min(c["rounds"]), max(c["rounds"]), c["fraction_of_limit"],
                c["fraction_of_set_rate"]))
    ahead = [row["contenders"]["send-ahead xferout -> xferin"]["fraction_of_limit"]
             for row in sp["rows"]]
    per_block = ["%.2f" % (row["contenders"]["stop-and-wait xferout -> xferin"]["mb_per_s"] * 1e6
                           / (2048 / (row["ping_ms"] / 1000))) for row in sp["rows"]]
    w("\nTarget: send-ahead at least 0.9 of bulk TCP on every path: %s (%.3f to %.3f). "
      "Stop-and-wait stays at one block per round trip: %s of 2048 bytes per measured RTT on "
      "the paths in order.\n" % (
          "met" if min(ahead) >= 0.9 else "missed", min(ahead), max(ahead), ", ".join(per_block)))
    weechat = [row for row in sp["rows"] if "WeeChat fast send -> xferin" in row["contenders"]]
    if weechat:
        w("WeeChat (headless, in the receiving namespace, with an IRC server in the sending one; "
          "`bench/weechat_path.py`) runs its rounds after the others on each path, timed from "
          "the connection line of xferout or xferin to its end. Against WeeChat's fast send on "
          "the same path, send-ahead xferout -> xferin reaches %s; xferin receiving WeeChat's "
          "fast send reaches %s of bulk TCP; send-ahead xferout -> WeeChat %s. The other "
          "contenders are timed from the receiver's start, so WeeChat's figures leave out the "
          "connection set-up, a round trip or so of the 8 seconds.\n" % tuple(
              ", ".join("%.3f" % value for value in values) for values in (
                  [r["contenders"]["send-ahead xferout -> xferin"]["mb_per_s"]
                   / r["contenders"]["WeeChat fast send -> xferin"]["mb_per_s"] for r in weechat],
                  [r["contenders"]["WeeChat fast send -> xferin"]["fraction_of_limit"]
                   for r in weechat],
                  [r["contenders"]["send-ahead xferout -> WeeChat"]["fraction_of_limit"]
                   for r in weechat])))
    w("What the emulator counted over each path's runs (frames; late: delivered more than "
      "1 ms after their time):\n")
    w("| path | data direction delivered | dropped at the buffer | late | acknowledgement "
      "direction delivered | late |")
    w("|---|---|---|---|---|---|")
    for row in sp["rows"]:
        data, back = row["emulator"]["a->b"], row["emulator"]["b->a"]
        w("| %d ms, %d Mbit/s | %d | %d | %d | %d | %d |" % (
            row["rtt_ms"], row["mbit_per_s"], data["delivered"], data["dropped"], data["late"],
            back["delivered"], back["late"]))
    w("\n![rate against RTT](send-ahead-vs-rtt.png)\n")
    plot_send_ahead(sp["rows"], os.path.join(ROOT, "docs", "send-ahead-vs-rtt.png"))


def send_ahead_section(sa, w):
    rows = sa["contenders"]
    w("## Send-ahead on loopback: %d MiB\n" % sa["size_mib"])
    w("`XFEROUT_SEND_AHEAD=8388608` (as iidcc runs it) against stop-and-wait, and against the "
      "limit, bulk TCP: `bare_loop stream`, which sends the file in 64 KiB writes and drops "
      "what comes back, into `bare_loop sink`, which stores 64 KiB reads. The same stream into "
      "xferin, and into `bare_loop get` (xferin's system calls per read, nothing else), says "
      "whether xferin keeps up with a streaming sender. %d interleaved rounds; the range is "
      "that of the rounds.\n" % sa["rounds"])
    w("| sender -> receiver | MB/s | range | fraction of bulk TCP | CPU s/GiB sender | "
      "CPU s/GiB receiver | peak RSS sender | peak RSS receiver |")
    w("|---|---|---|---|---|---|---|---|")
    for name, row in rows.items():
        w("| %s | %.1f | %.1f to %.1f | %.3f | %.2f | %.2f | %d KiB | %d KiB |" % (
            name, row["mb_per_s"], row["mb_per_s_worst"], row["mb_per_s_best"],
            row["fraction_of_limit"], row["cpu_s_per_gib_send"], row["cpu_s_per_gib_get"],
            row["rss_kib_send"], row["rss_kib_get"]))
    ahead = rows["send-ahead xferout -> xferin"]["mb_per_s"]
    stop = rows["stop-and-wait xferout -> xferin"]["mb_per_s"]
    into_xferin = rows["stream -> xferin"]["mb_per_s"]
    into_bare = rows["stream -> bare receiver"]["mb_per_s"]
    w("\nSend-ahead moves **%.1f times** what stop-and-wait moves here. A streaming sender "
      "into xferin reaches **%.3f** of bulk TCP, and %.3f of what the bare receiver reaches "
      "with the same system calls per read: what limits xferin is those calls (a progress "
      "line, a file write and an acknowledgement for every read of at most 4096 bytes, where "
      "the sink makes one call per 64 KiB), not its own work between them.\n"
      % (ahead / stop, into_xferin / rows["bulk TCP"]["mb_per_s"], into_xferin / into_bare))


FASTLINK_TARGETS = {"loopback": (0.8, 1.5), "one shared core": (0.8, 1.5), "veth pair": (0.8, 1.5),
                    "emulated 1 Gbit/s": (0.95, None)}  # fraction of bulk TCP, CPU per GiB to it


def plot_fastlink(fl, png):
    """Fraction of bulk TCP's throughput and CPU per GiB over bulk TCP's, against the read
    size, one line per place."""
    names = ["place%d" % i for i in range(len(fl["rows"]))]
    series = {}
    for name, row in zip(names, fl["rows"]):
        series[name] = [(size, row["contenders"]["xferin reading %d" % size]["fraction_of_bulk"],
                         row["contenders"]["xferin reading %d" % size]["cpu_to_bulk"])
                        for size in fl["read_sizes"]]
    def lines(column):
        return ", \\\n     ".join(
            "'{%s}' using ($1/1024):%d title '%s' with linespoints lw 2 pt 7" % (
                name, column, row["place"]) for name, row in zip(names, fl["rows"]))
    gnuplot("""
set terminal pngcairo size 900,900 noenhanced
set output '%s'
set multiplot layout 2,1 title 'send-ahead xferout -> xferin against bulk TCP, %d MiB, medians of %d rounds'
set logscale x 2
set xlabel 'XFERIN_READ_BYTES (KiB)'
set grid
set key bottom right
set ylabel 'throughput, fraction of bulk TCP'
plot [3:1300] [0:1.4] 0.8 title 'target 0.8' with lines dt 2 lc rgb '#555555', \\
     %s
set key top right
set ylabel 'CPU s/GiB of both ends, over bulk TCP'
plot [3:1300] [0:6] 1.5 title 'target 1.5' with lines dt 2 lc rgb '#555555', \\
     %s
unset multiplot
""" % (png, fl["size_mib"], fl["rounds"], lines(2), lines(3)), series)


def fastlink_section(fl, w):
    w("## Fast links: xferin's read size\n")
    w("`python3 bench/bench.py --rounds %d --size %d fastlink`, as root. Send-ahead xferout "
      "(`XFEROUT_SEND_AHEAD=8388608`, as iidcc runs it) into xferin with `XFERIN_READ_BYTES` "
      "from 4096 (as without it) to 1048576, against bulk TCP (`bare_loop stream` into "
      "`bare_loop sink`, 64 KiB writes and reads). %d MiB per transfer, the output on disk, "
      "the status lines read as a chat client reads them; %d interleaved rounds, medians, and "
      "the rounds' range. CPU is user + system time of both ends from `wait4`; reads per GiB "
      "are the receiver's progress lines, one per read. Places: loopback; loopback with both "
      "ends pinned to one CPU with `taskset` (the small board); an unshaped veth pair between "
      "two namespaces; and two namespaces joined by `bench/link_emulator` set to 1 and 10 "
      "Gbit/s with 1 ms RTT (reno, MTU 1500, a buffer of one bandwidth-delay product). iidcc "
      "runs every receive with %d.\n" % (fl["rounds"], fl["size_mib"], fl["size_mib"],
                                        fl["rounds"], fl["iidcc_read_bytes"]))
    w("| place | sender -> receiver | MB/s | rounds | fraction of bulk TCP | CPU s/GiB both "
      "ends | sender | receiver | CPU over bulk TCP | system share | reads per GiB | peak "
      "RSS receiver |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in fl["rows"]:
        for name, c in row["contenders"].items():
            reads = "%.0f" % c["reads_per_gib"] if name != "bulk TCP" else "–"
            w("| %s | %s | %.1f | %.1f to %.1f | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f | %s "
              "| %d KiB |" % (row["place"], name, c["mb_per_s"], min(c["mb_per_s_rounds"]),
                              max(c["mb_per_s_rounds"]), c["fraction_of_bulk"],
                              c["cpu_s_per_gib"], c["cpu_s_per_gib_send"],
                              c["cpu_s_per_gib_get"], c["cpu_to_bulk"], c["system_share"],
                              reads, c["rss_kib_get"]))
    w("")
    emulated = [row for row in fl["rows"] if row["emulator"]]
    if emulated:
        w("What the emulator counted (data direction: frames delivered, dropped at the buffer, "
          "late by more than 1 ms): %s.\n" % "; ".join(
              "%s %d, %d, %d" % (row["place"], row["emulator"]["a->b"]["delivered"],
                                 row["emulator"]["a->b"]["dropped"],
                                 row["emulator"]["a->b"]["late"]) for row in emulated))
    w("### Targets, at iidcc's read size\n")
    w("| place | throughput, fraction of bulk TCP | target | CPU per GiB over bulk TCP's | "
      "target | met |")
    w("|---|---|---|---|---|---|")
    chosen = "xferin reading %d" % fl["iidcc_read_bytes"]
    for row in fl["rows"]:
        target = next((t for key, t in FASTLINK_TARGETS.items()
                       if row["place"].startswith(key)), None)
        if target is None:
            continue
        c = row["contenders"][chosen]
        met = c["fraction_of_bulk"] >= target[0] and (target[1] is None
                                                       or c["cpu_to_bulk"] <= target[1])
        w("| %s | %.3f | %.2f | %.2f | %s | %s |" % (
            row["place"], c["fraction_of_bulk"], target[0], c["cpu_to_bulk"],
            "%.1f" % target[1] if target[1] else "–", "yes" if met else "**no**"))
    w("\n![read size against bulk TCP](fastlink.png)\n")
    plot_fastlink(fl, os.path.join(ROOT, "docs", "fastlink.png"))
    by = {row["place"].split(" (")[0].split(",")[0]: row["contenders"] for row in fl["rows"]}
    loop = by.get("loopback", {})
    if chosen in loop and "xferin reading 4096" in loop:
        big, small, bulk = loop[chosen], loop["xferin reading 4096"], loop["bulk TCP"]
        w("**Where the cost goes.** Every read costs xferin a progress line, a file write and "
          "an acknowledgement, whatever its size: on loopback xferin made %.0f reads per GiB "
          "at 4096 bytes and %.0f at %d (%.0f KiB a read), and the CPU of both ends fell from "
          "%.2f to %.2f s/GiB, bulk TCP's being %.2f. At the large size %.0f %% of that CPU "
          "is system time, the copies from the socket and into the page cache that bulk TCP "
          "makes too; the receiver needs %.2f s/GiB where the sink needs %.2f, and send-ahead "
          "xferout %.2f where bulk TCP's sender needs %.2f, its poll before each 64 KiB write "
          "and the reads of the acknowledgements being what it does beyond the stream's "
          "calls." % (small["reads_per_gib"], big["reads_per_gib"], fl["iidcc_read_bytes"],
                      (1 << 20) / big["reads_per_gib"], small["cpu_s_per_gib"],
                      big["cpu_s_per_gib"], bulk["cpu_s_per_gib"], 100 * big["system_share"],
                      big["cpu_s_per_gib_get"], bulk["cpu_s_per_gib_get"],
                      big["cpu_s_per_gib_send"], bulk["cpu_s_per_gib_send"]))
    emulated_1g = next((row["contenders"] for row in fl["rows"]
                        if row["place"].startswith("emulated 1 Gbit/s")), None)
    if emulated_1g:
        c = emulated_1g[chosen]
        w("\nOn the emulated links the taps have no GRO, so a read finds a few segments "
          "whatever the read size: at 1 Gbit/s %.0f reads per GiB at %d bytes (%.1f KiB a "
          "read), and the CPU per GiB stays %.2f times bulk TCP's where 4096-byte reads cost "
          "%.2f times. Waiting for more data per read (`SO_RCVLOWAT`) would lower it, but a "
          "stop-and-wait sender's block would then wait for the sender's 10-second rule, so "
          "xferin does not. The emulator itself is the bottleneck of these two links on this "
          "shared machine: bulk TCP moves %.2f of the set 1 Gbit/s and %.2f of 10 Gbit/s, and "
          "the emulator delivers many frames late (counts above); the figures compare the "
          "pair with bulk TCP through the same emulator, not at the set rate, and their "
          "rounds scatter more than the contenders differ." % (
              c["reads_per_gib"], fl["iidcc_read_bytes"], (1 << 20) / c["reads_per_gib"],
              c["cpu_to_bulk"], emulated_1g["xferin reading 4096"]["cpu_to_bulk"],
              emulated_1g["bulk TCP"]["mb_per_s"] * 8 / 1000,
              next(row["contenders"]["bulk TCP"]["mb_per_s"] for row in fl["rows"]
                   if row["place"].startswith("emulated 10")) * 8 / 10000))
    w("\nxferout is unchanged: a build with 1 MiB writes under send-ahead instead of 64 KiB, "
      "tried by hand beside this one (5 interleaved rounds of 256 MiB, read sizes 262144 and "
      "1048576), moved 654 and 689 MB/s on loopback against 710 and 792, and 324 and 229 on "
      "one core against 379 and 419.\n")


def main():
    results_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "bench-results", "results.json")
    with open(results_path) as f:
        r = json.load(f)
    out = []
    w = out.append
    w("# Performance\n")
    w("Figures of `bash bench/run.sh` (that is `python3 bench/bench.py --rounds N --size 256`, "
      "then `python3 bench/report.py`) on a %d-CPU virtual machine, Linux %s, which other "
      "developers were building and testing on at the same time: wall times and RTTs were "
      "measured under their load. Medians of interleaved rounds. Targets are benchmark "
      "targets, never test assertions.\n" % (r["machine"]["cpus"], r["machine"]["kernel"]))
    runs = r.get("runs", [])
    covered = {s for run in runs for s in run["sections"]}
    earlier = [s for s in ("loopback", "instructions_per_block", "syscalls_per_block",
                           "lagclock", "scale", "path")
               if s in r and s.split("_")[0] not in covered]
    if earlier:
        w("- %s: one earlier run with 8 rounds (`DCC_BENCH_ROUNDS=8 bash bench/run.sh`), "
          "before the retransmission timers were shortened (those sections never lose a "
          "packet)." % ", ".join(s.split("_")[0] for s in earlier))
    for run in runs:
        size = run.get("size_mib", 256)  # the default size goes unsaid
        w("- %s: `python3 bench/bench.py --rounds %d%s %s`, %s, load average %.1f at the "
          "start." % (", ".join(run["sections"]), run["rounds"],
                      " --size %d" % size if size != 256 else "", " ".join(run["sections"]),
                      run["date"], run["load_average_at_start"][0]))
    w("")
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
    if "send_ahead_loopback" in r:
        send_ahead_section(r["send_ahead_loopback"], w)
    if "send_ahead_paths" in r:
        send_ahead_paths_section(r["send_ahead_paths"], w)
    if "fastlink" in r:
        fastlink_section(r["fastlink"], w)
    if "large_transfer_send_ahead" in r:
        lt = r["large_transfer_send_ahead"]
        w("## Past 4 GiB with send-ahead\n")
        w("`%s` (%s): %d bytes in %.1f s, sender's rate %.0f KB/s, %d progress lines, the "
          "same sha256 on both sides, %.3f s from 8 KiB before the 2^32 wrap to the end (no "
          "10-second wait at the wrap).\n" % (
              lt["command"], lt["date"], lt["bytes"], lt["seconds"], lt["sender_kb_per_s"],
              lt["progress_lines"], lt["wrap_s"]))
        if "large_transfer_read_bytes" in r:
            lr = r["large_transfer_read_bytes"]
            w("`%s` (%s): %d bytes in %.1f s, sender's rate %.0f KB/s, %d progress lines of "
              "the sender's and %d lines of the receiver's in all, the same sha256 on both "
              "sides, %.3f s from 8 KiB before the 2^32 wrap to the end.\n" % (
                  lr["command"], lr["date"], lr["bytes"], lr["seconds"], lr["sender_kb_per_s"],
                  lr["progress_lines"], lr["receiver_lines"], lr["wrap_s"]))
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
    if "impaired" in r:
        impaired_section(r, w)
        targets_section(r, w)
    if "floors" in r:
        floors_section(r, w)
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
