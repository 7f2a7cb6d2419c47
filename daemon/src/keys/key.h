#pragma once
// The device's long-lived keys and the signatures made with them.
//
// Key store: the files of one key directory, each named after the user
// ("zoltnet_{user}..."), each holding one line of standard base64 without a
// line break:
//   zoltnet_{user}.{algorithm}.cert (+ ".pub")  signing certificate, a Dilithium or
//                                               Falcon key pair
//   zoltnet_{user}.hscert (+ ".pub")            handshake certificate: Ed25519 seed
//                                               and public key (44 characters each)
//   zoltnet_{user}.pqkey (+ ".pub")             Classic-McEliece-460896 key pair
//   zoltnet_{user}_{key function}.cfg           the algorithm chosen for a key
//                                               function, plain text
// Private files are written 0600 and public ones 0644, each through a temporary
// file and a rename (a link in the way is replaced, never written through);
// private files are read without following links and an existing one that is
// readable by others is tightened to 0600 when it is read. Private keys never
// appear in log records or error texts.
//
// Every operation runs on the caller's thread and blocks on the file system;
// there are no locks here (one session start at a time calls the loaders).
// `oqs_sign` may run on any thread. Log target "quillfern_libwendral::key".

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "daemon/src/host/env.h"
#include "daemon/src/exception.h"
#include "oqs/big_stack.h"

namespace wendral::key {

// ---------------------------------------------------------------------------
// What the key store takes from the host: the environment ($HOME, $SUDO_USER)
// and the effective user's entry in the user database. Tests pass fakes.

struct UserEntry {
  std::string name;  // may be empty
  std::string home;  // may be empty
};

// The effective user's entry; nullopt when the lookup fails or finds nothing.
using UserLookup = std::function<std::optional<UserEntry>()>;

struct Host {
  env::Lookup env;
  UserLookup effective_user;

  // The process environment and the real user database (looked up by the
  // effective user id with a 16384-byte buffer).
  static const Host& system();
};

// ---------------------------------------------------------------------------
// Signature algorithms: exactly five names, matched byte for byte, each served
// by the liboqs algorithm of the same name. The Dilithium names are round-3
// Dilithium (the Dilithium5 secret key is 4864 bytes).

enum class SigAlgorithm : uint8_t { Dilithium2, Dilithium3, Dilithium5, Falcon512, Falcon1024 };

[[nodiscard]] std::optional<SigAlgorithm> sig_algorithm_from_name(std::string_view name);
[[nodiscard]] std::string_view sig_algorithm_name(SigAlgorithm algorithm);

// A signature key pair with its algorithm name ("Dilithium5", ..., or
// "ed25519" for the handshake certificate, whose private key is the 32-byte
// seed). Copies are explicit (`clone`); the private key is wiped when dropped.
struct Certificate {
  std::string algorithm;
  common::SecretBytes private_key;
  std::vector<uint8_t> public_key;

