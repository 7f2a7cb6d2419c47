// One connection of the device's text API (the whole input is what the client
// sends) served to a new device with no keys.
//
// What must hold: a reply, when there is one, ends with "errno=<number>" and an
// empty line; a get on the same device afterwards still answers errno=0; no
// value of a secret key line (private keys, preshared key, STUN password)
// reaches the log.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/random.h"
#include "common/sync.h"
#include "fuzz/fuzz_input.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace {

namespace device = glenwick::device;

bool ends_with_errno(std::string_view reply) {
  if (reply.size() < 2 || reply.substr(reply.size() - 2) != "\n\n") return false;
  reply.remove_suffix(2);
  const size_t line = reply.rfind('\n');
  std::string_view last = line == std::string_view::npos ? reply : reply.substr(line + 1);
  if (last.substr(0, 6) != "errno=") return false;
  last.remove_prefix(6);
  if (!last.empty() && last[0] == '-') last.remove_prefix(1);
  if (last.empty()) return false;
  for (const char ch : last) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Values of the set lines that carry secrets and look like key material (at
// least 16 letters, digits or base64 signs), so that no fixed log text holds
// them by chance. A value that the request also carries outside a secret line
// (say as an unknown command) may be logged from there: it is left out.
bool looks_like_key(std::string_view value) {
  if (value.size() < 16) return false;
  for (const char ch : value) {
    const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum && ch != '+' && ch != '/' && ch != '=') return false;
  }
  return true;
}

std::vector<std::string_view> secret_values(std::string_view request) {
  static constexpr std::string_view kSecretKeys[] = {
      "private_key", "pq_private_key", "host_cert_private_key", "preshared_key",
      "stun_creds_password"};
  std::vector<std::string_view> out;
  std::string public_part;
  while (!request.empty()) {
    const size_t end = request.find('\n');
    const std::string_view line = request.substr(0, end);
    request = end == std::string_view::npos ? std::string_view() : request.substr(end + 1);
    const size_t eq = line.find('=');
    bool secret = false;
    for (const std::string_view key : kSecretKeys) {
      if (eq != std::string_view::npos && line.substr(0, eq) == key) {
        secret = true;
        if (looks_like_key(line.substr(eq + 1))) out.push_back(line.substr(eq + 1));
      }
    }
    if (!secret) public_part.append(line).push_back('\n');
  }
  std::erase_if(out, [&](std::string_view value) {
    return public_part.find(value) != std::string::npos;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static common::FakeClock clock;
  static const auto log = std::make_shared<common::log::CaptureSink>();
  static const common::log::ScopedSink scope{log, common::log::Level::Trace};
  log->clear();
  common::DeterministicRandom random{32};
  common::RwLock<device::Device> dev(std::in_place, "wg0", 1420, clock, random);
  device::testing::FakeApiHost host;

  const std::string request(reinterpret_cast<const char*>(data), size);
  const device::testing::ApiReply reply = device::testing::api_call(dev, request, &host);
  if (reply.served == device::api::Served::Replied) {
    if (!ends_with_errno(reply.text)) fuzz::fail("reply does not end with errno and a blank line");
  } else if (!reply.text.empty()) {
    fuzz::fail("a silent connection was answered");
  }
  const device::testing::ApiReply get = device::testing::api_call(dev, "get=1\n", &host);
  if (get.served != device::api::Served::Replied || get.text.size() < 9 ||
      get.text.substr(get.text.size() - 9) != "errno=0\n\n") {
    fuzz::fail("get after the connection does not answer errno=0");
  }
  for (const std::string_view secret : secret_values(request)) {
    for (const auto& line : log->lines()) {
      if (line.message.find(secret) != std::string::npos) fuzz::fail("a secret value was logged");
    }
  }
  return 0;
}
