/*
 * Runs authenticated STUN Binding exchanges, keeping per-server state in StunRequestInfo. A first
 * send stores credentials, the in-flight request and a permit for one re-send. handle_reply
 * matches a datagram to that request by source address and transaction id, then either stores the
 * nonce of an error reply or verifies the HMAC and returns the mapped address. After kStaleNonce
 * the caller can re-send with a nonce, which spends the permit, so error replies cannot cause an
 * endless loop of re-sends.
 */
#include "pq_glenwick/src/noise/stunlib.h"

#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise {

namespace {

// A view into b, not a copy: it must not be used after b is destroyed or changed.
std::string_view text_of(const common::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

common::SecretBytes secret_of(std::string_view text) {
  return common::SecretBytes(common::as_bytes(text));
}

// An absent attribute and one with an empty value look the same to the caller. The span borrows
// the attribute's bytes, so the message must outlive it.
std::span<const uint8_t> value_or_empty(const StunAttribute* a) {
  return a != nullptr ? std::span<const uint8_t>(a->value) : std::span<const uint8_t>();
}

}  // namespace

// The operations below reach into StunRequestInfo through this one friend.
struct StunRequestAccess {
  static bool build_and_send(const common::SocketAddress& server, const StunSendFn& send,
                             std::span<const uint8_t> nonce, StunRequestInfo& info,
                             std::string_view username, std::string_view password,
                             bool allow_resend) {
    // Each send, a re-send included, draws a new id. A late reply to an earlier request to the
    // same server then fails the id check in handle_reply.
    StunTransactionId id{};
    info.random_->fill(id);
    auto message = stunlib::build_binding_request(id, username, info.realm_, nonce, password);
    if (!message) {
      common::log::error(kStunlibTarget, "Error generating STUN message");
      return false;
    }
    common::log::debug(kStunlibTarget, "Sending STUN message to {}", server);
    // Stored before the send, so a failed send still leaves credentials for resend to find. The
    // in-flight entry and the permit change only once the send has worked.
    info.credentials_.insert_or_assign(
        server, StunRequestInfo::Credentials{std::string(username), secret_of(password)});
    // The callback reports failure by returning 0.
    if (send(*message, server) == 0) {
      common::log::error(kStunlibTarget, "Err sending stun message");
      return false;
    }
    // One request per server: a new one replaces the old. It keeps its own username and password
    // so that the reply is checked against what this request was signed with, even if credentials_
    // has changed since.
    info.in_flight_.insert_or_assign(
        server, StunRequestInfo::InFlight{std::move(*message), id, std::string(username),
                                          secret_of(password)});
    // A first send grants one re-send. A re-send passes false, which leaves the server without a
    // permit until the next first send.
    if (allow_resend) {
      info.resend_permits_.insert(server);
    } else {
      info.resend_permits_.erase(server);
    }
    return true;
  }

  static bool resend(const common::SocketAddress& server, const StunSendFn& send,
                     std::span<const uint8_t> nonce, StunRequestInfo& info) {
    const auto creds = info.credentials_.find(server);
    if (creds == info.credentials_.end()) return false;
    // erase both tests and spends the permit, before anything is sent. If the send then fails, the
    // permit is gone all the same.
    if (info.resend_permits_.erase(server) == 0) {
      common::log::debug(kStunlibTarget,
                         "STUN request to {} was already re-sent once; not re-sending", server);
      return false;
    }
    // Copies: build_and_send replaces the stored credentials.
    const std::string username = creds->second.username;
    const common::SecretBytes password = creds->second.password.clone();
    return build_and_send(server, send, nonce, info, username, text_of(password), false);
  }

