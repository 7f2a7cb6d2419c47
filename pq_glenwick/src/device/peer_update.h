#pragma once
// The arguments of Device::update_peer, gathered by the device's text API from
// one peer section.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/secret.h"
#include "pq_glenwick/src/device/allowed_ips.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/peer_address_info.h"

namespace glenwick::device {

// Move-only (it may carry a preshared key). The handshake method and CPA KEM
// are not part of it: the device reads them from its encryption settings.
struct PeerUpdate {
  handshakecert::PublicKey public_key;  // the peer's X25519 key (opens the section)
  std::string endpoint_id;
  bool remove = false;                 // remove the peer with public_key
  bool replace_allowed_ips = false;    // only replace the ranges of the peer with the certificate
  noise::PeerAddressInfo addressinfo;  // its client_version is the peer's version
  std::vector<AllowedIp> allowed_ips;  // in the order given
  std::optional<uint16_t> persistent_keepalive;  // seconds; 0 is given as none
  std::optional<common::SecretArray<32>> preshared_key;
  // The device's post-quantum private key as the text API holds it.
  std::shared_ptr<const common::SecretBytes> pq_private_key;
  std::optional<std::string> pq_public_key;  // path of the peer's key file
  // The device's certificate as the text API holds it.
  std::shared_ptr<const handshakecert::HandshakeCert> host_cert;
  std::shared_ptr<const handshakecert::CertPublicKey> peer_cert_public_key;
  std::string name;  // endpoint_name
};

}  // namespace glenwick::device
