// Decoding a crate file's bootstrap, table of contents and six sections.
#include <algorithm>

#include "coding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/usdc/crate.h"

namespace rovuvirod::usd::usdc {
namespace {

// The limits on counts are tested before the data they size is read: 63 sections of 32 bytes make
// a table of at most 2016 bytes.
constexpr uint64_t kMaxSections = 63;
constexpr uint64_t kMaxStrings = 0x7FFFFFF;
constexpr uint64_t kAdviseThreshold = 1 << 20;

// Lets a reader return the failure of one result type from a function with another. `r` has to
// hold an error, which is moved out of it.
template <class T>
std::unexpected<CrateError> pass(common::Expected<T, CrateError>& r) {
  return std::unexpected(std::move(r.error()));
}

// The first invalid UTF-8 sequence of a text, as the decoder error reports it.
std::optional<Utf8Error> utf8_error(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Sequence length by lead byte: 0xC3 gives 2, 0xE2 gives 3. Zero marks bytes that cannot lead,
    // the continuation bytes 0x80 to 0xBF and 0xF8 upwards.
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 1) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 to 0xF7 only code points above
    // U+10FFFF, so the lead byte alone is at fault.
    if (len == 0 || (len == 2 && b < 0xC2) || (len == 4 && b > 0xF4)) return Utf8Error{i, 1};
    for (size_t k = 1; k < len; ++k) {
      // The text ends inside a sequence that was good so far; the missing length tells this apart
      // from a wrong byte.
      if (i + k >= s.size()) return Utf8Error{i, std::nullopt};
      auto c = static_cast<unsigned char>(s[i + k]);
      bool ok = (c & 0xC0) == 0x80;
      // Some lead bytes narrow the range of the second byte: E0 and F0 to shut out overlong forms,
      // ED surrogates, F4 code points past U+10FFFF. ED A0 80, which would be U+D800, stops here
      // with length 1.
      if (k == 1) {
        if (b == 0xE0) ok = ok && c >= 0xA0;
        if (b == 0xED) ok = ok && c < 0xA0;
        if (b == 0xF0) ok = ok && c >= 0x90;
        if (b == 0xF4) ok = ok && c < 0x90;
      }
      // The k bytes before the bad one are the length reported: E2 82 41 gives 2.
      if (!ok) return Utf8Error{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

// The section is a token count, a byte size and a compressed block of NUL-terminated texts. The
// four bytes "a\0b\0" give the view "a\0b" once the last NUL is dropped, and so the tokens "a" and
// "b"; a count other than 2 is then refused.
CrateResult<std::vector<std::string>> read_tokens(ByteCursor& c, Version v) {
  if (!v.at_least(0, 4)) return unsupported("Support TOKENS reader for < 0.4.0 files");
  auto n = c.u64();
  if (!n) return pass(n);
  auto s = c.u64();
  if (!s) return pass(s);
  auto block = read_compressed_bytes(c, *s);
  if (!block) return pass(block);
  if (block->size() != *s)
    return corrupt("Decompressed size mismatch (expected {}, got {})", *s, block->size());
  std::vector<std::string> tokens;
  if (*s == 0) {
    if (*n != 0) return corrupt("Tokens section claims {} tokens but the buffer is empty", *n);
    return tokens;
  }
  if (block->bytes().back() != 0) return corrupt("Tokens section not null-terminated in crate file");
  std::string_view text(reinterpret_cast<const char*>(block->data()), block->size() - 1);
  // The claimed count is not yet verified, so the reservation is limited by the separators really
  // present.
  tokens.reserve(static_cast<size_t>(std::min<uint64_t>(*n, std::count(text.begin(), text.end(), '\0') + 1)));
  // Two NULs in a row yield an empty token, which has to be kept because other tables refer to
  // tokens by position. A block of one NUL gives one empty token.
  for (size_t at = 0;;) {
    size_t end = std::min(text.find('\0', at), text.size());
    std::string_view piece = text.substr(at, end - at);
    if (auto bad = utf8_error(piece)) return std::unexpected(CrateError(*bad));
    tokens.emplace_back(piece);
    if (end == text.size()) break;
    at = end + 1;
  }
  if (tokens.size() != *n) return corrupt("Crate file claims {} tokens, but found {}", *n, tokens.size());
  return tokens;
}

CrateResult<std::vector<uint32_t>> read_strings(ByteCursor& c) {
  auto m = c.u64();
  if (!m) return pass(m);
  // Tested before read_vec is asked for the entries; the limit, 134217727 entries of four bytes,
  // is just under 512 MiB.
  if (*m > kMaxStrings) return corrupt("Suspiciously large number of strings: {}", *m);
  return c.read_vec<uint32_t>(*m);
}

// Fields are stored as two columns, the compressed token indexes and then a compressed block of
// 8-byte values; entry i of both makes field i.
CrateResult<std::vector<Field>> read_fields(ByteCursor& c, Version v) {
  if (!v.at_least(0, 4)) return unsupported("Support FIELDS reader before < 0.4.0");
  auto f = c.u64();
  if (!f) return pass(f);
  auto tokens = read_compressed_u32s(c, *f);
  if (!tokens) return pass(tokens);
  auto n = c.u64();
  if (!n) return pass(n);
  // Has to precede the subspan, which does not check its range, and the cast to size_t.
  if (c.remaining() < *n) return std::unexpected(past_end(*n, c.pos(), c.size()));
  auto framed = c.bytes().subspan(static_cast<size_t>(c.pos()), static_cast<size_t>(*n));
  c.set_pos(c.pos() + *n);
  // Taken as the most that *n compressed bytes can decode to; it saturates where the product would
  // wrap.
  uint64_t bound = *n > (UINT64_MAX - 64) / 255 ? UINT64_MAX : 255 * *n + 64;
  // Keeps a false field count from sizing the buffer. With 10 compressed bytes the bound is 2614,
  // so a claim of a million fields gets room for 326 values, 2608 bytes. The bound itself stops at
  // 4 GiB.
  uint64_t capacity = std::min(*f, std::min(bound, uint64_t{1} << 32) / 8);
  std::vector<uint8_t> out(static_cast<size_t>(capacity * 8));
  auto len = decompress_chunks(framed, out);
  if (!len) return pass(len);
  // Only whole values count: 17 decoded bytes make 2, and a claim of 3 fields fails on the next
  // line.
  size_t pairs = std::min<size_t>(tokens->size(), *len / 8);
  if (pairs != *f) return corrupt("fields.len() == field_count");
  std::vector<Field> fields(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    fields[i].token_index = (*tokens)[i];
    std::memcpy(&fields[i].rep, out.data() + 8 * i, 8);
  }
  return fields;
}

CrateResult<std::vector<uint32_t>> read_fieldsets(ByteCursor& c, Version v) {
  if (!v.at_least(0, 4)) return unsupported("Support FIELDSETS reader for < 0.4.0 files");
  auto e = c.u64();
  if (!e) return pass(e);
  return read_compressed_u32s(c, *e);
}

std::unexpected<CrateError> out_of_range(std::string_view what, uint64_t index, uint64_t size) {
  return corrupt("{} index {} out of range ({} entries)", what, index, size);
}

// `offset` counts bytes of `input`, so callers add back whatever they stripped before searching.
std::unexpected<CrateError> path_error(std::string_view input, std::string_view reason, size_t offset) {
  return std::unexpected(CrateError(sdf::PathParseError{std::string(input), reason, offset}));
}

// A variant selection element "{set=selection}" appended to its parent's text.
CrateResult<sdf::Path> variant_child(const sdf::Path& parent, std::string_view text) {
  // The length test guards both back() on an empty text and the subtraction in the substr below.
  // The opening brace is not tested, as decode_path_tree calls this only for texts that start with
  // one.
  if (text.size() < 2 || text.back() != '}')
    return path_error(text, "variant segment must be `{set=selection}`", 0);
  std::string_view inner = text.substr(1, text.size() - 2);
  size_t eq = inner.find('=');
  if (eq == std::string_view::npos) return path_error(text, "expected `=` in variant segment", 1);
  if (eq == 0) return path_error(text, "empty variant set name", 1);
  // `base` is where each name starts in `text`, for the error offset. "{a=b}" has eq = 1 in
  // `inner`, so the bases are 1 and 3. As eq is at least 1, the second base is never 1 and the
  // test below tells the names apart. An empty selection, "{a=}", passes.
  for (size_t base : {size_t{1}, eq + 2}) {
    std::string_view name = base == 1 ? inner.substr(0, eq) : inner.substr(eq + 1);
    for (size_t pos = 0; pos < name.size();) {
      size_t at = pos;
      // Moves `pos` past one character, so [at, pos) is the piece to validate.
      tf::decode_utf8(name, pos);
      if (!sdf::is_valid_variant_name(name.substr(at, pos - at)))
        return path_error(text, "invalid character in variant name", base + at);
    }
  }
  std::string joined(parent.str());
  joined += text;
  return sdf::Path::from_text_unchecked(joined);
}

}  // namespace

// Fills the path slots from the three walk arrays. Each entry is visited at
// most once, so crafted jumps cannot make the walk revisit subtrees.
// Generous beside the value budget: real paths are long beside their
// few coded bytes, so only chains that repeat a prefix over and over reach it.
uint64_t path_text_budget(uint64_t file_size) {
  constexpr uint64_t kPerByte = 256;
  constexpr uint64_t kFloor = uint64_t{4} << 20;
  // The size is capped before multiplying, so neither the product nor the sum can wrap. A
  // 1000-byte file gets 4194304 + 256000 = 4450304 bytes.
  return kFloor + std::min<uint64_t>(file_size, UINT64_MAX / (2 * kPerByte)) * kPerByte;
}

// An entry's jump says what follows it: above 0, a child next and a sibling that many entries on;
// -1, a child only; 0, a sibling next; below -1, neither. For elements A, B and C after the root,
// jumps {-1, 2, -2, -2} run so: the root descends to /A, which stacks entry 3 under the root and
// descends to /A/B; that ends the run, and entry 3 is taken up as /C.
CrateResult<void> decode_path_tree(const std::vector<std::string>& tokens, std::vector<sdf::Path>& slots,
                                   const std::vector<uint32_t>& path_indexes,
                                   const std::vector<int32_t>& element_tokens,
                                   const std::vector<int32_t>& jumps, uint64_t file_size) {
  uint64_t k = path_indexes.size();
  if (k == 0) return {};
  uint64_t budget = path_text_budget(file_size);
  std::vector<bool> visited(static_cast<size_t>(k), false);
  std::vector<std::pair<uint64_t, sdf::Path>> stack;
  // The empty parent marks the start: an entry reached with it becomes the absolute root and its
  // element token is not looked at.
  stack.emplace_back(0, sdf::Path::empty());
  while (!stack.empty()) {
    auto [j, parent] = std::move(stack.back());
    stack.pop_back();
    for (;;) {
      // `j` may lie past the end here, through a large jump or the increment below, so the bit is
      // read only in range; the checks further down then report such an entry.
      if (j < k && visited[j]) return corrupt("path tree visits entry {} twice", j);
      sdf::Path path;
      if (parent.is_empty()) {
        path = sdf::Path::absolute_root();
      } else {
        if (j >= element_tokens.size()) return out_of_range("path element", j, element_tokens.size());
        // Widened first because negating the smallest int32 would overflow. The sign selects the
        // kind of element: -5 appends token 5 as a property, 5 appends it as a child or variant.
        int64_t e = element_tokens[j];
        uint64_t t = static_cast<uint64_t>(e < 0 ? -e : e);
        if (t >= tokens.size()) return out_of_range("token", t, tokens.size());
        const std::string& text = tokens[t];
        CrateResult<sdf::Path> built = sdf::Path();
        if (e < 0) {
          auto r = parent.append_property(text);
          if (!r) return std::unexpected(CrateError(std::move(r.error())));
          built = std::move(*r);
        } else if (!text.empty() && text[0] == '{') {
          built = variant_child(parent, text);
        } else {
          auto r = parent.append_path(text);
          if (!r) return std::unexpected(CrateError(std::move(r.error())));
          built = std::move(*r);
        }
        if (!built) return std::unexpected(std::move(built.error()));
        path = std::move(*built);
        // Compared before subtracting, since the unsigned budget would wrap. What is charged is
        // the full path text, so a deep chain pays for its prefix again at each level.
        if (path.str().size() > budget)
          return corrupt("path texts expand past the budget of a {}-byte file", file_size);
        budget -= path.str().size();
      }
      if (j >= path_indexes.size()) return out_of_range("path", j, path_indexes.size());
      visited[j] = true;
      uint32_t slot = path_indexes[j];
      if (slot >= slots.size()) return out_of_range("path", slot, slots.size());
      slots[slot] = path;
      if (j >= jumps.size()) return out_of_range("path jump", j, jumps.size());
      int32_t jump = jumps[j];
      // The sibling has to be stacked before the next line replaces `parent`, or it would end up
      // beneath this entry.
      if (jump > 0) stack.emplace_back(j + static_cast<uint64_t>(jump), parent);
      if (jump > 0 || jump == -1) parent = slots[slot];
      if (jump < -1) break;
      ++j;
    }
  }
  return {};
}

namespace {

CrateResult<std::vector<sdf::Path>> read_paths(ByteCursor& c, Version v,
                                               const std::vector<std::string>& tokens) {
  if (v.major == 0 && v.minor == 0 && v.patch == 1)
    return unsupported("Support PATHS reader for == 0.0.1 files");
  if (!v.at_least(0, 4)) return unsupported("Support PATHS reader for < 0.4.0 files");
  auto p = c.u64();
  if (!p) return pass(p);
  auto k = c.u64();
  if (!k) return pass(k);
  // The order matters: with k above p the unsigned difference would wrap. For p = 5 only k = 4 or
  // 5 passes.
  if (!(*k <= *p && *p - *k < 2)) return corrupt("path table has {} slots for {} encoded paths", *p, *k);
  auto indexes = read_compressed_u32s(c, *k);
  if (!indexes) return pass(indexes);
  auto elements = read_compressed_i32s(c, *k);
  if (!elements) return pass(elements);
  auto jumps = read_compressed_i32s(c, *k);
  if (!jumps) return pass(jumps);
  for (uint32_t i : *indexes)
    if (i >= *p) return corrupt("path index {} exceeds {} slots", i, *p);
  // p is at most k + 1 and the k entries decoded already: the slots are bounded by the data.
  std::vector<sdf::Path> slots(static_cast<size_t>(*p));
  auto done = decode_path_tree(tokens, slots, *indexes, *elements, *jumps, c.size());
  if (!done) return pass(done);
  return slots;
}

// Three compressed columns of equal length follow the count: path indexes, field set indexes and
// spec types. Row i of each makes spec i, and a type above 11 is refused.
CrateResult<std::vector<CrateSpec>> read_specs(ByteCursor& c, Version v) {
  if (v.major == 0 && v.minor == 0 && v.patch == 1)
    return unsupported("Support SPECS reader for == 0.0.1 files");
  if (!v.at_least(0, 4)) return unsupported("Support SPECS reader for < 0.4.0 files");
  auto n = c.u64();
  if (!n) return pass(n);
  auto paths = read_compressed_u32s(c, *n);
  if (!paths) return pass(paths);
  auto sets = read_compressed_u32s(c, *n);
  if (!sets) return pass(sets);
  auto types = read_compressed_u32s(c, *n);
  if (!types) return pass(types);
  std::vector<CrateSpec> specs(paths->size());
  for (size_t i = 0; i < specs.size(); ++i) {
    if ((*types)[i] > 11) return corrupt("Unable to parse SDF spec type: {}", (*types)[i]);
    specs[i] = CrateSpec{(*paths)[i], (*sets)[i], (*types)[i]};
  }
  return specs;
}

// Advice over a large shared buffer, reset when the read ends. It keeps its
// own reference: the bytes move into the result before the read ends.
class AdviceGuard {
 public:
  // `shared_` is filled only for a shared buffer of at least 1 MiB. An unset buffer pointer
  // therefore means no advice was given, and the other methods then do nothing.
  explicit AdviceGuard(const ar::AssetBytes& bytes) {
    const auto* s = bytes.shared_part();
    if (s != nullptr && s->end - s->start >= kAdviseThreshold) {
      shared_ = *s;
      shared_.buffer->advise(s->start, s->end, 1);
    }
  }
  ~AdviceGuard() {
    if (shared_.buffer) shared_.buffer->advise(shared_.start, shared_.end, 0);
  }
  AdviceGuard(const AdviceGuard&) = delete;
  AdviceGuard& operator=(const AdviceGuard&) = delete;
  // Gives one range that covers all sections, gaps included: [100, 150) and [400, 600) become
  // [100, 600). Section offsets count from the start of the asset, hence the added shared_.start.
  void will_need(const std::vector<Section>& sections) {
    if (!shared_.buffer || sections.empty()) return;
    uint64_t lo = UINT64_MAX, hi = 0, len = shared_.end - shared_.start;
    for (const auto& s : sections) {
      lo = std::min(lo, s.start);
      // Start and size come straight from the file, so the sum saturates instead of wrapping; the
      // end is then cut to the buffer's length.
      hi = std::max(hi, s.start > UINT64_MAX - s.size ? UINT64_MAX : s.start + s.size);
    }
    hi = std::min(hi, len);
    // False when every section starts at or past the end of the buffer, or is empty at the same
    // place.
    if (lo < hi) shared_.buffer->advise(shared_.start + lo, shared_.start + hi, 2);
  }

 private:
  ar::AssetBytes::Shared shared_;
};

CrateResult<std::vector<Section>> read_toc(ByteCursor& c, uint64_t toc_offset) {
  auto at = c.seek(toc_offset);
  if (!at) return pass(at);
  auto n = c.u64();
  if (!n) return pass(n);
  if (*n == 0) return corrupt("Crate file has no sections");
  if (*n > kMaxSections) return corrupt("Suspiciously large number of sections: {}", *n);
  auto raw = c.take(*n, 32);
  if (!raw) return pass(raw);
  std::vector<Section> sections;
  for (uint64_t i = 0; i < *n; ++i) {
    // An entry is 16 bytes of name, 8 of start and 8 of size. The numbers are copied out because
    // the entry may sit at any alignment.
    const uint8_t* e = raw->data() + 32 * i;
    std::string_view name(reinterpret_cast<const char*>(e), 16);
    size_t nul = name.find('\0');
    Section s;
    // A name without a NUL, or not UTF-8, matches no section: it is kept as "\xff".
    s.name = nul == std::string_view::npos || utf8_error(name.substr(0, nul))
                 ? std::string("\xff")
                 : std::string(name.substr(0, nul));
    std::memcpy(&s.start, e + 16, 8);
    std::memcpy(&s.size, e + 24, 8);
    sections.push_back(std::move(s));
  }
  return sections;
}

// With duplicate names the first entry in the table wins.
const Section* find_section(const std::vector<Section>& sections, std::string_view name) {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Runs one section's reader at its start, wrapping failures in "<NAME> section".
template <class T, class F>
CrateResult<T> section(ByteCursor& c, const std::vector<Section>& sections, std::string_view name, F&& read) {
  const Section* s = find_section(sections, name);
  // A section the file does not list yields an empty table, not an error.
  if (s == nullptr) return T();
  // The inner lambda gives the failed seek and the failed read a single exit, so both receive the
  // section's name as context.
  auto result = [&]() -> CrateResult<T> {
    auto at = c.seek(s->start);
    if (!at) return pass(at);
    return read();
  }();
  if (!result) return in_context(fmt::format("{} section", name), std::move(result.error()));
  return result;
}

}  // namespace

bool can_read(std::span<const uint8_t> bytes) {
  // The size test comes first because std::equal reads as many bytes as the magic has.
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

common::Expected<std::unique_ptr<CrateData>, CrateError> read_crate(ar::AssetBytes bytes) {
  AdviceGuard advice(bytes);
  CrateTables t;
  // The cursor looks into `bytes`, which therefore must not be moved until the last section is
  // decoded.
  ByteCursor c(bytes.view());
  if (c.size() < 32) return in_context("pod lattis::usdc::layout::Bootstrap", past_end(32, 0, c.size()));
  std::memcpy(t.bootstrap.data(), c.bytes().data(), 32);
  if (!can_read(c.bytes())) return corrupt("Usd crate bootstrap section corrupt");
  uint64_t toc_offset;
  std::memcpy(&toc_offset, t.bootstrap.data() + 16, 8);
  if (toc_offset == 0) return corrupt("Invalid TOC offset");
  // Of the 32 bootstrap bytes, 8 to 10 hold the version and 16 to 23 the offset of the table of
  // contents.
  t.version = Version{t.bootstrap[8], t.bootstrap[9], t.bootstrap[10]};
  // Any 0.x up to 0.12 passes here; older layouts are turned down by the section readers that need
  // 0.4.
  if (t.version.major != 0 || t.version.minor >= 13)
    return unsupported("Usd crate version mismatch, file is {}.{}.{}, library supports 0.12.0",
                       t.version.major, t.version.minor, t.version.patch);
  auto sections = read_toc(c, toc_offset);
  if (!sections) return in_context("sections", std::move(sections.error()));
  t.sections = std::move(*sections);
  advice.will_need(t.sections);
  Version v = t.version;

  // Tokens have to be decoded before PATHS, whose reader builds path texts from them.
  auto tokens = section<std::vector<std::string>>(c, t.sections, "TOKENS", [&] { return read_tokens(c, v); });
  if (!tokens) return pass(tokens);
  t.tokens = std::move(*tokens);
  auto strings = section<std::vector<uint32_t>>(c, t.sections, "STRINGS", [&] { return read_strings(c); });
  if (!strings) return pass(strings);
  t.strings = std::move(*strings);
  auto fields = section<std::vector<Field>>(c, t.sections, "FIELDS", [&] { return read_fields(c, v); });
  if (!fields) return pass(fields);
  t.fields = std::move(*fields);
  auto sets =
      section<std::vector<uint32_t>>(c, t.sections, "FIELDSETS", [&] { return read_fieldsets(c, v); });
  if (!sets) return pass(sets);
  t.fieldsets = std::move(*sets);
  auto paths =
      section<std::vector<sdf::Path>>(c, t.sections, "PATHS", [&] { return read_paths(c, v, t.tokens); });
  if (!paths) return pass(paths);
  t.paths = std::move(*paths);
  auto specs = section<std::vector<CrateSpec>>(c, t.sections, "SPECS", [&] { return read_specs(c, v); });
  if (!specs) return pass(specs);
  t.specs = std::move(*specs);
  // All tables own their data by now, so the buffer can go into the result.
  t.bytes = std::move(bytes);
  return CrateData::open(std::move(t), true);
}

common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_bytes(
    ar::AssetBytes bytes, std::string_view /*identifier*/) {
  auto crate = read_crate(std::move(bytes));
  if (!crate)
    return std::unexpected(
        sdf::LayerIoError(sdf::DynErrorPtr(std::make_shared<CrateError>(std::move(crate.error())))));
  return std::unique_ptr<sdf::LayerData>(std::move(*crate));
}

}  // namespace rovuvirod::usd::usdc

namespace rovuvirod::usd::usdc {

common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_asset(
    ar::Resolver& resolver, std::string_view resolved_path) {
  auto stream = resolver.open_asset(resolved_path);
  // Failures to open or to read become I/O errors, while decoding failures from read_bytes carry a
  // CrateError.
  if (!stream) return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(stream.error().error))));
  // The call is made on an rvalue, so the stream is given up here and not used again.
  auto bytes = std::move(**stream).into_bytes();
  if (!bytes) return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(bytes.error()))));
  return read_bytes(std::move(*bytes), resolved_path);
}

}  // namespace rovuvirod::usd::usdc
