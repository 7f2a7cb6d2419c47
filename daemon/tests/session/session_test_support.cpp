/*
 * Adds sessions to a registry and measures its tables for the session and registry tests.
 */
#include "daemon/tests/session/session_test_support.h"

namespace wendral::session::testing {

SessionHandle add_session(Registry& registry) {
  auto session = std::make_unique<Session>("network");
  return registry.make_session_static(session);
}

std::vector<size_t> session_table_lengths(Registry& r) {
  // The guards last until the whole list is built, left to right, so the read locks overlap and
  // this order matters.
  return {r.sessions.read("test")->size(),    r.abort_handles.read("test")->size(),
          r.messages.read("test")->size(),    r.csrf.read("test")->size(),
          r.sessid.read("test")->size(),      r.status.read("test")->size(),
          r.eventsource.read("test")->size(), r.localevents.read("test")->size(),
          r.relays.read("test")->size(),      r.callbacks.read("test")->size()};
}

}  // namespace wendral::session::testing
