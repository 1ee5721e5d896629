// Request and reply between coroutine actors: a command carries its own
// one-shot reply sender; the caller sends it and waits for the reply.
//
// The two ways a request can fail are told apart, because callers report
// them differently: the actor was gone before the command got in (not_sent),
// or it took the command and dropped the reply sender without answering
// (no_reply: it ended while handling it).
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::common::async {

enum class RequestFailure : uint8_t { not_sent, no_reply };

template <class T>
using Reply = common::Expected<T, RequestFailure>;

// Builds the command with `make(OneshotSender<R>)`, sends it on `to` (waiting
// for room) and waits for the reply.
template <class R, class Command, class Make>
asio::awaitable<Reply<R>> request(Sender<Command> to, Make make) {
  auto ends = oneshot<R>();
  OneshotReceiver<R> reply = std::move(ends.second);
  Command command = make(std::move(ends.first));
  const bool sent = co_await to.send(std::move(command));
  if (!sent) co_return std::unexpected(RequestFailure::not_sent);
  std::optional<R> answer = co_await reply.recv();
  if (!answer) co_return std::unexpected(RequestFailure::no_reply);
  co_return std::move(*answer);
}

}  // namespace rovuvirod::common::async
