#pragma once
// The HTTP side of the server-event stream: one GET on a libcurl multi handle,
// driven on the calling thread, whose body goes through the event-stream
// parser. TLS is checked against the RootStore (built-in roots plus the extra
// CA file); there is no overall time-out, and TCP keep-alive probes start
// after 55 s of idleness. A reply other than status 200 with content type
// text/event-stream is an error, and so is a line or an event past the
// parser's limits (the transfer is aborted there). Plain http goes only to a
// loopback host, never through a proxy (plain_http_guard.h). Request headers
// are never logged.
//
// Threads: run() on the stream's thread; a Waker (shared, outlives the
// reader) may be poked from any thread to interrupt run()'s wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/sync.h"
#include "daemon/src/control/header_map.h"
#include "daemon/src/control/http_client.h"
#include "daemon/src/events/event_stream_parser.h"

namespace wendral::events {

struct EventStreamRequest {
  std::string url;
  network::HeaderMap headers;
  std::vector<network::AddressOverride> overrides;
  std::string extra_ca_file;
  common::Seconds keepalive_idle{55};
};

// Interrupts a reader's wait; does nothing once the reader is gone.
class Waker {
 public:
  void wake();

 private:
  friend class EventStreamReader;
  common::Mutex<void*> multi_;  // the reader's CURLM*, null when closed
};

class EventStreamReader {
 public:
  // Fails when the request cannot be set up (CA file, URL, libcurl).
  [[nodiscard]] static common::Result<std::unique_ptr<EventStreamReader>> open(
      const EventStreamRequest& request);
  ~EventStreamReader();
  EventStreamReader(const EventStreamReader&) = delete;
  EventStreamReader& operator=(const EventStreamReader&) = delete;

  [[nodiscard]] std::shared_ptr<Waker> waker() const { return waker_; }

  enum class End : uint8_t { kStopped, kError };
  struct Outcome {
    End end;
    std::string error;  // kError: what ended the stream
  };
  // Reads until the stream fails or ends (kError) or `keep_going` answers
  // false (kStopped; asked before every wait and after every wake). Every
  // event goes to `on_event`, which answers false to stop reading.
  Outcome run(const std::function<bool(StreamEvent)>& on_event,
              const std::function<bool()>& keep_going);

 private:
  struct Impl;
  explicit EventStreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace wendral::events
