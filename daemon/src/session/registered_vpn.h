#pragma once
// A running VPN in the registry's VPN table: the orchestration's record as
// the registry handles it (its handle, its run state, the device's shutdown).
// Called only under the VPN table's lock.

#include <memory>
#include <utility>

#include "daemon/src/session/registry_entries.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::session {

class RegisteredVpn final : public VpnRecord {
 public:
  explicit RegisteredVpn(std::unique_ptr<vpn::VPN> vpn) : vpn_(std::move(vpn)) {}

  void set_vpn_handle(VpnHandle handle) override { handle_ = handle; }
  void set_run_state(uint8_t state) override { vpn_->run_state = vpn::RunState(state); }
  void shutdown_device() override;

  [[nodiscard]] vpn::VPN& vpn() { return *vpn_; }
  [[nodiscard]] VpnHandle handle() const { return handle_; }

 private:
  std::unique_ptr<vpn::VPN> vpn_;
  VpnHandle handle_ = 0;
};

}  // namespace wendral::session
