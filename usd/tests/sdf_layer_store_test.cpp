// The layer store over fixture trees of text layers, packages and broken
// files made in a temporary folder, read through the default resolver.
#include "rovuvirod/usd/sdf/layer_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "package_fixture.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/ar/default_resolver.h"
#include "rovuvirod/usd/usd/file_formats.h"
#include "rovuvirod/usd/usdc/file_format.h"

namespace rovuvirod::usd::sdf {
namespace {

namespace fs = std::filesystem;
using VT = vt::ValueType;

// Parent folders are made first, so a name such as "sub/d.usda" works without setup. Binary mode
// keeps the bytes as given, which the zip and binary layer fixtures need, and the temporary stream
// closes at the end of its statement, so the file is complete on return.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Without sublayers the metadata block is left out and only the header and body remain. With
// {"b.usda", "c.usda"} the list reads "@b.usda@,\n @c.usda@" apart from indentation. Names go in
// unescaped, so they must not contain '@'.
std::string layer_text(std::vector<std::string> sublayers = {}, std::string_view body = "") {
  std::string text = "#usda 1.0\n";
  if (!sublayers.empty()) {
    text += "(\n    subLayers = [\n";
    for (size_t i = 0; i < sublayers.size(); ++i)
      text += (i ? ",\n" : "") + std::string("        @") + sublayers[i] + "@";
    text += "\n    ]\n)\n";
  }
  return text + std::string(body);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder, holder
// and store, and the exact slot numbers and layer counts below do not depend on other tests.
class Store : public ::testing::Test {
 protected:
  Store() {
    // The resolver handle and the context get the same holder, so resolving and opening work
    // against one store.
    ctx.resolver = std::make_shared<ar::ResolverHandle>(std::make_shared<ar::DefaultResolver>(), holder);
    ctx.holder = holder;
    ctx.formats = &usd::file_formats();
    // Identifiers and error texts are compared as strings with paths built from root, so symbolic
    // links in the temporary path are resolved once here.
    root = fs::canonical(dir.path()).string();
  }

  std::string at(std::string_view name) const { return root + "/" + std::string(name); }

  // There are three outcomes to tell apart: an error, a success holding nullopt when the asset
  // does not resolve, and a success holding the layer.
  common::Expected<std::optional<LayerRef>, LayerError> open(std::string_view id) {
    return LayerStore::find_or_open(ctx, id);
  }
  // A failure is recorded with its cause, but the test goes on with an empty LayerRef, whose lease
  // must not be dereferenced. ASSERT cannot be used here because the function returns a value.
  LayerRef must_open(std::string_view id) {
    auto r = open(id);
    EXPECT_TRUE(r && *r) << id << ": " << (r ? "unresolved" : r.error().display());
    return r && *r ? **r : LayerRef{};
  }
  // Folds the three outcomes into one string. A layer opened here is released again on return, so
  // asking with this method leaves no reference behind.
  std::string open_error(std::string_view id) {
    auto r = open(id);
    if (r) return *r ? "opened" : "unresolved";
    return r.error().display();
  }

  // Members are destroyed in reverse order, so the context and the holder go before the folder
  // object. The holder is also initialized before the constructor body hands it out.
  test_support::TempDir dir;
  std::string root;
  std::shared_ptr<LayerStoreHolder> holder = std::make_shared<LayerStoreHolder>();
  LoadingContext ctx;
};

TEST_F(Store, OneAssetIsOneLoadedLayer) {
  write_file(dir / "a.usda", layer_text({}, "def \"A\" {}\n"));
  LayerRef a = must_open(at("a.usda"));
  EXPECT_EQ(a.identifier, at("a.usda"));
  auto layer = a.layer();
  EXPECT_TRUE(layer->data().has_spec(Path::from_text_unchecked("/A")));
  EXPECT_EQ(layer->resolved_path(), std::nullopt);  // the location is the identifier
  EXPECT_TRUE(layer->modification_time());

  // Another name for the same file: its own identifier, the same lease.
  LayerRef b = must_open(root + "/./a.usda");
  EXPECT_EQ(b.identifier, root + "/./a.usda");
  // Comparing the lease pointers shows that the layer is shared rather than read twice; the
  // identifier belongs to the LayerRef, not to the lease.
  EXPECT_EQ(b.lease, a.lease);
  EXPECT_EQ(a.store->live_layers(), 1u);

  // An asset that does not resolve is an empty success, not an error.
  EXPECT_EQ(open_error(at("missing.usda")), "unresolved");
  EXPECT_EQ(open_error("anon:1:scratch"), "unresolved");
}

TEST_F(Store, FormatsByExtensionAndForUsdByContent) {
  // The upper-case extension must select the same format as ".usd".
  write_file(dir / "text.USD", layer_text());
  auto binary = usdc::binary_format().write_to_bytes(Data());
  ASSERT_TRUE(binary);
  const auto view = binary->view();
  // The size is passed explicitly because binary content may hold zero bytes, which would cut
  // short a plain C string.
  write_file(dir / "binary.usd", std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  write_file(dir / "junk.usd", "neither text nor binary");
  write_file(dir / "model.obj", "v 0 0 0\n");
  write_file(dir / "broken.usda", "#usda 1.0\ndef");
  fs::create_directories(dir / "folder.usda");

  EXPECT_EQ(open_error(at("text.USD")), "opened");
  EXPECT_EQ(open_error(at("binary.usd")), "opened");
  // An extension with a registered format but unknown content fails differently from ".obj", for
  // which no format is registered at all.
  EXPECT_EQ(open_error(at("junk.usd")), "no file format recognizes the content of " + at("junk.usd"));
  EXPECT_EQ(open_error(at("model.obj")), "no file format registered for " + at("model.obj"));
  EXPECT_EQ(open_error(at("folder.usda")), "read: Is a directory (os error 21)");
  EXPECT_NE(open_error(at("broken.usda")).find(at("broken.usda") + ":2:"), std::string::npos);
}

TEST_F(Store, ReleasesWaitForTheEndOfReadsAndBatches) {
  write_file(dir / "a.usda", layer_text());
  write_file(dir / "b.usda", layer_text());
  LayerRef keep = must_open(at("b.usda"));  // keeps the store alive
  std::shared_ptr<LayerStore> store = keep.store;
  {
    LayerRef a = must_open(at("a.usda"));
    // Slots are handed out in order: b.usda took 0, so a.usda gets 1.
    EXPECT_EQ(a.lease->slot(), 1u);
    LayerStoreBatch batch(store);
    // This drops the only reference to slot 1. With the batch open, the release is queued instead
    // of vacating the slot.
    a = LayerRef{};
    EXPECT_EQ(store->release_queue_size(), 1u);
    EXPECT_EQ(store->live_layers(), 2u);  // still filled while the batch is open
    // Opening it again registers a new slot: the old one is not held.
    LayerRef again = must_open(at("a.usda"));
    // Locals go in reverse order, so this reference is released before the batch ends and its
    // release is queued as well. The end of the batch then vacates slots 1 and 2, leaving b.usda
    // as the one live layer.
    EXPECT_EQ(again.lease->slot(), 2u);
  }
  // The batch ended: the old slot was vacated, the new entry stays.
  EXPECT_EQ(store->live_layers(), 1u);
  // Vacated slots stay in the table for reuse, so the count remains 3 with one layer live.
  EXPECT_EQ(store->slot_count(), 3u);
  LayerRef reused = must_open(at("a.usda"));
  EXPECT_EQ(reused.lease->slot(), 2u);  // both were vacated; the last freed comes first
  // Slot 2 was vacated once since its first use, and its generation now reads 1.
  EXPECT_EQ(reused.lease->generation(), 1u);

  // While a read is open nothing new registers; loaded layers are found.
  {
    LayerStoreRead read(store);
    EXPECT_EQ(open_error(at("b.usda")), "opened");
    write_file(dir / "c.usda", layer_text());
    // A new layer needs a slot, which cannot be registered while the read borrows the table. The
    // call reports this as an error instead of waiting, and the same call succeeds once the read
    // has ended.
    EXPECT_EQ(open_error(at("c.usda")), "the layer or its registry is in use by a borrow or an edit");
  }
  EXPECT_EQ(open_error(at("c.usda")), "opened");

  // The last LayerRef takes the store with it.
  std::weak_ptr<LayerStore> weak = store;
  // The local pointer is a strong reference too and must go first. The fixture's holder is still
  // alive at the check, so it does not keep the store alive by itself.
  store.reset();
  keep = LayerRef{};
  reused = LayerRef{};
  EXPECT_TRUE(weak.expired());
}

TEST_F(Store, ListenerRemovalsWaitForTheSlotTable) {
  write_file(dir / "a.usda", layer_text());
  LayerRef a = must_open(at("a.usda"));
  int calls = 0;
  auto listener = std::make_shared<LayerListener>([&](const auto&) { ++calls; });
  // The returned handle stands for the registration: resetting it asks for the listener's removal.
  std::optional<LayerListenerHandle> handle = a.store->add_listener(*a.lease, listener);
  std::shared_ptr<Layer> layer = a.layer();
  {
    LayerStoreRead read(a.store);
    handle.reset();  // queued while the table is borrowed
  }
  // One count is the local pointer, the other is held by the registration, so a count of 2 shows
  // that the removal has not been applied yet.
  EXPECT_EQ(listener.use_count(), 2);  // still registered
  { LayerStoreBatch touch(a.store); }
  write_file(dir / "b.usda", layer_text());
  must_open(at("b.usda"));  // registration takes the exclusive borrow: the queue is applied
  EXPECT_EQ(listener.use_count(), 1);
  // Neither loading another layer nor removing the listener counts as a change to a.usda, so the
  // callback never ran.
  EXPECT_EQ(calls, 0);
}

TEST_F(Store, PackagesAreListedWhileALayerFromThemLives) {
  // The inner archive becomes the first entry of the outer one. Opening a package goes to its
  // first entry, so pack.usdz leads through inner.usdz to scene.usda.
  const auto inner = ar::make_zip({{"scene.usda", layer_text({}, "def \"In\" {}\n")}, {"img.png", "png"}});
  const auto pack =
      ar::make_zip({{"inner.usdz", std::string(inner.begin(), inner.end())}, {"tex.png", "png"}});
  write_file(dir / "pack.usdz", std::string_view(reinterpret_cast<const char*>(pack.data()), pack.size()));
  LayerRef p = must_open(at("pack.usdz"));
  const std::string location = at("pack.usdz") + "[inner.usdz[scene.usda]]";
  ASSERT_TRUE(p.lease->location());
  EXPECT_EQ(p.lease->location()->path, location);
  EXPECT_EQ(p.layer()->resolved_path(), location);
  EXPECT_TRUE(p.layer()->data().has_spec(Path::from_text_unchecked("/In")));
  // Both the outer package and the nested one are recorded for the slot of the layer that was
  // reached through them.
  EXPECT_EQ(p.store->package_aliases(p.lease->slot()),
            (std::vector<std::string>{at("pack.usdz"), at("pack.usdz") + "[inner.usdz]"}));
  auto listed = p.store->find_package(at("pack.usdz"));
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, (std::vector<std::string>{"inner.usdz", "tex.png"}));

  // The store's own listing answers only for what it lists.
  StorePackageListing view(p.store);
  EXPECT_TRUE(view.entries(at("pack.usdz")));
  EXPECT_FALSE(view.entries(at("other.usdz")));
  // Asset paths of the package's layers anchor inside it.
  EXPECT_EQ(ar::anchor_asset_path_for_layer(ctx.resolver, location, "img.png"),
            at("pack.usdz") + "[inner.usdz[img.png]]");
  // The inner package has img.png but no other.usda, so the first path is anchored inside it and
  // this one comes back unchanged.
  EXPECT_EQ(ar::anchor_asset_path_for_layer(ctx.resolver, location, "other.usda"), "other.usda");

  // This pointer keeps the store alive after its last layer is dropped, so that it can still be
  // asked about the package.
  std::shared_ptr<LayerStore> store = p.store;
  p = LayerRef{};
  store->flush_deferred();
  EXPECT_FALSE(store->find_package(at("pack.usdz")));
}

TEST_F(Store, SublayerTreesOpenInPreOrderAndReportEachFailureOnce) {
  // root -> b (twice), missing, a failing expression (twice), an evaluated
  // path, a folder that cannot be read, and a cycle back to root through b.
  write_file(dir / "root.usda",
             layer_text({"b.usda", "./b.usda", "missing.usda", "`if(eq(${X}, 1), 'c.usda')`", "`len(`",
                         "`len(`", "`'${WHO}.usda'`", "folder.usda", "folder.usda"}));
  write_file(dir / "b.usda", layer_text({"root.usda", "sub/d.usda"}));
  write_file(dir / "sub/d.usda", layer_text());
  write_file(dir / "e.usda", layer_text());
  fs::create_directories(dir / "folder.usda");
  LayerRef root_ref = must_open(at("root.usda"));

  vt::Dictionary vars;
  // With X at 2 the condition is false and there is no other branch, so the expression names no
  // sublayer and gives no error. WHO turns the last expression into "e.usda".
  vars.insert("X", vt::Value::make<VT::Int>(2));
  vars.insert("WHO", vt::Value::make<VT::String>("e"));
  std::vector<std::string> errors;
  // Returning nullopt tells the walk to go on, so the failures gather in the order they were met.
  SublayerErrorSink sink = [&](SublayerError e) -> std::optional<LayerError> {
    errors.push_back(e.display());
    return std::nullopt;
  };
  SublayerPredicate all = [](std::string_view) { return WalkAnswer::RecordAndWalk; };
  // The root's identifier is in the set from the start, and b.usda's reference back to it adds no
  // second entry.
  std::unordered_set<std::string> visited{root_ref.identifier};
  std::vector<LayerRef> out;
  ASSERT_TRUE(LayerStore::open_sublayer_tree(ctx, root_ref, vars, false, sink, all, visited, out));

  std::vector<std::string> ids;
  for (const LayerRef& r : out) ids.push_back(r.identifier);
  // Pre-order puts sub/d.usda right after its parent b.usda and before the root's later sublayer
  // e.usda. The second spelling "./b.usda" adds nothing.
  EXPECT_EQ(ids, (std::vector<std::string>{at("root.usda"), at("b.usda"), at("sub/d.usda"), at("e.usda")}));
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "failed to resolve sublayer asset: missing.usda (referenced by " + at("root.usda") + ")",
                "invalid sublayer expression `len(` in " + at("root.usda") + ": Unexpected end of input",
                "failed to read sublayer asset: folder.usda (referenced by " + at("root.usda") + ")",
            }));

