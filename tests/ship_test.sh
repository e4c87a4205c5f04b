#!/usr/bin/env bash
# What the project ships, checked as a packager and a user meet it.
#   ship_test.sh pages SOURCE           manual pages lint clean and render
#   ship_test.sh example SOURCE BUILD   the integration guide's example client completes a transfer
#   ship_test.sh install SOURCE BUILD   cmake --install honours DESTDIR and the prefix
#   ship_test.sh package SOURCE BUILD   the .deb has the right metadata and contents, and runs
set -euo pipefail
what=$1 source=$2 build=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# never "producer | grep -q" here: grep stops at the first match, the producer then dies of
# SIGPIPE, and pipefail would count a found line as a failure
contains() { grep -q -- "$2" <<<"$1"; }
. "$source/scripts/offer.sh"

transfer_with() { # bin-dir: a real transfer between the two programs, checked
  local bin=$1
  head -c 50000 /dev/urandom >"$work/offered"
  start_offer "$bin/xferout" "$work/offered" bob "$work"
  "$bin/xferin" 127.0.0.1 "$port" "$work/received" unused alice >"$work/receiver.out"
  cat <&3 >/dev/null
  wait "$sender_pid" || fail "xferout from $bin exited $?"
  exec 3<&-
  cmp -s "$work/offered" "$work/received" || fail "copy made by $bin differs"
  grep -q ' completed. ' "$work/receiver.out" || fail "xferin from $bin did not complete"
}

case $what in
  pages)
    for page in "$source"/docs/man/*.1; do
      out=$(mandoc -Tlint -Wwarning "$page" 2>&1) || fail "mandoc -Tlint $page: $out"
      [ -z "$out" ] || fail "mandoc -Tlint $page: $out"
      rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
      for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
        grep -q "^$section" <<<"$rendered" || fail "$page renders without $section"
      done
    done
    # every status line of the programs is documented, word for word
    pages=$(sed 's/\\&//g' "$source"/docs/man/xfer*.1)
    grep -o '"%d [^"]*"' "$source/transfer/status_lines.h" | sed 's/^"//; s/"$//; s/\\n$//' |
      while IFS= read -r format; do
        words=$(sed 's/%d/[A-Z]*/g; s/%s/[A-Z]*/g; s/%f/RATE/g' <<<"$format")
        contains "$pages" "$words" || fail "status line not in the manual pages: $format"
      done
    ;;
  example)
    head -c 300000 /dev/urandom >"$work/file"
    out=$(python3 "$source/docs/examples/dcc_client.py" --bin "$build" loopback "$work/file" \
      "$work/copy") || fail "example client: $out"
    grep -q 'DCC SEND file 2130706433 [0-9]* 300000' <<<"$out" || fail "no CTCP offer: $out"
    grep -q '100%' <<<"$out" || fail "no 100% bar: $out"
    grep -q 'copy identical' <<<"$out" || fail "copy not identical: $out"
    ;;
  install)
    DESTDIR="$work/root" cmake --install "$build" --prefix /opt/dcc >/dev/null
    for file in bin/xferout bin/xferin bin/lagclock bin/iidcc share/man/man1/xferout.1 \
        share/man/man1/xferin.1 share/man/man1/lagclock.1 share/man/man1/iidcc.1; do
      [ -e "$work/root/opt/dcc/$file" ] || fail "cmake --install lacks $file"
    done
    transfer_with "$work/root/opt/dcc/bin"
    ;;
  package)
    (cd "$build" && cpack -G DEB -B "$work/package" >/dev/null) || fail "cpack"
    deb=$(ls "$work"/package/*.deb)
    [ "$(dpkg-deb -f "$deb" Package)" = dcc-helpers ] || fail "package name"
    [ -n "$(dpkg-deb -f "$deb" Version)" ] || fail "no version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
    contains "$(dpkg-deb -f "$deb" Depends)" libc6 || fail "no dependency on libc6"
    contains "$(dpkg-deb -f "$deb" Description)" DCC || fail "description"
    contents=$(dpkg-deb -c "$deb")
    for file in usr/bin/xferout usr/bin/xferin usr/bin/lagclock usr/bin/iidcc \
        usr/share/man/man1/xferout.1 usr/share/man/man1/xferin.1 usr/share/man/man1/lagclock.1 \
        usr/share/man/man1/iidcc.1; do
      grep -q "\./$file\$" <<<"$contents" || fail "package lacks $file"
    done
    dpkg -x "$deb" "$work/root"
    [[ $("$work/root/usr/bin/lagclock") =~ ^[0-9]+$'\r'$ ]] || fail "packaged lagclock"
    contains "$("$work/root/usr/bin/iidcc" -h)" '^usage: iidcc' || fail "packaged iidcc"
    transfer_with "$work/root/usr/bin"
    contains "$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/xferin.1")" '^NAME' ||
      fail "packaged page does not render"
    ;;
  *) fail "unknown check $what" ;;
esac
echo "ok: $what"
