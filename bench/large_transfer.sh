#!/usr/bin/env bash
# A transfer past 4 GiB between xferout and xferin on loopback: a sparse input of 2^32 + 3000
# bytes with marks around the 2^32 wrap. Checks that the copy is identical (sha256), that the
# acknowledgements stay in step across the wrap (no 10-second wait there), that the progress
# figures and both throughputs are true and non-negative, and that both programs complete.
# Needs about 4.1 GiB of free disk in the work folder (DCC_LARGE_DIR, default build/). Both
# programs take their settings from the environment: XFERIN_ACK_BYTES=8 makes the receiver count
# in 8 bytes, which xferout recognises, and with XFEROUT_SEND_AHEAD=8388608 the wrap lies inside
# the window.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --parallel "$(nproc 2>/dev/null || echo 2)" >/dev/null
bin=$PWD/build/release
base=${DCC_LARGE_DIR:-$PWD/build}
mkdir -p "$base"
work=$(mktemp -d -p "$base" large-XXXXXX)
sender_pid=
cleanup() {
  [ -n "$sender_pid" ] && kill "$sender_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

size=$((4294967296 + 3000))
truncate -s "$size" "$work/input"
for offset in 0 1000000 4294963000 4294967290 $((size - 100)); do
  head -c 64 /dev/urandom | dd of="$work/input" bs=1 seek="$offset" conv=notrunc status=none
done

. scripts/offer.sh
start_offer "$bin/xferout" "$work/input" bob "$work"
cat <&3 >"$work/sender.rest" &
sender_reader=$!

started=$(date +%s.%N)
# the receiving chat client: reads every line, checks the figures, times the wrap
"$bin/xferin" 127.0.0.1 "$port" "$work/output" unused alice | python3 -c '
import sys, time
size = int(sys.argv[1])
wrap_start = wrap_end = None
last = 0
lines = 0
tail = ""
for raw in sys.stdin.buffer:
    line = raw.decode("latin-1")
    lines += 1
    assert line.endswith("\r\n"), line
    if " DCC Get progress to alice " in line:
        count = int(line.split()[-1])
        assert count > last, (last, count)
        if last < 2**32 - 8192 <= count:
            wrap_start = time.monotonic()
        last = count
    tail = line
wrap_end = time.monotonic()
assert last == size, ("last progress", last, size)
assert " completed. " in tail, tail
rate = float(tail.split()[-2])
assert rate > 0, rate
print("receiver: %d lines, last progress %d, %s" % (lines, last, tail.strip()))
print("receiver: from 8 KiB before the 2^32 wrap to the end: %.3f s" % (wrap_end - wrap_start))
assert wrap_end - wrap_start < 5, "acknowledgements out of step across the wrap"
' "$size"
receiver_status=${PIPESTATUS[0]}
wait "$sender_pid" && sender_status=0 || sender_status=$?
sender_pid=
wait "$sender_reader"
finished=$(date +%s.%N)

sender_last=$(tail -c 200 "$work/sender.rest" | tr '\r' '\n' | grep -v '^$' | tail -1)
progress_values=$(grep -c 'DCC Send progress to bob' "$work/sender.rest" || true)
echo "sender: $progress_values progress lines, last line: $sender_last"
case $sender_last in *" completed. "*" Kbytes/sec") ;; *) echo "sender did not complete" >&2; exit 1 ;; esac
sender_rate=$(echo "$sender_last" | awk '{print $(NF-1)}')
awk -v r="$sender_rate" 'BEGIN { exit !(r > 0) }' || { echo "sender rate $sender_rate" >&2; exit 1; }
[ "$progress_values" -eq 9 ] || { echo "expected 9 sender progress lines" >&2; exit 1; }
[ "$sender_status" -eq 0 ] && [ "$receiver_status" -eq 0 ] ||
  { echo "exit statuses: xferout $sender_status, xferin $receiver_status" >&2; exit 1; }

in_sum=$(sha256sum <"$work/input" | cut -d' ' -f1)
out_sum=$(sha256sum <"$work/output" | cut -d' ' -f1)
[ "$in_sum" = "$out_sum" ] || { echo "checksums differ" >&2; exit 1; }
echo "sha256 $in_sum on both sides, $(stat -c %s "$work/output") bytes"
echo "transfer time: $(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.1f", b - a }') s"
