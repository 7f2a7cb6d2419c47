#pragma once
// The device's listen sockets: one IPv4 and one IPv6 UDP socket on one port,
// each served by its own UDP handler thread, and the steps that prepare a
// direct transport.
//
// Threads: open_listen_socket runs with the device lock held exclusively by
// its caller (the device handle's construction, the text API's listen_port
// key); register_udp_handler also for the TURN-side transport.

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/device/udp_socket.h"
#include "pq_glenwick/src/device_unix/device_worker.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

namespace glenwick::device_unix {

// The receive time-out (100 ms) that bounds how long a handler blocked in a
// receive takes to notice its exit flag. Error: SetSockOpt.
[[nodiscard]] common::Result<void, device::DeviceError> make_udp_transport(DirectUdpSocket& socket);

// Binds the socket to the wildcard address of its family on `port` (0: the
// system chooses). Error: Bind.
[[nodiscard]] common::Result<void, device::DeviceError> bind_any(DirectUdpSocket& socket,
                                                                 uint16_t port);

// Starts a UDP handler thread on `transport` for the device of `context`
// (counted in the registry) and returns its new exit flag. Error:
// Other("failed to spawn thread").
[[nodiscard]] common::Result<device::Device::ExitFlag, device::DeviceError> register_udp_handler(
    std::shared_ptr<device::UDPSocket> transport, const DeviceContext& context);

// Replaces the device's listen sockets: stops the current transports (udp4,
// udp6 and the TURN-side one: shut down or closed, their handlers' exit flags
// raised), opens an IPv4 socket on `port` (0: a free port the system chooses)
// and an IPv6 socket on the same port number (IPv6 only), both with
// SO_REUSEADDR, the 100 ms receive time-out and the device's firewall mark
// when it has one, starts a handler thread for each, installs an empty TURN
// allocation record and stores the sockets, their flags and the port.
//
// A host without IPv6 (EAFNOSUPPORT) runs on the IPv4 socket alone, with a
// Warn line. Errors: Socket, SetSockOpt, Bind, GetSockName (each with the
// system's message), Other("failed to spawn thread"). On failure nothing new
// stays open and the device keeps its stopped transports, its port and its
// TURN record until a later call succeeds. `device` is context.device's,
// locked exclusively by the caller.
[[nodiscard]] common::Result<void, device::DeviceError> open_listen_socket(
    device::Device& device, uint16_t port, const DeviceContext& context);

}  // namespace glenwick::device_unix
