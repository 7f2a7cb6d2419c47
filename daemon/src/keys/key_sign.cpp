// Post-quantum signatures and the key-text conversions of the key module.
#include <fmt/ranges.h>

#include <memory>

#include "common/encoding.h"
#include "common/log.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/log/log_targets.h"
#include "oqs/oqs.h"

namespace wendral::key {
namespace {

constexpr std::string_view kCorrupted = "certificate file is not valid or corrupted";

struct SigName {
  SigAlgorithm algorithm;
  std::string_view name;  // ours and liboqs's
};
constexpr SigName kSigNames[] = {
    {SigAlgorithm::Dilithium2, OQS_SIG_alg_dilithium_2},
    {SigAlgorithm::Dilithium3, OQS_SIG_alg_dilithium_3},
    {SigAlgorithm::Dilithium5, OQS_SIG_alg_dilithium_5},
    {SigAlgorithm::Falcon512, OQS_SIG_alg_falcon_512},
    {SigAlgorithm::Falcon1024, OQS_SIG_alg_falcon_1024},
};

// Shortens base64 text for the log; text of 12 characters or fewer passes unchanged.
std::string first_12(std::string text) {
  if (text.size() > 12) text.resize(12);
  return text;
}

// clear() only sets the length to zero and leaves the characters in memory, so they are
// overwritten first.
void wipe(std::string& text) {
  if (!text.empty()) common::secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace

std::optional<SigAlgorithm> sig_algorithm_from_name(std::string_view name) {
  for (const auto& s : kSigNames) {
    if (s.name == name) return s.algorithm;  // exact bytes, case-sensitive
  }
  return std::nullopt;
}

std::string_view sig_algorithm_name(SigAlgorithm algorithm) {
  for (const auto& s : kSigNames) {
    if (s.algorithm == algorithm) return s.name;
  }
  // An algorithm missing from kSigNames gives an empty name, so a new enumerator needs a row in
  // that table for both directions of the lookup.
  return {};
}

Certificate Certificate::clone() const { return {algorithm, private_key.clone(), public_key}; }

// Signs message with the certificate's private key, then verifies the result with its public key
// before returning it. Failures are CertificateError; the front end is told only when the signing
// call itself fails, not for an unknown algorithm, a wrong key length or a failed verification.
ExResult<std::vector<uint8_t>> oqs_sign(std::string_view algorithm, const Certificate& certificate,
                                        std::span<const uint8_t> message,
                                        const FrontEndNotice& tell_front_end) {
  common::log::debug(kKeyTarget, "OQS Signing message with {}\n[{}]", algorithm,
                     fmt::join(message, ", "));
  const auto sig_algorithm = sig_algorithm_from_name(algorithm);
  if (!sig_algorithm) {
    return ex(ExceptionType::CertificateError, fmt::format("Unknown sig algo '{}'", algorithm));
  }
  // OQS_SIG_new wants a zero-terminated name, hence the temporary string, which lives until the
  // call is over. It returns null for an algorithm that the linked liboqs was built without.
  std::unique_ptr<OQS_SIG, decltype(&OQS_SIG_free)> sig(
      OQS_SIG_new(std::string(sig_algorithm_name(*sig_algorithm)).c_str()), &OQS_SIG_free);
  if (!sig) {
    return ex(ExceptionType::CertificateError,
              fmt::format("'{}' signature algorithm not enabled in OQS", algorithm));
  }
  common::log::debug(kKeyTarget, "Doing the actual sign, (len={})", message.size());
  common::log::trace(kKeyTarget, "Message being signed: [{}]", fmt::join(message, ", "));
  common::log::debug(kKeyTarget, "private key len is {}", certificate.private_key.size());
  // OQS_SIG_sign receives the key as a bare pointer without a length, so a shorter key would make
  // it read past the end of the buffer.
  if (certificate.private_key.size() != sig->length_secret_key) {
    return ex(ExceptionType::CertificateError, std::string(kCorrupted));
  }

  // length_signature is the maximum. Falcon signatures vary in length, so the buffer is cut to
  // signature_len after signing; the verification relies on that exact size.
  std::vector<uint8_t> signature(sig->length_signature);
  size_t signature_len = 0;
  const OQS_STATUS rc = OQS_SIG_sign(sig.get(), signature.data(), &signature_len, message.data(),
                                     message.size(), certificate.private_key.data());
  if (rc != OQS_SUCCESS) {
    const std::string_view error_name = rc == OQS_ERROR ? "Error" : "ErrorExternalOpenSSL";
    // The notice is optional: an empty callback is skipped and the caller still gets the error.
    if (tell_front_end) {
      tell_front_end(fmt::format(
          "/msg panic: Error signing, error was: {}\nThis error usually occurs when your "
          "certificate file is not valid or corrupted.\nYou may need to re-register your "
          "endpoint.\nContact your administrator with this error message if you need further "
          "advice.",
          error_name));
    }
    return ex(ExceptionType::CertificateError, std::string(kCorrupted));
  }
  signature.resize(signature_len);
  common::log::debug(kKeyTarget, "Done the actual sign");
  common::log::debug(kKeyTarget, "Sig={}", first_12(common::base64_encode(signature)));

  // A signature that the control service would reject is not handed out: the
  // halves of the certificate must belong together.
  if (certificate.public_key.size() != sig->length_public_key ||
      OQS_SIG_verify(sig.get(), message.data(), message.size(), signature.data(),
                     signature.size(), certificate.public_key.data()) != OQS_SUCCESS) {
    return ex(ExceptionType::CertificateError, std::string(kCorrupted));
  }
  common::log::debug(kKeyTarget, "{} sig locally verified as OK", algorithm);
  common::log::debug(kKeyTarget, "pubkey used was ({})",
                     first_12(common::base64_encode(certificate.public_key)));
  return signature;
}

WgKey::~WgKey() {
  // std::string does not wipe its contents, so the two text forms are wiped here; key_bytes and
  // raw_key are left to their own types.
  wipe(base64_text);
  wipe(hex_text);
}

WgKey WgKey::clone() const {
  WgKey out;
  out.base64_text = base64_text;
  out.key_bytes = key_bytes.clone();
  out.hex_text = hex_text;
  out.raw_key = raw_key.clone();
  return out;
}

// Fills all four forms of a key from its base64 text. At least 32 bytes are required and more are
// accepted: 64 bytes give 128 hex digits and a full key_bytes, while raw_key takes the first 32.
ExResult<WgKey> keypair_from_base64(std::string_view text) {
  auto decoded = common::base64_decode(text);
  if (!decoded) {
    return ex(ExceptionType::InvalidKey, fmt::format("Keypair {} is not valid base64", text));
  }
  common::SecretBytes bytes{std::span<const uint8_t>(*decoded)};
  // The plain decoded buffer is wiped before the length check, so the error return below leaves no
  // copy in it either.
  if (!decoded->empty()) common::secure_wipe(decoded->data(), decoded->size());
  if (bytes.size() < 32) {
    return ex(ExceptionType::InvalidKey,
              fmt::format("Keypair {} is shorter than 32 bytes", text));
  }
  WgKey key;
  key.base64_text = std::string(text);
  key.hex_text = common::hex_encode(bytes.span());
  key.raw_key = common::SecretArray<32>(bytes.span().subspan<0, 32>());
  // The move comes last because hex_text and raw_key are both derived from bytes.
  key.key_bytes = std::move(bytes);
  return key;
}

// Goes through base64 so that the length check and the filling of the forms stay in
// keypair_from_base64. hex_text is therefore encoded afresh and need not match the caller's
// spelling.
ExResult<WgKey> keypair_from_hex(std::string_view text) {
  auto decoded = common::hex_decode(text);
  if (!decoded) {
    return ex(ExceptionType::InvalidKey, fmt::format("Keypair {} is not valid hex", text));
  }
  std::string base64 = common::base64_encode(*decoded);
  if (!decoded->empty()) common::secure_wipe(decoded->data(), decoded->size());
  auto key = keypair_from_base64(base64);
  wipe(base64);
  return key;
}

// Unlike the keypair functions this takes exactly 32 bytes. The check for 64 digits comes first
// and is what makes the fixed-size span over the decoded data valid.
ExResult<common::SecretArray<32>> hex_key_to_bytes(std::string_view text) {
  if (text.size() != 64) {
    return ex(ExceptionType::InvalidKey,
              "Invalid key hex string, len must be 64. Cannot convert to bin");
  }
  auto decoded = common::hex_decode(text);
  if (!decoded) {
    return ex(ExceptionType::InvalidKey, "Invalid key hex string, cannot convert to bin");
  }
  common::SecretArray<32> out(std::span<const uint8_t, 32>(decoded->data(), 32));
  common::secure_wipe(decoded->data(), decoded->size());
  return out;
}

}  // namespace wendral::key
