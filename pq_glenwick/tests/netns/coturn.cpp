#include "pq_glenwick/tests/netns/coturn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace glenwick::testing {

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
  // coturn names its log file itself (name + date); look at every file.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("log", 0) != 0) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("Relay ports initialization done") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
      }
    }
  }
  return false;
}

void Coturn::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace glenwick::testing
