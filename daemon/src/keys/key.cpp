// The key store: file names, the key directory and the loaders.
#include "daemon/src/keys/key.h"

#include "common/debug_text.h"
#include "common/unicode.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/random.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/keys/key_files.h"
#include "daemon/src/log/log_targets.h"
#include "oqs/oqs.h"

namespace wendral::key {
namespace {

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The name and home pointers that getpwuid_r() fills in point into buf, so the entry has to be
// built before buf goes out of scope. A failed lookup and a user without a passwd entry both give
// nullopt.
std::optional<UserEntry> system_effective_user() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return UserEntry{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

// Decodes a private key text into wiping storage; nullopt when it is not
// valid base64.
std::optional<common::SecretBytes> decode_secret(std::string_view text) {
  auto decoded = common::base64_decode(text);
  if (!decoded) return std::nullopt;
  common::SecretBytes out{std::span<const uint8_t>(*decoded)};
  // The decoder returns an ordinary vector, which would leave the key in freed memory. The size
  // test avoids passing on the data pointer of an empty vector, which may be null.
  if (!decoded->empty()) common::secure_wipe(decoded->data(), decoded->size());
  return out;
}

// The result is held back until the base64 text is wiped, so the text is cleared whether or not
// the write succeeded. The text is as secret as the key itself.
ExResult<void> write_secret_base64(std::string_view path, std::span<const uint8_t> secret) {
  std::string text = common::base64_encode(secret);
  auto written = write_secret_file(path, as_bytes(text));
  files::wipe(text);
  return written;
}

ExResult<void> write_public_base64(std::string_view path, std::span<const uint8_t> bytes) {
  // The temporary base64 string lives until the end of this full expression, so the span stays
  // valid for the whole write.
  return write_file(path, as_bytes(common::base64_encode(bytes)));
}

// The file of a key function's algorithm; the key function is one file-name part.
ExResult<std::string> algo_cfg_path(std::string_view key_dir, std::string_view key_function,
                                    const Host& host) {
  // The name is checked before it goes into the path, since a separator in it would move the file
  // out of key_dir. For user "alice" and function "sign" the file is zoltnet_alice_sign.cfg.
  if (!dirpath::is_plain_name(key_function) || key_function.empty()) {
    return ex(ExceptionType::InvalidValue,
              fmt::format("Invalid key function name {}", common::debug_quoted(key_function)));
  }
  return dirpath::join(expand_home(key_dir, host),
                       fmt::format("zoltnet_{}_{}.cfg", current_user_name(host), key_function));
}

// Unicode White_Space at the start of text: its length in bytes, or 0.
size_t leading_space(std::string_view t) {
  // Reads past the end give 0, which matches no pattern below, so a sequence cut off by the end of
  // the text is not taken for white space.
  const auto b = [&](size_t i) { return i < t.size() ? uint8_t(t[i]) : uint8_t(0); };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 (next line) and U+00A0 (no-break space).
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
    const uint8_t d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_space(std::string_view t) {
  while (size_t n = leading_space(t)) t.remove_prefix(n);
  // From the end: try each white-space length at the tail.
  for (bool again = true; again && !t.empty();) {
    again = false;
    for (size_t n : {size_t(1), size_t(2), size_t(3)}) {
      // The match must span exactly the n bytes at the tail. For "abc", a line feed and U+00A0 (C2
      // A0), n = 1 sees only A0 and fails, n = 2 removes the no-break space, and the next round
      // removes the line feed. No pattern begins with a continuation byte, so a character of valid
      // UTF-8 is not cut in half.
      if (t.size() >= n && leading_space(t.substr(t.size() - n)) == n) {
        t.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return t;
}

}  // namespace

const Host& Host::system() {
  // Built on the first call and shared from then on; C++ makes this initialisation safe when
  // several threads arrive at once.
  static const Host host{env::process(), system_effective_user};
  return host;
}

// The result becomes part of the certificate, key and algorithm file names built below. If it
// changes for the same person, the old files are no longer found and the loaders create new keys.
// A missing lookup function, a failed lookup, an empty name and invalid UTF-8 all give "unknown".
std::string current_user_name(const Host& host) {
  std::optional<UserEntry> entry = host.effective_user ? host.effective_user() : std::nullopt;
  if (!entry || entry->name.empty() || !common::is_valid_utf8(entry->name)) return "unknown";
  // SUDO_USER counts only for root; another user cannot pick a different name by setting it.
  if (entry->name != "root") return entry->name;
  // Under sudo the files carry the name of the person who called it: root with SUDO_USER=alice
  // gives "alice", root without the variable gives "root".
  auto sudo_user = host.env("SUDO_USER");
  if (!sudo_user) return "root";
  if (!dirpath::is_plain_name(*sudo_user)) {
    common::log::warn(kKeyTarget, "Ignoring SUDO_USER={}: it cannot be part of a file name",
                      common::debug_quoted(*sudo_user));
    return "root";
  }
  return *sudo_user;
}

// Can be applied repeatedly: "a" and "a.pub" both give "a.pub", so callers may pass the name of
// either half.
std::string public_key_path(std::string_view path) {
  if (path.ends_with(".pub")) return std::string(path);
  return std::string(path) + ".pub";
}

// Takes off one suffix at most: "a.pub.pub" becomes "a.pub".
std::string strip_pub_suffix(std::string_view name) {
  if (name.ends_with(".pub")) name.remove_suffix(4);
  return std::string(name);
}

std::string expand_home(std::string_view path, const Host& host) {
  // Only the caller's own home is expanded; a path such as "~bob/keys" comes back as it is.
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home;
  // An empty HOME is treated like an unset one, and the passwd entry is tried next.
  if (auto h = host.env("HOME"); h && !h->empty()) {
    home = *h;
  } else if (auto entry = host.effective_user ? host.effective_user() : std::nullopt;
             entry && !entry->home.empty()) {
    home = entry->home;
  } else {
    // With no home known, the tilde stays in the path as an ordinary character.
    return std::string(path);
  }
  // A size of 2 or less covers "~" and "~/", where nothing follows the home. "~/keys" joins the
  // home with "keys".
  return path.size() <= 2 ? home : dirpath::join(home, path.substr(2));
}

// Callers must go on with the returned path and not their argument, because a leading tilde has
// been expanded in it. The detailed reason of a failure is only logged; the exception names just
// the directory.
ExResult<std::string> ensure_key_dir(std::string_view path, const Host& host) {
  std::string dir = expand_home(path, host);
  auto made = dirpath::create_dir_all(dir, dirpath::kPrivateDirMode);
  // The check runs only on a directory that exists by now, and its failure is reported like a
  // failed creation.
  if (made) made = files::check_key_dir(dir);
  if (!made) {
    common::log::error(kKeyTarget, "Failed creating dir {}: {}", dir, made.error().message);
    return ex(ExceptionType::CertificateError, "Failed creating dir " + dir);
  }
  return dir;
}

// key_dir is used as given, without tilde expansion, so pass the path that ensure_key_dir()
// returned.
ExResult<std::string> peer_key_dir(std::string_view key_dir, std::string_view username) {
  std::string_view domain;
  // Only a name with exactly one "@" yields a domain: "bob@mesh" gives "mesh", while "bob" and
  // "a@b@c" leave it empty for the check below.
  if (auto at = username.find('@');
      at != std::string_view::npos && username.find('@', at + 1) == std::string_view::npos) {
    domain = username.substr(at + 1);
  }
  if (!dirpath::is_plain_name(domain)) {
    return ex(ExceptionType::InvalidValue,
              fmt::format("The domain {} of the user name cannot name a directory",
                          common::debug_quoted(domain)));
  }
  std::string dir = dirpath::join(key_dir, domain);
  if (auto made = dirpath::ensure_dir(dir, dirpath::kPrivateDirMode); !made) {
    return common::Unexpected<Exception>(made.error());
  }
  return dir;
}

ExResult<void> write_file(std::string_view path, std::span<const uint8_t> bytes) {
  return files::write_whole(path, bytes, files::kPublicFileMode);
}

// Differs from write_file() only in the file mode, so key material must go through this one.
ExResult<void> write_secret_file(std::string_view path, std::span<const uint8_t> bytes) {
  return files::write_whole(path, bytes, files::kSecretFileMode);
}

// Takes the name of either half and unlinks the public file. The loaders need both halves, so the
// next load finds no complete pair and generates a new one. The result of unlink() is ignored,
// which lets the file be absent already.
void remove_key_file(std::string_view path, std::string_view message) {
  common::log::warn(kKeyTarget, "{}", message);
  ::unlink(public_key_path(path).c_str());
}

// `path` must name the private half; the public name is derived from it. A missing, unreadable,
// empty or undecodable half gives nullopt, which the loaders below take as the signal to generate
// a pair.
std::optional<Certificate> read_certificate_from_file(std::string_view algorithm,
                                                      std::string_view path) {
  common::log::debug(kKeyTarget, "---\nRead {} cert from file {}", algorithm, path);
  const std::string pub = public_key_path(path);
  common::log::debug(kKeyTarget, "Read public key part of {} cert from file {}", algorithm, pub);
  common::log::debug(kKeyTarget, "Cert filename pub={}", pub);
  // Stays empty when the file cannot be read, so one emptiness test further down covers both a
  // missing and an empty public file.
  std::string public_text;
  if (auto text = files::read_text(pub, files::Kind::Public)) {
    public_text = std::move(*text);
  } else {
    common::log::warn(kKeyTarget,
                      "Cannot read {}: {} (if not found, it might simply not have been generated "
                      "yet)",
                      pub, text.error().message);
  }
  common::log::debug(kKeyTarget, "Cert filename={}", path);
  auto private_text = files::read_text(path, files::Kind::Secret);
  if (!private_text) {
    common::log::warn(kKeyTarget,
                      "Cannot read {}: {} (if not found, it might simply not have been generated "
                      "yet)",
                      path, private_text.error().message);
  } else if (!private_text->empty() && !public_text.empty()) {
    auto secret = decode_secret(*private_text);
    // Wiped before the result of decoding is looked at, so the early return below leaves no
    // readable copy behind either.
    files::wipe(*private_text);
    if (!secret) {
      common::log::error(kKeyTarget,
                         "could not decode cert base64 private key, read_certificate_from_file "
                         "returning None");
      return std::nullopt;
    }
    auto public_key = common::base64_decode(public_text);
    if (!public_key) {
      common::log::error(kKeyTarget,
                         "could not decode cert base64 public key, read_certificate_from_file "
                         "returning None");
      return std::nullopt;
    }
    // Lengths are not compared here, because this function knows the algorithm only by name;
    // load_or_create_signing_cert() does that with the sizes from liboqs.
    return Certificate{std::string(algorithm), std::move(*secret), std::move(*public_key)};
  }
  // Reached when a half is missing or empty. The private text may still hold a whole key if only
  // the public file was absent.
  if (private_text) files::wipe(*private_text);
  common::log::info(kKeyTarget, "read_certificate_from_file returning None");
  return std::nullopt;
}

// Returns the stored pair when it is usable, otherwise generates one, stores both halves as base64
// and returns the raw bytes. An error means an unknown or disabled algorithm, a directory problem,
// or a failed generation or write, not an absent file.
ExResult<Certificate> load_or_create_signing_cert(std::string_view algorithm,
                                                  std::string_view key_dir, const Host& host) {
  // The name becomes part of a file name: only the five known names get that far.
  const auto sig_algorithm = sig_algorithm_from_name(algorithm);
  if (!sig_algorithm) {
    return ex(ExceptionType::CertificateError,
              "Unknown signature algorithm: " + std::string(algorithm));
  }
  auto dir = ensure_key_dir(key_dir, host);
  if (!dir) return common::Unexpected<Exception>(dir.error());
  const std::string path =
      dirpath::join(*dir, fmt::format("zoltnet_{}.{}.cert", current_user_name(host), algorithm));
  // Null when this liboqs build does not offer the algorithm. That is no error yet: a stored pair
  // is still handed out, without the length comparison, and only generating a new one needs the
  // object.
  std::unique_ptr<OQS_SIG, decltype(&OQS_SIG_free)> sig(
      OQS_SIG_new(std::string(sig_algorithm_name(*sig_algorithm)).c_str()), &OQS_SIG_free);
  if (auto cert = read_certificate_from_file(algorithm, path)) {
    // A pair whose lengths do not fit the algorithm (one an earlier build stored
    // in another format) could never sign: it is replaced, not handed out.
    if (!sig || (cert->private_key.size() == sig->length_secret_key &&
                 cert->public_key.size() == sig->length_public_key)) {
      return std::move(*cert);
    }
    common::log::warn(kKeyTarget,
                      "{} holds a {} key pair of {} / {} bytes instead of {} / {}; making a new "
                      "one",
                      path, algorithm, cert->private_key.size(), cert->public_key.size(),
                      sig->length_secret_key, sig->length_public_key);
  } else {
    common::log::debug(kKeyTarget, "Could not read {} cert from file {}, generating anew",
                       algorithm, path);
  }
  if (!sig) {
    return ex(ExceptionType::CertificateError,
              fmt::format("Failed to create signature algorithm {}: AlgorithmDisabled", algorithm));
  }
  std::vector<uint8_t> public_key(sig->length_public_key);
  // OQS_SIG_keypair() takes no buffer sizes and writes as many bytes as the algorithm defines, so
  // both buffers must be sized from `sig` beforehand.
  common::SecretBytes secret_key(sig->length_secret_key);
  const OQS_STATUS rc = OQS_SIG_keypair(sig.get(), public_key.data(), secret_key.data());
  if (rc != OQS_SUCCESS) {
    return ex(ExceptionType::CertificateError,
              fmt::format("Failed to generate {} keypair: {}", algorithm,
                          rc == OQS_ERROR ? "Error" : "ErrorExternalOpenSSL"));
  }
  common::log::debug(kKeyTarget, "Creating OQS private file {}", path);
  // The private half goes first. If the public write then fails on a first run, the lone private
  // file does not count as a pair and the next call starts over.
  if (auto w = write_secret_base64(path, secret_key.span()); !w) return common::fail(w.error());
  common::log::debug(kKeyTarget, "Creating OQS public file {}.pub", path);
  if (auto w = write_public_base64(path + ".pub", public_key); !w) {
    return common::fail(w.error());
  }
  return Certificate{std::string(algorithm), std::move(secret_key), std::move(public_key)};
}

ExResult<Certificate> load_or_create_handshake_cert(std::string_view key_dir, const Host& host) {
  common::log::debug(kKeyTarget, "do we have handshake cert?");
  auto dir = ensure_key_dir(key_dir, host);
  if (!dir) return common::Unexpected<Exception>(dir.error());
  const std::string path =
      dirpath::join(*dir, fmt::format("zoltnet_{}.hscert", current_user_name(host)));
  if (auto cert = read_certificate_from_file(kHandshakeCertAlgorithm, path)) {
    return std::move(*cert);
  }

  // sodium_init() returns 0 on first use and 1 when already initialised, so only a negative value
  // is a failure. The static runs it once per process from here, and every later call sees the
  // same result.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) {
    common::log::error(kKeyTarget, "libsodium could not be initialised");
    std::abort();
  }
  // The seed is what gets stored and returned as the private key: 32 bytes, not libsodium's
  // 64-byte Ed25519 secret key. Code that signs through libsodium has to expand it again. Storing
  // the expanded form instead would change the file format and the length callers receive.
  common::SecretBytes seed(crypto_sign_SEEDBYTES);
  common::system_random_fill(seed.span());
  std::vector<uint8_t> public_key(crypto_sign_PUBLICKEYBYTES);
  // The call needs room for the expanded key, which is then dropped. It holds the seed too, hence
  // the wiping storage.
  common::SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
  // Deterministic: the same seed gives the same public key, so the stored seed is enough to
  // recreate the pair.
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());

  if (auto w = write_secret_base64(path, seed.span()); !w) return common::fail(w.error());
  if (auto w = write_public_base64(path + ".pub", public_key); !w) {
    return common::fail(w.error());
  }
  return Certificate{std::string(kHandshakeCertAlgorithm), std::move(seed), std::move(public_key)};
}

ExResult<oqs::KemKeyPair> generate_pq_keypair() {
  static std::once_flag init_once;
  // liboqs is initialised once, even when several threads ask for their first key together.
  std::call_once(init_once, [] { OQS_init(); });
  std::unique_ptr<OQS_KEM, decltype(&OQS_KEM_free)> kem(
      OQS_KEM_new(OQS_KEM_alg_classic_mceliece_460896), &OQS_KEM_free);
  if (!kem) {
    // Always linked in: its absence is a broken build.
    common::log::error(kKeyTarget, "Requested key exchange mechanism {} is unavailable.",
                       OQS_KEM_alg_classic_mceliece_460896);
    std::abort();
  }
  // Classic McEliece key generation in liboqs uses a great deal of stack, more than an ordinary
  // thread may have, so OQS_KEM_keypair() is not called directly here.
  auto pair = oqs::kem_keypair_on_big_stack(*kem);
  if (!pair) return ex(ExceptionType::PQKeyError, "Cannot generate KEM keypair");
  return std::move(*pair);
}

// The caller gets the secret key as bytes but the public key only as a file path;
// read_pq_public_key_file() fetches its bytes. An empty `generate` selects generate_pq_keypair().
ExResult<PqKeyPair> load_or_create_pq_keypair(std::string_view key_dir, const Host& host,
                                              const PqKeyGenerator& generate) {
  auto dir = ensure_key_dir(key_dir, host);
  if (!dir) return common::Unexpected<Exception>(dir.error());
  const std::string path =
      dirpath::join(*dir, fmt::format("zoltnet_{}.pqkey", current_user_name(host)));
  // The path ends in ".pqkey", so stripping leaves it unchanged; for "alice" the two files are
  // zoltnet_alice.pqkey and zoltnet_alice.pqkey.pub.
  const std::string secret_path = strip_pub_suffix(path);
  const std::string public_path = public_key_path(path);

  if (auto text = files::read_text(secret_path, files::Kind::Secret)) {
    auto secret = decode_secret(*text);
    files::wipe(*text);
    // A stored pair is reused only if the secret decodes to the exact size and the public file has
    // content. Anything else falls through to generation, and only a non-empty secret of the wrong
    // size is logged here.
    if (secret && secret->size() == kPqSecretKeyBytes) {
      auto public_text = files::read_text(public_path, files::Kind::Public);
      if (public_text && !public_text->empty()) {
        return PqKeyPair{public_path, std::move(*secret)};
      }
    } else if (secret && !secret->empty()) {
      // Handing out a key of the wrong size would have the KEM read past it.
      common::log::warn(kKeyTarget, "{} holds {} bytes instead of {}; making a new key pair",
                        secret_path, secret->size(), kPqSecretKeyBytes);
    }
  }

  auto pair = generate ? generate() : generate_pq_keypair();
  if (!pair) return common::Unexpected<Exception>(pair.error());
  // The generator may come from the caller, so its sizes are checked before anything is written;
  // the load above would reject a wrong secret key on each later start.
  if (pair->public_key.size() != kPqPublicKeyBytes ||
      pair->secret_key.size() != kPqSecretKeyBytes) {
    return ex(ExceptionType::PQKeyError, "Cannot generate KEM keypair");
  }
  if (auto w = write_secret_base64(secret_path, pair->secret_key.span()); !w) {
    return common::fail(w.error());
  }
  if (auto w = write_public_base64(public_path, pair->public_key); !w) {
    return common::fail(w.error());
  }
  return PqKeyPair{public_path, std::move(pair->secret_key)};
}

// An empty vector is the only failure signal. An unreadable file leaves `text` empty and ends in
// the same place as bad base64, so it logs both the warning and the error.
std::vector<uint8_t> read_pq_public_key_file(std::string_view path) {
  const std::string file = public_key_path(path);
  std::string text;
  if (auto read = files::read_text(file, files::Kind::Public)) {
    text = std::move(*read);
  } else {
    common::log::warn(kKeyTarget,
                      "Cannot read {}: {} (if not found, it was either deleted or simply not "
                      "generated yet)",
                      file, read.error().message);
  }
  if (auto decoded = common::base64_decode(text); decoded && !decoded->empty()) {
    return std::move(*decoded);
  }
  common::log::error(kKeyTarget,
                     "PQ key file content is not valid - you will need to register again.");
  return {};
}

// Stores the bare algorithm name without a line end and replaces an earlier choice. Failures of
// the path or the write are both turned into WriteError, with the cause in the text.
ExResult<void> write_crypto_algo_cfg(std::string_view key_dir, std::string_view key_function,
                                     std::string_view algorithm, const Host& host) {
  auto path = algo_cfg_path(key_dir, key_function, host);
  if (!path) {
    return ex(ExceptionType::WriteError,
              "Cannot persist default crypto algo: " + path.error().debug());
  }
  if (auto w = write_file(*path, as_bytes(algorithm)); !w) {
    return ex(ExceptionType::WriteError, "Cannot persist default crypto algo: " + w.error().debug());
  }
  return {};
}

// Writes the default only when no readable file exists, then returns what the file says. An
// earlier choice therefore wins over default_algorithm.
ExResult<std::string> persist_default_crypto_algorithm(std::string_view key_dir,
                                                       std::string_view key_function,
                                                       std::string_view default_algorithm,
                                                       const Host& host) {
  auto path = algo_cfg_path(key_dir, key_function, host);
  if (!path) {
    return ex(ExceptionType::WriteError,
              "Cannot persist default crypto algo: " + path.error().debug());
  }
  // Opening tests what matters, that the file can be read, which its mere existence would not
  // show.
  if (int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    common::log::debug(kKeyTarget, "file exists and can be opened");
  } else if (auto w = write_crypto_algo_cfg(key_dir, key_function, default_algorithm, host); !w) {
    return common::fail(w.error());
  }

  // From here on a read problem is no longer an error: it is logged and the caller gets the
  // default.
  const std::string fallback(default_algorithm);
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    common::log::debug(kKeyTarget, "Cannot read created file: {}",
                       dirpath::system_error_text(errno));
    return fallback;
  }
  ::close(fd);
  common::log::debug(kKeyTarget, "Reading created file");
  // Opens the file by its path again; the descriptor above served only to find and log an open
  // failure.
  auto text = files::read_text(*path, files::Kind::Public);
  if (!text) {
    if (text.error().code == files::kNotUtf8) {
      common::log::debug(kKeyTarget, "Read to end OK");
      common::log::debug(kKeyTarget, "Invalid UTF in file: {}", text.error().message);
    } else {
      common::log::debug(kKeyTarget, "Read to end failed: {}", text.error().message);
    }
    return fallback;
  }
  common::log::debug(kKeyTarget, "Read to end OK");
  // A file edited by hand usually ends in a line feed, which would keep the name from matching:
  // "abc\n" gives "abc". The name itself is not compared with any list here.
  std::string algorithm(trim_unicode_space(*text));
  common::log::trace(kKeyTarget, "UTF OK, file content is {}", algorithm);
  return algorithm;
}

}  // namespace wendral::key
