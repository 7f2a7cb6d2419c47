#pragma once
// The session registry: every live session and running VPN of the process in
// tables indexed by their 16-bit handles, one read-write lock per table. Entry
// 0 of every table is always empty (handle 0 means none). A session start
// holds the sessions table's write lock for minutes (login, approval wait), so
// everything other threads must reach meanwhile has a table of its own: the
// front-end message slot, the status, the browser login's CSRF token, session
// id and callback address, the server-event state and queue, the stream's
// abort handle and the relay manager.
//
// Lock order, written once:
//   1. sessions
//   2. vpns
//   3. one other table at a time: abort_handles, messages, csrf, sessid,
//      status, eventsource, localevents, relays, callbacks. Only destroy holds
//      several of them, all together and in exactly this order, under 1.
// Session start (under 1) and everyone else (without 1) take single tables of
// group 3. Destroy writes the Destroy status before it asks for 1, so a start
// that holds 1 sees it within one pause and lets go. Every acquisition logs a
// Trace line naming the lock and why, before it waits.
//
// Threads: the VPN start thread (insert, start, VPN insert), the connect
// thread (VPN tick under 1 and 2, stop, destroy), its message thread (takes
// the slot), the server-event thread (eventsource, localevents,
// abort_handles), the login helpers (callbacks, csrf, sessid, messages,
// status), the front end through set_config. Errors are logged, never
// returned, unless a method says otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/sync.h"
#include "daemon/src/control/session_tables.h"
#include "daemon/src/exception.h"
#include "daemon/src/host/env.h"
#include "daemon/src/session/registry_entries.h"
#include "daemon/src/session/session.h"
#include "daemon/src/vpn/connection_relay.h"
#include "daemon/src/vpn/relay_backoff.h"

namespace wendral::session {

using network::SessionHandle;
using network::SessionStatus;

inline constexpr std::string_view kLibTarget = "quillfern_libwendral";

// A message for the front end as log lines show it: "/open" texts carry the
// login link, which stays out of the log ("/open { redacted }").
[[nodiscard]] std::string shown_message(std::string_view text);

// One table: entry i belongs to handle i. The rows are reachable only through
// write() and read(), which log their Trace line first.
template <class Entry>
class Table {
 public:
  using Rows = std::vector<Entry>;

  Table() { rows_.write()->resize(1); }

  [[nodiscard]] typename common::RwLock<Rows>::WriteGuard write(
      std::string_view why, std::string_view target = kLibTarget) {
    common::log::trace(target, "{}", why);
    return rows_.write();
  }
  [[nodiscard]] typename common::RwLock<Rows>::ReadGuard read(
      std::string_view why, std::string_view target = kLibTarget) const {
    common::log::trace(target, "{}", why);
    return rows_.read();
  }

