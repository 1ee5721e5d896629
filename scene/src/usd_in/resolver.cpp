// The job-file resolver: identifiers, resolution against the job's files,
// opening through the companion channel, and the bracket screen.
#include "usd_in/resolver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/ar/package_path.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace ar = usd::ar;
using common::ErrorKind;

// Keeps the reserved bytes of a served file alive under the assets the
// library holds.
class ReservedBuffer final : public ar::SharedBuffer {
 public:
  // Takes over a reference to the bytes, which must not be null: `bytes()` dereferences it
  // unchecked.
  explicit ReservedBuffer(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const override { return bytes_->bytes(); }

 private:
  // Freed with the last holder, so an asset still open in the library keeps the whole file in
  // memory.
  SharedBytes bytes_;
};

ar::AssetBytes share(SharedBytes bytes) {
  // The size is read before the call because `bytes` is moved away among the constructor's
  // arguments.
  const std::uint64_t size = bytes->size();
  return ar::AssetBytes(std::make_shared<ReservedBuffer>(std::move(bytes)), 0, size);
}

// Both slashes count on every platform, so a path written on Windows splits the same way
// elsewhere.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Rooted ("/x", "\x") or a drive ("C:").
bool is_absolute(std::string_view p) {
  // A drive needs no slash after it: "C:x" counts as absolute too. The empty path does not.
  return (!p.empty() && is_separator(p[0])) || (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':');
}

// Compares the last five characters without regard to ASCII case: "Scene.USDA" matches, while
// "usda" is too short to match.
bool ends_with_usda(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".usda";
}

// The null is the place of an underlying library error; a failed packaged open fills it in instead
// of coming through here.
ar::OpenError open_error(ErrorKind kind, std::string message) {
  return ar::OpenError{{kind, std::move(message)}, nullptr};
}

std::uint64_t next_instance_id() {
  // Ids start at 1, and the atomic increment gives states made on different threads different ids.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

// Asks the main thread for a file's bytes and waits for the one reply.
std::optional<ByteReply> request_bytes(SlotsState& state, std::string_view name) {
  // Each request gets a channel of its own, so a reply cannot be taken for the answer to another
  // request.
  auto [reply_sender, reply_receiver] = make_channel<ByteReply>();
  // None when the request cannot be sent or no reply arrives; `open_asset` reports both as a
  // closed channel.
  if (!state.requests.send(ByteRequest{std::move(reply_sender), std::string(name)})) return std::nullopt;
  return reply_receiver.receive();
}

}  // namespace

SlotsState::SlotsState(ByteRequestSender requests_, std::string root_identifier_, SharedBytes root_bytes_,
                       std::unordered_set<std::string> provided_names_)
    : requests(std::move(requests_)),
      root_identifier(std::move(root_identifier_)),
      root_bytes(std::move(root_bytes_)),
      provided_names(std::move(provided_names_)),
      instance_id(next_instance_id()) {}

// The first call gives the state's own reference away and keeps only a weak one, so the root's
// bytes are freed once the library lets go of them. Later calls revive the weak reference while
// some holder remains and otherwise return null, upon which `open_asset` requests the file again.
SharedBytes SlotsState::lend_root() {
  SharedBytes bytes = root_bytes ? std::exchange(root_bytes, nullptr) : root_lent.lock();
  root_lent = bytes;
  return bytes;
}

std::optional<DecodeFailure> SlotsState::take_first_failure() {
  // Taking the failure clears it: a second call answers none unless another failure was recorded
  // in between.
  return first_failure.with([](std::optional<DecodeFailure>& f) { return std::exchange(f, std::nullopt); });
}
bool SlotsState::missing_is_empty() {
  return missing.with([](const std::set<std::string>& s) { return s.empty(); });
}
std::set<std::string> SlotsState::missing_names() {
  // Returns a copy, so the caller's set stays as it was while later reads add names to the
  // state's.
  return missing.with([](const std::set<std::string>& s) { return s; });
}
std::set<std::string> SlotsState::escaped_names() {
  return escaped.with([](const std::set<std::string>& s) { return s; });
}
std::set<std::string> SlotsState::too_deep_names() {
  return too_deep.with([](const std::set<std::string>& s) { return s; });
}

// Drops empty and "." parts and lets ".." cancel the part before it: "a//b/../c" becomes "./a/c".
// A ".." with nothing to cancel stays in front, as in "../x". The empty path gives "./".
std::string normalize_relative_path(std::string_view path) {
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others, without a
  // separator after it.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i])) continue;
    const std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    // A ".." already on the stack is not cancelled by the next one, so "../../x" keeps both.
    if (part == ".." && !stack.empty() && stack.back() != "..")
      stack.pop_back();
    else
      stack.push_back(part);
  }
  std::string joined;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) joined += '/';
    joined += stack[i];
  }
  // Tests for a whole ".." part: a file called "..x" stays inside the directory and gets "./" like
  // other names.
  if (joined == ".." || joined.starts_with("../")) return joined;
  return "./" + joined;
}

