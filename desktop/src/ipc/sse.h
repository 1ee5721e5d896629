// The controller's event streams (text/event-stream) as the page receives
// them: bytes in any chunking become the same UTF-8 text, and that text the
// same events.
//
// The input is hostile: a line (and the data of one event) is held only up
// to kMaxSseLine bytes; past that the stream fails rather than grow without
// bound. A decoder belongs to one stream and one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::ipc {

inline constexpr std::size_t kMaxSseLine = 16u << 20;

struct SseEvent {
  std::string event;
  std::string data;
  std::optional<std::string> id;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

struct SseDecoder {
  std::string pending;            // text after the last line feed
  std::string event;              // empty: not set
  std::string data;               // each data line followed by a line feed
  std::optional<std::string> id;  // kept across events
};

// Feeds `text`; the events it completes, in stream order. Fails (and the
// stream is over) when a line or an event's data passes kMaxSseLine bytes.
common::Result<std::vector<SseEvent>> sse_feed(SseDecoder& decoder, std::string_view text);

// Turns a byte stream into UTF-8 text: a character split between chunks is
// held back until it is whole; an ill-formed sequence ends the stream with
// its byte position, after the text before it.
class Utf8Chunks {
 public:
  struct Decoded {
    std::string text;                    // the well-formed text up to here
    std::optional<common::Error> error;  // the stream is ill-formed from here on
  };
  Decoded feed(std::string_view bytes);

 private:
  std::string held_;
  uint64_t consumed_ = 0;
};

// {"event":…,"data":…,"id":… or null}, one subscription message.
std::string sse_message(const SseEvent& event);

}  // namespace rovuvirod::desktop::ipc
