#!/usr/bin/env bash
# Live capture against tcpdump on a veth pair: senders in one namespace offer a fixed count of
# 64-byte frames (EtherType 0x88b5, broadcast) flat out or at a stated rate; in the other namespace
# the frames are captured once by `vesk capture -i` and once by `tcpdump -w` (default -B buffer),
# and for each the script reports frames offered, captured and dropped and the CPU time per frame
# (user+sys of the capturing process, /usr/bin/time, over frames captured); "dropped" is what the
# tool counts, "lost" offered less captured (frames lost before any socket too). Then, on the
# same load, the raw receive rate (and receiver CPU per frame) outside the driver: libpcap in
# immediate mode, an AF_PACKET socket reading recvmmsg batches, and a TPACKET_V3 ring opened as
# the live adapter opens it. One sender is slower than the fastest receiver, which would make every
# receiver look alike: first the ring is offered the load by 1, 2, 4, ... senders at once (each a
# process of its own, sharing the count) until it saturates (drops more than 1 % of the frames
# offered) or --senders is reached, and every run then uses that many senders. The goal is judged
# on CPU per frame.
#   bench/capture_vs_tcpdump.sh [--count N] [--rate PPS] [--senders N] [--json FILE] [--bin DIR]
#     --count N   frames offered per run (default 500000)
#     --rate PPS  offered rate in frames/s per sender, 0 for flat out (default 0)
#     --senders N the most senders (default: the cores less two, 1 to 4)
#     --json FILE the figures as JSON
#     --bin DIR   the release build (default build/release)
# Root only (namespaces and a veth pair, removed at exit); otherwise it says "not run: not root".
set -euo pipefail
cd "$(dirname "$0")/.."
count=500000
rate=0
most_senders=$(( $(nproc) - 2 ))
((most_senders >= 1)) || most_senders=1
((most_senders <= 4)) || most_senders=4
json=""
bin=build/release
while (($#)); do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --senders) most_senders=$2; shift 2 ;;
    --json) json=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    -h|--help) sed -n 2,22p "$0"; exit 0 ;;
    *) echo "capture_vs_tcpdump.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

not_run() {
  echo "capture vs tcpdump: not run: $1"
  [ -z "$json" ] || printf '{"status": "not run: %s"}\n' "$1" > "$json"
  exit 0
}
[ "$(id -u)" -eq 0 ] || not_run "not root"
command -v tcpdump >/dev/null || not_run "tcpdump is not installed"
[ -x /usr/bin/time ] || not_run "/usr/bin/time is not installed"
vesk=$bin/src/tools/vesk
load=$bin/bench/bench_veth_load
[ -x "$vesk" ] && [ -x "$load" ] || not_run "$vesk or $load is not built"

sender_ns=vesk-cvt-send-$$
capture_ns=vesk-cvt-cap-$$
work=$(mktemp -d)
cleanup() {
  ip netns del "$sender_ns" 2>/dev/null || true
  ip netns del "$capture_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$sender_ns"
ip netns add "$capture_ns"
ip link add cvt0 netns "$sender_ns" type veth peer name cvt1 netns "$capture_ns"
for ns in "$sender_ns" "$capture_ns"; do
  # No IPv6 on the pair: the only frames on it are the ones offered.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip -n "$sender_ns" link set cvt0 up
ip -n "$capture_ns" link set cvt1 up
in_sender() { ip netns exec "$sender_ns" "$@"; }
in_capture() { ip netns exec "$capture_ns" "$@"; }

# Waits (with a deadline) until FILE holds a line matching PATTERN.
wait_for_line() {
  local file=$1 pattern=$2 deadline=$((SECONDS + 20))
  until grep -q "$pattern" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "capture vs tcpdump: no '$pattern' in $file:" >&2; cat "$file" >&2; exit 1; }
    sleep 0.05
  done
}
# Waits until FILE has stopped growing for 1.5 s (the capture has written all it will: longer
# than tcpdump's 1 s ring block timeout, which holds back the last frames), deadline 60 s.
wait_for_quiet() {
  local file=$1 last=-1 size steady=0 deadline=$((SECONDS + 60))
  while ((steady < 15 && SECONDS < deadline)); do
    size=$(stat -c %s "$file" 2>/dev/null || echo 0)
    if [ "$size" = "$last" ]; then steady=$((steady + 1)); else steady=0; last=$size; fi
    sleep 0.1
  done
}
# Offers the count with $senders senders at once: prints the frames offered and their summed rate.
senders=1
offer() {
  local i pids=() each=$((count / senders))
  for ((i = 0; i < senders; i++)); do
    in_sender "$load" send cvt0 "$each" "$rate" >"$work/send-$i.out" &
    pids+=($!)
  done
  wait "${pids[@]}"
  sed -n 's/^offered \([0-9]*\) frames in [0-9.]* s (\([0-9]*\) frames\/s).*/\1 \2/p' "$work"/send-*.out |
    awk '{o += $1; r += $2} END {print o + 0, r + 0}'
  rm -f "$work"/send-*.out
}

