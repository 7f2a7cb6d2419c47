/*
 * Seals and opens the data packets of one session, with a separate key and index for each
 * direction. Sending takes a counter from an atomic and uses it as the nonce. Receiving checks the
 * index and the replay window, opens the packet, and only then marks the counter, so a packet that
 * fails authentication cannot move the window. open_packet followed by mark_received splits
 * decrypt_packet into two steps.
 */
#include "pq_glenwick/src/noise/session.h"

#include <cstdlib>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"

namespace glenwick::noise {

namespace {

// The log is flushed first because abort does not run normal shutdown.
[[noreturn]] void buffer_too_small() {
  common::log::error("glenwick::noise", "The destination buffer is too small");
  common::log::flush();
  std::abort();
}

}  // namespace

Session::Session(uint32_t receiving_index, uint32_t sending_index,
                 common::SecretArray<32> receiving_key, common::SecretArray<32> sending_key)
    : receiving_index_(receiving_index),
      sending_index_(sending_index),
      receiving_key_(std::move(receiving_key)),
      sending_key_(std::move(sending_key)) {}

common::Result<std::span<uint8_t>, TunnelError> Session::encrypt_packet(
    std::span<const uint8_t> plaintext, std::span<uint8_t> dst, uint32_t message_type) {
  if (dst.size() < plaintext.size() + kDataOverhead) buffer_too_small();
  auto counter = take_sending_counter();
  if (!counter) return common::fail(counter.error());
  return seal_with_counter(*counter, plaintext, dst, message_type);
}

common::Result<uint64_t, TunnelError> Session::take_sending_counter() {
  return take_sending_counters(1);
}

common::Result<uint64_t, TunnelError> Session::take_sending_counters(uint32_t count) {
  // Reserves the block first to first + count - 1: from 100, a request for 8 gets 100 to 107 and
  // the next caller starts at 108. Relaxed order is enough, since only uniqueness matters. A
  // refused request does not give its counters back.
  const uint64_t first = sending_counter_.fetch_add(count, std::memory_order_relaxed);
  if (first + count > kSendingCounterLimit) return common::fail(TunnelError::InvalidCounter);
  return first;
}

std::span<uint8_t> Session::seal_with_counter(uint64_t counter, std::span<const uint8_t> plaintext,
                                              std::span<uint8_t> dst,
                                              uint32_t message_type) const {
  // Repeated here because a caller may bring a counter from take_sending_counters without going
  // through encrypt_packet. Such a caller must use each counter for one packet only, as it is the
  // nonce under sending_key_.
  if (dst.size() < plaintext.size() + kDataOverhead) buffer_too_small();
  common::store_u32_le(dst.data(), message_type);
  common::store_u32_le(dst.data() + 4, sending_index_);
  common::store_u64_le(dst.data() + 8, counter);
  const size_t sealed = crypto::aead_chacha20_seal(dst.subspan(kDataHeaderSize),
                                                   sending_key_.span(), counter, plaintext, {});
  return dst.first(kDataHeaderSize + sealed);
}

common::Result<std::span<uint8_t>, TunnelError> Session::decrypt_packet(const DataPacket& packet,
                                                                        std::span<uint8_t> dst) {
  auto opened = open_packet(packet, dst);
  if (!opened) return opened;
  // Another thread may have marked the same counter since open_packet looked, so mark decides. If
  // it refuses, dst already holds plaintext that must not be used.
  if (auto marked = window_.lock()->mark(packet.counter); !marked) {
    return common::fail(marked.error());
  }
  return *opened;
}

common::Result<std::span<uint8_t>, TunnelError> Session::open_packet(const DataPacket& packet,
                                                                     std::span<uint8_t> dst) const {
  const auto ciphertext = packet.encrypted_encapsulated_packet;
  // dst must have room for the whole ciphertext, including its tag, not just for the plaintext.
  if (ciphertext.size() > dst.size()) buffer_too_small();
  if (packet.receiver_idx != receiving_index_) return common::fail(TunnelError::WrongIndex);
  // The lock is released before the decryption starts, so threads can open packets in parallel;
  // the answer is therefore provisional until the counter is marked.
  if (!window_.lock()->will_accept(packet.counter))
    return common::fail(TunnelError::InvalidCounter);
  auto opened =
      crypto::aead_chacha20_open(dst, receiving_key_.span(), packet.counter, ciphertext, {});
  if (!opened) {
    // Counts failed authentication only; a wrong index or a refused counter returns earlier.
    failed_opens_.fetch_add(1, std::memory_order_relaxed);
    return common::fail(TunnelError::InvalidAeadTag);
  }
  return *opened;
}

common::Result<void, TunnelError> Session::mark_received(uint64_t counter) {
  return window_.lock()->mark(counter);
}

Session::WindowStats Session::window_stats() const {
  // One guard covers both reads, so the two values belong to the same moment.
  auto w = window_.lock();
  return WindowStats{w->next(), w->receive_count()};
}

}  // namespace glenwick::noise