 private:
  common::RwLock<Rows> rows_;
};

// The registry's pauses and limits; the defaults are the production values.
struct RegistrySettings {
  std::chrono::nanoseconds message_poll = std::chrono::milliseconds(80);
  std::chrono::nanoseconds message_warn_every = std::chrono::seconds(10);
  uint32_t message_poll_limit = 1500;  // then the writer stops waiting
  std::chrono::nanoseconds session_pause = std::chrono::milliseconds(500);
  const common::Clock* clock = &common::SystemClock::instance();
  // A pause of the calling thread; the default sleeps the whole time.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Where each session start reads WENDRAL_ENABLE_DEADLOCK_DETECTION.
  env::Lookup env = env::process();
};

class Registry final : public network::SessionTables,
                       public std::enable_shared_from_this<Registry> {
 public:
  using Settings = RegistrySettings;
  // Runs session start on a registered session, under the sessions lock.
  using SessionStart = std::function<ExResult<void>(Session&)>;

  [[nodiscard]] static std::shared_ptr<Registry> create(Settings settings = {});
  // The process's registry, made on first use and never destroyed (detached
  // threads may use it until the process ends).
  [[nodiscard]] static Registry& process();

  [[nodiscard]] const Settings& settings() const { return settings_; }

  // The tables, in lock order.
  Table<std::unique_ptr<Session>> sessions;
  Table<std::unique_ptr<VpnRecord>> vpns;
  Table<std::shared_ptr<NotificationAbortHandle>> abort_handles;
  Table<std::optional<std::string>> messages;
  Table<std::optional<std::string>> csrf;
  Table<std::optional<std::string>> sessid;
  Table<std::optional<SessionStatus>> status;
  Table<std::optional<EventSource>> eventsource;
  Table<std::optional<LocalEventQueue>> localevents;
  Table<std::unique_ptr<vpn::ConnectionRelay>> relays;
  Table<std::optional<std::string>> callbacks;
  // The relays table as the relay manager reaches it (each access takes the
  // table's write lock).
  vpn::RelayTableOf<Table<std::unique_ptr<vpn::ConnectionRelay>>> relay_table{relays};

  // Takes the record into the tables and gives its handle: the next free one
  // at the end, from 1 up; a table entry in every table (status Active, a new
  // relay manager), and a front_end_notice that writes to the session's
  // message slot unless it has one. A record that already has a handle keeps
  // it, stays with the caller and adds nothing. 0 when the handle space is
  // used up (the record stays with the caller).
  SessionHandle make_session_static(std::unique_ptr<Session>& session);
  // Runs `start` on the session under the sessions write lock: the handle on
  // success; 0 for a failed start (its Exception joins the session's errors)
  // and, without a log line, for a handle with no session.
  SessionHandle start_session(SessionHandle h, const SessionStart& start);
  // The same with the stand-in start below.
  SessionHandle start_session(SessionHandle h);
  // The session start used until login, keys and configuration join it: the
  // status Auth, then Running, then the deadlock-detection switch read from
  // the settings' environment (start_deadlock_detection). Called under the
  // sessions lock; takes the status table's lock once per write.
  ExResult<void> stand_in_start(Session& session);
  // Marks the session Destroy, then empties its entries under every lock in
  // the fixed order and trims trailing empty entries. The record and the
  // relay manager are dropped after the locks are released: their threads may
  // be waiting for a registry lock.
  void destroy_session(SessionHandle h);
  // server_csrftoken and server_sessionid go to the csrf and sessid tables;
  // every other key to the session's own set_config, whose result is dropped.
  void set_config(SessionHandle h, std::string_view key, std::string value);

  // SessionTables: status, message slot, login tables.
  std::optional<SessionStatus> get_session_status(SessionHandle h) override;
  void set_session_status(SessionHandle h, std::optional<SessionStatus> status) override;
  void set_session_message(SessionHandle h, std::string text) override;
  void clear_session_message(SessionHandle h) override;
  void queue_handle_message(SessionHandle h, std::string text) override;
  bool queue_handle_message_in_background(SessionHandle h, std::string text) override;
  bool set_callback_address(SessionHandle h, std::string address) override;
  std::optional<std::string> take_callback_address(SessionHandle h) override;
  std::optional<std::string> csrf_token(SessionHandle h) override;
  std::optional<std::string> session_id(SessionHandle h) override;

  // The message thread's side of the slot: the text, leaving the slot empty.
  std::optional<std::string> take_session_message(SessionHandle h);
  [[nodiscard]] bool session_message_pending(SessionHandle h);

  // Appends the VPN (its handle written into it) and gives the handle; 0 when
  // the handle space is used up (the record is dropped). Called with the
  // sessions lock held.
  VpnHandle vpn_start(std::unique_ptr<VpnRecord> vpn);
  // Marks the VPN stopping, sends "shutdown=1" to its device, marks it
  // stopped, empties its entry and trims trailing empty entries; the record
  // is dropped after the VPN lock is released.
  void stop_vpn(VpnHandle h);

  // Use create(); public for std::make_shared.
  explicit Registry(Settings settings);

 private:
  void wait_until_taken(SessionHandle h);

  Settings settings_;
};

// The connect thread's stop: clears each shared handle before using it, so
// that its next VPN tick already sees none; then stops the VPN and destroys
// the session.
void stop_vpn_and_destroy_session(Registry& registry, std::atomic<SessionHandle>& session,
                                  std::atomic<VpnHandle>& vpn);

}  // namespace wendral::session
