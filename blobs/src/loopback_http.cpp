/*
 * Sends one HTTP request over a fresh socket and turns the reply into an exchange that is read on
 * demand. Client::send checks the URL and the headers, writes the request and runs read_head,
 * which parses the head and decides how the body ends; after that the caller pulls pieces with
 * next_piece. All reads append to one buffer, and the head parser and body decoders consume it
 * from the front, so bytes that arrive together with the head become the start of the body.
 * Connection failures and malformed replies are reported as unavailable, a refused request as
 * invalid_argument.
 */
#include "loopback_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>

#include "rovuvirod/common/url.h"

namespace rovuvirod::blobs::loopback_http {

using asio::ip::tcp;
using common::ErrorKind;
using common::fail;
using common::Result;

namespace {

// Changes ASCII letters only, whatever the locale. parse_head stores header names through it,
// which lets set_body_mode compare them with ==.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative and fail the 0x20
// test, while here it passes. An empty value is allowed.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The whole text must be digits that fit T: "12 ", "+5" and "" fail, and so does "70000" for a
// uint16_t. `out` counts only when the result is true, since "12x" has already stored 12.
template <class T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

common::Error broken(std::string why) {
  return {ErrorKind::unavailable, std::move(why)};
}

// read_head must succeed before head() or next_piece() mean anything; Client::send sees to that.
// Calls of next_piece must not overlap, because they share the buffer and the decoder state.
class SocketExchange final : public Exchange {
 public:
  SocketExchange(tcp::socket socket, std::vector<uint8_t> leftover, bool head_request)
      : socket_(std::move(socket)), buffer_(std::move(leftover)), head_request_(head_request) {}

  const ResponseHead& head() const override { return head_; }

  // Reads the head; the leftover bytes start the body.
  asio::awaitable<common::Status> read_head() {
    // One round per response head. After an interim head the search goes on in the bytes still
    // buffered, which may already hold the real one.
    for (;;) {
      size_t end;
      for (;;) {
        // Searching from the front after each read finds a terminator that was split between two
        // reads.
        auto at = std::search(buffer_.begin(), buffer_.end(), kEnd.begin(), kEnd.end());
        if (at != buffer_.end()) {
          end = static_cast<size_t>(at - buffer_.begin()) + 4;
          break;
        }
        if (buffer_.size() > kMaxHeadBytes) co_return std::unexpected(broken("response head too large"));
        auto n = co_await read_more();
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(broken("connection closed before the response head"));
      }
      // The text leaves out the final blank line, but the erase below removes it too, so the
      // buffer then begins with the first body byte.
      std::string text(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(end - 4));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(end));
      if (auto p = parse_head(text); !p) co_return p;
      // Interim answers come before the real one.
      if (head_.status >= 100 && head_.status < 200 && head_.status != 101) continue;
      break;
    }
    co_return set_body_mode();
  }

  asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> next_piece() override {
    for (;;) {
      switch (mode_) {
        case Mode::none:
          co_return std::optional<std::vector<uint8_t>>{};
        case Mode::length: {
          if (remaining_ == 0) co_return std::optional<std::vector<uint8_t>>{};
          if (buffer_.empty()) {
            auto n = co_await read_more();
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) co_return std::unexpected(broken("connection closed before the body ended"));
          }
          // The peer may send more than it announced: with 10 bytes remaining and 14 buffered, 10
          // are handed out and the next call reports the end.
          size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
          remaining_ -= take;
          co_return std::optional(take_front(take));
        }
        case Mode::until_close: {
          if (buffer_.empty()) {
            auto n = co_await read_more();
            if (!n) co_return std::unexpected(n.error());
            // With no announced length the close is the regular end of the body; in the other
            // modes it is an error.
            if (*n == 0) co_return std::optional<std::vector<uint8_t>>{};
          }
          co_return std::optional(take_front(buffer_.size()));
        }
        case Mode::chunked: {
          auto piece = chunk_step();
          if (!piece) co_return std::unexpected(piece.error());
          if (*piece == Step::data) {
            // A piece stops at the end of its chunk, so the line break that follows the chunk is
            // left for chunk_step to check.
            size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
            remaining_ -= take;
            if (remaining_ == 0) chunk_state_ = Chunk::data_end;
            co_return std::optional(take_front(take));
          }
          if (*piece == Step::done) {
            // Later calls then report the end again instead of decoding what is left in the
            // buffer.
            mode_ = Mode::none;
            continue;
          }
          auto n = co_await read_more();
          if (!n) co_return std::unexpected(n.error());
          if (*n == 0) co_return std::unexpected(broken("connection closed inside a chunked body"));
        }
      }
    }
  }

