#pragma once
// What the session and registry tests share: a registry whose pauses are
// counted on a fake clock (each pause may run a test's step, as if another
// thread acted meanwhile), a stand-in for the orchestration's VPN record, and
// a probe that tells whether a table's lock is free at a given moment.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "daemon/src/session/registry.h"

namespace wendral::session::testing {

// A registry on a fake clock: every pause advances the clock by its length
// and then runs on_pause (with the pause's number, from 1).
struct PausedRegistry {
  common::FakeClock clock;
  std::atomic<int> pauses{0};
  std::function<void(int pause)> on_pause;
  std::shared_ptr<Registry> registry;

  explicit PausedRegistry(Registry::Settings settings = {}) {
    settings.clock = &clock;
    settings.sleep = [this](std::chrono::nanoseconds d) {
      clock.advance(d);
      const int n = ++pauses;
      if (on_pause) on_pause(n);
    };
    registry = Registry::create(std::move(settings));
  }
  Registry& operator*() { return *registry; }
  Registry* operator->() { return registry.get(); }
};

// Registers a new session named "network" and returns its handle.
SessionHandle add_session(Registry& registry);

// The length of every session table, in the registry's lock order.
std::vector<size_t> session_table_lengths(Registry& registry);

// Whether another thread can take the table's write lock within `limit`. The
// attempt goes on in the background when it cannot (it ends once the lock is
// free, keeping the registry alive), so a caller that holds the lock is not
// blocked by asking. A free lock answers as soon as the new thread runs, so the
// default limit is only a bound for a machine slow to schedule it.
template <class Entry>
bool lock_is_free(Registry& registry, Table<Entry> Registry::*table,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  std::thread([keep = registry.shared_from_this(), table, done] {
    { auto g = ((*keep).*table).write("probe"); }
    done->set_value();
  }).detach();
  return ready.wait_for(limit) == std::future_status::ready;
}

// The orchestration's VPN record as the registry sees it: records what is done
// to it, in order, and on destruction whether the VPN table was free.
class StandInVpn final : public VpnRecord {
 public:
  struct Journal {
    std::vector<std::string> steps;
    bool dropped = false;
    bool table_free_when_dropped = false;
  };
  StandInVpn(Registry& registry, std::shared_ptr<Journal> journal,
             std::function<void()> on_shutdown = {})
      : registry_(registry), journal_(std::move(journal)), on_shutdown_(std::move(on_shutdown)) {}
  ~StandInVpn() override {
    journal_->dropped = true;
    journal_->table_free_when_dropped = lock_is_free(registry_, &Registry::vpns);
  }
  void set_vpn_handle(VpnHandle h) override { journal_->steps.push_back("handle " + std::to_string(h)); }
  void set_run_state(uint8_t s) override { journal_->steps.push_back("state " + std::to_string(s)); }
  void shutdown_device() override {
    journal_->steps.push_back("shutdown=1");
    if (on_shutdown_) on_shutdown_();
  }

 private:
  Registry& registry_;
  std::shared_ptr<Journal> journal_;
  std::function<void()> on_shutdown_;
};

}  // namespace wendral::session::testing
