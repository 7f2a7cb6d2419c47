/*
 * Sends a VPN's device its shutdown request; a failed send is only logged, so Registry::stop_vpn
 * carries on regardless.
 */
#include "daemon/src/session/registered_vpn.h"

#include "common/log.h"
#include "daemon/src/vpn/device_client.h"

namespace wendral::session {

void RegisteredVpn::shutdown_device() {
  if (auto r = vpn::wg_send(vpn_->device_client, "shutdown=1"); !r) {
    common::log::warn(vpn::kVpnTarget, "Device shutdown not sent: {}", r.error().debug());
  }
}

}  // namespace wendral::session