// The path up to its last separator, without it: "./a/b.usda" gives "./a", a bare name gives ".",
// and "/x" gives the empty string, to which `make_identifier` adds the slash again.
std::string parent_directory(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  if (at == std::string_view::npos) return ".";
  return std::string(path.substr(0, at));
}

// None for an entry that is absolute or climbs out of its package. Otherwise the clean path
// without "./", so "./tex/../a.png" gives "a.png".
std::optional<std::string> normalize_packaged_path(std::string_view inner) {
  if (is_absolute(inner)) return std::nullopt;
  std::string normal = normalize_relative_path(inner);
  // Two dots in front can only mean a leftover ".." part here, since the normalised form of other
  // paths begins with "./".
  if (normal.starts_with("..")) return std::nullopt;
  std::string_view rest = normal;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return std::string(rest);
}

namespace {

// The bytes the nesting scan stops at; it skips runs of the others at once.
constexpr std::array<bool, 256> kNestingBytes = [] {
  // One entry for every byte value, so the scan can index it with a raw byte and no range check.
  std::array<bool, 256> t{};
  for (const char c : std::string_view("()[]{}\"'#@")) t[static_cast<std::uint8_t>(c)] = true;
  return t;
}();

// A block of bytes by kind: a bit per byte that opens or closes a bracket,
// or starts a string, comment or asset path.
struct NestingBlock {
  // Bit 0 stands for the block's first byte: a block starting with a(b)# has opens 0b10, closes
  // 0b1000 and others 0b10000. The scan relies on this order to find the first stop by counting
  // trailing zeros.
  std::uint32_t opens, closes, others;
};

#if defined(__SSE2__)
// Sixteen bytes a block, in the instructions every x86-64 has.
class NestingClasses {
 public:
  static constexpr std::size_t kWidth = 16;

  NestingBlock operator()(const std::uint8_t* p) const {
    // An unaligned load, as the scan may start a block at any byte; the caller guarantees that
    // `kWidth` bytes remain.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = [&](const __m128i(&of)[3]) {
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, of[0]), _mm_cmpeq_epi8(v, of[1])),
                                       _mm_cmpeq_epi8(v, of[2]));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    };
    const std::uint32_t others =
        mask(others_) | static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, at_)));
    return {mask(opens_), mask(closes_), others};
  }
  // The bytes where a string quoted by q may end or escape.
  std::uint32_t string_stops(const std::uint8_t* p, std::uint8_t q) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(q))),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
  }

 private:
  static __m128i each(char c) { return _mm_set1_epi8(c); }
  __m128i opens_[3] = {each('('), each('['), each('{')};
  __m128i closes_[3] = {each(')'), each(']'), each('}')};
  __m128i others_[3] = {each('"'), each('\''), each('#')};
  __m128i at_ = each('@');
};
#else
// No blocks: every byte goes through the byte loop.
struct NestingClasses {
  // Zero turns off both block paths of the scan. The two functions below exist because those paths
  // must still compile.
  static constexpr std::size_t kWidth = 0;
  NestingBlock operator()(const std::uint8_t*) const { return {}; }
  std::uint32_t string_stops(const std::uint8_t*, std::uint8_t) const { return 0; }
};
#endif

