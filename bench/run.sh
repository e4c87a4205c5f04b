#!/usr/bin/env bash
# The benchmark: installs what it needs when run as root (the path sections need root for the
# network namespaces and are skipped otherwise), runs every section, writes docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
sections=(loopback sendahead instructions syscalls lagclock scale)
if [ "$(id -u)" -eq 0 ]; then
  need=()
  for p in cmake g++ python3 strace valgrind vde2 iproute2 iputils-ping gnuplot-nox; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == 'install ok installed' ]] || need+=("$p")
  done
  if ((${#need[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
  sections+=(path longpath floors impaired)
else
  echo "not root: the simulated-path section (network namespaces) is skipped" >&2
fi
python3 bench/bench.py --rounds "${DCC_BENCH_ROUNDS:-5}" --size "${DCC_BENCH_MIB:-256}" "${sections[@]}"
python3 bench/report.py
cp build/bench-results/results.json docs/performance-results.json
