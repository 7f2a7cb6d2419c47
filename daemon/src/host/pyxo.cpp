#include "daemon/src/host/pyxo.h"

#include <thread>

#include "common/log.h"
#include "common/thread.h"

namespace wendral::pyxo {
namespace log = common::log;

std::shared_ptr<GatewaySlot> GatewaySlot::create(std::chrono::milliseconds pause) {
  return std::shared_ptr<GatewaySlot>(new GatewaySlot(pause));
}

common::Status GatewaySlot::start() {
  // Held while the thread starts: its first look at the slot waits until the
  // slot says whether it is the slot's thread.
  auto s = state_.lock();
  if (s->occupied) return common::ok();
  const uint64_t generation = s->generation + 1;
  // The thread keeps the slot alive; it is let go, not joined, when the mode ends.
  auto thread = common::start_thread([slot = shared_from_this(), generation] {
    common::set_current_thread_name("pyxo_gateway");
    pyxo_gateway_thread_main(slot, generation);
  });
  if (!thread) return common::fail(thread.error());
  thread->detach();
  s->occupied = true;
  s->generation = generation;
  return common::ok();
}

void GatewaySlot::stop() {
  {
    auto s = state_.lock();
    if (!s->occupied) return;
    s->occupied = false;
  }
  wake_.notify_all();
}

bool GatewaySlot::occupied() const { return state_.lock()->occupied; }

void pyxo_gateway_thread_main(std::shared_ptr<GatewaySlot> slot, uint64_t generation) {
  log::debug(kLogTarget, "Wendral Pyxo gateway thread");
  while (true) {
    {
      auto s = slot->state_.lock();
      if (!s->occupied || s->generation != generation) break;
    }
    log::debug(kLogTarget, "Doing gateway stuff");
    auto s = slot->state_.lock();
    slot->wake_.wait_for(s.native(), slot->pause_,
                         [&] { return !s->occupied || s->generation != generation; });
  }
  log::info(kLogTarget, "Pyxo gateway thread exiting");
}

}  // namespace wendral::pyxo
