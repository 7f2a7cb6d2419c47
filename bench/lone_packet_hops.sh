#!/usr/bin/env bash
# The lone packet hop by hop, through the tunnel and through the floor's
# nulltun on the same cores in the same minutes: runs tunnel_iperf_benchmark's
# pings (both links, its three rounds: 40 echoes 50 ms apart each) under perf,
# recording the scheduler's wakes and switches and every system call on the
# measured cores, then prints lone_packet_hops.py's table (per hop: wake to
# run, read to send, the send call; see there).
# perf itself runs on the other cores, so that its own system calls stay out
# of the trace. Trace points cost each event a little time, so the round
# trips come out longer than the benchmark's own; compare the links with each
# other, within one trace.
#
# Usage (root; a Release build; nulltun built from the floor's nulltun.c):
#   bench/lone_packet_hops.sh BENCHMARK NULLTUN OUT_DIR [CORES]
# e.g. bench/lone_packet_hops.sh build/release/pq_glenwick/tunnel_iperf_benchmark \
#        /tmp/nulltun /tmp/hops 4-7
# CORES (default 4-7): where the benchmark, its devices, nulltun and ping run.
# OUT_DIR gets perf.data, script.txt (perf script's text), bench.txt (the
# benchmark's output) and hops.txt (the table, also printed).
set -euo pipefail
if [ "$#" -lt 3 ] || [ "$#" -gt 4 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
benchmark="$(realpath "$1")"
nulltun="$(realpath "$2")"
out="$3"
cores="${4:-4-7}"
mkdir -p "${out}"

# The other cores, for perf: every online core not in CORES.
measured="$(python3 -c '
import sys
cores = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cores.update(range(int(a), int(b or a) + 1))
print(" ".join(map(str, sorted(cores))))' "${cores}")"
others=""
for c in $(seq 0 $(( $(nproc) - 1 ))); do
  case " ${measured} " in *" ${c} "*) ;; *) others="${others:+${others},}${c}" ;; esac
done
if [ -z "${others}" ]; then
  echo "lone_packet_hops.sh: CORES ${cores} leaves no core for perf" >&2
  exit 2
fi

# perf records the measured cores for as long as the benchmark runs.
WENDRAL_BENCH_NULLTUN="${nulltun}" taskset -c "${others}" \
  perf record -q -o "${out}/perf.data" -C "${cores}" \
  -e sched:sched_waking,sched:sched_switch,raw_syscalls:sys_enter,raw_syscalls:sys_exit \
  -- taskset -c "${cores}" "${benchmark}" --benchmark_filter='^ping/(nulltun|tunnel)/' \
  >"${out}/bench.txt" 2>&1
perf script -i "${out}/perf.data" -F comm,pid,tid,cpu,time,event,trace >"${out}/script.txt" \
  2>/dev/null
python3 "${here}/lone_packet_hops.py" "${out}/script.txt" | tee "${out}/hops.txt"
