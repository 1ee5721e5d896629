// Layer stacks over text layers held in memory: a resolver that anchors
// relative paths at the anchoring layer's folder, a layer store, and the
// stage's opening as far as the layer graph needs it (the root layer's
// sublayer tree loaded through the store and admitted, then the initial
// refreshes). Edits go through each layer's edit overlay.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/asset.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/usd/file_formats.h"

namespace rovuvirod::usd::test_stage {

// Files by absolute path; relative paths anchor at the anchor's folder.
class FolderResolver final : public ar::Resolver {
 public:
  // Looked up afresh on each open, so replacing an entry changes what the next open reads but not
  // the assets already opened.
  std::map<std::string, std::string> files;
  // Identifiers that resolve to another file path (a location other than
  // the identifier).
  std::map<std::string, std::string> aliases;
  // Texts that a search would find, and how many identifiers were made.
  std::unordered_set<std::string> searched;
  size_t identifiers_made = 0;

  // Empty paths, absolute paths and paths without an anchor are only normalised. Otherwise the
  // anchor's text up to its last slash goes in front: "./b.usda" anchored at "/s/root.usda"
  // becomes "/s/./b.usda", then "/s/b.usda". An anchor with no slash gives an empty folder,
  // because npos + 1 wraps to 0.
  std::string make_identifier(std::string_view asset_path, std::optional<std::string_view> anchor) override {
    ++identifiers_made;
    if (asset_path.empty() || asset_path.front() == '/' || !anchor) return normalize(std::string(asset_path));
    std::string dir(anchor->substr(0, anchor->rfind('/') + 1));
    return normalize(dir + std::string(asset_path));
  }
  std::optional<std::string> resolve(std::string_view id) override {
    // An alias wins over a file stored under the same identifier, and its target is not checked
    // here; a missing target shows up only in open_asset.
    if (auto alias = aliases.find(std::string(id)); alias != aliases.end()) return alias->second;
    if (files.contains(std::string(id))) return std::string(id);
    return std::nullopt;
  }
  std::optional<std::string> locate_new_asset(std::string_view id) override { return std::string(id); }
  common::Expected<std::unique_ptr<ar::AssetStream>, ar::OpenError> open_asset(
      std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end())
      return std::unexpected(ar::OpenError{{common::ErrorKind::not_found, "no such file"}, nullptr});
    // The asset owns a copy of the text, so a later write() cannot change bytes that are still
    // being read.
    std::vector<uint8_t> bytes(it->second.begin(), it->second.end());
    return std::make_unique<ar::BytesAsset>(ar::AssetBytes(std::move(bytes)));
  }
  std::string extension(std::string_view p) override {
    size_t dot = p.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(p.substr(dot + 1));
  }
  std::vector<std::string> uri_schemes() override { return {}; }
  bool is_search_dependent(std::string_view p) override { return searched.contains(std::string(p)); }
  std::string normalize_identifier(std::string_view id) override { return normalize(std::string(id)); }
  ar::ResolverContext new_context() override { return {}; }
  // The time is constant, so a rewritten file cannot be told from the old one by its modification
  // time.
  std::optional<int64_t> modification_time(std::string_view, std::string_view) override { return 1; }
  std::string description() override { return "folder"; }
  std::optional<uint64_t> cache_identity() override { return std::nullopt; }

 private:
  // Drops "./" pieces.
  static std::string normalize(std::string text) {
    // Erasing two characters leaves the second slash to join the pieces, and the search restarts
    // so that runs collapse too: "/a/././b" becomes "/a/./b", then "/a/b". Pieces of ".." stay as
    // they are.
    for (size_t at; (at = text.find("/./")) != std::string::npos;) text.erase(at, 2);
    if (text.starts_with("./")) text.erase(0, 2);
    return text;
  }
};

struct OpenOptions {
  std::vector<std::string> muted;
  std::optional<std::string> session;
};

// Ties one in-memory resolver to one layer store. The resolver handle and the loading context
// share the same holder, so layers opened here and layers reached by the sublayer walk come from
// the same store.
class Stage {
 public:
  Stage() {
    handle = std::make_shared<ar::ResolverHandle>(files, holder);
    ctx.resolver = handle;
    ctx.holder = holder;
    ctx.formats = &usd::file_formats();
  }

  void write(const std::string& path, std::string_view body) {
    // The header line is added here, so the body must start after it. An existing file of that
    // path is replaced.
    files->files[path] = "#usda 1.0\n" + std::string(body);
  }

  sdf::LayerRef open(const std::string& identifier) {
    auto r = sdf::LayerStore::find_or_open(ctx, identifier);
    // Two outcomes are refused: a failed open, which carries an error to display, and a successful
    // call that found no layer, which has none.
    if (!r || !*r)
      throw std::runtime_error("cannot open " + identifier + (r ? "" : ": " + r.error().display()));
    return **r;
  }
  std::shared_ptr<sdf::Layer> layer(const std::string& identifier) { return open(identifier).layer(); }

