#pragma once
// The Pyxo gateway mode's thread. The mode has no work of its own yet: the
// thread only shows in the log that it runs, until the mode is switched off.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "common/sync.h"

namespace wendral::pyxo {

inline constexpr std::string_view kLogTarget = "quillfern_libwendral::pyxo";

// The slot of the running gateway thread. Empty means no gateway thread should run.
//
// Threads: the VPN tick calls start() and stop(); the gateway thread checks the
// slot once per pass. state_ guards the occupancy and the generation; neither
// side holds it while the thread waits.
class GatewaySlot : public std::enable_shared_from_this<GatewaySlot> {
 public:
  static std::shared_ptr<GatewaySlot> create(
      std::chrono::milliseconds pause = std::chrono::seconds(5));

  // Spawns the thread "pyxo_gateway" unless the slot is occupied. The slot is
  // filled only once the thread exists: a thread the system refuses is the
  // error (its reason), and the slot stays empty for the next try.
  [[nodiscard]] common::Status start();
  // Empties the slot; the thread ends at its next check (woken at once).
  void stop();
  [[nodiscard]] bool occupied() const;

 private:
  friend void pyxo_gateway_thread_main(std::shared_ptr<GatewaySlot> slot, uint64_t generation);
  explicit GatewaySlot(std::chrono::milliseconds pause) : pause_(pause) {}

  struct State {
    bool occupied = false;
    // Names the thread the slot holds: a thread that was let go keeps an older
    // number and ends, even when a new thread has filled the slot again.
    uint64_t generation = 0;
  };
  const std::chrono::milliseconds pause_;
  mutable common::Mutex<State> state_;
  std::condition_variable wake_;  // signalled by stop(), waited on with state_
};

// The body of the thread "pyxo_gateway": logs once per pause until `slot` no
// longer holds the thread of `generation`.
void pyxo_gateway_thread_main(std::shared_ptr<GatewaySlot> slot, uint64_t generation);

}  // namespace wendral::pyxo
