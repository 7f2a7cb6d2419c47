/*
 * Serves a peer's post-quantum and certificate keys from files named after its tunnel address, and
 * asks the control service when a file is absent or unusable. Both getters follow one path: form
 * the file name, try the file, fetch JSON, check the key, write it, and only then return. One
 * hands back the path, the other the decoded key. clear_stale_peer_keys works against them: it
 * removes those files when a newer update text arrives, so the next getter call has to fetch.
 */
#include "daemon/src/vpn/peer_keys.h"

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/unicode.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/keys/key_files.h"
#include "daemon/src/log/log_targets.h"
#include "daemon/src/vpn/config_values.h"

namespace wendral::key {
namespace {

// Every read error becomes none, so a file that cannot be read is handled like one that does not
// exist.
std::optional<std::string> read_whole(const std::string& path) {
  auto text = files::read_text(path, files::Kind::Public);
  if (!text) return std::nullopt;
  return std::move(*text);
}

ExResult<void> write_text(const std::string& path, std::string_view text) {
  return write_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                   text.size()));
}

// A ".lastkeyupdate" write: a failure is logged and the peer read on.
void record_update(const std::string& path, std::string_view text) {
  if (auto written = write_text(path, text); !written) {
    common::log::warn(kKeyTarget, "{}", written.error().message);
  }
}

// The fetch's reply member `name` as text, or none.
std::optional<std::string> string_member(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  // A member of another JSON type counts as missing, because get<std::string> would throw on it.
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

common::Unexpected<Exception> refused_address(std::string_view address) {
  return ex(ExceptionType::InvalidValue,
            "Refusing peer key file for " + common::debug_quoted(address));
}

}  // namespace

std::optional<glenwick::handshakecert::CertPublicKey> decode_base64_key(std::string_view text) {
  auto bytes = common::base64_decode(text);
  // The length test has to come before the span below, which takes exactly 32 bytes from the
  // buffer whatever its size. In padded base64 that is 44 characters.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return glenwick::handshakecert::CertPublicKey::from_bytes(
      std::span<const uint8_t, 32>(bytes->data(), 32));
}

ExResult<std::string> get_peer_pq_key(const vpn::SessionRef& session, std::string_view address) {
  common::log::debug(kKeyTarget, "Get peer pq key for {}", address);
  const auto file = vpn::peer_key_file(session, address, ".pqkey.pub");
  if (!file) return refused_address(address);
  common::log::debug(kKeyTarget, "Looking for pqkey in local file {}", *file);
  // A file that is not valid base64 is not removed here; control falls through to the fetch, which
  // writes to the same path.
  if (auto cached = read_whole(*file); cached && common::base64_valid(*cached)) {
    common::log::debug(kKeyTarget, "Got key from file");
    return *file;
  }
  common::log::debug(kKeyTarget, "Fetch PQ key from server");
  auto reply = network::get_json(session.client,
                                 "/api/client/pqkey/?vpn_ip_address=" + std::string(address));
  if (!reply) {
    return ex(ExceptionType::PQKeyError,
              "Fetch PQ key from server failed: " + reply.error().debug());
  }
  const auto key = string_member(*reply, "pq_public_key");
  if (!key) return ex(ExceptionType::PQKeyError, "PQKey error, PQ public key not returned by server");
  // Checked before it reaches the key directory: only a key the tunnel can use is kept.
  if (!common::base64_valid(*key)) {
    return ex(ExceptionType::PQKeyError, "PQKey error, Cannot base64decode.");
  }
  // The message in the header gives the length as 524160 bytes, which is 698880 base64 characters
  // with no padding, since 524160 divides by 3.
  if (common::base64_decoded_length(*key) != int64_t(kPqPublicKeyBytes)) {
    return ex(ExceptionType::PQKeyError,
              fmt::format("PQKey error, the key is not {} bytes long.", kPqPublicKeyBytes));
  }
  common::log::debug(kKeyTarget, "pqkey_filename={}", *file);
  // The caller gets only the path, so a failed write has to fail the call: the path would not lead
  // to the fetched key.
  if (auto written = write_text(*file, *key); !written) {
    return common::Unexpected<Exception>(written.error());
  }
  return *file;
}

