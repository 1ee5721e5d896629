// The media scheme's answers: ranges, validators, content types,
// cross-origin headers, errors, and the file itself as a stream.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "http_client.h"
#include "protocol.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::protocol {
namespace {

namespace file = platform::file;
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::protocol";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An unsigned 64-bit decimal with one optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars does not accept a "+", so one is dropped by hand. A second one, as in "++5", still
  // fails, and so does "-5", because the type is unsigned.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping early counts as failure too, so "12a" is refused just like a number past 64 bits.
  if (e != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A response whose headers all can be sent; otherwise an error response
// naming the header (an answer that cannot be formed is never an empty 200).
SchemeResponse checked(SchemeResponse response, const std::optional<std::string>& origin) {
  for (const auto& [name, value] : response.headers)
    if (!http::valid_header_value(value)) {
      // Built from scratch, so nothing of the rejected answer, neither its headers nor its stream,
      // is carried over. The CORS headers are added again so that a page on another origin can
      // read the error text, which names the header but does not repeat its value.
      SchemeResponse failed;
      failed.status = 500;
      failed.headers.emplace_back("Cache-Control", "no-store");
      append_cors_headers(failed, origin);
      failed.body = fmt::format("the response header {} could not be formed", name);
      return failed;
    }
  return response;
}

// The body of a file answer: bytes [offset, end) of the open file, read as
// they are taken.
class FileBody final : public platform::shell::BodyStream {
 public:
  FileBody(file::File f, uint64_t offset, uint64_t end) : file_(std::move(f)), offset_(offset), end_(end) {}
  // Returns 0 only at the end of the range or for an empty buffer. A file that runs out before
  // end_ is an error instead, because the headers have already promised a Content-Length.
  common::Result<std::size_t> read(std::span<char> out) override {
    if (offset_ >= end_ || out.empty()) return std::size_t{0};
    // The minimum is taken in 64 bits and never exceeds out.size(), so the cast cannot cut it. It
    // also keeps the last read from running past the range into the rest of the file.
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(out.size(), end_ - offset_));
    auto n = file_.read_at(offset_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), want));
    if (!n) return common::fail(n.error().kind(), "read range failed");
    // The file got shorter than its answer says: the load ends early.
    if (*n == 0) return common::fail(common::ErrorKind::io, "read range failed");
    // Advances by what was really read, so after a short read the next call goes on at the right
    // byte.
    offset_ += *n;
    return *n;
  }

 private:
  file::File file_;
  uint64_t offset_;
  uint64_t end_;
};

// The file time of a Unix time: 100-nanosecond units since 1601.
uint64_t file_time(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kEpochDifference = 11644473600;
  const int64_t since_1601 = seconds + kEpochDifference;
  // Unix time 0 with 250 ns gives 116444736000000002. A time before 1601 becomes 0, since the
  // unsigned cast would otherwise turn it into a huge value.
  return since_1601 < 0 ? 0 : static_cast<uint64_t>(since_1601) * 10000000u + nanoseconds / 100;
}

}  // namespace

// Picks the bytes to send for a Range header. With a size of 1000, "bytes=200-299" gives 200 to
// 299, "bytes=200-" gives 200 to 999 and "bytes=-100" gives 900 to 999. A header that is missing,
// malformed or lists several ranges counts as no range, so the whole file is sent. In a range
// result, last is inclusive and below size.
RangeDecision decide_range(std::optional<std::string_view> header, uint64_t size) {
  const RangeDecision whole{RangeDecision::Kind::whole, {}};
  const RangeDecision unsatisfiable{RangeDecision::Kind::unsatisfiable, {}};
  if (!header || header->size() < 6 || !header->starts_with("bytes=")) return whole;
  const std::string_view spec = header->substr(6);
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first = trim(spec.substr(0, dash));
  const std::string_view second = trim(spec.substr(dash + 1));
  if (!first.empty()) {
    if (first == "+" || first == "-") return whole;
    const auto start = parse_u64(first);
    if (!start) return whole;
    // Tested before the end is looked at, so "bytes=2000-5" of 1000 bytes is unsatisfiable, not
    // malformed. It also protects the size - 1 below: for an empty file every start is refused
    // here.
    if (*start >= size) return unsatisfiable;
    uint64_t last = size - 1;
    if (!second.empty()) {
      const auto end = parse_u64(second);
      if (!end || *end < *start) return whole;
      // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes gives 900 to
      // 999.
      last = std::min(*end, size - 1);
    }
    return RangeDecision{RangeDecision::Kind::range, {*start, last}};
  }
  if (second.empty() || second == "+" || second == "-") return whole;
  const auto n = parse_u64(second);
  if (!n) return whole;
  if (size == 0 || *n == 0) return unsatisfiable;
  // A suffix longer than the file starts at 0, so "bytes=-5000" of 1000 bytes gives 0 to 999,
  // still as a range. The test above has ruled out size 0, for which size - 1 would wrap.
  return RangeDecision{RangeDecision::Kind::range, {*n <= size ? size - *n : 0, size - 1}};
}

