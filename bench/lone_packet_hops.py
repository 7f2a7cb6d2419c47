#!/usr/bin/env python3
"""Where a lone packet's round trip goes, hop by hop.

Reads `perf script -F comm,pid,tid,cpu,time,event,trace` output of a trace
taken with the events sched:sched_waking, sched:sched_switch,
raw_syscalls:sys_enter and raw_syscalls:sys_exit on the cores that ran
`ping` through a userspace tunnel (lone_packet_hops.sh takes one), and prints,
for each link (the tunnel, or the floor's nulltun when its threads took part),
the four userspace hops of an echo's round trip:
  1. the first end's interface to its socket (the request),
  2. the second end's socket to its interface,
  3. the second end's interface to its socket (the reply),
  4. the first end's socket to its interface.
A hop starts where a thread's read of a packet (read, readv, recvmsg,
recvmmsg) returns and ends with that thread's next write or send. Per hop:
  - how often the thread that starts it had to be woken on a core other than
    its waker's, and the time from its wake to its run (0 when the thread that
    ended the hop before carries on);
  - the time from the read's return to the send's call, on the core (time
    the thread spent preempted is left out);
  - the send or write call itself, on the core (the receiving end's softirq
    runs inside it, and so does the wake of the next hop's thread).
Plus the round trip (ping's send to its receive) and the system calls of the
data path per ping. Medians, with means where a tail matters.

Which threads are the data path: every thread but ping's and a process's main
thread (the benchmark's main thread reads ping's output; nulltun's waits for
its two threads).
"""
import re
import statistics
import sys
from collections import Counter, defaultdict

LINE = re.compile(
    r'^\s*(?P<comm>\S.*?)\s+(?P<pid>-?\d+)/(?P<tid>\d+)\s+\[(?P<cpu>\d+)\]\s+'
    r'(?P<time>[\d.]+):\s+(?P<event>\S+):\s*(?P<rest>.*)$')
READS = {0: 'read', 19: 'readv', 45: 'recvfrom', 47: 'recvmsg', 299: 'recvmmsg'}
SENDS = {1: 'write', 20: 'writev', 44: 'sendto', 46: 'sendmsg', 307: 'sendmmsg'}
NAMES = {**READS, **SENDS, 7: 'poll', 202: 'futex', 232: 'epoll_wait', 271: 'ppoll'}
MAX_RTT_US = 3000  # a round trip longer than this crossed a handshake or a stall


def parse(path):
    rows = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            rows.append((float(m['time']) * 1e6, m['comm'], int(m['pid']), int(m['tid']),
                         int(m['cpu']), m['event'], m['rest']))
    return rows


def pings(rows):
    """(first, last) row of each echo: ping's sendto to its recvmsg's return."""
    out, start = [], None
    for i, (t, comm, pid, tid, cpu, event, rest) in enumerate(rows):
        if comm != 'ping':
            continue
        if event == 'raw_syscalls:sys_enter' and rest.startswith('NR 44 '):
            start = i
        elif (event == 'raw_syscalls:sys_exit' and rest.startswith('NR 47 = ')
              and not rest.startswith('NR 47 = -') and start is not None):
            out.append((start, i))
            start = None
    return out


def number(rest, key):
    m = re.search(key + r'=(\d+)', rest)
    return int(m.group(1)) if m else None


def data_path(comm, pid, tid):
    """Whether a thread is one of the data path's (see the top)."""
    return comm != 'ping' and pid != tid and tid != 0


