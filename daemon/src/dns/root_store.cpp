#include "daemon/src/dns/root_store.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "daemon/src/dns/builtin_roots.h"

namespace wendral::network {
namespace {

constexpr size_t kMaxExtraCaBytes = 1 << 20;

// Number of certificates OpenSSL reads from the PEM text.
int count_certificates(const std::vector<uint8_t>& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

}  // namespace

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

common::Result<RootStore> RootStore::open(const std::string& extra_ca_file) {
  const auto builtin = builtin_roots_pem();
  std::vector<uint8_t> pem(builtin.begin(), builtin.end());
  if (extra_ca_file.empty()) return RootStore(std::move(pem));

  std::ifstream in(extra_ca_file, std::ios::binary);
  if (!in) return common::fail(fmt::format("cannot read extra CA file {}", extra_ca_file));
  std::vector<uint8_t> extra;
  extra.reserve(4096);
  char c;
  while (extra.size() <= kMaxExtraCaBytes && in.get(c)) extra.push_back(uint8_t(c));
  if (extra.size() > kMaxExtraCaBytes) {
    return common::fail(fmt::format("extra CA file {} is larger than 1 MiB", extra_ca_file));
  }
  if (count_certificates(extra) == 0) {
    return common::fail(fmt::format("extra CA file {} holds no PEM certificate", extra_ca_file));
  }
  pem.push_back('\n');
  pem.insert(pem.end(), extra.begin(), extra.end());
  return RootStore(std::move(pem));
}

common::Status RootStore::apply(CURL* curl) const {
  curl_blob blob{};
  blob.data = const_cast<uint8_t*>(pem_.data());
  blob.len = pem_.size();
  blob.flags = CURL_BLOB_COPY;
  const CURLcode codes[] = {
      curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr)),
      curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr)),
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
  };
  for (CURLcode code : codes) {
    if (code != CURLE_OK) {
      return common::fail(fmt::format("TLS trust set-up refused: {}", curl_easy_strerror(code)));
    }
  }
  return common::ok();
}

}  // namespace wendral::network
