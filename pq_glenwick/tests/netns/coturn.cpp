#include "pq_glenwick/tests/netns/coturn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace glenwick::testing {

namespace {

// Start-up is waited for in these steps, at most this many of them.
constexpr std::chrono::milliseconds kStartPoll(50);
constexpr int kStartPolls = 600;

// Everything coturn logged: it names its log file itself (name + date).
std::string log_text(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("log", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// N from "Total General servers: N", logged once all N general server threads
// exist; each binds a UDP and a TCP listener of its own to every listening
// address.
std::optional<size_t> general_servers(const std::string& log) {
  constexpr std::string_view kTotal = "Total General servers: ";
  const size_t at = log.find(kTotal);
  if (at == std::string::npos) return std::nullopt;
  size_t n = 0;
  size_t i = at + kTotal.size();
  if (i >= log.size() || std::isdigit(static_cast<unsigned char>(log[i])) == 0) {
    return std::nullopt;
  }
  for (; i < log.size() && std::isdigit(static_cast<unsigned char>(log[i])) != 0; ++i) {
    n = n * 10 + static_cast<size_t>(log[i] - '0');
  }
  return n;
}

}  // namespace

Coturn::Coturn(const TestNamespace& ns, CoturnSettings settings)
    : ns_(ns), settings_(std::move(settings)) {
  char templ[] = "/tmp/w20-coturn-XXXXXX";
  const char* made = ::mkdtemp(templ);
  dir_ = made != nullptr ? made : "/tmp";
}

Coturn::~Coturn() {
  stop();
  std::error_code ignored;
  if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ignored);
}

bool Coturn::start() {
  stop();
  std::ofstream conf(dir_ + "/turn.conf");
  for (const auto& ip : settings_.listen_ips) conf << "listening-ip=" << ip << "\n";
  conf << "listening-port=" << settings_.port << "\n"
       << "relay-ip=" << settings_.relay_ip << "\n"
       << "min-port=49152\nmax-port=49300\n"
       << "lt-cred-mech\n"
       << "user=" << settings_.user << ":" << settings_.password << "\n"
       << "realm=" << settings_.realm << "\n"
       << "allow-loopback-peers\nno-tls\nno-dtls\nno-cli\nno-tcp-relay\n"
       << "userdb=" << dir_ << "/db\n"
       << "pidfile=" << dir_ << "/pid\n"
       << "log-file=" << dir_ << "/log\nsimple-log\n";
  if (settings_.secure_stun) conf << "secure-stun\n";
  for (const auto& ip : settings_.denied_peer_ips) conf << "denied-peer-ip=" << ip << "\n";
  if (settings_.stale_nonce_seconds > 0) {
    conf << "stale-nonce=" << settings_.stale_nonce_seconds << "\n";
  }
  conf.close();
  std::error_code ignored;
  std::filesystem::remove(dir_ + "/log", ignored);
  const std::string conf_path = dir_ + "/turn.conf";
  std::vector<std::string> args = {"ip", "netns", "exec", ns_.name(), "turnserver", "-c",
                                   conf_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Ready once every general server thread has bound its listeners, which
  // they do after "Relay ports initialization done" and on a busy machine
  // long after it: a datagram sent earlier meets a closed port and is lost
  // (the device sends a STUN request once and does not repeat it).
  for (int i = 0; i < kStartPolls; ++i) {
    std::this_thread::sleep_for(kStartPoll);
    const std::optional<size_t> servers = general_servers(log_text(dir_));
    if (servers && listening(*servers)) return true;
  }
  return false;
}

bool Coturn::listening(size_t servers) const {
  const CommandResult ss = ns_.exec(fmt::format("ss -Hlntu sport = :{}", settings_.port));
  if (ss.status != 0) return false;
  for (const auto& ip : settings_.listen_ips) {
    const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    const std::string local = fmt::format(" {}:{} ", host, settings_.port);
    size_t udp = 0;
    size_t tcp = 0;
    std::istringstream lines(ss.output);
    for (std::string line; std::getline(lines, line);) {
      if ((line + " ").find(local) == std::string::npos) continue;
      if (line.rfind("udp", 0) == 0) ++udp;
      if (line.rfind("tcp", 0) == 0) ++tcp;
    }
    if (udp < servers || tcp < servers) return false;
  }
  return true;
}

void Coturn::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace glenwick::testing
