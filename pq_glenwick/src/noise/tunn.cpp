/*
 * Builds a tunnel from its configuration and carries outgoing packets through it. A packet is
 * encrypted with the current session; without a usable one it goes out on the chained old tunnel's
 * session, or waits in a bounded queue while a handshake initiation is written. New sessions enter
 * through install_session, which picks the slot from the low three bits of the index and stamps
 * the timers that the timer step judges. The const sending paths give up without a result when the
 * session cannot be used, and the caller then turns to encapsulate under the exclusive tunnel
 * lock.
 */
#include "pq_glenwick/src/noise/tunn.h"

#include <algorithm>

#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/pq_handshake.h"

namespace glenwick::noise {

namespace {

constexpr size_t kMembershipSize = 212;

uint32_t message_type(const OutgoingPacket& packet) {
  return packet.is_protocol_data ? kProtocolDataType : kDataType;
}

size_t timer_slot(TimerName t) { return static_cast<size_t>(t); }

}  // namespace

// Each slot pointer is set here, because the other methods dereference the slots without a check.
// Only the session inside a slot starts out null.
SessionSlots new_session_slots() {
  SessionSlots slots;
  for (auto& s : slots) s = std::make_shared<SessionSlot>();
  return slots;
}

// Fails without a static key, a certificate or a rate limiter. An unusable peer static key or
// post-quantum key is only logged, and the tunnel is still made.
common::Result<std::shared_ptr<common::RwLock<Tunn>>> Tunn::open(TunnConfig config,
                                                                 const common::Clock& clock,
                                                                 common::RandomSource& random) {
  // Must come first, as the public key is read through this pointer just below and then goes into
  // the rate limiter.
  if (!config.static_private) return common::fail("Static key not set");
  NoiseParams params;
  params.static_public = config.static_private->public_key();
  if (!config.certificate) return common::fail("Cert not set");
  auto rate_limiter = RateLimiter::create(config.device_name, config.certificate,
                                          params.static_public, kTunnelRateLimit, clock, random);
  if (!rate_limiter) return common::fail("Rate limiter not set");
  common::log::debug(kHandshakeTarget, "generating noiseparams, keyfile is {}",
                     config.peer_pq_key_file ? fmt::format("Some(\"{}\")", *config.peer_pq_key_file)
                                             : std::string("None"));

  // The post-quantum algorithms must exist before any handshake can need
  // them; a missing one ends the process here, at the first tunnel.
  (void)pq::kem_records();
  // A McEliece secret key of another length cannot decapsulate: keep none, so
  // that post-quantum handshakes fail per packet instead of reaching the KEM.
  if (config.pq_private_key && !handshake::is_valid_pq_private_key(config.pq_private_key->span())) {
    common::log::error(kHandshakeTarget, "{} pq private key is {} bytes, not {}; ignoring it",
                       config.device_name, config.pq_private_key->size(),
                       pq::kMcElieceSecretKeyBytes);
    config.pq_private_key = nullptr;
  }

  // On failure static_shared_secret keeps its default value.
  if (auto shared = config.static_private->diffie_hellman(config.peer_static_public)) {
    params.static_shared_secret = std::move(*shared);
  } else {
    common::log::error(kNoiseTarget, "{} peer static key is unusable: {}", config.device_name,
                       shared.error().message);
  }
  // The peer's certificate key takes precedence; its static key serves only when the configuration
  // has no certificate key.
  params.mac1_send_key = derive_label_key("mac1----", config.peer_cert_public_key
                                                          ? config.peer_cert_public_key->as_bytes()
                                                          : config.peer_static_public.as_bytes());
  params.static_private = config.static_private;
  params.peer_static_public = config.peer_static_public;
  params.preshared_key = std::move(config.preshared_key);
  params.certificate = config.certificate;
  params.peer_cert_public_key = config.peer_cert_public_key;
  params.pq_private_key = config.pq_private_key;
  params.peer_pq_key_file = config.peer_pq_key_file;
  if (config.peer_pq_key_file) {
    // A key object handed in is used only if it was made for this same path. Otherwise a new one
    // is made, on the shared cache if there is one and else on a cache of its own. Without a key
    // file, a handed-in object is ignored.
    params.peer_pq_key = config.peer_pq_key && config.peer_pq_key->path() == *config.peer_pq_key_file
                             ? std::move(config.peer_pq_key)
                             : std::make_shared<PeerPqKey>(
                                   *config.peer_pq_key_file,
                                   config.pq_key_cache ? config.pq_key_cache
                                                       : std::make_shared<PqKeyCache>(1));
  }
  params.peer_protocol_version = config.peer_protocol_version;
  // Copied, not moved: the constructor still moves this name out of config into name_.
  params.device_name = config.device_name;
  params.peer_endpoint_id = config.peer_endpoint_id;

  return std::make_shared<common::RwLock<Tunn>>(std::in_place, Key{}, std::move(config),
                                                std::move(params), std::move(rate_limiter), clock,
                                                random);
}

// Slots given in the configuration are shared, not duplicated, since only their pointers are
// copied. A missing keepalive interval becomes 0, which means off.
Tunn::Tunn(Key, TunnConfig&& config, NoiseParams&& params,
           std::shared_ptr<RateLimiter> rate_limiter, const common::Clock& clock,
           common::RandomSource& random)
    : clock_(&clock),
      random_(&random),
      name_(std::move(config.device_name)),
      time_started_(clock.now()),
      persistent_keepalive_(config.persistent_keepalive.value_or(0)),
      sessions_(config.sessions ? *config.sessions : new_session_slots()),
      handshake_(std::in_place, std::move(params), config.index, clock),
      rate_limiter_(std::move(rate_limiter)),
      queue_full_lines_(clock, 1, kQueueFullLogWindow, 1),
      chained_(std::move(config.chained)),
      handshake_method_(config.handshake_method),
      cpa_kem_(config.cpa_kem) {}

// Takes a snapshot of the old tunnel for use until the new one has a session.
std::shared_ptr<const ChainedTunnel> Tunn::new_chained(
    const Tunn& old, std::optional<handshakecert::PublicKey> peer_public_key) {
  auto chained = std::make_shared<ChainedTunnel>();
  chained->name = old.name_;
  chained->current = old.current_.load();
  chained->peer_public_key = peer_public_key;
  for (size_t i = 0; i < kSessionSlots; ++i) {
    // The slot is new but points to the same Session object. Clearing or replacing the old
    // tunnel's slot therefore does not empty the snapshot, while both tunnels keep drawing send
    // counters from one session and do not repeat them.
    chained->sessions[i] = std::make_shared<SessionSlot>(*old.sessions_[i]->read());
  }
  return chained;
}

// ---------------------------------------------------------------- timers

uint64_t Tunn::elapsed_ms() const {
  const common::Nanos elapsed = clock_->now() - time_started_;
  // A clock reading before the start gives 0 instead of wrapping to a huge unsigned value.
  if (elapsed < common::Nanos::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<common::Millis>(elapsed).count());
}

uint64_t Tunn::timer(TimerName t) const { return timers_[timer_slot(t)].load(); }

// Uses the time of the last timer step, not the present, so stamping a packet reads no clock and
// may lag by up to one step interval.
void Tunn::set_timer(TimerName t) const { store_timer(t, timer(TimerName::TimeCurrent)); }

void Tunn::store_timer(TimerName t, uint64_t ms) const { timers_[timer_slot(t)].store(ms); }

uint64_t Tunn::session_timer(size_t slot) const {
  // Reduced to the slot count, so that any index stays within the array.
  return session_timers_[slot % kSessionSlots].load();
}

void Tunn::set_session_timer(size_t slot) {
  store_session_timer(slot, timer(TimerName::TimeCurrent));
}

void Tunn::store_session_timer(size_t slot, uint64_t ms) {
  session_timers_[slot % kSessionSlots].store(ms);
}

// Moves the tunnel timers, TimeCurrent included, to the present. The timers of the session slots
// are left alone.
void Tunn::reset_timers() {
  for (auto& t : timers_) t.store(elapsed_ms());
  want_handshake_.store(false);
  want_keepalive_.store(false);
}

// Having sent something, this end now waits for an answer, so a handshake may fall due, while a
// passive keepalive is no longer owed. tick_packet_received sets the two flags the other way
// round.
void Tunn::tick_packet_sent() const {
  want_handshake_.store(true);
  want_keepalive_.store(false);
  set_timer(TimerName::TimeLastPacketSent);
}

void Tunn::tick_packet_received() const {
  want_keepalive_.store(true);
  want_handshake_.store(false);
  set_timer(TimerName::TimeLastPacketReceived);
}

// ---------------------------------------------------------------- accessors

const std::shared_ptr<SessionSlot>& Tunn::session(size_t i) const {
  return sessions_[i % kSessionSlots];
}

std::shared_ptr<Session> Tunn::current_session() const {
  // The copy is made under the slot's lock and keeps the session alive even if the slot is
  // replaced afterwards. It is null when the slot is empty.
  return *session(current_session_index() & 7)->read();
}

std::optional<uint16_t> Tunn::persistent_keepalive() const {
  const uint32_t interval = persistent_keepalive_.load();
  if (interval == 0) return std::nullopt;
  return static_cast<uint16_t>(interval);
}

common::Millis Tunn::time_since_last_received() const {
  const uint64_t now = elapsed_ms();
  const uint64_t last = timer(TimerName::TimeLastPacketReceived);
  return common::Millis(static_cast<int64_t>(now > last ? now - last : 0));
}

// ---------------------------------------------------------------- sessions

bool Tunn::would_become_current(uint32_t index) const {
  const uint32_t current = current_.load();
  if (index == current) return false;
  const bool current_empty = !*sessions_[current & 7]->read();
  // An empty current slot yields to any other index. Otherwise the new slot must be stamped no
  // earlier than the current one; a tie is enough, because sessions made within one timer step get
  // the same stamp. Indexes 9 and 17 share slot 1, so there the timer is compared with itself and
  // the switch goes through.
  return current_empty || session_timer(index & 7) >= session_timer(current & 7);
}

void Tunn::set_current_session(uint32_t index) {
  if (!would_become_current(index)) return;
  current_.store(index);
  common::log::debug(kNoiseTarget, "{} New session (session {})", name_, index);
}

// Stores the session before any switch of current_, so that a sender following the new index finds
// the new session in its slot. Index 0x1234, for example, goes to slot 4.
void Tunn::install_session(std::shared_ptr<Session> session, bool initiator) {
  const uint32_t index = session->receiving_index();
  const size_t slot = index & 7;
  {
    auto guard = sessions_[slot]->write();
    *guard = std::move(session);  // the slot's former session is dropped here
  }
  // Both ends have just received a handshake message, but only the responder has also sent one.
  // Keep this order: for the responder the second call must win, leaving the handshake flag up and
  // the keepalive flag down.
  tick_packet_received();
  if (!initiator) tick_packet_sent();
  *status_.write() = 1;
  set_timer(TimerName::TimeSessionEstablished);
  // Must precede set_current_session, which compares this stamp with that of the current session.
  set_session_timer(slot);
  is_initiator_.store(initiator);
  // The responder's session is stored but not yet used for sending: in WireGuard the responder
  // waits for a first packet from the initiator, which proves that it holds the keys.
  if (initiator) set_current_session(index);
}

// A null limiter keeps the present one, but the flag is set in either case. The flag decides
// whether timer_step resets the limiter's count.
void Tunn::use_rate_limiter(std::shared_ptr<RateLimiter> limiter, bool reset) {
  if (limiter) rate_limiter_ = std::move(limiter);
  should_reset_rate_limiter_.store(reset);
}

// ---------------------------------------------------------------- queue

void Tunn::queue_packet(const OutgoingPacket& packet) {
  auto queue = packet_queue_.lock();
  // When the queue is full, the new packet is dropped and the older ones stay. The error line is
  // throttled, so a flood of packets does not flood the log.
  if (queue->size() >= kMaxQueuedPackets) {
    common::log::throttled(queue_full_lines_, common::log::Level::Error, kNoiseTarget,
                           "{} | Queue full, drop packet", name_);
    return;
  }
  // The bytes are copied, so the caller's buffer is free again on return. A packet that already
  // has a queue time keeps it, and putting it back does not extend its life.
  queue->push_back(QueuedPacket{std::vector<uint8_t>(packet.data.begin(), packet.data.end()),
                                packet.counts_as_data, packet.is_protocol_data,
                                packet.queued_at.value_or(clock_->now())});
}

void Tunn::drop_stale_queued_packets() {
  const common::MonoTime now = clock_->now();
  size_t dropped = 0;
  {
    auto queue = packet_queue_.lock();
    // Put back packets keep their age, so the oldest need not be in front.
    dropped = std::erase_if(*queue, [now](const QueuedPacket& p) {
      // A packet exactly as old as the lifetime is kept.
      return now - p.queued_at > kQueuedPacketLifetime;
    });
  }
  if (dropped != 0) {
    common::log::debug(kNoiseTarget, "{} | Dropped {} queued packets older than {} s", name_,
                       dropped, kQueuedPacketLifetime.count());
  }
}

std::optional<QueuedPacket> Tunn::dequeue_packet() {
  auto queue = packet_queue_.lock();
  if (queue->empty()) return std::nullopt;
  QueuedPacket front = std::move(queue->front());
  queue->pop_front();
  return front;
}

size_t Tunn::queued_packet_count() { return packet_queue_.lock()->size(); }

// ---------------------------------------------------------------- encapsulate

TunnResult Tunn::encapsulate_locked(common::RwLock<Tunn>& tunnel, const OutgoingPacket& packet,
                                    std::span<uint8_t> dst) {
  // The exclusive lock is held for the whole call, as encapsulate may start a handshake.
  auto guard = tunnel.write();
  return guard->encapsulate(packet, dst);
}

// An empty result means that there is no session or that its counters are used up. Nothing has
// been stamped, counted or queued then, so the caller can pass the same packet to encapsulate.
std::optional<TunnResult> Tunn::encapsulate_current(const OutgoingPacket& packet,
                                                    std::span<uint8_t> dst) const {
  const uint32_t current = current_.load();
  auto slot = sessions_[current & 7]->read();
  const std::shared_ptr<Session>& session = *slot;
  if (!session) return std::nullopt;
  common::log::trace(kNoiseTarget, "{} encapsulate - using current session {}, data_length={}",
                     name_, current, packet.counts_as_data ? packet.data.size() : 0);
  auto sent = session->encrypt_packet(packet.data, dst, message_type(packet));
  // Used up: encapsulate, under the exclusive lock, starts the handshake.
  if (!sent) return std::nullopt;
  tick_packet_sent();
  // Keepalives and packets that do not count as data stamp only the general send timer, so they do
  // not trigger a rekey.
  if (packet.counts_as_data && !packet.data.empty()) {
    set_timer(TimerName::TimeLastDataPacketSent);
    tx_bytes_.fetch_add(static_cast<uint32_t>(packet.data.size()));
  }
  return TunnResult::write_to_network(*sent);
}

// Reserves counters for a run of packets in one step, so that they can be encrypted later without
// the slot's lock. Timers and bytes are charged here, at the claim, and not when the packets are
// encrypted.
std::optional<Tunn::CurrentRun> Tunn::claim_current_run(uint32_t count, uint64_t bytes) const {
  const uint32_t current = current_.load();
  // The pointer is copied out of the slot, and the run keeps the session alive even if the slot is
  // cleared meanwhile.
  std::shared_ptr<Session> session = *sessions_[current & 7]->read();
  if (!session) return std::nullopt;
  common::log::trace(kNoiseTarget, "{} encapsulate - using current session {}, packets={} data_length={}",
                     name_, current, count, bytes);
  // The run gets consecutive counters from the one returned: a count of 4 starting at 100 covers
  // 100 to 103.
  auto first = session->take_sending_counters(count);
  // Used up: encapsulate, under the exclusive lock, starts the handshake.
  if (!first) return std::nullopt;
  tick_packet_sent();
  if (bytes != 0) {
    set_timer(TimerName::TimeLastDataPacketSent);
    tx_bytes_.fetch_add(static_cast<uint32_t>(bytes));
  }
  return CurrentRun{std::move(session), *first, kDataType};
}

TunnResult Tunn::encapsulate(const OutgoingPacket& packet, std::span<uint8_t> dst) {
  const uint32_t current = current_.load();
  {
    // The enclosing block ends this read lock before the code below can start a handshake.
    auto slot = sessions_[current & 7]->read();
    if (const std::shared_ptr<Session>& session = *slot) {
      common::log::trace(kNoiseTarget, "{} encapsulate - using current session {}, data_length={}",
                         name_, current, packet.counts_as_data ? packet.data.size() : 0);
      auto sent = session->encrypt_packet(packet.data, dst, message_type(packet));
      if (sent) {
        tick_packet_sent();
        if (packet.counts_as_data && !packet.data.empty()) {
          set_timer(TimerName::TimeLastDataPacketSent);
          tx_bytes_.fetch_add(static_cast<uint32_t>(packet.data.size()));
        }
        return TunnResult::write_to_network(*sent);
      }
      // Its counter space is used up: carry on as without a session, which
      // starts a new handshake.
      common::log::debug(kNoiseTarget, "{} encapsulate - session {} used up its counters", name_,
                         session->receiving_index());
    }
  }
  common::log::debug(kNoiseTarget, "{} encapsulate - no active session, checking old tunnel status",
                     name_);
  if (!chained_) {
    common::log::debug(kNoiseTarget,
                       "{} encapsulate - no sessions active, queue packet and defer send until "
                       "after handshake",
                       name_);
    return queue_and_handshake(packet, dst);
  }
  return encapsulate_with_chained(packet, dst);
}

// Uses the old session to keep traffic flowing while the new tunnel has none. Such packets leave
// this tunnel's own timers and tx_bytes unchanged. The old slot's read lock is held to the end,
// which keeps the reference to its session valid.
TunnResult Tunn::encapsulate_with_chained(const OutgoingPacket& packet, std::span<uint8_t> dst) {
  auto old_slot = chained_->sessions[chained_->current & 7]->read();
  const std::shared_ptr<Session>& old = *old_slot;
  if (!old) {
    common::log::debug(kNoiseTarget,
                       "{} encapsulate - no active session in old tunnel, queue packet and defer "
                       "send until after handshake",
                       name_);
    return queue_and_handshake(packet, dst);
  }
  common::log::debug(kNoiseTarget, "{} encapsulate - old tunnel session active, new one not yet",
                     name_);
  // The guard is a temporary that ends with this statement, so the handshake lock is free again
  // when an initiation is written below.
  const bool in_progress = handshake_.lock()->log_in_progress();
  if (in_progress) {
    common::log::debug(kNoiseTarget,
                       "{} encapsulate - handshake is still in progress, using old tunnel", name_);
    auto sent = old->encrypt_packet(packet.data, dst, message_type(packet));
    if (sent) return TunnResult::write_to_network(*sent);
    queue_packet(packet);  // the old session is used up too: wait for the handshake
    return TunnResult::Done{};
  }

  common::log::debug(kNoiseTarget,
                     "{} encapsulate - handshake not yet in progress, starting handshake and "
                     "queueing packet",
                     name_);
  InitiationWrites writes = write_membership_and_initiation(dst);
  const auto* init = writes.initiation.get_if<TunnResult::WriteToNetwork>();
  // No initiation was written, so the packet waits in the queue and the caller gets the reason as
  // it stands.
  if (init == nullptr) {
    queue_packet(packet);
    return std::move(writes.initiation);
  }
  // The initiation already occupies dst, so the data packet needs a buffer of its own, with room
  // for the overhead.
  std::vector<uint8_t> data_packet(packet.data.size() + kDataOverhead);
  auto sent = old->encrypt_packet(packet.data, data_packet, message_type(packet));
  TunnResult::WritePackets out;
  if (sent) {
    out.packets.push_back(std::move(data_packet));
  } else {
    queue_packet(packet);
  }
  if (!writes.membership.empty()) out.packets.push_back(std::move(writes.membership));
  out.packets.emplace_back(init->packet.begin(), init->packet.end());
  // Just the initiation is left when the data packet was queued and there is no membership
  // message. It is already in dst, so the plain result is enough.
  if (out.packets.size() == 1) return std::move(writes.initiation);
  return out;
}

TunnResult Tunn::queue_and_handshake(const OutgoingPacket& packet, std::span<uint8_t> dst) {
  // Queued before the handshake is tried, so the packet is kept whatever comes of the initiation.
  queue_packet(packet);
  InitiationWrites writes = write_membership_and_initiation(dst);
  const auto* init = writes.initiation.get_if<TunnResult::WriteToNetwork>();
  if (init == nullptr || writes.membership.empty()) return std::move(writes.initiation);
  TunnResult::WritePackets out;
  out.packets.push_back(std::move(writes.membership));
  out.packets.emplace_back(init->packet.begin(), init->packet.end());
  return out;
}

Tunn::InitiationWrites Tunn::write_membership_and_initiation(std::span<uint8_t> dst) {
  InitiationWrites out;
  // Held across both messages, so that two callers cannot interleave their membership and
  // initiation messages.
  auto guard = initiation_lock_.lock();
  std::array<uint8_t, kMembershipSize> membership{};
  const TunnResult m = handshake::format_multicast_membership(*this, handshake_method_, membership);
  // If the message cannot be written, the vector stays empty, which the callers take as having
  // none to send.
  if (m.is<TunnResult::WriteToNetwork>())
    out.membership.assign(membership.begin(), membership.end());
  out.initiation =
      handshake::format_handshake_initiation(*this, handshake_method_, cpa_kem_, dst, false);
  return out;
}

}  // namespace glenwick::noise