#if defined(__x86_64__)
// Thirty-two bytes a block: each byte's class is the AND of a lookup by its
// low and by its high four bits, whose bits tell apart the pairs of halves
// that make up ( ) " # ' @ [ ] { } (and no other byte).
class WideNestingClasses {
 public:
  static constexpr std::size_t kWidth = 32;

  // Compiled for AVX2 although the rest of the file need not be, so it may run only after the
  // processor check in `check_bracket_nesting`.
  __attribute__((target("avx2"))) NestingBlock operator()(const std::uint8_t* p) const {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i low = _mm256_and_si256(v, nibble);
    // There is no shift by single bytes; the 16-bit shift drags in bits of the neighbouring byte,
    // which the mask removes.
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    // '(' is 0x28: low half 8 gives 0x01, high half 2 gives 0x07, and their AND is 0x01,
    // `kParenOpen`. '+' is 0x2B: low half B gives 0x10, which shares no bit with 0x07, so it has
    // no class.
    const __m256i kind =
        _mm256_and_si256(_mm256_shuffle_epi8(table(kByLow), low), _mm256_shuffle_epi8(table(kByHigh), high));
    return {any_of(kind, kParenOpen | kOpen), any_of(kind, kParenClose | kClose), any_of(kind, kQuote | kAt)};
  }
  __attribute__((target("avx2"))) std::uint32_t string_stops(const std::uint8_t* p, std::uint8_t q) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(q))),
                                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
  }

 private:
  // '(' 0x28, ')' 0x29, '"' '#' '\'' 0x22 0x23 0x27, '@' 0x40, '[' '{'
  // 0x5B 0x7B, ']' '}' 0x5D 0x7D: a bit for each group of the same halves.
  static constexpr char kParenOpen = 0x01, kParenClose = 0x02, kQuote = 0x04, kAt = 0x08, kOpen = 0x10,
                        kClose = 0x20;
  // Parentheses need bits apart from those of the other brackets. With one bit for '(' and '['
  // together, 'X' (0x58) would pass as an opening bracket, having the low half of one and the high
  // half of the other.
  static constexpr char kByLow[16] = {kAt,        0,           kQuote, kQuote, 0, 0,      0, kQuote,
                                      kParenOpen, kParenClose, 0,      kOpen,  0, kClose, 0, 0};
  static constexpr char kByHigh[16] = {
      0, 0, kParenOpen | kParenClose | kQuote, 0, kAt, kOpen | kClose, 0, kOpen | kClose, 0, 0, 0, 0, 0, 0,
      0, 0};
  // A bit per byte whose class has any of `bits`.
  __attribute__((target("avx2"))) static std::uint32_t any_of(__m256i kind, char bits) {
    // Tests for zero and inverts, because a byte's class bit is not its top bit, the one the mask
    // instruction collects. All 32 result bits belong to bytes, so the inversion sets no stray
    // ones.
    const __m256i none =
        _mm256_cmpeq_epi8(_mm256_and_si256(kind, _mm256_set1_epi8(bits)), _mm256_setzero_si256());
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
  }
  // The table in both halves: the lookup reads each half by itself.
  __attribute__((target("avx2"))) static __m256i table(const char (&t)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  }
};
#endif

