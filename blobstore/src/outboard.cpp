/*
 * Computes the root hash of a blob and the outboard, the stored hash pairs of its tree, then uses
 * them to check, export and decode the data. Building goes bottom up and pushes hashes on a stack;
 * validating, exporting and decoding go top down from a known root. Exporter and Decoder share one
 * scheme: a stack of expected hashes starts with the root, every walked item pops one, and every
 * parent pushes those for its children. Items must therefore be handled in exactly the walk's
 * order. Parents are compared at once, while most whole leaves are hashed in batches and a failed
 * batch is cut back afterwards.
 */
#include "rovuvirod/blobstore/outboard.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "io_error.h"
#include "rovuvirod/common/expected.h"
#include "tree_hash.h"

namespace rovuvirod::blobstore {

Status MemReader::read_exact_at(uint64_t offset, std::span<uint8_t> out) {
  // The offset is tested first so that the subtraction cannot wrap. With 10 bytes, offset 8 and 3
  // wanted, 3 > 2 fails; offset 10 with an empty span succeeds.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    return io::fail(io::kUnexpectedEof, "failed to fill whole buffer");
  }
  // memcpy requires valid pointers even for a length of zero, and an empty span or vector may hold
  // a null one.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

Result<Bytes> PositionalReader::read_bytes_at(uint64_t offset, size_t len) {
  auto buf = ByteBuffer::recycled(len);
  ROVU_TRY(read_exact_at(offset, buf.span(0, len)));
  return buf.share(0, len);
}

namespace outboard {

// Leaves push their hash and a parent replaces the top two with its own, so post order leaves just
// the root. Any callback's error ends the build, by which time earlier pairs may already have been
// written.
Result<Hash> build(uint64_t size, const BuildIo& io) {
  PostOrderWalk walk(size);
  std::vector<Hash> stack;
  stack.reserve(64);
  // One buffer serves all leaves when data is read rather than viewed. Each read overwrites it, so
  // a leaf has to be hashed before the next is fetched.
  std::vector<uint8_t> group(io.view ? 0 : std::min<uint64_t>(size, kGroupSize));
  while (auto item = walk.next()) {
    if (item->kind == TreeItem::Kind::leaf) {
      const uint64_t offset = item->start_chunk * kChunkSize;
      if (io.progress) ROVU_TRY(io.progress(offset));
      // A precomputed leaf hash is taken only for a non-root leaf. If the whole blob is a single
      // leaf, it is hashed here with the root flag instead.
      if (io.leaf && !item->is_root) {
        stack.push_back(ROVU_TRY(io.leaf(item->start_chunk)));
        continue;
      }
      std::span<const uint8_t> bytes;
      if (io.view) {
        bytes = ROVU_TRY(io.view(offset, item->size));
      } else {
        std::span<uint8_t> buf(group.data(), item->size);
        ROVU_TRY(io.read(offset, buf));
        bytes = buf;
      }
      stack.push_back(tree_hash::hash_subtree(item->start_chunk, bytes, item->is_root));
      continue;
    }
    // The right hash comes off first because the left subtree was finished, and pushed, before it.
    // Swapping the two would change both the stored pair and every hash above it.
    Hash right = stack.back();
    stack.pop_back();
    Hash left = stack.back();
    stack.pop_back();
    auto pos = tree::outboard_node_offset(size, kBlockLog, item->node);
    if (!pos) return io::fail(io::kInvalidInput, "invalid node for this outboard");
    std::array<uint8_t, 64> pair;
    std::copy(left.bytes.begin(), left.bytes.end(), pair.begin());
    std::copy(right.bytes.begin(), right.bytes.end(), pair.begin() + 32);
    // The position counts pairs, not bytes; whoever stores the pair multiplies by 64, so pair 3
    // starts at byte 192.
    ROVU_TRY(io.write_pair(*pos, pair));
    stack.push_back(tree_hash::parent_cv(left, right, item->is_root));
  }
  ROVU_CHECK(stack.size() == 1, "outboard walk left more than the root");
  return stack.back();
}

InMemory create_in_memory(std::span<const uint8_t> data) {
  InMemory out;
  out.outboard.resize(tree::outboard_size(data.size()));
  // With no view, leaf or progress callback set, build reads every leaf through the lambda below
  // and hashes it itself.
  BuildIo io;
  io.read = [&](uint64_t offset, std::span<uint8_t> buf) -> Status {
    if (!buf.empty()) std::memcpy(buf.data(), data.data() + offset, buf.size());
    return {};
  };
  io.write_pair = [&](uint64_t pos, std::span<const uint8_t, 64> pair) -> Status {
    std::memcpy(out.outboard.data() + pos * 64, pair.data(), 64);
    return {};
  };
  out.root = *build(data.size(), io);
  return out;
}

namespace {

// Walks down from the root and gathers the chunk ranges that verify. A hash mismatch only leaves
// its subtree out and the walk goes on; a failed read sets result.error and the false return
// unwinds the whole recursion.
struct Validator {
  uint64_t size;
  PositionalReader& ob;
  PositionalReader& data;
  tree::Geometry geo;
  std::vector<uint8_t> buf;
  ValidRanges result;

