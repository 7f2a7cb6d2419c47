#include "daemon/src/session/main_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/tests/session/connect_thread_rig.h"
#include "wendral_ipc/src/ipc.h"

namespace wendral::mainloop {
namespace {

using namespace std::chrono_literals;
using ipc::IpcChannel;
using ipc::IpcSide;
using ipc::Message;
using ipc::ResponseCode;
using ipc::VpnState;
using session::testing::Rig;
using session::testing::RigOptions;
using session::testing::valid_config;
namespace fs = std::filesystem;

// The IPC loop on its own thread over a real socket in a temporary directory,
// with the scripted connect thread; the test is the front end.
class IpcLoopRig {
 public:
  explicit IpcLoopRig(RigOptions options, ipc::Config config = valid_config(),
                      common::Nanos first_restart_wait = kFirstRestartWait)
      : connect_(held_until_connected(std::move(options), front_connected_)) {
    settings_.first_restart_wait = first_restart_wait;
    fs::create_directories(dir_ / "keys");
    host_ = key::Host::system();
    host_.env = env::fixed({{"WENDRAL_KEY_DIR", (dir_ / "keys").string()}});
    settings_.socket.path = (dir_ / "wendral-ipc").string();
    settings_.socket.frontend_group = "";
    settings_.host = &host_;
    settings_.print_error = [this](std::string_view text) { *errors_.lock() += text; };
    loop_ = std::thread([this, config] {
      MainLoopContext context{config, connect_.thread(), nullptr, terminate_, settings_};
      result_ = ipc_main_loop(context);
      done_ = true;
    });
    ipc::UnixSocketSettings front;
    front.path = settings_.socket.path;
    // The front end's channel connects when it is first used, and the
    // loop's socket file exists a while before the loop listens on it: the
    // GetVersion is sent again until a connection takes it (at most a
    // minute). The loop drops what it sends while it has no front end, and
    // takes a connection only at the start of one of its passes. Once the
    // answer to the GetVersion has come back, it has taken this one; only
    // then does the first start's outcome go (held_until_connected), so the
    // replies to the first start reach the test however slowly the loop
    // runs. What it answered before the version (the first events) is
    // skipped.
    if (auto ui = IpcChannel::open(IpcSide::UI, front)) front_ = std::move(*ui);
    const auto until = std::chrono::steady_clock::now() + 1min;
    bool asked = false;
    while (front_ && !asked && std::chrono::steady_clock::now() < until) {
      asked = front_->send(Message::GetVersion{}).has_value();
      if (!asked) std::this_thread::sleep_for(2ms);
    }
    if (asked) {
      for (int i = 0; i < 20; ++i) {
        const std::optional<Message> m = reply();
        if (!m || m->is<Message::Version>()) break;
      }
    }
    front_connected_ = true;
  }
  ~IpcLoopRig() {
    terminate_ = true;
    if (loop_.joinable()) loop_.join();
  }

  void send(const Message& m) { ASSERT_TRUE(front_ && front_->send(m)); }
  // The next reply within `wait` (it comes within a pass or two of the loop,
  // but the machine may be slow to run it). A receive that fails at once (a
  // connection the loop closed is opened again) is retried after a pause
  // until the time is up.
  std::optional<Message> reply(std::chrono::milliseconds wait = 1min) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      auto got = front_->receive(100ms);
      if (got && *got) return (*got)->message;
      if (!got) std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // Replies until one equals `wanted` (at most 20 replies).
  bool reply_until(const Message& wanted) {
    for (int i = 0; i < 20; ++i) {
      auto m = reply();
      if (!m) return false;
      if (*m == wanted) return true;
    }
    return false;
  }
  // State replies until one carries `code`, whatever its state (the state is
  // read when the reply is built, and the automatic start may have moved it).
  bool reply_until(ResponseCode code) {
    for (int i = 0; i < 20; ++i) {
      auto m = reply();
      if (!m) return false;
      if (const auto* st = m->get_if<Message::State>(); st && st->response_code == code) {
        return true;
      }
    }
    return false;
  }
  // Replies until none comes for a second; how many there were.
  int drain() {
    int n = 0;
    while (n < 50 && reply(1000ms)) ++n;
    return n;
  }
  std::optional<Message> ask(const Message& m) {
    send(m);
    return reply();
  }