// Goes through the comma-separated list until one item matches. A "W/" prefix is ignored, which is
// the weak comparison If-None-Match calls for, so W/"x" matches "x". The etag passed in must carry
// its quotes and must not contain a comma.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  for (;;) {
    const auto comma = if_none_match.find(',');
    std::string_view item = if_none_match.substr(0, comma);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) return false;
    if_none_match.remove_prefix(comma + 1);
  }
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTypes[] = {
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},       {"png", "image/png"},
      {"gif", "image/gif"},           {"webp", "image/webp"},       {"avif", "image/avif"},
      {"heic", "image/heic"},         {"heif", "image/heic"},       {"pdf", "application/pdf"},
      {"json", "application/json"},   {"vtt", "text/vtt"},          {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/mp2t"},           {"mp4", "video/mp4"},         {"m4v", "video/x-m4v"},
      {"mov", "video/quicktime"},     {"mkv", "video/x-matroska"},  {"webm", "video/webm"},
      {"avi", "video/x-msvideo"},     {"mxf", "application/mxf"},   {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},          {"m4a", "audio/mp4"},         {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},           {"opus", "audio/opus"},       {"flac", "audio/flac"},
      {"aiff", "audio/aiff"},         {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
      {"usdz", "model/vnd.usdz+zip"},
  };
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The last dot of the whole path counts, even one in a directory name: "a.b/file" gives the
  // extension "b/file", which matches no entry and falls back to the generic type.
  std::string extension(path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  for (const Entry& e : kTypes)
    if (e.extension == extension) return e.type;
  return "application/octet-stream";
}

// The origin is echoed rather than answered with "*", because browsers refuse the wildcard for
// requests with credentials. A response header outside the basic safelisted ones must be in the
// expose list before a page's script can read it.
void append_cors_headers(SchemeResponse& r, const std::optional<std::string>& origin) {
  if (!origin) return;
  r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  r.headers.emplace_back("Vary", "Origin");
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  r.headers.emplace_back("Access-Control-Allow-Headers",
                         "Range, Content-Type, Cookie, Authorization, X-Rovuvirod-Load");
  r.headers.emplace_back("Access-Control-Expose-Headers",
                         "Accept-Ranges, Content-Length, Content-Range, X-Rovuvirod-Reason");
}

SchemeResponse error_response(uint16_t status, std::string_view message,
                              const std::optional<std::string>& origin,
                              const std::optional<std::string>& reason_code) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Cache-Control", "no-store");
  if (reason_code) r.headers.emplace_back("x-rovuvirod-reason", *reason_code);
  append_cors_headers(r, origin);
  r.body = std::string(message);
  return checked(std::move(r), origin);
}

SchemeResponse preflight_response(const std::optional<std::string>& origin) {
  SchemeResponse r;
  r.status = 204;
  append_cors_headers(r, origin);
  return checked(std::move(r), origin);
}

// Turns an opened file into a response in a fixed order: open error (503), metadata error (500),
// unchanged (304), bad range (416), then the full or partial body. Size, validator and body all
// come from the one open handle, so they describe the same file even if the path is replaced
// meanwhile.
SchemeResponse serve_file(const ServeRequest& request, common::Result<file::File> opened) {
  const std::string shown = request.path.string();
  auto answer = [&](SchemeResponse r) {
    if (r.status >= 400 && r.status <= 599)
      ROVU_LOG_WARN(kTarget, fmt::format("[rovuvirod] serve_file error for {}: status={}", shown, r.status));
    return checked(std::move(r), request.origin);
  };
  if (!opened)
    return answer(
        error_response(503, fmt::format("open {}: {}", shown, opened.error().message), request.origin, {}));
  file::File f = std::move(*opened);
  auto info = f.info();
  if (!info)
    return answer(error_response(500, fmt::format("metadata: {}", info.error().text()), request.origin, {}));
  const uint64_t size = info->size;

  std::string cache_control;
  std::optional<std::string> etag;
  // Only an answer without a cache policy from the caller gets an ETag, so the 304 below can
  // happen only in that case.
  if (!request.cache_control) {
    // The file's identity from the open handle: volume, index, last write, size.
    etag = fmt::format("\"{}-{}-{}-{}\"", info->volume, info->index,
                       file_time(info->modified_seconds, info->modified_nanoseconds), size);
    cache_control = std::string(kNoCache);
  } else {
    cache_control = *request.cache_control;
  }
  SchemeResponse r;
  r.headers.emplace_back("accept-ranges", "bytes");
  r.headers.emplace_back("Cache-Control", cache_control);
  if (etag) r.headers.emplace_back("ETag", *etag);

  // Comes before the range is decided, so a matching validator gives a 304 without a body even
  // when a Range was sent.
  if (etag && request.if_none_match && etag_matches(*request.if_none_match, *etag)) {
    r.status = 304;
    append_cors_headers(r, request.origin);
    return answer(std::move(r));
  }
  const std::string_view type = content_type_for(shown);
  const RangeDecision decision = decide_range(request.range, size);
  if (decision.kind == RangeDecision::Kind::unsatisfiable) {
    SchemeResponse refused = error_response(416, "", request.origin, {});
    refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return answer(std::move(refused));
  }
  uint64_t start = 0, end = size;
  if (decision.kind == RangeDecision::Kind::range) {
    start = decision.range.start;
    // Turns the inclusive last byte into an exclusive end. For 200 to 299 of 1000, end is 300,
    // Content-Length is 100 and Content-Range is "bytes 200-299/1000".
    end = decision.range.last + 1;
    r.status = 206;
  }
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("Content-Length", std::to_string(end - start));
  if (r.status == 206)
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, size));
  append_cors_headers(r, request.origin);
  // The stream takes over the handle, so f must not be used after this. The file stays open until
  // the last owner of the stream lets go.
  r.stream = std::make_shared<FileBody>(std::move(f), start, end);
  return answer(std::move(r));
}

}  // namespace rovuvirod::desktop::protocol
