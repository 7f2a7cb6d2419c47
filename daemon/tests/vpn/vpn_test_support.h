#pragma once
// What the orchestration tests (and the configured-peers benchmark) share: a
// session signed in to a control-service fixture that knows the mesh's peers
// 100.64.0.1 to 100.64.0.{count} with their keys, and configuration documents
// made of peer entries.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/testing/testing.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/endpoint_id.h"
#include "daemon/src/vpn/session_fields.h"
#include "daemon/src/vpn/vpn.h"
#include "netutils/src/ip_network.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::vpn::testing {

// The server-event side of a tick: counts the checks, raises
// "update_config" when asked to, and keeps the wake notices and metric
// batches it is given.
class RecordingEvents final : public TickEvents {
 public:
  void check_server_notifications(const SessionRef& session) override {
    ++checks;
    if (raise_update_config) session.fields.update_config = true;
    // Stands for the pass's failed control-service requests.
    for (const Exception& e : failures) session.client.errors.push_back(e);
  }
  void queue_wake_notice(const SessionRef& session) override {
    wake_notices.push_back(session.client.vpn_server);
  }
  void queue_metrics(nlohmann::json batch) override { metric_batches.push_back(std::move(batch)); }
  void queue_front_end_text(const SessionRef&, std::string text) override {
    front_end_texts.push_back(std::move(text));
  }
  void remote_log(std::string_view text) override { remote_logs.emplace_back(text); }

  int checks = 0;
  bool raise_update_config = false;
  std::vector<Exception> failures;  // added to the session's list on every check
  std::vector<std::string> wake_notices;  // the control service of each
  std::vector<nlohmann::json> metric_batches;
  std::vector<std::string> front_end_texts;  // as sent, "/msg " included
  std::vector<std::string> remote_logs;
};

struct PeerRig {
  // `pq_key_bytes`: size of each peer's post-quantum key before base64 (a
  // fetched key of another size is refused).
  explicit PeerRig(int count = 4, size_t pq_key_bytes = key::kPqPublicKeyBytes,
                   fixtures::ControlService::Options service_options = {});

  common::testing::TempDir dir;           // the key directory is dir/"keys"
  fixtures::ControlService service;       // outlives the session
  network::ClientSession client{"vpn"};
  SessionVpnFields fields;
  std::string key_dir;

  [[nodiscard]] SessionRef session() { return {client, fields, key_dir}; }

  // Peer n: endpoint id, keys (base64).
  [[nodiscard]] static EndpointId id(int n);
  [[nodiscard]] static std::string public_key(int n);
  [[nodiscard]] static std::string cert_key(int n);
  [[nodiscard]] std::string pq_key(int n) const;
  [[nodiscard]] static std::string pq_key(int n, size_t bytes);
  // Peer n's configuration entry (vpn_ip_address 100.64.0.n, LAN
  // 192.168.1.n:51820, public 203.0.113.n:40000, client 3.7.0), with the
  // changes applied: a null value removes the member.
  [[nodiscard]] static nlohmann::json entry(int n, const nlohmann::json& changes = {});
  // {"config": {...}, "endpoints": [{"config": {"peers": entries}}]}
  [[nodiscard]] static nlohmann::json document(const std::vector<nlohmann::json>& entries,
                                               const nlohmann::json& config = {});

 private:
  size_t pq_key_bytes_;
};

// Gives a device its host certificate (both halves in one "set=1", as the
// bring-up does); the device's reply.
[[nodiscard]] ExResult<std::string> send_host_cert(const DeviceClient& client,
                                                   const key::Certificate& cert);

// A network from its text form (the tests' literals are valid).
inline netutils::IpNetwork net(const char* text) { return *netutils::IpNetwork::parse(text); }

// The text form of each network, in order.
inline std::vector<std::string> texts(const std::vector<netutils::IpNetwork>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) out.push_back(n.to_string());
  return out;
}

}  // namespace wendral::vpn::testing
