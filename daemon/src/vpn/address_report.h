#pragma once
// The address report: the endpoint tells the control service its public and
// LAN addresses, signed with its signing certificate, whenever they change;
// failed attempts are repeated with a pause that grows by a second each time,
// and a report the service accepted (a 2xx reply) ends the reports until the
// next change.
//
// Runs on the connect thread inside the tick. Log target
// "quillfern_libwendral::address".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.h"
#include "common/socket_address.h"

namespace wendral::vpn {

inline constexpr std::string_view kAddressTarget = "quillfern_libwendral::address";
inline constexpr std::string_view kAddressReportPath = "/api/client/address/?format=json";

struct ReportedAddresses {
  std::string endpoint;  // the endpoint name
  std::optional<common::SocketAddress> public_address;
  std::optional<common::IpAddress> lan_ip;
  std::optional<uint16_t> lan_port;
};

// endpoint "||" lan ip ":" lan port "/" public address (":" when none); absent
// parts are empty.
[[nodiscard]] std::string signed_address_message(const ReportedAddresses& a);

// The JSON body, members in the service's order: endpoint, the public pair,
// the LAN pair (only with both parts), signature, signature_algorithm.
[[nodiscard]] std::string address_report_body(const ReportedAddresses& a,
                                              std::string_view signature_base64,
                                              std::string_view algorithm);

// The pause after an attempt: 1000 ms after a success, else the last one plus
// 1000 ms (0 past the signed 64-bit range).
[[nodiscard]] uint64_t next_address_report_backoff(uint64_t backoff_ms, bool reported);

}  // namespace wendral::vpn
