/*
 * Runs an optional background check that logs deadlocks with the id, name and backtrace of the
 * threads involved; it reports them and does not break them. Starting it reads the environment
 * switch, claims a process-wide flag, enables lock tracking and then spawns a detached thread that
 * loops over sleep and report.
 */
#include "daemon/src/session/deadlock_detection.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/lock_tracking.h"
#include "common/log.h"
#include "common/thread.h"
#include "daemon/src/session/session.h"

namespace wendral::session {
namespace log = common::log;

namespace {

// One detector per process. A forked child has no detector thread: it may
// start its own.
std::atomic<bool> g_detector_running{false};
void forget_detector_in_child() { g_detector_running.store(false); }

}  // namespace

bool deadlock_detection_switch(const env::Lookup& env) {
  const auto value = env("WENDRAL_ENABLE_DEADLOCK_DETECTION").value_or("false");
  // Only the exact texts "false" and "0" switch it off: "no", "False" or an empty value switch it
  // on.
  return value != "false" && value != "0";
}

ExResult<void> start_deadlock_detection(const env::Lookup& env) {
  if (!deadlock_detection_switch(env)) return {};
  static std::once_flag fork_handler;
  // Registered once because fork handlers cannot be removed and would pile up with each call.
  std::call_once(fork_handler, [] { ::pthread_atfork(nullptr, nullptr, forget_detector_in_child); });
  // The exchange lets one of several concurrent callers go on; the others return success without
  // waiting for its spawn.
  if (g_detector_running.exchange(true)) return {};
  log::error(kSessionTarget, "Starting deadlock detection thread");
  common::lock_tracking::set_enabled(true);
  if (!common::spawn_detached("", [] { deadlock_detection_main(); })) {
    // Undoes both steps so that a later call can try again.
    common::lock_tracking::set_enabled(false);
    g_detector_running.store(false);
    return ex(ExceptionType::SystemError, "failed to spawn thread");
  }
  return {};
}

size_t report_deadlocks() {
  const auto deadlocks = common::lock_tracking::check_deadlocks();
  if (deadlocks.empty()) return 0;
  log::error(kSessionTarget, "{} deadlocks detected", deadlocks.size());
  for (size_t i = 0; i < deadlocks.size(); ++i) {
    log::error(kSessionTarget, "Deadlock #{}", i);
    for (const auto& thread : deadlocks[i]) {
      log::error(kSessionTarget, "Thread Id {} ({})", thread.thread_id,
                 thread.thread_name.empty() ? "<unnamed>" : thread.thread_name);
      log::error(kSessionTarget, "{}", thread.backtrace);
    }
  }
  return deadlocks.size();
}

void deadlock_detection_main(std::chrono::milliseconds period) {
  for (;;) {
    // Sleeping first puts the first check one period after the start.
    std::this_thread::sleep_for(period);
    (void)report_deadlocks();
  }
}

}  // namespace wendral::session