# One capture: NAME, the line that says it is ready, then its command. Sets offered, captured,
# dropped and cpu (seconds) for the summary below.
capture_run() {
  local name=$1 ready=$2; shift 2
  local err=$work/$name.err times=$work/$name.time
  /usr/bin/time -f "%U %S" -o "$times" ip netns exec "$capture_ns" "$@" 2>"$err" &
  local timer=$!
  wait_for_line "$err" "$ready"
  read -r offered _ < <(offer)
  wait_for_quiet "$work/$name.pcap"
  # /usr/bin/time ignores SIGINT; the capture under it (ip netns exec has become it) gets it.
  kill -INT "$(pgrep -P "$timer")"
  wait "$timer" || true
  cpu=$(awk '{print $1 + $2}' "$times")
  case $name in
    vesk)
      captured=$(sed -n 's/^\([0-9]*\) frames captured.*/\1/p' "$err")
      dropped=$(awk '/frames dropped by the driver/ {d += $1} /dropped by the kernel/ {sub(/.*received, /, ""); d += $1} END {print d + 0}' "$err") ;;
    tcpdump)
      captured=$(sed -n 's/^\([0-9]*\) packets captured.*/\1/p' "$err")
      dropped=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$err") ;;
  esac
  [ -n "$captured" ] || { echo "capture vs tcpdump: $name printed no summary:" >&2; cat "$err" >&2; exit 1; }
}

per_frame_ns() { awk -v c="$1" -v n="$2" 'BEGIN {printf "%.0f", (n > 0 ? c * 1e9 / n : 0)}'; }

# Raw receive outside the driver: libpcap, AF_PACKET recvmmsg, the adapter's ring, with the
# senders of the run. Prints received, frames/s, dropped, offered/s and CPU ns/frame.
raw_run() {
  local how=$1 out=$work/raw-$1.out times=$work/raw-$1.time
  /usr/bin/time -f "%U %S" -o "$times" ip netns exec "$capture_ns" "$load" recv "$how" cvt1 500 >"$out" &
  local receiver=$!
  wait_for_line "$out" ready
  local offered_now sent
  read -r offered_now sent < <(offer)
  wait "$receiver"
  local line
  line=$(sed -n 's/.*received \([0-9]*\) frames in [0-9.]* s: \([0-9]*\) frames\/s, \([0-9]*\) dropped.*/\1 \2 \3/p' "$out")
  echo "$line $sent $(per_frame_ns "$(awk '{print $1 + $2}' "$times")" "${line%% *}") $offered_now"
}

# Senders until the fastest receiver, the ring, saturates.
saturated=no
for ((try = 1; ; try *= 2)); do
  senders=$((try < most_senders ? try : most_senders))
  read -r r_frames r_rate r_dropped r_sent r_ns r_offered < <(raw_run ring)
  echo "senders $senders: the ring took $r_frames of $r_offered at $r_rate frames/s, $r_dropped dropped"
  if awk -v d="$r_dropped" -v o="$r_offered" -v f="$r_frames" 'BEGIN {exit !(o > 0 && (d * 100 > o || (o - f) * 100 > o))}'; then
    saturated=yes
    break
  fi
  ((senders < most_senders)) || break
done
echo "senders: $senders (the ring $([ $saturated = yes ] && echo saturated || echo "did not saturate; --senders $most_senders at most"))"

