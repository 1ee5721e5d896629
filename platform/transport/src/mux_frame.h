// Frames of the stream multiplexer that runs inside a connection's TLS
// session. The decoder reads bytes sent by the peer: it treats them as
// hostile, checks every length against its cap before anything is taken, and
// tells "need more bytes" apart from a malformed frame.
//
// Every integer is a QUIC variable-length integer (two length bits, then 6,
// 14, 30 or 62 value bits, big-endian); a frame is its type byte and fields:
//   0x01 PING              token (answered by a PONG with the same token)
//   0x02 STREAM            stream id, length, data         (length <= kMaxStreamData)
//   0x03 STREAM_FIN        stream id, length, data         (the last data of the stream)
//   0x04 RESET_STREAM      stream id, application code
//   0x05 STOP_SENDING      stream id, application code
//   0x06 MAX_STREAM_DATA   stream id, maximum offset
//   0x07 MAX_DATA          maximum total of stream data
//   0x08 MAX_STREAMS       how many streams the receiver may have opened in all
//   0x09 STREAM_END_READ   stream id (the sender read the stream to its finish)
//   0x0a CLOSE_TRANSPORT   error code, reason length, reason  (reason <= kMaxReason)
//   0x0b CLOSE_APPLICATION application code, reason length, reason
//   0x0c SETTINGS          initial stream window, connection window, streams
//   0x0d PONG              token
// SETTINGS is each side's first frame and comes once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::platform::transport::mux {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
inline constexpr size_t kMaxStreamData = 1 << 16;  // per STREAM frame, when read
inline constexpr size_t kStreamChunk = 16 * 1024;  // per STREAM frame, when written
inline constexpr size_t kMaxReason = 1024;
// The longest frame header (type and three varints).
inline constexpr size_t kMaxHeader = 1 + 3 * 8;

enum class FrameType : uint8_t {
  ping = 0x01,
  stream = 0x02,
  stream_fin = 0x03,
  reset_stream = 0x04,
  stop_sending = 0x05,
  max_stream_data = 0x06,
  max_data = 0x07,
  max_streams = 0x08,
  stream_end_read = 0x09,
  close_transport = 0x0a,
  close_application = 0x0b,
  settings = 0x0c,
  pong = 0x0d,
};

// Transport error codes of a CLOSE_TRANSPORT, numbered as QUIC numbers them.
enum class TransportCode : uint64_t {
  no_error = 0x0,
  internal_error = 0x1,
  flow_control_error = 0x3,
  stream_limit_error = 0x4,
  stream_state_error = 0x5,
  frame_encoding_error = 0x7,
  protocol_violation = 0xa,
};

// One decoded frame. `data` (STREAM) and `reason` (CLOSE) point into the
// decoder's input.
struct Frame {
  FrameType type = FrameType::ping;
  uint64_t stream = 0;
  uint64_t value = 0;   // code, maximum, token, or the initial stream window of SETTINGS
  uint64_t value2 = 0;  // SETTINGS: connection window
  uint64_t value3 = 0;  // SETTINGS: streams
  std::span<const uint8_t> data;
  std::string_view reason;
};

struct DecodeError {
  TransportCode code;
  std::string text;
};

struct Decoded {
  enum class Status : uint8_t { frame, need_more, error } status;
  Frame frame;
  size_t consumed = 0;  // bytes of the frame, when status is frame
  DecodeError error;
};

// Decodes the frame at the start of `in`.
Decoded decode(std::span<const uint8_t> in);

// --- encoding, appended to `out` ---
size_t varint_size(uint64_t v);
void put_varint(std::vector<uint8_t>& out, uint64_t v);

void put_ping(std::vector<uint8_t>& out, uint64_t token, bool pong = false);
// The header of a STREAM(_FIN) frame of `length` data bytes; the caller
// appends the data.
void put_stream_header(std::vector<uint8_t>& out, uint64_t stream, size_t length, bool fin);
void put_stream(std::vector<uint8_t>& out, uint64_t stream, std::span<const uint8_t> data, bool fin);
void put_reset_stream(std::vector<uint8_t>& out, uint64_t stream, uint64_t code);
void put_stop_sending(std::vector<uint8_t>& out, uint64_t stream, uint64_t code);
void put_max_stream_data(std::vector<uint8_t>& out, uint64_t stream, uint64_t max);
void put_max_data(std::vector<uint8_t>& out, uint64_t max);
void put_max_streams(std::vector<uint8_t>& out, uint64_t max);
void put_stream_end_read(std::vector<uint8_t>& out, uint64_t stream);
// Reasons longer than kMaxReason are cut (at a byte) to the cap.
void put_close(std::vector<uint8_t>& out, bool application, uint64_t code, std::string_view reason);
void put_settings(std::vector<uint8_t>& out, uint64_t stream_window, uint64_t connection_window,
                  uint64_t streams);
// Any decoded frame, written again (the fuzz target's round trip).
void put_frame(std::vector<uint8_t>& out, const Frame& frame);

// "FLOW_CONTROL_ERROR" and the like.
std::string_view transport_code_name(uint64_t code);

}  // namespace rovuvirod::platform::transport::mux
