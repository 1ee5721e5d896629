/*
 * Assembles the base content security policy from the build's host names, then adapts it to a page
 * being served. One pass over the page swaps each placeholder for a drawn number; a second pass
 * rewrites the policy and lists those same numbers under style-src. Body and policy of one
 * PolicedPage therefore belong together: another call's policy names different numbers.
 */
#include "content_policy.h"

#include <sys/random.h>
#include <algorithm>
#include <cerrno>

#include <vector>
#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {
namespace {

// The views point into the text behind s, which must outlive them. Runs of blanks count as one
// break, so " a  b " gives "a" and "b", and blank text gives nothing.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string content_policy(const BuildSettings& s) {
  const std::string own = "'self' blob: file: rovuvirod: https://rovuvirod-media.localhost";
  return "default-src 'self' ipc: https://ipc.localhost"
         "; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'"
         "; worker-src 'self' blob:"
         "; style-src 'self' 'unsafe-inline'"
         "; font-src 'self' data:"
         "; img-src 'self' data: blob: file: rovuvirod: https://rovuvirod-media.localhost https://" +
         s.media_host + " https://" + s.media_dev_host + "; media-src " + own +
         "; connect-src 'self' blob: data: ipc: https://ipc.localhost file: rovuvirod: "
         "https://rovuvirod-media.localhost https://" +
         s.identity_api_host + " https://" + s.analytics_ingest_host + " https://" + s.analytics_asset_host +
         " https://localhost:* wss://localhost:* https://" + s.analytics_host +
         "; frame-ancestors 'none'; object-src 'none'; base-uri 'self'";
}

NonceSource system_nonce_source() {
  // The system's cryptographic generator: nonces must not be guessable from
  // earlier ones.
  return [] {
    uint64_t v = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on filling v from where it stopped.
    for (std::size_t got = 0; got < sizeof v;) {
      ssize_t n = ::getrandom(reinterpret_cast<char*>(&v) + got, sizeof v - got, 0);
      if (n > 0)
        got += std::size_t(n);
      else if (errno != EINTR)
        common::fatal("getrandom failed", __FILE__, __LINE__);
    }
    return v;
  };
}

PolicedPage policy_for_page(std::string_view page, std::string_view policy,
                            std::span<const std::string> fixed_directives,
                            std::span<const std::string> style_hashes, const NonceSource& nonce) {
  PolicedPage out;
  std::vector<uint64_t> nonces;
  // Copies the text before each hit, then the number: "A", placeholder, "B" with a draw of 7
  // becomes "A7B". Without a hit the page is copied whole and nothing is drawn.
  for (std::size_t at = 0;;) {
    std::size_t hit = page.find(kStyleNoncePlaceholder, at);
    out.body.append(page.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    nonces.push_back(nonce());
    out.body += std::to_string(nonces.back());
    at = hit + kStyleNoncePlaceholder.size();
  }
  const bool style_fixed =
      std::find(fixed_directives.begin(), fixed_directives.end(), "style-src") != fixed_directives.end();
  std::size_t start = 0;
  // With <=, a policy ending in ';' gets one more round on an empty directive, which yields no
  // words and is dropped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view directive =
        policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto w = words(directive);
    if (!w.empty()) {
      std::vector<std::string> sources(w.begin() + 1, w.end());
      // Browsers ignore 'unsafe-inline' in a directive that carries a nonce or hash, so a page
      // with neither keeps its style-src untouched.
      if (w[0] == "style-src" && !style_fixed && (!nonces.empty() || !style_hashes.empty())) {
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
        for (uint64_t n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");
        sources.insert(sources.end(), style_hashes.begin(), style_hashes.end());
      }
      if (!out.policy.empty()) out.policy += "; ";
      out.policy += w[0];
      for (const std::string& s : sources) out.policy += " " + s;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace rovuvirod::desktop