  // A sink that stops: its error ends the walk.
  std::unordered_set<std::string> visited2{root_ref.identifier};
  std::vector<LayerRef> out2;
  // Handing the error back ends the walk at the first failure, missing.usda, so the bad expression
  // and the folder are not reached.
  SublayerErrorSink stop = [](SublayerError e) -> std::optional<LayerError> {
    return LayerError(std::move(e));
  };
  auto stopped = LayerStore::open_sublayer_tree(ctx, root_ref, vars, false, stop, all, visited2, out2);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(),
            "failed to resolve sublayer asset: missing.usda (referenced by " + at("root.usda") + ")");

  // Answers: record only (no walk), and walk-only layers opened only when asked.
  std::vector<LayerRef> out3;
  std::unordered_set<std::string> visited3;
  SublayerPredicate record_only = [](std::string_view) { return WalkAnswer::RecordOnly; };
  ASSERT_TRUE(LayerStore::open_sublayer_tree(ctx, root_ref, vars, false, sink, record_only, visited3, out3));
  // The one recorded layer is the root itself.
  EXPECT_EQ(out3.size(), 1u);
  std::vector<LayerRef> out4;
  std::unordered_set<std::string> visited4{root_ref.identifier};
  SublayerPredicate walk_only = [](std::string_view) { return WalkAnswer::WalkOnly; };
  // The sink still appends to this vector, so the three errors of the first walk must go before
  // counting again.
  errors.clear();
  ASSERT_TRUE(LayerStore::open_sublayer_tree(ctx, root_ref, vars, false, sink, walk_only, visited4, out4));
  EXPECT_TRUE(out4.empty());
  EXPECT_EQ(errors.size(), 1u);  // only the expression: no sublayer is opened
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