// The scan, with blocks of Classes::kWidth bytes where that is not zero.
template <class Classes>
bool nesting_within_limit(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // Counts brackets of all three kinds together without matching them, so "(]" returns to zero. It
  // stops at zero too: surplus closing brackets earn no credit against later opening ones.
  std::uint32_t depth = 0;
  constexpr std::size_t kWidth = Classes::kWidth;
  const Classes classes;
  // Skips to just past the next `close` run of `q` bytes, or past the end
  // of the line when `line` is set; a backslash skips the byte after it.
  const auto skip_string = [&](std::size_t i, std::uint8_t q, bool triple) {
    while (i < n) {
      // Whole blocks without a quote, backslash or line end go at once.
      if (kWidth != 0 && i + kWidth <= n) {
        // A stop is only a candidate; the byte tests below decide. In a triple-quoted string a
        // line end or a lone quote is stepped over.
        const std::uint32_t stops = classes.string_stops(bytes.data() + i, q);
        if (stops == 0) {
          i += kWidth;
          continue;
        }
        i += static_cast<std::size_t>(std::countr_zero(stops));
      }
      const std::uint8_t c = bytes[i];
      if (c == '\\') {
        // May step past the end when the backslash is the last byte; the loop then ends and the
        // answer is `n`.
        i += 2;
        continue;
      }
      if (triple) {
        if (c == q && i + 2 < n && bytes[i + 1] == q && bytes[i + 2] == q) return i + 3;
      } else {
        if (c == q) return i + 1;
        // A single-quoted string left open ends with its line, so the brackets on the following
        // lines are still counted.
        if (c == '\n') return i + 1;
      }
      ++i;
    }
    return n;
  };
  std::size_t i = 0;
  while (i < n) {
    // A block a step: the brackets before the block's first string, comment
    // or asset path count here, that byte goes to the switch below.
    if (kWidth != 0 && i + kWidth <= n) {
      const NestingBlock b = classes(bytes.data() + i);
      const std::size_t stop = b.others != 0 ? static_cast<std::size_t>(std::countr_zero(b.others)) : kWidth;
      // Keeps the bits below `stop`: 3 gives 0b111. The shift is done in 64 bits because `stop`
      // can be 32, which a 32-bit shift does not allow.
      const auto before = static_cast<std::uint32_t>((std::uint64_t{1} << stop) - 1);
      const std::uint32_t opens = b.opens & before, closes = b.closes & before;
      const auto opened = static_cast<std::uint32_t>(std::popcount(opens));
      const auto closed = static_cast<std::uint32_t>(std::popcount(closes));
      // Tests the worst order both ways: all closings first must not go below zero, all openings
      // first must not pass the limit. At depth 0 the block ")(" fails the first test; in order it
      // leaves depth 1, where the plain sum would say 0.
      if (closed <= depth && depth + opened <= kMaxBracketNesting) {
        // Neither floored at zero nor past the limit: the order is moot.
        depth = depth + opened - closed;
      } else {
        // Replays the brackets in text order, lowest bit first: `m & -m` picks out the current one
        // and `m & (m - 1)` drops it.
        for (std::uint32_t m = opens | closes; m != 0; m &= m - 1) {
          if ((opens & m & -m) != 0) {
            if (++depth > kMaxBracketNesting) return false;
          } else if (depth > 0) {
            --depth;
          }
        }
      }
      i += stop;
      // A full block without a stop is done. Otherwise `i` is now at a quote, '#' or '@', which
      // the switch handles.
      if (stop == kWidth) continue;
    }
    const std::uint8_t c = bytes[i];
    switch (c) {
      // Brackets reach the switch only in the tail shorter than a block, or throughout when the
      // width is zero.
      case '(':
      case '[':
      case '{':
        if (++depth > kMaxBracketNesting) return false;
        ++i;
        break;
      case ')':
      case ']':
      case '}':
        if (depth > 0) --depth;
        ++i;
        break;
      case '"':
      case '\'': {
        // Two quotes not followed by a third are an empty string: the skip starts at the second
        // quote and ends right after it.
        const bool triple = i + 2 < n && bytes[i + 1] == c && bytes[i + 2] == c;
        i = triple ? skip_string(i + 3, c, true) : skip_string(i + 1, c, false);
        break;
      }
      // Stops at the line end without consuming it; a comment on the last line runs to the end of
      // the data.
      case '#':
        while (i < n && bytes[i] != '\n') ++i;
        break;
      case '@': {
        // Within triple '@' a single '@' or a line end belongs to the path, and only the next
        // three in a row close it. A path in single '@' also ends at its line end, so a stray '@'
        // hides no more than the rest of its line.
        if (i + 2 < n && bytes[i + 1] == '@' && bytes[i + 2] == '@') {
          std::size_t j = i + 3;
          while (j < n && !(bytes[j] == '@' && j + 2 < n && bytes[j + 1] == '@' && bytes[j + 2] == '@')) ++j;
          i = j < n ? j + 3 : n;
        } else {
          std::size_t j = i + 1;
          while (j < n && bytes[j] != '@' && bytes[j] != '\n') ++j;
          i = j < n ? j + 1 : n;
        }
        break;
      }
      default:
        // The first byte is known to be plain, so the run is tested from the next one.
        ++i;
        while (i < n && !kNestingBytes[bytes[i]]) ++i;
    }
  }
  // Only the depth reached matters: brackets left open at the end are no reason to refuse the
  // file.
  return true;
}

