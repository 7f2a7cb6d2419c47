/*
 * Gives holders of the peer lock copies of the peer's guarded state, and lets them act on its
 * current tunnel. The simple accessors lock, copy and release within one expression, so no inner
 * lock outlives the call. The two methods that change the tunnel hold its slot exclusively
 * throughout, so key rotation cannot swap the tunnel under them.
 */
#include "pq_glenwick/src/device/peer.h"

#include "common/debug_text.h"
#include "pq_glenwick/src/noise/chained_tunnel.h"

namespace glenwick::device {

std::string Peer::endpoint_id() const { return endpoint.read()->endpoint_id; }

noise::PeerAddressInfo Peer::addressinfo() const { return endpoint.read()->addressinfo; }

SharedTunnel Peer::current_tunnel() const { return *tunnel.read(); }

void Peer::expire_session() const {
  auto slot = tunnel.write();
  if (!*slot) return;
  // Shared access is enough because each session slot is cleared under its own write lock.
  auto t = (*slot)->read();
  for (size_t i = 0; i < noise::kSessionSlots; ++i) {
    *t->session(i)->write() = nullptr;
  }
}

noise::fallback_connectivity::Recommendation Peer::recommendation(uint8_t relay_protocol,
                                                                  bool for_sending) const {
  // The send path names the peer as it is: no string is made per packet.
  const std::string api_label = for_sending ? std::string() : "(api) " + name;
  // The view points into `name` or `api_label`, so both must outlive the call below; a peer
  // "office" is labelled "(api) office" outside the send path.
  const std::string_view label = for_sending ? std::string_view(name) : api_label;
  // Held until the return, since the record is passed on without a copy.
  auto e = endpoint.read();
  return noise::fallback_connectivity::recommend_address(e->addressinfo, label, relay_protocol);
}

std::optional<common::SocketAddress> Peer::packet_addr(uint8_t relay_protocol,
                                                       bool for_sending) const {
  return recommendation(relay_protocol, for_sending).address;
}

void Peer::request_keepalive() const {
  auto slot = tunnel.write();
  // A peer without a tunnel has nothing to flag, and the request is not remembered for a later
  // one.
  if (!*slot) return;
  (*slot)->write()->request_first_persistent_keepalive();
}

std::string Peer::debug_text() const {
  std::string tunnel_text = "None";
  // The slot lock is already released here; the copied pointer keeps the tunnel alive while its
  // name is read.
  if (const SharedTunnel t = current_tunnel())
    tunnel_text = fmt::format("Tunn {{ name: {} }}", common::debug_quoted(t->read()->name()));
  // The endpoint and packet-size guards are temporaries that last until the whole text is built.
  // The allowed_ips text comes from the type alone, so that lock is not taken.
  return fmt::format(
      "Peer {{ tunnel: {}, index: {}, endpoint: {}, allowed_ips: {}, var_packet_size: {}, "
      "preshared_key: {}, _handshake_method: {}, _handshake_cpa_kem: {}, public_key: {}, "
      "pq_public_key: {}, cert_public_key: {}, name: {} }}",
      tunnel_text, index, endpoint.read()->debug_text(), AllowedIps<>::debug_text(),
      *var_packet_size.read(), preshared_key ? "Some((Secret key))" : "None", handshake_method,
      handshake_cpa_kem, common::debug_optional(public_key),
      pq_public_key ? fmt::format("Some({})", common::debug_quoted(*pq_public_key))
                    : std::string("None"),
      cert_public_key ? fmt::format("Some({})", cert_public_key->fmt()) : std::string("None"),
      common::debug_quoted(name));
}

}  // namespace glenwick::device
