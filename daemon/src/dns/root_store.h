#pragma once
// The trust anchors of every TLS connection the daemon makes: the built-in public
// roots, plus at most one extra CA file from the settings (a private CA, or a
// test's own). Server certificates are always verified, host name included.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/result.h"

namespace wendral::network {

// libcurl's process-wide set-up, done once before the first handle is made.
// Safe to call from any thread, any number of times.
void curl_global_setup();

class RootStore {
 public:
  // The built-in roots plus the certificates of `extra_ca_file` (empty: none).
  // Fails when that file cannot be read or holds no PEM certificate.
  [[nodiscard]] static common::Result<RootStore> open(const std::string& extra_ca_file);

  [[nodiscard]] std::span<const uint8_t> pem() const { return pem_; }

  // Makes `curl` verify the peer and its name against exactly these roots: the
  // library's compiled-in CA file and directory are switched off. Fails only when
  // libcurl refuses an option.
  [[nodiscard]] common::Status apply(CURL* curl) const;

 private:
  explicit RootStore(std::vector<uint8_t> pem) : pem_(std::move(pem)) {}
  std::vector<uint8_t> pem_;
};

}  // namespace wendral::network
