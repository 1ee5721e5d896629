// Blob requests: wire forms, body decoders and the request reader over streams.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <random>

#include "rovuvirod/blobstore/protocol.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/platform/transport_memory.h"
#include "rovuvirod/testing/coro_steps.h"

namespace rovuvirod::blobstore {
namespace {

using common::ErrorKind;
using test_support::drive;
using test_support::spawn;

std::vector<uint8_t> hex_bytes(std::string_view hex) {
  return *common::hex_decode(hex);
}

const ChunkRanges kAll = ChunkRanges::all();

// The spans may view temporaries such as hex_bytes("00"), which live only to the end of the
// calling expression, so the result has to be an owned copy.
std::vector<uint8_t> cat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Hash sample_hash(uint8_t seed) {
  Hash h;
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(seed + i);
  return h;
}

TEST(RangeSpecWire, SpecsBecomeSets) {
  // Values alternate between a gap from the last end and a run length; an odd count leaves the
  // last run open. {2, 3, 3} gives 2..5, then a gap of 3 and 8 onwards. The zero length in {5, 0,
  // 3} adds no chunks but the next gap still counts from 5.
  const uint64_t kMax = ~uint64_t{0};
  auto range = [](uint64_t s, uint64_t e) { return ChunkRanges::range(s, e); };
  // With kMax = 2^64 - 1, 12 + (kMax - 7) wraps to 4, so {10, 2, kMax - 7, 3} adds 4..7 behind
  // 10..12. A gap of kMax - 11 wraps to 0, and with no length after it the run opens there and
  // covers everything.
  struct Case {
    std::vector<uint64_t> values;
    ChunkRanges want;
  } cases[] = {
      {{}, ChunkRanges()},
      {{0}, kAll},
      {{5}, ChunkRanges::from(5)},
      {{5, 0}, ChunkRanges()},
      {{5, 0, 3}, ChunkRanges::from(8)},
      {{2, 3, 3}, ranges::union_of(range(2, 5), ChunkRanges::from(8))},
      // A sum past 2^64 wraps; the run it closes adds nothing.
      {{kMax, 5}, ChunkRanges()},
      // Runs out of order are joined by union.
      {{10, 2, kMax - 7, 3}, ranges::union_of(range(4, 7), range(10, 12))},
      {{10, 2, kMax - 11, 20}, range(0, 20)},
      {{10, 2, kMax - 11}, kAll},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RangeSpec{c.values}.to_ranges(), c.want) << ::testing::PrintToString(c.values);
  }
}

// The bytes are the entry count, then for each entry the step from the previous start, the number
// of range values and the values. In 020001000100 start 0 has the single value 0 (everything), and
// start 1 has no values, which ends the request after the root.
TEST(RangeSpecWire, GoldenBytes) {
  // Steps and range values are varints alike: ac02 is 0x2c + 2 * 128 = 300.
  struct Case {
    ChunkRangesSeq seq;
    const char* hex;
  } cases[] = {
      {ChunkRangesSeq::all(), "01000100"},
      {ChunkRangesSeq::root_only(kAll), "020001000100"},
      {ChunkRangesSeq::root_only(ChunkRanges::range(0, 16)), "02000200100100"},
      {ChunkRangesSeq({{0, ranges::union_of(ChunkRanges::range(2, 5), ChunkRanges::from(8))}}),
       "010003020303"},
      {ChunkRangesSeq({{300, ChunkRanges::from(300)}}), "01ac0201ac02"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    range_spec::encode(c.seq, out);
    EXPECT_EQ(out, hex_bytes(c.hex)) << c.hex;
    size_t pos = 0;
    auto back = range_spec::decode(out, pos);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.seq);
    // decode moves pos past what it read, so this shows that no byte is left over.
    EXPECT_EQ(pos, out.size());
  }
}

TEST(RangeSpecWire, DecodingEdges) {
  // Two entries at start 0: iteration takes the second (empty) and ends.
  auto bytes = hex_bytes("020001000000");
  size_t pos = 0;
  auto seq = range_spec::decode(bytes, pos);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->entries().size(), 2u);
  // first_ranges takes the first entry at start 0, so on this input it disagrees with the
  // iteration below.
  EXPECT_EQ(*seq->first_ranges(), kAll);
  EXPECT_EQ(seq->non_empty().next(), std::nullopt);