ExResult<glenwick::handshakecert::CertPublicKey> get_peer_cert_key(const vpn::SessionRef& session,
                                                                   std::string_view address) {
  common::log::debug(kKeyTarget, "Get peer cert key for {}", address);
  const auto file = vpn::peer_key_file(session, address, ".hs_certkey.pub");
  if (!file) return refused_address(address);
  common::log::debug(kKeyTarget, "Looking for hs certkey in local file {}", *file);
  if (auto cached = read_whole(*file)) {
    // Stripping comes first so that a file holding nothing but white space is treated as empty.
    const std::string text = common::strip_white_space(*cached);
    const auto bytes = common::base64_decode(text);
    // The order of the tests matters: bytes is dereferenced only once it is known to hold a value.
    // Each rejecting branch removes the file and drops out to the fetch below; only the last
    // branch returns.
    if (text.empty()) {
      remove_key_file(*file, fmt::format("Deleting peer cert pub key file {} because it is empty",
                                         *file));
    } else if (!bytes) {
      remove_key_file(*file, fmt::format("Deleting peer cert pub key file {} because its "
                                         "contents is not valid base64: {}",
                                         *file, text));
    } else if (bytes->empty()) {
      remove_key_file(*file, fmt::format("Deleting peer cert pub key file {} because it resulted "
                                         "in an empty key after base64 decoding (key: [])",
                                         *file));
    } else if (bytes->size() != 32) {
      remove_key_file(*file, fmt::format("Deleting peer cert pub key file {} because it does not "
                                         "hold a 32-byte key (key: {})",
                                         *file, common::debug_bytes(*bytes)));
    } else {
      common::log::debug(kKeyTarget, "Got key from file");
      return glenwick::handshakecert::CertPublicKey::from_bytes(
          std::span<const uint8_t, 32>(bytes->data(), 32));
    }
  }
  common::log::debug(kKeyTarget, "Fetch cert pub key from server");
  auto reply = network::get_json(
      session.client, "/api/client/cert_pub_key/?vpn_ip_address=" + std::string(address));
  if (!reply) {
    return ex(ExceptionType::CertKeyError,
              "Fetch cert pubkey from server failed: " + reply.error().debug());
  }
  const auto key = string_member(*reply, "handshake_public_key");
  if (!key) {
    return ex(ExceptionType::CertKeyError,
              "Fetch cert pubkey from server failed: handshake public key missing");
  }
  // Decoding before the write keeps a key of the wrong form or length out of the key directory.
  // What gets written is the text as received, not the decoded bytes.
  auto decoded = decode_base64_key(*key);
  if (!decoded) return ex(ExceptionType::CertKeyError, "Certificate key is not valid base64.");
  common::log::debug(kKeyTarget, "certkey_filename={}", *file);
  // A failed write fails the call even though the decoded key is already at hand.
  if (auto written = write_text(*file, *key); !written) {
    return common::Unexpected<Exception>(written.error());
  }
  return std::move(*decoded);
}

void clear_stale_peer_keys(const vpn::SessionRef& session, std::string_view address,
                           std::string_view update) {
  const auto file = vpn::peer_key_file(session, address, ".lastkeyupdate");
  if (!file) return;
  std::string known;
  {
    // This block ends before the write lock is taken further down. Asking for the write lock while
    // still holding the read lock on the same cache would block this thread on itself.
    auto cache = session.fields.peer_key_update_cache.read();
    if (auto it = cache->find(address); it != cache->end()) {
      known = it->second;
    } else if (auto text = read_whole(*file)) {
      // The text read from the file is not copied into the cache here, so later calls read the
      // file again until a newer update fills the entry.
      known = std::move(*text);
    } else {
      // With nothing older to compare against, the key files present are kept and this text
      // becomes the baseline for later calls.
      record_update(*file, update);
      return;
    }
  }
  // Byte order decides, so the update texts must sort in the order of their age: "10" would rank
  // below "9". An equal text returns here too, so a repeated update deletes nothing.
  if (update <= std::string_view(known)) return;
  common::log::info(kKeyTarget, "Clearing out stale keys for peer {}", address);
  // The key files go before the new text is recorded. If the process stops in between, the old
  // text is still on disk and the clearing is repeated.
  vpn::remove_peer_certkey_file(session, address);
  vpn::remove_peer_hs_certkey_file(session, address);
  vpn::remove_peer_pqkey_file(session, address);
  {
    auto cache = session.fields.peer_key_update_cache.write();
    cache->insert_or_assign(std::string(address), std::string(update));
  }
  record_update(*file, update);
}

}  // namespace wendral::key
