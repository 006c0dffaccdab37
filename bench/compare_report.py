#!/usr/bin/env python3
"""The report of bench/compare.sh: reads delivery.json (Google Benchmark), peers.json,
frame_cost.json (bench/frame_cost.sh) and live.json (bench/capture_vs_tcpdump.sh) from the output
directory, prints one table, and writes results.json, table.txt, the plot's data and plot.gp there.

Every figure of vesk comes twice: with the stand-in's verifier checks on (as every test runs) and
off, so that the price of checking shows. Each receiver's CPU time per frame stands beside its rate:
a Linux peer's rate is often its senders' (the row says how many it had and whether it saturated),
so the goals are judged on CPU per frame - a rate goal as the CPU per frame that reaches it on the
processors given - with the checks on; when one is not met, the row says by how much and why, from
what this run measured."""
import json
import os
import sys

LINE_RATE_64 = 14_880_952  # 10 GbE at 64-byte frames
BURST = 64  # frames per indication work item in bench_delivery (bench/support/lane.hpp)


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"compare_report: {path}: {e}")


def parse_name(name):
    """'BM_X/bytes:64/checks:1/real_time' -> ('BM_X', {'bytes': 64, 'checks': 1})."""
    parts = name.split("/")
    args = {}
    for part in parts[1:]:
        key, sep, value = part.partition(":")
        if sep and value.lstrip("-").isdigit():
            args[key] = int(value)
    return parts[0], args


def routine_sum(routines, words):
    return sum(r["instructions"] for r in routines if any(w in r["routine"] for w in words))