  // The tenth byte of a varint has room for bit 63 alone: 02 there would need bit 64, and ff asks
  // for an eleventh byte. Both are corrupt, while input that merely stops is out_of_range.
  struct Case {
    const char* hex;
    ErrorKind kind;
    const char* text;
  } bad[] = {
      {"808080808020010203", ErrorKind::out_of_range, "unexpected end of input"},  // 2^40 entries, 3 bytes
      {"01", ErrorKind::out_of_range, "unexpected end of input"},
      {"0100ffffffffffffffffff02", ErrorKind::corrupt, "malformed varint"},
      {"0100ffffffffffffffffffff01", ErrorKind::corrupt, "malformed varint"},
  };
  for (const auto& c : bad) {
    auto in = hex_bytes(c.hex);
    size_t p = 0;
    auto r = range_spec::decode(in, p);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), (common::Error{c.kind, c.text})) << c.hex;
  }
  // Nine bytes of seven bits give 63 bits, and the final 01 sets bit 63.
  auto top = hex_bytes("ffffffffffffffffff01");
  pos = 0;
  EXPECT_EQ(range_spec::read_varint(top, pos), ~uint64_t{0});
  auto overlong = hex_bytes("8000");  // accepted: only the length is limited
  pos = 0;
  EXPECT_EQ(range_spec::read_varint(overlong, pos), 0u);
}

TEST(RangeSpecWire, RandomSequencesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<ChunkRangesSeq::Entry> entries;
    // Starts grow by at least 1 per entry, so no two entries share one.
    uint64_t start = rng() % 3;
    for (int e = 0, n = static_cast<int>(rng() % 4); e < n; ++e) {
      std::vector<uint64_t> b;
      uint64_t at = rng() % 50;
      // Boundaries must rise strictly, because from_boundaries returns nothing for duplicates and
      // its result is dereferenced below; hence the 1 + in each step. The fourth can jump by
      // nearly 2^62, which brings in long varints without overflowing.
      for (int k = 0, m = static_cast<int>(rng() % 5); k < m; ++k)
        b.push_back(at += 1 + rng() % (k == 3 ? ~0ull >> 2 : 40));
      entries.push_back({start, *ChunkRanges::from_boundaries(b)});
      start += 1 + rng() % 1000;
    }
    ChunkRangesSeq seq(entries);
    std::vector<uint8_t> out;
    range_spec::encode(seq, out);
    size_t pos = 0;
    EXPECT_EQ(range_spec::decode(out, pos), seq);
  }
}

TEST(RequestBodies, DecodersAndTheGetEncoding) {
  Hash h = sample_hash(1);
  auto wire = protocol::encode_get({h, ChunkRangesSeq::root_only(kAll)});
  EXPECT_EQ(wire, cat({hex_bytes("00"), h.bytes, hex_bytes("020001000100")}));
  // 1 type byte + 32 hash bytes + 6 bytes of ranges.
  EXPECT_EQ(wire.size(), 39u);
  auto get = protocol::decode_get(std::span(wire).subspan(1));
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, (GetRequest{h, ChunkRangesSeq::root_only(kAll)}));

  // A single set follows the hash, without the entry count and start of a sequence: three values,
  // 2, 3 and 3. The trailing ff stays unread and is no error.
  auto spec = protocol::decode_range_spec_request(cat({h.bytes, hex_bytes("03020303ff")}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->ranges, (RangeSpec{{2, 3, 3}}));

  EXPECT_EQ(protocol::decode_get_many(hex_bytes("80808080802001020304")).error().message,
            "unexpected end of input");
  EXPECT_EQ(protocol::decode_get(std::span(h.bytes).first(31)).error().message, "unexpected end of input");

  // More hashes than the reserve cap: the list grows past it.
  std::vector<uint8_t> many;
  common::append_leb128(many, 40000);
  for (uint32_t i = 0; i < 40000; ++i) many.insert(many.end(), h.bytes.begin(), h.bytes.end());
  range_spec::encode(ChunkRangesSeq::all(), many);
  auto decoded = protocol::decode_get_many(many);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hashes.size(), 40000u);
  EXPECT_EQ(decoded->ranges, ChunkRangesSeq::all());
}

