/*
 * Holds the blob store's value types to exact examples: the bytes they encode to, the texts they
 * print, the paths they map to and what merging two of them gives. The larger groups are tables of
 * literals, run through a loop that encodes, parses or merges each case and compares the outcome.
 * A literal that has to change here therefore means a changed format or rule, not just a changed
 * test. The small helpers at the top unwrap their results unchecked, so their arguments must be
 * well formed.
 */
#include <gtest/gtest.h>

#include "rovuvirod/blobstore/bitfield.h"
#include "rovuvirod/blobstore/bytes.h"
#include "rovuvirod/blobstore/entry_state.h"
#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/blobstore/store.h"
#include "rovuvirod/common/encoding.h"

namespace rovuvirod::blobstore {
namespace {

// Accepts dumps as people write them, such as "A0 8D 06": spaces are dropped and letters lowered
// before decoding. An odd number of digits would leave nothing to unwrap.
std::vector<uint8_t> hex(std::string_view h) {
  std::string s;
  for (char c : h) {
    if (c != ' ') s += static_cast<char>(std::tolower(c));
  }
  return *common::hex_decode(s);
}

// Boundaries alternately open and close a range of chunks, and an unpaired last one leaves it
// open. So R({0, 1}) is chunk 0 alone, while R({2}) is chunk 2 and everything after it.
ChunkRanges R(std::vector<uint64_t> b) {
  return *ChunkRanges::from_boundaries(std::move(b));
}

EntryState complete(DataLocation d, OutboardLocation o) {
  return EntryState{EntryState::Complete{std::move(d), std::move(o)}};
}

// A recycled block is reused only once its last slice is gone, and a size
// the pool does not keep gets a buffer of its own.
TEST(RecycledBuffer, ReusedOnlyAfterItsLastSliceIsGone) {
  const size_t size = size_t{256} << 10;
  auto first = ByteBuffer::recycled(size);
  ASSERT_EQ(first.size(), size);
  std::fill_n(first.data(), size, uint8_t{7});
  const uint8_t* block = first.data();
  Bytes slice = first.share(size - 16, 16);
  // The slice is now the only holder of the first block, which is what keeps it out of the pool
  // for the next request.
  first = ByteBuffer();
  auto second = ByteBuffer::recycled(size);
  EXPECT_NE(second.data(), block);  // the slice still holds the first block
  std::fill_n(second.data(), size, uint8_t{9});
  // Had the block been handed out again too early, the 9s written above would show through the
  // slice here.
  EXPECT_EQ(slice, Bytes::copy_from(std::vector<uint8_t>(16, 7)));
  // The second buffer is still alive, so its block cannot be the one the third request gets.
  slice = Bytes();
  auto third = ByteBuffer::recycled(size - 1);  // same size class
  EXPECT_EQ(third.data(), block);
  EXPECT_EQ(third.size(), size - 1);
  EXPECT_EQ(ByteBuffer::recycled(100).size(), 100u);
  EXPECT_EQ(ByteBuffer::recycled(size_t{64} << 20).size(), size_t{64} << 20);
}

// The first byte tells complete (00) from partial (01). A partial state then has an optional size:
// 00 for none, or 01 and a varint. A complete one has a data tag (00 inline, 01 owned with its
// size, 02 external with path count, length-prefixed paths and size) and an outboard tag (00
// inline, 01 owned, 02 not needed).
TEST(EntryStateCodec, GoldenBytes) {
  struct Case {
    EntryState state;
    // Varints carry seven bits a byte, lowest first: 100000 is 32 + 13 * 128 + 6 * 16384, giving
    // A0 8D 06. The sizes 127, 128 and 16384 sit where the length grows by a byte.
    std::string bytes;
  } cases[] = {
      {EntryState{EntryState::Partial{}}, "01 00"},
      {EntryState{EntryState::Partial{0}}, "01 01 00"},
      {EntryState{EntryState::Partial{100000}}, "01 01 A0 8D 06"},
      {complete({DataLocation::Inline{}}, {OutboardLocation::NotNeeded{}}), "00 00 02"},
      {complete({DataLocation::Owned{1048576}}, {OutboardLocation::Owned{}}), "00 01 80 80 40 01"},
      {complete({DataLocation::Owned{127}}, {OutboardLocation::Inline{}}), "00 01 7F 00"},
      {complete({DataLocation::Owned{128}}, {OutboardLocation::Inline{}}), "00 01 80 01 00"},
      {complete({DataLocation::Owned{16384}}, {OutboardLocation::Inline{}}), "00 01 80 80 01 00"},
      {complete({DataLocation::External{{"C:\\v\\a.mov"}, 300000}}, {OutboardLocation::Owned{}}),
       "00 02 01 0A 43 3A 5C 76 5C 61 2E 6D 6F 76 E0 A7 12 01"},
  };
  for (const auto& c : cases) {
    auto enc = entry_state::encode(c.state);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, hex(c.bytes)) << c.bytes;
    auto dec = entry_state::decode(hex(c.bytes));
    ASSERT_TRUE(dec) << c.bytes;
    // Encoding the decoded state again must give the same bytes, which also catches a field that
    // decode drops.
    EXPECT_EQ(entry_state::encode(*dec), enc);
  }
}

TEST(EntryStateCodec, RefusesBadInputAndPathsWithoutUtf8) {
  // The cases cover unknown tags at each level, input cut before a tag, inside a varint or inside
  // a path (length 5, one byte present), a path byte FF that is not UTF-8, and a zero padded out
  // to six varint bytes.
  for (std::string bad : {"", "02", "01", "01 02", "00 03 00", "00 01 80", "00 02 01 05 41",
                          "00 02 01 01 FF 00 01", "00 00 03", "80 80 80 80 80 00"}) {
    EXPECT_FALSE(entry_state::decode(hex(bad))) << bad;
  }
  // The encoder refuses such a path too, so it cannot write a record that decode would reject.
  auto e = complete({DataLocation::External{{std::string("/tmp/\xff.mov")}, 1}}, {OutboardLocation::Owned{}});
  EXPECT_FALSE(entry_state::encode(e));
}

TEST(EntryStateCodec, HashAndFormatAndShortText) {
  Hash h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i);
  auto b = hash_and_format::encode({h, BlobFormat::hash_seq});
  // The format byte follows the 32 hash bytes: 1 is a hash sequence, 2 is no known format, and a
  // record of 32 bytes lacks it altogether.
  EXPECT_EQ(b[32], 1);
  EXPECT_EQ(hash_and_format::decode(b), (HashAndFormat{h, BlobFormat::hash_seq}));
  b[32] = 2;
  EXPECT_FALSE(hash_and_format::decode(b));
  EXPECT_FALSE(hash_and_format::decode(std::span(b).first(32)));
  EXPECT_EQ(EntryState{EntryState::Partial{5}}.short_text(), "Partial { size: Some(5) }");
  EXPECT_EQ(complete({DataLocation::External{{"a\\b"}, 10}}, {OutboardLocation::NotNeeded{}}).short_text(),
            "Complete { data: External([\"a\\\\b\"], 10), outboard: NotNeeded }");
}

