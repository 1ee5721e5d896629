#include "usda/token.h"

#include <algorithm>
#include <array>

#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usda {
namespace {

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

struct SortedKeyword {
  std::string_view text;
  uint8_t index;
};

constexpr auto kSortedKeywords = [] {
  std::array<SortedKeyword, 43> a{};
  for (uint8_t i = 0; i < a.size(); ++i) a[i] = {kKeywordTexts[i], i};
  std::sort(a.begin(), a.end(),
            [](const SortedKeyword& x, const SortedKeyword& y) { return x.text < y.text; });
  return a;
}();

// The run of kSortedKeywords starting with each byte (sorted, so each first
// byte's keywords sit together): an identifier is compared with its own run only.
struct KeywordRun {
  uint8_t begin = 0;
  uint8_t end = 0;
};

constexpr auto kKeywordRuns = [] {
  std::array<KeywordRun, 256> runs{};
  for (uint8_t i = 0; i < kSortedKeywords.size(); ++i) {
    KeywordRun& r = runs[static_cast<uint8_t>(kSortedKeywords[i].text[0])];
    if (r.begin == r.end) r.begin = i;
    r.end = i + 1;
  }
  return runs;
}();

}  // namespace

std::string_view keyword_text(TokenKind k) {
  if (!is_keyword(k)) return {};
  return kKeywordTexts[static_cast<uint8_t>(k) - kFirstKeyword];
}

std::optional<TokenKind> keyword_from_text(std::string_view text) {
  if (text.size() < 3 || text.size() > 19) return std::nullopt;
  const KeywordRun run = kKeywordRuns[static_cast<uint8_t>(text[0])];
  for (uint8_t i = run.begin; i < run.end; ++i)
    if (kSortedKeywords[i].text == text)
      return static_cast<TokenKind>(kSortedKeywords[i].index + kFirstKeyword);
  return std::nullopt;
}

std::string_view kind_name(TokenKind k) {
  return kKindNames[static_cast<uint8_t>(k)];
}

bool UsdaToken::matches(const UsdaToken& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == TokenKind::Punctuation) return punct_ == other.punct_;
  if (is_keyword(kind_)) return true;
  return text() == other.text();
}

void UsdaToken::fmt_debug(std::string& out) const {
  out += kind_name(kind_);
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