  // Loads the layer's sublayer tree and admits every layer found; failed
  // loads are recorded in the graph.
  void load_tree(pcp::LayerGraph& graph, const sdf::LayerRef& root) {
    // Seeded with the root, which compose() has already admitted, so a sublayer naming the root
    // again counts as visited.
    std::unordered_set<std::string> visited{root.identifier};
    std::vector<sdf::LayerRef> out;
    vt::Dictionary variables;
    if (auto v = pcp::layer_expression_variables(root.layer()->data())) variables = *v;
    // Returning nullopt hands no layer error back to the walk; load failures are noted in the
    // graph instead.
    auto sink = [&](sdf::SublayerError error) -> std::optional<sdf::LayerError> {
      std::visit(
          [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, sdf::SublayerError::UnresolvedAsset>) {
              std::string identifier = anchored(graph, e.referencing_layer, e.asset_path);
              // An identifier that already failed keeps its entry, which may hold the error of an
              // unreadable asset; recording it again here would pass a null cause.
              if (!graph.failed_identifiers().contains(identifier))
                graph.record_failed_identifier(std::move(identifier), nullptr);
            } else if constexpr (std::is_same_v<T, sdf::SublayerError::UnreadableAsset>) {
              graph.record_failed_identifier(anchored(graph, e.referencing_layer, e.asset_path), e.source);
            }
          },
          error.v);
      return std::nullopt;
    };
    auto predicate = [](std::string_view) { return sdf::WalkAnswer::RecordAndWalk; };
    auto walked =
        sdf::LayerStore::open_sublayer_tree(ctx, root, variables, true, sink, predicate, visited, out);
    if (!walked) throw std::runtime_error(walked.error().display());
    for (sdf::LayerRef& ref : out) graph.admit_layer(std::move(ref), false, nullptr);
  }

  // The graph of a stage opened on the root layer now.
  std::unique_ptr<pcp::LayerGraph> compose(const std::string& root, const OpenOptions& options = {}) {
    // The order matters. The session and root layers must be admitted before set_root_layers,
    // which takes their ids. Muting comes after loading but before the initial refresh, so that
    // refresh already works with the muted set, and relocations are refreshed last, over the
    // stacks it built.
    auto graph = std::make_unique<pcp::LayerGraph>(handle);
    std::optional<uint32_t> session_id;
    if (options.session) {
      sdf::LayerRef session = open(*options.session);
      session_id = graph->admit_layer(session, false, nullptr).layer_id;
      load_tree(*graph, session);
    }
    sdf::LayerRef root_ref = open(root);
    graph->set_root_layers(graph->admit_layer(root_ref, false, nullptr).layer_id, session_id);
    load_tree(*graph, root_ref);
    for (const std::string& m : options.muted) graph->mute(m);
    graph->refresh(pcp::LayerGraphRefreshMode::Initial, {});
    graph->refresh_relocations();
    return graph;
  }

  std::shared_ptr<FolderResolver> files = std::make_shared<FolderResolver>();
  std::shared_ptr<sdf::LayerStoreHolder> holder = std::make_shared<sdf::LayerStoreHolder>();
  std::shared_ptr<ar::ResolverHandle> handle;
  sdf::LoadingContext ctx;

 private:
  std::string anchored(const pcp::LayerGraph&, const std::string& introduced_by, const std::string& path) {
    // Failures are recorded under the anchored name: "b.usda" introduced by "/s/root.usda" is kept
    // as "/s/b.usda".
    return handle->make_identifier(path, introduced_by);
  }
};

// A stack as text: "identifier@offset*scale" per layer, strongest first.
inline std::string describe_stack(const pcp::LayerGraph& graph, uint32_t stack_id) {
  std::string out;
  for (const pcp::StackLayer& l : graph.stack_layers(stack_id)) {
    if (!out.empty()) out += " ";
    char buf[64];
    // %g drops trailing zeros, so an offset of 10 with scale 2 reads "@10*2" and an unshifted
    // layer "@0*1".
    std::snprintf(buf, sizeof buf, "@%g*%g", l.offset, l.scale);
    out += graph.identifier_text(l.layer_id) + buf;
  }
  return out;
}

// Keeps the order of the error set, so a comparison with a fixed list also checks that order.
inline std::vector<std::string> error_texts(const pcp::CompositionErrorSet& group) {
  std::vector<std::string> out;
  for (const pcp::CompositionError& e : group.errors) out.push_back(e.display());
  return out;
}

}  // namespace rovuvirod::usd::test_stage