  // False once a read failed.
  bool check_leaf(uint64_t a, uint64_t b, const Hash& expected, bool is_root) {
    // The buffer holds one group, so b - a may not exceed kGroupSize. Both bounds are byte
    // offsets, turned into chunk numbers for the result.
    std::span<uint8_t> bytes(buf.data(), b - a);
    if (auto r = data.read_exact_at(a, bytes); !r) {
      result.error = r.error();
      return false;
    }
    // A mismatch is not an error: the range is simply not added, and true lets the siblings be
    // checked.
    if (tree_hash::hash_subtree(a / kChunkSize, bytes, is_root) == expected) {
      ranges::add_range(result.ranges, a / kChunkSize, chunks_of(b));
    }
    return true;
  }

  // s numbers a node in the tree over groups, n the same node in the tree over chunks. An even s
  // is a lowest node, covering at most two groups; an odd one has further nodes below it.
  bool check(const Hash& expected, uint64_t s, bool is_root, const ChunkRanges& sel) {
    if (sel.empty()) return true;
    TreeNode n = geo.chunk_node(s);
    uint32_t l = tree::level(n);
    uint64_t half = uint64_t{1} << l;
    // Chunk bounds of the two halves: n = 15 at level 4 gives half 16, so start 0, middle 16 and
    // an end of 32. The byte bounds are then clamped to the size, since the last group may be
    // short.
    uint64_t start = n + 1 - half, middle = n + 1;
    uint64_t start_b = start * kChunkSize;
    uint64_t middle_b = std::min(middle * kChunkSize, size);
    uint64_t end_b = std::min((n + 1 + half) * kChunkSize, size);
    auto pos = tree::outboard_node_offset(size, kBlockLog, n);
    // The data ends within the left half, so there is one leaf and no pair to read; expected is
    // that leaf's own hash. This has to come before the test of pos, which would otherwise skip
    // the leaf.
    if (s % 2 == 0 && middle * kChunkSize >= size) return check_leaf(start_b, end_b, expected, is_root);
    if (!pos) return true;
    std::array<uint8_t, 64> pair;
    if (auto r = ob.read_exact_at(*pos * 64, pair); !r) {
      result.error = r.error();
      return false;
    }
    // The children's hashes mean nothing unless the pair hashes to the expected value, so the
    // subtree is given up here without reading any of its data.
    if (tree_hash::parent_cv(std::span<const uint8_t, 64>(pair), is_root) != expected) return true;
    Hash left = Hash::from_span(std::span(pair).first(32));
    Hash right = Hash::from_span(std::span(pair).last(32));
    auto [ls, rs] = ranges::split(sel, start, middle);
    if (s % 2 == 0) {
      if (!ls.empty() && !check_leaf(start_b, middle_b, left, false)) return false;
      if (!rs.empty() && !check_leaf(middle_b, end_b, right, false)) return false;
      return true;
    }
    // The left child lies half a subtree lower: s = 7 at level 3 gives 7 - 4 = 3. An empty ls
    // returns at once from the call.
    if (!check(left, s - (uint64_t{1} << (tree::level(s) - 1)), false, ls)) return false;
    if (rs.empty()) return true;
    // The right child is looked up against the filled tree because a blob that is not a full power
    // of two lacks some nodes on its right edge.
    auto rd = tree::right_descendant(s, geo.filled());
    if (!rd) return true;
    return check(right, *rd, false, rs);
  }
};

}  // namespace

ValidRanges valid_ranges(uint64_t size, const Hash& root, PositionalReader& outboard, PositionalReader& data,
                         const ChunkRanges& selection) {
  Validator v{size, outboard, data, tree::Geometry{size, kBlockLog}, std::vector<uint8_t>(kGroupSize), {}};
  // A blob of at most one group has no pairs, so its only leaf is compared with the root directly.
  // The selection plays no part: the result covers the whole blob or nothing.
  if (size <= kGroupSize) {
    v.check_leaf(0, size, root, true);
    // A member is not moved implicitly on return, so without std::move the ranges would be copied.
    return std::move(v.result);
  }
  v.check(root, v.geo.root(), true, ranges::truncate(selection, size));
  return std::move(v.result);
}

namespace {

// `bytes` lies inside `group`, whose slices the leaves become.
Hash encode_part(uint64_t start, std::span<const uint8_t> bytes, const Bytes& group, bool is_root,
                 const ChunkRanges& sel, uint32_t min_level, std::vector<EncodedItem>& out) {
  // Unselected chunks are hashed too, since every parent above needs both children; the selection
  // decides only what is appended to out.
  if (bytes.size() <= kChunkSize) {
    if (!sel.empty()) {
      out.push_back({EncodedItem::Leaf{
          start * kChunkSize, group.slice(static_cast<size_t>(bytes.data() - group.data()), bytes.size())}});
    }
    return tree_hash::hash_subtree(start, bytes, is_root);
  }
  // The left part takes the largest power of two of chunks that still leaves something for the
  // right. Five chunks from start 0 give w = 8, level 2 and middle 4: four chunks go left, one
  // goes right, and the parent is node 3.
  uint64_t w = std::bit_ceil(chunks_of(bytes.size()));
  uint32_t level = static_cast<uint32_t>(std::countr_zero(w)) - 1;
  uint64_t middle = start + w / 2;
  auto [l, r] = ranges::split(sel, start, middle);
  std::optional<size_t> placeholder;
  // A partly selected subtree emits its pair at any level, a fully selected one only from
  // min_level up. With min_level 4, a fully selected run of 16 chunks has level 3 and emits its
  // leaves alone.
  if (!sel.empty() && (!sel.is_all() || level >= min_level)) {
    // The parent must precede its children in out, yet its pair is known only after both are
    // hashed, so an empty one is filled in later. An index is kept because the recursion may
    // reallocate out.
    placeholder = out.size();
    out.push_back({EncodedItem::Parent{middle - 1, {}}});
  }
  size_t cut = static_cast<size_t>(w / 2 * kChunkSize);
  Hash lh = encode_part(start, bytes.first(cut), group, false, l, min_level, out);
  Hash rh = encode_part(middle, bytes.subspan(cut), group, false, r, min_level, out);
  if (placeholder) {
    auto& p = std::get<EncodedItem::Parent>(out[*placeholder].v);
    std::copy(lh.bytes.begin(), lh.bytes.end(), p.pair.begin());
    std::copy(rh.bytes.begin(), rh.bytes.end(), p.pair.begin() + 32);
  }
  return tree_hash::parent_cv(lh, rh, is_root);
}

}  // namespace

// Appends the selected items and returns the hash of all the bytes, selected or not. The items are
// unverified until the caller has compared that hash, so it should hold them back until then.
Hash encode_selected(uint64_t start, const Bytes& bytes, bool is_root, const ChunkRanges& sel,
                     uint32_t min_level, std::vector<EncodedItem>& out) {
  return encode_part(start, bytes.span(), bytes, is_root, sel, min_level, out);
}

}  // namespace outboard

// node_or_chunk is a node number for the parent kinds and a chunk number for the leaf kinds; the
// io kind uses only the wrapped error's message.
std::string EncodeError::message() const {
  switch (kind) {
    case Kind::parent_hash_mismatch:
      return fmt::format("ParentHashMismatch(TreeNode({}))", node_or_chunk);
    case Kind::leaf_hash_mismatch:
      return fmt::format("LeafHashMismatch({})", node_or_chunk);
    case Kind::parent_write:
      return fmt::format("ParentWrite(TreeNode({}))", node_or_chunk);
    case Kind::leaf_write:
      return fmt::format("LeafWrite({})", node_or_chunk);
    case Kind::size_mismatch:
      return "SizeMismatch";
    case Kind::io:
      return fmt::format("Io({})", io.message);
  }
  return "?";
}

namespace stream {

// Working space kept between calls of fill so that its vectors retain their capacity. Entry i of
// leaf_at belongs to the i-th leaf added to leaves.
struct Exporter::FillScratch {
  tree_hash::LeafCheck leaves;
  std::vector<size_t> leaf_at;  // each waiting leaf's place in the output
  std::vector<EncodedItem> items;
};

Exporter::Exporter(uint64_t size, Hash root, PositionalReader& outboard, PositionalReader& data,
                   const ChunkRanges& selection, GroupSource* groups)
    : size_(size),
      outboard_(outboard),
      data_(data),
      groups_(groups),
      walk_(size, kBlockLog, selection, 0),
      scratch_(std::make_unique<FillScratch>()) {
  expected_.push_back(root);
  // An empty selection never consults the walk, so the export consists of the size followed
  // directly by Done.
  empty_ = selection.empty();
}

// Defined here because destroying the unique_ptr needs the complete FillScratch, which only this
// file has.
Exporter::~Exporter() = default;

// Hands out a queued batch one item at a time. The first call yields just the size, without
// reading anything; after Done or an error has been given out, the result is nullopt.
std::optional<EncodedItem> Exporter::next() {
  if (taken_ == queued_.size()) {
    queued_.clear();
    taken_ = 0;
    if (!next_run(queued_, 1)) return std::nullopt;
  }
  return std::move(queued_[taken_++]);
}

// The limit is tested between batches and against everything in out, so a batch can carry it past
// max. False means that nothing was appended.
bool Exporter::next_run(std::vector<EncodedItem>& out, size_t max) {
  const size_t before = out.size();
  if (!started_) {
    started_ = true;
    out.push_back(EncodedItem{EncodedItem::Size{size_}});
  }
  while (out.size() < max && !done_) fill(out);
  return out.size() != before;
}

void Exporter::fill(std::vector<EncodedItem>& out) {
  // Parents are checked as they come, since each gives the expected values
  // below it; whole leaves wait and are checked together at the end.
  auto& [leaves, leaf_at, items] = *scratch_;
  leaves.clear();
  leaf_at.clear();
  // The closing item, Done or an error, is held back until the waiting leaves are checked, because
  // a bad leaf among them comes earlier in the stream and must replace it.
  std::optional<EncodedItem> end;
  size_t whole = 0;  // whole leaves appended
  while (whole < kLeavesAtOnce) {
    std::optional<TreeItem> item = empty_ ? std::nullopt : walk_.next();
    if (!item) {
      end = EncodedItem{EncodedItem::Done{}};
      break;
    }
    ROVU_CHECK(!expected_.empty(), "export ran out of expected hashes");
    Hash expected = expected_.back();
    expected_.pop_back();
    if (item->kind == TreeItem::Kind::parent) {
      auto pos = tree::outboard_node_offset(size_, kBlockLog, item->node);
      ROVU_CHECK(pos.has_value(), "walked parent has no outboard position");
      EncodedItem::Parent p{item->node, {}};
      if (auto r = outboard_.read_exact_at(*pos * 64, p.pair); !r) {
        end = EncodedItem{EncodeError{EncodeError::Kind::io, 0, r.error()}};
        break;
      }
      if (tree_hash::parent_cv(std::span<const uint8_t, 64>(p.pair), item->is_root) != expected) {
        end = EncodedItem{EncodeError{EncodeError::Kind::parent_hash_mismatch, item->node, {}}};
        break;
      }
      // Right goes below left, as the walk visits the left subtree first. A child the walk will
      // skip gets no entry, or every later item would be compared with the wrong hash.
      if (item->right) expected_.push_back(Hash::from_span(std::span(p.pair).last(32)));
      if (item->left) expected_.push_back(Hash::from_span(std::span(p.pair).first(32)));
      out.push_back(EncodedItem{std::move(p)});
      continue;
    }
    // A group's ready value fits only a whole, non-root leaf: a root leaf hashes differently, and
    // a partly selected one needs the pairs inside it.
    if (groups_ && item->selection.is_all() && !item->is_root) {
      // Hashed as the source read it: compared here, and nothing from a bad
      // leaf on goes out.
      auto g = groups_->group(item->start_chunk / (kGroupSize / kChunkSize));
      if (!g) {
        end = EncodedItem{EncodeError{EncodeError::Kind::io, 0, std::move(g).error()}};
        break;
      }
      ROVU_CHECK(g->bytes.size() == item->size, "a group source's group has the leaf's size");
      if (g->value != expected) {
        end = EncodedItem{EncodeError{EncodeError::Kind::leaf_hash_mismatch, item->start_chunk, {}}};
        break;
      }
      ++whole;
      out.push_back(EncodedItem{EncodedItem::Leaf{item->start_chunk * kChunkSize, std::move(g->bytes)}});
      continue;
    }
    auto bytes = data_.read_bytes_at(item->start_chunk * kChunkSize, item->size);
    if (!bytes) {
      end = EncodedItem{EncodeError{EncodeError::Kind::io, 0, std::move(bytes).error()}};
      break;
    }
    if (item->selection.is_all()) {
      ++whole;
      leaves.add(item->start_chunk, *bytes, expected, item->is_root);
      leaf_at.push_back(out.size());
      out.push_back(EncodedItem{EncodedItem::Leaf{item->start_chunk * kChunkSize, std::move(*bytes)}});
      continue;
    }
    // The items are collected apart and moved to out only once the group's hash matches. The full
    // group is read even for one selected chunk, since the hash covers all of it.
    items.clear();
    Hash got = outboard::encode_selected(item->start_chunk, *bytes, item->is_root, item->selection, 4, items);
    if (got != expected) {
      end = EncodedItem{EncodeError{EncodeError::Kind::leaf_hash_mismatch, item->start_chunk, {}}};
      break;
    }
    std::move(items.begin(), items.end(), std::back_inserter(out));
  }
  // The index counts waiting leaves and leaf_at turns it into a place in out. If they sit at 3, 4
  // and 6 and the second is bad, everything from 4 on is dropped, including parents that had
  // passed.
  if (auto bad = leaves.first_mismatch()) {
    // Nothing from the bad leaf on goes out.
    const uint64_t chunk = std::get<EncodedItem::Leaf>(out[leaf_at[*bad]].v).offset / kChunkSize;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(leaf_at[*bad]), out.end());
    end = EncodedItem{EncodeError{EncodeError::Kind::leaf_hash_mismatch, chunk, {}}};
  }
  if (end) {
    out.push_back(std::move(*end));
    done_ = true;
  }
}

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::chunk_not_found:
      return "not found";
    case Kind::parent_not_found:
      return fmt::format("parent not found TreeNode({})", node_or_chunk);
    case Kind::leaf_not_found:
      return fmt::format("chunk not found {}", node_or_chunk);
    case Kind::parent_hash_mismatch:
      return fmt::format("parent hash mismatch: TreeNode({})", node_or_chunk);
    case Kind::leaf_hash_mismatch:
      return fmt::format("leaf hash mismatch: {}", node_or_chunk);
    case Kind::read:
      return "read: " + source.message;
    case Kind::write:
      return "io: " + source.message;
  }
  return "?";
}

