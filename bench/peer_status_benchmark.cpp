// The tick's device-status work for 500 peers, each against the budget of
// 2 % of the 250 ms tick (5 ms): the bare "get=1" transfer of a 500-peer
// status over the device-API socket, the status step on that text (peer
// statistics, quality and relay values, and the interface peers), and a
// reconciliation of 500 configured peers that the device already holds
// unchanged (no message is sent).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/peer_keys.h"
#include "daemon/src/vpn/peer_reconciliation.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/fake_device_api.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace {

using wendral::vpn::testing::FakeDeviceApi;
using wendral::vpn::testing::PeerRig;
namespace vpn = wendral::vpn;

constexpr int kPeers = 500;
// 2 % of 250 ms is 5 ms, held in seconds because the reporter returns seconds.
constexpr double kBudgetSeconds = 0.005;

std::string address_record(int n) {
  return fmt::format("3.7.0,false,10.{}.{}.1:51820,203.0.113.7:{},None,lan,lan,direct", n / 250,
                     n % 250, 40000 + n);
}

vpn::EndpointId peer_id(int n) { return PeerRig::id(n); }

// A status text as the device writes it for `kPeers` peers.
std::string status_text() {
  std::string out =
      "private_key=" + std::string(64, '1') +
      "\nlisten_port=51820\nstun_packet_loss_pct=0.00\nrelay_state=valid\nrelay_required=false\n"
      "relay_heartbeat_failing=false\nrecommended_relay_servers=192.0.2.1:3478,192.0.2.2:3478\n";
  for (int n = 1; n <= kPeers; ++n) {
    // The peer number serves as key material: peer 1 has the public key ...0001 and the
    // certificate key ...1001. With 500 peers the two ranges do not overlap. Setup builds its
    // configured peers from the same formulas, so a change here needs the same change there.
    out += fmt::format(
        "public_key={:064x}\nendpoint_id={}\naddressinfo={}\npeer_cert_public_key={:064x}\n"
        "endpoint_name=peer-{}\npeer_client_version=3.7.0\npersistent_keepalive_interval=25\n"
        "endpoint=10.{}.{}.1:51820\nallowed_ip=100.64.{}.{}/32\nlatency=12\n"
        "failover_status=alive\nremote_idle_sec=3\nremote_idle_nsec=0\n"
        "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=0\nloss_estimate=0.01\n"
        "last_hs_rtt=0.004\nrx_bytes=123456\ntx_bytes=654321\n"
        "last_handshake_attempt_time_sec=1700000000\nlast_handshake_attempt_time_nsec=0\n",
        n, peer_id(n).to_string(), address_record(n), n + 0x1000, n, n / 250, n % 250, n / 250,
        n % 250 + 1);
  }
  // The status ends with its errno line and an empty line, which are part of the size that the
  // transfer case checks.
  return out + "errno=0\n\n";
}

// The order of the members matters: the fake device needs the directory's path when it is built,
// and is destroyed before the directory goes.
struct Setup {
  common::testing::TempDir dir;
  FakeDeviceApi device{dir.path(), "wg25"};
  std::string status = status_text();
  wendral::network::ClientSession client{"bench"};
  vpn::SessionVpnFields fields;
  vpn::ConfigPeers configured;

