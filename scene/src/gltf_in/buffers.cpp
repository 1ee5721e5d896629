// Buffers and buffer views: every buffer loaded once before the scene is
// built, every view cut (plain) or decoded (meshopt) on first use and
// shared from the import's cache afterwards.
//
// Plain views and buffer 0 of a GLB are not copied: they are spans of the
// bytes they come from, which they keep alive.
#include <fmt/format.h>

#include "gltf_in/internal.h"
#include "meshopt/meshopt.h"
#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::gltf_in {
namespace {

// Either extension's flag is enough, and only a boolean true counts. The look-ups can be chained
// without checks because a missing member yields a value that can itself be asked for members.
bool is_fallback(const Json& buffer) {
  const Json& extensions = member(buffer, "extensions");
  const Json& ext = member(member(extensions, "EXT_meshopt_compression"), "fallback");
  if (ext.is_boolean() && ext.get<bool>()) return true;
  const Json& khr = member(member(extensions, "KHR_meshopt_compression"), "fallback");
  return khr.is_boolean() && khr.get<bool>();
}

// The text after the last slash or backslash.
std::string_view last_segment(std::string_view uri) {
  // Both separators count, so "a/b\c.bin" gives "c.bin". load_buffers uses this to name a missing
  // buffer without its directory.
  const std::size_t at = uri.find_last_of("/\\");
  return at == uri.npos ? uri : uri.substr(at + 1);
}

// The compression record in a view's extensions: EXT first, then KHR; none
// for a plain view.
const Json* compression_record(const Json& extensions) {
  if (!extensions.is_object()) return nullptr;  // most views: no look-ups
  // An EXT entry that is not an object is passed over and KHR is still tried. The pointer returned
  // leads into the document.
  if (const Json& ext = member(extensions, "EXT_meshopt_compression"); ext.is_object()) return &ext;
  if (const Json& khr = member(extensions, "KHR_meshopt_compression"); khr.is_object()) return &khr;
  return nullptr;
}

enum class MeshoptMode : std::uint8_t { attributes, triangles, indices };
enum class MeshoptFilter : std::uint8_t { none, octahedral, quaternion, exponential, color };

// Multiples of 4 from 4 to 256: 12 is accepted, 14 and 260 are not.
bool vertex_stride(std::uint64_t stride) {
  return stride >= 4 && stride <= 256 && stride % 4 == 0;
}

// Whether (mode, filter, stride, count) is one the decoders take.
bool accepted(MeshoptMode mode, MeshoptFilter filter, std::uint64_t stride, std::uint64_t count) {
  // A filter other than none goes with attribute data alone, and most of them fix the element size
  // as well. This has to be asked before decoding, because the decoders and filters are handed the
  // stride as it stands.
  switch (filter) {
    case MeshoptFilter::none:
      switch (mode) {
        case MeshoptMode::attributes:
          return vertex_stride(stride);
        case MeshoptMode::triangles:
          // Count is the number of indices here, not triangles, so it must divide by 3: 36 passes
          // and 35 does not.
          return (stride == 2 || stride == 4) && count % 3 == 0;
        case MeshoptMode::indices:
          return stride == 2 || stride == 4;
      }
      return false;
    case MeshoptFilter::octahedral:
    case MeshoptFilter::color:
      return mode == MeshoptMode::attributes && (stride == 4 || stride == 8);
    case MeshoptFilter::quaternion:
      return mode == MeshoptMode::attributes && stride == 8;
    case MeshoptFilter::exponential:
      return mode == MeshoptMode::attributes && vertex_stride(stride);
  }
  return false;
}

// A missing mode gives none and so fails the view, unlike a missing filter, which
// decode_meshopt_view reads as "NONE".
std::optional<MeshoptMode> parse_mode(const Json& mode) {
  if (!mode.is_string()) return std::nullopt;
  const std::string_view m = mode.string();
  if (m == "ATTRIBUTES") return MeshoptMode::attributes;
  if (m == "TRIANGLES") return MeshoptMode::triangles;
  if (m == "INDICES") return MeshoptMode::indices;
  return std::nullopt;
}

std::optional<MeshoptFilter> parse_filter(std::string_view f) {
  if (f == "NONE") return MeshoptFilter::none;
  if (f == "OCTAHEDRAL") return MeshoptFilter::octahedral;
  if (f == "QUATERNION") return MeshoptFilter::quaternion;
  if (f == "EXPONENTIAL") return MeshoptFilter::exponential;
  if (f == "COLOR") return MeshoptFilter::color;
  return std::nullopt;
}

}  // namespace

