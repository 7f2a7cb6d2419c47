#pragma once
// A network namespace made (and deleted) by a test, so that interfaces,
// addresses, routes and marks never touch the host's own namespace. Names
// carry the process id, so concurrent test processes never share one. A
// process that ends without running the destructors (a sanitizer's report, an
// abort, a kill) leaves nothing either: a reaper started with its first
// namespace stops what still runs in its namespaces and deletes them.
// Needs root.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace glenwick::testing {

struct CommandResult {
  int status = -1;  // exit status; -1 when the command could not run or was killed
  std::string output;  // stdout and stderr together
};

// Runs `command` (a program and its arguments, no shell syntax) for at most
// `limit` (coreutils timeout).
CommandResult run_command(const std::string& command,
                          std::chrono::seconds limit = std::chrono::seconds(60));

class TestNamespace {
 public:
  // Creates "w18-<pid>-<tag>" with its loopback up. Aborts when it cannot:
  // nothing else in the test could run.
  explicit TestNamespace(const std::string& tag);
  // Deletes it; interfaces inside go with it once nothing holds them.
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // `ip -n <name> <args>`; true when it succeeded.
  bool ip(const std::string& args) const;
  // A command line run inside the namespace (ip netns exec).
  CommandResult exec(const std::string& command,
                     std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // Runs `fn` on a thread that joined the namespace and returns its result.
  // Sockets, TUN devices and threads made there stay in the namespace.
  template <class F>
  auto run(F&& fn) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        enter();
        fn();
      });
      t.join();
    } else {
      std::optional<R> result;
      std::thread t([&] {
        enter();
        result.emplace(fn());
      });
      t.join();
      return std::move(*result);
    }
  }

  // Whether this process may make namespaces (root).
  static bool available();

 private:
  void enter() const;  // setns on the calling thread; aborts on failure

  std::string name_;
  int fd_ = -1;
};

}  // namespace glenwick::testing
