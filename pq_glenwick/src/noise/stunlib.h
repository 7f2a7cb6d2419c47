#pragma once
// STUN Binding requests with long-term credentials, and the check of their
// replies. The device asks STUN servers for its public address; every request
// carries USERNAME, REALM, NONCE and MESSAGE-INTEGRITY, and a reply counts only
// when it answers the latest request to that server (same socket address and
// transaction id) and, unless it is an error reply, carries a valid
// MESSAGE-INTEGRITY made with the credentials of that request.
//
// The usual exchange: the first request has an empty NONCE; the server answers
// with an error (401 or 438) carrying a NONCE; the reply yields kStaleNonce and
// the nonce is stored; the device re-sends at once with send_stun_request; the
// server's success reply yields a StunPacket.
//
// A server that keeps answering with errors cannot drive a request/reply loop:
// each request that the device starts (build_and_send_stun_request) allows one
// immediate re-send (send_stun_request) to that server; the re-sent request
// itself allows none. The nonce of a later error reply is still stored and goes
// out with the device's next request.
//
// No I/O here: sending goes through an injected StunSendFn, randomness through
// the RandomSource given at construction.

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/noise/stun_message.h"

namespace glenwick::noise {

// The realm of the deployed STUN servers (a deployment setting; this is its
// default). It enters every request and the long-term key of every reply check.
inline constexpr std::string_view kDefaultStunRealm = "wendral.net";
// RFC 5389 section 15.7 bounds REALM at 763 bytes.
inline constexpr size_t kMaxStunRealm = 763;
// Longest USERNAME a request may carry: 513 bytes (514 or more is refused).
inline constexpr size_t kMaxStunUsername = 513;

// An accepted reply: the answering server's IP and the address it saw us at.
struct StunPacket {
  common::IpAddress server_ip;
  common::SocketAddress mapped_address;
  friend bool operator==(const StunPacket&, const StunPacket&) = default;
};

// Why a reply was not accepted. The tunnel maps these to its InvalidPacket and
// StaleNonce errors.
enum class StunReplyError : uint8_t {
  kInvalidPacket = 1,  // not ours, not decodable, or failed the integrity check
  kStaleNonce = 2,     // an error reply (nonce stored), or no usable mapped address
};

// Sends one datagram to a destination and returns the number of bytes sent, 0
// when sending failed: the device's direct UDPSocket::send_to.
using StunSendFn =
    std::function<size_t(std::span<const uint8_t> datagram, const common::SocketAddress& to)>;

// The device's record of STUN requests, per server socket address. What it knows
// of a server only grows: credentials once a request was built, the latest
// request once one was sent, the nonce once the server sent an error reply.
//
// Not thread-safe: the device keeps it under its own RwLock, and every caller
// (the UDP handler threads around verification and re-sends, the text API around
// a stun_request line) holds that lock exclusively for the whole operation,
// sends included. Lock order: the device's lock first.
class StunRequestInfo {
 public:
  struct Credentials {
    std::string username;
    common::SecretBytes password;
  };
  // The latest request sent to a server and the credentials it was signed with.
  struct InFlight {
    std::vector<uint8_t> message;
    StunTransactionId transaction_id{};
    std::string username;
    common::SecretBytes password;
  };

  // With the default realm; `random` draws the transaction ids and must outlive
  // the record.
  explicit StunRequestInfo(common::RandomSource& random = common::SystemRandom::instance());
  // With a configured realm: 1 to 763 bytes.
  [[nodiscard]] static common::Result<StunRequestInfo> open(
      std::string realm, common::RandomSource& random = common::SystemRandom::instance());

  [[nodiscard]] const std::string& realm() const { return realm_; }

  // A copy of the nonce stored for the server; empty when none is stored.
  [[nodiscard]] std::vector<uint8_t> nonce_for(const common::SocketAddress& server) const;

  [[nodiscard]] const InFlight* in_flight(const common::SocketAddress& server) const;
  [[nodiscard]] const Credentials* credentials(const common::SocketAddress& server) const;
  // True while the latest request the device started to this server may still
  // be re-sent once by send_stun_request.
  [[nodiscard]] bool resend_allowed(const common::SocketAddress& server) const;

 private:
  friend struct StunRequestAccess;

  std::string realm_;
  common::RandomSource* random_;
  std::map<common::SocketAddress, InFlight> in_flight_;
  std::map<common::SocketAddress, Credentials> credentials_;
  std::map<common::SocketAddress, std::vector<uint8_t>> nonces_;
  std::set<common::SocketAddress> resend_permits_;
};

namespace stunlib {

// A Binding request: USERNAME, REALM, NONCE (present even when empty) and
// MESSAGE-INTEGRITY with the long-term key, in this order; nothing else. Fails
// for a username over kMaxStunUsername bytes.
[[nodiscard]] common::Result<std::vector<uint8_t>, StunError> build_binding_request(
    const StunTransactionId& transaction_id, std::string_view username, std::string_view realm,
    std::span<const uint8_t> nonce, std::string_view password);

// Builds a request with a fresh transaction id, records the credentials for
// the server, sends it and, when sent, records it as the server's request in
// flight (allowing one re-send). False when it could not be built (logged
// "Error generating STUN message"; nothing recorded) or not sent (logged "Err
// sending stun message"; the credentials are recorded, the earlier request in
// flight stays).
[[nodiscard]] bool build_and_send_stun_request(const common::SocketAddress& server,
                                               const StunSendFn& send,
                                               std::span<const uint8_t> nonce,
                                               StunRequestInfo& info, std::string_view username,
                                               std::string_view password);

// The immediate re-send after a kStaleNonce reply: a new request to the server
// with its stored credentials and `nonce`. False, sending nothing, when no
// credentials are stored or the server's current request was already re-sent
// once; otherwise as build_and_send_stun_request (the re-sent request allows
// no further re-send).
[[nodiscard]] bool send_stun_request(const common::SocketAddress& server, const StunSendFn& send,
                                     std::span<const uint8_t> nonce, StunRequestInfo& info);

// Checks one reply from `source` (the receive path has seen the magic cookie).
// A StunPacket when it answers the latest request to `source`, carries a valid
// MESSAGE-INTEGRITY and a mapped address other than 0.0.0.0:0; kStaleNonce for
// any error reply (its NONCE, or an empty one, is stored for `source`) and for
// a checked reply without a usable mapped address; kInvalidPacket otherwise.
[[nodiscard]] common::Result<StunPacket, StunReplyError> handle_stun_reply(
    const common::SocketAddress& source, std::span<const uint8_t> datagram,
    StunRequestInfo& info);

}  // namespace stunlib
}  // namespace glenwick::noise