// The list gets one entry per document buffer, in order, because views refer to buffers by index.
// A fallback buffer keeps its place as an empty entry, which buffer_range refuses if a view asks
// for it.
DecodeResult<BufferList> load_buffers(const Json& root, std::optional<SharedView> bin,
                                      const DependencyResolver& dependencies) {
  const auto buffers = ROVU_TRY(array_member(root, "buffers"));
  BufferList list;
  list.reserve(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const Json& buffer = buffers[i];
    const std::uint64_t byte_length = ROVU_TRY(uint_field(buffer, "byteLength"));
    const bool fallback = is_fallback(buffer);
    const Json& uri = member(buffer, "uri");
    std::optional<SharedView> entry;
    if (fallback) {
      // Never loaded, whatever its uri names.
    } else if (uri.is_string()) {
      const std::string_view text = uri.string();
      // A resolver that has no data gives none rather than a failure; this becomes a refusal that
      // names the buffer, so the caller can learn which dependency to supply.
      entry = ROVU_TRY(resolve_uri(text, dependencies));
      if (!entry)
        return std::unexpected(
            declined(RefusalReason::dependency_required,
                     fmt::format("buffer {} ({}) was not provided", i, job::cap_text(last_segment(text)))));
    } else if (i == 0) {
      if (!bin) return std::unexpected(corrupt("buffer 0 has no uri and no BIN chunk"));
      // Copies the view, not the data: the entry shares ownership of the BIN bytes.
      entry = bin;
    } else {
      return std::unexpected(corrupt(fmt::format("buffer {} has no data", i)));
    }
    // Surplus bytes are allowed. A GLB pads its BIN chunk to a multiple of 4, so a byteLength of
    // 10 can come with 12 bytes.
    if (entry && entry->bytes.size() < byte_length)
      return std::unexpected(corrupt(fmt::format("buffer {} is shorter than its byteLength", i)));
    list.push_back(std::move(entry));
  }
  return list;
}

DecodeResult<std::span<const std::uint8_t>> buffer_range(const BufferList& buffers, std::uint64_t buffer,
                                                         std::uint64_t offset, std::uint64_t length) {
  if (buffer >= buffers.size()) return std::unexpected(out_of_range("buffer"));
  const auto& entry = buffers[buffer];
  if (!entry)
    return std::unexpected(corrupt(fmt::format("buffer {} is a meshopt fallback with no data", buffer)));
  // The sum is tested for overflow first; without this a huge offset could wrap to a small end and
  // pass the range test that follows.
  if (offset > UINT64_MAX - length) return std::unexpected(out_of_range("byteLength"));
  if (offset + length > entry->bytes.size()) return std::unexpected(out_of_range("bufferView range"));
  return entry->bytes.subspan(offset, length);
}

namespace {

DecodeResult<std::span<const Json>> kept_array(const Json& root, std::optional<std::span<const Json>>& kept,
                                               std::string_view key) {
  // The array is looked up on the first call and its span kept for later ones. The span points
  // into root, so the document must not change during the import.
  if (!kept) kept = ROVU_TRY(array_member(root, key));
  return *kept;
}

}  // namespace

DecodeResult<std::span<const Json>> accessor_list(GltfImport& import) {
  return kept_array(import.root, import.accessors, "accessors");
}

DecodeResult<std::span<const Json>> view_list(GltfImport& import) {
  return kept_array(import.root, import.buffer_views, "bufferViews");
}

namespace {

// The members of a buffer view its reader asks for, found in one walk over
// its members rather than a look-up each; an absent one is null.
struct ViewFields {
  const Json* buffer = &kAbsent;
  const Json* byte_length = &kAbsent;
  const Json* byte_offset = &kAbsent;
  const Json* byte_stride = &kAbsent;
  const Json* extensions = &kAbsent;
};

// Keys are sorted out by length as in accessor_fields: "buffer" has 6 characters and the other
// four have 10.
ViewFields view_fields(const Json& view) {
  ViewFields f;
  for (const JsonMember& m : view.items()) {
    const std::string_view k = m.key();
    switch (k.size()) {
      case 6:
        if (k == "buffer") f.buffer = &m.value;
        break;
      case 10:
        if (k == "byteLength")
          f.byte_length = &m.value;
        else if (k == "byteOffset")
          f.byte_offset = &m.value;
        else if (k == "byteStride")
          f.byte_stride = &m.value;
        else if (k == "extensions")
          f.extensions = &m.value;
        break;
      default:
        break;
    }
  }
  return f;
}

}  // namespace