// leaf_at and consumed_before run parallel to the leaves added, so the index of a mismatch finds
// both the output and the input position to go back to.
struct Decoder::RunScratch {
  tree_hash::LeafCheck leaves;
  std::vector<size_t> leaf_at;          // each waiting leaf's place in `out`
  std::vector<size_t> consumed_before;  // the run's bytes before each waiting leaf
};

Decoder::Decoder(Hash root, uint64_t size, const ChunkRanges& selection)
    : walk_(size, 0, selection, 4), scratch_(std::make_unique<RunScratch>()) {
  expected_.push_back(root);
}

Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

// Only peeks: the item stays queued until it is fed, so repeated calls give the same answer.
// Asking for 0 bytes ahead still loads one item when the queue is empty.
std::optional<Decoder::Next> Decoder::next_item() {
  if (ahead_.empty() && !walk_done_) bytes_ahead(0);
  if (ahead_.empty()) return std::nullopt;
  const TreeItem& item = ahead_.front();
  if (item.kind == TreeItem::Kind::parent) return Next{true, 64, item.node, 0};
  return Next{false, item.size, 0, item.start_chunk};
}

// Queues whole items until their bytes reach at_least and returns the total, which can be more, or
// less once the walk ends. Two parents for a request of 100 give 128. Each removal from ahead_
// must subtract its size to keep the sum true.
uint64_t Decoder::bytes_ahead(uint64_t at_least) {
  while (!walk_done_ && (ahead_.empty() || ahead_bytes_ < at_least)) {
    auto item = walk_.next();
    if (!item) {
      walk_done_ = true;
      break;
    }
    ahead_bytes_ += item->kind == TreeItem::Kind::parent ? 64 : item->size;
    ahead_.push_back(std::move(*item));
  }
  return ahead_bytes_;
}

