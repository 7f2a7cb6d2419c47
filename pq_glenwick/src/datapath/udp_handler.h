#pragma once
// The UDP handler threads: one per transport of the device (each direct listen
// socket and, while a TURN relay is in use, the relayed transport), each
// looping over Device::receive_udp until the device handle asks it to stop.
//
// Threads: udp_handler_thread is the body of such a thread; send_protocol_reply
// is called by those threads and by the interface handler, with the device
// lock held shared and the peer lock held (shared suffices).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/peer.h"
#include "pq_glenwick/src/device/tun_socket.h"
#include "pq_glenwick/src/device/udp_socket.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/session.h"

namespace glenwick::device {

// The three buffers one handler thread owns and every pass reuses: the
// received datagram, verification and reassembly scratch, and what the tunnel
// writes (decrypted packets and datagrams it builds).
struct ReceiveBuffers {
  static constexpr uint32_t kSize = 65535;
  std::vector<uint8_t> receive = std::vector<uint8_t>(kSize);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kSize);
  std::vector<uint8_t> out = std::vector<uint8_t>(kSize);
};

// A receive lane's burst (receive_lanes.h, Device::handle_received_burst): the
// datagrams received in a row, end to end in one buffer that never moves
// while the burst is handled, room for their opened payloads, and the data
// packets gathered for the opens.
struct ReceiveBurst {
  static constexpr size_t kMaxDatagrams = 128;
  static constexpr size_t kBytes = kMaxDatagrams * 1500 + ReceiveBuffers::kSize;

  struct Datagram {
    uint32_t offset = 0;
    uint32_t length = 0;
    common::SocketAddress source;
  };
  struct Job {
    SharedPeer peer;
    SharedTunnel tunnel;                     // the peer's tunnel when it was found
    std::shared_ptr<noise::Session> session;  // its current session, if the packet is for it
    noise::DataPacket data;                  // its spans point into `bytes`
    uint32_t datagram = 0;
    std::span<uint8_t> opened;  // in `opened`, once opened
  };

  [[nodiscard]] bool full() const {
    return datagrams.size() >= kMaxDatagrams || used + ReceiveBuffers::kSize > bytes.size();
  }
  // Where the next datagram is received.
  [[nodiscard]] std::span<uint8_t> tail() { return std::span(bytes).subspan(used); }
  void clear() {
    datagrams.clear();
    jobs.clear();
    used = 0;
  }

  std::vector<uint8_t> bytes = std::vector<uint8_t>(kBytes);
  std::vector<uint8_t> opened = std::vector<uint8_t>(kBytes);
  size_t used = 0;
  std::vector<Datagram> datagrams;
  std::vector<Job> jobs;
};

// Body of one UDP handler thread. Waits (100 ms steps) until the device has
// its static key pair, then runs receive passes on `transport` until
// `exit_flag` reads true; the flag is also looked at while waiting for the
// key, so a device that never gets a key can still be dropped. A direct
// transport of a device with offloads is received by a few threads that take
// turns at it (ReceiveLane: this thread and DeviceConfig::lanes - 1 more of
// its own, joined before it returns), any other one datagram at a time
// (Device::receive_udp). As its last step it calls `thread_exited` (the
// device handle's live-thread count), also when the loop ends by an
// exception, which is logged.
void udp_handler_thread(std::shared_ptr<const common::RwLock<Device>> device,
                        std::shared_ptr<UDPSocket> transport, std::shared_ptr<TunSocket> tun,
                        std::shared_ptr<const std::atomic<bool>> exit_flag,
                        const std::function<void()>& thread_exited);

// What every datagram accepted from `peer` at `source` (directly) records:
// the peer is alive, and it was heard from there (its return address). The
// caller holds the device lock and the peer lock shared.
void heard_from(const Device& device, const Peer& peer, const common::SocketAddress& source);

// Answers an in-tunnel request (echo, latency poll, failover check) with a
// 20-byte reply of `reply_type` (3, 5 or 7) sealed as protocol data in the
// peer's current session. A request that came over the network (`came`) is
// answered the way it came: to its source, through our relay when it came
// through it, else from our listen socket of the source's family (dropped
// when there is none). So an answer proves the way its request took in both
// directions: a way that carries one direction only (a path dead the other
// way) gets no answer, where one sent by our own current way would have
// come back by another and passed the dead way as working. Without `came`
// the reply goes to the peer's endpoint (send_to_endpoint). Without a current
// session nothing is sent (debug line "... no session found").
void send_protocol_reply(const Device& device, const Peer& peer,
                         const noise::ProtocolMessageEchoRequest& request, uint32_t reply_type,
                         const std::optional<ArrivalWay>& came);

// The queue flush after a result that sent datagrams to the peer: sends the
// packets that waited in the peer's tunnel for a session, in queue order, one
// at a time, until the queue is empty or a packet cannot go out yet (it stays
// queued, once, and the flush stops). `out` holds 65535 bytes. Takes the
// peer's tunnel slot and the tunnel exclusively around each encapsulation;
// sends with no tunnel lock held.
void flush_queue(const Device& device, const Peer& peer, TunSocket& tun, std::span<uint8_t> out);

}  // namespace glenwick::device
