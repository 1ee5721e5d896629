// The meshopt decoders on arbitrary streams. The first bytes pick the call,
// the element count and stride; the rest is the encoded stream. Every
// output is written into an exactly sized buffer, so ASan sees any write
// past it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "meshopt/meshopt.h"

namespace meshopt = rovuvirod::scene::meshopt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const unsigned call = data[0] % 6;
  const std::size_t count =
      (static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8) % 4097;
  const std::size_t stride = 4 * (1 + data[3] % 64);
  const std::span<const std::uint8_t> encoded(data + 4, size - 4);
  switch (call) {
    case 0:
    case 1: {
      std::vector<std::uint8_t> out(count * stride);
      const int r = call == 0 ? meshopt::decode_vertex_buffer(out, count, stride, encoded)
                              : meshopt::decode_vertex_buffer_v1(out, count, stride, encoded);
      if (r > 0) std::abort();
      break;
    }
    case 2:
    case 3: {
      const std::size_t index_size = (data[3] & 1) ? 4 : 2;
      const std::size_t n = call == 2 ? count - count % 3 : count;
      std::vector<std::uint8_t> out(n * index_size);
      if (call == 2)
        meshopt::decode_index_buffer(out, n, index_size, encoded);
      else
        meshopt::decode_index_sequence(out, n, index_size, encoded);
      break;
    }
    default: {
      // The filters over the stream's bytes, at every stride they take.
      std::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
      const std::size_t filter_stride = (data[3] & 1) ? 8 : 4;
      const std::size_t n = bytes.size() / filter_stride;
      const bool ok = (data[3] & 2) ? meshopt::decode_filter_color(bytes, n, filter_stride)
                                    : meshopt::decode_filter_oct(bytes, n, filter_stride);
      if (!ok) std::abort();
      std::vector<std::uint8_t> quat(encoded.begin(), encoded.end());
      if (!meshopt::decode_filter_quat(quat, quat.size() / 8, 8)) std::abort();
      std::vector<std::uint8_t> exp(encoded.begin(), encoded.end());
      if (!meshopt::decode_filter_exp(exp, exp.size() / stride, stride)) std::abort();
      break;
    }
  }
  return 0;
}