  static common::Result<StunPacket, StunReplyError> handle_reply(
      const common::SocketAddress& source, std::span<const uint8_t> datagram,
      StunRequestInfo& info) {
    auto reply = parse_stun_message(datagram);
    if (!reply) return common::fail(StunReplyError::kInvalidPacket);

    // Keyed by the full source address, so a reply from another port of the same server finds no
    // request.
    const auto request = info.in_flight_.find(source);
    if (request == info.in_flight_.end()) {
      common::log::debug(kStunlibTarget, "StunRequestInfo does not contain info about this reply");
      return common::fail(StunReplyError::kInvalidPacket);
    }
    if (reply->transaction_id != request->second.transaction_id) {
      common::log::debug(kStunlibTarget, "\n**ERROR - TRANSACTION ID INCORRECT\n");
      return common::fail(StunReplyError::kInvalidPacket);
    }

    const StunAttribute* error_code = reply->find(stun_attr::kErrorCode);
    // The guard spares the work of formatting every attribute when debug logging is off.
    if (common::log::enabled(common::log::Level::Debug, kStunlibTarget)) {
      common::log::debug(kStunlibTarget, "\nTransaction ID OK!!\n");
      common::log::debug(kStunlibTarget, "reply.raw.len={}", datagram.size());
      common::log::debug(kStunlibTarget, "Attribs={}", reply->attributes_debug());
      common::log::debug(
          kStunlibTarget, "message hmac={}",
          common::debug_bytes(value_or_empty(reply->find(stun_attr::kMessageIntegritySha256))));
      common::log::debug(kStunlibTarget, "errorcode={}",
                         common::debug_bytes(value_or_empty(error_code)));
    }

    // An ERROR-CODE with an empty value counts as absent, and the reply goes on to the integrity
    // check.
    if (error_code != nullptr && !error_code->value.empty()) {
      // RFC 5389 gives ERROR-CODE at least 4 bytes; a shorter one is not a reply
      // we can read.
      if (error_code->value.size() < 4) return common::fail(StunReplyError::kInvalidPacket);
      // Class 4 and number 38 make code 438. It only selects a log line: other codes take the same
      // path and also return kStaleNonce.
      if (error_code->value[2] == 4 && error_code->value[3] == 38) {
        common::log::debug(kStunlibTarget, "Stale nonce, fetching nonce to use from response");
      }
      const auto nonce = value_or_empty(reply->find(stun_attr::kNonce));
      // Replaces the stored nonce even when the reply carries none; nonce_for then returns an
      // empty vector.
      info.nonces_.insert_or_assign(source, std::vector<uint8_t>(nonce.begin(), nonce.end()));
      common::log::debug(kStunlibTarget, "nonce to use={}", common::debug_bytes(nonce));
      return common::fail(StunReplyError::kStaleNonce);
    }

    // Must match the key build_binding_request signed with: username and password come from the
    // request, the realm from info.
    const auto key = stun_long_term_key(request->second.username, info.realm_,
                                        text_of(request->second.password));
    if (!stun_verify_integrity(*reply, key.span())) {
      return common::fail(StunReplyError::kInvalidPacket);
    }
    // Only attributes that MESSAGE-INTEGRITY covers count.
    const StunAttribute* xor_mapped = reply->find_before_integrity(stun_attr::kXorMappedAddress);
    // kStaleNonce covers more than nonces: a verified reply with no covered address, or one that
    // does not decode, ends here too.
    if (xor_mapped == nullptr) return common::fail(StunReplyError::kStaleNonce);
    auto mapped = decode_stun_xor_address(xor_mapped->value, reply->transaction_id);
    // A default-constructed address counts as no address.
    if (!mapped || *mapped == common::SocketAddress()) {
      return common::fail(StunReplyError::kStaleNonce);
    }
    common::log::debug(kStunlibTarget, "Got response: {}", *mapped);
    return StunPacket{source.ip(), *mapped};
  }
};

// Keeps a pointer to random, so the source must outlive this object and whatever it is moved into.
StunRequestInfo::StunRequestInfo(common::RandomSource& random)
    : realm_(kDefaultStunRealm), random_(&random) {}

common::Result<StunRequestInfo> StunRequestInfo::open(std::string realm,
                                                      common::RandomSource& random) {
  // Checked before the object is built, so a caller of open gets either a realm within the limits
  // or an error.
  if (realm.empty() || realm.size() > kMaxStunRealm) {
    return common::fail(fmt::format("STUN realm must be 1 to {} bytes, not {}", kMaxStunRealm,
                                    realm.size()));
  }
  StunRequestInfo info(random);
  info.realm_ = std::move(realm);
  return info;
}

// Empty means either no error reply so far or one without a nonce. The result is a copy, so later
// replies do not change it.
std::vector<uint8_t> StunRequestInfo::nonce_for(const common::SocketAddress& server) const {
  const auto it = nonces_.find(server);
  return it == nonces_.end() ? std::vector<uint8_t>() : it->second;
}

// The pointer leads into the stored entry, and a later send to this server overwrites what it
// shows.
const StunRequestInfo::InFlight* StunRequestInfo::in_flight(
    const common::SocketAddress& server) const {
  const auto it = in_flight_.find(server);
  return it == in_flight_.end() ? nullptr : &it->second;
}

const StunRequestInfo::Credentials* StunRequestInfo::credentials(
    const common::SocketAddress& server) const {
  const auto it = credentials_.find(server);
  return it == credentials_.end() ? nullptr : &it->second;
}

bool StunRequestInfo::resend_allowed(const common::SocketAddress& server) const {
  return resend_permits_.contains(server);
}

namespace stunlib {

common::Result<std::vector<uint8_t>, StunError> build_binding_request(
    const StunTransactionId& transaction_id, std::string_view username, std::string_view realm,
    std::span<const uint8_t> nonce, std::string_view password) {
  // Checked here because the writer limits just the whole message, not single attributes. An
  // oversized realm or nonce shows up in finish.
  if (username.size() > kMaxStunUsername) return common::fail(StunError::kTooLong);
  StunMessageWriter w(stun_method::kBinding, StunClass::Request, transaction_id);
  w.add_text(stun_attr::kUsername, username);
  w.add_text(stun_attr::kRealm, realm);
  // Added even when empty, as a bare 4-byte header. With a 5-byte username and a 3-byte realm the
  // body is 12 + 8 + 4 = 24 bytes.
  w.add(stun_attr::kNonce, nonce);
  const auto key = stun_long_term_key(username, realm, password);
  // Comes last so that the HMAC covers username, realm and nonce. It adds 24 bytes, making the
  // example 48 bytes of body and 68 in all.
  w.add_message_integrity(key.span());
  return w.finish();
}

bool build_and_send_stun_request(const common::SocketAddress& server, const StunSendFn& send,
                                 std::span<const uint8_t> nonce, StunRequestInfo& info,
                                 std::string_view username, std::string_view password) {
  return StunRequestAccess::build_and_send(server, send, nonce, info, username, password, true);
}

// Works only after build_and_send_stun_request for the same server, whose credentials it reuses.
// The nonce is the caller's to pass; the one handle_stun_reply stored is not looked up here.
bool send_stun_request(const common::SocketAddress& server, const StunSendFn& send,
                       std::span<const uint8_t> nonce, StunRequestInfo& info) {
  return StunRequestAccess::resend(server, send, nonce, info);
}

common::Result<StunPacket, StunReplyError> handle_stun_reply(const common::SocketAddress& source,
                                                             std::span<const uint8_t> datagram,
                                                             StunRequestInfo& info) {
  return StunRequestAccess::handle_reply(source, datagram, info);
}

}  // namespace stunlib
}  // namespace glenwick::noise