DecodeResult<SharedView> view_bytes(GltfImport& import, std::uint64_t view, const Json** byte_stride) {
  if (const auto it = import.views.find(view); it != import.views.end()) {
    // The index needs no range check here, since a view enters the cache only after passing the
    // check below. The stride comes from the view's own member, the same source as on first use.
    if (byte_stride) *byte_stride = &member(ROVU_TRY(view_list(import))[view], "byteStride");
    return it->second;
  }
  const auto views = ROVU_TRY(view_list(import));
  if (view >= views.size()) return std::unexpected(out_of_range("bufferView"));
  const ViewFields fields = view_fields(views[view]);
  // Set before the data is read and taken from the view, not from the compression record, whose
  // byteStride describes the decoded elements.
  if (byte_stride) *byte_stride = fields.byte_stride;
  SharedView bytes;
  if (const Json* record = compression_record(*fields.extensions)) {
    // The compressed bytes are found through the record's own buffer, offset and length. The
    // view's own buffer member is not consulted on this path.
    const auto buffer = ROVU_TRY(index_member(*record, "buffer"));
    if (!buffer) return std::unexpected(corrupt("meshopt view has no buffer"));
    const std::uint64_t offset = ROVU_TRY(uint_field(*record, "byteOffset"));
    const std::uint64_t length = ROVU_TRY(uint_field(*record, "byteLength"));
    const auto compressed = ROVU_TRY(buffer_range(import.buffers, *buffer, offset, length));
    bytes = ROVU_TRY(decode_meshopt_view(compressed, *record));
    // The decoded size is count x byteStride of the record. Accessors are checked against the real
    // size, so a document whose two statements differ is refused rather than interpreted.
    if (ROVU_TRY(uint_value(*fields.byte_length, "byteLength")) != bytes.bytes.size())
      return std::unexpected(corrupt("meshopt view byteLength disagrees with count × byteStride"));
    // Only decoded views are kept: a plain one is a few look-ups away, and
    // a document of many meshes reads thousands of them once each.
    import.views.emplace(view, bytes);
  } else {
    const auto buffer = ROVU_TRY(index_value(*fields.buffer, "buffer"));
    if (!buffer) return std::unexpected(corrupt("bufferView has no buffer"));
    const std::uint64_t offset = ROVU_TRY(uint_value(*fields.byte_offset, "byteOffset"));
    const std::uint64_t length = ROVU_TRY(uint_value(*fields.byte_length, "byteLength"));
    bytes.bytes = ROVU_TRY(buffer_range(import.buffers, *buffer, offset, length));
    // The entry can be dereferenced because buffer_range has just refused a bad index and an empty
    // entry. Sharing its owner keeps the span valid for as long as the view is held.
    bytes.owner = import.buffers[*buffer]->owner;
  }
  return bytes;
}

DecodeResult<SharedView> decode_meshopt_view(std::span<const std::uint8_t> compressed, const Json& record) {
  const std::uint64_t count = ROVU_TRY(uint_field(record, "count"));
  const std::uint64_t stride = ROVU_TRY(uint_field(record, "byteStride"));
  // The cap on count comes before the multiplication below; the stride is held to 256 at most by
  // accepted.
  if (count == 0 || count > kCountLimit) return std::unexpected(corrupt("meshopt view count"));
  const Json& mode_value = member(record, "mode");
  const Json& filter_value = member(record, "filter");
  const std::string filter_text = filter_value.is_string() ? filter_value.get<std::string>() : "NONE";
  const auto mode = parse_mode(mode_value);
  const auto filter = parse_filter(filter_text);
  if (!mode || !filter || !accepted(*mode, *filter, stride, count))
    return std::unexpected(corrupt(fmt::format("meshopt view mode {} filter {} stride {}",
                                               fmt_optional_text(mode_value), filter_text, stride)));

  // At most 2^31 x 256 bytes: no overflow.
  const std::uint64_t size = count * stride;
  // The block is held by a shared pointer from the start, so each failure below releases it on
  // return and success hands it to the view.
  auto out = std::make_shared<ReservedBytes>(ReservedBytes::reserve(size));
  if (!out->ok()) return std::unexpected(memory_limit_failure("meshopt view", size));
  const std::span<std::uint8_t> data(out->data(), size);
  // Starts out as a failure, so a mode that no case handles could not pass as decoded.
  int result = meshopt::kBadArguments;
  switch (*mode) {
    case MeshoptMode::attributes:
      result = meshopt::decode_vertex_buffer(data, count, stride, compressed);
      break;
    case MeshoptMode::triangles:
      result = meshopt::decode_index_buffer(data, count, stride, compressed);
      break;
    case MeshoptMode::indices:
      result = meshopt::decode_index_sequence(data, count, stride, compressed);
      break;
  }
  if (result != meshopt::kDecoded)
    return std::unexpected(corrupt(fmt::format("meshopt decode failed ({})", result)));
  // Filters rewrite the decoded elements in place and leave their size as it was, so they have to
  // run after a successful decode and need no second block.
  switch (*filter) {
    case MeshoptFilter::none:
      break;
    case MeshoptFilter::octahedral:
      meshopt::decode_filter_oct(data, count, stride);
      break;
    case MeshoptFilter::quaternion:
      meshopt::decode_filter_quat(data, count, stride);
      break;
    case MeshoptFilter::exponential:
      meshopt::decode_filter_exp(data, count, stride);
      break;
    case MeshoptFilter::color:
      meshopt::decode_filter_color(data, count, stride);
      break;
  }
  SharedView view;
  view.bytes = data;
  // The span in view.bytes stays valid across this move: ownership of the block changes hands, but
  // the bytes stay where they are.
  view.owner = std::move(out);
  return view;
}

}  // namespace rovuvirod::scene::gltf_in
