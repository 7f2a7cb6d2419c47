#pragma once
// A stand-in for the tunnel device's text API: a Unix stream socket at
// "<dir>/<name>.sock" served by one thread, one command per connection. It
// records every exchange (the exact bytes received, the command line and the
// body) and answers from a script, one reply per command in order; with an
// empty script "get=1" gets the status text and "set=1" gets "errno=0\n\n";
// "shutdown=1" gets nothing. Every wait is bounded; the socket goes with the
// object.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendral::vpn::testing {

class FakeDeviceApi {
 public:
  struct Exchange {
    std::string raw;      // every byte the client sent
    std::string command;  // the first line
    std::string body;     // between the first line and the empty line
  };
  struct Reply {
    std::string text = "errno=0\n\n";
    bool close_silently = false;  // close without a byte
    bool hang = false;            // send nothing until the client leaves (at most 20 s)
  };

  // The socket appears after `appear_after` (0: before the constructor returns).
  FakeDeviceApi(std::filesystem::path dir, std::string name,
                std::chrono::milliseconds appear_after = std::chrono::milliseconds(0));
  ~FakeDeviceApi();
  FakeDeviceApi(const FakeDeviceApi&) = delete;
  FakeDeviceApi& operator=(const FakeDeviceApi&) = delete;

  void script(Reply reply);
  void set_status(std::string text);
  // How long bytes behind the first empty line are still collected (30 ms by
  // default, so a test sees a body's stray final line feed). A benchmark that
  // times the transfer sets 0: a get carries nothing behind its empty line.
  void set_trailing_wait(std::chrono::milliseconds wait) { trailing_wait_ms_ = int(wait.count()); }
  [[nodiscard]] std::vector<Exchange> exchanges() const;
  // The exchanges once `count` are recorded, or as many as there are after
  // `limit` ("shutdown=1" is recorded after the client has returned; the
  // server thread may be slow to be scheduled).
  [[nodiscard]] std::vector<Exchange> wait_for(
      size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  void run(std::chrono::milliseconds appear_after);
  void serve(int fd);
  void listen_now();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> trailing_wait_ms_{30};
  mutable std::mutex mu_;  // guards script_, status_, exchanges_
  std::deque<Reply> script_;
  std::string status_ = "errno=0\n\n";
  std::vector<Exchange> exchanges_;
  std::thread thread_;
};

}  // namespace wendral::vpn::testing
