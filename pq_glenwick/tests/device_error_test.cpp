/*
 * Pins down how DeviceError looks from outside: the number and name of its kinds, the text it
 * prints for different payloads, and the accessors that expose a payload. A separate test covers
 * errno_string, with and without an explicit error number.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pq_glenwick/src/device/device_error.h"

namespace glenwick::device {
namespace {

TEST(DeviceError, KindsKeepTheirFixedNumbers) {
  using K = DeviceError::Kind;
  // Row order is the expected numbering: row i must hold the kind whose value is i, so Socket is 0
  // and IfaceShutdown is 19. A kind inserted in the middle of the enum shifts the later ones and
  // fails here.
  const std::vector<std::pair<K, std::string>> kinds = {
      {K::Socket, "Socket"},         {K::Bind, "Bind"},
      {K::FCntl, "FCntl"},           {K::EventQueue, "EventQueue"},
      {K::IOCtl, "IOCtl"},           {K::Connect, "Connect"},
      {K::SetSockOpt, "SetSockOpt"}, {K::InvalidTunnelName, "InvalidTunnelName"},
      {K::CertRequired, "CertRequired"}, {K::GetSockName, "GetSockName"},
      {K::UDPRead, "UDPRead"},       {K::Timer, "Timer"},
      {K::IfaceRead, "IfaceRead"},   {K::DropPrivileges, "DropPrivileges"},
      {K::ApiSocket, "ApiSocket"},   {K::NoLongerValid, "NoLongerValid"},
      {K::BadPacket, "BadPacket"},   {K::Tunnel, "Tunnel"},
      {K::Other, "Other"},           {K::IfaceShutdown, "IfaceShutdown"},
  };
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(kinds[i].first), i);
    EXPECT_EQ(device_error_kind_name(kinds[i].first), kinds[i].second);
  }
}

TEST(DeviceError, PrintsNameAndPayload) {
  EXPECT_EQ(DeviceError::socket("Permission denied").to_string(), "Socket(\"Permission denied\")");
  // Quotes and the newline must come out escaped, which keeps the printed error on one line.
  EXPECT_EQ(DeviceError::tunnel("say \"hi\"\n").to_string(), "Tunnel(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(DeviceError::udp_read(-11).to_string(), "UDPRead(-11)");
  EXPECT_EQ(DeviceError::iface_read(5).to_string(), "IfaceRead(5)");
  EXPECT_EQ(DeviceError::cert_required().to_string(), "CertRequired");
  EXPECT_EQ(DeviceError::iface_shutdown().to_string(), "IfaceShutdown");
  EXPECT_EQ(fmt::format("{}", DeviceError::api_socket({2, "No such file or directory"})),
            "ApiSocket(IoError { code: 2, message: \"No such file or directory\" })");
  EXPECT_EQ(DeviceError::bind("x").kind(), DeviceError::Kind::Bind);
  ASSERT_NE(DeviceError::other("y").text(), nullptr);
  EXPECT_EQ(*DeviceError::other("y").text(), "y");
  // A kind that carries text has no number, shown by a null pointer, so callers must check before
  // dereferencing.
  EXPECT_EQ(DeviceError::other("y").error_number(), nullptr);
}

TEST(ErrnoString, GivesTheSystemMessage) {
  // The form without an argument reads errno, so it is set right before the call.
  errno = ENOENT;
  EXPECT_EQ(errno_string(), "No such file or directory");
  EXPECT_EQ(errno_string(EACCES), "Permission denied");
  // An unknown number still gives valid text and never fails.
  EXPECT_FALSE(errno_string(123456).empty());
}

}  // namespace
}  // namespace glenwick::device
