// Release statements: the grammar's every refusal in its order, signatures
// by our signer and by an independent one, and the checks against the
// offered release and the downloaded installer.
#include "release_signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::desktop::release_signature {
namespace {

// The suffix after 26.12.5 reads as a semver pre-release, yet a plain 26.12.5 still has to be
// refused as not newer (see VersionRules). The windows in it has no bearing on the platform check,
// which uses the argument verify() passes.
constexpr std::string_view kBuild = "26.12.5-e03b20d-x86-64-pc-windows-msvc";

// Binary mode keeps the bytes exact, since digests and signatures cover them. A file that cannot
// be opened yields an empty string, so a wrong path shows up as a failed expectation further on.
std::string read(const std::string& name) {
  std::ifstream in(std::string(ROVUVIROD_RELEASE_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The span borrows the characters, so the string behind it has to outlive the call that receives
// it.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A signing key that is the same on every run because it grows from a fixed seed. The id is the
// first 16 hex digits of the SHA-256 of the raw public key, the same value
// parse_release_public_key derives from the PEM.
struct Signer {
  crypto::mldsa87::KeyPair pair;
  std::string id;
  explicit Signer(uint8_t seed_byte) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    pair = crypto::mldsa87::generate_from_seed(seed);
    id = sha256_hex(pair.public_key).substr(0, 16);
  }
  std::string pem() const { return release_public_key_pem(pair.public_key); }
  // The context is signed along with the message, so a test can pass another one to get a
  // signature that must not count. The fixed rnd makes signing repeatable: the same message and
  // context give the same text.
  std::string sign(std::string_view message, std::string_view context = kFormatLine) const {
    std::array<uint8_t, 32> rnd{};
    auto sig = crypto::mldsa87::sign(std::span<const uint8_t>(pair.secret_key.data(), pair.secret_key.size()),
                                     bytes(message), bytes(context), rnd);
    return common::base64_encode(sig.value());
  }
  // Signs exactly the bytes in head, including the LF that ends its last line.
  std::string line(std::string_view head) const { return "sig " + id + " " + sign(head) + "\n"; }
};

// Built on first use and then shared by the tests, so the key pair is generated once per run.
const Signer& trusted() {
  static const Signer s(1);
  return s;
}
// Another seed gives another key and id. verifier() does not list this key unless a test adds it.
const Signer& stranger() {
  static const Signer s(2);
  return s;
}

// 14 bytes with the LF, so head() states "length 14" by default.
const std::string kInstaller = "the installer\n";

// Builds the five signed lines, each ending in LF. Digest and length both come from the installer
// argument, so they agree with each other and a test has to break them on purpose.
std::string head(std::string_view version = "26.12.6", std::string_view target = "linux-x86_64",
                 std::string_view installer = kInstaller) {
  return "rovuvirod-desktop-update/1\nversion " + std::string(version) + "\ntarget " + std::string(target) +
         "\nsha256 " + sha256_hex(installer) + "\nlength " + std::to_string(installer.size()) + "\n";
}

// Keys are handed over as PEM text, so an unusable one is reported by verify_release and not here.
Verifier verifier(std::vector<std::string> pems = {trusted().pem()}) {
  return Verifier{std::move(pems), std::string(kBuild)};
}

// Reduces the outcome to one string so that tests compare exact messages. The version is the
// offered release, given separately from the one in the statement, and the platform is fixed to
// linux. The default verifier is a temporary that lives until the full expression with the call
// ends.
std::string verify(std::string_view statement, std::string_view version = "26.12.6",
                   std::string_view installer = kInstaller, const Verifier& v = verifier()) {
  auto r = verify_release(v, version, "linux", bytes(installer), statement);
  return r ? "ok" : r.error().message;
}

TEST(ReleaseStatement, SignedByAnIndependentSignerVerifies) {
  const Verifier v{{read("noble_key.pem")}, std::string(kBuild)};
  const std::string statement = read("noble_statement.txt");
  const std::string installer = read("installer.bin");
  EXPECT_EQ(verify(statement, "26.12.6", installer, v), "ok");
  EXPECT_EQ(verify(statement, "26.12.7", installer, v), "verify: release statement names another version");
  std::string altered = installer;
  // Flipping one bit keeps the length, so the digest comparison is what has to catch it.
  altered[0] ^= 1;
  EXPECT_EQ(verify(statement, "26.12.6", altered, v),
            "verify: download digest differs from the release statement");
  // Dropping a byte changes length and digest alike; the expected message shows that the length is
  // compared first.
  EXPECT_EQ(verify(statement, "26.12.6", installer.substr(1), v),
            "verify: download length differs from the release statement");
  // Calls verify_release directly because the helper always asks for linux.
  EXPECT_EQ(verify_release(v, "26.12.6", "windows", bytes(installer), statement).error().message,
            "verify: release statement names another platform");
}

TEST(ReleaseStatement, MalformedStatementsInTheOrderOfTheChecks) {
  const std::string h = head();
  // Signed over the unedited head. Edited cases reuse it, so their signature no longer fits, and
  // getting a grammar message proves that the grammar is checked before the signature.
  const std::string sig = trusted().line(h);
  const std::string sig_b64 = trusted().sign(h);
  // Replaces one of the five lines, counted from 0, so index 1 is the version. getline strips each
  // LF and the loop puts it back.
  auto with_line = [&](int index, std::string replacement) {
    std::vector<std::string> lines;
    std::stringstream in(h);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    lines[index] = std::move(replacement);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out + sig;
  };
  // This is 65535 bytes long: one more LF makes exactly 65536, while "xx" makes 65537. The latter
  // also lacks a final LF, so its message shows that size is checked first.
  const std::string padded = h + sig + std::string(65536 - h.size() - sig.size() - 1, 'x');
  // Offset 26 is the LF after the 26 characters of the first line. 18446744073709551616 is 2^64,
  // one past the largest 64-bit length. A 4627-byte signature encodes with "==" at the end, so
  // cutting two characters removes just the padding, whereas 4626 bytes encode properly and fail
  // on size alone.
  const std::pair<std::string, std::string> cases[] = {
      {padded + "\n",
       "a line after the statement is not a sig line"},  // exactly 64 KiB passes the size check
      {padded + "xx", "larger than 64 KiB"},
      {"", "last line not LF-terminated"},
      {h + sig.substr(0, sig.size() - 1), "last line not LF-terminated"},
      {std::string(h).replace(26, 1, "\r\n") + sig, "a byte other than printable ASCII or LF"},
      {with_line(1, "version\t26.12.6"), "a byte other than printable ASCII or LF"},
      {"rovuvirod-desktop-update/1\nversion 1\n", "fewer than five statement lines"},
      {with_line(0, "rovuvirod-desktop-update/2"), "first line is not rovuvirod-desktop-update/1"},
      {with_line(1, "version  26.12.6"), "second line is not version"},
      {with_line(1, "versions 26.12.6"), "second line is not version"},
      {with_line(1, "version"), "second line is not version"},
      {with_line(2, "target a b"), "third line is not target"},
      {with_line(3, "sha 00"), "fourth line is not sha256"},
      {with_line(3, "sha256 " + std::string(63, 'a')), "sha256 is not 64 lowercase hex"},
      {with_line(3, "sha256 " + std::string(63, 'a') + "A"), "sha256 is not 64 lowercase hex"},
      {with_line(4, "size 14"), "fifth line is not length"},
      {with_line(4, "length 0"), "length is not a decimal without leading zeros"},
      {with_line(4, "length 014"), "length is not a decimal without leading zeros"},
      {with_line(4, "length 1x"), "length is not a decimal without leading zeros"},
      {with_line(4, "length 18446744073709551616"), "length out of range"},
      {h, "no sig line"},
      {h + sig + "\n", "a line after the statement is not a sig line"},
      {h + "sig " + trusted().id + "  " + sig_b64 + "\n", "a line after the statement is not a sig line"},
      {h + "sig " + std::string(15, 'a') + "A " + sig_b64 + "\n", "key id is not 16 lowercase hex"},
      {h + sig + sig, "duplicate key id"},
      {h + "sig " + trusted().id + " " + sig_b64.substr(0, sig_b64.size() - 2) + "\n",
       "signature is not padded standard base64"},
      {h + "sig " + trusted().id + " " + common::base64_encode(std::vector<uint8_t>(4626, 1)) + "\n",
       "signature is not 4627 bytes"},
  };
  for (const auto& [statement, reason] : cases) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(verify(statement), "verify: malformed release statement: " + reason);
  }
  // 2^64 - 1 is a length; the statement then fails later, on the signature.
  EXPECT_EQ(verify(with_line(4, "length 18446744073709551615")),
            "verify: release statement not signed by a trusted key");
}

// The statements here are well formed, so the refusals come from the signature alone and share one
// message.
TEST(ReleaseStatement, OnlyATrustedSignatureOverTheFiveLinesWithTheContextCounts) {
  const std::string h = head();
  const std::string untrusted = "verify: release statement not signed by a trusted key";
  EXPECT_EQ(verify(h + trusted().line(h)), "ok");
  EXPECT_EQ(verify(h + stranger().line(h)), untrusted);
  EXPECT_EQ(verify(h + "sig " + trusted().id + " " + trusted().sign(h, "") + "\n"), untrusted);
  // The signature here leaves out the LF after the fifth line, which shows that this LF belongs to
  // the signed bytes.
  EXPECT_EQ(verify(h + "sig " + trusted().id + " " + trusted().sign(h.substr(0, h.size() - 1)) + "\n"),
            untrusted);
  // A signature of another key under the trusted key's id.
  EXPECT_EQ(verify(h + "sig " + trusted().id + " " + stranger().sign(h) + "\n"), untrusted);
  // An unknown key or an undecodable signature first, then a good one.
  const std::string junk = common::base64_encode(std::vector<uint8_t>(4627, 0xff));
  EXPECT_EQ(verify(h + stranger().line(h) + trusted().line(h)), "ok");
  // The junk has the full 4627 bytes, so it passes the grammar and is passed over only as a
  // signature that does not count.
  EXPECT_EQ(verify(h + "sig " + std::string(16, '0') + " " + junk + "\n" + trusted().line(h)), "ok");
}

TEST(ReleaseStatement, VersionRules) {
  // Signs whatever version it is given, so a refusal below comes from the version rules and not
  // from the signature.
  auto signed_for = [](std::string_view version) {
    const std::string h = head(version);
    return h + trusted().line(h);
  };
  EXPECT_EQ(verify(signed_for("26.12.5"), "26.12.5"),
            "verify: release statement is not newer than this build");
  // A pre-release of the build's own 26.12.5 is no update either.
  EXPECT_EQ(verify(signed_for("26.12.5-rc.1"), "26.12.5-rc.1"),
            "verify: release statement is not newer than this build");
  // The higher patch number is enough; being a pre-release does not stop an update.
  EXPECT_EQ(verify(signed_for("26.12.6-rc.1"), "26.12.6-rc.1"), "ok");
  // The offered version is "26.12" too, so the name comparison passes and the missing third number
  // is what fails.
  EXPECT_EQ(verify(signed_for("26.12"), "26.12"),
            "verify: malformed release statement: version is not semver");
  // The semver check comes after the digest check.
  EXPECT_EQ(verify(signed_for("26.12"), "26.12", "other"),
            "verify: download length differs from the release statement");
  // The target's architecture is free to vary in this check: linux-x86_64 passes for platform
  // linux, and this one fails on its windows part.
  const std::string windows = head("26.12.6", "windows-aarch64");
  EXPECT_EQ(verify(windows + trusted().line(windows)), "verify: release statement names another platform");
}

TEST(ReleaseStatement, SemanticVersions) {
  // Leading zeros are refused in the core numbers and in numeric pre-release parts, but build
  // metadata such as 007 may have them. Empty parts are refused, and so is a number that does not
  // fit in 64 bits.
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3", true},
      {"1.2.3-rc.1+build.007", true},
      {"01.2.3", false},
      {"1.2", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"18446744073709551616.0.0", false},
      {"1.2.3-x-y", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
  // The candidate comes first and the running version second.
  EXPECT_TRUE(newer_release(*parse_semver("1.2.3-rc.1"), *parse_semver("1.2.2")));
  // Versions with equal core numbers are not newer in either direction, unlike full semver
  // precedence, which puts 1.2.3 above 1.2.3-beta.
  EXPECT_FALSE(newer_release(*parse_semver("1.2.3"), *parse_semver("1.2.3-beta")));
  EXPECT_FALSE(newer_release(*parse_semver("1.2.3-beta"), *parse_semver("1.2.3")));
}

TEST(ReleaseKey, TheBuiltInKeyListIsCheckedFirst) {
  const std::string pem = trusted().pem();
  const std::string statement = "";  // would be malformed: the key errors come first
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a PEM"},
      {"-----BEGIN PUBLIC KEY-----\n", "not a PEM"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "not a PUBLIC KEY PEM"},
      {"-----BEGIN PUBLIC KEY-----\nAA*A\n-----END PUBLIC KEY-----\n", "PEM body is not base64"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "not an ML-DSA-87 SubjectPublicKeyInfo"},
  };
  for (const auto& [text, reason] : cases) {
    // A usable key stands before the bad one, so a single unusable entry refuses the whole list.
    // "AAAA" is valid base64 for three bytes, which gets past decoding and fails as a key.
    EXPECT_EQ(verify(statement, "26.12.6", kInstaller, verifier({pem, text})),
              "verify: embedded release key unusable: " + reason);
  }
  EXPECT_EQ(verify(statement, "26.12.6", kInstaller, verifier({})),
            "verify: this build trusts no release signing key");
  // CR LF line ends and a missing final LF are read as the same PEM.
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Cuts the final CR LF, two characters after the expansion above.
  crlf.resize(crlf.size() - 2);
  auto key = parse_release_public_key(crlf);
  ASSERT_TRUE(key) << key.error().message;
  // Equal ids mean that the parser recovered the same public key bytes that Signer hashed.
  EXPECT_EQ(key->key_id, trusted().id);
  // The built-in key is a well-formed one.
  EXPECT_TRUE(parse_release_public_key(read("../../../config/release_key.pem")));
}

}  // namespace
}  // namespace rovuvirod::desktop::release_signature