echo "offered load: $count 64-byte frames by $senders sender(s), $([ "$rate" = 0 ] && echo "flat out" || echo "$rate frames/s each"), over a veth pair"
printf '%-10s %10s %10s %10s %10s %10s %14s\n' capture offered captured dropped lost "cpu s" "cpu ns/frame"
capture_run vesk "reads of" "$vesk" capture -i cvt1 -w "$work/vesk.pcap" --no-progress
v_offered=$offered v_captured=$captured v_dropped=$dropped v_cpu=$cpu v_ns=$(per_frame_ns "$cpu" "$captured")
printf '%-10s %10s %10s %10s %10s %10s %14s\n' vesk "$v_offered" "$v_captured" "$v_dropped" $((v_offered - v_captured)) "$v_cpu" "$v_ns"
capture_run tcpdump "listening on" tcpdump -i cvt1 -w "$work/tcpdump.pcap" -n -Q in
t_offered=$offered t_captured=$captured t_dropped=$dropped t_cpu=$cpu t_ns=$(per_frame_ns "$cpu" "$captured")
printf '%-10s %10s %10s %10s %10s %10s %14s\n' tcpdump "$t_offered" "$t_captured" "$t_dropped" $((t_offered - t_captured)) "$t_cpu" "$t_ns"
ratio=$(awk -v v="$v_ns" -v t="$t_ns" 'BEGIN {printf "%.2f", (t > 0 ? v / t : 0)}')
goal=gap
if [ "$t_ns" = 0 ] || [ "$v_ns" = 0 ]; then
  goal="not measured (CPU time below the 10 ms clock; offer more frames)"
elif ((v_captured >= t_captured)) && awk -v r="$ratio" 'BEGIN {exit !(r <= 1.25)}'; then goal=met; fi
echo "goal: vesk captures at least as many frames at <= 1.25x tcpdump's CPU per frame: $goal" \
  "(captured $v_captured vs $t_captured, CPU per frame ${ratio}x)"

read -r p_frames p_rate p_dropped p_sent p_ns _ < <(raw_run pcap)
read -r a_frames a_rate a_dropped a_sent a_ns _ < <(raw_run packet)
printf '%-26s %10s %12s %10s %14s %14s\n' "raw receive" received "frames/s" dropped "cpu ns/frame" "offered/s"
printf '%-26s %10s %12s %10s %14s %14s\n' "libpcap (immediate mode)" "$p_frames" "$p_rate" "$p_dropped" "$p_ns" "$p_sent"
printf '%-26s %10s %12s %10s %14s %14s\n' "AF_PACKET (recvmmsg)" "$a_frames" "$a_rate" "$a_dropped" "$a_ns" "$a_sent"
printf '%-26s %10s %12s %10s %14s %14s\n' "TPACKET_V3 ring (adapter)" "$r_frames" "$r_rate" "$r_dropped" "$r_ns" "$r_sent"
faster=$(awk -v p="$p_rate" -v a="$a_rate" 'BEGIN {
  if (p >= a) printf "libpcap, %.2fx AF_PACKET recvmmsg", (a > 0 ? p / a : 0)
  else printf "AF_PACKET recvmmsg, %.2fx libpcap", (p > 0 ? a / p : 0) }')
echo "faster raw receive: $faster"

if [ -n "$json" ]; then
  cat > "$json" <<JSON
{"status": "run", "offered_frames": $count, "offered_rate": $rate, "frame_bytes": 64,
 "senders": $senders, "ring_saturated": "$saturated",
 "vesk": {"offered": $v_offered, "captured": $v_captured, "dropped": $v_dropped, "cpu_seconds": $v_cpu, "cpu_ns_per_frame": $v_ns},
 "tcpdump": {"offered": $t_offered, "captured": $t_captured, "dropped": $t_dropped, "cpu_seconds": $t_cpu, "cpu_ns_per_frame": $t_ns},
 "cpu_ratio": $ratio, "goal": "$goal",
 "raw": {"libpcap": {"received": $p_frames, "frames_per_second": $p_rate, "dropped": $p_dropped, "cpu_ns_per_frame": $p_ns, "offered_per_second": $p_sent},
         "af_packet_recvmmsg": {"received": $a_frames, "frames_per_second": $a_rate, "dropped": $a_dropped, "cpu_ns_per_frame": $a_ns, "offered_per_second": $a_sent},
         "tpacket_v3_ring": {"received": $r_frames, "frames_per_second": $r_rate, "dropped": $r_dropped, "cpu_ns_per_frame": $r_ns, "offered_per_second": $r_sent}},
 "faster_raw_receive": "$faster"}
JSON
fi
