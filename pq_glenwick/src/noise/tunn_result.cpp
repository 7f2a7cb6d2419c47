/*
 * Renders a tunnel result as text. debug_string takes the name from the tag and, for everything
 * but Done, visits the value with Payload to fill the parentheses. Packets are printed in full as
 * decimal byte lists, so the text grows with the packet.
 */
#include "pq_glenwick/src/noise/tunn_result.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace glenwick::noise {

namespace {

// Bytes 4, 0 and 255 give "[4, 0, 255]"; an empty span gives "[]".
std::string bytes_text(std::span<const uint8_t> b) {
  return fmt::format("[{}]", fmt::join(b, ", "));
}

struct Payload {
  // debug_string returns before it would visit a Done, but std::visit compiles only if Payload
  // accepts every alternative.
  std::string operator()(const TunnResult::Done&) const { return ""; }
  std::string operator()(const TunnResult::Err& e) const { return std::string(to_string(e.error)); }
  std::string operator()(const TunnResult::WriteToNetwork& w) const { return bytes_text(w.packet); }
  std::string operator()(const TunnResult::WriteToTunnelV4& w) const {
    return fmt::format("{}, {}", bytes_text(w.packet), w.source.to_string());
  }
  std::string operator()(const TunnResult::WriteToTunnelV6& w) const {
    return fmt::format("{}, {}", bytes_text(w.packet), w.source.to_string());
  }
  std::string operator()(const TunnResult::RotateKey& r) const {
    return fmt::format("{}, {}", r.cert_public_key.fmt(), r.public_key.fmt());
  }
  std::string operator()(const TunnResult::StunPacket& s) const {
    // Without a server the text reads "None, " followed by the mapped address.
    return fmt::format("{}, {}", s.server ? fmt::format("Some({})", s.server->to_string()) : "None",
                       s.mapped_address.to_string());
  }
  std::string operator()(const TunnResult::SendEchoReply& r) const {
    return r.request.debug_text();
  }
  std::string operator()(const TunnResult::ReceiveEchoReply& r) const {
    return r.reply.debug_text();
  }
  std::string operator()(const TunnResult::SendLatencyPollReply& r) const {
    return r.request.debug_text();
  }
  std::string operator()(const TunnResult::ReceiveLatencyPollReply& r) const {
    return r.reply.debug_text();
  }
  std::string operator()(const TunnResult::SendFailoverCheckReply& r) const {
    return r.request.debug_text();
  }
  std::string operator()(const TunnResult::ReceiveFailoverCheckReply& r) const {
    return r.reply.debug_text();
  }
  std::string operator()(const TunnResult::WritePackets& w) const {
    // Each packet is rendered on its own and the texts are then joined, so packets {1, 2} and {3}
    // give "[[1, 2], [3]]".
    std::vector<std::string> parts;
    parts.reserve(w.packets.size());
    for (const auto& p : w.packets) parts.push_back(bytes_text(p));
    return fmt::format("[{}]", fmt::join(parts, ", "));
  }
};

}  // namespace

std::string_view to_string(TunnResult::Tag tag) {
  // There is no default, so a compiler that checks enum switches can point out a tag without a
  // name.
  switch (tag) {
    case TunnResult::Tag::Done: return "Done";
    case TunnResult::Tag::Err: return "Err";
    case TunnResult::Tag::WriteToNetwork: return "WriteToNetwork";
    case TunnResult::Tag::WriteToTunnelV4: return "WriteToTunnelV4";
    case TunnResult::Tag::WriteToTunnelV6: return "WriteToTunnelV6";
    case TunnResult::Tag::RotateKey: return "RotateKey";
    case TunnResult::Tag::StunPacket: return "StunPacket";
    case TunnResult::Tag::SendEchoReply: return "SendEchoReply";
    case TunnResult::Tag::ReceiveEchoReply: return "ReceiveEchoReply";
    case TunnResult::Tag::SendLatencyPollReply: return "SendLatencyPollReply";
    case TunnResult::Tag::ReceiveLatencyPollReply: return "ReceiveLatencyPollReply";
    case TunnResult::Tag::SendFailoverCheckReply: return "SendFailoverCheckReply";
    case TunnResult::Tag::ReceiveFailoverCheckReply: return "ReceiveFailoverCheckReply";
    case TunnResult::Tag::WritePackets: return "WritePackets";
  }
  // Reached only by a value that has no enumerator, such as 14.
  return "?";
}

std::string TunnResult::debug_string() const {
  // Keeps the name bare; the format below would give "Done()".
  if (is<Done>()) return "Done";
  return fmt::format("{}({})", to_string(tag()), std::visit(Payload{}, value_));
}

}  // namespace glenwick::noise