def main(out):
    delivery = load(os.path.join(out, "delivery.json"))
    peers = load(os.path.join(out, "peers.json"))
    cost = load(os.path.join(out, "frame_cost.json"))
    live = load(os.path.join(out, "live.json"))
    fuzz_path = os.path.join(out, "fuzz.json")
    fuzz = load(fuzz_path) if os.path.exists(fuzz_path) else {}

    # One run per figure, or the median of its repetitions when there are several.
    bench = {}
    medians = {}
    for b in delivery["benchmarks"]:
        name, args = parse_name(b.get("run_name", b["name"]))
        key = (name, args.get("bytes", args.get("processors")), args.get("checks", 1))
        if b.get("run_type", "iteration") == "iteration":
            bench.setdefault(key, b)
        elif b.get("aggregate_name") == "median":
            medians[key] = b
    bench.update(medians)

    def fps(name, arg, checks=1):
        b = bench.get((name, arg, checks))
        return b["items_per_second"] if b else None

    def cpu(name, arg, checks=1):
        b = bench.get((name, arg, checks))
        return b.get("cpu_ns/frame") if b else None

    def both(name, arg):
        return fps(name, arg, 1), fps(name, arg, 0)

    def both_cpu(name, arg):
        return cpu(name, arg, 1), cpu(name, arg, 0)

    def ns(rate):
        return 1e9 / rate if rate else None

    rows = []

    def row(what, rate, rate_off=None, note="", cpu_ns=None, cpu_ns_off=None):
        rows.append({"what": what, "frames_per_s": rate, "frames_per_s_checks_off": rate_off,
                     "ns_per_frame": ns(rate), "ns_per_frame_checks_off": ns(rate_off),
                     "cpu_ns_per_frame": cpu_ns, "cpu_ns_per_frame_checks_off": cpu_ns_off, "note": note})

    one, one_off = both("BM_DeliveryIntoParkedReads", 64)
    one_cpu, one_cpu_off = both_cpu("BM_DeliveryIntoParkedReads", 64)
    big, big_off = both("BM_DeliveryIntoParkedReads", 1514)
    big_cpu, big_cpu_off = both_cpu("BM_DeliveryIntoParkedReads", 1514)
    dropped, dropped_off = both("BM_DroppedWithNoRead", 64)
    dropped_cpu, dropped_cpu_off = both_cpu("BM_DroppedWithNoRead", 64)
    row("vesk 64 B into parked reads, 1 processor", one, one_off, "", one_cpu, one_cpu_off)
    scaling = []
    for n in (1, 2, 4, 8):
        r, r_off = both("BM_DeliveryAcrossProcessors", n)
        c, c_off = both_cpu("BM_DeliveryAcrossProcessors", n)
        if r is not None:
            scaling.append((n, r, r_off, c, c_off))
            row(f"vesk 64 B, {n} adapters on {n} processors", r, r_off, "", c, c_off)
    row("vesk 64 B dropped (no read), 1 processor", dropped, dropped_off, "", dropped_cpu, dropped_cpu_off)
    row("vesk 1514 B into parked reads, 1 processor", big, big_off,
        f"{big * 1514 / 1e9:.2f} GB/s checks on" if big else "", big_cpu, big_cpu_off)
    memcpy1514 = bench.get(("BM_MemcpyFrames", 1514, 1))
    memcpy_bps = memcpy1514["bytes_per_second"] if memcpy1514 else None
    memcpy_cpu = memcpy1514.get("cpu_ns/frame") if memcpy1514 else None
    row("memcpy of 1514 B frames", memcpy1514["items_per_second"] if memcpy1514 else None, None,
        f"{memcpy_bps / 1e9:.2f} GB/s; no stand-in, no checks" if memcpy_bps else "", memcpy_cpu)

    peer_rate = {}
    peer_cpu = {}  # (name, bytes) -> (cpu ns/frame, saturated)
    if peers.get("status") == "run":
        for p in peers["peers"]:
            peer_rate[(p["name"], p["frame_bytes"])] = p["frames_per_s"]
            saturated = p.get("saturated", False)
            peer_cpu[(p["name"], p["frame_bytes"])] = (p["cpu_ns_per_frame"], saturated)
            row(f"{p['name']} {p['frame_bytes']} B", p["frames_per_s"], None,
                f"{p.get('senders', 1)} sender(s), {'saturated' if saturated else 'not saturated: the senders set the rate'}"
                f" ({p.get('busy_share', 0) * 100:.0f} % busy), offered {p['offered']}, drops {p['drops']}",
                p["cpu_ns_per_frame"])
    else:
        row("Linux peers (AF_PACKET recvfrom, recvmmsg, TPACKET_V3)", None, None, peers.get("status", "not run"))

    if live.get("status") == "run":
        for name in ("vesk", "tcpdump"):
            c = live[name]
            row(f"live capture, {name} on a veth, 64 B", None, None,
                f"{'checks on; ' if name == 'vesk' else ''}{live.get('senders', 1)} sender(s); offered {c['offered']}, "
                f"captured {c['captured']}, dropped {c['dropped']}", c["cpu_ns_per_frame"])
        for name, what in (("libpcap", "raw receive, libpcap immediate mode"),
                           ("af_packet_recvmmsg", "raw receive, AF_PACKET recvmmsg"),
                           ("tpacket_v3_ring", "raw receive, TPACKET_V3 ring (adapter)")):
            r = live["raw"].get(name)
            if r is None:
                continue
            row(f"{what}, 64 B", r["frames_per_second"], None,
                f"{live.get('senders', 1)} sender(s), received {r['received']}, dropped {r['dropped']}",
                r["cpu_ns_per_frame"])
    else:
        row("live capture (vesk, tcpdump) and raw receive", None, None, live.get("status", "not run"))

    # What the instruction counts say about each path, for the reasons below.
    def checks_price(counts):
        """Instructions per frame the verifier's checks add: checks on less checks off."""
        on = counts["program_instructions_per_frame"]
        return on - counts.get("checks_off", {}).get("program_instructions_per_frame", on)

    delivered = cost if "driver_instructions_per_frame" in cost else None
    why_path = ""
    path_ns = ns(one)
    if delivered:
        d_on = delivered
        mutexes = routine_sum(d_on.get("top_routines", []), ("pthread_mutex",))
        checking = checks_price(d_on)
        why_path = (f"{d_on['program_instructions_per_frame']:.0f} instr/frame"
                    + (f" in {path_ns:.0f} ns" if path_ns else "")
                    + f" (driver {d_on['driver_instructions_per_frame']:.0f}, stand-in mutexes {mutexes:.0f}, "
                    f"checks {checking:.0f})")
    why_dropped = ""
    if delivered and "dropped" in delivered:
        r_on = delivered["dropped"]
        checking = checks_price(r_on)
        why_dropped = (f"indication path {r_on['program_instructions_per_frame']:.0f} instr/frame"
                       + (f" in {ns(dropped):.0f} ns" if dropped else "")
                       + f" (driver {r_on['driver_instructions_per_frame']:.0f}, checks {checking:.0f}),"
                       f" and a thread wake-up per {BURST}-frame burst")

    goals = []

    def goal(what, measured, measured_off, target, met, met_off, gap="", reason=""):
        if met is None:
            result = "not measured"
        elif met:
            result = "met"
        else:
            result = "gap: " + gap + (f"; {reason}" if reason else "") + \
                     (" (met with checks off)" if met_off else "")
        goals.append({"goal": what, "measured": measured, "measured_checks_off": measured_off, "target": target,
                      "met": met, "met_checks_off": met_off, "gap": gap, "reason": reason, "result": result})

    def mps(rate):
        return f"{rate / 1e6:.2f} M/s" if rate else "-"

    def cpu_text(value):
        return f"{value:.0f} ns" if value else "-"

    # A rate goal on P processors, judged on CPU per frame: the CPU time per frame that reaches
    # it with every processor busy, P * 1e9 / rate ns.
    def cpu_goal(what, measured, measured_off, rate, processors, reason):
        budget = processors * 1e9 / rate
        goal(what, cpu_text(measured), cpu_text(measured_off), f"<= {budget:.0f} ns",
             None if measured is None else measured <= budget, bool(measured_off and measured_off <= budget),
             f"{measured / budget:.1f}x over" if measured else "", reason)

    recvfrom = peer_cpu.get(("af_packet_recvfrom", 64))
    if one is not None:
        cpu_goal("1 processor, 64 B into parked reads: CPU/frame for 3 M/s", one_cpu, one_cpu_off, 3e6, 1,
                 "; ".join(part for part in (why_path, f"{mps(one)} by the wall clock" if one else "") if part))
        if recvfrom and one_cpu:
            ratio = recvfrom[0] / one_cpu
            ratio_off = recvfrom[0] / one_cpu_off if one_cpu_off else None
            goal("... CPU/frame against AF_PACKET recvfrom (64 B)", f"{ratio:.2f}x", f"{ratio_off:.2f}x" if ratio_off else "-",
                 ">= 3x less", ratio >= 3, bool(ratio_off and ratio_off >= 3), f"{3 / ratio:.1f}x short",
                 f"vesk {one_cpu:.0f} ns CPU/frame against recvfrom's {recvfrom[0]:.0f}"
                 f"{'' if recvfrom[1] else ' (recvfrom did not saturate: its figure is an upper bound)'}")
        else:
            goal("... CPU/frame against AF_PACKET recvfrom (64 B)", peers.get("status", "not run"), "-", ">= 3x less",
                 None, None)
    if scaling:
        at4 = [s for s in scaling if s[0] >= 4 and s[3]]
        top = min(at4, key=lambda s: s[3] / s[0]) if at4 else None
        if top:
            n, rate, _, c, c_off = top
            base = scaling[0]
            reason = (f"{n} lanes give {rate / base[1]:.1f}x one lane's {mps(base[1])} ({mps(rate)}); each lane is a "
                      f"client and a processor thread, {2 * n} threads on {os.cpu_count()} shared cores")
            cpu_goal(f">= 4 adapters on >= 4 processors, 64 B: CPU/frame for 14.88 M/s on {n}", c, c_off,
                     LINE_RATE_64, n, reason)
        else:
            goal(">= 4 adapters on >= 4 processors, 64 B: CPU/frame", "not run", "-", "-", None, None)
    if dropped is not None:
        cpu_goal("dropped frames, 1 processor: CPU/frame for 10 M/s", dropped_cpu, dropped_cpu_off, 10e6, 1,
                 why_dropped)
    if big_cpu and memcpy_cpu:
        share = memcpy_cpu / big_cpu
        share_off = memcpy_cpu / big_cpu_off if big_cpu_off else None
        goal("1514 B: CPU/frame against memcpy's", f"{share * 100:.1f} %", f"{share_off * 100:.1f} %" if share_off else "-",
             ">= 80 %", share >= 0.8, bool(share_off and share_off >= 0.8), f"{0.8 / share:.1f}x short",
             f"{big_cpu:.0f} ns CPU/frame against {memcpy_cpu:.0f} ns to copy: the per-frame path sets the cost, "
             f"not the bytes (64 B: {cpu_text(one_cpu)})")
    if delivered:
        d = delivered["driver_instructions_per_frame"]
        d_off = delivered.get("checks_off", {}).get("driver_instructions_per_frame")
        heaviest = ", ".join(f"{r['routine']} {r['instructions']:.0f}" for r in delivered.get("driver_routines", [])[:3])
        goal("driver instructions per delivered frame", f"{d:.0f}", f"{d_off:.0f}" if d_off is not None else "-",
             "<= 150", d <= 150, d_off is not None and d_off <= 150, f"{d - 150:.0f} over",
             f"{heaviest}; the checks are the stand-in's and change none of it")
    else:
        goal("driver instructions per delivered frame", cost.get("status", "not run"), "-", "<= 150", None, None)

    live_goal = "live: vesk frames >= tcpdump's, CPU/frame <= 1.25x"
    if live.get("status") == "run":
        v, t = live["vesk"], live["tcpdump"]
        ring_ns = live["raw"].get("tpacket_v3_ring", {}).get("cpu_ns_per_frame", "-")
        goal(live_goal, f"{live['cpu_ratio']:.2f}x", "not run", "<= 1.25x",
             None if live["goal"].startswith("not measured") else live["goal"] == "met", None,
             f"captured {v['captured']} vs {t['captured']}, CPU/frame {live['cpu_ratio']:.2f}x",
             f"vesk capture spends {v['cpu_ns_per_frame']} ns CPU/frame (checks on) where its adapter's ring "
             f"alone spends {ring_ns} ns: the rest is the per-frame path through the driver and the stand-in")
    else:
        goal(live_goal, live.get("status", "not run"), "-", "<= 1.25x", None, None)

    for harness in ("control", "receive"):
        what = f"fuzzer {harness}: inputs/s, one process"
        f = fuzz.get(harness, {"status": "not run"})
        if f.get("status") != "run":
            goal(what, f.get("status", "not run"), "-", ">= 20,000", None, None)
            continue
        rate = f["inputs_per_second"]
        goal(what, f"{rate:,}", "-", ">= 20,000", rate >= 20000, None, f"{20000 / max(rate, 1):.1f}x short",
             f"{1e6 / max(rate, 1):.0f} us per input: each input gets a fresh adapter and handle, runs on the "
             f"machine's processor and close threads, closes, and is checked for leaks ({f['inputs']:,} inputs "
             f"in {f['seconds']} s)")

    def num(value, fmt):
        return format(value, fmt) if value else "-"

    lines = [f"{'':48} {'frames/s':>12} {'frames/s':>12} {'ns/frame':>9} {'ns/frame':>9} {'cpu ns':>8} {'cpu ns':>8}  note",
             f"{'':48} {'checks on':>12} {'checks off':>12} {'on':>9} {'off':>9} {'/frame':>8} {'off':>8}"]
    for r in rows:
        lines.append(f"{r['what']:48} {num(r['frames_per_s'], ',.0f'):>12} {num(r['frames_per_s_checks_off'], ',.0f'):>12} "
                     f"{num(r['ns_per_frame'], '.1f'):>9} {num(r['ns_per_frame_checks_off'], '.1f'):>9} "
                     f"{num(r['cpu_ns_per_frame'], '.0f'):>8} {num(r['cpu_ns_per_frame_checks_off'], '.0f'):>8}  {r['note']}")
    lines.append("")
    lines.append(f"{'goal':48} {'checks on':>12} {'checks off':>12} {'target':>12}  result (checks on)")
    for g in goals:
        lines.append(f"{g['goal']:48} {g['measured']:>12} {g['measured_checks_off']:>12} {g['target']:>12}  {g['result']}")
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(out, "table.txt"), "w") as f:
        f.write(table + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"rows": rows, "goals": goals,
                   "scaling": [{"processors": n, "frames_per_s": r, "frames_per_s_checks_off": r_off,
                                "cpu_ns_per_frame": c, "cpu_ns_per_frame_checks_off": c_off}
                               for n, r, r_off, c, c_off in scaling],
                   "peers": peers, "frame_cost": cost, "live": live, "fuzz": fuzz}, f, indent=2)

    with open(os.path.join(out, "scaling.dat"), "w") as f:
        f.write("# processors checks_on checks_off\n")
        for n, r, r_off, _, _ in scaling:
            f.write(f"{n} {r} {r_off if r_off else 'NaN'}\n")
    with open(os.path.join(out, "sizes.dat"), "w") as f:
        f.write("# bytes vesk vesk_checks_off recvfrom recvmmsg tpacket_v3\n")
        for size, rate, rate_off in ((64, one, one_off), (1514, big, big_off)):
            values = [rate, rate_off] + [peer_rate.get((name, size)) for name in
                                         ("af_packet_recvfrom", "af_packet_recvmmsg", "af_packet_tpacket_v3")]
            f.write(f"{size} " + " ".join(str(v) if v else "NaN" for v in values) + "\n")
    with open(os.path.join(out, "plot.gp"), "w") as f:
        f.write(f"""set terminal pngcairo size 1200,500 noenhanced
set output '{out}/plot.png'
set multiplot layout 1,2 title 'vesk and the Linux peers on this machine'
set grid
set ylabel 'frames/s'
set format y '%.1s%c'
set title 'vesk, 64-byte frames: one adapter per processor'
set xlabel 'processors'
set xtics (1, 2, 4, 8)
set logscale x 2
set xrange [1:8]
set yrange [0:*]
plot '{out}/scaling.dat' using 1:2 with linespoints lw 2 title 'vesk aggregate, checks on', \\
     '' using 1:3 with linespoints lw 2 dt 3 title 'vesk aggregate, checks off', \\
     {LINE_RATE_64} with lines dt 2 title '10 GbE line rate'
unset logscale x
set autoscale x
set title 'one receiver by frame size'
set xlabel 'frame bytes'
set key below
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8
set xtics auto
plot '{out}/sizes.dat' using 2:xtic(1) title 'vesk, checks on', '' using 3 title 'vesk, checks off', \\
     '' using 4 title 'recvfrom', '' using 5 title 'recvmmsg', '' using 6 title 'TPACKET_V3'
unset multiplot
""")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: compare_report.py OUT_DIR")
    main(sys.argv[1])
