/*
 * Sets int-valued socket options and enlarges a socket's receive buffer.
 */
#include "pq_glenwick/src/device_unix/socket_options.h"

#include <sys/socket.h>

namespace glenwick::device_unix {
namespace {

constexpr int kReceiveBuffer = 4 << 20;

}  // namespace

int set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value));
}

void enlarge_receive_buffer(int fd) {
  // SO_RCVBUFFORCE is refused without CAP_NET_ADMIN; SO_RCVBUF then succeeds but is silently
  // capped at net.core.rmem_max.
  if (set_int_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, kReceiveBuffer) != 0) {
    (void)set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
  }
}

}  // namespace glenwick::device_unix