  fs::path keys() const { return dir_ / "keys"; }
  std::string socket() const { return settings_.socket.path; }
  // What the loop printed on standard error.
  std::string errors() const { return *errors_.lock(); }
  Rig& connect() { return connect_; }
  std::atomic<bool>& terminate() { return terminate_; }
  bool done() const { return done_; }
  void join() { loop_.join(); }
  const ExResult<void>& result() const { return result_; }

 private:
  // The first start's outcome waits until the loop has taken the front end's
  // connection.
  static RigOptions held_until_connected(RigOptions options,
                                         const std::atomic<bool>& connected) {
    if (!options.outcome) return options;
    options.outcome = [inner = std::move(options.outcome), &connected](size_t i) {
      if (i == 0) {
        for (int k = 0; k < 20'000 && !connected.load(); ++k) std::this_thread::sleep_for(1ms);
      }
      return inner(i);
    };
    return options;
  }

  common::testing::TempDir dir_;
  key::Host host_;
  MainLoopSettings settings_;
  mutable common::Mutex<std::string> errors_;
  std::atomic<bool> front_connected_{false};  // outlives connect_'s threads
  Rig connect_;
  std::atomic<bool> terminate_{false};
  std::atomic<bool> done_{false};
  ExResult<void> result_;
  std::thread loop_;
  std::unique_ptr<IpcChannel> front_;
};

RigOptions starts_succeed() {
  RigOptions o;
  o.messages = true;
  o.outcome = [](size_t i) {
    return std::pair<session::SessionHandle, session::VpnHandle>(i + 1, i + 1);
  };
  return o;
}

Message state(VpnState s, ResponseCode c) { return Message::State{s, c}; }

TEST(IpcMainLoop, StartsTheVpnAndAnswersByState) {
  IpcLoopRig rig(starts_succeed());
  // The start-up configuration goes to the connect thread, is saved, and the
  // VPN starts automatically.
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  struct stat st {};
  ASSERT_EQ(::stat((rig.keys() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(rig.ask(Message::GetState{}), state(VpnState::VPNRunning, ResponseCode::Ok));
  EXPECT_EQ(rig.ask(Message::StartVpn{}), state(VpnState::VPNRunning, ResponseCode::StateError));
  EXPECT_EQ(rig.ask(Message::GetVersion{}), Message(Message::Version{"3.9.2", "56v5er7"}));
  EXPECT_EQ(rig.ask(Message::GetConfig{}), Message(Message::Config{valid_config()}));

  // No link yet: CheckAuth has no answer; a daemon-to-front-end message is
  // refused without one.
  rig.send(Message::CheckAuth{});
  rig.send(Message::PowerStatus{});
  EXPECT_EQ(rig.ask(Message::GetState{}), state(VpnState::VPNRunning, ResponseCode::Ok));

  rig.connect().say("/open https://login.example/x");
  EXPECT_EQ(rig.reply(), Message(Message::Auth{"https://login.example/x"}));
  EXPECT_EQ(rig.ask(Message::CheckAuth{}), Message(Message::Auth{"https://login.example/x"}));

  rig.send(Message::StopVpn{});
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNIdle, ResponseCode::StopVpnSuccess)));
  EXPECT_EQ(rig.ask(Message::GetState{}), state(VpnState::VPNIdle, ResponseCode::Ok));
}

TEST(IpcMainLoop, InvalidConfigIsRefusedButKeptForGetConfig) {
  IpcLoopRig rig(starts_succeed());
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  const std::string saved = common::testing::read_text(rig.keys() / "config.json");

  ipc::Config bad = valid_config();
  bad.mtu = 1;
  rig.send(Message::SetConfig{bad});
  EXPECT_EQ(rig.reply(), state(VpnState::VPNRunning, ResponseCode::ConfigSetFailed));
  EXPECT_EQ(common::testing::read_text(rig.keys() / "config.json"), saved);
  EXPECT_EQ(rig.ask(Message::GetConfig{}), Message(Message::Config{bad}));
}

// Every member of the front-end group may ask for the configuration: the
// token is not in the answer, and sending the answer back keeps it.
TEST(IpcMainLoop, GetConfigRedactsTheTokenAndSetConfigKeepsIt) {
  IpcLoopRig rig(starts_succeed());
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  ipc::Config with_token = valid_config();
  with_token.auth_token = token;
  rig.send(Message::SetConfig{with_token});
  ASSERT_TRUE(rig.reply_until(ResponseCode::ConfigSetSuccess));
  // A new token: started again with new keys.
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  common::testing::write_text(rig.keys() / "zoltnet_signing.key", "k");

  const std::optional<Message> answer = rig.ask(Message::GetConfig{});
  ASSERT_TRUE(answer.has_value());
  const auto* shown = answer->get_if<Message::Config>();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->config.auth_token, "<redacted>");
  ipc::Config edited = shown->config;
  edited.mtu = 1300;
  rig.send(Message::SetConfig{edited});
  ASSERT_TRUE(rig.reply_until(ResponseCode::ConfigSetSuccess));
  const std::string saved = common::testing::read_text(rig.keys() / "config.json");
  EXPECT_NE(saved.find(token), std::string::npos);
  EXPECT_NE(saved.find("1300"), std::string::npos);
  EXPECT_TRUE(fs::exists(rig.keys() / "zoltnet_signing.key"));  // the token did not change
}

// A group member who sends the redacted value back with a server of their
// own must not receive the token: it stays only while scheme, host and port
// stay.
TEST(IpcMainLoop, RedactedTokenStaysOnlyWithTheSameServer) {
  IpcLoopRig rig(starts_succeed());
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    const char* server;
    bool kept;
  } cases[] = {{"https://WENDRAL.quillfern.net:443/", true},
               {"http://127.0.0.1:8081", false},
               {"https://member.example", false},
               {"https://wendral.quillfern.net:8443", false}};
  for (const auto& c : cases) {
    ipc::Config with_token = valid_config();
    with_token.auth_token = token;
    rig.send(Message::SetConfig{with_token});
    ASSERT_TRUE(rig.reply_until(ResponseCode::ConfigSetSuccess)) << c.server;
    ipc::Config edited = with_token;
    edited.auth_token = std::string(ipc::kRedactedAuthToken);
    edited.server = c.server;
    rig.send(Message::SetConfig{edited});
    ASSERT_TRUE(rig.reply_until(ResponseCode::ConfigSetSuccess)) << c.server;
    const std::string saved = common::testing::read_text(rig.keys() / "config.json");
    EXPECT_EQ(saved.find(token) != std::string::npos, c.kept) << c.server;
    EXPECT_EQ(saved.find(ipc::kRedactedAuthToken), std::string::npos) << c.server;
  }
  // Plain http to another machine is refused when it is set: the saved
  // configuration keeps its server and token.
  ipc::Config with_token = valid_config();
  with_token.auth_token = token;
  rig.send(Message::SetConfig{with_token});
  ASSERT_TRUE(rig.reply_until(ResponseCode::ConfigSetSuccess));
  ipc::Config plain = with_token;
  plain.auth_token = std::string(ipc::kRedactedAuthToken);
  plain.server = "http://wendral.quillfern.net";
  rig.send(Message::SetConfig{plain});
  ASSERT_TRUE(rig.reply_until(ResponseCode::ConfigSetFailed));
  const std::string saved = common::testing::read_text(rig.keys() / "config.json");
  EXPECT_NE(saved.find(token), std::string::npos);
  EXPECT_EQ(saved.find("http://wendral"), std::string::npos);
}

TEST(IpcMainLoop, UserChangeDeletesKeyFilesOnly) {
  IpcLoopRig rig(starts_succeed());
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  common::testing::write_text(rig.keys() / "zoltnet_signing.key", "k");
  common::testing::write_text(rig.keys() / "quillfern-wendral.log", "log");

  rig.send(Message::SetConfig{valid_config("bob")});
  EXPECT_TRUE(rig.reply_until(ResponseCode::ConfigSetSuccess));
  EXPECT_FALSE(fs::exists(rig.keys() / "zoltnet_signing.key"));
  EXPECT_TRUE(fs::exists(rig.keys() / "quillfern-wendral.log"));
  EXPECT_NE(common::testing::read_text(rig.keys() / "config.json").find("\"bob@example.com\""),
            std::string::npos);
  // Configured again: the VPN starts automatically.
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
}

// Standard error (a service manager's journal) hears each start's word about
// the service and the failure's cause once, as in the plain loop, and that the
// loop waits for a front end after its last automatic start; each front-end
// command starts a new round, whose starts are told again.
TEST(IpcMainLoop, AtMostThreeAutomaticStartsBetweenFrontEndCommands) {
  // Each start fails after a while, as a real one does (a start that failed
  // within one pass of the loop would not be seen starting).
  RigOptions failing;
  failing.outcome = [](size_t) { return std::pair<session::SessionHandle, session::VpnHandle>(); };
  failing.outcome_delay = 400ms;
  failing.failure = [](size_t i) {
    return fmt::format("Failed to start session: Connection refused after {} ms", i + 1);
  };
  failing.unreachable = [](size_t i) {
    return fmt::format("Could not connect to server https://h.example, trying 2 times per start "
                       "(a failed start is retried): Timed out after {} ms",
                       100 + i);
  };
  // (The waits between failed starts are the plain loop test's concern.)
  IpcLoopRig rig(failing, valid_config(), 1ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.reply_until(ResponseCode::StartVpnFailed)) << i;
  rig.drain();
  EXPECT_EQ(rig.connect().starts(), 3u);
  const std::string told = failing.unreachable(0) + "\n" + failing.failure(0) + "\n";
  const std::string waits = "No more automatic starts after 3 failed ones; waiting for a front "
                            "end on " + rig.socket() + " to start the VPN\n";
  EXPECT_EQ(rig.errors(), told + waits);

  // A front-end StartVpn counts afresh. Its own start and the automatic ones
  // after it stay within four (an automatic start sent in the same pass as
  // the front end's is refused as the state has already moved on); at least
  // one automatic start follows it, however slowly the loop runs.
  rig.send(Message::StartVpn{});
  EXPECT_TRUE(rig.reply_until(ResponseCode::StartVpnFailed));
  EXPECT_NE(rig.connect().start_script(4), nullptr);
  rig.drain();
  EXPECT_GE(rig.connect().starts(), 5u);
  EXPECT_LE(rig.connect().starts(), 7u);
  // The front end's own start (the fourth) is told again, whatever the
  // attempts took.
  EXPECT_EQ(rig.errors(),
            told + waits + failing.unreachable(3) + "\n" + failing.failure(3) + "\n" + waits);
}

// A StartVpn while a start runs is refused (the front end gets StateError);
// the log and standard error say why, once per front-end command.
TEST(IpcMainLoop, ARefusedStartIsToldWithWhy) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  IpcLoopRig rig(RigOptions{});  // the automatic start waits for its release
  ASSERT_NE(rig.connect().start_script(0), nullptr);
  ASSERT_TRUE(Rig::eventually([&] {
    return rig.connect().thread().state() == session::ConnectThreadState::VpnStarting;
  }));
  const std::string why = "Cannot start VPN as state is VpnStarting";
  std::string told;
  for (size_t i = 1; i <= 2; ++i) {
    rig.send(Message::StartVpn{});
    EXPECT_TRUE(rig.reply_until(state(VpnState::VPNStarting, ResponseCode::StateError))) << i;
    EXPECT_EQ(sink->count(why), 2 * i) << i;  // the connect thread's warning and the loop's error
    told += why + "\n";
    EXPECT_EQ(rig.errors(), told) << i;
  }
  const auto errors = sink->messages_at(common::log::Level::Error);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), why), 2);
  // A question the loop cannot answer yet is refused without a word.
  rig.send(Message::GetNetworkInfo{});
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNStarting, ResponseCode::StateError)));
  EXPECT_EQ(sink->count(why), 4u);
  EXPECT_EQ(rig.errors(), told);
  rig.connect().release(0, 1, 1);
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
}

