// The key files of the key directory and the peer's post-quantum key file,
// read by every reader that takes them: the certificate pair, the
// post-quantum key pair, the algorithm choice, the tunnel's reading of a
// peer's McEliece key, and the key texts. What must hold: a reader hands out
// exactly what the file's base64 decodes to, or nothing (a loader whose files
// do not decode makes new keys, here refused by the generator); a key pair
// handed out has the right secret-key length.
//
// Input: [2] n (little-endian), [n] the private file, then the public file.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/keys/key_files.h"
#include "fuzz/fuzz_input.h"
#include "pq_glenwick/src/noise/pq_handshake.h"

namespace {

namespace key = wendral::key;
using Bytes = std::vector<uint8_t>;

struct World {
  World() { common::log::set_max_level(common::log::Level::Off); }

  // The files as the daemon would find them: private ones 0600, public 0644.
  // (Written directly: the key store's own writer syncs every file to disk.)
  void write(const std::string& name, std::span<const uint8_t> bytes, bool secret) const {
    const auto path = dir.path() / name;
    common::testing::write_file(path, Bytes(bytes.begin(), bytes.end()));
    if (::chmod(path.c_str(), secret ? 0600 : 0644) != 0) fuzz::fail("cannot write a key file");
  }

  common::testing::TempDir dir;
  key::Host host{wendral::env::fixed({}), [] { return key::UserEntry{"fuzz", "/nonexistent"}; }};
};

std::optional<Bytes> decoded(std::span<const uint8_t> text) {
  auto d = common::base64_decode(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const World w;
  fuzz::Input in(data, size);
  const auto private_text = in.bytes(in.u16());
  const auto public_text = in.rest();
  const std::string dir = w.dir.path().string();

  // The signing certificate pair.
  w.write("cert", private_text, true);
  w.write("cert.pub", public_text, false);
  if (auto cert = key::read_certificate_from_file("Dilithium2", dir + "/cert")) {
    const auto priv = decoded(private_text);
    const auto pub = decoded(public_text);
    if (!priv || !pub || !std::ranges::equal(cert->private_key.span(), *priv) ||
        cert->public_key != *pub) {
      fuzz::fail("certificate is not what its files decode to");
    }
  }

  // The post-quantum key pair of the key store and the public key as the
  // registration and the tunnel read it.
  w.write("zoltnet_fuzz.pqkey", private_text, true);
  w.write("zoltnet_fuzz.pqkey.pub", public_text, false);
  const auto refuse = []() -> wendral::ExResult<oqs::KemKeyPair> {
    return wendral::ex(wendral::ExceptionType::PQKeyError, "Cannot generate KEM keypair");
  };
  if (auto pair = key::load_or_create_pq_keypair(dir, w.host, refuse)) {
    const auto priv = decoded(private_text);
    if (pair->secret_key.size() != key::kPqSecretKeyBytes || !priv ||
        !std::ranges::equal(pair->secret_key.span(), *priv)) {
      fuzz::fail("post-quantum key pair is not what its file decodes to");
    }
  }
  const auto pub = decoded(public_text);
  const bool usable = pub && !pub->empty();
  const Bytes from_store = key::read_pq_public_key_file(dir + "/zoltnet_fuzz.pqkey.pub");
  const Bytes from_tunnel =
      glenwick::noise::handshake::read_pq_key_file(dir + "/zoltnet_fuzz.pqkey.pub");
  if ((usable ? from_store != *pub : !from_store.empty()) ||
      (usable ? from_tunnel != *pub : !from_tunnel.empty())) {
    fuzz::fail("public key is not what its file decodes to");
  }

  // The algorithm chosen for a key function: the file's text, trimmed, or
  // the default.
  w.write("zoltnet_fuzz_fuzzing.cfg", public_text, false);
  (void)key::persist_default_crypto_algorithm(dir, "fuzzing", "Dilithium5", w.host);

  // Key texts.
  const std::string_view text(reinterpret_cast<const char*>(public_text.data()),
                              public_text.size());
  const auto from_base64 = key::keypair_from_base64(text);
  const auto from_hex = key::keypair_from_hex(text);
  if ((from_base64 && from_base64->key_bytes.size() < 32) ||
      (from_hex && from_hex->key_bytes.size() < 32)) {
    fuzz::fail("short key accepted");
  }
  (void)key::hex_key_to_bytes(text);
  return 0;
}
