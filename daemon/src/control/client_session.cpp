/*
 * Sets a new session's name and the addresses of the clock and random source it borrows.
 */
#include "daemon/src/control/client_session.h"

namespace wendral::network {

ClientSession::ClientSession(std::string session_name, const common::Clock& clock,
                             common::RandomSource& random)
    : name(std::move(session_name)), clock(&clock), random(&random) {}

}  // namespace wendral::network