// Without a complete configuration nothing starts, and standard error says
// once that the loop waits for a front end, and which fields it lacks.
TEST(IpcMainLoop, IncompleteConfigurationIsToldOnce) {
  ipc::Config config = valid_config();
  config.username = "";
  IpcLoopRig rig(starts_succeed(), config);
  const std::string told = "Waiting for a front end on " + rig.socket() +
                           " to send a configuration; these fields are missing or invalid:\n"
                           "  username (--username, WENDRAL_USERNAME): missing; it must be "
                           "name@domain\n";
  EXPECT_EQ(rig.errors(), told);
  EXPECT_EQ(rig.connect().starts(), 0u);
  rig.send(Message::SetConfig{valid_config()});
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  EXPECT_EQ(rig.errors(), told);
}

// The key upload's texts ("..., code ATS-n") are recognised; the running VPN
// is stopped first so that the new start is accepted, and the key files go.
TEST(IpcMainLoop, KeyNotActivatedPanicRestartsWithFreshKeys) {
  IpcLoopRig rig(starts_succeed());
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  common::testing::write_text(rig.keys() / "zoltnet_signing.key", "k");
  rig.connect().say("/msg panic: Could not activate the key, code ATS-3");
  EXPECT_EQ(rig.reply(), Message(Message::WendralMessage{
                             ipc::MessageType::Panic, "Could not activate the key, code ATS-3"}));
  EXPECT_TRUE(rig.reply_until(ResponseCode::StopVpnSuccess));
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  EXPECT_FALSE(fs::exists(rig.keys() / "zoltnet_signing.key"));
  EXPECT_EQ(rig.connect().starts(), 2u);

  // Another panic stops the VPN and starts nothing.
  rig.connect().say("/msg panic: something else");
  EXPECT_TRUE(rig.reply_until(state(VpnState::VPNIdle, ResponseCode::StopVpnSuccess)));
  EXPECT_EQ(rig.connect().starts(), 2u);
}

