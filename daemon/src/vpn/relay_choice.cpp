// The relay manager's states Starting (choosing a recommended relay server and
// resolving its address) and RequestingCredentials (the server's TURN
// credentials from the control service, reused while valid).
#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/dns/system_resolver.h"
#include "daemon/src/log/log_targets.h"
#include "daemon/src/vpn/relay_host.h"
#include "daemon/src/vpn/relay_manager.h"
#include "daemon/src/vpn/relay_server_list.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace log = common::log;

namespace {

// The relay host's first IPv4 address: over DoH (primary, then secondary) when
// the session uses it, else or failing that through the system resolver.
std::optional<dns::Ipv4> resolve_relay_address(const SessionRef& session, const std::string& host) {
  // The DoH servers and the system resolver share this session's cache and address pins.
  network::ClientSession& client = session.client;
  dns::NameResolutionState& names = client.name_resolution;
  const dns::ResolverContext ctx = client.resolver_context();
  if (names.use_dns_over_https) {
    const dns::ResolverSettings& settings = client.resolver_settings;
    // Literal and pinned hosts are answered inside resolve_relay_host without a query, so for them
    // the fallbacks below are not reached.
    auto found = resolve_relay_host(settings.primary_doh, host, names.dns_cache,
                                    names.address_pins, ctx);
    if (!found) {
      log::warn(kDnsTarget, "Primary DoH server failed for '{}', trying secondary (Cloudflare)",
                host);
      found = resolve_relay_host(settings.secondary_doh, host, names.dns_cache,
                                 names.address_pins, ctx);
    }
    if (found) return found;
    log::warn(kDnsTarget, "DoH failed to resolve relay server '{}', falling back to system DNS",
              host);
  }
  const auto addresses = dns::system_resolve(host, names.address_pins, names.dns_cache, ctx);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// The back-off rises in every case; only a failure is an error. A tunnel
// that has not probed its relays yet (the first steps after bring-up) has
// none to recommend, and waiting for it is no failure.
RelayStepEnd no_server_found(RelayContext& ctx, bool failure = true) {
  if (failure) log::error(kRelayTarget, "No relay server found");
  increase_relay_backoff(ctx.relays, ctx.handle, "handle_starting", ctx.clock);
  return RelayStepEnd::End;
}

}  // namespace

// Picks a recommended server, looks up its listed credentials, resolves its address and stores
// host and address for handle_requestingcredentials. Each way out but the last ends the step;
// those after the back-off check also raise the back-off, so the control service and the resolvers
// are not asked again at every step.
RelayStepEnd handle_starting(RelayContext& ctx) {
  // Checked before the back-off, so switching the relay off takes effect without waiting for the
  // delay to run out.
  if (!relay_wanted(ctx.vpn.relay_protocol)) {
    stop_connection_relay(ctx.relays, ctx.handle, "Relay not required", ctx.clock);
    return RelayStepEnd::End;
  }
  if (relay_backoff_active(ctx.relays, ctx.handle, ctx.clock)) return RelayStepEnd::End;
  if (!ctx.session.fields.enough_relay_servers) return no_server_found(ctx);
  const auto& recommended = ctx.vpn.recommended_relay_servers;
  if (recommended.empty()) {
    log::debug(kRelayTarget, "No relay server recommendations yet");
    return no_server_found(ctx, /*failure=*/false);
  }
  log::debug(kRelayTarget, "Selecting a TURN server recommended for low latency");
  // Copied out so that the table lock is released before the request and the name resolution
  // below. It stays empty when no server is marked as failed.
  std::optional<common::SocketAddress> last_failed;
  ctx.relays.with_relay(ctx.handle,
                        [&](ConnectionRelay& relay) { last_failed = relay.last_failed_server; });
  const auto candidate = choose_relay_candidate(recommended, last_failed);
  // The list is not empty here, so this means its single entry is the server that failed last.
  // Refetching the list clears that mark once a reply arrives, so a later step may try the same
  // server again; the back-off rises even when the fetch succeeds.
  if (!candidate) {
    note_relay_fetch(ctx, fetch_relay_servers(ctx.session, ctx.relays, ctx.handle, ctx.clock));
    return no_server_found(ctx);
  }
  StunOrTurnServer chosen = relay_server_for(*candidate, ctx.session.fields.relay_servers);
  log::info(kRelayTarget, "Chosen TURN relay server is {}", chosen.address);
  log::debug(kRelayTarget, "Resolving relay server address {}", debug_text(chosen));
  // The address is the candidate's IP in text form, so an IPv4 candidate is settled by the literal
  // check when DoH is in use.
  const auto resolved = resolve_relay_address(ctx.session, chosen.address);
  if (!resolved) {
    log::error(kRelayTarget, "Could not resolve relay server address");
    increase_relay_backoff(ctx.relays, ctx.handle, "handle_starting (2)", ctx.clock);
    return RelayStepEnd::End;
  }
  const common::SocketAddress server(common::IpAddress::v4(resolved->to_uint()), chosen.port);
  // A relay without credentials is still used: the next state requests them. Assigning over an
  // existing entry lets newer credentials replace older ones for the same address and port.
  if (chosen.credentials) {
    ctx.session.fields.stun_relay_servers.insert_or_assign(server, *chosen.credentials);
  } else {
    log::warn(kRelayTarget, "Relay {} has no credentials, excluding it from STUN use",
              server.ip());
  }
  // Status, host and address change under one lock, so no reader of the record sees the new state
  // with the previous server's host.
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
    relay.status = RelayStatus::RequestingCredentials;
    relay.server_host = chosen.address;
    relay.server_address = server;
  });
  return RelayStepEnd::ClearAndAgain;
}

