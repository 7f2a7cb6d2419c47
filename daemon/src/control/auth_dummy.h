#pragma once
// The test login: user names with a fixed test prefix are logged in without
// any network traffic (the control service still checks the device's token
// and signatures on every request). Log target
// "quillfern_libwendral::auth_dummy".

#include <string_view>

#include "daemon/src/control/auth_result.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/exception.h"

namespace wendral::auth_dummy {

// The six characters a test user's name begins with; the control-service
// fixture's test users carry it too.
inline constexpr std::string_view kTestUserPrefix = "tuser_";

// {no headers, "OK"} for a user name that begins with the prefix; else
// AuthenticationFailure "Dummy authentication failure".
[[nodiscard]] ExResult<network::AuthResult> authenticate(const network::ClientSession& session);

}  // namespace wendral::auth_dummy
