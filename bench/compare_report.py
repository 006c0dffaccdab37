#!/usr/bin/env python3
"""The report of bench/compare.sh: reads delivery.json (Google Benchmark), peers.json,
frame_cost.json and live.json (bench/capture_vs_tcpdump.sh) from the output directory, prints one table, and writes results.json, table.txt,
the plot's data and plot.gp there."""
import json
import os
import sys

LINE_RATE_64 = 14_880_952  # 10 GbE at 64-byte frames


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"compare_report: {path}: {e}")


def main(out):
    delivery = load(os.path.join(out, "delivery.json"))
    peers = load(os.path.join(out, "peers.json"))
    cost = load(os.path.join(out, "frame_cost.json"))
    live = load(os.path.join(out, "live.json"))

    bench = {}
    for b in delivery["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        parts = b["name"].split("/")
        bench[(parts[0], int(parts[1]))] = b

    def fps(name, arg):
        b = bench.get((name, arg))
        return b["items_per_second"] if b else None

    rows = []  # (what, frames/s, ns/frame, note)

    def row(what, rate, note=""):
        rows.append({"what": what, "frames_per_s": rate, "ns_per_frame": (1e9 / rate) if rate else None,
                     "note": note})

    one = fps("BM_DeliveryIntoParkedReads", 64)
    big = fps("BM_DeliveryIntoParkedReads", 1514)
    dropped = fps("BM_DroppedWithNoRead", 64)
    row("vesk 64 B into parked reads, 1 processor", one)
    scaling = []
    for n in (1, 2, 4, 8):
        r = fps("BM_DeliveryAcrossProcessors", n)
        if r is not None:
            scaling.append((n, r))
            row(f"vesk 64 B, {n} adapters on {n} processors", r)
    row("vesk 64 B dropped (no read), 1 processor", dropped)
    row("vesk 1514 B into parked reads, 1 processor", big,
        f"{big * 1514 / 1e9:.2f} GB/s" if big else "")
    memcpy1514 = bench.get(("BM_MemcpyFrames", 1514))
    memcpy_bps = memcpy1514["bytes_per_second"] if memcpy1514 else None
    rows.append({"what": "memcpy of 1514 B frames", "frames_per_s": memcpy1514["items_per_second"] if memcpy1514 else None,
                 "ns_per_frame": None, "note": f"{memcpy_bps / 1e9:.2f} GB/s" if memcpy_bps else ""})
    if memcpy_bps:
        rows[-1]["ns_per_frame"] = 1e9 / memcpy1514["items_per_second"]

    peer_rate = {}
    if peers.get("status") == "run":
        for p in peers["peers"]:
            peer_rate[(p["name"], p["frame_bytes"])] = p["frames_per_s"]
            row(f"{p['name']} {p['frame_bytes']} B", p["frames_per_s"],
                f"cpu {p['cpu_ns_per_frame']:.0f} ns/frame, offered {p['offered']}, drops {p['drops']}")
    else:
        rows.append({"what": "Linux peers (AF_PACKET recvfrom, recvmmsg, TPACKET_V3)", "frames_per_s": None,
                     "ns_per_frame": None, "note": peers.get("status", "not run")})

    if live.get("status") == "run":
        for name in ("vesk", "tcpdump"):
            c = live[name]
            rows.append({"what": f"live capture, {name} on a veth, 64 B", "frames_per_s": None,
                         "ns_per_frame": c["cpu_ns_per_frame"],
                         "note": f"cpu ns/frame; offered {c['offered']}, captured {c['captured']}, dropped {c['dropped']}"})
        for name, what in (("libpcap", "raw receive, libpcap immediate mode"), ("af_packet_recvmmsg", "raw receive, AF_PACKET recvmmsg")):
            r = live["raw"][name]
            row(f"{what}, 64 B", r["frames_per_second"],
                f"cpu {r['cpu_ns_per_frame']} ns/frame, received {r['received']}, dropped {r['dropped']}")
    else:
        rows.append({"what": "live capture (vesk, tcpdump) and raw receive", "frames_per_s": None,
                     "ns_per_frame": None, "note": live.get("status", "not run")})

    goals = []

    def goal(what, measured, target, met, gap=""):
        goals.append({"goal": what, "measured": measured, "target": target, "met": met, "gap": gap})

    recvfrom = peer_rate.get(("af_packet_recvfrom", 64))
    if one is not None:
        goal("1 processor, 64 B into parked reads", f"{one / 1e6:.2f} M/s", ">= 3 M/s", one >= 3e6,
             f"{3e6 / one:.1f}x short" if one < 3e6 else "")
        if recvfrom:
            ratio = one / recvfrom
            goal("... against AF_PACKET recvfrom (64 B)", f"{ratio:.2f}x", ">= 3x", ratio >= 3,
                 f"{3 / ratio:.1f}x short" if ratio < 3 else "")
        else:
            goal("... against AF_PACKET recvfrom (64 B)", peers.get("status", "not run"), ">= 3x", None)
    if scaling:
        best = max(scaling, key=lambda s: s[1])
        at4 = [r for n, r in scaling if n >= 4]
        top = max(at4) if at4 else None
        goal(">= 4 adapters on >= 4 processors, 64 B", f"{top / 1e6:.2f} M/s" if top else "not run",
             ">= 14.88 M/s", bool(top and top >= LINE_RATE_64),
             f"{LINE_RATE_64 / top:.1f}x short; best {best[1] / 1e6:.2f} M/s at {best[0]}" if top and top < LINE_RATE_64 else "")
    if dropped is not None:
        goal("dropped frames, 1 processor", f"{dropped / 1e6:.2f} M/s", ">= 10 M/s", dropped >= 10e6,
             f"{10e6 / dropped:.1f}x short" if dropped < 10e6 else "")
    if big is not None and memcpy_bps:
        share = big * 1514 / memcpy_bps
        goal("1514 B against memcpy", f"{share * 100:.1f} %", ">= 80 %", share >= 0.8,
             f"{0.8 / share:.1f}x short" if share < 0.8 else "")
    if "driver_instructions_per_frame" in cost:
        d = cost["driver_instructions_per_frame"]
        goal("driver instructions per delivered frame", f"{d:.0f}", "<= 150", d <= 150,
             f"{d - 150:.0f} over; whole program {cost['program_instructions_per_frame']:.0f}" if d > 150 else "")
    else:
        goal("driver instructions per delivered frame", cost.get("status", "not run"), "<= 150", None)

    if live.get("status") == "run":
        v, t = live["vesk"], live["tcpdump"]
        goal("live: vesk frames >= tcpdump's, CPU/frame <= 1.25x", f"{live['cpu_ratio']:.2f}x", "<= 1.25x",
             None if live["goal"].startswith("not measured") else live["goal"] == "met",
             f"captured {v['captured']} vs {t['captured']}, CPU/frame {live['cpu_ratio']:.2f}x")
    else:
        goal("live: vesk frames >= tcpdump's, CPU/frame <= 1.25x", live.get("status", "not run"), "<= 1.25x", None)

    lines = []
    lines.append(f"{'':50} {'frames/s':>14} {'ns/frame':>10}  note")
    for r in rows:
        rate = f"{r['frames_per_s']:,.0f}" if r["frames_per_s"] else "-"
        ns = f"{r['ns_per_frame']:.1f}" if r["ns_per_frame"] else "-"
        lines.append(f"{r['what']:50} {rate:>14} {ns:>10}  {r['note']}")
    lines.append("")
    lines.append(f"{'goal':50} {'measured':>14} {'target':>12}  result")
    for g in goals:
        result = "not measured" if g["met"] is None else ("met" if g["met"] else "gap: " + g["gap"])
        lines.append(f"{g['goal']:50} {g['measured']:>14} {g['target']:>12}  {result}")
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(out, "table.txt"), "w") as f:
        f.write(table + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"rows": rows, "goals": goals, "scaling": [{"processors": n, "frames_per_s": r} for n, r in scaling],
                   "peers": peers, "frame_cost": cost, "live": live}, f, indent=2)

    with open(os.path.join(out, "scaling.dat"), "w") as f:
        for n, r in scaling:
            f.write(f"{n} {r}\n")
    with open(os.path.join(out, "sizes.dat"), "w") as f:
        f.write("# bytes vesk recvfrom recvmmsg tpacket_v3\n")
        for size, rate in ((64, one), (1514, big)):
            values = [rate] + [peer_rate.get((name, size)) for name in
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
plot '{out}/scaling.dat' using 1:2 with linespoints lw 2 title 'vesk aggregate', \\
     {LINE_RATE_64} with lines dt 2 title '10 GbE line rate'
unset logscale x
set autoscale x
set title 'one receiver by frame size'
set xlabel 'frame bytes'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8
set xtics auto
plot '{out}/sizes.dat' using 2:xtic(1) title 'vesk', '' using 3 title 'recvfrom', '' using 4 title 'recvmmsg', \\
     '' using 5 title 'TPACKET_V3'
unset multiplot
""")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: compare_report.py OUT_DIR")
    main(sys.argv[1])
