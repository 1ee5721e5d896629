// A test-only crate assembler: lays out a crate file from explicit tables
// and value bytes, for the forms our writer never produces (older versions,
// compressed float and time arrays, inlined values) and for damaged files.
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "usdc/coding.h"
#include "usdc/values.h"

namespace rovuvirod::usd::usdc::test {

// A test first puts value bytes, keeps the returned offsets for its value reps, adds fields by
// name, and then calls build() for the finished file. The tables are public and written out
// without consistency checks, so a test can damage one of them on purpose.
struct Assembler {
  uint8_t major = 0, minor = 12, patch = 0;
  std::vector<uint8_t> data;  // value bytes, from offset 32
  std::vector<std::string> tokens = {"A"};
  // Each entry is an index into tokens, not a text.
  std::vector<uint32_t> strings;
  std::vector<Field> fields;
  // Indexes into fields; build() appends the end marker to its own copy.
  std::vector<uint32_t> fieldsets;
  // The path tree of "/" and "/A".
  uint64_t path_slots = 2;
  // The count of indexes is written separately from path_slots, so the two can be made to
  // disagree.
  std::vector<uint32_t> path_indexes = {0, 1};
  // The second 0 is the index of the token "A", which is why that token must stay first for the
  // path /A to hold.
  std::vector<int32_t> elements = {0, 0};
  std::vector<int32_t> jumps = {-1, -2};
  std::vector<CrateSpec> specs;
  std::set<std::string> omit;  // sections left out of the table of contents

  // The file offset the next value byte will get: 32 for the first one, 40 after a single u64.
  uint64_t here() const { return 32 + data.size(); }
  uint64_t put_bytes(const void* p, size_t n) {
    uint64_t at = here();
    const auto* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
    return at;
  }
  template <class T>
  uint64_t put(T v) {
    // The object's bytes are copied in host order without alignment padding, so T must be
    // trivially copyable.
    return put_bytes(&v, sizeof(T));
  }
  // A u64 byte count and the framed LZ4 block of the bytes.
  uint64_t put_blob(const std::vector<uint8_t>& bytes) {
    auto framed = *compress_chunks(bytes, max_block_input());
    // The offset handed back is that of the byte count, not of the block behind it.
    uint64_t at = put<uint64_t>(framed.size());
    put_bytes(framed.data(), framed.size());
    return at;
  }
  uint32_t token(std::string_view text) {
    // A text already in the table keeps its index, so equal names share one token.
    for (size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i] == text) return static_cast<uint32_t>(i);
    tokens.emplace_back(text);
    return static_cast<uint32_t>(tokens.size() - 1);
  }
  uint32_t string(std::string_view text) {
    // Unlike tokens, strings are not shared: adding the same text twice gives two entries for one
    // token.
    strings.push_back(token(text));
    return static_cast<uint32_t>(strings.size() - 1);
  }
  // A field of the one prim /A.
  void field(std::string_view name, uint64_t rep) {
    // The index is taken before the push, so it is the one the new field is about to get.
    fieldsets.push_back(static_cast<uint32_t>(fields.size()));
    fields.push_back(Field{token(name), rep});
  }

  // Sections follow the value bytes, then comes the table of contents, and the header is filled in
  // last because it needs that table's offset. The members stay unchanged, so build() can be
  // called again after more edits.
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out(32 + data.size(), 0);
    std::copy(data.begin(), data.end(), out.begin() + 32);
    std::vector<Section> sections;
    auto put64 = [&](uint64_t v) {
      uint8_t b[8];
      std::memcpy(b, &v, 8);
      out.insert(out.end(), b, b + 8);
    };
    auto blob = [&](const std::vector<uint8_t>& bytes) {
      auto framed = *compress_chunks(bytes, max_block_input());
      put64(framed.size());
      out.insert(out.end(), framed.begin(), framed.end());
    };
    auto section = [&](const char* name, auto&& body) {
      // An omitted section leaves neither bytes nor an entry, and the table's count is lower by
      // one.
      if (omit.count(name)) return;
      Section s{name, out.size(), 0};
      body();
      // The size is known once the body has appended its bytes.
      s.size = out.size() - s.start;
      sections.push_back(s);
    };
    std::vector<uint32_t> sets = fieldsets;
    // Two fields give the list 0, 1, end marker: one set that holds them all.
    sets.push_back(kEndOfFieldSet);
    std::vector<CrateSpec> all_specs = specs;
    // Without specs of its own the file gets one prim: path index 1, which is /A, with the field
    // set that starts at 0.
    if (all_specs.empty()) all_specs.push_back(CrateSpec{1, 0, static_cast<uint32_t>(sdf::SpecType::Prim)});
    section("TOKENS", [&] {
      std::vector<uint8_t> block;
      for (const auto& t : tokens) {
        // Tokens are joined with a zero byte after each, so the default table has a count of 1 and
        // a size of 2.
        block.insert(block.end(), t.begin(), t.end());
        block.push_back(0);
      }
      put64(tokens.size());
      put64(block.size());
      blob(block);
    });
    section("STRINGS", [&] {
      put64(strings.size());
      for (uint32_t s : strings)
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + 4);
    });
    section("FIELDS", [&] {
      put64(fields.size());
      std::vector<uint32_t> names;
      std::vector<uint8_t> reps;
      for (const auto& f : fields) {
        // Names and reps are stored as two separate blocks; the names are integer-coded first, the
        // reps are compressed as raw 8-byte values.
        names.push_back(f.token_index);
        reps.insert(reps.end(), reinterpret_cast<const uint8_t*>(&f.rep),
                    reinterpret_cast<const uint8_t*>(&f.rep) + 8);
      }
      blob(encode_u32s(names));
      blob(reps);
    });
    section("FIELDSETS", [&] {
      put64(sets.size());
      blob(encode_u32s(sets));
    });
    section("PATHS", [&] {
      put64(path_slots);
      put64(path_indexes.size());
      blob(encode_u32s(path_indexes));
      blob(encode_i32s(elements));
      blob(encode_i32s(jumps));
    });
    section("SPECS", [&] {
      put64(all_specs.size());
      std::vector<uint32_t> p, f, t;
      for (const auto& s : all_specs) {
        p.push_back(s.path_index);
        f.push_back(s.fieldset_index);
        t.push_back(s.spec_type);
      }
      blob(encode_u32s(p));
      blob(encode_u32s(f));
      blob(encode_u32s(t));
    });
    uint64_t toc = out.size();
    put64(sections.size());
    for (const auto& s : sections) {
      // The name field is 16 bytes, padded with zeros; the longest name used here has nine
      // letters.
      uint8_t name[16] = {};
      std::memcpy(name, s.name.data(), s.name.size());
      out.insert(out.end(), name, name + 16);
      put64(s.start);
      put64(s.size);
    }
    const uint8_t magic[8] = {0x50, 0x58, 0x52, 0x2D, 0x55, 0x53, 0x44, 0x43};
    std::memcpy(out.data(), magic, 8);
    out[8] = major;
    out[9] = minor;
    out[10] = patch;
    // The table's offset goes to byte 16; the header bytes not set here remain zero.
    std::memcpy(out.data() + 16, &toc, 8);
    return out;
  }
};

}  // namespace rovuvirod::usd::usdc::test