  [[nodiscard]] Certificate clone() const;
};

inline constexpr std::string_view kHandshakeCertAlgorithm = "ed25519";

// ---------------------------------------------------------------------------
// File names.

// The effective user's login name; "unknown" when the user database has no
// usable (non-empty, UTF-8) name. For "root", a set $SUDO_USER replaces it
// (even when empty), unless it could not be a single file-name part (holds "/"
// or NUL, or is "." or ".."): then it is ignored with a warning.
[[nodiscard]] std::string current_user_name(const Host& host = Host::system());

// "x.pqkey" -> "x.pqkey.pub"; a path already ending in ".pub" is unchanged.
[[nodiscard]] std::string public_key_path(std::string_view path);
// "x.pub" -> "x"; "pub" and other names unchanged.
[[nodiscard]] std::string strip_pub_suffix(std::string_view name);

// "~" and "~/..." start at the home directory ($HOME when set and not empty,
// else the user database's); anything else, or no home, stays as it is.
[[nodiscard]] std::string expand_home(std::string_view path, const Host& host = Host::system());

// expand_home, then creates the directory with its missing parents (0700). An
// existing directory must pass files::check_key_dir (owned by the daemon's user;
// narrowed to 0700 when group or others may write to it).
// Failure: CertificateError "Failed creating dir {expanded path}" (the reason
// goes to the log).
[[nodiscard]] ExResult<std::string> ensure_key_dir(std::string_view path,
                                                   const Host& host = Host::system());

// The peer key cache directory of a user: the key directory joined with the
// domain of the user name (the text after "@" when there is exactly one "@",
// else nothing: the key directory itself). Created 0700 when missing.
// Failures: InvalidValue when the domain could not be a single file-name part;
// SystemError "Failed to create create directory {dir}: {error}".
[[nodiscard]] ExResult<std::string> peer_key_dir(std::string_view key_dir,
                                                 std::string_view username);

// ---------------------------------------------------------------------------
// Files.

// Writes a public file (0644): peer keys, algorithm files, ".pub" files.
// Failures are SystemError (kind 19): "Failed to create file {path}: {error}"
// or "Failed to write to file {path}: {error}".
[[nodiscard]] ExResult<void> write_file(std::string_view path, std::span<const uint8_t> bytes);
// The same for a file holding a private key (0600).
[[nodiscard]] ExResult<void> write_secret_file(std::string_view path,
                                               std::span<const uint8_t> bytes);

// Logs the message as a warning, then deletes public_key_path(path); a failed
// deletion is ignored.
void remove_key_file(std::string_view path, std::string_view message);

// The certificate in path (private key) and public_key_path(path); none when
// either is missing, empty or not valid base64. Key lengths are not checked.
[[nodiscard]] std::optional<Certificate> read_certificate_from_file(std::string_view algorithm,
                                                                    std::string_view path);

// ---------------------------------------------------------------------------
// Loaders: read the key files, or make and write new keys when they are
// missing or do not decode. Files already written stay when a later step fails.

// The signing certificate "zoltnet_{user}.{algorithm}.cert" (+ ".pub"). A
// stored pair whose key lengths are not the algorithm's (say one that an
// earlier build made in another format) is replaced by a new pair, with one
// warning. The algorithm is checked against the five names before any file is
// touched: CertificateError "Unknown signature algorithm: {name}". Other failures:
// CertificateError "Failed creating dir ...", "Failed to create signature
// algorithm {name}: AlgorithmDisabled", "Failed to generate {name} keypair:
// Error" (or "ErrorExternalOpenSSL"); write failures as write_secret_file.
[[nodiscard]] ExResult<Certificate> load_or_create_signing_cert(std::string_view algorithm,
                                                               std::string_view key_dir,
                                                               const Host& host = Host::system());

// The "ed25519" certificate: a seed from the kernel's random source and its
// Ed25519 public key.
[[nodiscard]] ExResult<Certificate> load_or_create_handshake_cert(
    std::string_view key_dir, const Host& host = Host::system());

inline constexpr size_t kPqPublicKeyBytes = 524160;
inline constexpr size_t kPqSecretKeyBytes = 13568;

// The Classic-McEliece-460896 key pair as the loader hands it out: where the
// public key lies (it is large; read it with read_pq_public_key_file) and the
// secret key.
struct PqKeyPair {
  std::string public_key_path;
  common::SecretBytes secret_key;
};

// Makes a key pair; the default runs liboqs on the large-stack thread.
// Failure: PQKeyError "Cannot generate KEM keypair".
using PqKeyGenerator = std::function<ExResult<oqs::KemKeyPair>()>;
[[nodiscard]] ExResult<oqs::KemKeyPair> generate_pq_keypair();

// Existing pair: the secret file decodes to exactly 13568 bytes and the public
// file is not empty (it is not decoded here). Otherwise a new pair is made and
// written, which the control service learns at the next registration.
[[nodiscard]] ExResult<PqKeyPair> load_or_create_pq_keypair(
    std::string_view key_dir, const Host& host = Host::system(),
    const PqKeyGenerator& generate = generate_pq_keypair);

// The decoded public_key_path(path); empty (after an Error record) when the
// file is unreadable, empty or not valid base64.
[[nodiscard]] std::vector<uint8_t> read_pq_public_key_file(std::string_view path);

// ---------------------------------------------------------------------------
// Algorithm per key function ("zoltnet_{user}_{key function}.cfg").

// Writes the algorithm name. Failure: WriteError "Cannot persist default
// crypto algo: " followed by the debug form of the write error.
[[nodiscard]] ExResult<void> write_crypto_algo_cfg(std::string_view key_dir,
                                                   std::string_view key_function,
                                                   std::string_view algorithm,
                                                   const Host& host = Host::system());

// The algorithm recorded for the key function, trimmed of white space. A
// missing file is first written with the default; a file that exists but
// cannot be read (or is not UTF-8) gives the default and is left alone.
[[nodiscard]] ExResult<std::string> persist_default_crypto_algorithm(
    std::string_view key_dir, std::string_view key_function, std::string_view default_algorithm,
    const Host& host = Host::system());

// ---------------------------------------------------------------------------
// Signing: the one signature the device makes towards the control service.

// Receives the text for the front end when the signing call itself fails; the
// session layer puts it into the session's message slot.
using FrontEndNotice = std::function<void(const std::string& text)>;

// Signs the message with the certificate's private key, then verifies the
// signature with its public key before handing it out. Failures, all
// CertificateError: "Unknown sig algo '{name}'", "'{name}' signature algorithm
// not enabled in OQS", and "certificate file is not valid or corrupted" for a
// private or public key of the wrong length, a failing signing call (which also
// sends "/msg panic: Error signing, ..." to the front end) and a signature that
// does not verify (a public key of another pair).
[[nodiscard]] ExResult<std::vector<uint8_t>> oqs_sign(std::string_view algorithm,
                                                      const Certificate& certificate,
                                                      std::span<const uint8_t> message,
                                                      const FrontEndNotice& tell_front_end);

// ---------------------------------------------------------------------------
// Key texts (base64: RFC 4648 with padding, strict; hex: lower case out, either
// case in).

// A 32-byte X25519 key in four forms. Private keys live in it too, so every
// form is wiped when it is dropped and copies are explicit.
struct WgKey {
  std::string base64_text;
  common::SecretBytes key_bytes;  // all decoded bytes, 32 for a well-formed key
  std::string hex_text;
  common::SecretArray<32> raw_key;  // the first 32 bytes

  WgKey() = default;
  ~WgKey();
  WgKey(WgKey&&) noexcept = default;
  WgKey& operator=(WgKey&&) noexcept = default;
  [[nodiscard]] WgKey clone() const;
};

// InvalidKey "Keypair {text} is not valid base64", or "Keypair {text} is
// shorter than 32 bytes". Callers pass public key texts (or texts they just
// made): the text is quoted in the error.
[[nodiscard]] ExResult<WgKey> keypair_from_base64(std::string_view text);
// InvalidKey "Keypair {text} is not valid hex" unless an even number of hex
// digits; then as keypair_from_base64.
[[nodiscard]] ExResult<WgKey> keypair_from_hex(std::string_view text);
// Exactly 64 hex digits. InvalidKey "Invalid key hex string, len must be 64.
// Cannot convert to bin" or "Invalid key hex string, cannot convert to bin".
[[nodiscard]] ExResult<common::SecretArray<32>> hex_key_to_bytes(std::string_view text);

}  // namespace wendral::key