 private:
  static constexpr std::string_view kEnd = "\r\n\r\n";
  enum class Mode : uint8_t { none, length, until_close, chunked };
  enum class Chunk : uint8_t { size, data, data_end, trailer };
  enum class Step : uint8_t { data, more, done };

  asio::awaitable<Result<size_t>> read_more() {
    size_t at = buffer_.size();
    // The buffer grows by a full read and is cut back to what arrived, so a failed read leaves the
    // earlier bytes as they were.
    buffer_.resize(at + kReadPiece);
    std::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(buffer_.data() + at, kReadPiece),
                                                asio::redirect_error(asio::use_awaitable, ec));
    buffer_.resize(at + n);
    // A close is a count of zero and not an error here, since the caller alone knows whether the
    // response may end at this point.
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return std::unexpected(broken(ec.message()));
    co_return n;
  }

  std::vector<uint8_t> take_front(size_t n) {
    // Handing out everything moves the buffer away without a copy and leaves an empty one behind.
    if (n == buffer_.size()) return std::exchange(buffer_, {});
    std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(n));
    return out;
  }

  common::Status parse_head(std::string_view text) {
    head_ = {};
    size_t nl = text.find("\r\n");
    std::string_view status = text.substr(0, nl);
    // In "HTTP/1.1 200" the version fills positions 0 to 7, the space is 8 and the code 9 to 11,
    // hence the minimum of 12. The size test has to come before the index.
    if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ')
      return fail(ErrorKind::unavailable, "malformed status line");
    // The reason phrase may be missing, but a fourth digit as in "2000" is refused by the test of
    // position 12.
    if (!parse_decimal(status.substr(9, 3), head_.status) || head_.status < 100 ||
        (status.size() > 12 && status[12] != ' '))
      return fail(ErrorKind::unavailable, "malformed status code");
    while (nl != std::string_view::npos) {
      size_t start = nl + 2;
      nl = text.find("\r\n", start);
      std::string_view line =
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (head_.headers.size() == kMaxHeaderLines)
        return fail(ErrorKind::unavailable, "too many header lines");
      size_t colon = line.find(':');
      // The token test also refuses an empty name, a space before the colon and a continuation
      // line that starts with a space.
      if (colon == std::string_view::npos || !token(line.substr(0, colon)))
        return fail(ErrorKind::unavailable, "malformed header line");
      head_.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return {};
  }

  common::Status set_body_mode() {
    // These responses have no body whatever their headers say; waiting for the announced length of
    // a HEAD answer would end in an error.
    if (head_request_ || head_.status < 200 || head_.status == 204 || head_.status == 304) {
      mode_ = Mode::none;
      return {};
    }
    std::optional<uint64_t> length;
    for (const auto& [name, value] : head_.headers) {
      // Chunked coding wins over a content-length already read, and headers after it are not
      // looked at.
      if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
        mode_ = Mode::chunked;
        return {};
      }
      if (name == "content-length") {
        uint64_t n = 0;
        // Repeated lengths are accepted only when they agree: 5 and 5 pass, 5 and 6 fail.
        if (!parse_decimal(std::string_view(value), n) || (length && *length != n))
          return fail(ErrorKind::unavailable, "malformed content-length");
        length = n;
      }
    }
    if (length) {
      mode_ = Mode::length;
      remaining_ = *length;
    } else {
      mode_ = Mode::until_close;
    }
    return {};
  }

  // Advances the chunked decoder over the buffer.
  Result<Step> chunk_step() {
    // For "4\r\nabcd\r\n0\r\n\r\n" the size line sets remaining_ to 4 and returns data; once
    // next_piece has taken the 4 bytes, the empty line leads back to size, 0 leads to trailer, and
    // the last empty line is done.
    for (;;) {
      if (chunk_state_ == Chunk::data) {
        if (buffer_.empty()) return Step::more;
        return Step::data;
      }
      // The first two bytes of kEnd are a single line break.
      auto at = std::search(buffer_.begin(), buffer_.end(), kEnd.begin(), kEnd.begin() + 2);
      if (at == buffer_.end()) {
        if (buffer_.size() > 4096) return fail(ErrorKind::unavailable, "chunk line too long");
        return Step::more;
      }
      std::string line(buffer_.begin(), at);
      buffer_.erase(buffer_.begin(), at + 2);
      switch (chunk_state_) {
        case Chunk::size: {
          // Anything after a semicolon is dropped: "1a;x=y" gives the size 26.
          std::string_view hex = trim(std::string_view(line).substr(0, line.find(';')));
          uint64_t n = 0;
          auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
          if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size())
            return fail(ErrorKind::unavailable, "malformed chunk size");
          if (n == 0) {
            chunk_state_ = Chunk::trailer;
          } else {
            remaining_ = n;
            chunk_state_ = Chunk::data;
          }
          break;
        }
        case Chunk::data_end:
          if (!line.empty()) return fail(ErrorKind::unavailable, "chunk without its line break");
          chunk_state_ = Chunk::size;
          break;
        case Chunk::trailer:
          if (line.empty()) return Step::done;  // trailer fields are ignored
          break;
        case Chunk::data:
          break;
      }
    }
  }

  tcp::socket socket_;
  // Bytes received but not yet consumed.
  std::vector<uint8_t> buffer_;
  bool head_request_;
  ResponseHead head_;
  Mode mode_ = Mode::none;
  // Bytes left of the whole body in length mode, of the current chunk in chunked mode.
  uint64_t remaining_ = 0;
  Chunk chunk_state_ = Chunk::size;
};

}  // namespace

