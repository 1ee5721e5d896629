/*
 * Binds an IPv4 TCP socket to loopback on a port the kernel chooses, and holds it without
 * listening until destruction closes it.
 */
#include "rovuvirod/testing/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_support {

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  ROVU_CHECK(fd_ >= 0, "ClosedPort: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 from the zeroed address lets the kernel pick; getsockname then writes the real number
  // into a.
  ROVU_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0,
             "ClosedPort: bind failed");
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace rovuvirod::test_support
