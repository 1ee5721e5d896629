/*
 * Works out how much of a requested blob, and of the children it lists, is already in the store.
 * get_local_info() asks the store once and collects the bitfields; the other functions compute
 * from that LocalInfo without further store calls. Offset 0 in a request is the root, and offset k
 * is the child at position k - 1 of its hash sequence. Walks over a request can be endless, so
 * each loop has its own bound.
 */
#include "rovuvirod/blobstore/remote.h"

namespace rovuvirod::blobstore::remote {

namespace {

bool root_only(const ChunkRangesSeq& seq) {
  auto e = seq.entries();
  return e.size() == 2 && e[0].start == 0 && e[1].start == 1 && e[1].ranges.empty();
}

// The bitfield's size clips the sum, so an open range counts no bytes past the end of the blob.
uint64_t present_bytes(const Bitfield& bf, const ChunkRanges& requested) {
  return ranges::bytes_within(ranges::intersection(bf.ranges, requested), bf.size);
}

}  // namespace

asio::awaitable<Result<LocalInfo>> get_local_info(const StoreClient& c, HashAndFormat content) {
  auto request = std::make_shared<GetRequest>();
  request->hash = content.hash;
  request->ranges = content.format == BlobFormat::raw ? ChunkRangesSeq::root_only(ChunkRanges::all())
                                                      : ChunkRangesSeq::all();
  auto root = co_await blobs::observe_first(c, content.hash);
  if (!root) co_return std::unexpected(root.error().source);
  LocalInfo info{request, std::move(*root), std::nullopt};
  if (root_only(request->ranges)) co_return info;
  // Exporting just the present ranges lets the hash sequence be read from a root that is still
  // incomplete.
  auto present = info.bitfield.ranges;
  auto exported = co_await blobs::export_bao(c, content.hash, std::move(present));
  auto items = co_await blobs::read_hash_seq(std::move(exported));
  std::map<uint64_t, Hash> known;
  for (auto& item : items) {
    // Items that failed to read are left out, so known may have gaps between positions.
    if (item) known[item->first] = item->second;
  }
  // One past the highest known position. It bounds the walk below, which has no end of its own
  // when the request covers all children.
  uint64_t max = known.empty() ? 0 : known.rbegin()->first + 1;
  ChildrenInfo children;
  auto it = request->ranges.non_empty();
  while (auto next = it.next()) {
    if (next->first == 0) continue;
    uint64_t i = next->first - 1;
    if (i > max) break;
    auto found = known.find(i);
    if (found == known.end()) continue;
    auto bf = co_await blobs::observe_first(c, found->second);
    if (!bf) co_return std::unexpected(bf.error().source);
    // Keyed by hash, while hash_seq is keyed by position: a child listed twice shares one
    // bitfield.
    children.bitfields[found->second] = std::move(*bf);
    children.hash_seq[i] = found->second;
  }
  info.children = std::move(children);
  co_return info;
}

uint64_t local_bytes(const LocalInfo& info) {
  const ChunkRanges* root = info.request->ranges.first_ranges();
  if (!root) return 0;
  uint64_t total = present_bytes(info.bitfield, *root);
  if (!info.children || info.children->hash_seq.empty()) return total;
  uint64_t m = info.children->hash_seq.rbegin()->first;
  auto it = info.request->ranges.non_empty();
  while (auto next = it.next()) {
    if (next->first == 0) continue;
    uint64_t i = next->first - 1;
    // No child is known past m, and without this stop an endless request would keep the loop
    // running.
    if (i > m) break;
    auto h = info.children->hash_seq.find(i);
    if (h == info.children->hash_seq.end()) continue;
    total += present_bytes(info.children->bitfields.at(h->second), *next->second);
  }
  return total;
}

// A request without entries counts as complete. Otherwise the root is checked first, then the
// children in order up to the first one whose hash is not known, which settles the answer.
bool local_is_complete(const LocalInfo& info) {
  const ChunkRanges* root = info.request->ranges.first_ranges();
  if (!root) return true;
  if (!ranges::is_subset(*root, info.bitfield.ranges)) return false;
  if (!info.children) return true;
  auto it = info.request->ranges.non_empty();
  while (auto next = it.next()) {
    if (next->first == 0) continue;
    uint64_t i = next->first - 1;
    auto h = info.children->hash_seq.find(i);
    if (h != info.children->hash_seq.end()) {
      if (!ranges::is_subset(*next->second, info.children->bitfields.at(h->second).ranges)) return false;
      continue;
    }
    // Beyond the end of a validated sequence nothing is asked for.
    return info.bitfield.is_validated() && i >= info.bitfield.size / 32;
  }
  return true;
}

// Subtracts what is present from what was requested, offset by offset. It first covers the
// positions up to the highest known child, then goes on with the same iterator as far as the
// root's size or the request's entries allow.
GetRequest missing_request(const LocalInfo& info) {
  GetRequest out{info.request->hash, {}};
  const ChunkRanges* root = info.request->ranges.first_ranges();
  if (!root) return out;
  RequestBuilder b;
  b.add(0, ranges::difference(*root, info.bitfield.ranges));
  if (!info.children) {
    out.ranges = RequestBuilder::build_closed(b.finish());
    return out;
  }
  const auto& seq = info.children->hash_seq;
  uint64_t t = seq.empty() ? 0 : seq.rbegin()->first + 1;
  auto it = info.request->ranges.non_empty();
  // Kept outside the loop so the later loops can go on from the same place; it is empty if the
  // walk has already ended.
  std::optional<std::pair<uint64_t, const ChunkRanges*>> next;
  while ((next = it.next())) {
    uint64_t k = next->first;
    if (k == 0) continue;
    auto h = seq.find(k - 1);
    // A child with an unknown hash is requested in full, since nothing is known of its local data.
    b.add(k, h != seq.end() ? ranges::difference(*next->second, info.children->bitfields.at(h->second).ranges)
                            : *next->second);
    if (k >= t) break;
  }
  if (info.bitfield.is_validated()) {
    uint64_t count = info.bitfield.size / 32;
    while (next && (next = it.next())) {
      // Offsets are one higher than positions: with 96 bytes, three children, offset 3 is the last
      // one added and offset 4 stops the walk.
      if (next->first - 1 >= count) break;
      b.add(next->first, *next->second);
    }
    out.ranges = RequestBuilder::build_closed(b.finish());
    return out;
  }
  while (next && !it.explicit_entries_done() && (next = it.next())) b.add(next->first, *next->second);
  auto dense = b.finish();
  // A last entry that is not empty means the request goes on for each later child. The root's size
  // is not validated here, so the open form keeps that tail, where the closed form would end it
  // after the last offset gathered.
  bool endless =
      info.request->ranges.entries().empty() ? false : !info.request->ranges.entries().back().ranges.empty();
  out.ranges = endless ? RequestBuilder::build_open(dense) : RequestBuilder::build_closed(dense);
  return out;
}

}  // namespace rovuvirod::blobstore::remote
