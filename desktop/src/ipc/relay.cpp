#include "ipc/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::desktop::ipc {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;

constexpr std::string_view kIpcTarget = "rovuvirod_desktop_lib::ipc";
constexpr std::size_t kMaxArguments = 64u << 20;

std::unexpected<common::Error> bad_args(std::string_view command, std::string_view reason) {
  return fail(ErrorKind::invalid_argument,
              fmt::format("invalid args `args` for command `{}`: {}", command, reason));
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void append_utf16(std::string& out, std::string_view bytes, bool little_endian) {
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? char32_t(a | (b << 8)) : char32_t((a << 8) | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        common::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    common::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t(0xFFFD) : u);
  }
  if (i < bytes.size()) common::append_utf8(out, 0xFFFD);
}

// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::string charset_label(std::string_view content_type) {
  std::string lowered(content_type);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

common::Result<TrpcFetchArgs> parse_trpc_fetch_args(std::string_view command, std::string_view payload) {
  auto parsed = common::parse_json_value(payload, {.max_bytes = kMaxArguments, .max_depth = 64});
  if (!parsed || !parsed->is_object()) return bad_args(command, "the arguments are not a JSON object");
  const auto it = parsed->find("args");
  if (it == parsed->end())
    return bad_args(command, fmt::format("command {} missing required key args", command));
  const Json& a = *it;
  if (!a.is_object()) return bad_args(command, "expected an object");
  TrpcFetchArgs out;
  for (auto [key, field] : {std::pair{"url", &out.url}, std::pair{"method", &out.method}}) {
    const auto f = a.find(key);
    if (f == a.end()) return bad_args(command, fmt::format("missing field `{}`", key));
    if (!f->is_string()) return bad_args(command, fmt::format("field `{}`: expected a string", key));
    *field = f->get<std::string>();
  }
  const auto headers = a.find("headers");
  if (headers == a.end()) return bad_args(command, "missing field `headers`");
  if (!headers->is_array()) return bad_args(command, "field `headers`: expected an array");
  for (const Json& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return bad_args(command, "field `headers`: expected pairs of two strings");
    out.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  if (const auto body = a.find("body"); body != a.end() && !body->is_null()) {
    if (!body->is_string()) return bad_args(command, "field `body`: expected a string or null");
    out.body = body->get<std::string>();
  }
  if (const auto id = a.find("requestId"); id != a.end() && !id->is_null()) {
    if (!id->is_number_unsigned())
      return bad_args(command, "field `requestId`: expected an integer from 0 to 18446744073709551615");
    out.request_id = id->get<uint64_t>();
  }
  return out;
}

common::Result<std::string> rewrite_controller_url(std::string_view text, uint16_t port) {
  auto url = common::parse_url(text);
  if (!url) return fail(ErrorKind::invalid_argument, url.error().message);
  if (!url->host || url->host->empty())
    return fail(ErrorKind::permission_denied, "refusing a controller request to no host");
  if (*url->host != "localhost" && *url->host != "127.0.0.1")
    return fail(ErrorKind::permission_denied, fmt::format("refusing a controller request to {}", *url->host));
  std::string out = fmt::format("https://127.0.0.1:{}{}", port, url->path);
  if (url->query) out += "?" + *url->query;
  return out;
}

common::Result<std::vector<http::Header>> header_map_from_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<http::Header> map;
  for (const auto& [name, value] : pairs) {
    if (!http::valid_header_name(name)) return fail(ErrorKind::invalid_argument, "invalid HTTP header name");
    const bool value_ok = std::none_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t') || b == 0x7F;
    });
    if (!value_ok) return fail(ErrorKind::invalid_argument, "failed to parse header value");
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), lower);
    auto same = std::find_if(map.begin(), map.end(), [&](const http::Header& h) { return h.name == key; });
    if (same != map.end())
      same->value = value;
    else
      map.push_back({std::move(key), value, false});
  }
  return map;
}

common::Status check_method(std::string_view method) {
  if (!http::valid_header_name(method))
    return fail(ErrorKind::invalid_argument, fmt::format("invalid HTTP method: {}", method));
  return {};
}

std::string reply_json(const TrpcFetchReply& reply) {
  nlohmann::ordered_json j;
  j["status"] = reply.status;
  j["body"] = reply.body;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string out;
  if (body.starts_with("\xEF\xBB\xBF")) {
    common::append_utf8_lossy(out, body.substr(3));
  } else if (body.starts_with("\xFF\xFE")) {
    append_utf16(out, body.substr(2), true);
  } else if (body.starts_with("\xFE\xFF")) {
    append_utf16(out, body.substr(2), false);
  } else {
    const std::string label = charset_label(content_type);
    if (label == "utf-16le" || label == "utf-16")
      append_utf16(out, body, true);
    else if (label == "utf-16be")
      append_utf16(out, body, false);
    else
      common::append_utf8_lossy(out, body);
  }
  return out;
}

void FetchAbort::abort() {
  stop_.request_stop();
  std::lock_guard lock(mutex_);
  if (client_) client_->cancel(id_);
}

