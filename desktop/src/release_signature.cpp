/*
 * Decides whether a downloaded installer may be accepted, by checking a signed text statement
 * against the built-in public keys and the installer against that statement. verify_release drives
 * the rest: it parses the PEM keys, then the statement, looks for one valid signature, and only
 * then compares the signed version, platform, length and digest with what was offered. The parsers
 * accept one narrow form and refuse everything else with a reason, which verify_release prefixes
 * with "verify: ". The functions share only constants, so calls do not depend on one another.
 */
#include "release_signature.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <tuple>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/sha256.h"

namespace rovuvirod::desktop::release_signature {
namespace {

// A refused input: what was wrong with it.
std::unexpected<common::Error> Fail(std::string text) {
  return common::fail(common::ErrorKind::corrupt, std::move(text));
}

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
// The exact bytes that must stand before the raw key. The parser compares them as a block instead
// of reading the structure, and the PEM writer puts out the same bytes, so the two stay in step.
constexpr std::array<uint8_t, 22> kSpkiPrefix = {0x30, 0x82, 0x0A, 0x32, 0x30, 0x0B, 0x06, 0x09,
                                                 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03,
                                                 0x13, 0x03, 0x82, 0x0A, 0x21, 0x00};
// The 22 prefix bytes plus the 2592 bytes of an ML-DSA-87 public key.
constexpr std::size_t kSpkiSize = 2614;

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
std::optional<uint64_t> to_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "keyword value": exactly one space, a value that is neither empty nor
// holds a space.
std::optional<std::string_view> header_value(std::string_view line, std::string_view keyword) {
  // The length test comes first, so the index of the separator stays in range and the value has at
  // least one character. "version 1.2.3" gives "1.2.3"; "version " and "version  1.2.3" give
  // nothing.
  if (line.size() <= keyword.size() + 1 || !line.starts_with(keyword) || line[keyword.size()] != ' ')
    return std::nullopt;
  std::string_view value = line.substr(keyword.size() + 1);
  if (value.find(' ') != std::string_view::npos) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Checks dot-separated identifiers; an empty part, as in "a..b", fails. With the flag set, a
// purely numeric part may not start with a zero: "rc.1" and "0a" pass, "rc.01" does not. Semantic
// versioning has that rule for pre-release parts but not for build metadata.
bool dotted(std::string_view s, bool numeric_without_leading_zero) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!identifier_chars(part)) return false;
    if (numeric_without_leading_zero && digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<uint64_t> version_number(std::string_view s) {
  if (!digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return to_u64(s);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may contain "-" itself. In "1.2.3+a-b", looking for
  // the dash first would take "b" for a pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!dotted(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!dotted(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = version_number(core.substr(0, d1));
  auto minor = version_number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = version_number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Pre-release and build texts play no part: 1.4.0 is not newer than 1.4.0-beta.2, while
// 1.4.1-beta.1 is newer than 1.4.0.
bool newer_release(const SemVer& a, const SemVer& b) {
  return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  return common::hex_encode(crypto::sha256(bytes));
}
std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

common::Result<ReleaseStatement> parse_statement(std::string_view s) {
  if (s.size() > kMaxStatementBytes) return Fail("larger than 64 KiB");
  // This also refuses carriage returns, so a statement saved with CRLF line ends does not parse.
  for (char c : s)
    if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E))
      return Fail("a byte other than printable ASCII or LF");
  if (s.empty() || s.back() != '\n') return Fail("last line not LF-terminated");
  std::vector<std::string_view> lines;
  {
    // Without the final LF the split gives no empty last line. A blank line at the end of the text
    // does stay in the list and is refused as not being a sig line.
    std::string_view body = s.substr(0, s.size() - 1);
    std::size_t start = 0;
    while (true) {
      const std::size_t lf = body.find('\n', start);
      lines.push_back(body.substr(start, lf == std::string_view::npos ? lf : lf - start));
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }
  if (lines.size() < 5) return Fail("fewer than five statement lines");
  if (lines[0] != kFormatLine) return Fail("first line is not rovuvirod-desktop-update/1");
  ReleaseStatement st;
  auto version = header_value(lines[1], "version");
  if (!version) return Fail("second line is not version");
  auto target = header_value(lines[2], "target");
  if (!target) return Fail("third line is not target");
  auto sha = header_value(lines[3], "sha256");
  if (!sha) return Fail("fourth line is not sha256");
  if (sha->size() != 64 || !lower_hex(*sha)) return Fail("sha256 is not 64 lowercase hex");
  auto length = header_value(lines[4], "length");
  if (!length) return Fail("fifth line is not length");
  // Indexing is fine because header_value never returns an empty value. A length of "0" is refused
  // here as well.
  if ((*length)[0] == '0' || !digits(*length)) return Fail("length is not a decimal without leading zeros");
  auto n = to_u64(*length);
  if (!n) return Fail("length out of range");
  st.version = std::string(*version);
  st.target = std::string(*target);
  st.sha256 = std::string(*sha);
  st.length = *n;
  if (lines.size() == 5) return Fail("no sig line");
  std::set<std::string_view> seen;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      const std::size_t sp = lines[i].find(' ', start);
      parts.push_back(lines[i].substr(start, sp == std::string_view::npos ? sp : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    // Splitting at every space makes a doubled space an empty extra part, so the count of three
    // also enforces single spaces.
    if (parts.size() != 3 || parts[0] != "sig") return Fail("a line after the statement is not a sig line");
    if (parts[1].size() != 16 || !lower_hex(parts[1])) return Fail("key id is not 16 lowercase hex");
    // Each key id may appear only once, so verify_release does not try a key id against a second
    // signature. The views in the set point into the statement text, which outlives it.
    if (!seen.insert(parts[1]).second) return Fail("duplicate key id");
    auto sig = common::base64_decode(parts[2]);
    if (!sig) return Fail("signature is not padded standard base64");
    if (sig->size() != crypto::mldsa87::kSignatureSize) return Fail("signature is not 4627 bytes");
    st.signatures.push_back({std::string(parts[1]), std::move(*sig)});
  }
  // Each of the five lines counts with its LF, so the sum is the exact length of the signed
  // prefix. The first line, for example, adds 26 + 1 = 27 bytes. The sig lines lie outside it, so
  // adding a signature leaves the signed bytes unchanged.
  for (std::size_t i = 0; i < 5; ++i) st.signed_length += lines[i].size() + 1;
  return st;
}

common::Result<TrustedReleaseKey> parse_release_public_key(std::string_view pem) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final LF adds no further line here, so the END marker is the last line with or without it.
  // An extra blank line after the marker does count and makes the PEM invalid.
  while (start < pem.size()) {
    std::size_t lf = pem.find('\n', start);
    std::string_view line = pem.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (lines.size() < 2) return Fail("not a PEM");
  if (lines.front() != kBegin || lines.back() != kEnd) return Fail("not a PUBLIC KEY PEM");
  std::string body;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) body += lines[i];
  auto der = common::base64_decode(body);
  if (!der) return Fail("PEM body is not base64");
  // The size is compared first, so the prefix comparison cannot read past a short buffer.
  if (der->size() != kSpkiSize || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der->begin()))
    return Fail("not an ML-DSA-87 SubjectPublicKeyInfo");
  const std::span<const uint8_t> raw(der->data() + kSpkiPrefix.size(), der->size() - kSpkiPrefix.size());
  auto key = crypto::mldsa87::VerifyingKey::decode(raw);
  if (!key) return Fail("not an ML-DSA-87 SubjectPublicKeyInfo");
  // The id is the first 16 hex digits of the SHA-256 of the raw key, without the prefix. Signing
  // tools must derive the key id of a sig line the same way, or no key will be found for it.
  return TrustedReleaseKey{sha256_hex(raw).substr(0, 16), std::move(*key)};
}

// The counterpart of parse_release_public_key, which accepts the result only for a raw key of 2592
// bytes. Such a key makes 2614 bytes with the prefix, or 3488 base64 characters: 54 lines of 64
// and one of 32.
std::string release_public_key_pem(std::span<const uint8_t> raw_public_key) {
  std::vector<uint8_t> der(kSpkiPrefix.begin(), kSpkiPrefix.end());
  der.insert(der.end(), raw_public_key.begin(), raw_public_key.end());
  const std::string b64 = common::base64_encode(der);
  std::string pem = std::string(kBegin) + "\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + std::string(kEnd) + "\n";
}

common::Status verify_release(const Verifier& verifier, std::string_view offered_version,
                              std::string_view target, std::span<const uint8_t> installer,
                              std::string_view statement) {
  auto verdict = [](std::string text) { return Fail("verify: " + std::move(text)); };
  std::vector<TrustedReleaseKey> keys;
  for (const auto& pem : verifier.trusted_pems) {
    auto key = parse_release_public_key(pem);
    // One unreadable key refuses the whole check, even if another key could have verified the
    // statement.
    if (!key) return verdict("embedded release key unusable: " + key.error().message);
    keys.push_back(std::move(*key));
  }
  // The build guarantees its own version parses.
  const auto build = parse_semver(verifier.build_version);
  if (!build) return verdict("malformed release statement: version is not semver");
  const std::string platform = std::string(target) + "-" + std::string(kArchitecture);
  if (keys.empty()) return verdict("this build trusts no release signing key");
  auto st = parse_statement(statement);
  if (!st) return verdict("malformed release statement: " + st.error().message);

  const auto* signed_bytes = reinterpret_cast<const uint8_t*>(statement.data());
  // Only the five statement lines are the message. The format line is also passed as the signature
  // context, so a signature made under another context does not verify here.
  const std::span<const uint8_t> message(signed_bytes, st->signed_length);
  const std::span<const uint8_t> context(reinterpret_cast<const uint8_t*>(kFormatLine.data()),
                                         kFormatLine.size());
  bool trusted = false;
  for (const auto& sig : st->signatures) {
    for (const auto& key : keys)
      if (key.key_id == sig.key_id && key.key.verify(message, context, sig.signature)) {
        trusted = true;
        break;
      }
    if (trusted) break;
  }
  if (!trusted) return verdict("release statement not signed by a trusted key");
  // Compared as text, so "1.2.3" and "1.2.3+a" are different versions here.
  if (st->version != offered_version) return verdict("release statement names another version");
  if (st->target != platform) return verdict("release statement names another platform");
  // Comparing the length first avoids hashing an installer that is already known not to match.
  if (st->length != installer.size()) return verdict("download length differs from the release statement");
  if (sha256_hex(installer) != st->sha256)
    return verdict("download digest differs from the release statement");
  const auto version = parse_semver(st->version);
  if (!version) return verdict("malformed release statement: version is not semver");
  // An equal or older version is refused even with a valid signature, so an old signed statement
  // cannot bring about a downgrade.
  if (!newer_release(*version, *build)) return verdict("release statement is not newer than this build");
  return {};
}

}  // namespace rovuvirod::desktop::release_signature
