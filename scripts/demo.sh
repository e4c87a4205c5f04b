#!/usr/bin/env bash
# Builds the programs and runs one real transfer on loopback, the way two chat clients would:
# xferout offers a generated sample file, xferin receives it, and both status streams are shown
# line by line, the progress lines cut to their first and last few and a count of the rest.
# Ends by checking that the received copy is identical.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
# the two programs the demo runs, and nothing else
cmake --build --preset release --target xferout xferin --parallel "$(nproc 2>/dev/null || echo 2)" >/dev/null
bin=build/release

work=$(mktemp -d)
sender_pid=
cleanup() {
  [ -n "$sender_pid" ] && kill "$sender_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sample=$work/sample.bin
received=$work/received.bin
# random data with line ends, NUL and 0x1A mixed in: nothing may be translated on the way
{ head -c 300000 /dev/urandom; printf 'line\r\nfeed\n\0\032'; } >"$sample"

print_status() { # prefix line: one status line as a client receives it, its CR LF made visible
  case $2 in
    *$'\r') printf '%s | %s\\r\\n\n' "$1" "${2%$'\r'}" ;;
    *) printf '%s | %s   (no line end)\n' "$1" "$2" ;;
  esac
}

show() { # prefix: every status line but the middle of a run of progress lines, which is counted
  local line shown=0 left_out=0 held=()
  flush_progress() {
    local kept
    ((left_out == 0)) || printf '%s | ... %d progress lines left out ...\n' "$1" "$left_out"
    for kept in "${held[@]}"; do print_status "$1" "$kept"; done
    shown=0 left_out=0 held=()
  }
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line != *' progress '* ]]; then
      flush_progress "$1"
      print_status "$1" "$line"
    elif ((shown < 3)); then
      print_status "$1" "$line"
      shown=$((shown + 1))
    else
      held+=("$line")
      if ((${#held[@]} > 2)); then
        held=("${held[@]:1}")
        left_out=$((left_out + 1))
      fi
    fi
  done
  flush_progress "$1"
}

# the chat client reads the announcement "PORT PID"; the waiting line after it says that the
# port is listening, and only then does the peer get the offer
. scripts/offer.sh
start_offer "$bin/xferout" "$sample" bob "$work"
printf '%s\n%s\n' "$announcement" "$waiting" | show xferout

"$bin/xferin" 127.0.0.1 "$port" "$received" unused alice | show "xferin "
receiver_status=${PIPESTATUS[0]}
show xferout <&3
wait "$sender_pid" && sender_status=0 || sender_status=$?
sender_pid=

echo
echo "exit statuses: xferout $sender_status, xferin $receiver_status"
if cmp -s "$sample" "$received"; then
  echo "received copy is identical: $(wc -c <"$received") bytes, sha256 $(sha256sum <"$received" | cut -c1-16)..."
else
  echo "received copy differs" >&2
  exit 1
fi
[ "$sender_status" -eq 0 ] && [ "$receiver_status" -eq 0 ]