// What the reader makes of bytes written on a stream that then finishes,
// resets or stays open.
enum class End : uint8_t { finish, reset, open };

struct ReadOutcome {
  // Empty while the reader has not returned, or when no stream was accepted; otherwise the request
  // or its error.
  std::optional<common::Result<BlobRequest>> request;
  std::string left;  // what a further read finds after the request
};

// Runs both peers on one io_context. Unless bytes is empty, the end is sent only after the reader
// has been driven over them, so a case with End::open passes only when the reader decides from the
// bytes alone.
ReadOutcome read_from(std::vector<uint8_t> bytes, End end) {
  asio::io_context io;
  platform::transport::memory::Pair pair({});
  auto opened = spawn(io, pair.dialler()->open_bi());
  drive(io);
  auto out = std::move(***opened);
  // Does nothing for End::open. The code 5 of the reset comes back in the text of the reader's
  // error.
  auto finish = [&] {
    if (end == End::finish) {
      EXPECT_TRUE(out.send->finish());
    }
    if (end == End::reset) out.send->reset(5);
  };
  auto wrote = spawn(io, out.send->write_all(bytes));
  // With no bytes this is the only call of finish, as the later one is skipped.
  if (bytes.empty()) finish();
  auto accepted = spawn(io, pair.acceptor()->accept_bi());
  drive(io);
  if (!*accepted || !**accepted) return {};
  auto& in = ***accepted;
  auto got = spawn(io, stream::read_request(*in.recv));
  drive(io);
  if (!bytes.empty()) {
    EXPECT_TRUE(wrote->has_value());
    finish();
    drive(io);
  }
  ReadOutcome r{*got, {}};
  // Leftovers are read only behind an accepted request on an open stream. Finishing first gives
  // read_full an end to stop at, since its buffer is larger than what the cases leave.
  if (r.request && *r.request && end == End::open) {
    EXPECT_TRUE(out.send->finish());
    std::array<uint8_t, 16> buf{};
    auto rest = spawn(io, in.recv->read_full(buf));
    drive(io);
    if (*rest && **rest) r.left.assign(buf.begin(), buf.begin() + ***rest);
  }
  return r;
}

TEST(RequestReader, FailureTable) {
  Hash h = sample_hash(9);
  auto body = cat({h.bytes, hex_bytes("020001000100")});
  // Zero padding brings the body to exactly the limit, and the case below adds one byte more. The
  // type byte does not count towards it: AcceptedRequests sends a type byte and a full body.
  std::vector<uint8_t> full_body = body;
  full_body.resize(kMaxRequestSize);
  // Each of the ten bytes announces another. The stream stays open, so the reader has to give up
  // at the tenth instead of waiting.
  std::vector<uint8_t> ten_continuations(10, 0xff);
  // An end before the type byte or the length prefix is out_of_range, but a body too short to
  // decode is corrupt here, although range_spec::decode on its own reports out_of_range with the
  // same text. The prefix 818040 is 1 + 64 * 2^14, one byte over 1 MiB, and is refused with no
  // body sent.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    End end;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"high bit", hex_bytes("80"), End::open, ErrorKind::corrupt, "failed to deserialize request type"},
      {"type 2", hex_bytes("02"), End::open, ErrorKind::corrupt, "failed to deserialize request type"},
      {"type 7", hex_bytes("07"), End::open, ErrorKind::corrupt, "failed to deserialize request type"},
      {"type 10", hex_bytes("0a"), End::open, ErrorKind::corrupt, "failed to deserialize request type"},
      {"type 255", hex_bytes("ff"), End::open, ErrorKind::corrupt, "failed to deserialize request type"},
      {"no type byte", {}, End::finish, ErrorKind::out_of_range, "unexpected end of file"},
      {"empty body", hex_bytes("00"), End::finish, ErrorKind::corrupt, "unexpected end of input"},
      {"body over 1 MiB", cat({hex_bytes("00"), full_body, hex_bytes("00")}), End::finish, ErrorKind::corrupt,
       "unexpected data"},
      {"bad ranges", cat({hex_bytes("00"), h.bytes, hex_bytes("01ff")}), End::finish, ErrorKind::corrupt,
       "unexpected end of input"},
      {"get-many of 2^40", hex_bytes("09808080808020010203"), End::finish, ErrorKind::corrupt,
       "unexpected end of input"},
      {"prefix length too large", hex_bytes("08818040"), End::open, ErrorKind::corrupt,
       "length prefix too large"},
      {"prefix length of eleven bytes", cat({hex_bytes("08"), ten_continuations}), End::open,
       ErrorKind::corrupt, "Varint is too large for u64"},
      {"prefix of zero", hex_bytes("0800"), End::open, ErrorKind::corrupt, "unexpected end of input"},
      {"no prefix length", hex_bytes("08"), End::finish, ErrorKind::out_of_range, "unexpected end of file"},
      {"reset inside the body", cat({hex_bytes("00"), h.bytes}), End::reset, ErrorKind::io,
       "stream reset by peer: error 5"},
  };
  for (auto& c : cases) {
    auto r = read_from(c.bytes, c.end);
    ASSERT_TRUE(r.request.has_value()) << c.name << ": the reader is still waiting";
    ASSERT_FALSE(*r.request) << c.name;
    EXPECT_EQ(r.request->error(), (common::Error{c.kind, c.text})) << c.name;
  }
}

