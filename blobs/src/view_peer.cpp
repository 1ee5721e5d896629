/*
 * Turns the viewer's frames into relay starts and the relays' frames into channel writes.
 * on_message takes a request through head, body and end; at the end frame starter_ launches a
 * relay, whose frames come back through a queue of that request. send_step writes the refusals in
 * the outbox first, then the responses in turn, as far as the viewer's credit allows. requests_
 * and order_ must hold the same ids, since send_step looks up the ids of order_ without a check.
 * Nothing here locks, so the calls must come from one thread.
 */
#include "view_peer.h"

#include <algorithm>
#include <cstring>

#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"

namespace rovuvirod::blobs::view_peer {

using common::ErrorKind;
using common::fail;
using common::Result;
using common::Status;

// Example: kind 2, request 258 and a payload of 3 bytes give 8 bytes that begin 02 00 00 01 02.
Frame encode_frame(uint8_t kind, uint32_t request_id, std::span<const uint8_t> payload) {
  Frame f(5 + payload.size());
  f[0] = kind;
  f[1] = static_cast<uint8_t>(request_id >> 24);
  f[2] = static_cast<uint8_t>(request_id >> 16);
  f[3] = static_cast<uint8_t>(request_id >> 8);
  f[4] = static_cast<uint8_t>(request_id);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(f.data() + 5, payload.data(), payload.size());
  return f;
}

Frame refusal_frame(uint32_t request_id, std::string_view code, std::string_view message) {
  std::string json = "{\"code\":";
  common::append_json_string(json, code);
  json += ",\"message\":";
  common::append_json_string(json, message);
  json += "}";
  return encode_frame(static_cast<uint8_t>(FrameKind::refusal), request_id,
                      {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

Result<RequestHead> parse_request_head(std::span<const uint8_t> payload) {
  auto bad = [](std::string why) { return fail(ErrorKind::invalid_argument, std::move(why)); };
  common::JsonLimits limits;
  limits.max_bytes = kMaxViewFrame;
  limits.max_depth = 4;
  auto value =
      common::parse_json_value({reinterpret_cast<const char*>(payload.data()), payload.size()}, limits);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return bad("the head is not an object");
  RequestHead head;
  bool method = false, path = false;
  for (const auto& [key, v] : value->items()) {
    if (key == "method") {
      if (!v.is_string()) return bad("method is not a string");
      head.method = v.get<std::string>();
      method = true;
    } else if (key == "path") {
      if (!v.is_string()) return bad("path is not a string");
      head.path = v.get<std::string>();
      path = true;
    } else if (key == "range") {
      // An explicit null counts as an absent key, here and for contentType, but not for
      // bodyLength.
      if (v.is_null()) continue;
      // [5, 9] and [5, null] both pass. Whether the end lies before the start is left to on_head.
      if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() ||
          !(v[1].is_null() || v[1].is_number_unsigned()))
        return bad("range is not [start, end]");
      ByteRange r{v[0].get<uint64_t>(), std::nullopt};
      if (!v[1].is_null()) r.end = v[1].get<uint64_t>();
      head.range = r;
    } else if (key == "contentType") {
      if (v.is_null()) continue;
      if (!v.is_string()) return bad("contentType is not a string");
      head.content_type = v.get<std::string>();
    } else if (key == "bodyLength") {
      if (!v.is_number_unsigned()) return bad("bodyLength is not a non-negative integer");
      head.body_length = v.get<uint64_t>();
    } else {
      return bad("unknown key " + key);
    }
  }
  if (!method || !path) return bad("method and path are required");
  return head;
}

namespace {

// Leaves out spaces, control characters, quotes, backslash, '#' and bytes above 0x7F. The path is
// appended to the upstream's URL as it stands, so nothing later escapes them.
bool path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%?").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
         });
}

// ".." itself, or a spelling of it that URL parsers decode to "..".
bool dot_dot(std::string_view piece) {
  return piece == ".." || iequals(piece, ".%2e") || iequals(piece, "%2e.") || iequals(piece, "%2e%2e");
}

}  // namespace

