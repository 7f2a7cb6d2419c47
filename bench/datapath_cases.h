#pragma once
// The data path end to end: two devices in one process, each on a UDP socket
// on 127.0.0.1 with its real receive thread; the benchmark plays a's interface
// handler and sends 1420-byte IP packets to b, whose interface counts them.
// Besides packets per second it splits the process's CPU time per packet
// (getrusage over the timed part, every thread) into
//   kernel  system time: the UDP send and receive, thread wake-ups;
//   crypto  one ChaCha20-Poly1305 seal and one open of 1420 bytes (measured
//           alone, the same functions chacha20poly1305_benchmark calls);
//   rest    the rest of the user time: the tunnel's and the device's own work
//           around the crypto, and whatever user time the host books for
//           system calls and thread wake-ups;
// kernel_udp shows what a bare sendto + recvfrom of the same datagram costs.
// engine_in_memory measures the same send and receive steps on one thread with
// a kernel-free transport (a mailbox), the peer found by the packet's
// destination as the interface handler finds it: its time per packet minus
// the crypto is the engine's own cost, free of how the host accounts system
// time to threads. The summary prints engine / crypto (target: at most 0.5).

#include <benchmark/benchmark.h>

namespace bench {

// One ChaCha20-Poly1305 seal and open of a 1420-byte packet.
void crypto_seal_open(benchmark::State& st);
// A bare sendto + recvfrom of one datagram over loopback.
void kernel_udp(benchmark::State& st);
// Two devices on loopback UDP with their receive threads; counters pps,
// user_ns and system_ns per packet.
void data_path(benchmark::State& st);
// The send and receive steps on one thread over a kernel-free transport.
void engine_in_memory(benchmark::State& st);

}  // namespace bench