#if defined(__x86_64__)
// `flatten` inlines the shared scan and its block functions here, where AVX2 and popcnt may be
// used; otherwise each block would cost calls.
__attribute__((target("avx2,popcnt"), flatten)) bool wide_nesting_within_limit(
    std::span<const std::uint8_t> bytes) {
  return nesting_within_limit<WideNestingClasses>(bytes);
}
#endif

}  // namespace

bool check_bracket_nesting(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  // Asked once, at the first call; initialisation of a local static is thread-safe.
  static const bool wide = [] {
    __builtin_cpu_init();
    // Both features are required because the wide scan is compiled for both.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  if (wide) return wide_nesting_within_limit(bytes);
#endif
  return nesting_within_limit<NestingClasses>(bytes);
}

std::string not_provided_message(std::string_view name) {
  return fmt::format("{} was not provided", name);
}

// An absolute path stands as it is; a relative one is taken from the anchor's directory. With
// anchor "./a/b.usda", "../t/c.usda" becomes "./a/../t/c.usda" and then "./t/c.usda".
std::string SlotsResolver::make_identifier(std::string_view p, std::optional<std::string_view> anchor) {
  if (p.empty()) return {};
  if (is_absolute(p)) return std::string(p);
  if (!anchor) return normalize_relative_path(p);
  // Only joined, not normalised, since normalising would drop the leading slash and make the path
  // relative.
  if (is_absolute(*anchor)) return parent_directory(*anchor) + "/" + std::string(p);
  return normalize_relative_path(parent_directory(*anchor) + "/" + std::string(p));
}

std::optional<std::string> SlotsResolver::resolve(std::string_view id) {
  SlotsState& s = *state_;
  if (id.empty()) return std::nullopt;
  const auto split = ar::split_package_relative_path(id);
  if (!split) {
    // An exact comparison of strings: "a.usda" does not find a provided "./a.usda", so identifiers
    // must arrive in the form the names were given in.
    if (id == s.root_identifier || s.provided_names.contains(std::string(id))) return std::string(id);
    s.missing.with([&](auto& m) { m.insert(std::string(id)); });
    return std::nullopt;
  }
  const auto inner = normalize_packaged_path(split->entry);
  if (!inner) {
    s.escaped.with([&](auto& e) { e.insert(std::string(id) + " (leaves its package)"); });
    return std::nullopt;
  }
  // Resolves the package by the same rules; if that fails, the inner call has already recorded the
  // package's name, and the entry is not recorded as well.
  const auto outer = resolve(split->package);
  if (!outer) return std::nullopt;
  // The answer is rebuilt from the resolved package and the cleaned entry, so
  // "p.usdz[./a/../b.png]" and "p.usdz[b.png]" resolve to one path.
  if (ar::package_contains(*this, *outer, *inner)) return *outer + "[" + *inner + "]";
  s.missing.with([&](auto& m) { m.insert(std::string(id)); });
  return std::nullopt;
}

std::string SlotsResolver::extension(std::string_view path) {
  return ar::get_extension(path);
}

// Finds the bytes in one of four ways: from a package, from the root still in memory, from the
// cache, or by asking the main thread. Whatever the way, they pass the bracket screen before the
// library gets them.
common::Expected<std::unique_ptr<ar::AssetStream>, ar::OpenError> SlotsResolver::open_asset(
    std::string_view r) {
  SlotsState& s = *state_;
  const std::string name(r);
  std::optional<ar::AssetBytes> found;
  if (const auto split = ar::split_package_relative_path(r)) {
    const auto inner = normalize_packaged_path(split->entry);
    if (!inner) {
      s.escaped.with([&](auto& e) { e.insert(name + " (leaves its package)"); });
      return std::unexpected(open_error(ErrorKind::permission_denied, "leaves its package"));
    }
    auto bytes = ar::open_packaged_asset(*this, split->package, *inner);
    if (!bytes)
      return std::unexpected(ar::OpenError{{ErrorKind::io, bytes.error()->display()}, bytes.error()});
    found = std::move(*bytes).into_shared();
  } else if (SharedBytes root = r == s.root_identifier ? s.lend_root() : nullptr) {
    found = share(std::move(root));
  } else {
    // Two levels of none: the outer means the name has no cache entry, the inner that the main
    // thread answered it has no such file.
    const auto cached = s.cache.with([&](auto& c) -> std::optional<std::optional<ar::AssetBytes>> {
      const auto it = c.find(name);
      if (it == c.end()) return std::nullopt;
      return it->second;
    });
    if (cached && !*cached) return std::unexpected(open_error(ErrorKind::not_found, not_provided_message(r)));
    if (cached) {
      found = **cached;
    } else {
      // True when the root was lent out and all its holders are gone. It is then requested again,
      // though it need not be among the provided names.
      const bool root_again = name == s.root_identifier;
      // A name outside the provided set is refused without a request, which spares the wait for
      // the main thread.
      if (!root_again && (s.provided_names.empty() || !s.provided_names.contains(name))) {
        s.missing.with([&](auto& m) { m.insert(name); });
        return std::unexpected(open_error(ErrorKind::not_found, not_provided_message(r)));
      }
      auto reply = request_bytes(s, r);
      if (!reply) return std::unexpected(open_error(ErrorKind::io, "companion channel closed"));
      if (auto* failure = std::get_if<DecodeFailure>(&reply->v)) {
        // Only the first failure is kept for the import's report. The name is not cached, so
        // opening it again sends a new request.
        s.first_failure.with([&](auto& f) {
          if (!f) f = std::move(*failure);
        });
        return std::unexpected(open_error(ErrorKind::io, name + ": dependency unreadable"));
      }
      if (std::holds_alternative<ByteReply::None>(reply->v)) {
        s.missing.with([&](auto& m) { m.insert(name); });
        // Remembers the absence, so the next open of this name fails at once without another
        // request.
        s.cache.with([&](auto& c) { c.insert_or_assign(name, std::nullopt); });
        return std::unexpected(open_error(ErrorKind::not_found, not_provided_message(r)));
      }
      auto shared = std::make_shared<const ReservedBytes>(std::move(std::get<ReservedBytes>(reply->v)));
      // The root is held weakly again and stays out of the cache, which would otherwise keep its
      // bytes for as long as the state lives.
      if (root_again) s.root_lent = shared;
      found = share(std::move(shared));
      if (!root_again) s.cache.with([&](auto& c) { c.insert_or_assign(name, *found); });
    }
  }

  // The view points into the bytes of `found`, which is therefore moved into the asset only after
  // the screen.
  const auto view = found->view();
  static constexpr std::string_view kMagic = "#usda";
  const bool text_magic =
      view.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), view.begin());
  // Text is recognised by its first bytes or by its name. A packaged "p.usdz[a.usda]" ends in a
  // bracket, so there the first bytes decide.
  if ((text_magic || (!view.empty() && ends_with_usda(r))) && !check_bracket_nesting(view)) {
    s.too_deep.with([&](auto& t) { t.insert(name); });
    return std::unexpected(open_error(
        ErrorKind::corrupt, fmt::format("{}: bracket nesting deeper than {}", r, kMaxBracketNesting)));
  }
  return std::make_unique<ar::BytesAsset>(std::move(*found));
}

}  // namespace rovuvirod::scene::usd_in