bool valid_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() > 1 && path[1] == '/') return false;
  if (path.size() > kMaxPath) return false;
  if (!std::all_of(path.begin(), path.end(), path_char)) return false;
  size_t start = 0;
  // Runs one step past the last character so that the final piece is checked too. "/a/%2E%2e?x" is
  // refused at its third piece, while "/a..b" passes because only a whole piece counts. Pieces of
  // the query that '/' or '?' sets off are held to the same rule.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '?') {
      if (dot_dot(path.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// The value becomes a header of the upstream request; with printable ASCII only, no line break can
// end that header early.
bool valid_content_type(const std::optional<std::string>& ct) {
  if (!ct) return true;
  return ct->size() <= kMaxContentType &&
         std::all_of(ct->begin(), ct->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

asio::awaitable<bool> send_frame(FrameSender& frames, WakeSender& wake, Frame frame) {
  bool delivered = co_await frames.send(std::move(frame));
  // Sent after the frame, so that a session woken by the notice finds the frame in the queue.
  char notice = 0;
  (void)wake.try_send(notice);  // a full wake-up channel already holds a notice
  co_return delivered;
}

ViewProtocol::ViewProtocol(RelayStarter starter, WakeSender wake)
    : starter_(std::move(starter)), wake_(std::move(wake)) {}

ViewProtocol::~ViewProtocol() {
  clear();
}

void ViewProtocol::clear() {
  for (auto& [id, r] : requests_)
    if (r.abort) r.abort();
  requests_.clear();
  order_.clear();
}

std::optional<uint64_t> ViewProtocol::window(uint32_t id) const {
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second.window;
}

// Counts declared sizes, not bytes received, and a request counts until it leaves requests_. With
// 25165824 bytes declared in flight, a further 8388608 just fit the limit of 33554432. The sum
// sticks at UINT64_MAX instead of wrapping round to a small value.
bool ViewProtocol::within_byte_budget(uint64_t declared) const {
  uint64_t sum = declared;
  for (const auto& [id, r] : requests_) sum = r.declared > UINT64_MAX - sum ? UINT64_MAX : sum + r.declared;
  return sum <= kMaxBodyBytesInFlight;
}

void ViewProtocol::remove_request(uint32_t id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  // Taken out before the entry is erased, and called only once both containers agree again.
  RelayAbort abort = std::move(it->second.abort);
  requests_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  if (abort) abort();
}

void ViewProtocol::refuse(uint32_t id, std::string_view code, std::string_view message) {
  outbox_.push_back(refusal_frame(id, code, message));
}

// Dropping the request first also drops its queue and pending frame, so no more of its response
// follows the refusal.
void ViewProtocol::fail_request(uint32_t id, std::string_view code, std::string_view message) {
  remove_request(id);
  refuse(id, code, message);
}

// A frame too short to hold an id is refused under id 0, and so is an oversized one. Kinds 4 and 6
// only go out, so on the way in they count as unknown.
void ViewProtocol::on_message(std::span<const uint8_t> m) {
  if (m.size() < kMinViewFrame) return refuse(0, "frame-too-short", "frame refused");
  if (m.size() > kMaxViewFrame) return refuse(0, "frame-too-large", "frame refused");
  uint8_t kind = m[0];
  uint32_t id = common::ByteReader(m, std::endian::big).u32(1);
  auto payload = m.subspan(5);
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::head:
      return on_head(id, payload);
    case FrameKind::body:
      return on_body(id, payload);
    case FrameKind::end:
      return on_end(id);
    case FrameKind::cancel:
      return remove_request(id);
    case FrameKind::credit:
      return on_credit(id, payload);
    default:
      return refuse(id, "kind", "unknown frame kind");
  }
}

// Runs the checks that need no parsing first. A request is recorded only after the last check, so
// a refused head leaves no state behind.
void ViewProtocol::on_head(uint32_t id, std::span<const uint8_t> payload) {
  if (draining_) return refuse(id, "session-ended", "the session ended");
  // A repeated id also ends the request that was already running under it, since later frames
  // could belong to either.
  if (requests_.contains(id)) return fail_request(id, "duplicate", "that request id is in flight");
  if (requests_.size() >= kMaxRequestsInFlight) return refuse(id, "busy", "too many requests in flight");
  auto head = parse_request_head(payload);
  if (!head) return refuse(id, "head", "request head did not parse");
  const std::string& method = head->method;
  bool no_body = method == "GET" || method == "HEAD";
  if (!no_body && method != "POST") return refuse(id, "method", "request refused");
  if (!valid_path(head->path)) return refuse(id, "path", "request refused");
  if (no_body && head->body_length != 0) return refuse(id, "body", "request refused");
  if (head->body_length > kMaxRequestBody) return refuse(id, "body-too-large", "request refused");
  // The end is inclusive, so an end equal to the start asks for one byte.
  if (head->range && (method == "POST" || (head->range->end && *head->range->end < head->range->start)))
    return refuse(id, "range", "request refused");
  if (!valid_content_type(head->content_type)) return refuse(id, "content-type", "request refused");
  if (!within_byte_budget(head->body_length)) return refuse(id, "busy", "too many request bytes in flight");
  InFlight r;
  r.declared = head->body_length;
  r.head = std::move(*head);
  requests_.emplace(id, std::move(r));
  order_.push_back(id);
}

void ViewProtocol::on_body(uint32_t id, std::span<const uint8_t> payload) {
  auto it = requests_.find(id);
  // Body frames may still arrive after their request was refused or cancelled; they are ignored
  // without another refusal.
  if (it == requests_.end()) return;
  InFlight& r = it->second;
  // The body never grows beyond its declared size, and a body frame after the end frame fails the
  // request even while its relay runs.
  if (r.relaying || r.body.size() + payload.size() > r.declared)
    return fail_request(id, "body", "body longer than declared");
  r.body.insert(r.body.end(), payload.begin(), payload.end());
}

void ViewProtocol::on_end(uint32_t id) {
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.relaying) return;
  InFlight& r = it->second;
  if (r.body.size() != r.declared) return fail_request(id, "body", "body shorter than declared");
  // The relay gets the sending half and the entry keeps the receiving half. `head` holds a value
  // here because only this step empties it, and a relaying request has returned above.
  auto [frames, queue] = common::async::channel<Frame>(kResponseQueueFrames);
  RelayStart start{id, std::move(*r.head), std::move(r.body), std::move(frames), wake_};
  r.head.reset();
  r.body = {};
  r.relaying = true;
  r.queue.emplace(std::move(queue));
  r.abort = starter_(std::move(start));
}

void ViewProtocol::on_credit(uint32_t id, std::span<const uint8_t> payload) {
  auto it = requests_.find(id);
  if (payload.size() != 4 || it == requests_.end()) return;
  // The sum is 64 bits wide and cannot wrap: a window of 67000000 with a credit of 200000 is cut
  // to 67108864.
  it->second.window =
      std::min(it->second.window + common::ByteReader(payload, std::endian::big).u32(0), kMaxResponseWindow);
}

// Goes on until a whole round writes nothing or the channel takes no more. A frame leaves the
// outbox or `pending` only after it was accepted, so a write answered with not_now is tried again
// at the next call.
Status ViewProtocol::send_step(const ChannelWriter& write) {
  for (;;) {
    while (!outbox_.empty()) {
      auto w = write(outbox_.front());
      if (!w) return std::unexpected(w.error());
      if (*w == ChannelWrite::not_now) return {};
      outbox_.pop_front();
    }
    bool wrote = true;
    bool blocked = false;
    while (wrote && !blocked) {
      wrote = false;
      // Each turn moves one id from front to back and takes at most one frame from it, so a long
      // response cannot hold up the others. When the channel blocks, the next call begins with the
      // following request.
      for (size_t n = order_.size(); n > 0; --n) {
        uint32_t id = order_.front();
        order_.pop_front();
        order_.push_back(id);
        InFlight& r = requests_.at(id);
        if (!r.relaying || r.finished) continue;
        if (!r.pending) {
          if (auto f = r.queue->try_recv()) {
            r.pending = std::move(*f);
          } else {
            // The queue is closed and empty, yet no end or refusal frame came through it: the
            // relay stopped early, and the viewer still needs an answer.
            if (r.queue->finished()) {
              refuse(id, "upstream", "the request ended without an answer");
              r.finished = true;
            }
            continue;
          }
        }
        const Frame& f = *r.pending;
        bool body = f[0] == static_cast<uint8_t>(FrameKind::body);
        uint64_t length = f.size() - 5;
        // A body frame is not split: it waits in `pending` until the window covers it whole, while
        // other requests go on. Frames of other kinds need no credit.
        if (body && length > r.window) continue;
        auto w = write(f);
        if (!w) return std::unexpected(w.error());
        if (*w == ChannelWrite::not_now) {
          blocked = true;
          break;
        }
        wrote = true;
        if (body) r.window -= length;
        if (f[0] == static_cast<uint8_t>(FrameKind::end) || f[0] == static_cast<uint8_t>(FrameKind::refusal))
          r.finished = true;
        // Comes last because `f` refers into `pending`.
        r.pending.reset();
      }
      // Finished requests leave; their relays have ended on their own.
      for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->second.finished) {
          // Done after the round, which counts on order_ keeping its size.
          order_.erase(std::remove(order_.begin(), order_.end(), it->first), order_.end());
          it = requests_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The round may have queued refusals for relays that stopped early; another pass writes them.
    if (outbox_.empty() || blocked) return {};
  }
}

}  // namespace rovuvirod::blobs::view_peer
