// The registry's operations. Each follows the lock order in registry.h; the
// Trace texts before the acquisitions are the ones the daemon's logs have
// always carried, so lock waits can be followed in a Trace log.
#include "daemon/src/session/registry.h"

#include <thread>

#include "common/thread.h"
#include "daemon/src/log/panic.h"
#include "daemon/src/session/deadlock_detection.h"

namespace wendral::session {
namespace log = common::log;

namespace {

// Highest index a 16-bit handle can name. With entry 0 reserved, a table can grow to 65536 rows,
// the last one being handle 65535.
constexpr SessionHandle kMaxHandle = 65535;
// The browser login's own lock lines.
constexpr std::string_view kLoginTarget = "quillfern_libwendral::auth_o365";

// Texts the slot takes without waiting: warnings and quality reports the
// message thread may drop.
bool placed_without_wait(std::string_view text) {
  // The text is dropped or replaced without harm to its writer, so queue_handle_message returns at
  // once for these prefixes instead of waiting for a reader.
  return text.starts_with("/msg quality:") || text.starts_with("/msg warning:");
}

// Entry 0 belongs to no session: writes to it are refused like those beyond the table.
bool writable(SessionHandle h, size_t size) { return h != 0 && h < size; }

// Removes trailing empty entries, keeping entry 0.
template <class Rows>
void trim_empty_tail(Rows& rows) {
  while (rows.size() > 1 && !rows.back()) rows.pop_back();
}

}  // namespace

// The whole text after "/open " is replaced, so no part of the link reaches a log line; other
// texts are shown in full.
std::string shown_message(std::string_view text) {
  return text.starts_with("/open ") ? std::string("/open { redacted }") : std::string(text);
}

// The registry has to be owned by a shared_ptr, because queue_handle_message_in_background calls
// shared_from_this.
std::shared_ptr<Registry> Registry::create(Settings settings) {
  return std::make_shared<Registry>(std::move(settings));
}

Registry& Registry::process() {
  // The shared_ptr itself sits on the heap and is not deleted, so no static destructor runs at
  // exit, and the reference it holds keeps shared_from_this usable. Initialization of the local
  // static is thread-safe.
  static auto* registry = new std::shared_ptr<Registry>(create());
  return **registry;
}

Registry::Registry(Settings settings) : settings_(std::move(settings)) {
  // Filled in once here so that wait_until_taken can call it without testing for an empty
  // function.
  if (!settings_.sleep) {
    settings_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  }
}

// The sessions write lock is held until the return, so destroy_session, which needs it too, cannot
// see tables of unequal length while the rows are being appended one table at a time.
SessionHandle Registry::make_session_static(std::unique_ptr<Session>& session) {
  if (!session) return 0;
  if (session->handle != 0) return session->handle;
  auto s = sessions.write("get session lock for making session static", kSessionTarget);
  const size_t length = s->size();
  // The new handle is the current row count: a table holding only entry 0 gives handle 1, and
  // 65535 rows give the last handle, 65535. At 65536 rows the cast would wrap to 0, which means no
  // session.
  if (length == 0 || length > kMaxHandle) {
    log::error(kSessionTarget, "===\nCOULD NOT MAKE SESSION STATIC\n===");
    return 0;
  }
  const auto handle = SessionHandle(length);
  log::debug(kSessionTarget, "===\nMADE SESSION STATIC WITH HANDLE {}\n===", handle);
  session->handle = handle;
  session->registry_ = this;
  // A failed signature tells the front end through the session's message slot
  // (replacing what waits there, without waiting itself). The record lives in
  // this registry's table, so the registry outlives the notice.
  if (!session->front_end_notice) {
    session->front_end_notice = [this, handle](const std::string& text) {
      set_session_message(handle, text);
    };
  }
  // Ownership passes to the table here and the caller's pointer becomes null, so the handle, the
  // registry pointer and the notice must be set before this line.
  s->push_back(std::move(session));
  // The write guard is a temporary that ends with the statement, so one of these tables is locked
  // at a time, as the lock order demands.
  const auto append = [](auto& table, std::string_view why, auto entry) {
    table.write(why, kSessionTarget)->push_back(std::move(entry));
  };
  append(messages, "get messages lock for making session static", std::nullopt);
  append(eventsource, "get eventsource lock for making session static", std::nullopt);
  append(localevents, "get localevents lock for making session static", std::nullopt);
  append(csrf, "get csrf lock for making session static", std::nullopt);
  append(sessid, "get sessid lock for making session static", std::nullopt);
  append(status, "get sess status lock for making session static",
         std::optional<SessionStatus>(SessionStatus::Active));
  append(abort_handles, "get notif aborthandle lock for making session static",
         std::shared_ptr<NotificationAbortHandle>());
  append(relays, "get auth_relay lock for making session static",
         std::make_unique<vpn::ConnectionRelay>(settings_.clock->wall_now()));
  append(callbacks, "get callback lock for making session static", std::nullopt);
  return handle;
}

// The write lock stays held for the whole run of start, so start must not take the sessions lock
// again. A failed start leaves the session registered, with the error kept in its record.
SessionHandle Registry::start_session(SessionHandle h, const SessionStart& start) {
  auto s = sessions.write("Get sessions lock");
  if (h == 0 || h >= s->size() || !(*s)[h]) return 0;
  Session& session = *(*s)[h];
  auto started = start(session);
  if (started) return h;
  session.errors.push_back(std::move(started.error()));
  return 0;
}

SessionHandle Registry::start_session(SessionHandle h) {
  return start_session(h, [this](Session& session) { return stand_in_start(session); });
}

ExResult<void> Registry::stand_in_start(Session& session) {
  // Going through the status table is what makes this possible under the sessions lock, and lets
  // other threads read the status while a start is running.
  set_session_status(session.handle, SessionStatus::Auth);
  set_session_status(session.handle, SessionStatus::Running);
  return start_deadlock_detection(settings_.env);
}

void Registry::destroy_session(SessionHandle h) {
  // First, and without the sessions lock: a start holding that lock sees this
  // within one pause and returns.
  set_session_status(h, SessionStatus::Destroy);

  // What leaves the tables is dropped after every lock is released.
  std::unique_ptr<Session> record;
  // Locals are destroyed in reverse order of declaration, so the relay goes first, then the abort
  // handle, then the session record, after the inner block has let go of its guards.
  std::shared_ptr<NotificationAbortHandle> abort_handle;
  std::unique_ptr<vpn::ConnectionRelay> relay;
  {
    auto s = sessions.write("Getting SessionID lock for session destroy");
    // Handle 0 or one beyond the table ends the call before any further lock is taken; the status
    // write above has then already logged the handle as invalid.
    if (h == 0 || h >= s->size()) return;
    auto ab = abort_handles.write("Getting notification abort handles lock for session destroy");
    // This index needs its own bound, since the check that the tables have equal lengths comes
    // only after all locks are held.
    if (h < ab->size() && (*ab)[h]) {
      log::debug(kLibTarget, "Aborting server notification handler");
      (*ab)[h]->abort();
    } else {
      log::debug(kLibTarget, "Server notification abort handle is None");
    }
    auto m = messages.write("Getting message lock for session destroy");
    auto c = csrf.write("Getting csrf lock");
    auto si = sessid.write("Getting SessionID lock for session destroy");
    auto st = status.write("Getting session status lock for session destroy");
    auto ev = eventsource.write("Getting eventsource lock for session destroy");
    auto le = localevents.write("Getting localevents lock for session destroy");
    // This line only logs; the relays lock is taken once, by the next statement, which adds its
    // own Trace line.
    log::trace(kLibTarget, "Getting auth relays lock for session destroy");
    auto re = relays.write("Getting connection relays lock for session destroy");
    auto cb = callbacks.write("Getting callbacks lock for session destroy");

    const size_t length = s->size();
    // The code below indexes every table with h and cuts them all to one size, having checked h
    // against the sessions table alone. Unequal lengths would make those accesses run out of
    // bounds or shift handles, so they end in a panic.
    for (size_t other : {ab->size(), m->size(), c->size(), si->size(), st->size(), ev->size(),
                         le->size(), re->size(), cb->size()}) {
      if (other != length) panic("Session registry tables differ in length");
    }
    record = std::move((*s)[h]);
    // Moving the record out leaves a null row, and only null rows at the end are removed, so
    // handles of live sessions never shift. With sessions 1, 2 and 3, destroying 2 keeps four
    // rows; destroying 3 afterwards removes rows 3 and 2, leaving two rows, and the next session
    // gets handle 2.
    trim_empty_tail(*s);
    const size_t kept = s->size();
    // Moved out rather than reset in place, so that their destructors run without the locks.
    abort_handle = std::move((*ab)[h]);
    relay = std::move((*re)[h]);
    (*m)[h].reset();
    (*c)[h].reset();
    (*si)[h].reset();
    (*st)[h].reset();
    (*ev)[h].reset();
    (*le)[h].reset();
    (*cb)[h].reset();
    // The sessions table alone decides the new size. Trimming each table by its own empty rows
    // would go wrong, as a live session may well have no message or token and its row would be
    // lost.
    ab->resize(kept);
    m->resize(kept);
    c->resize(kept);
    si->resize(kept);
    st->resize(kept);
    ev->resize(kept);
    le->resize(kept);
    re->resize(kept);
    cb->resize(kept);
    log::debug(kLibTarget, "Destroyed session {}", h);
  }  // the guards go in reverse order
}

void Registry::set_config(SessionHandle h, std::string_view key, std::string value) {
  // The value is moved only when store runs, and both calls to store return straight away, so it
  // is still whole when the session's own set_config is reached.
  const auto store = [&](Table<std::optional<std::string>>& table, std::string_view why) {
    auto t = table.write(why);
    if (!writable(h, t->size())) {
      log::error(kLibTarget, "Session handle {} is invalid", h);
      return;
    }
    (*t)[h] = std::move(value);
  };
  if (key == "server_csrftoken") return store(csrf, "Getting CSRF lock for config set");
  if (key == "server_sessionid") return store(sessid, "Getting SessionID lock for config set");
  // Other keys need the session record itself, so this call waits for as long as a session start
  // holds the sessions lock; the two login keys above do not.
  auto s = sessions.write("Get sessions lock for config set");
  if (!writable(h, s->size())) {
    log::error(kLibTarget, "Session handle {} is invalid", h);
  } else if (!(*s)[h]) {
    log::error(kLibTarget, "Session {} is None", h);
  } else {
    (void)(*s)[h]->set_config(key, std::move(value));
  }
}

std::optional<SessionStatus> Registry::get_session_status(SessionHandle h) {
  auto t = status.write("Get session status lock for get status");
  // Handle 0 passes this check and yields the empty entry 0 without an error line, whereas writing
  // to it is refused.
  if (h >= t->size()) {
    log::error(kLibTarget, "Failed to get session status {} as the handle is invalid", h);
    return std::nullopt;
  }
  return (*t)[h];
}

void Registry::set_session_status(SessionHandle h, std::optional<SessionStatus> s) {
  auto t = status.write("Get session status lock for set status");
  if (!writable(h, t->size())) {
    log::error(kLibTarget, "Failed to set session status {} to {} as the handle is invalid", h,
               network::session_status_debug(s));
    return;
  }
  (*t)[h] = s;
}

// Overwrites a text that has not been taken yet; the slot holds one text and is no queue.
void Registry::set_session_message(SessionHandle h, std::string text) {
  auto t = messages.write("Get messages lock for setting message");
  if (!writable(h, t->size())) {
    log::error(kLibTarget, "Session handle {} is invalid", h);
    return;
  }
  (*t)[h] = std::move(text);
}

void Registry::clear_session_message(SessionHandle h) {
  auto t = messages.write("Get messages lock for clearing message");
  if (!writable(h, t->size())) {
    log::error(kLibTarget, "Session handle {} is invalid", h);
    return;
  }
  (*t)[h].reset();
}

std::optional<std::string> Registry::take_session_message(SessionHandle h) {
  auto t = messages.write("Get messages lock for taking message");
  if (h >= t->size()) {
    log::error(kLibTarget, "Session handle {} is invalid", h);
    return std::nullopt;
  }
  // Reading and emptying happen under one lock, so two takers cannot get the same text and a text
  // written in between cannot be wiped unread.
  return std::exchange((*t)[h], std::nullopt);
}

bool Registry::session_message_pending(SessionHandle h) {
  auto t = messages.write("Get messages lock for handling message");
  // A handle beyond the table counts as nothing pending, which ends the wait of a writer whose
  // session row has been trimmed away.
  return h < t->size() && (*t)[h].has_value();
}

void Registry::queue_handle_message(SessionHandle h, std::string text) {
  log::debug(kSessionTarget, "Handle based queue message, handle={} message={}", h,
             shown_message(text));
  if (h == 0) {
    log::trace(kSessionTarget, "{}", shown_message(text));
    return;
  }
  // Decided before the text is moved into the slot, as it can no longer be inspected afterwards.
  const bool wait = !placed_without_wait(text);
  set_session_message(h, std::move(text));
  // The messages lock was released when set_session_message returned. Holding it while waiting
  // would keep the message thread from taking the text.
  if (wait) wait_until_taken(h);
}

void Registry::wait_until_taken(SessionHandle h) {
  const common::Clock& clock = *settings_.clock;
  // Used only for the count in the warning and cut to whole seconds, so an interval below one
  // second would be counted as 0.
  const auto warn_every = std::chrono::duration_cast<std::chrono::seconds>(settings_.message_warn_every);
  std::chrono::seconds waited{0};
  auto deadline = clock.now() + settings_.message_warn_every;
  // Bounded: at most message_poll_limit polls. A text nobody takes (the
  // message thread is gone) is left in the slot and the writer goes on: it
  // may hold the sessions and VPN locks, and the daemon must outlive it.
  for (uint32_t polls = 1;; ++polls) {
    settings_.sleep(settings_.message_poll);
    // Only the presence of a text is tested, not which one, so a text that another writer puts
    // into the slot keeps this writer waiting as well.
    if (!session_message_pending(h)) return;  // taken or cleared
    {
      auto t = status.read("Get session status lock for message wait", kSessionTarget);
      // Lets the writer go as soon as a destroy is announced, before the slot is cleared. That
      // matters because the writer may hold the sessions lock that destroy_session is waiting for.
      if (h >= t->size() || (*t)[h] == SessionStatus::Destroy) return;
    }
    if (clock.now() >= deadline) {
      waited += warn_every;
      log::warn(kSessionTarget, "Still waiting for message queue to be cleared after {} seconds",
                waited.count());
      deadline = clock.now() + settings_.message_warn_every;
    }
    if (polls >= settings_.message_poll_limit) {
      log::error(kSessionTarget,
                 "Waited too long for message queue to be cleared, going on without it.");
      return;
    }
  }
}

bool Registry::queue_handle_message_in_background(SessionHandle h, std::string text) {
  // The captured shared_ptr keeps the registry alive for the detached thread, which may wait in
  // queue_handle_message long after this call has returned.
  return common::spawn_detached(
      "auth_message_queue", [self = shared_from_this(), h, text = std::move(text)]() mutable {
        self->queue_handle_message(h, std::move(text));
      });
}

bool Registry::set_callback_address(SessionHandle h, std::string address) {
  auto t = callbacks.write("get callbacks lock for start callback server", kLoginTarget);
  // Reported through the return value only; no error is logged for an invalid handle.
  if (!writable(h, t->size())) return false;
  (*t)[h] = std::move(address);
  return true;
}

std::optional<std::string> Registry::take_callback_address(SessionHandle h) {
  auto t = callbacks.write("get callbacks lock for stop callback server", kLoginTarget);
  if (h >= t->size()) return std::nullopt;
  // Empties the entry, so a second call for the same session gets nothing.
  return std::exchange((*t)[h], std::nullopt);
}

std::optional<std::string> Registry::csrf_token(SessionHandle h) {
  auto t = csrf.write("get csrf lock for token config set", kLoginTarget);
  // Returns a copy and leaves the token in place, so it can be read repeatedly.
  return h < t->size() ? (*t)[h] : std::nullopt;
}

std::optional<std::string> Registry::session_id(SessionHandle h) {
  auto t = sessid.write("get sessid lock for sid config set", kLoginTarget);
  return h < t->size() ? (*t)[h] : std::nullopt;
}

VpnHandle Registry::vpn_start(std::unique_ptr<VpnRecord> vpn) {
  auto t = vpns.write("Get vpn lock for vpn start");
  const size_t length = t->size();
  // Entry 0 is kept by every trim, so the length is at least 1 and the first VPN gets handle 1.
  if (length > kMaxHandle) {
    log::error(kLibTarget, "No VPN handle left");
    return 0;
  }
  const auto handle = VpnHandle(length);
  vpn->set_vpn_handle(handle);
  log::debug(kLibTarget, "vpn_start; vpn_handle: {}", handle);
  t->push_back(std::move(vpn));
  return handle;
}

void Registry::stop_vpn(VpnHandle h) {
  log::info(kLibTarget, "Stopping VPN {}", h);
  // Declared before the guard and therefore destroyed after it, so the VPN's teardown does not run
  // under the lock.
  std::unique_ptr<VpnRecord> stopped;  // dropped after the lock
  auto t = vpns.write("Get vpn lock for vpn stop");
  if (h >= t->size()) {
    log::error(kLibTarget, "VPN handle {} is invalid", h);
    return;
  }
  // Handle 0 ends here too, since entry 0 is always empty.
  if (!(*t)[h]) {
    log::error(kLibTarget, "VPN {} is None", h);
    return;
  }
  VpnRecord& vpn = *(*t)[h];
  vpn.set_run_state(VpnRecord::kStopping);
  vpn.shutdown_device();
  vpn.set_run_state(VpnRecord::kStopped);
  stopped = std::move((*t)[h]);
  // Frees handles at the end for reuse: after the only VPN, 1, is stopped, the next one gets 1
  // again.
  trim_empty_tail(*t);
}

void stop_vpn_and_destroy_session(Registry& registry, std::atomic<SessionHandle>& session,
                                  std::atomic<VpnHandle>& vpn) {
  // The exchange hands a non-zero handle to one caller only, so overlapping calls cannot stop the
  // same VPN twice; the session below is handled likewise.
  if (const VpnHandle v = vpn.exchange(0); v != 0) {
    log::debug("quillfern_libwendral::connect_thread", "Stopping VPN");
    registry.stop_vpn(v);
  }
  if (const SessionHandle s = session.exchange(0); s != 0) {
    log::info("quillfern_libwendral::connect_thread", "Destroying session");
    registry.destroy_session(s);
  }
}

}  // namespace wendral::session
