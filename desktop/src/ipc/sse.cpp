#include "ipc/sse.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::desktop::ipc {
namespace {

using common::ErrorKind;
using common::fail;

void take_field(SseDecoder& d, std::string_view line) {
  if (line.starts_with(':')) return;  // a comment
  std::string_view name = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    d.data.append(value);
    d.data.push_back('\n');
  } else if (name == "event") {
    d.event.assign(value);
  } else if (name == "id") {
    d.id.emplace(value);
  }
}

}  // namespace

common::Result<std::vector<SseEvent>> sse_feed(SseDecoder& d, std::string_view text) {
  std::vector<SseEvent> events;
  // Only the new text can hold a line feed the last call had not seen.
  std::size_t scan = d.pending.size();
  d.pending.append(text);
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = d.pending.find('\n', std::max(scan, start));
    if (lf == std::string::npos) break;
    std::string_view line(d.pending.data() + start, lf - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!d.data.empty()) {
        SseEvent& e = events.emplace_back();
        e.event = d.event.empty() ? "message" : d.event;
        e.data = std::move(d.data);
        if (e.data.ends_with('\n')) e.data.pop_back();
        e.id = d.id;
      }
      d.event.clear();
      d.data.clear();
    } else {
      take_field(d, line);
      if (d.data.size() > kMaxSseLine || d.event.size() > kMaxSseLine)
        return fail(ErrorKind::resource_exhausted,
                    fmt::format("event stream event larger than {} bytes", kMaxSseLine));
    }
    start = lf + 1;
  }
  d.pending.erase(0, start);
  if (d.pending.size() > kMaxSseLine)
    return fail(ErrorKind::resource_exhausted,
                fmt::format("event stream line longer than {} bytes", kMaxSseLine));
  return events;
}

Utf8Chunks::Decoded Utf8Chunks::feed(std::string_view bytes) {
  held_.append(bytes);
  const std::size_t valid = common::valid_utf8_prefix(held_);
  const std::string_view rest = std::string_view(held_).substr(valid);
  // What follows the valid prefix may only be the start of a character that
  // the next chunk completes: at most three bytes, a lead byte and then
  // continuation bytes, none of which already rules the sequence out.
  bool incomplete = !rest.empty() && rest.size() < 4;
  if (incomplete) {
    // Complete the tail with the smallest continuation bytes that could
    // follow; if no completion is well-formed, the tail is invalid already.
    bool any = false;
    for (const unsigned char fill : {0x80, 0x90, 0xA0, 0xBF}) {
      std::string probe(rest);
      while (probe.size() < 4) probe.push_back(static_cast<char>(fill));
      const std::size_t len = common::utf8_sequence_length(probe);
      if (len > rest.size()) any = true;
    }
    incomplete = any;
  }
  Decoded out;
  if (!rest.empty() && !incomplete)
    out.error =
        common::Error{ErrorKind::invalid_argument,
                      fmt::format("invalid utf-8 sequence of 1 bytes from index {}", consumed_ + valid)};
  out.text = held_.substr(0, valid);
  held_.erase(0, out.error ? held_.size() : valid);
  consumed_ += valid;
  return out;
}

std::string sse_message(const SseEvent& event) {
  nlohmann::ordered_json j;
  j["event"] = event.event;
  j["data"] = event.data;
  j["id"] = event.id ? nlohmann::ordered_json(*event.id) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

}  // namespace rovuvirod::desktop::ipc
