#include "daemon/tests/events/events_test_support.h"

namespace wendral::events::testing {

RegisteredSession::RegisteredSession(const std::string& server_url) {
  auto record = std::make_unique<session::Session>("network");
  record->vpn_server = server_url;
  record->client_host_name = "alice-laptop";
  record->name_resolution.use_dns_over_https = false;
  session = record.get();
  handle = registry->make_session_static(record);
}

}  // namespace wendral::events::testing
