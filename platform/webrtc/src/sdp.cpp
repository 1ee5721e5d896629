#include "sdp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace rovuvirod::platform::webrtc::sdp {

using common::ErrorKind;
using common::fail;
using common::Result;

namespace {

template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Fingerprint> parse_fingerprint(std::string_view value) {
  auto parts = split_spaces(value);
  if (parts.size() != 2) return fail(ErrorKind::invalid_argument, "fingerprint is not \"<hash> <digest>\"");
  Fingerprint f{lower(parts[0]), {}};
  std::string_view d = parts[1];
  // Pairs of hex digits joined by colons.
  if (d.size() % 3 != 2) return fail(ErrorKind::invalid_argument, "fingerprint digest is malformed");
  for (size_t i = 0; i < d.size(); i += 3) {
    int hi = hex_value(d[i]), lo = hex_value(d[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < d.size() && d[i + 2] != ':'))
      return fail(ErrorKind::invalid_argument, "fingerprint digest is malformed");
    f.digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (auto n = digest_size(f.algorithm); n && *n != f.digest.size())
    return fail(ErrorKind::invalid_argument, "fingerprint digest has the wrong length for its hash");
  return f;
}

Setup parse_setup(std::string_view v) {
  if (v == "actpass") return Setup::actpass;
  if (v == "active") return Setup::active;
  if (v == "passive") return Setup::passive;
  if (v == "holdconn") return Setup::holdconn;
  return Setup::none;
}

// Applies a transport-level attribute; false when `name` is not one.
Result<bool> transport_attribute(Transport& t, std::string_view name, std::string_view value) {
  if (name == "ice-ufrag") {
    t.ice_ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    t.ice_password = std::string(value);
  } else if (name == "fingerprint") {
    if (t.fingerprints.size() == kMaxFingerprints)
      return fail(ErrorKind::invalid_argument, "too many fingerprints");
    t.fingerprints.push_back(ROVU_TRY(parse_fingerprint(value)));
  } else if (name == "setup") {
    t.setup = parse_setup(value);
    if (t.setup == Setup::none) return fail(ErrorKind::invalid_argument, "unknown setup role");
  } else {
    return false;
  }
  return true;
}

Result<MediaSection> parse_media_line(std::string_view value) {
  auto parts = split_spaces(value);
  if (parts.size() < 4) return fail(ErrorKind::invalid_argument, "m= needs media, port, proto and formats");
  MediaSection m;
  m.media = std::string(parts[0]);
  if (!parse_number(parts[1], m.port)) return fail(ErrorKind::invalid_argument, "m= port is not a port");
  m.proto = std::string(parts[2]);
  for (size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
  return m;
}

bool ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

}  // namespace

std::optional<size_t> digest_size(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-224") return 28;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return std::nullopt;
}

std::string format_fingerprint(const Fingerprint& f) {
  std::string out = f.algorithm + " ";
  for (size_t i = 0; i < f.digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", f.digest[i]);
  }
  return out;
}

Result<SessionDescription> parse(std::string_view text) {
  if (text.size() > kMaxOfferBytes) return fail(ErrorKind::invalid_argument, "longer than 65536 bytes");
  SessionDescription sd;
  size_t line_no = 0;
  size_t at = 0;
  auto error = [&](std::string_view why) {
    return fail(ErrorKind::invalid_argument, fmt::format("line {}: {}", line_no, why));
  };
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    if (line_no > kMaxLines) return error("too many lines");
    if (line.size() > kMaxLineBytes) return error("line too long");
    if (line.empty()) {
      // Only a final line break may leave an empty line behind.
      if (at < text.size()) return error("empty line");
      continue;
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return error("not a <type>=<value> line");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (line_no == 1) {
      if (type != 'v' || value != "0") return error("the first line must be v=0");
      continue;
    }
    if (type == 'm') {
      if (sd.media.size() == kMaxMediaSections) return error("too many media sections");
      auto m = parse_media_line(value);
      if (!m) return error(m.error().message);
      sd.media.push_back(std::move(*m));
      continue;
    }
    if (type != 'a') continue;
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view avalue = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (sd.media.empty()) {
      if (name == "ice-lite") {
        sd.ice_lite = true;
        continue;
      }
      auto r = transport_attribute(sd.transport, name, avalue);
      if (!r) return error(r.error().message);
      continue;
    }
    MediaSection& m = sd.media.back();
    auto r = transport_attribute(m.transport, name, avalue);
    if (!r) return error(r.error().message);
    if (*r) continue;
    if (name == "mid") {
      m.mid = std::string(avalue);
    } else if (name == "sctp-port") {
      uint16_t port = 0;
      if (!parse_number(avalue, port) || port == 0) return error("sctp-port is not a port");
      m.sctp_port = port;
    } else if (name == "max-message-size") {
      uint64_t size = 0;
      if (!parse_number(avalue, size)) return error("max-message-size is not a number");
      m.max_message_size = size;
    }
  }
  if (line_no == 0) return fail(ErrorKind::invalid_argument, "empty description");
  return sd;
}

Result<DataChannelOffer> select_data_channel(const SessionDescription& offer) {
  auto refuse = [](std::string why) { return fail(ErrorKind::unsupported, std::move(why)); };
  if (offer.ice_lite) return refuse("both sides would be ICE-lite");
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& m = offer.media[i];
    bool datachannel = std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
    if (m.media != "application" || m.proto != "UDP/DTLS/SCTP" || !datachannel || m.port == 0) continue;
    DataChannelOffer d;
    d.index = i;
    d.mid = m.mid;
    auto pick = [&](const std::string& media, const std::string& session) {
      return media.empty() ? session : media;
    };
    d.ice_ufrag = pick(m.transport.ice_ufrag, offer.transport.ice_ufrag);
    d.ice_password = pick(m.transport.ice_password, offer.transport.ice_password);
    if (d.ice_ufrag.size() < 4 || d.ice_ufrag.size() > 256 || !ice_chars(d.ice_ufrag))
      return refuse("no valid ice-ufrag");
    if (d.ice_password.size() < 22 || d.ice_password.size() > 256 || !ice_chars(d.ice_password))
      return refuse("no valid ice-pwd");
    Setup setup = m.transport.setup != Setup::none ? m.transport.setup : offer.transport.setup;
    if (setup == Setup::passive) return refuse("the offer asks this side to be the DTLS client");
    if (setup == Setup::holdconn) return refuse("the offer holds the connection");
    const auto& fps =
        m.transport.fingerprints.empty() ? offer.transport.fingerprints : m.transport.fingerprints;
    for (const auto& f : fps)
      if (digest_size(f.algorithm)) d.fingerprints.push_back(f);
    if (d.fingerprints.empty()) return refuse("no fingerprint with a hash this side computes");
    if (m.sctp_port) d.sctp_port = *m.sctp_port;
    if (m.max_message_size) d.max_message_size = *m.max_message_size;
    return d;
  }
  return refuse("no data channel section (application UDP/DTLS/SCTP webrtc-datachannel)");
}

std::string build_answer(const SessionDescription& offer, const DataChannelOffer& chosen,
                         const AnswerParams& p) {
  ROVU_CHECK(!p.candidates.empty(), "an answer needs a candidate");
  std::string out;
  out += "v=0\r\n";
  out += fmt::format("o=- {} 1 IN IP4 127.0.0.1\r\n", p.session_id);
  out += "s=-\r\nt=0 0\r\n";
  if (!chosen.mid.empty()) out += fmt::format("a=group:BUNDLE {}\r\n", chosen.mid);
  out += "a=ice-lite\r\n";
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& m = offer.media[i];
    if (i != chosen.index) {
      std::string formats;
      for (const auto& f : m.formats) formats += " " + f;
      out += fmt::format("m={} 0 {}{}\r\nc=IN IP4 0.0.0.0\r\n", m.media, m.proto, formats);
      if (!m.mid.empty()) out += fmt::format("a=mid:{}\r\n", m.mid);
      continue;
    }
    const SocketAddr& first = p.candidates.front();
    bool v6 = first.family == SocketAddr::Family::v6;
    out += fmt::format("m=application {} UDP/DTLS/SCTP webrtc-datachannel\r\n", first.port);
    out += fmt::format("c=IN {} {}\r\n", v6 ? "IP6" : "IP4", first.ip_text());
    if (!chosen.mid.empty()) out += fmt::format("a=mid:{}\r\n", chosen.mid);
    out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", p.ice_ufrag, p.ice_password);
    out += fmt::format("a=fingerprint:{}\r\n", format_fingerprint(p.fingerprint));
    out += "a=setup:passive\r\n";
    out += fmt::format("a=sctp-port:{}\r\na=max-message-size:{}\r\n", p.sctp_port, p.max_message_size);
    for (size_t c = 0; c < p.candidates.size(); ++c) {
      // Host type preference 126; earlier candidates preferred; component 1.
      uint32_t priority = (126u << 24) | (static_cast<uint32_t>(65535 - c) << 8) | 255u;
      out += fmt::format("a=candidate:{} 1 udp {} {} {} typ host\r\n", c + 1, priority,
                         p.candidates[c].ip_text(), p.candidates[c].port);
    }
    out += "a=end-of-candidates\r\n";
  }
  return out;
}

}  // namespace rovuvirod::platform::webrtc::sdp
