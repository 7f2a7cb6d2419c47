#pragma once
// The peers' keys as the daemon caches them: per peer, named after its tunnel
// address V (an IP address text, checked by the caller), the files
// V".pqkey.pub" (post-quantum public key), V".hs_certkey.pub" (handshake
// certificate key), V".certkey.pub" (an older certificate key file) and
// V".lastkeyupdate" (the peer's last persisted key update), in the session's
// peer key directory. Missing keys are fetched from the control service and
// written there; a newer key update deletes the three key files.
//
// Runs on the thread that holds the session; blocks on files and on the
// fetches. The only lock is the session's peer_key_update_cache (see
// clear_stale_peer_keys). Log target "quillfern_libwendral::key".

#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/exception.h"
#include "daemon/src/vpn/session_fields.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"

namespace wendral::key {

// A handshake certificate key from its base64 text: none unless the text is
// valid base64 of exactly 32 bytes (the device takes no other length).
[[nodiscard]] std::optional<glenwick::handshakecert::CertPublicKey> decode_base64_key(
    std::string_view text);

// The path of V's ".pqkey.pub", read from the cache when it holds valid base64,
// else fetched (GET "/api/client/pqkey/?vpn_ip_address=V") and written.
// Failures: PQKeyError "Fetch PQ key from server failed: {debug}", "PQKey error,
// PQ public key not returned by server", "PQKey error, Cannot base64decode.",
// "PQKey error, the key is not 524160 bytes long." (a fetched key is checked
// before it is written: a refused one leaves no file); a failed write's own error.
[[nodiscard]] ExResult<std::string> get_peer_pq_key(const vpn::SessionRef& session,
                                                    std::string_view address);

// V's certificate key from ".hs_certkey.pub"; a file that is empty, not
// base64 or not a 32-byte key is removed (with a warning) and the key fetched
// (GET "/api/client/cert_pub_key/?vpn_ip_address=V") and, once decoded, written. Failures:
// CertKeyError "Fetch cert pubkey from server failed: {debug}", "... failed:
// handshake public key missing", "Certificate key is not valid base64."; a
// failed write's own error.
[[nodiscard]] ExResult<glenwick::handshakecert::CertPublicKey> get_peer_cert_key(
    const vpn::SessionRef& session, std::string_view address);

// The stale-key check of one peer with its rewritten last persisted key
// update text N: on first sight (no cached text, no readable ".lastkeyupdate")
// N is written there and nothing is cleared; when N is greater (byte order)
// than the text known, the three key files go, the cache takes N and the file
// is rewritten. The cache's read lock is held while the file is read (and on
// a miss written); its write lock only for the insertion.
void clear_stale_peer_keys(const vpn::SessionRef& session, std::string_view address,
                           std::string_view update);

}  // namespace wendral::key
