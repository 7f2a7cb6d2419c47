#pragma once
// What the login, registration and key tests share: a real session registry
// with a front end that takes every text from a session's message slot (as
// the message thread does), and a browser that calls the login listener over
// a real loopback socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "daemon/src/session/registry.h"

namespace wendral::network::testing {

// A registry whose message waits poll every few milliseconds, with one
// registered session, and a thread that takes that session's texts every few
// milliseconds and keeps them (for at most two minutes).
class FrontEndRig {
 public:
  // Registers `record`, or a new session named "network".
  explicit FrontEndRig(std::unique_ptr<session::Session> record = nullptr);
  ~FrontEndRig();

  [[nodiscard]] session::Registry& registry() { return *registry_; }
  [[nodiscard]] std::shared_ptr<session::Registry> shared_registry() { return registry_; }
  [[nodiscard]] SessionHandle handle() const { return handle_; }
  [[nodiscard]] std::vector<std::string> texts() const { return *texts_.lock(); }
  // The first text beginning with `prefix`, waiting up to `limit` for it.
  [[nodiscard]] std::optional<std::string> wait_for_text(
      const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::shared_ptr<session::Registry> registry_;
  SessionHandle handle_ = 0;
  mutable common::Mutex<std::vector<std::string>> texts_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The listener port of a "/open " text's link ("http://127.0.0.1:{port}/login/...").
[[nodiscard]] uint16_t callback_port(const std::string& open_text);

struct BrowserReply {
  std::string bytes;  // everything the listener sent before closing
  bool closed = false;  // it closed the connection within the limit
};

// Connects to 127.0.0.1:port, sends `request` (then, when half_close is set,
// ends its sending side) and reads until the listener closes (at most 20 s).
// A sleep of `pause` comes between connecting and sending.
[[nodiscard]] BrowserReply browser_call(uint16_t port, const std::string& request,
                                        bool half_close = false,
                                        std::chrono::milliseconds pause = {});

// What the browser gets from the link's start address: the login cookie
// ("name=value") and where it is sent on; empty when the listener refused.
struct LoginStart {
  std::string cookie;
  std::string location;
};
[[nodiscard]] LoginStart browser_start(const std::string& open_text);

}  // namespace wendral::network::testing