TEST(RequestReader, AcceptedRequests) {
  Hash h = sample_hash(3);
  auto body = cat({h.bytes, hex_bytes("02000200100100")});
  // The zeros after the ranges are ignored, so this body decodes to first16 just as the short one
  // does.
  std::vector<uint8_t> full_body = body;
  full_body.resize(kMaxRequestSize);
  GetRequest first16{h, ChunkRangesSeq::root_only(ChunkRanges::range(0, 16))};
  // len is written as given, whatever the size of rest. body has 32 + 7 = 39 bytes: announcing 39
  // and sending 41 leaves "zz" unread, while announcing 100 and sending 39 is decoded once the
  // stream finishes.
  auto prefixed = [&](size_t len, std::span<const uint8_t> rest) {
    std::vector<uint8_t> out = hex_bytes("08");
    common::append_leb128(out, len);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    End end;
    BlobRequest want;
    std::string left;
  } cases[] = {
      {"get", cat({hex_bytes("00"), body}), End::finish, {BlobRequest::Type::get, first16}, ""},
      {"get of exactly 1 MiB",
       cat({hex_bytes("00"), full_body}),
       End::finish,
       {BlobRequest::Type::get, first16},
       ""},
      {"range spec",
       cat({hex_bytes("01"), h.bytes, hex_bytes("0100")}),
       End::finish,
       {BlobRequest::Type::range_spec, RangeSpecRequest{h, RangeSpec{{0}}}},
       ""},
      {"get many",
       cat({hex_bytes("0902"), h.bytes, h.bytes, hex_bytes("01000100")}),
       End::finish,
       {BlobRequest::Type::get_many, GetManyRequest{{h, h}, ChunkRangesSeq::all()}},
       ""},
      // Nothing after the L bytes is read; a short stream is decoded as it came.
      {"prefixed, trailing bytes",
       prefixed(body.size(), cat({body, hex_bytes("7a7a")})),
       End::open,
       {BlobRequest::Type::get_prefixed, first16},
       "zz"},
      {"prefixed, stream ends early",
       prefixed(100, body),
       End::finish,
       {BlobRequest::Type::get_prefixed, first16},
       ""},
  };
  for (auto& c : cases) {
    auto r = read_from(c.bytes, c.end);
    ASSERT_TRUE(r.request.has_value()) << c.name << ": the reader is still waiting";
    ASSERT_TRUE(*r.request) << c.name << ": " << r.request->error().message;
    EXPECT_EQ(**r.request, c.want) << c.name;
    EXPECT_EQ(r.left, c.left) << c.name;
  }
}

}  // namespace
}  // namespace rovuvirod::blobstore
