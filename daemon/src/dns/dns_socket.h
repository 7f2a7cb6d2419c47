#pragma once
// One plain DNS exchange with one server: a query over UDP (RFC 1035 4.2.1) or
// over TCP with its two-byte length prefix (RFC 1035 4.2.2, RFC 7766). Only a
// reply that carries the query's id and question is accepted; anything else that
// arrives is ignored until the deadline.
//
// Blocking; any thread. Deadlines are on the OS monotonic clock.

#include <chrono>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "daemon/src/dns/dns_message.h"
#include "daemon/src/dns/resolver_settings.h"

namespace wendral::dns {

using Deadline = std::chrono::steady_clock::time_point;

// Error codes of a failed exchange (common::Error::code).
enum class ExchangeError : int { kTimeout = 1, kNetwork = 2 };

[[nodiscard]] common::Result<DnsReply> udp_exchange(const NameServer& server,
                                                    std::span<const uint8_t> query,
                                                    Deadline deadline);
[[nodiscard]] common::Result<DnsReply> tcp_exchange(const NameServer& server,
                                                    std::span<const uint8_t> query,
                                                    Deadline deadline);

}  // namespace wendral::dns
