#pragma once
// The deadlock detector: when switched on, one thread checks every lock of the
// process (common::Mutex and common::RwLock, the engine's included) once a
// second for wait-for cycles and logs each cycle it finds, with the threads'
// ids and where they began to wait.
//
// The switch is WENDRAL_ENABLE_DEADLOCK_DETECTION, read at each session start:
// off only when it is exactly "false" or "0" (unset counts as "false"). The
// first start with the switch on turns the lock bookkeeping on and starts the
// detector; later starts find it running. Log target
// "quillfern_libwendral::session".

#include <chrono>
#include <cstddef>

#include "daemon/src/exception.h"
#include "daemon/src/host/env.h"

namespace wendral::session {

// Whether the variable's value switches detection on.
[[nodiscard]] bool deadlock_detection_switch(const env::Lookup& env);

// Called by session start: with the switch on and no detector yet, logs Error
// "Starting deadlock detection thread", turns the bookkeeping on and starts
// the detector on an unnamed detached thread. A thread the system refuses:
// the bookkeeping goes off again and SystemError "failed to spawn thread"
// (the session start fails with it; a later one tries again). Thread-safe.
[[nodiscard]] ExResult<void> start_deadlock_detection(const env::Lookup& env = env::process());

// One check: logs Error "{n} deadlocks detected", then per deadlock "Deadlock
// #{i}" and per thread "Thread Id {id}" and its backtrace. Returns n (0 logs
// nothing).
size_t report_deadlocks();

// The detector's body: report_deadlocks() after every `period`, for ever.
[[noreturn]] void deadlock_detection_main(
    std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace wendral::session
