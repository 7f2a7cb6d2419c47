#include "pq_glenwick/src/datapath/lane_turns.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device {

uint32_t lanes_for_this_machine() {
  return std::clamp<uint32_t>(common::usable_cores() / 2, 1, 4);
}

void run_lane_threads(uint32_t threads, const std::string& name,
                      const std::function<void()>& body) {
  threads = std::max<uint32_t>(threads, 1);
  std::vector<std::thread> others;
  for (uint32_t i = 1; i < threads; ++i) {
    try {
      others.emplace_back([&body, &name] {
        common::set_current_thread_name(name);
        try {
          body();
        } catch (...) {
          common::log::error(kDeviceTarget, "A {} thread stopped on an exception", name);
        }
      });
    } catch (const std::system_error& e) {
      common::log::warn(kDeviceTarget, "Cannot start a {} thread ({}): {} of {} run", name,
                        e.what(), others.size() + 1, threads);
      break;
    }
  }
  // The calling thread is the first lane: named like the others, so that a
  // view of the process's threads shows every lane of the data path by name.
  common::set_current_thread_name(name);
  try {
    body();
  } catch (...) {
    for (std::thread& t : others) t.join();
    throw;
  }
  for (std::thread& t : others) t.join();
}

}  // namespace glenwick::device
