#pragma once
// The trust anchors of every TLS connection the daemon makes: the built-in public
// roots, plus at most one extra CA file from the settings (a private CA, or a
// test's own). Server certificates are always verified, host name included.
//
// The built-in roots are parsed once per process and shared: a new connection
// (and the DNS-over-HTTPS path makes one per request) then costs a TLS handshake,
// not the parsing of every root. Stores may be used from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "common/result.h"

namespace wendral::network {

// libcurl's process-wide set-up, done once before the first handle is made.
// Safe to call from any thread, any number of times.
void curl_global_setup();

class RootStore {
 public:
  // The built-in roots plus the certificates of `extra_ca_file` (empty: none).
  // Fails when that file cannot be read ("cannot read extra CA file {path}:
  // {system's reason}"), is larger than 1 MiB or holds no PEM certificate.
  [[nodiscard]] static common::Result<RootStore> open(const std::string& extra_ca_file);

  // How many certificates the store trusts.
  [[nodiscard]] uint32_t certificate_count() const { return count_; }

  // Makes `curl` verify the peer and its name against exactly these roots: the
  // library's compiled-in CA file and directory are switched off, and every TLS
  // context the handle makes gets this store. The RootStore must outlive the
  // handle's transfers. Fails only when libcurl refuses an option.
  [[nodiscard]] common::Status apply(CURL* curl) const;

 private:
  RootStore(std::shared_ptr<X509_STORE> store, uint32_t count)
      : store_(std::move(store)), count_(count) {}
  std::shared_ptr<X509_STORE> store_;
  uint32_t count_ = 0;
};

}  // namespace wendral::network
