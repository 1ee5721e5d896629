/*
 * Turns the body of one HTTP request into messages for the page and keeps the handles that can
 * abort such requests. Body pieces pass through a UTF-8 decoder and then an event decoder, both
 * holding state between pieces, before they reach the send callback. The calling thread waits for
 * the final answer, then uses what the body callback left in shared locals to choose the last
 * message. The table of handles is guarded by a mutex, which is released before a handle is
 * aborted.
 */
#include "ipc/subscription.h"

#include <fmt/format.h>

#include <future>
#include <optional>

#include "ipc/sse.h"

namespace rovuvirod::desktop::ipc {
namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "<unknown status code>";
  }
}

std::string error_message(std::string data) {
  return sse_message({"__error", std::move(data), std::nullopt});
}

}  // namespace

std::string status_line(int status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

void run_subscription(http::AsyncClient& client, http::Request request, const ChannelSend& send,
                      FetchAbort& abort) {
  Utf8Chunks utf8;
  SseDecoder decoder;
  std::optional<std::string> last;  // the "__error" data a piece decided on
  bool page_gone = false;
  // Tells a failure before the first piece ("connect failed") from one after it ("read error").
  bool any_body = false;
  // The callback holds references to this function's locals, so the function must not return
  // before the answer has arrived. A reason stored in `last` here wins over whatever the response
  // says later.
  request.on_body = [&](int status, std::string_view piece) {
    any_body = true;
    if (abort.aborted()) return false;
    // An error body is not decoded as events. If such a response has no body at all, the status
    // check after the wait produces the same message.
    if (status < 200 || status > 299) {
      last = "HTTP " + status_line(status);
      return false;
    }
    auto decoded = utf8.feed(piece);
    auto events = sse_feed(decoder, decoded.text);
    // Events decoded from the text before a bad byte sequence are still sent; the error is looked
    // at afterwards. When both decoders fail on one piece, the UTF-8 error is the one reported.
    if (events) {
      for (const SseEvent& e : *events)
        if (!send(sse_message(e))) {
          page_gone = true;
          return false;
        }
    }
    if (decoded.error) {
      last = "invalid utf8: " + decoded.error->message;
      return false;
    }
    if (!events) {
      last = "read error: " + events.error().message;
      return false;
    }
    return true;
  };
  std::promise<common::Result<http::Response>> done;
  auto answer = done.get_future();
  const uint64_t id = client.start(
      std::move(request), [&done](common::Result<http::Response> r) { done.set_value(std::move(r)); });
  // The id exists only once start() has returned, so the abort handle learns of the request after
  // it is already running.
  abort.started(&client, id);
  auto response = answer.get();
  abort.ended();
  // A closed subscription or a vanished page gets no last message. In the other cases one is sent,
  // even after a clean 2xx end, which reads "stream closed".
  if (abort.aborted() || page_gone) return;
  if (!last) {
    if (!response)
      last = fmt::format("{}: {}", any_body ? "read error" : "connect failed", response.error().message);
    else if (response->status < 200 || response->status > 299)
      last = "HTTP " + status_line(response->status);
    else
      last = "stream closed";
  }
  (void)send(error_message(std::move(*last)));
}

void TrpcSubscriptions::add(uint64_t id, std::shared_ptr<FetchAbort> abort) {
  std::lock_guard lock(mutex_);
  streams_[id] = std::move(abort);
}

void TrpcSubscriptions::close(uint64_t id) {
  // The handle is moved out under the lock and aborted after it, so abort() never runs with the
  // mutex held.
  std::shared_ptr<FetchAbort> abort;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    abort = std::move(it->second);
    streams_.erase(it);
  }
  abort->abort();
}

void TrpcSubscriptions::abort_all() {
  std::map<uint64_t, std::shared_ptr<FetchAbort>> streams;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the table in one step; a later close() of one of these ids finds nothing
    // and returns.
    streams.swap(streams_);
  }
  for (auto& [id, abort] : streams) abort->abort();
}

std::size_t TrpcSubscriptions::size() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace rovuvirod::desktop::ipc
