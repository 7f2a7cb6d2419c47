/*
 * Decides a login by a case-sensitive test of the user name alone: "tuser_" by itself passes,
 * "Tuser_a" fails.
 */
#include "daemon/src/control/auth_dummy.h"

#include "common/log.h"

namespace wendral::auth_dummy {

ExResult<network::AuthResult> authenticate(const network::ClientSession& session) {
  common::log::debug("quillfern_libwendral::auth_dummy", "======DUMMY AUTHENTICATION======");
  if (session.username.starts_with(kTestUserPrefix)) return network::AuthResult{{}, "OK"};
  return ex(ExceptionType::AuthenticationFailure, "Dummy authentication failure");
}

}  // namespace wendral::auth_dummy