TEST(EntryStateMerge, Rules) {
  using P = EntryState::Partial;
  auto ext = [](std::vector<std::filesystem::path> p, uint64_t s) {
    return DataLocation{DataLocation::External{std::move(p), s}};
  };
  auto text = [](const Result<EntryState>& r) { return r ? r->short_text() : "error: " + r.error().message; };
  // A known size fills in an unknown one, and two different sizes are an error. Complete wins over
  // partial whichever comes first. External paths are united, sorted and without duplicates; owned
  // or inline data replaces external data in either order, and an owned outboard is kept over an
  // inline or unneeded one.
  struct Case {
    std::optional<EntryState> old_state;
    EntryState new_state;
    std::string expect;
  } cases[] = {
      {std::nullopt, EntryState{P{}}, "Partial { size: None }"},
      {EntryState{P{5}}, EntryState{P{}}, "Partial { size: Some(5) }"},
      {EntryState{P{}}, EntryState{P{5}}, "Partial { size: Some(5) }"},
      {EntryState{P{5}}, EntryState{P{6}}, "error: validated size mismatch 5 6"},
      {EntryState{P{5}}, complete({DataLocation::Owned{5}}, {OutboardLocation::NotNeeded{}}),
       "Complete { data: Owned(5), outboard: NotNeeded }"},
      {complete({DataLocation::Owned{5}}, {OutboardLocation::NotNeeded{}}), EntryState{P{5}},
       "Complete { data: Owned(5), outboard: NotNeeded }"},
      {complete(ext({"b"}, 10), {OutboardLocation::Owned{}}),
       complete(ext({"a", "b"}, 10), {OutboardLocation::Inline{}}),
       "Complete { data: External([\"a\", \"b\"], 10), outboard: Owned }"},
      {complete(ext({"b"}, 10), {OutboardLocation::Owned{}}),
       complete(ext({"a"}, 11), {OutboardLocation::Owned{}}), "error: complete size mismatch 10 11"},
      {complete(ext({"b"}, 10), {OutboardLocation::Owned{}}),
       complete({DataLocation::Owned{10}}, {OutboardLocation::NotNeeded{}}),
       "Complete { data: Owned(10), outboard: Owned }"},
      {complete({DataLocation::Owned{10}}, {OutboardLocation::Owned{}}),
       complete(ext({"a"}, 10), {OutboardLocation::Owned{}}),
       "Complete { data: Owned(10), outboard: Owned }"},
      {
          complete({DataLocation::Inline{}}, {OutboardLocation::NotNeeded{}}),
          complete(ext({"a"}, 0), {OutboardLocation::NotNeeded{}}),
          "Complete { data: Inline(0, addr=",
      },
  };
  for (const auto& c : cases) {
    auto got = text(meta::merge_entry(c.old_state, c.new_state));
    // Only as much text as expected is compared, because the inline case goes on after "addr="
    // with an address that no literal can give.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect);
  }
}