common::Expected<BaoChunkItem, DecodeError> Decoder::feed(std::span<const uint8_t> bytes) {
  ROVU_CHECK(!ahead_.empty(), "feed without a pending item");
  // A parent's pair is copied into the item anyway.
  if (ahead_.front().kind == TreeItem::Kind::parent) return feed_parent(bytes);
  // The span does not own its bytes but the returned leaf keeps them, hence the copy; the Bytes
  // overload avoids it.
  return feed(Bytes::copy_from(bytes));
}

common::Expected<BaoChunkItem, DecodeError> Decoder::feed(const Bytes& bytes) {
  ROVU_CHECK(!ahead_.empty(), "feed without a pending item");
  if (ahead_.front().kind == TreeItem::Kind::parent) return feed_parent(bytes.span());
  // The item and its expected hash are removed before the check, so a leaf that fails cannot be
  // fed again. payload_ grows only after a match.
  TreeItem item = std::move(ahead_.front());
  ahead_.pop_front();
  ahead_bytes_ -= item.size;
  ROVU_CHECK(!expected_.empty(), "decoder ran out of expected hashes");
  Hash expected = expected_.back();
  expected_.pop_back();
  ROVU_CHECK(bytes.size() == item.size, "a leaf has the announced size");
  if (tree_hash::hash_subtree(item.start_chunk, bytes, item.is_root) != expected) {
    return std::unexpected(DecodeError{DecodeError::Kind::leaf_hash_mismatch, item.start_chunk, {}});
  }
  payload_ += bytes.size();
  return BaoChunkItem{EncodedItem::Leaf{item.start_chunk * kChunkSize, bytes}};
}

