// A loopback TCP port that refuses connections for as long as this lives.
// The port stays bound (never listening), so no other socket can take it and
// the kernel never picks it as a connecting socket's own port (a connection
// to a merely closed port can otherwise meet itself or a newcomer).
#pragma once

#include <cstdint>

namespace rovuvirod::test_support {

class ClosedPort {
 public:
  ClosedPort();  // a failure to bind ends the process
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace rovuvirod::test_support
