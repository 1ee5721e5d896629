// The release statement: a short signed text that names a release's version,
// platform, installer digest and length. An installer is staged or run only
// after its statement verifies (ML-DSA-87, pure, with the statement's first
// line as the context) under a release key built into the program, and the
// installer matches it.
//
// The statement is outside input, checked as hostile: size capped before
// anything else, a fixed line grammar, and the expensive work (signatures,
// then the installer's digest) only after everything cheaper agreed. No
// state; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/crypto/mldsa.h"

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::release_signature {

inline constexpr std::string_view kFormatLine = "rovuvirod-desktop-update/1";
inline constexpr std::size_t kMaxStatementBytes = 65536;
inline constexpr std::string_view kArchitecture = "x86_64";

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without "-"
  std::string build;  // without "+"
};
// Semantic Versioning 2.0.0, numbers within 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);
// Whether the release numbers (major, minor, patch) of `a` exceed those of `b`.
bool newer_release(const SemVer& a, const SemVer& b);

struct StatementSignature {
  std::string key_id;  // 16 lowercase hex digits
  std::vector<uint8_t> signature;
};

struct ReleaseStatement {
  std::string version;
  std::string target;
  std::string sha256;
  uint64_t length = 0;
  std::size_t signed_length = 0;  // bytes of the five statement lines
  std::vector<StatementSignature> signatures;
};

// The grammar alone; the error is the reason ("larger than 64 KiB", ...).
common::Result<ReleaseStatement> parse_statement(std::string_view statement);

struct TrustedReleaseKey {
  std::string key_id;
  crypto::mldsa87::VerifyingKey key;
};
// A PEM "PUBLIC KEY" holding an ML-DSA-87 SubjectPublicKeyInfo; the error
// is one of "not a PEM", "not a PUBLIC KEY PEM", "PEM body is not base64",
// "not an ML-DSA-87 SubjectPublicKeyInfo".
common::Result<TrustedReleaseKey> parse_release_public_key(std::string_view pem);

// The PEM of a raw ML-DSA-87 public key (for the tools that sign statements).
std::string release_public_key_pem(std::span<const uint8_t> raw_public_key);

std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

struct Verifier {
  std::vector<std::string> trusted_pems;  // parsed afresh on every check
  std::string build_version;              // this build's version text (a semantic version)
};

// The checks in order; the error is "verify: " and the verdict. `target` is
// the operating-system name the update check ran under; the platform name
// is target + "-" + kArchitecture.
common::Status verify_release(const Verifier& verifier, std::string_view offered_version,
                              std::string_view target, std::span<const uint8_t> installer,
                              std::string_view statement);

}  // namespace rovuvirod::desktop::release_signature
