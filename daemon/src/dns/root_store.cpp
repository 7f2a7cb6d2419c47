/*
 * Builds OpenSSL certificate stores and hooks them into curl handles. RootStore::open parses PEM
 * text into certificates and either hands out the process-wide built-in store or builds a separate
 * one that adds the extra file's certificates. RootStore::apply then registers a callback through
 * which libcurl passes each new TLS context, and the callback puts the store in place. The
 * built-in certificates and their store are function-local statics, so the first caller builds
 * them and concurrent callers wait for it.
 */
#include "daemon/src/dns/root_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/unique_fd.h"
#include "daemon/src/dns/builtin_roots.h"

namespace wendral::network {
namespace {

constexpr size_t kMaxExtraCaBytes = 1 << 20;

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

// The certificates OpenSSL reads from the PEM text.
std::vector<Certificate> read_certificates(std::span<const uint8_t> pem) {
  std::vector<Certificate> out;
  // The BIO reads straight from the span's memory without copying it, so pem has to stay valid
  // until BIO_free; the parsed certificates do not refer to it.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert);
  BIO_free(bio);
  return out;
}

std::shared_ptr<X509_STORE> new_store(const std::vector<Certificate>& a,
                                      const std::vector<Certificate>& b) {
  // The deleter goes in with the pointer, so the early return below frees a half-filled store.
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return nullptr;
  for (const auto* list : {&a, &b}) {
    for (const auto& cert : *list) {
      if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return nullptr;  // up-refs cert
    }
  }
  return store;
}

// Up to `limit` bytes of the file into `out`. Errors: the system's text.
// Non-blocking, so that a FIFO named by mistake is an error, not a wait for a
// writer that may never come (start-up reads the file too).
common::Status read_at_most(const std::string& path, size_t limit, std::vector<uint8_t>& out) {
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return common::fail(std::string(std::strerror(errno)));
  std::array<uint8_t, 4096> chunk{};
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), std::min(chunk.size(), limit - out.size()));
    // A FIFO without a writer ends here as well: the read returns 0 at once, and open then reports
    // that the file holds no certificate.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(std::string(std::strerror(errno)));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  return common::ok();
}

// The built-in roots, parsed at first use and kept for the life of the process.
const std::vector<Certificate>& builtin_certificates() {
  static const std::vector<Certificate> certs = read_certificates(builtin_roots_pem());
  return certs;
}

const std::shared_ptr<X509_STORE>& builtin_store() {
  static const std::shared_ptr<X509_STORE> store = new_store(builtin_certificates(), {});
  return store;
}

// Each TLS context the handle makes trusts exactly the store (SSL_CTX_set1_cert_store
// takes its own reference).
CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

common::Result<RootStore> RootStore::open(const std::string& extra_ca_file) {
  const auto& builtin = builtin_certificates();
  if (extra_ca_file.empty()) {
    // A failed build leaves a null pointer in the static for good, so it is checked on each call.
    if (!builtin_store()) return common::fail(std::string("cannot build the root store"));
    return RootStore(builtin_store(), uint32_t(builtin.size()));
  }

  std::vector<uint8_t> extra;
  // One byte over the limit is requested so that the size tells the cases apart: a file of
  // 1,048,576 bytes passes, while a larger one yields 1,048,577 bytes and is refused without being
  // read to its end.
  if (auto read = read_at_most(extra_ca_file, kMaxExtraCaBytes + 1, extra); !read) {
    return common::fail(
        fmt::format("cannot read extra CA file {}: {}", extra_ca_file, read.error().message));
  }
  if (extra.size() > kMaxExtraCaBytes) {
    return common::fail(fmt::format("extra CA file {} is larger than 1 MiB", extra_ca_file));
  }
  const auto extra_certs = read_certificates(extra);
  if (extra_certs.empty()) {
    return common::fail(fmt::format("extra CA file {} holds no PEM certificate", extra_ca_file));
  }
  // The extra certificates go into a new store because the built-in one is shared across the
  // process; adding them there would widen the trust of other RootStores too.
  auto store = new_store(builtin, extra_certs);
  if (!store) return common::fail(std::string("cannot build the root store"));
  return RootStore(std::move(store), uint32_t(builtin.size() + extra_certs.size()));
}

common::Status RootStore::apply(CURL* curl) const {
  const CURLcode codes[] = {
      curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr)),
      curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr)),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &install_store),
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store_.get())),
  };
  // The array sets all the options before any result is looked at, so after a failure the handle
  // may hold part of the set-up and should not be used for a transfer.
  for (CURLcode code : codes) {
    if (code != CURLE_OK) {
      return common::fail(fmt::format("TLS trust set-up refused: {}", curl_easy_strerror(code)));
    }
  }
  return common::ok();
}

}  // namespace wendral::network