common::Expected<BaoChunkItem, DecodeError> Decoder::feed_parent(std::span<const uint8_t> bytes) {
  TreeItem item = std::move(ahead_.front());
  ahead_.pop_front();
  ahead_bytes_ -= 64;
  ROVU_CHECK(!expected_.empty(), "decoder ran out of expected hashes");
  Hash expected = expected_.back();
  expected_.pop_back();
  ROVU_CHECK(bytes.size() == 64, "a parent is 64 bytes");
  EncodedItem::Parent p{item.node, {}};
  std::copy(bytes.data(), bytes.data() + 64, p.pair.begin());
  auto pair = std::span<const uint8_t, 64>(p.pair);
  if (item.right) expected_.push_back(Hash::from_span(pair.last<32>()));
  if (item.left) expected_.push_back(Hash::from_span(pair.first<32>()));
  if (tree_hash::parent_cv(pair, item.is_root) != expected) {
    return std::unexpected(DecodeError{DecodeError::Kind::parent_hash_mismatch, item.node, {}});
  }
  other_ += 64;
  return BaoChunkItem{std::move(p)};
}

// Takes as many complete items as bytes holds, up to max_items new ones. A partial item at the end
// is left unconsumed: with two parents next, 150 bytes give consumed = 128, and the caller passes
// the other 22 again with more data.
Decoder::Run Decoder::feed_run(const Bytes& bytes, size_t max_items, std::vector<BaoChunkItem>& out) {
  // Parents are checked as they come, since each gives the expected values
  // below it; the leaves wait and are checked at the end, in one call.
  Run run;
  auto& [leaves, leaf_at, consumed_before] = *scratch_;
  leaves.clear();
  leaf_at.clear();
  consumed_before.clear();
  const size_t first = out.size();
  const uint64_t payload_before = payload_, other_before = other_;
  while (out.size() - first < max_items) {
    auto next = next_item();
    if (!next || bytes.size() - run.consumed < next->bytes) break;
    if (next->is_parent) {
      auto item = feed_parent(bytes.span().subspan(run.consumed, 64));
      if (!item) {
        // consumed is not advanced, so it points at the failing parent. The leaves before it are
        // still checked below.
        run.error = std::move(item).error();
        break;
      }
      out.push_back(std::move(*item));
    } else {
      TreeItem item = std::move(ahead_.front());
      ahead_.pop_front();
      ahead_bytes_ -= item.size;
      ROVU_CHECK(!expected_.empty(), "decoder ran out of expected hashes");
      Bytes leaf = bytes.slice(run.consumed, item.size);
      leaves.add(item.start_chunk, leaf, expected_.back(), item.is_root);
      // Popped only after add has been given the value, because back() refers to the element on
      // the stack.
      expected_.pop_back();
      leaf_at.push_back(out.size());
      consumed_before.push_back(run.consumed);
      payload_ += item.size;
      out.push_back(BaoChunkItem{EncodedItem::Leaf{item.start_chunk * kChunkSize, std::move(leaf)}});
    }
    run.consumed += next->bytes;
  }
  if (leaves.size() == 0) return run;
  // The loop stops at a bad parent, so every waiting leaf lies before it; a leaf mismatch
  // therefore overrides that error. ahead_ and expected_ are not rewound, so decoding cannot
  // resume afterwards.
  if (auto bad = leaves.first_mismatch()) {
    const auto& leaf = std::get<EncodedItem::Leaf>(out[leaf_at[*bad]].v);
    run.error = DecodeError{DecodeError::Kind::leaf_hash_mismatch, leaf.offset / kChunkSize, {}};
    run.consumed = consumed_before[*bad];
    // Only what came before the bad leaf counts as read.
    out.resize(leaf_at[*bad]);
    // The counters already include the bad leaf and what followed it. They restart from their
    // values before the run, and the items kept from this call are counted again: 64 for a parent,
    // the data size for a leaf.
    payload_ = payload_before;
    other_ = other_before;
    for (size_t i = first; i < out.size(); ++i) {
      if (auto* l = std::get_if<EncodedItem::Leaf>(&out[i].v)) {
        payload_ += l->data.size();
      } else {
        other_ += 64;
      }
    }
  }
  return run;
}

}  // namespace stream

}  // namespace rovuvirod::blobstore