  Setup() {
    device.set_status(status);
    device.set_trailing_wait(std::chrono::milliseconds(0));
    // Mirrors status_text peer by peer. If a value that reconciliation compares differed, it would
    // send messages, and the last benchmark would report an error instead of timing the unchanged
    // case.
    for (int n = 1; n <= kPeers; ++n) {
      vpn::ConfigPeer p;
      p.endpoint_id = peer_id(n);
      p.name = fmt::format("peer-{}", n);
      p.public_key = wendral::key::keypair_from_hex(fmt::format("{:064x}", n)).value();
      // The decoder wants base64, so the number goes from hex to bytes to base64. The result is
      // the key that the status text gives in hex.
      p.cert_public_key = wendral::key::decode_base64_key(
          common::base64_encode(common::hex_decode(fmt::format("{:064x}", n + 0x1000)).value()));
      p.addressinfo =
          glenwick::noise::PeerAddressInfo::from_text(address_record(n), common::WallTime{})
              .value();
      p.client_version = "3.7.0";
      p.allowed_ips_from_config = {
          *netutils::IpNetwork::parse(fmt::format("100.64.{}.{}/32", n / 250, n % 250 + 1))};
      configured.insert_or_assign(p.endpoint_id, std::move(p));
    }
  }
  vpn::SessionRef session() { return {client, fields, (dir.path() / "keys").string()}; }
  // Must name the same interface and directory as `device`, or the client would not reach the fake
  // device.
  vpn::DeviceClient device_client() const { return {"wg25", dir.path().string(), {}}; }
};

Setup& setup() {
  // Built once and shared by all three cases, which fetch it ahead of their loops; building 500
  // peers is therefore never timed.
  static Setup s;
  return s;
}

void BM_WgGet500Peers(benchmark::State& state) {
  Setup& s = setup();
  const vpn::DeviceClient client = s.device_client();
  for (auto _ : state) {
    std::string text = vpn::wg_get(client);
    // A cut-off reply would take less time and look like a gain, so any other size fails the case.
    if (text.size() != s.status.size()) state.SkipWithError("short status");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.status.size()));
}
// Waiting for the device's answer costs this thread no CPU time, so wall time is measured. That
// also adds /real_time to the name main looks up.
BENCHMARK(BM_WgGet500Peers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatusStep500Peers(benchmark::State& state) {
  Setup& s = setup();
  // Kept across iterations: from the second one on, the step updates a VPN that has already taken
  // this status, as on a repeated tick.
  vpn::VPN v(vpn::VpnEnvironment{}, s.device_client());
  for (auto _ : state) {
    v.take_tunnel_status(s.session(), s.status);
    auto peers = vpn::get_minimal_interface_peers(s.status);
    // Both results must hold all 500 peers; a parser that dropped some would otherwise only seem
    // faster.
    if (peers.size() != size_t(kPeers) || v.peer_stats.size() != size_t(kPeers)) {
      state.SkipWithError("peers missing");
    }
    benchmark::DoNotOptimize(peers);
  }
}
BENCHMARK(BM_StatusStep500Peers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Reconcile500UnchangedPeers(benchmark::State& state) {
  Setup& s = setup();
  vpn::VPN v(vpn::VpnEnvironment{}, s.device_client());
  const vpn::InterfacePeers known = vpn::get_minimal_interface_peers(s.status);
  // The device is shared with the transfer case, whose exchanges may already be recorded, so the
  // check below compares with this count and not with zero.
  const size_t exchanges = s.device.exchanges().size();
  for (auto _ : state) {
    vpn::update_peers_to_reflect_config(v, s.session(), s.configured, known);
  }
  // One message in any iteration raises the count. Checking after the loop keeps the comparison
  // out of the measured time.
  if (s.device.exchanges().size() != exchanges) state.SkipWithError("a message was sent");
}
BENCHMARK(BM_Reconcile500UnchangedPeers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  common::log::set_max_level(common::log::Level::Info);
  return bench::run_and_print_ratios(
      argc, argv, "500-peer device status, each step against its 5 ms budget (2 % of the tick):",
      [](const bench::RatioReporter& r) {
        for (const char* name : {"BM_WgGet500Peers/real_time", "BM_StatusStep500Peers/real_time",
                                 "BM_Reconcile500UnchangedPeers/real_time"}) {
          const double t = r.seconds(name);
          // The reporter gives a negative time for a benchmark that was not run, so one left out
          // by a filter gets no line.
          if (t < 0) continue;
          // For example, 0.00125 s prints as 1250.0 us and 25.0 % of the budget.
          bench::summary_printf("%-42s %9.1f us = %5.1f %% of the budget\n", name, t * 1e6,
                                100.0 * t / kBudgetSeconds);
        }
      });
}