TEST(FileNames, HexDigitsAndSuffixes) {
  Hash h;
  h.bytes.fill(0xAB);
  std::string hexs(64, 'a');
  // Byte AB prints as "ab", so the odd positions of the 64 digits become 'b'.
  for (size_t i = 1; i < 64; i += 2) hexs[i] = 'b';
  EXPECT_EQ(paths::data_path("/d", h), "/d/" + hexs + ".data");
  EXPECT_EQ(paths::outboard_path("/d", h), "/d/" + hexs + ".obao4");
  EXPECT_EQ(paths::sizes_path("/d", h), "/d/" + hexs + ".sizes4");
  EXPECT_EQ(paths::bitfield_path("/d", h), "/d/" + hexs + ".bitfield");
  auto t1 = paths::temp_path("/t"), t2 = paths::temp_path("/t");
  EXPECT_NE(t1, t2);
  // 32 characters of name and the five of ".temp".
  EXPECT_EQ(t1.filename().string().size(), 32u + 5u);
  EXPECT_EQ(t1.extension(), ".temp");
}

TEST(Bitfield, CanonicalFormSummaryAndMerge) {
  // 3000 bytes make three chunks of 1024, numbered 0 to 2. A range that reaches the end is stored
  // open-ended, so {0, 3} becomes all and {2, 3} becomes {2}; {0, 1} stops earlier and stays. With
  // size 0, {5, 9} is left as it is.
  EXPECT_EQ(Bitfield::from_ranges(R({0, 3}), 3000).ranges, ChunkRanges::all());
  EXPECT_EQ(Bitfield::from_ranges(R({2, 3}), 3000).ranges, R({2}));
  EXPECT_EQ(Bitfield::from_ranges(R({0, 1}), 3000).ranges, R({0, 1}));
  EXPECT_EQ(Bitfield::from_ranges(R({5, 9}), 0).ranges, R({5, 9}));
  // Holding the last chunk, here chunk 2, is what validates the size; {0, 2} ends just before it.
  EXPECT_TRUE(Bitfield::from_ranges(R({2}), 3000).is_validated());
  EXPECT_FALSE(Bitfield::from_ranges(R({0, 2}), 3000).is_validated());
  EXPECT_TRUE((Bitfield{0, ChunkRanges::all()}.is_complete()));
  EXPECT_FALSE((Bitfield{0, {}}.is_complete()));

  Bitfield a{0, R({0, 1})};
  auto ch = a.merge(Bitfield{3000, ChunkRanges::all()});
  EXPECT_EQ(ch.kind, BitfieldChange::Kind::state_changed);
  EXPECT_EQ(ch.old_state, (BitfieldSummary{std::nullopt, false}));
  EXPECT_EQ(ch.new_state, (BitfieldSummary{3000, true}));
  // Merging a bitfield into itself must also work while argument and target are the same object.
  EXPECT_EQ(a.merge(a).kind, BitfieldChange::Kind::unchanged);
  Bitfield b{5000, R({0, 1})};
  // 5000 bytes end in chunk 4, which is still absent after the merge, so the ranges grow but the
  // summary stays the same.
  EXPECT_EQ(b.merge(Bitfield{5000, R({1, 2})}).kind, BitfieldChange::Kind::ranges_only);
  EXPECT_EQ(b.ranges, R({0, 2}));
}

TEST(Bitfield, GoldenBytesAndParseErrors) {
  // The leading 03 counts the numbers after it: the size (3000 is B8 17) and two boundaries.
  EXPECT_EQ(Bitfield::from_ranges(R({0, 1}), 3000).serialize(), hex("03 B8 17 00 01"));
  EXPECT_EQ(Bitfield::from_ranges(R({0, 2}), 5000).serialize(), hex("03 88 27 00 02"));
  auto z = Bitfield::parse(hex("01 00"));
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (Bitfield{0, {}}));
  // In order: no size at all, boundaries that run backwards, empty input, a count of two with one
  // number present, and a varint whose tenth byte overflows 64 bits.
  for (std::string bad : {"00", "03 88 27 02 01", "", "02 05", "01 FF FF FF FF FF FF FF FF FF 02"}) {
    EXPECT_FALSE(Bitfield::parse(hex(bad))) << bad;
  }
  // A stored bitfield is canonicalised again on load.
  EXPECT_EQ(Bitfield::parse(hex("03 B8 17 00 03"))->ranges, ChunkRanges::all());
}

