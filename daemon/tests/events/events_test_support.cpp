/*
 * Builds a registry holding one session for the event tests, optionally signs that session up with
 * a control-service fixture, and polls for results that other threads produce.
 */
#include "daemon/tests/events/events_test_support.h"

#include <thread>

#include "daemon/tests/control/control_test_support.h"

namespace wendral::events::testing {

RegisteredSession::RegisteredSession(const std::string& server_url,
                                     session::RegistrySettings settings)
    : registry(session::Registry::create(std::move(settings))) {
  auto record = std::make_unique<session::Session>("network");
  record->vpn_server = server_url;
  record->client_host_name = "alice-laptop";
  record->name_resolution.use_dns_over_https = false;
  // The raw pointer is taken before the registry receives the record, and it is valid only while
  // the registry keeps the session.
  session = record.get();
  handle = registry->make_session_static(record);
}

void RegisteredSession::sign_up_with(fixtures::ControlService& service,
                                     const std::filesystem::path& key_dir) {
  network::testing::unset_proxy_environment();
  network::testing::set_identity(*session, service.url(),
                                 network::testing::signing_certificate(key_dir));
  network::testing::register_with(service, *session);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition met during the final sleep, and means that even a zero
  // limit evaluates it once.
  return done();
}

}  // namespace wendral::events::testing