// GCC 12 takes the coroutine frame's own operator delete for a mismatch here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::unique_ptr<Exchange>>> Client::send(Request r) const {
  auto url = common::parse_url(r.url);
  if (!url || url->scheme != "http") co_return fail(ErrorKind::invalid_argument, "invalid URL: " + r.url);
  // The host is compared as text, so "localhost" is refused as well.
  if (url->host != "127.0.0.1" || !url->port)
    co_return fail(ErrorKind::invalid_argument, "not a loopback URL: " + r.url);
  // Checked before the head is put together, since a line break in a value would end its header
  // line early.
  for (const auto& [name, value] : r.headers) {
    if (!token(name)) co_return fail(ErrorKind::invalid_argument, "invalid header name");
    if (!valid_header_value(value)) co_return fail(ErrorKind::invalid_argument, "invalid header value");
  }
  std::string head = fmt::format("{} {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", r.method,
                                 url->path, url->search(), *url->port);
  for (const auto& [name, value] : r.headers) head += fmt::format("{}: {}\r\n", name, value);
  // A body that is present but empty still announces a length of 0; an absent one sends no such
  // header.
  if (r.body) head += fmt::format("Content-Length: {}\r\n", r.body->size());
  head += "\r\n";

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::address_v4::loopback(), *url->port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::unavailable, ec.message());
  // A failure here is not fatal: the write below sets `ec` anew.
  socket.set_option(tcp::no_delay(true), ec);
  // Head and body go out in one gathered write without being copied together; both live in this
  // coroutine until it completes.
  std::vector<asio::const_buffer> out{asio::buffer(head)};
  if (r.body && !r.body->empty()) out.push_back(asio::buffer(*r.body));
  co_await asio::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::unavailable, ec.message());
  auto exchange =
      std::make_unique<SocketExchange>(std::move(socket), std::vector<uint8_t>{}, r.method == "HEAD");
  auto read = co_await exchange->read_head();
  if (!read) co_return std::unexpected(read.error());
  co_return std::unique_ptr<Exchange>(std::move(exchange));
}
#pragma GCC diagnostic pop

}  // namespace rovuvirod::blobs::loopback_http