TEST(HashText, ParseForms) {
  Hash h = *hash::parse(std::string(64, 'f'));
  EXPECT_EQ(h.to_hex(), std::string(64, 'f'));
  std::string b32 = common::base32_encode(h.bytes);
  // 256 bits at five a character need 52 characters, so length alone tells this form from the 64
  // hex digits.
  ASSERT_EQ(b32.size(), 52u);
  EXPECT_EQ(hash::parse(b32), h);
  std::string upper = b32;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(hash::parse(upper), h);
  using E = hash::ParseError;
  // Length is judged before content. Base32 may be in either case, but hex with a capital F is
  // refused.
  struct Case {
    std::string text;
    E::Kind kind;
  } cases[] = {
      {std::string(63, 'a'), E::invalid_length},
      {std::string(65, 'a'), E::invalid_length},
      {"", E::invalid_length},
      {b32.substr(1), E::invalid_length},
      {b32 + "====", E::invalid_length},
      {"F" + std::string(63, 'f'), E::decode},
      {b32.substr(0, 51) + "=", E::decode},
      {b32.substr(0, 51) + "7", E::decode},
  };
  for (const auto& c : cases) {
    auto r = hash::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
  // The 52nd character holds one bit of the hash and four spare bits that must be zero; '7' sets
  // all five.
  EXPECT_TRUE(hash::parse(b32.substr(0, 51) + "7").error().trailing_bits);
  Hash s;
  s.bytes = {0x01, 0x23, 0x45, 0x67, 0x89};
  EXPECT_EQ(s.fmt_short(), "0123456789");
  // One format letter, 's' for a hash sequence, precedes the 64 hex digits.
  EXPECT_EQ((HashAndFormat{s, BlobFormat::hash_seq}.to_string().size()), 65u);
  EXPECT_EQ((HashAndFormat{s, BlobFormat::hash_seq}.to_string()[0]), 's');
}

TEST(HashSeq, ParseAndIndex) {
  EXPECT_EQ(HashSeq::parse(Bytes())->size(), 0u);
  for (size_t n : {31, 33}) {
    auto r = HashSeq::parse(Bytes(std::vector<uint8_t>(n)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid hash sequence");
  }
  std::vector<uint8_t> two(64);
  // Byte 32 is the first byte of the second hash, so it shows that get(1) starts at the right
  // offset.
  two[32] = 7;
  auto s = HashSeq::parse(Bytes(two));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 2u);
  EXPECT_EQ(s->get(1)->bytes[0], 7);
  EXPECT_EQ(s->get(2), std::nullopt);
}

TEST(Debug, TagAndScopeTexts) {
  // The length is given because a plain literal would end at its zero byte.
  EXPECT_EQ((Tag{std::string("\xff\x00", 2)}.debug()), "Tag(ff00)");
  EXPECT_EQ(Tag{"a"}.debug(), "Tag(\"a\")");
  // Well-formed UTF-8 only: overlong forms, surrogates and cut sequences show as hex.
  struct Case {
    std::string name, text;
  };
  // One malformed sequence turns the whole name into hex, its readable part included: "a" and a
  // cut C3 print as 61c3.
  for (const Case& c : std::vector<Case>{
           {"\xc3\xa9t\xc3\xa9", "Tag(\"\xc3\xa9t\xc3\xa9\")"},
           {"\xf0\x9f\x8e\xac", "Tag(\"\xf0\x9f\x8e\xac\")"},
           {"\xc0\xaf", "Tag(c0af)"},              // overlong '/'
           {"\xe0\x80\xaf", "Tag(e080af)"},        // overlong '/', three bytes
           {"\xed\xa0\x80", "Tag(eda080)"},        // a surrogate
           {"\xf4\x90\x80\x80", "Tag(f4908080)"},  // past U+10FFFF
           {"a\xc3", "Tag(61c3)"},                 // cut
       })
    EXPECT_EQ(Tag{c.name}.debug(), c.text) << c.text;
  EXPECT_EQ(scope_debug(0), "Global");
  EXPECT_EQ(scope_debug(7), "Scope(7)");
}

}  // namespace
}  // namespace rovuvirod::blobstore
