#include "peer_fetch.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "digest.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::blobs::peer_fetch {

namespace fs = std::filesystem;
namespace file = platform::file;
using peer_wire::PeerRequest;
using peer_wire::PeerResponse;

namespace {

constexpr size_t kPiece = 65536;

}  // namespace

Failure classify_transfer_error(const platform::transport::Connection& c, std::string detail) {
  return Failure{c.close_reason() ? "source-unavailable" : "protocol", std::move(detail)};
}

namespace {

// The temporary sibling of a target: removed unless committed. The texts are
// the system's, as the controller has always been told them.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  // Creates the target's folders and the sibling; the error's text.
  std::optional<std::string> create(const fs::path& target) {
    int code = 0;
    if (target.has_parent_path() &&
        !file::create_dirs(target.parent_path(), file::FileAccess::process_default, &code))
      return std::generic_category().message(code);
    const auto tag = crypto::random_array<6>();
    const fs::path path =
        target.parent_path() / ("." + target.filename().string() + ".partial-" + common::hex_encode(tag));
    auto created = file::File::open(path, file::Open::write | file::Open::create | file::Open::exclusive,
                                    file::FileAccess::shared);
    if (!created) return created.error().text();
    file_ = std::move(*created);
    path_ = path;
    return std::nullopt;
  }
  std::optional<std::string> write(std::span<const uint8_t> b) {
    auto wrote = file_.write_full_at(offset_, b);
    if (!wrote) return wrote.error().text();
    offset_ += *wrote;
    if (*wrote != b.size()) return common::os_text(EIO);
    return std::nullopt;
  }
  // Flushes, closes and renames the sibling over the target.
  std::optional<std::string> commit(const fs::path& target) {
    if (auto synced = file_.sync(); !synced) return synced.error().text();
    file_.reset();
    if (auto moved = file::rename_file(path_, target); !moved)
      return std::system_category().message(moved.error().code);
    path_.clear();
    return std::nullopt;
  }
  void discard() {
    file_.reset();
    if (!path_.empty()) {
      (void)file::remove_file(path_);
      path_.clear();
    }
  }

 private:
  fs::path path_;
  file::File file_;
  uint64_t offset_ = 0;
};

}  // namespace

asio::awaitable<common::Expected<Exchange, Failure>> get_object(
    std::shared_ptr<platform::transport::Connection> c, platform::transport::BiStream& stream,
    PeerRequest request, std::optional<std::string> target, asio::thread_pool& blocking) {
  auto written = co_await peer_wire::write_peer_request_frame(*stream.send, request);
  if (!written) co_return std::unexpected(classify_transfer_error(*c, written.error().message));
  if (!stream.send->finish()) co_return std::unexpected(classify_transfer_error(*c, "closed stream"));
  wire::FramedRecv in;
  in.stream = stream.recv.get();
  auto response = co_await peer_wire::read_peer_response_frame(in);
  if (!response) co_return std::unexpected(classify_transfer_error(*c, response.error().message));
  auto* header = std::get_if<PeerResponse::ObjectHeader>(&response->v);
  if (!header) {
    auto json = peer_wire::response_to_json(request, *response);
    if (!json) co_return std::unexpected(json.error());
    co_return Exchange{std::move(*json), in.read_total, in.first_byte};
  }
  auto* get = std::get_if<PeerRequest::GetObject>(&request.v);
  if (!get) co_return std::unexpected(Failure{"protocol", "object header for a non-object request"});
  const auto status = header->status;
  if (status.kind != peer_wire::ObjectStatus::Kind::ok) {
    Json result{{"kind", "object"},
                {"status", status.kind == peer_wire::ObjectStatus::Kind::missing ? "missing" : "denied"},
                {"bytes", 0}};
    co_return Exchange{std::move(result), 0, std::nullopt};
  }
  const uint64_t size = status.size_bytes;
  if (size != get->size_bytes)
    co_return std::unexpected(Failure{
        "protocol", fmt::format("responder offered {} bytes for a {}-byte object", size, get->size_bytes)});
  if (!target) co_return std::unexpected(Failure{"protocol", "getObject without a target"});
  const fs::path path = *target;
  const auto write_error = [&](const std::string& why) {
    return Failure{"protocol", fmt::format("writing {}: {}", path.string(), why)};
  };
  // File work runs on the blocking pool: hop there and back around it.
  const auto home = co_await asio::this_coro::executor;
  auto partial = std::make_shared<PartialFile>();
  co_await asio::post(blocking, asio::use_awaitable);
  auto made = partial->create(path);
  co_await asio::post(home, asio::use_awaitable);
  if (made) co_return std::unexpected(write_error(*made));

  const std::string expected = digest::lower_hex(get->digest.hex);
  digest::StreamDigest body_digest(get->digest.kind, expected.size());
  uint64_t received = 0;
  std::optional<std::chrono::steady_clock::time_point> first;
  // The bytes behind the header frame come first.
  std::vector<uint8_t> piece = std::move(in.buffer);
  if (!piece.empty()) first = in.first_byte;
  std::vector<uint8_t> buffer(kPiece);
  for (;;) {
    if (!piece.empty()) {
      if (received + piece.size() > size)
        co_return std::unexpected(Failure{"protocol", "object body longer than its header"});
      if (!first) first = std::chrono::steady_clock::now();
      body_digest.update(piece);
      co_await asio::post(blocking, asio::use_awaitable);
      auto w = partial->write(piece);
      co_await asio::post(home, asio::use_awaitable);
      if (w) co_return std::unexpected(write_error(*w));
      received += piece.size();
    }
    auto got = co_await stream.recv->read(buffer);
    if (!got) co_return std::unexpected(classify_transfer_error(*c, got.error().message()));
    if (*got == 0) break;
    piece.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*got));
  }
  if (received != size)
    co_return std::unexpected(
        classify_transfer_error(*c, fmt::format("object body ended at {} of {} bytes", received, size)));
  const std::string actual = body_digest.hex();
  if (actual != expected)
    co_return std::unexpected(
        Failure{"protocol", fmt::format("object digest mismatch: {} != expected {}", actual, expected)});
  co_await asio::post(blocking, asio::use_awaitable);
  auto committed = partial->commit(path);
  co_await asio::post(home, asio::use_awaitable);
  if (committed) co_return std::unexpected(write_error(*committed));
  Json result{{"kind", "object"}, {"status", "ok"}, {"bytes", size}};
  co_return Exchange{std::move(result), received, first};
}

}  // namespace rovuvirod::blobs::peer_fetch