TEST(IpcMainLoop, SaveLogFileIsAnsweredByTheCopysOutcome) {
  IpcLoopRig rig(starts_succeed());
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  // No logger in this process: the copy fails, and the answer says so.
  EXPECT_EQ(rig.ask(Message::SaveLogFile{"/tmp/elsewhere.log", "0"}),
            state(VpnState::VPNRunning, ResponseCode::SaveLogFileFailed));
}

TEST(IpcMainLoop, EndsOnSignalAndStopsTheConnectThread) {
  IpcLoopRig rig(starts_succeed());
  ASSERT_TRUE(rig.reply_until(state(VpnState::VPNRunning, ResponseCode::StartVpnSuccess)));
  rig.terminate() = true;
  rig.join();
  EXPECT_TRUE(rig.result());
  EXPECT_EQ(rig.connect().thread().state(), session::ConnectThreadState::Terminating);
}

TEST(PlainMainLoop, InvalidConfigurationEndsWithConfigurationIncomplete) {
  Rig connect;
  std::atomic<bool> terminate{false};
  ipc::Config config = valid_config();
  config.server = "";
  config.mtu = 50;
  std::string errors;
  MainLoopSettings settings;
  settings.print_error = [&](std::string_view text) { errors += text; };
  MainLoopContext context{config, connect.thread(), nullptr, terminate, settings};
  auto r = plain_main_loop(context);
  // Each invalid field, with what sets it and why, on standard error.
  EXPECT_EQ(errors,
            "Configuration is invalid:\n"
            "  server (--server, WENDRAL_SERVER): missing; it must be https://host or "
            "https://host:port\n"
            "  mtu (--mtu, WENDRAL_MTU): 50 is below 68\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Exception(ExceptionType::ConfigurationIncomplete, "Configuration is invalid"));
  // Nothing was sent to the connect thread before it was stopped.
  EXPECT_EQ(connect.starts(), 0u);
  EXPECT_EQ(connect.thread().state(), session::ConnectThreadState::Terminating);
}

TEST(PlainMainLoop, PrintsLoginLinksAndEndsOnAPanic) {
  RigOptions options = starts_succeed();
  Rig connect(options);
  std::atomic<bool> terminate{false};
  std::string printed;
  std::atomic<bool> link_printed{false};
  MainLoopSettings settings;
  settings.print = [&](std::string_view text) {
    printed += text;
    link_printed = true;
  };
  MainLoopContext context{valid_config(), connect.thread(), nullptr, terminate, settings};
  // The slot holds one text: the link is printed before the panic replaces it.
  std::thread speaker([&] {
    EXPECT_TRUE(Rig::eventually(
        [&] { return connect.thread().state() == session::ConnectThreadState::VpnStarted; }));
    connect.say("/open https://login.example/a proxy_host=proxy.example:3128");
    EXPECT_TRUE(Rig::eventually([&] { return link_printed.load(); }));
    connect.say("/bye");
  });
  EXPECT_TRUE(plain_main_loop(context));
  speaker.join();
  EXPECT_EQ(printed, login_text("https://login.example/a proxy_host=proxy.example:3128"));
  EXPECT_EQ(connect.thread().state(), session::ConnectThreadState::Terminating);
}

// A start that always fails (no /dev/net/tun, an interface prefix too long)
// after it found the control service slow to answer: over a simulated minute
// the loop starts again after 1 s, 2 s, 4 s, ... instead of at once, and
// prints each start's word about the service and the failure's cause on
// standard error once, though each attempt took a different time.
TEST(PlainMainLoop, FailedStartsWaitLongerEachTimeAndShowTheirCauseOnce) {
  common::FakeClock clock;  // the loop's and the connect thread's
  RigOptions failing;
  failing.outcome = [](size_t) { return std::pair<session::SessionHandle, session::VpnHandle>(); };
  failing.outcome_delay = 20ms;
  failing.failure = [](size_t i) {
    return fmt::format(
        "Failed to start VPN: Exception {{ exception_type: ServerConnectionError, message: "
        "\"Server connection error: Failed to connect to 127.0.0.1 port 9 after {} ms: Couldn't "
        "connect to server\" }}",
        i * 7);
  };
  failing.unreachable = [](size_t i) {
    return fmt::format(
        "Could not connect to server https://wendral.quillfern.net, retrying until interrupted "
        "by user: Server connection error: Resolving timed out after {} milliseconds",
        1000 + i);
  };
  failing.clock = &clock;
  Rig connect(failing);
  std::atomic<bool> terminate{false};
  const common::MonoTime began = clock.now();
  std::string errors;
  MainLoopSettings settings;
  settings.clock = &clock;
  settings.print_error = [&](std::string_view text) { errors += text; };
  // Each pass's pause is half a simulated second, except while a start runs:
  // a start takes no simulated time, however slow the machine.
  settings.sleep = [&](common::Nanos) {
    std::this_thread::sleep_for(2ms);
    if (connect.thread().state() != session::ConnectThreadState::VpnStarting) {
      clock.advance(500ms);
    }
    if (clock.now() - began >= 60s) terminate = true;
  };
  MainLoopContext context{valid_config(), connect.thread(), nullptr, terminate, settings};
  EXPECT_TRUE(plain_main_loop(context));
  // At about 0, 1, 3, 7, 15 and 31 s (later by a pass or two each).
  EXPECT_EQ(connect.starts(), 6u);
  EXPECT_EQ(errors, failing.unreachable(0) + "\n" + failing.failure(0) + "\n");
}

TEST(LoginText, ProxyHintOnlyForPlainWords) {
  const std::string head =
      "To log in, please open the following link in a private browser window - I'll wait...\n";
  const std::string hint =
      "For enhanced privacy, try running\ngoogle-chrome --incognito --new-window --proxy-server=";
  const struct {
    std::string link;
    std::string printed;
  } cases[] = {
      {"https://l.example/a", head + "https://l.example/a\n\n"},
      {"https://l.example/a?x=1 proxy_host=p.example:3128",
       head + "https://l.example/a?x=1\n" + hint + "p.example:3128 https://l.example/a?x=1\n\n"},
      {"https://l.example/a proxy_username=u proxy_host=10.0.0.1",
       head + "https://l.example/a\n" + hint + "10.0.0.1 https://l.example/a\n\n"},
      // The scan stops at a repeated prefix after a value was given.
      {"https://l.example/a proxy_host=p1 proxy_host=p2",
       head + "https://l.example/a\n" + hint + "p1 https://l.example/a\n\n"},
      {"https://l.example/a proxy_host= proxy_host=p2",
       head + "https://l.example/a\n" + hint + "p2 https://l.example/a\n\n"},
      // Unsafe pieces: no hint.
      {"https://l.example/a proxy_host=p;rm", head + "https://l.example/a\n\n"},
      {"https://l.example/a proxy_host=$(id)", head + "https://l.example/a\n\n"},
      {"https://l.example/a&x=`id` proxy_host=p", head + "https://l.example/a&x=`id`\n\n"},
      {"https://l.example/a proxy_host=", head + "https://l.example/a\n\n"},
      // Control characters never reach the terminal.
      {"https://l.example/\x1b[2Ja\r\x7f\xc2\x9b", head + "https://l.example/[2Ja\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_text(c.link), c.printed) << c.link;
}

TEST(MainLoopTables, StatesAndResponseCodes) {
  using S = session::ConnectThreadState;
  using E = session::ConnectThreadEvent::Type;
  EXPECT_EQ(vpn_state_of(S::None), VpnState::VPNIdle);
  EXPECT_EQ(vpn_state_of(S::Configured), VpnState::VPNIdle);
  EXPECT_EQ(vpn_state_of(S::VpnStarting), VpnState::VPNStarting);
  EXPECT_EQ(vpn_state_of(S::VpnStarted), VpnState::VPNRunning);
  EXPECT_EQ(vpn_state_of(S::VpnStopping), VpnState::VPNStopping);
  EXPECT_EQ(vpn_state_of(S::VpnStopped), VpnState::VPNIdle);
  EXPECT_EQ(vpn_state_of(S::Terminating), VpnState::VPNIdle);
  EXPECT_EQ(response_code_of(E::VpnStopFailed), ResponseCode::StopVpnFailed);
  EXPECT_EQ(response_code_of(E::InvalidState), ResponseCode::StateError);
  EXPECT_EQ(response_code_of(E::NetworkInfo), std::nullopt);
}

}  // namespace
}  // namespace wendral::mainloop
