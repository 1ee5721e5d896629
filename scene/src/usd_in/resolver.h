// The job-file resolver: the USD library's only way to files during an
// import. It answers from the job's files alone: the source as the root
// layer, the job's texture and layer dependencies by exact identifier ("./"
// and the path relative to the source's folder), and entries of packages
// that are themselves job files. Dependency bytes are read on the main
// thread; the reader thread asks for them over the companion channel.
//
// Every text layer is screened for bracket nesting deeper than 512 before
// the text parser sees it. Text layers are outside input: the screen is a
// single forward pass that always terminates.
//
// Ownership: `SlotsState` is shared by the driver, every `SlotsResolver`
// and the library's copies of it; the last owner's release drops the
// companion sender, which ends the main thread's serve loop. The state is
// used by the reader thread only; its guards catch re-entrant use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/blocking_channel.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/usd/ar/resolver.h"

namespace rovuvirod::scene::usd_in {

using common::ChannelReceiver;
using common::ChannelSender;
using common::make_channel;

inline constexpr std::uint32_t kMaxBracketNesting = 512;

// The one answer to a `ByteRequest`: the bytes, none (the job has no such
// dependency), or the failure the file source gave.
struct ByteReply {
  struct None {};
  std::variant<ReservedBytes, None, DecodeFailure> v;
};

struct ByteRequest {
  ChannelSender<ByteReply> reply;
  std::string name;
};

using ByteRequestSender = ChannelSender<ByteRequest>;
using ByteRequestReceiver = ChannelReceiver<ByteRequest>;

// A set of texts in text order guarded against re-entrant use.
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    ROVU_CHECK(!busy_, "the job-file resolver's state is used re-entrantly");
    busy_ = true;
    struct Release {
      bool& flag;
      ~Release() { flag = false; }
    } release{busy_};
    return f(value_);
  }

 private:
  T value_{};
  bool busy_ = false;
};

struct SlotsState {
  SlotsState(ByteRequestSender requests, std::string root_identifier, SharedBytes root_bytes,
             std::unordered_set<std::string> provided_names);

  ByteRequestSender requests;
  std::string root_identifier;
  // The root's bytes until the first open takes them (a text layer frees
  // them once parsed); an open after every reader let them go asks the main
  // thread for the root again.
  SharedBytes root_bytes;
  std::weak_ptr<const ReservedBytes> root_lent;
  std::unordered_set<std::string> provided_names;
  // Names answered by the main thread: their bytes, or none for "not provided".
  Guarded<std::unordered_map<std::string, std::optional<usd::ar::AssetBytes>>> cache;
  Guarded<std::set<std::string>> missing;
  Guarded<std::set<std::string>> escaped;
  Guarded<std::set<std::string>> too_deep;
  Guarded<std::optional<DecodeFailure>> first_failure;
  std::uint64_t instance_id = 0;

  // The root's bytes for an open: taken over by the first, shared with
  // later ones while a reader holds them; none once all let them go.
  SharedBytes lend_root();
  std::optional<DecodeFailure> take_first_failure();
  bool missing_is_empty();
  std::set<std::string> missing_names();
  std::set<std::string> escaped_names();
  std::set<std::string> too_deep_names();
};

class SlotsResolver final : public usd::ar::Resolver {
 public:
  explicit SlotsResolver(std::shared_ptr<SlotsState> state) : state_(std::move(state)) {}

  std::string make_identifier(std::string_view asset_path, std::optional<std::string_view> anchor) override;
  std::optional<std::string> resolve(std::string_view identifier) override;
  std::optional<std::string> locate_new_asset(std::string_view) override { return std::nullopt; }
  common::Expected<std::unique_ptr<usd::ar::AssetStream>, usd::ar::OpenError> open_asset(
      std::string_view resolved_path) override;
  std::string extension(std::string_view path) override;
  std::vector<std::string> uri_schemes() override { return {}; }
  bool is_search_dependent(std::string_view) override { return false; }
  std::string normalize_identifier(std::string_view identifier) override { return std::string(identifier); }
  usd::ar::ResolverContext new_context() override { return {}; }
  std::optional<std::int64_t> modification_time(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::string description() override { return "rovuvirod-scene-slots"; }
  std::optional<std::uint64_t> cache_identity() override { return state_->instance_id; }

  const std::shared_ptr<SlotsState>& state() const { return state_; }

 private:
  std::shared_ptr<SlotsState> state_;
};

// Lexical: '/' and '\' split, "." and empty parts dropped, ".." folded;
// "./" prefixed unless the result climbs out ("../x", "..").
std::string normalize_relative_path(std::string_view path);
// Before the last separator; "" when it is the first byte; "." without one.
std::string parent_directory(std::string_view path);
// The entry path inside a package, or none when it leaves the package.
std::optional<std::string> normalize_packaged_path(std::string_view inner);
// Whether a text layer's brackets nest at most 512 deep (strings,
// comments and asset paths skipped).
bool check_bracket_nesting(std::span<const std::uint8_t> bytes);

// The resolver's texts for a byte count of the same dependency.
std::string not_provided_message(std::string_view name);

}  // namespace rovuvirod::scene::usd_in
