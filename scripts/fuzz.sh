#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (seconds, default 30).
# A target that finds an input breaking its property leaves it in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${DCC_FUZZ_SECONDS:-30}}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc 2>/dev/null || echo 2)" >/dev/null

out=build/fuzz
targets=(fuzz_decimal_scan fuzz_host_text fuzz_ack fuzz_status_format fuzz_settings fuzz_iidcc_text)
mkdir -p "$out/findings"
for target in "${targets[@]}"; do mkdir -p "$out/corpus/$target"; done
printf '  \t+100' >"$out/corpus/fuzz_decimal_scan/a"; printf -- '-2147483648' >"$out/corpus/fuzz_decimal_scan/b"
printf '127.1' >"$out/corpus/fuzz_host_text/a"; printf '0x7f.0.0.1' >"$out/corpus/fuzz_host_text/b"
printf '\x00\x00\x08\x00' >"$out/corpus/fuzz_ack/a"
printf '\x00192.0.2.7:41237' >"$out/corpus/fuzz_settings/a"; printf '\x01[2001:db8::5]:7' >"$out/corpus/fuzz_settings/b"
printf '\x0140100-40109' >"$out/corpus/fuzz_settings/c"
# offset 2^32 - 100, 4000 bytes beyond it sent, then two 8-byte counts across 2^32
printf '\x00\x00\x00\x03\xff\xff\xfe\x70\x00\x00\x3e\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xce\x00\x00\x00\x01\x00\x00\x00\x0a' \
  >"$out/corpus/fuzz_ack/b"
printf '\x05/tmp/%%s%%n\npeer%%d' >"$out/corpus/fuzz_status_format/a"
printf '\x031797749160 <bob> \001DCC SEND "my file.txt" 2130706433 40001 99\001' \
  >"$out/corpus/fuzz_iidcc_text/a"
printf '\x02DCC SEND ../a b\\c 3221225991 0 99 7' >"$out/corpus/fuzz_iidcc_text/b"
printf '\x01accept 3 new name.txt' >"$out/corpus/fuzz_iidcc_text/c"
printf '\x014242 DCC Send /tmp/x to bob completed. 12.500000 Kbytes/sec' >"$out/corpus/fuzz_iidcc_text/d"
printf '\x03100 #7 bob "a\\"b" offer: 10 bytes from 1.2.3.4 port 5\n101 #7 bob "a\\"b" waiting: x\n' \
  >"$out/corpus/fuzz_iidcc_text/e"
printf '\x00iidcc part\nnick bob\nsize 5000\nname my file.txt\n' >"$out/corpus/fuzz_iidcc_text/f"
printf '8cleaned' >"$out/corpus/fuzz_iidcc_text/h"
printf '\x00mapped 40001 203.0.113.5 40002 upnp' >"$out/corpus/fuzz_iidcc_text/i"
printf '\x001797749160 <bob> \001DCC ACCEPT "my file.txt" 40001 2048\001' >"$out/corpus/fuzz_iidcc_text/g"
printf '\x031797749160 <bob> \001DCC SEND v6.bin 2a0e:b107:1::100 40001 99\001' \
  >"$out/corpus/fuzz_iidcc_text/j"
printf '\x00alice=+~alice@[2a0e:b107:1::100]' >"$out/corpus/fuzz_iidcc_text/k"
printf '\x00pinholed 40001' >"$out/corpus/fuzz_iidcc_text/l"
printf '\x001797749160 -!- \001VERSION mIRC v7.77 Khaled Mardam-Bey\001' >"$out/corpus/fuzz_iidcc_text/m"
printf '\x00xdcc batch #1-3' >"$out/corpus/fuzz_iidcc_text/n"
printf '\x001797749160 <bob> \001DCC SEND f.bin 3221225991 40001 5000 7\001' >"$out/corpus/fuzz_iidcc_text/o"
printf '\x001797749160 <bob> \001DCC RESUME "a b" 0 100 62\001' >"$out/corpus/fuzz_iidcc_text/p"

status=0
for target in "${targets[@]}"; do
  max_len=4096
  [ "$target" = fuzz_status_format ] && max_len=200000  # very long paths and names too
  echo "fuzzing $target for ${seconds}s"
  if ! "$out/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" \
      -artifact_prefix="$out/findings/$target-" -print_final_stats=1 \
      "$out/corpus/$target" >"$out/$target.log" 2>&1; then
    echo "$target FAILED; see $out/$target.log and $out/findings/" >&2
    tail -30 "$out/$target.log" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$out/$target.log" || true
  fi
done
exit "$status"
