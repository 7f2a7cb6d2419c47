#pragma once
// One transport session: the keys and indices a completed handshake produced,
// the sending counter and the replay window.
//
// Threads: any number of senders (encrypt_packet, lock-free: the counter is a
// fetch-add) and receivers (decrypt_packet; window_ guards the replay window)
// may share one Session. Sessions are shared by reference (std::shared_ptr)
// between a tunnel's slots, a successor tunnel and a ChainedTunnel; a Session
// is never copied, so one counter and one window serve every path and no
// nonce is ever used twice under a key.

#include <atomic>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/secret.h"
#include "common/sync.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/receive_counter_window.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

class Session {
 public:
  // Counter values 0 .. 2^32 - 1 are usable; after that the session refuses to
  // send and a new handshake must replace it.
  static constexpr uint64_t kSendingCounterLimit = uint64_t{1} << 32;

  Session(uint32_t receiving_index, uint32_t sending_index, common::SecretArray<32> receiving_key,
          common::SecretArray<32> sending_key);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes one data datagram ([4] type [4] sending_index [8] counter [n+16]
  // sealed payload) into dst and returns it. dst must hold plaintext + 32 bytes;
  // a smaller one is a programming error that stops the process. A session
  // whose counter space is used up gives InvalidCounter and sends nothing.
  [[nodiscard]] common::Result<std::span<uint8_t>, TunnelError> encrypt_packet(
      std::span<const uint8_t> plaintext, std::span<uint8_t> dst, uint32_t message_type);

  // Opens a parsed data packet into dst (which must hold the ciphertext with
  // its tag; smaller is a programming error) and records its counter. Errors:
  // WrongIndex (another session's packet), InvalidCounter (replayed or too
  // old), InvalidAeadTag (dst is then zeroed). No error changes the window.
  [[nodiscard]] common::Result<std::span<uint8_t>, TunnelError> decrypt_packet(
      const DataPacket& packet, std::span<uint8_t> dst);

  // encrypt_packet in two halves, for a burst sealed by several threads:
  // the next counter, taken by one thread in the order the packets go out
  // (InvalidCounter once the space is used up, as encrypt_packet), then the
  // seal with it, which any thread may run. dst as encrypt_packet's.
  [[nodiscard]] common::Result<uint64_t, TunnelError> take_sending_counter();
  // take_sending_counter for `count` packets that leave one after another
  // (a run of one peer's packets) in one step: the first of `count`
  // consecutive counters. InvalidCounter when they would pass the limit; the
  // session is used up then, and none of them is ever used.
  [[nodiscard]] common::Result<uint64_t, TunnelError> take_sending_counters(uint32_t count);
  std::span<uint8_t> seal_with_counter(uint64_t counter, std::span<const uint8_t> plaintext,
                                       std::span<uint8_t> dst, uint32_t message_type) const;

  // decrypt_packet without recording the counter: a burst is opened by
  // several threads, then its counters are recorded (mark_received) one by
  // one in the order the datagrams came, so the window ends as after
  // decrypt_packet on each in turn. Errors as decrypt_packet's.
  [[nodiscard]] common::Result<std::span<uint8_t>, TunnelError> open_packet(
      const DataPacket& packet, std::span<uint8_t> dst) const;

  // Records a counter received on this session by a path that opened the
  // packet itself (the device's protocol-data path, the parallel receive
  // path). InvalidCounter for a replay or a counter below the window.
  [[nodiscard]] common::Result<void, TunnelError> mark_received(uint64_t counter);

  [[nodiscard]] uint32_t receiving_index() const { return receiving_index_; }
  [[nodiscard]] uint32_t sending_index() const { return sending_index_; }

  // The next counter value a send would use (may exceed the limit once used up).
  [[nodiscard]] uint64_t next_sending_counter() const { return sending_counter_.load(); }

  struct WindowStats {
    uint64_t next = 0;
    uint64_t receive_count = 0;
  };
  [[nodiscard]] WindowStats window_stats() const;
  // Packets for this session whose tag did not verify (forged or damaged):
  // each cost an AEAD open. Counted on that failure only.
  [[nodiscard]] uint64_t failed_opens() const { return failed_opens_.load(); }

 private:
  friend struct SessionTestAccess;

  const uint32_t receiving_index_;
  const uint32_t sending_index_;
  const common::SecretArray<32> receiving_key_;
  const common::SecretArray<32> sending_key_;
  // 64 bits wide so that running past 2^32 is seen instead of wrapping to 0.
  std::atomic<uint64_t> sending_counter_{0};
  mutable common::Mutex<ReceiveCounterWindow> window_;
  mutable std::atomic<uint64_t> failed_opens_{0};
};

}  // namespace glenwick::noise