// Reuses the record's credentials while they are valid, else requests them for the stored host,
// and moves on to Allocating.
RelayStepEnd handle_requestingcredentials(RelayContext& ctx) {
  if (!relay_wanted(ctx.vpn.relay_protocol)) {
    stop_connection_relay(ctx.relays, ctx.handle, "Relay not required", ctx.clock);
    return RelayStepEnd::End;
  }
  if (relay_backoff_active(ctx.relays, ctx.handle, ctx.clock)) return RelayStepEnd::End;
  std::optional<std::string> host;
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) { host = relay.server_host; });
  // Ends the step without raising the back-off; a later step chooses a server afresh.
  if (!host) {
    log::warn(kRelayTarget, "No TURN relay address found. Restarting TURN process.");
    ctx.relays.with_relay(ctx.handle,
                          [](ConnectionRelay& relay) { relay.status = RelayStatus::Starting; });
    return RelayStepEnd::End;
  }
  std::optional<Credentials> credentials;
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
    if (relay.server_host == host && relay.credentials &&
        ctx.clock.wall_now() < relay.credentials->valid_until) {
      credentials = relay.credentials;
    }
  });
  if (!credentials) {
    const std::string path = std::string(kRelayListPath) + *host;
    log::trace(kRelayTarget, "getting credentials from {}", path);
    auto reply = network::get_json(ctx.session.client, path);
    if (reply) {
      credentials = parse_relay_credentials(*reply, ctx.clock);
    } else {
      log::error(kRelayTarget, "Failed to get credentials for relay with address {}. Exception: {}",
                 *host, reply.error().debug());
      if (reply.error().exception_type == ExceptionType::ServerResponse404) {
        // The order matters: fetch_relay_servers clears last_failed_server when a reply arrives,
        // so marking this server before the fetch would lose the mark.
        note_relay_fetch(ctx, fetch_relay_servers(ctx.session, ctx.relays, ctx.handle, ctx.clock));
        ctx.relays.with_relay(ctx.handle, [](ConnectionRelay& relay) {
          relay.last_failed_server = relay.server_address;
        });
        stop_connection_relay(ctx.relays, ctx.handle, "Encountered 404 when requesting credentials",
                              ctx.clock);
      }
    }
  }
  // Reached after a 404 as well, and after a reply lacking a username or password, so the back-off
  // rises in those cases too.
  if (!credentials) {
    log::error(kRelayTarget, "No credentials for relay");
    increase_relay_backoff(ctx.relays, ctx.handle, "handle_requestingcredentials", ctx.clock);
    return RelayStepEnd::End;
  }
  log::trace(kRelayTarget, "Got creds.");
  // Reused credentials go back with their old valid_until, so reuse does not extend their life.
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
    relay.status = RelayStatus::Allocating;
    relay.credentials = std::move(credentials);
  });
  return RelayStepEnd::ClearAndAgain;
}

}  // namespace wendral::vpn
