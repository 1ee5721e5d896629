/*
 * Turns the bytes of the multiplexer's pipe into frames and frames back into bytes. decode reads
 * one frame from the front of the input through a bounds-checked cursor and reports a frame, a
 * wish for more bytes, or an error. The put_ functions append to the caller's buffer, each writing
 * its fields in the order decode reads them, so the two sides must change together. Nothing is
 * kept between calls: after need_more the caller passes the same bytes again with more behind
 * them.
 */
#include "mux_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace rovuvirod::platform::transport::mux {
namespace {

// A cursor over the input; every read checks the bytes left first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  // None when the input ends inside the varint.
  std::optional<uint64_t> varint() {
    if (pos_ >= in_.size()) return std::nullopt;
    // The top two bits of the first byte give the length as a power of two: 1, 2, 4 or 8 bytes.
    // For 0x40 0x64 they are 01, so two bytes are read: the low six bits give 0, then (0 << 8) |
    // 0x64 makes 100.
    const size_t len = size_t{1} << (in_[pos_] >> 6);
    if (in_.size() - pos_ < len) return std::nullopt;
    uint64_t v = in_[pos_] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += len;
    return v;
  }
  // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could for a huge n.
  bool has(size_t n) const { return in_.size() - pos_ >= n; }
  // Does no check of its own: has(n) must have returned true first, as subspan beyond the end is
  // undefined.
  std::span<const uint8_t> take(size_t n) {
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

Decoded need_more() {
  return Decoded{Decoded::Status::need_more, {}, 0, {}};
}

Decoded bad(TransportCode code, std::string text) {
  return Decoded{Decoded::Status::error, {}, 0, {code, std::move(text)}};
}

}  // namespace

Decoded decode(std::span<const uint8_t> in) {
  if (in.empty()) return need_more();
  // The cursor starts behind the type byte, so its positions are one less than offsets in `in`.
  Reader r(in.subspan(1));
  Frame f;
  const uint8_t type = in[0];
  // The bounds are the first and last enumerators, so the switch below needs no default. A new
  // frame type beyond 0x0d needs this bound raised as well as a case.
  if (type < 0x01 || type > 0x0d)
    return bad(TransportCode::frame_encoding_error, fmt::format("unknown frame type 0x{:02x}", type));
  f.type = static_cast<FrameType>(type);

  // Returns false when the input ends inside the field. The || chains below stop at the first such
  // field, so fields are read strictly in wire order.
  auto field = [&](uint64_t& out) {
    auto v = r.varint();
    if (v) out = *v;
    return v.has_value();
  };

  switch (f.type) {
    case FrameType::ping:
    case FrameType::pong:
      if (!field(f.value)) return need_more();
      break;
    case FrameType::stream:
    case FrameType::stream_fin: {
      uint64_t length = 0;
      if (!field(f.stream) || !field(length)) return need_more();
      // The cap comes before the has() check: an oversized length is refused as soon as it is
      // read, instead of asking the caller to buffer data for it. Exactly kMaxStreamData still
      // passes.
      if (length > kMaxStreamData) {
        return bad(TransportCode::frame_encoding_error,
                   fmt::format("stream frame of {} bytes over the cap of {}", length, kMaxStreamData));
      }
      if (!r.has(length)) return need_more();
      // A view, not a copy: the input must stay in place and unchanged until the frame has been
      // handled.
      f.data = r.take(length);
      break;
    }
    case FrameType::reset_stream:
    case FrameType::stop_sending:
    case FrameType::max_stream_data:
      if (!field(f.stream) || !field(f.value)) return need_more();
      break;
    case FrameType::max_data:
    case FrameType::max_streams:
      if (!field(f.value)) return need_more();
      break;
    case FrameType::stream_end_read:
      if (!field(f.stream)) return need_more();
      break;
    case FrameType::close_transport:
    case FrameType::close_application: {
      uint64_t length = 0;
      if (!field(f.value) || !field(length)) return need_more();
      if (length > kMaxReason) {
        return bad(TransportCode::frame_encoding_error,
                   fmt::format("close reason of {} bytes over the cap of {}", length, kMaxReason));
      }
      if (!r.has(length)) return need_more();
      auto reason = r.take(length);
      f.reason = std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size());
      break;
    }
    case FrameType::settings:
      if (!field(f.value) || !field(f.value2) || !field(f.value3)) return need_more();
      break;
  }
  // The 1 is the type byte. A PING with token 100 is 01 40 64: the cursor stands at 2 and consumed
  // is 3.
  return Decoded{Decoded::Status::frame, f, 1 + r.pos(), {}};
}

// The shortest form that holds v: 63 takes one byte, 64 takes two, 16384 takes four.
size_t varint_size(uint64_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  // The two length bits leave 62 for the value. Without the clamp, 2^62 would lose its top bit
  // under the prefix and be read back as 0.
  v = std::min(v, kMaxVarint);
  const size_t len = varint_size(v);
  const uint8_t prefix = static_cast<uint8_t>(len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0);
  for (size_t i = 0; i < len; ++i) {
    // Big-endian, with the prefix only on the first byte. For 100, len is 2: the first byte is 0 |
    // 0x40, the second 0x64.
    uint8_t b = static_cast<uint8_t>(v >> (8 * (len - 1 - i)));
    out.push_back(i == 0 ? static_cast<uint8_t>(b | prefix) : b);
  }
}

void put_ping(std::vector<uint8_t>& out, uint64_t token, bool pong) {
  out.push_back(static_cast<uint8_t>(pong ? FrameType::pong : FrameType::ping));
  put_varint(out, token);
}