void FetchAbort::started(http::AsyncClient* client, uint64_t id) {
  std::lock_guard lock(mutex_);
  client_ = client;
  id_ = id;
  if (stop_.stop_requested()) client_->cancel(id_);
}

void FetchAbort::ended() {
  std::lock_guard lock(mutex_);
  client_ = nullptr;
}

common::Result<TrpcFetchReply> fetch_with_retry(http::AsyncClient& client, common::Clock& clock,
                                                const http::Request& request, FetchAbort& abort) {
  const auto aborted = [] { return fail(ErrorKind::cancelled, std::string(kAborted)); };
  std::optional<common::Error> last;
  for (std::size_t i = 0; i < kTrpcRetryDelaysMs.size(); ++i) {
    if (kTrpcRetryDelaysMs[i] > 0 &&
        !clock.sleep_for(std::chrono::milliseconds(kTrpcRetryDelaysMs[i]), abort.token()))
      return aborted();
    if (abort.aborted()) return aborted();
    std::promise<common::Result<http::Response>> done;
    auto answer = done.get_future();
    const uint64_t id =
        client.start(request, [&done](common::Result<http::Response> r) { done.set_value(std::move(r)); });
    abort.started(&client, id);
    auto response = answer.get();
    abort.ended();
    if (abort.aborted()) return aborted();
    if (!response) {
      const ErrorKind kind = response.error().kind;
      if (kind != ErrorKind::unavailable && kind != ErrorKind::permission_denied)
        return std::unexpected(response.error());
      ROVU_LOG_DEBUG(kIpcTarget, fmt::format("[trpc_fetch] connect refused, attempt {}/{}: {}", i + 1,
                                             kTrpcRetryDelaysMs.size(), response.error().message));
      last = response.error();
      continue;
    }
    ROVU_LOG_DEBUG(kIpcTarget, fmt::format("[trpc_fetch] request returned status: {}", response->status));
    std::string content_type;
    for (const auto& [name, value] : response->headers) {
      std::string key(name);
      std::transform(key.begin(), key.end(), key.begin(), lower);
      if (key == "content-type") content_type = value;
    }
    return TrpcFetchReply{static_cast<uint16_t>(response->status),
                          decode_body_text(response->body, content_type)};
  }
  return std::unexpected(*last);
}

common::Result<TrpcRequests::Registration> TrpcRequests::enter(uint64_t id) {
  std::shared_ptr<FetchAbort> replaced;
  Registration made;
  {
    std::lock_guard lock(mutex_);
    if (aborted_early_.erase(id)) return fail(ErrorKind::cancelled, std::string(kAborted));
    made = {std::make_shared<FetchAbort>(), ++generation_};
    auto [it, fresh] = running_.try_emplace(id, made);
    if (!fresh) {
      replaced = std::move(it->second.abort);
      it->second = made;
    }
  }
  if (replaced) replaced->abort();
  return made;
}

void TrpcRequests::leave(uint64_t id, uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(id); it != running_.end() && it->second.generation == generation)
    running_.erase(it);
}

void TrpcRequests::abort(uint64_t id) {
  std::shared_ptr<FetchAbort> task;
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(id); it != running_.end()) {
      task = std::move(it->second.abort);
      running_.erase(it);
    } else {
      aborted_early_.insert(id);
      if (id >= kAbortedEarlyWindow)
        aborted_early_.erase(aborted_early_.begin(), aborted_early_.lower_bound(id - kAbortedEarlyWindow));
    }
  }
  if (task) task->abort();
}

void TrpcRequests::abort_all() {
  std::map<uint64_t, Registration> running;
  {
    std::lock_guard lock(mutex_);
    aborted_early_.clear();
    running.swap(running_);
  }
  for (auto& [id, r] : running) r.abort->abort();
}

std::size_t TrpcRequests::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::vector<uint64_t> TrpcRequests::aborted_early() const {
  std::lock_guard lock(mutex_);
  return {aborted_early_.begin(), aborted_early_.end()};
}

common::Result<TrpcFetchReply> trpc_fetch(const RelayContext& context, const TrpcFetchArgs& args) {
  const std::string url = ROVU_TRY(rewrite_controller_url(args.url, context.port));
  ROVU_LOG_DEBUG(kIpcTarget, fmt::format("[trpc_fetch] rewritten URL: {}", url));
  ROVU_TRY(check_method(args.method));
  http::Request request;
  request.method = args.method;
  request.url = url;
  request.headers = ROVU_TRY(header_map_from_pairs(args.headers));
  if (args.body) request.body = *args.body;
  if (!args.request_id) {
    FetchAbort own;
    return fetch_with_retry(*context.client, *context.clock, request, own);
  }
  const auto entry = ROVU_TRY(context.requests->enter(*args.request_id));
  auto outcome = fetch_with_retry(*context.client, *context.clock, request, *entry.abort);
  context.requests->leave(*args.request_id, entry.generation);
  return outcome;
}

}  // namespace rovuvirod::desktop::ipc
