/*
 * Maps token kinds to and from their texts, and compares and prints tokens. The tables are indexed
 * by the numeric value of TokenKind, directly for names and less kFirstKeyword for keyword texts,
 * so their order must follow the enum. Keyword lookup goes through a slot table built at compile
 * time, which leaves one string comparison at most for each text.
 */
#include "usda/token.h"

#include <array>
#include <cstdint>

#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usda {
namespace {

// Indexed by the kind's value without a bounds check, so a new kind needs its entry at the same
// place here.
constexpr std::array<std::string_view, 51> kKindNames = {
    "Magic",
    "String",
    "Add",
    "Append",
    "Class",
    "Config",
    "Connect",
    "Custom",
    "CustomData",
    "Default",
    "Def",
    "Delete",
    "Dictionary",
    "DisplayUnit",
    "Doc",
    "Inf",
    "Inherits",
    "Kind",
    "NameChildren",
    "None",
    "Offset",
    "Over",
    "Payload",
    "Permission",
    "PrefixSubstitutions",
    "Prepend",
    "Properties",
    "References",
    "Relocates",
    "Rel",
    "Reorder",
    "RootPrims",
    "Scale",
    "SubLayers",
    "SuffixSubstitutions",
    "Specializes",
    "Spline",
    "SymmetryArguments",
    "SymmetryFunction",
    "TimeSamples",
    "Uniform",
    "VariantSet",
    "VariantSets",
    "Variants",
    "Varying",
    "Number",
    "PathRef",
    "AssetRef",
    "Punctuation",
    "NamespacedIdentifier",
    "Identifier",
};

// Keyword texts in kind order (Add = 2 .. Varying = 44).
constexpr std::array<std::string_view, 43> kKeywordTexts = {
    "add",
    "append",
    "class",
    "config",
    "connect",
    "custom",
    "customData",
    "default",
    "def",
    "delete",
    "dictionary",
    "displayUnit",
    "doc",
    "inf",
    "inherits",
    "kind",
    "nameChildren",
    "None",
    "offset",
    "over",
    "payload",
    "permission",
    "prefixSubstitutions",
    "prepend",
    "properties",
    "references",
    "relocates",
    "rel",
    "reorder",
    "rootPrims",
    "scale",
    "subLayers",
    "suffixSubstitutions",
    "specializes",
    "spline",
    "symmetryArguments",
    "symmetryFunction",
    "timeSamples",
    "uniform",
    "variantSet",
    "variantSets",
    "variants",
    "varying",
};

constexpr uint8_t kFirstKeyword = static_cast<uint8_t>(TokenKind::Add);

// Keywords by the home of their text (length, first, middle and last bytes):
// the multiplier gives each keyword a slot of its own, so a text is compared
// with the one keyword of its slot at most.
constexpr unsigned kKeywordSlotBits = 8;
// Usable as a marker because real indices run from 0 to 42.
constexpr uint8_t kNoKeyword = 0xFF;

// Keeps the top 8 bits of the 32-bit product, which gives a slot from 0 to 255.
constexpr size_t keyword_home(std::string_view text) {
  return (tf::short_text_key(text) * 0x334F4BF9u) >> (32 - kKeywordSlotBits);
}

struct KeywordSlots {
  std::array<uint8_t, size_t{1} << kKeywordSlotBits> index{};  // into kKeywordTexts, or kNoKeyword
  bool apart = true;                                           // no two keywords share a slot
};

constexpr KeywordSlots kKeywordSlots = [] {
  KeywordSlots t;
  for (uint8_t& i : t.index) i = kNoKeyword;
  for (uint8_t k = 0; k < kKeywordTexts.size(); ++k) {
    uint8_t& slot = t.index[keyword_home(kKeywordTexts[k])];
    // A second keyword in a slot would replace the first, which could then no longer be found.
    // Clearing the flag makes the static_assert below stop the build instead.
    if (slot != kNoKeyword) t.apart = false;
    slot = k;
  }
  return t;
}();
static_assert(kKeywordSlots.apart, "pick another multiplier for keyword_home");

}  // namespace

std::string_view keyword_text(TokenKind k) {
  if (!is_keyword(k)) return {};
  return kKeywordTexts[static_cast<uint8_t>(k) - kFirstKeyword];
}

std::optional<TokenKind> keyword_from_text(std::string_view text) {
  // The shortest keywords, such as "add", have 3 bytes and the longest, such as
  // "prefixSubstitutions", 19. A keyword outside this range needs the bounds widened, or it is
  // never found.
  if (text.size() < 3 || text.size() > 19) return std::nullopt;
  const uint8_t k = kKeywordSlots.index[keyword_home(text)];
  // Other texts can land in a keyword's slot, so the full text decides.
  if (k == kNoKeyword || kKeywordTexts[k] != text) return std::nullopt;
  // "def" is entry 8 of kKeywordTexts, and 8 + 2 gives 10, the value of TokenKind::Def.
  return static_cast<TokenKind>(k + kFirstKeyword);
}

std::string_view kind_name(TokenKind k) {
  return kKindNames[static_cast<uint8_t>(k)];
}

bool UsdaToken::matches(const UsdaToken& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == TokenKind::Punctuation) return punct_ == other.punct_;
  // Equal keyword kinds imply equal spelling, so the text is not consulted.
  if (is_keyword(kind_)) return true;
  // text() hides where the payload is stored, so an owned string equals a view with the same
  // content.
  return text() == other.text();
}

void UsdaToken::fmt_debug(std::string& out) const {
  out += kind_name(kind_);
  // The forms are Def for a keyword, Punctuation('(') for punctuation and String("a") for a kind
  // with text.
  if (is_keyword(kind_)) return;
  if (kind_ == TokenKind::Punctuation) {
    out += "('";
    out += punct_;
    out += "')";
    return;
  }
  out += '(';
  tf::write_debug_quoted(out, text());
  out += ')';
}

}  // namespace rovuvirod::usd::usda
