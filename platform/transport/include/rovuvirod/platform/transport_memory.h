// Connections inside one process, for tests and benchmarks: two ends of one
// connection that behave as the endpoint's connections do (flow control,
// stream limits, finish, reset, stop and close codes), without a network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/platform/transport.h"

namespace rovuvirod::platform::transport::memory {

namespace detail {
struct Shared;
}

enum class Side : uint8_t { dialler = 0, acceptor = 1 };

struct EndOptions {
  EndpointId id{};
  std::vector<Path> paths;
  // Streams the other side may have open towards this one at once.
  uint64_t max_concurrent_bi_streams = 100;
};

struct PairOptions {
  std::string alpn;
  std::optional<uint16_t> key_exchange_group;
  // Both ends derive exported keying material from it; none makes the
  // export fail.
  std::optional<std::array<uint8_t, 32>> tls_secret;
  EndOptions dialler, acceptor;
  // Bytes buffered in one direction of one stream before its writer waits.
  size_t stream_window = size_t{1} << 20;
  // Sees (and may change) every run of bytes as it enters a stream: the side
  // that wrote it, the stream id and the bytes' offset in that direction.
  // Called with the pair's lock held: it must not use the pair.
  std::function<void(Side from, uint64_t stream_id, uint64_t offset, std::span<uint8_t> bytes)> on_transit;
};

class Pair {
 public:
  explicit Pair(PairOptions options);
  ~Pair();
  Pair(Pair&&) noexcept;
  Pair& operator=(Pair&&) noexcept;

  const std::shared_ptr<Connection>& dialler() const { return ends_[0]; }
  const std::shared_ptr<Connection>& acceptor() const { return ends_[1]; }
  // Replaces the paths that one end sees and wakes its path watchers.
  void set_paths(Side side, std::vector<Path> paths);
  // Ends the connection on both sides without a close: both read `error`.
  void lose(ConnectionError error);

 private:
  std::shared_ptr<detail::Shared> shared_;
  std::shared_ptr<Connection> ends_[2];
};

}  // namespace rovuvirod::platform::transport::memory
