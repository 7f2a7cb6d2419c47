// The tunnel's timer step on the WireGuard schedule (constants from the
// protocol paper, section 6), the two clearing operations and the statistics.
// All times are the tunnel timers: milliseconds since the tunnel was created.

#include <algorithm>

#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::noise {

namespace {

constexpr uint64_t kRejectAfterTime = 180'000;
constexpr uint64_t kRekeyAttemptTime = 90'000;
// Taken from Tunn::kRekeyTimeout, so that the millisecond sums below and the direct comparison
// with time_sent use one value.
constexpr auto kRekeyTimeoutMs = static_cast<uint64_t>(
    std::chrono::duration_cast<common::Millis>(Tunn::kRekeyTimeout).count());
constexpr uint64_t kRekeyAfterTime = 120'000;
constexpr uint64_t kKeepaliveTimeout = 10'000;
constexpr uint64_t kCookieLifetime = 120'000;

// now - then, 0 when `then` is later.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

TunnResult Tunn::update_timers(common::RwLock<Tunn>& tunnel, std::span<uint8_t> dst,
                               std::string_view endpoint) {
  auto guard = tunnel.write();
  return guard->timer_step(dst, endpoint);
}

// Runs in a fixed order: stamp the time, drop stale packets and old sessions, decide under the
// handshake lock, then act after releasing it. One step yields one result; expiry goes before a
// handshake, and a handshake before a keepalive.
TunnResult Tunn::timer_step(std::span<uint8_t> dst, std::string_view endpoint) {
  if (should_reset_rate_limiter_.load()) rate_limiter_->reset_count();
  const uint64_t now = elapsed_ms();
  // set_timer copies this value, so each stamp made until the next step carries the time of this
  // step.
  store_timer(TimerName::TimeCurrent, now);
  drop_stale_queued_packets();

  // Sessions older than REJECT_AFTER_TIME; exactly 180 s is not enough.
  for (size_t i = 0; i < kSessionSlots; ++i) {
    // An empty slot gets past this test too; its timer is then restarted like that of a dropped
    // session. With a timer of 0, the slot is kept at 180'000 and cleared at 180'001.
    if (since(now, session_timer(i)) <= kRejectAfterTime) continue;
    {
      auto slot = sessions_[i]->write();
      if (*slot) {
        common::log::debug(kTimersTarget,
                           "SESSION_EXPIRED(REJECT_AFTER_TIME) session: {}, endpoint: {}",
                           (*slot)->receiving_index(), endpoint);
        slot->reset();
      }
    }
    store_session_timer(i, now);
  }

  const uint64_t session_established = timer(TimerName::TimeSessionEstablished);
  const uint64_t handshake_started = timer(TimerName::TimeLastHandshakeStarted);
  const uint64_t packet_received = timer(TimerName::TimeLastPacketReceived);
  const uint64_t packet_sent = timer(TimerName::TimeLastPacketSent);
  const uint64_t data_received = timer(TimerName::TimeLastDataPacketReceived);
  const uint64_t data_sent = timer(TimerName::TimeLastDataPacketSent);
  const uint64_t cookie_received = timer(TimerName::TimeCookieReceived);
  const uint64_t persistent = persistent_keepalive_.load();

  bool handshake_required = false;
  bool keepalive_required = false;
  bool expire = false;
  {
    // Old sessions and stale packets have been dealt with by now, so a busy handshake lock delays
    // only the decisions below.
    auto locked = handshake_.try_lock();
    if (!locked) return TunnResult::Done{};  // the next step tries again
    Handshake& hs = **locked;
    if (hs.is_expired()) return TunnResult::err(TunnelError::ConnectionExpired);

    // The cookie goes at exactly 120 s, whereas a session must be older than its limit.
    if (hs.cookies.cookie && since(now, cookie_received) >= kCookieLifetime) {
      hs.cookies.cookie.reset();
    }

    // This is 540'000 ms after the last session was established. It is tested before the handshake
    // state, so it also ends an attempt that is still waiting for a response.
    if (since(now, session_established) >= kRejectAfterTime * 3) {
      common::log::debug(kTimersTarget,
                         "{}: CONNECTION_EXPIRED(REJECT_AFTER_TIME * 3), endpoint: {}", name_,
                         endpoint);
      expire = true;
    } else if (const auto* sent = std::get_if<HandshakeInitSentState>(&hs.state)) {
      // Tested before the resend timeout, so that after 90 s the attempt is given up instead of
      // being repeated.
      if (since(now, handshake_started) >= kRekeyAttemptTime) {
        common::log::debug(kTimersTarget,
                           "{}: CONNECTION_EXPIRED(REKEY_ATTEMPT_TIME), endpoint: {}", name_,
                           endpoint);
        // time_sent is a reading of the clock, not tunnel milliseconds, so it is compared with the
        // clock and not with `now`.
        expire = true;
      } else if (clock_->now() - sent->time_sent >= Tunn::kRekeyTimeout) {
        common::log::debug(
            kTimersTarget,
            "{}: HANDSHAKE(REKEY_TIMEOUT) - (no response to handshake received), endpoint: {}",
            name_, endpoint);
        handshake_required = true;
      }
    } else {
      // Only the side that initiated the session renews it by age, which keeps both ends from
      // starting a handshake at the same moment.
      if (is_initiator_.load()) {
        // Stamps are step times: data sent in the same step in which the session was made has an
        // equal stamp and does not count as later.
        if (session_established < data_sent && since(now, session_established) >= kRekeyAfterTime) {
          common::log::debug(kTimersTarget,
                             "{}: HANDSHAKE(REKEY_AFTER_TIME (on send)), endpoint: {}", name_,
                             endpoint);
          handshake_required = true;
        }
        // The limit is 170'000 ms less the rekey timeout, which leaves time to replace a session
        // that is still receiving before it reaches 180 s.
        if (session_established < data_received &&
            since(now, session_established) >=
                kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeoutMs) {
          common::log::debug(kTimersTarget,
                             "{}: HANDSHAKE(REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT "
                             "(on receive)), endpoint: {}",
                             name_, endpoint);
          handshake_required = true;
        }
      }
      // Data went out and nothing has come back since. tick_packet_sent raises the flag and
      // tick_packet_received lowers it; it is tested last, so it stays untouched until both time
      // conditions hold.
      if (packet_received < data_sent &&
          since(now, packet_received) >= kKeepaliveTimeout + kRekeyTimeoutMs &&
          take_want_handshake()) {
        common::log::debug(kTimersTarget, "{}: HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT), endpoint: {}",
                           name_, endpoint);
        handshake_required = true;
      }
      // Skipping this block when a handshake is due also leaves the keepalive flags and timer as
      // they are for a later step.
      if (!handshake_required) {
        // Data came in and nothing has gone out for 10 s, so an empty packet tells the peer that
        // this end is alive.
        if (packet_sent < data_received && since(now, packet_sent) >= kKeepaliveTimeout &&
            take_want_keepalive()) {
          common::log::debug(kTimersTarget, "{}: KEEPALIVE(KEEPALIVE_TIMEOUT), endpoint: {}", name_,
                             endpoint);
          keepalive_required = true;
        }
        if (persistent != 0) {
          // With the flag up, the keepalive goes out at once, and exchange lowers the flag. After
          // that the interval counts, given in seconds: 25 means 25'000 ms since the last
          // persistent keepalive.
          if (first_persistent_keepalive_.exchange(false)) {
            common::log::debug(kTimersTarget,
                               "{}: KEEPALIVE(FIRST_PERSISTENT_KEEPALIVE), endpoint: {}", name_,
                               endpoint);
            set_timer(TimerName::TimePersistentKeepalive);
            keepalive_required = true;
          } else if (since(now, timer(TimerName::TimePersistentKeepalive)) >= persistent * 1000) {
            common::log::debug(kTimersTarget, "{}: KEEPALIVE(PERSISTENT_KEEPALIVE), endpoint: {}",
                               name_, endpoint);
            set_timer(TimerName::TimePersistentKeepalive);
            keepalive_required = true;
          }
        }
      }
    }
    if (expire) {
      // Both states are replaced, so neither the current nor the previous attempt is left for a
      // late response to complete.
      hs.state = HandshakeExpired{};
      hs.previous = HandshakeExpired{};
    }
  }
  // Slots and the queue are cleared without the handshake lock held (it is
  // never held while a slot lock is taken).
  if (expire) {
    clear_all();
    return TunnResult::err(TunnelError::ConnectionExpired);
  }
  if (handshake_required) return send_keyrot_and_handshake(dst, endpoint);
  // A keepalive carries no data, so encapsulate leaves the data timer and tx_bytes alone. Without
  // a usable session it is queued or starts a handshake like any other packet.
  if (keepalive_required) return encapsulate(OutgoingPacket{{}, true, false}, dst);
  return TunnResult::Done{};
}

// The membership message is optional: if it cannot be written, the initiation goes alone. Without
// an initiation the membership message is discarded and the initiation's own result is returned.
TunnResult Tunn::send_keyrot_and_handshake(std::span<uint8_t> dst, std::string_view endpoint) {
  std::array<uint8_t, kMembershipAnonymousSize> membership{};
  const TunnResult keyrot =
      handshake::format_multicast_membership(*this, handshake_method_, membership);
  TunnResult init =
      handshake::format_handshake_initiation(*this, handshake_method_, cpa_kem_, dst, true);
  const auto* written = init.get_if<TunnResult::WriteToNetwork>();
  if (written != nullptr && keyrot.is<TunnResult::WriteToNetwork>()) {
    common::log::debug(kTimersTarget,
                       "{}: update_timers sending keyrot and handshake to endpoint {}", name_,
                       endpoint);
    // Both messages are copied, since the membership array is local and ends with this call. The
    // membership message goes first.
    TunnResult::WritePackets out;
    out.packets.emplace_back(membership.begin(), membership.end());
    out.packets.emplace_back(written->packet.begin(), written->packet.end());
    return out;
  }
  if (written != nullptr) {
    common::log::debug(kTimersTarget, "{}: update_timers sending handshake to {}", name_, endpoint);
    return init;
  }
  common::log::debug(kTimersTarget, "{}: update_timers error {} sending handshake to endpoint {}",
                     name_, init.debug_string(), endpoint);
  return init;
}

// Leaves the handshake state as it is; timer_step marks that expired itself before calling this.
void Tunn::clear_all() {
  clear_all_sessions();
  packet_queue_.lock()->clear();
  reset_timers();
}

// Locks one slot at a time. A session still held by a CurrentRun lives on until that run lets go
// of it.
void Tunn::clear_all_sessions() {
  for (const auto& slot : sessions_) slot->write()->reset();
}

// Returns true only when a key was present and the new one differs from it. A tunnel opened
// without a key does not gain one here.
bool Tunn::replace_pq_private_key(std::shared_ptr<const common::SecretBytes> key) {
  auto hs = handshake_.lock();
  std::shared_ptr<const common::SecretBytes>& own = hs->params.pq_private_key;
  if (!own || !key) return false;
  const std::span<const uint8_t> a = own->span();
  const std::span<const uint8_t> b = key->span();
  // The form with both end iterators compares the lengths too, so keys of different sizes count as
  // different.
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  own = std::move(key);
  return true;
}

void Tunn::mark_handshake_attempt() {
  const int64_t now_ms = std::chrono::duration_cast<common::Millis>(clock_->wall_now()).count();
  // A wall clock before the Unix epoch is stored as 0.
  last_handshake_attempt_ms_.store(now_ms > 0 ? static_cast<uint64_t>(now_ms) : 0);
}

TunnStats Tunn::stats(const common::RwLock<Tunn>& tunnel) {
  auto t = tunnel.read();
  TunnStats out;
  {
    auto slot = t->sessions_[t->current_.load() & 7]->read();
    if (const std::shared_ptr<Session>& session = *slot) {
      // A session made before the tunnel's first timer step was stamped 0
      // (the timers' current time still read 0 then): it is as real as any.
      const uint64_t established = t->timer(TimerName::TimeSessionEstablished);
      // The age is taken on the monotonic timers and subtracted from the wall time: established at
      // 40'000 and now at 100'000 gives a handshake 60 s ago.
      const common::WallTime at =
          t->clock_->wall_now() -
          common::Millis(static_cast<int64_t>(since(t->elapsed_ms(), established)));
      if (at >= common::WallTime::zero()) out.last_handshake = at;
      const Session::WindowStats w = session->window_stats();
      // A zero `next` would divide by zero, so loss keeps its default. With 90 received and next
      // at 100, loss is 0.1.
      if (w.next != 0) {
        out.loss = 1.0F - static_cast<float>(w.receive_count) / static_cast<float>(w.next);
      }
    }
  }
  // The slot's read lock ended with the block above, so it is not held while waiting for the
  // handshake lock.
  out.last_rtt_ms = t->handshake_.lock()->last_rtt_ms;
  out.tx_bytes = t->tx_bytes_.load();
  out.rx_bytes = t->rx_bytes_.load();
  out.persistent_keepalive = t->persistent_keepalive();
  out.time_since_last_received = t->time_since_last_received();
  out.last_handshake_attempt_ms = t->last_handshake_attempt_ms();
  return out;
}

}  // namespace glenwick::noise
