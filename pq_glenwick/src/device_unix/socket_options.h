#pragma once
// Options of the device's datagram sockets: the listen sockets and the TURN
// client's socket.

namespace glenwick::device_unix {

// setsockopt with an int value; 0, or -1 with errno set.
int set_int_option(int fd, int level, int name, int value);

// Gives the datagram socket `fd` a receive buffer of 4 MiB: room for the
// bursts a peer (or the relay) sends while the thread that reads the socket
// waits for a CPU. The default (about 90 full-sized datagrams) drops them,
// and TCP through the tunnel backs off. Best effort: beyond
// net.core.rmem_max only with CAP_NET_ADMIN; the socket keeps the buffer it
// has when neither call succeeds.
void enlarge_receive_buffer(int fd);

}  // namespace glenwick::device_unix