// Exactly `length` bytes must follow in the pipe before any other frame, or the peer takes data
// for frame headers.
void put_stream_header(std::vector<uint8_t>& out, uint64_t stream, size_t length, bool fin) {
  out.push_back(static_cast<uint8_t>(fin ? FrameType::stream_fin : FrameType::stream));
  put_varint(out, stream);
  put_varint(out, length);
}

// Does not split or cap: data longer than kMaxStreamData makes a frame that decode refuses. `data`
// must not point into `out`, which may reallocate while growing.
void put_stream(std::vector<uint8_t>& out, uint64_t stream, std::span<const uint8_t> data, bool fin) {
  put_stream_header(out, stream, data.size(), fin);
  out.insert(out.end(), data.begin(), data.end());
}

void put_reset_stream(std::vector<uint8_t>& out, uint64_t stream, uint64_t code) {
  out.push_back(static_cast<uint8_t>(FrameType::reset_stream));
  put_varint(out, stream);
  put_varint(out, code);
}

void put_stop_sending(std::vector<uint8_t>& out, uint64_t stream, uint64_t code) {
  out.push_back(static_cast<uint8_t>(FrameType::stop_sending));
  put_varint(out, stream);
  put_varint(out, code);
}

void put_max_stream_data(std::vector<uint8_t>& out, uint64_t stream, uint64_t max) {
  out.push_back(static_cast<uint8_t>(FrameType::max_stream_data));
  put_varint(out, stream);
  put_varint(out, max);
}

void put_max_data(std::vector<uint8_t>& out, uint64_t max) {
  out.push_back(static_cast<uint8_t>(FrameType::max_data));
  put_varint(out, max);
}

void put_max_streams(std::vector<uint8_t>& out, uint64_t max) {
  out.push_back(static_cast<uint8_t>(FrameType::max_streams));
  put_varint(out, max);
}

void put_stream_end_read(std::vector<uint8_t>& out, uint64_t stream) {
  out.push_back(static_cast<uint8_t>(FrameType::stream_end_read));
  put_varint(out, stream);
}

void put_close(std::vector<uint8_t>& out, bool application, uint64_t code, std::string_view reason) {
  // Cut before the size is written, so the length field matches the bytes that follow and stays
  // within the cap decode enforces.
  reason = reason.substr(0, kMaxReason);
  out.push_back(
      static_cast<uint8_t>(application ? FrameType::close_application : FrameType::close_transport));
  put_varint(out, code);
  put_varint(out, reason.size());
  out.insert(out.end(), reason.begin(), reason.end());
}

// The three values come back from decode as value, value2 and value3, in this order.
void put_settings(std::vector<uint8_t>& out, uint64_t stream_window, uint64_t connection_window,
                  uint64_t streams) {
  out.push_back(static_cast<uint8_t>(FrameType::settings));
  put_varint(out, stream_window);
  put_varint(out, connection_window);
  put_varint(out, streams);
}

// The result can be shorter than the bytes decoded, as decode accepts varints longer than needed:
// 40 05 reads as 5 and is written as 05. The fields are equal after another decode, the bytes need
// not be.
void put_frame(std::vector<uint8_t>& out, const Frame& f) {
  switch (f.type) {
    case FrameType::ping:
    case FrameType::pong:
      return put_ping(out, f.value, f.type == FrameType::pong);
    case FrameType::stream:
    case FrameType::stream_fin:
      return put_stream(out, f.stream, f.data, f.type == FrameType::stream_fin);
    case FrameType::reset_stream:
      return put_reset_stream(out, f.stream, f.value);
    case FrameType::stop_sending:
      return put_stop_sending(out, f.stream, f.value);
    case FrameType::max_stream_data:
      return put_max_stream_data(out, f.stream, f.value);
    case FrameType::max_data:
      return put_max_data(out, f.value);
    case FrameType::max_streams:
      return put_max_streams(out, f.value);
    case FrameType::stream_end_read:
      return put_stream_end_read(out, f.stream);
    case FrameType::close_transport:
    case FrameType::close_application:
      return put_close(out, f.type == FrameType::close_application, f.value, f.reason);
    case FrameType::settings:
      return put_settings(out, f.value, f.value2, f.value3);
  }
}

std::string_view transport_code_name(uint64_t code) {
  // The code may be any number a peer sent. The enum has a fixed underlying type, so the cast is
  // defined for values without an enumerator, and these fall through to the checks below.
  switch (static_cast<TransportCode>(code)) {
    case TransportCode::no_error:
      return "NO_ERROR";
    case TransportCode::internal_error:
      return "INTERNAL_ERROR";
    case TransportCode::flow_control_error:
      return "FLOW_CONTROL_ERROR";
    case TransportCode::stream_limit_error:
      return "STREAM_LIMIT_ERROR";
    case TransportCode::stream_state_error:
      return "STREAM_STATE_ERROR";
    case TransportCode::frame_encoding_error:
      return "FRAME_ENCODING_ERROR";
    case TransportCode::protocol_violation:
      return "PROTOCOL_VIOLATION";
  }
  // QUIC keeps 0x100 to 0x1ff for TLS alerts, with the alert number in the low byte, so one name
  // covers the whole range: 0x128 is alert 40.
  if (code >= 0x100 && code < 0x200) return "CRYPTO_ERROR";
  return "TRANSPORT_ERROR";
}

}  // namespace rovuvirod::platform::transport::mux