def hops_of(segment):
    """The hops of one echo, in order, and the data path's system calls."""
    woken = {}      # tid -> (time, waker's cpu) of its last wake
    ran = {}        # tid -> (wake-to-run, on another core) of its last run
    off_since = {}  # tid -> when it left its core
    hops, calls = [], Counter()
    open_hop = {}   # tid -> its hop waiting for the send
    in_call = {}    # tid -> (hop, entry time) of a send being timed
    for (t, comm, pid, tid, cpu, event, rest) in segment:
        if event == 'sched:sched_waking':
            woken[number(rest, 'pid')] = (t, cpu)
        elif event == 'sched:sched_switch':
            prev, nxt = number(rest, 'prev_pid'), number(rest, 'next_pid')
            off_since[prev] = t
            if nxt in woken:
                t0, waker_cpu = woken.pop(nxt)
                ran[nxt] = (t - t0, waker_cpu != cpu)
            if nxt in off_since:
                off = t - off_since.pop(nxt)
                if nxt in open_hop:
                    open_hop[nxt]['off'] += off
                if nxt in in_call:
                    in_call[nxt][0]['call_off'] += off
        elif not data_path(comm, pid, tid):
            continue
        elif event == 'raw_syscalls:sys_enter':
            nr = int(rest.split()[1])
            calls[NAMES.get(nr, str(nr))] += 1
            hop = open_hop.pop(tid, None)
            if hop is not None and nr in SENDS:
                hop['read_to_send'] = t - hop['read'] - hop['off']
                hop['send_name'] = SENDS[nr]
                hop['call_off'] = 0.0
                in_call[tid] = (hop, t)
            elif hop is not None:
                open_hop[tid] = hop  # a call between (a lock, a look): still on its way
        elif event == 'raw_syscalls:sys_exit':
            parts = rest.split()
            nr, ret = int(parts[1]), int(parts[-1])
            if tid in in_call:
                hop, t0 = in_call.pop(tid)
                hop['send_call'] = t - t0 - hop['call_off']
            if nr in READS and ret > 0:
                wake, other_core = ran.pop(tid, (0.0, False))
                carried_on = bool(hops) and hops[-1]['tid'] == tid
                hop = {'tid': tid, 'comm': comm, 'read': t, 'off': 0.0,
                       'wake': 0.0 if carried_on else wake,
                       'other_core': (not carried_on) and other_core,
                       'same_thread': carried_on}
                hops.append(hop)
                open_hop[tid] = hop
    return [h for h in hops if 'send_call' in h], calls


def median(v):
    return statistics.median(v) if v else float('nan')


def main(path):
    rows = parse(path)
    per_link = defaultdict(lambda: {'rtt': [], 'hops': defaultdict(lambda: defaultdict(list)),
                                    'calls': Counter(), 'skipped': 0})
    for first, last in pings(rows):
        segment = rows[first:last + 1]
        link = 'nulltun' if any(r[1] == 'nulltun' for r in segment) else 'tunnel'
        rtt = segment[-1][0] - segment[0][0]
        hops, calls = hops_of(segment)
        s = per_link[link]
        if rtt > MAX_RTT_US or len(hops) != 4:
            s['skipped'] += 1
            continue
        s['rtt'].append(rtt)
        s['calls'].update(calls)
        for i, h in enumerate(hops):
            d = s['hops'][i + 1]
            d['thread'].append(h['comm'] + (' (same thread)' if h['same_thread'] else ''))
            d['other_core'].append(100.0 if h['other_core'] else 0.0)
            for key in ('wake', 'read_to_send', 'send_call'):
                d[key].append(h[key])
            d['send_name'].append(h['send_name'])
    for link in sorted(per_link):
        s = per_link[link]
        n = len(s['rtt'])
        if n == 0:
            continue
        print(f'== {link}: {n} echoes ({s["skipped"]} left out: longer than {MAX_RTT_US} us '
              f'or not four hops), round trip median {median(s["rtt"]):.0f} us '
              f'(mean {sum(s["rtt"]) / n:.0f})')
        print(f'   {"hop":4s} {"thread":28s} {"other core":>10s} {"wake->run":>16s} '
              f'{"read->send":>16s} {"send call":>22s}')
        total = {'wake': 0.0, 'read_to_send': 0.0, 'send_call': 0.0}
        for i in sorted(s['hops']):
            d = s['hops'][i]
            thread = Counter(d['thread']).most_common(1)[0][0]
            send = Counter(d['send_name']).most_common(1)[0][0]
            cells = []
            for key in ('wake', 'read_to_send', 'send_call'):
                v = d[key]
                total[key] += sum(v) / n
                cells.append(f'{median(v):6.1f} ({sum(v) / n:6.1f})')
            print(f'   {i:<4d} {thread:28s} {sum(d["other_core"]) / n:9.0f}% {cells[0]:>16s} '
                  f'{cells[1]:>16s} {send:>8s} {cells[2]:>13s}')
        print(f'   sum of means: wake->run {total["wake"]:.0f}, read->send '
              f'{total["read_to_send"]:.0f}, send calls {total["send_call"]:.0f} us')
        print('   data-path system calls per echo: ' + ', '.join(
            f'{name} {count / n:.1f}' for name, count in s['calls'].most_common()
            if count / n >= 0.05))
    print('(us; median (mean); wake->run 0: the thread of the hop before carried on)')


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit('usage: lone_packet_hops.py PERF_SCRIPT_OUTPUT')
    main(sys.argv[1])
