#!/usr/bin/env bash
# What the project ships, checked as a packager and a user meet it.
#   ship_test.sh pages SOURCE           manual pages lint clean and render
#   ship_test.sh example SOURCE BUILD   the integration guide's example client completes a transfer
#   ship_test.sh install SOURCE BUILD   cmake --install honours DESTDIR and the prefix
#   ship_test.sh demo SOURCE            the newcomer's demo shows the run in short, and completes
#   ship_test.sh debian SOURCE BUILD    the Debian package builds, passes lintian and
#                                       hardening-check, holds what cmake --install installs,
#                                       and its smoke test passes under autopkgtest (installs it)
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
  demo)
    out=$(bash "$source/scripts/demo.sh" 2>&1) || fail "demo: $out"
    for line in '^xferout | [0-9]* DCC Send .* to bob completed\. .*(no line end)$' \
        '^xferin  | [0-9]* DCC Get: .* from alice completed\. .*\\r\\n$' \
        '^xferout | [0-9]* DCC Send progress to bob 10\\r\\n$' \
        '^xferout | [0-9]* DCC Send progress to bob 90\\r\\n$' \
        '^xferout | \.\.\. [0-9]* progress lines left out \.\.\.$' \
        '^xferin  | \.\.\. [0-9]* progress lines left out \.\.\.$' \
        '^received copy is identical'; do
      [ "$(grep -c -- "$line" <<<"$out")" = 1 ] || fail "demo shows not once: $line"$'\n'"$out"
    done
    [ "$(grep -c ' progress ' <<<"$out")" -le 12 ] || fail "demo shows every progress line"
    ;;
  debian)
    # dpkg-buildpackage writes its results beside the tree: build a copy of the clone as it is
    tree=$work/dcc-helpers
    mkdir "$tree"
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do
        [ -e "$file" ] || continue  # removed, not yet committed
        cp -a --parents "$file" "$tree"
      done)
    (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
      fail "dpkg-buildpackage: $(tail -40 "$work/build.log")"
    deb=$(echo "$work"/dcc-helpers_*.deb)
    iidcc_deb=$(echo "$work"/iidcc_*.deb)
    changes=$(echo "$work"/dcc-helpers_*.changes)
    [ -f "$deb" ] && [ -f "$iidcc_deb" ] && [ -f "$changes" ] ||
      fail "no .deb or .changes: $(ls "$work")"
    out=$(lintian --fail-on error,warning "$deb" "$iidcc_deb" "$changes" 2>&1) ||
      fail "lintian: $out"

    # between them the two packages hold what cmake --install installs, and nothing twice
    DESTDIR="$work/installed" cmake --install "$build" --prefix /usr >/dev/null
    expected=$(cd "$work/installed" && find . -type f | sort)
    packaged=$(for package in "$deb" "$iidcc_deb"; do
      dpkg-deb --fsys-tarfile "$package" | tar -t | grep -v '/$' | sed 's/\.gz$//' |
        grep -v -E '^\./usr/share/doc/[a-z-]+/(copyright|changelog)$'
    done | sort)
    [ "$expected" = "$packaged" ] ||
      fail "packages and cmake --install differ: $(diff <(echo "$expected") <(echo "$packaged"))"
    contains "$(dpkg-deb -f "$deb" Depends)" libc6 || fail "no dependency on libc6"
    contains "$(dpkg-deb -f "$iidcc_deb" Depends)" '^dcc-helpers (= ' ||
      fail "iidcc does not depend on its helpers"
    [ "$(dpkg-deb -f "$iidcc_deb" Recommends)" = ii ] || fail "iidcc does not recommend ii"

    dpkg-deb -x "$deb" "$work/root"
    dpkg-deb -x "$iidcc_deb" "$work/root"
    # Debian 12's C start-up files carry no IBT/SHSTK property, so nothing linked here has one
    # (the archive's own binaries fail that check too); lagclock's only function ends in exit(),
    # so the compiler emits no stack guard for hardening-check to find
    for program in "$work"/root/usr/bin/*; do
      skip=(--nocfprotection)
      [ "${program##*/}" = lagclock ] && skip+=(--nostackprotector)
      out=$(hardening-check "${skip[@]}" "$program") || fail "hardening-check: $out"
    done

    [[ $(dpkg-query -W -f='${Status}' dcc-helpers 2>/dev/null) == 'install ok installed' ]] ||
      trap 'dpkg --purge iidcc dcc-helpers >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    autopkgtest "$deb" "$iidcc_deb" "$tree" -- null >"$work/autopkgtest.log" 2>&1 ||
      fail "autopkgtest: $(tail -60 "$work/autopkgtest.log")"
    grep -q '^smoke  *PASS' "$work/autopkgtest.log" ||
      fail "smoke test did not pass: $(tail -60 "$work/autopkgtest.log")"
    ;;
  *) fail "unknown check $what" ;;
esac
echo "ok: $what"
