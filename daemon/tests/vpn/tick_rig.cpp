/*
 * Wires a VPN to the rig's own members: its environment callbacks read scripted values from them
 * and record calls into them. The constructor then puts the VPN in a running state with its
 * periodic work an hour away, so a test brings forward only what it wants to see. The counting
 * helpers read back what reached the fake device and the service fixture.
 */
#include "daemon/tests/vpn/tick_rig.h"

namespace wendral::vpn::testing {

TickTestRig::TickTestRig(int count)
    : peers(count),
      device(peers.dir.path(), "wg27"),
      slot(pyxo::GatewaySlot::create(std::chrono::milliseconds(20))) {
  VpnEnvironment env;
  env.clock = &clock;
  env.get_local_ipv4 = [this] { return local; };
  env.events = events;
  env.random = &random;
  env.pyxo_slot = slot;
  // Looks the name up on each call, so a test can change env_vars between ticks.
  env.read_env = [this](std::string_view name) -> std::optional<std::string> {
    auto it = env_vars.find(std::string(name));
    if (it == env_vars.end()) return std::nullopt;
    return it->second;
  };
  env.fetch_config = [this](const SessionRef&) -> ExResult<nlohmann::json> {
    ++fetches;
    if (answers.empty()) return ex(ExceptionType::ConfigurationUnchanged, "unchanged");
    // The answer is moved out before pop_front destroys its slot in the queue.
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  };
  env.reset_relay = [this](const SessionRef&, bool forget, std::string_view reason) {
    relay_resets.push_back({forget, std::string(reason)});
  };
  env.send_wake_datagram = [this](const common::IpAddress& a) { wake_datagrams.push_back(a); };
  vpn = std::make_unique<VPN>(std::move(env),
                              DeviceClient{"wg27", peers.dir.path().string(), {}});
  vpn->run_state = RunState::Running;
  vpn->listen_port = 51820;
  vpn->last_tick_time = clock.wall_now();
  vpn->config_expiry = clock.wall_now() + common::Seconds(3600);
  vpn->next_route_update = clock.wall_now() + common::Seconds(3600);
  // Unlike the configuration and route updates, STUN is due at once.
  peers.fields.stun.due = clock.wall_now();
}

TickTestRig::~TickTestRig() { slot->stop(); }

SessionRef TickTestRig::session() {
  SessionRef s = peers.session();
  // Points at the rig's member, so edits to key_policy show in later sessions.
  s.key_policy = &key_policy;
  return s;
}

void TickTestRig::tick() { vpn->tick(session()); }

std::vector<std::string> TickTestRig::set_bodies() const {
  std::vector<std::string> out;
  for (const auto& e : device.exchanges()) {
    if (e.command == "set=1") out.push_back(e.body);
  }
  return out;
}

size_t TickTestRig::sets_holding(std::string_view text) const {
  size_t n = 0;
  // Counts bodies, not occurrences: a body holding the text twice adds one.
  for (const auto& body : set_bodies()) n += body.find(text) != std::string::npos;
  return n;
}

size_t TickTestRig::posts_to(std::string_view path) const {
  size_t n = 0;
  for (const auto& r : peers.service.requests()) n += r.path == path;
  return n;
}

}  // namespace wendral::vpn::testing
