/*
 * Answers questions about a stage's prims: flags, children, model kind, prototypes, variant
 * selections and metadata. A public function typically copies the stage handle and runs a lambda
 * through access, which supplies the Step that the objects helpers need; the lambda reports
 * StageError and the caller sees Error. Flags are built from the root downwards out of each prim's
 * status, and the model and prototype bits are added afterwards in reads of their own. Child
 * listings pass the parent's flags on in a TraversalState, which counts as valid while the stage's
 * invalidation counter stands unchanged.
 */
#include "rovuvirod/usd/objects/objects.h"

#include <algorithm>

#include "access.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usd {

using objects::access;
using objects::Step;
using VT = vt::ValueType;

// ---- handles ------------------------------------------------------------------------------

bool admits_prim_path(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  // The lone slash, the absolute root, is admitted without the prim path test.
  if (text.size() == 1) return true;
  if (!Path::text_is_prim_path(text)) return false;
  // A brace outside square brackets is a variant selection, so /A{v=x}B is refused, while braces
  // within brackets are passed over. An unmatched closing bracket does not take the depth below
  // zero.
  int depth = 0;
  for (char ch : text) {
    if (ch == '[') ++depth;
    if (ch == ']' && depth > 0) --depth;
    if (ch == '{' && depth == 0) return false;
  }
  return true;
}

// Text that does not parse is an error. Text that parses but is not an admitted prim path, such as
// a property path, gives a Prim with the empty path through object_at.
common::Expected<Prim, sdf::PathParseError> prim_at_path(const Stage& stage, std::string_view text) {
  auto path = Path::parse(text);
  if (!path) return std::unexpected(std::move(path.error()));
  return object_at(stage, std::move(*path));
}

Prim object_at(const Stage& stage, Path path) {
  if (!admits_prim_path(path.str())) return Prim{stage, Path::empty()};
  return Prim{stage, std::move(path)};
}

// Takes the path of a property as well and keeps the prim part.
Prim Prim::path_of(const Stage& stage, const Path& path) {
  return Prim{stage, objects::split_object(path).prim};
}

// An empty string stands for a missing type name, a value that is not a token and a failed read
// alike.
std::string type_name(const Prim& prim) {
  // The prim's type information holds the same token and is kept per prim:
  // the prim's attribute reads want it too. Where it cannot be had, the
  // field read answers.
  if (!prim.path.is_absolute_root())
    if (auto info = prim_type_info(prim)) return std::string((*info)->type_name().str());
  Stage stage = prim.stage;
  auto v = composition::read_metadata(stage, prim.path, sdf::FieldKey::TypeName);
  if (!v || !*v) return {};
  if (const tf::Token* t = (*v)->get<VT::Token>()) return std::string(t->str());
  return {};
}

namespace composition {

// ---- readiness ----------------------------------------------------------------------------

common::Expected<void, Error> check_readable(Stage& stage) {
  Composition& c = stage.composition();
  // A read batch passed the gate when it began, and holds the index cache.
  if (c.open_batch != nullptr) return {};
  // Pending work runs first, so that the tests below judge the state it leaves behind.
  stage.process_pending();
  if (!c.poison.live()) return std::unexpected(poisoned_error(c));
  // A mutable borrow still held on the queued edits is a programming error, so it trips a check
  // instead of becoming a returned error.
  ROVU_CHECK(!c.queued_edits.exclusively_borrowed(), "already mutably borrowed");
  if (auto r = check_accessible(c); !r) return std::unexpected(Error(std::move(r.error())));
  return {};
}

uint64_t invalidation_counter(Stage& stage) {
  // Outside a batch, pending changes are processed before the counter is read, so the number does
  // not predate edits already waiting. An unreadable stage trips the assertion here; a caller that
  // wants an error calls check_readable first.
  if (stage.composition().open_batch == nullptr) {
    stage.process_pending();
    assert_readable(stage.composition());
  }
  return stage.composition().invalidations;
}

// ---- flags --------------------------------------------------------------------------------

namespace {

// The per-level rule: a prim's four low flags from its parent's and its status.
uint32_t child_low_flags(uint32_t parent, const PrimStatus& st) {
  // An active status of 2 clears everything, even an ABSTRACT bit that the parent would pass down.
  if (st.active == 2) return 0;
  uint32_t f = 0;
  // DEFINED, ACTIVE and LOADED hold only while every level above has them, whereas ABSTRACT stays
  // set below the first class. A child with defining 1, active 1 and loaded 0 under a parent with
  // the root's flags gets DEFINED and ACTIVE.
  if ((parent & PrimFlags::DEFINED) && st.defining == 1) f |= PrimFlags::DEFINED;
  if ((parent & PrimFlags::ABSTRACT) || st.is_class == 1) f |= PrimFlags::ABSTRACT;
  if ((parent & PrimFlags::ACTIVE) && st.active == 1) f |= PrimFlags::ACTIVE;
  // Tests the ACTIVE bit just computed in f, so this line must follow the one above.
  if ((f & PrimFlags::ACTIVE) && (parent & PrimFlags::LOADED) && st.loaded == 1) f |= PrimFlags::LOADED;
  return f;
}

// The flags with the INSTANCE bit when the prim is an instance.
common::Expected<uint32_t, StageError> with_instance_bit(Step& s, const Path& prim, uint32_t f) {
  auto instance = objects::is_instance(s, prim);
  if (!instance) return std::unexpected(std::move(instance.error()));
  return *instance ? f | PrimFlags::INSTANCE : f;
}

// The starting value for the walk down from the absolute root.
constexpr uint32_t kRootFlags = PrimFlags::ACTIVE | PrimFlags::LOADED | PrimFlags::DEFINED;

// A prim is a model when its own kind is a model kind and each ancestor up to the root is a group.
// A component below a prim without a kind is therefore not a model.
common::Expected<ModelInfo, StageError> model_of(Step& s, const Path& prim) {
  if (prim.is_absolute_root()) return ModelInfo{true, true, false};
  auto spec = objects::object_has_spec(s, prim);
  if (!spec) return std::unexpected(std::move(spec.error()));
  if (!*spec) return ModelInfo{};
  // A prototype root counts as a model group like the absolute root, whatever its own kind says,
  // so that the prims inside it can be models.
  if (objects::is_prototype_root(s, prim)) return ModelInfo{true, true, false};
  auto proxy = objects::is_instance_proxy(s, prim);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  if (*proxy) {
    auto mapped = objects::map_object(s, prim);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    // An instance proxy takes the answer of the object it maps to. The comparison stops the
    // recursion when the mapping gives the same path back.
    if (*mapped != prim) return model_of(s, *mapped);
  }
  const kind::KindRegistry& kinds = s.registry.kinds();
  auto kind_of = [&](const Path& p) -> common::Expected<std::string, StageError> {
    auto v = objects::metadata(s, p, "kind");
    if (!v) return std::unexpected(std::move(v.error()));
    const tf::Token* t = *v ? (*v)->get<VT::Token>() : nullptr;
    return t != nullptr ? std::string(t->str()) : std::string();
  };
  auto own = kind_of(prim);
  if (!own) return std::unexpected(std::move(own.error()));
  if (own->empty() || !kinds.is_model(*own)) return ModelInfo{};
  for (std::optional<Path> p = prim.parent(); p && !p->is_absolute_root(); p = p->parent()) {
    // A prototype root ends the climb, since it already counts as a group.
    if (objects::is_prototype_root(s, *p)) break;
    auto up = kind_of(*p);
    if (!up) return std::unexpected(std::move(up.error()));
    if (up->empty() || !kinds.is_group(*up)) return ModelInfo{};
  }
  return ModelInfo{true, kinds.is_group(*own), kinds.is_component(*own)};
}

}  // namespace

// The result can hold low flags that the mask did not ask for, because one low bit in the mask
// computes the four together. Callers should test the bits they want instead of comparing the
// whole value.
common::Expected<uint32_t, Error> compute_prim_flags(const Prim& prim, uint32_t mask) {
  Stage stage = prim.stage;
  const Path& path = prim.path;
  auto flags = access<uint32_t>(stage, path, [&](Step& s) -> common::Expected<uint32_t, StageError> {
    auto in = objects::populated(s, path);
    if (!in) return std::unexpected(std::move(in.error()));
    // The marker keeps an unpopulated prim apart from a populated one whose flags are all clear.
    // It turns into 0 below, before complete_prim_flags could add a bit.
    if (!*in) return std::numeric_limits<uint32_t>::max();  // not populated: no bit at all
    uint32_t f = 0;
    if (mask & PrimFlags::LOW) {
      f = kRootFlags;
      if (!path.is_absolute_root()) {
        // The ancestors outermost first, then the prim: a root prim's list
        // stays empty and costs no allocation.
        std::vector<Path> ancestors;
        for (std::optional<Path> p = path.parent(); p && !p->is_absolute_root(); p = p->parent())
          ancestors.push_back(*p);
        // Each level's flags need those of its parent, so the list, gathered from the prim
        // upwards, is walked in reverse.
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
          auto st = objects::prim_status(s, *it);
          if (!st) return std::unexpected(std::move(st.error()));
          f = child_low_flags(f, *st);
        }
        auto st = objects::prim_status(s, path);
        if (!st) return std::unexpected(std::move(st.error()));
        f = child_low_flags(f, *st);
      }
    }
    if (mask & PrimFlags::INSTANCE) return with_instance_bit(s, path, f);
    return f;
  });
  if (!flags) return std::unexpected(std::move(flags.error()));
  if (*flags == std::numeric_limits<uint32_t>::max()) return 0;
  // Called after the read above has ended, because the model and prototype bits are found through
  // access calls of their own.
  return complete_prim_flags(stage, path, *flags, mask);
}

// Adds the MODEL and IN_PROTOTYPE bits where the mask asks for them and leaves the given flags
// otherwise as they are. The caller must have settled that the prim is populated.
common::Expected<uint32_t, Error> complete_prim_flags(Stage& stage, const Path& path, uint32_t flags,
                                                      uint32_t mask) {
  if ((mask & (PrimFlags::MODEL | PrimFlags::IN_PROTOTYPE)) == 0) return flags;
  if (mask & PrimFlags::MODEL) {
    auto model = is_model(Prim{stage, path});
    if (!model) return std::unexpected(std::move(model.error()));
    if (model->model) flags |= PrimFlags::MODEL;
  }
  if (mask & PrimFlags::IN_PROTOTYPE) {
    auto in = access<bool>(stage, path, [&](Step& s) -> common::Expected<bool, StageError> {
      // Lying under a prototype's path is not enough: the object must also have a spec.
      if (!s.cache.prototype_root_of(path)) return false;
      return objects::object_has_spec(s, path);
    });
    if (!in) return std::unexpected(std::move(in.error()));
    if (*in) flags |= PrimFlags::IN_PROTOTYPE;
  }
  return flags;
}

common::Expected<ModelInfo, Error> is_model(const Prim& prim) {
  Stage stage = prim.stage;
  return access<ModelInfo>(stage, prim.path, [&](Step& s) { return model_of(s, prim.path); });
}

common::Expected<bool, Error> object_has_spec(Stage& stage, const Path& path) {
  return access<bool>(stage, path, [&](Step& s) { return objects::object_has_spec(s, path); });
}

// Finds the prim inside the prototype that an instance proxy corresponds to, and gives no prim for
// a path that is not a proxy.
common::Expected<std::optional<Prim>, Error> read_instance_prototype(const Prim& prim) {
  Stage stage = prim.stage;
  auto path = access<std::optional<Path>>(
      stage, prim.path, [&](Step& s) -> common::Expected<std::optional<Path>, StageError> {
        auto proxy = objects::is_instance_proxy(s, prim.path);
        if (!proxy) return std::unexpected(std::move(proxy.error()));
        if (!*proxy) return std::nullopt;
        auto instance = objects::nearest_instance_ancestor(s, prim.path);
        if (!instance) return std::unexpected(std::move(instance.error()));
        ROVU_CHECK(instance->has_value(), "an instance proxy has an enclosing instance");
        auto root = pcp::instancing::prototype_for_instance(s.cache, s.graph, **instance);
        if (!root) return std::unexpected(std::move(root.error()));
        // With the instance at /Inst, its prototype at /Proto and the proxy /Inst/Arm, the result
        // is /Proto/Arm.
        return prim.path.replace_prefix(**instance, *root);
      });
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  return Prim{stage, std::move(**path)};
}

// Unlike read_instance_prototype this starts from the instance itself and returns the root of its
// prototype. An unpopulated prim or one that is not an instance gives no prim, not an error.
common::Expected<std::optional<Prim>, Error> read_prototype_of_instance(const Prim& prim) {
  Stage stage = prim.stage;
  auto path = access<std::optional<Path>>(
      stage, prim.path, [&](Step& s) -> common::Expected<std::optional<Path>, StageError> {
        auto in = objects::populated(s, prim.path);
        if (!in) return std::unexpected(std::move(in.error()));
        if (!*in) return std::nullopt;
        auto instance = objects::is_instance(s, prim.path);
        if (!instance) return std::unexpected(std::move(instance.error()));
        if (!*instance) return std::nullopt;
        auto root = pcp::instancing::prototype_for_instance(s.cache, s.graph, prim.path);
        if (!root) return std::unexpected(std::move(root.error()));
        return std::move(*root);
      });
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  return Prim{stage, std::move(**path)};
}

common::Expected<bool, Error> read_is_instance_proxy(const Prim& prim) {
  Stage stage = prim.stage;
  return access<bool>(stage, prim.path, [&](Step& s) { return objects::is_instance_proxy(s, prim.path); });
}

common::Expected<bool, Error> read_is_active(const Prim& prim) {
  Stage stage = prim.stage;
  const Path& path = prim.path;
  return access<bool>(stage, path, [&](Step& s) -> common::Expected<bool, StageError> {
    // The prim's answer holds its population and its ancestors' answers
    // (kept for their children's reads): no separate populated test.
    if (path.is_empty() || !path.is_absolute()) return false;
    return objects::is_active(s, path);
  });
}

common::Expected<PrimStatus, Error> prim_status(Stage& stage, const Path& path) {
  return access<PrimStatus>(stage, path, [&](Step& s) { return objects::prim_status(s, path); });
}

// ---- children -----------------------------------------------------------------------------

namespace {

bool same_state(const TraversalState& t, const Stage& stage, const Path& parent, uint64_t counter) {
  // Stages are compared by the address of their shared state, so two handles to one stage match. A
  // changed counter makes the state stale even for the same path.
  return t.revision == counter && t.path == parent && &t.stage.state() == &stage.state();
}

}  // namespace

namespace {

// A child's flags from its parent's, before the model and prototype bits;
// a listing passes the parent's path, which the child's test then need not
// make, and whether the child maps to itself.
common::Expected<uint32_t, StageError> child_flags_in(Step& s, const Path& child, uint32_t parent_flags,
                                                      uint32_t mask, const Path* parent = nullptr,
                                                      bool unmapped = false) {
  // With the parent's path at hand the shorter test under that parent is enough; otherwise the
  // child's population is looked up on its own.
  auto in = parent != nullptr ? objects::populated_under(s, child, *parent) : objects::populated(s, child);
  if (!in) return std::unexpected(std::move(in.error()));
  // An unpopulated child has no flags, and its instance bit is not looked at.
  if (!*in) return 0;
  uint32_t f = 0;
  if (mask & PrimFlags::LOW) {
    auto st = objects::prim_status(s, child, unmapped);
    if (!st) return std::unexpected(std::move(st.error()));
    f = child_low_flags(parent_flags, *st);
  }
  if (mask & PrimFlags::INSTANCE) return with_instance_bit(s, child, f);
  return f;
}

}  // namespace

// parent_flags must be the parent's current low flags. They are taken as given, so flags from
// before an invalidation would give a wrong answer for the child.
common::Expected<uint32_t, Error> compute_child_flags(Stage& stage, const Path& child, uint32_t parent_flags,
                                                      uint32_t mask) {
  auto flags =
      access<uint32_t>(stage, child, [&](Step& s) { return child_flags_in(s, child, parent_flags, mask); });
  if (!flags) return std::unexpected(std::move(flags.error()));
  return complete_prim_flags(stage, child, *flags, mask);
}

// The children that pass the filter, with their flags: the callers make
// their own records from it, so no two lists of every child are held.
common::Expected<ChildList, Error> read_child_list(Stage& stage, const Path& parent,
                                                   const PrimFlagsPredicate& filter,
                                                   std::optional<TraversalState> state) {
  // Readiness is tested before the counter is read, because the counter function asserts where
  // this one returns an error.
  if (auto ready = check_readable(stage); !ready) return std::unexpected(std::move(ready.error()));
  const uint64_t counter = invalidation_counter(stage);
  // A state that no longer matches is dropped, not refused: the listing then works out the
  // parent's flags itself.
  if (state && !same_state(*state, stage, parent, counter)) state.reset();

  uint32_t parent_flags = kRootFlags;
  if (!parent.is_absolute_root()) {
    if (state) {
      parent_flags = state->flags;
    } else {
      auto f = compute_prim_flags(Prim{stage, parent}, PrimFlags::LOW);
      if (!f) return std::unexpected(std::move(f.error()));
      parent_flags = *f;
    }
  }

  // Without instance proxies, an instance lists no children. The exception is an instance that is
  // itself a proxy: a listing that starts inside an instance carries on through nested ones.
  if (!filter.instance_proxies) {
    bool instance = false;
    // A clear INSTANCE bit can also mean that it was never computed, so the state's flags are used
    // for this only when instance_known says so.
    if (state && state->instance_known) {
      instance = (state->flags & PrimFlags::INSTANCE) != 0;
    } else {
      auto r = access<bool>(stage, parent, [&](Step& s) -> common::Expected<bool, StageError> {
        auto in = objects::populated(s, objects::split_object(parent).prim);
        // One return covers both cases: a failure passes on its error, and an unpopulated prim
        // passes on false, meaning not an instance.
        if (!in || !*in) return in;
        return objects::is_instance(s, parent);
      });
      if (!r) return std::unexpected(std::move(r.error()));
      instance = *r;
    }
    if (instance) {
      auto proxy =
          access<bool>(stage, parent, [&](Step& s) { return objects::is_instance_proxy(s, parent); });
      if (!proxy) return std::unexpected(std::move(proxy.error()));
      if (!*proxy) return ChildList{};
    }
  }

  // Covers the bits the filter tests. INSTANCE is added when proxies are off, so that the next
  // level down can take the answer from its state instead of reading it again.
  const uint32_t mask =
      filter.must_set | filter.must_clear | (filter.instance_proxies ? 0 : PrimFlags::INSTANCE);
  // The names and every child's flags in one composed read: a read that
  // starts over recomputes them all. A root child named like a prototype
  // is read, as on its own, once the prototypes are known.
  bool discover = false;
  const auto list = [&](bool discovered) {
    return access<std::vector<ListedChild>>(
        stage, parent, [&](Step& s) -> common::Expected<std::vector<ListedChild>, StageError> {
          // The list is created inside the step, so a read that starts over begins with an empty
          // one.
          std::vector<ListedChild> out;
          // A listing gives an unpopulated prim no flag at all: the state's
          // flags, when there are any, tell that the parent is populated.
          if (!state || state->flags == 0) {
            auto in = objects::populated(s, objects::split_object(parent).prim);
            if (!in) return std::unexpected(std::move(in.error()));
            if (!*in) return out;
          }
          auto names = s.cache.compose_child_names(s.graph, parent);
          if (!names) return std::unexpected(std::move(names.error()));
          out.reserve(names->size());
          s.cache.remember_parent(parent);
          // A child with a spec in the root layer shares that spec's path
          // record, so that the listing keeps no second record per child.
          pcp::CompositionReadGuard read(s.graph);
          const std::optional<uint32_t> root = s.graph.root_layer();
          const std::shared_ptr<sdf::Layer> root_layer = root ? read.layer(*root) : nullptr;
          const bool shares = root_layer != nullptr && !parent.has_property_part();
          // With no instance at or above the parent (its index, made for the
          // names, says so), a child of a plain name maps to itself.
          const pcp::IndexCacheEntry* parent_entry =
              parent.is_absolute_root() ? nullptr : s.cache.find_entry(parent);
          // When this holds, the child's status can be read without working out a mapping first.
          // The check of the parent's text rules out property, variant and bracketed paths.
          const bool unmapped_under =
              parent.is_absolute_root() ||
              (parent_entry != nullptr && parent_entry->in_instance == 0 &&
               std::ranges::none_of(parent.str(), [](char c) { return c == '.' || c == '{' || c == '['; }));
          for (const tf::Token& name : *names) {
            // The stored record is looked up for plain names; for other names, or when the layer
            // has no such child, the path is built from the parent below.
            const Path* stored = shares && tf::is_identifier_chars(name.str())
                                     ? root_layer->data().stored_child_path(parent, name.str())
                                     : nullptr;
            auto child = stored != nullptr ? sdf::PathResult(*stored) : parent.append_path(name.str());
            // A name that cannot form a child path is left out without failing the listing.
            if (!child) continue;
            // The first pass stops at the first name that looks like a prototype and asks for a
            // second pass. This concerns the absolute root's children alone.
            if (!discovered && parent.is_absolute_root() && detail::names_prototype(*child)) {
              discover = true;
              return out;
            }
            const bool unmapped =
                unmapped_under && (stored != nullptr || tf::is_identifier_chars(name.str()));
            // The low flags are computed even when the filter ignores them, since a child's flags
            // become the parent flags of the next level down.
            auto flags = child_flags_in(s, *child, parent_flags, mask | PrimFlags::LOW, &parent, unmapped);
            if (!flags) return std::unexpected(std::move(flags.error()));
            out.push_back(ListedChild{std::move(*child), *flags});
          }
          return out;
        });
  };
  auto listed = list(false);
  if (listed && discover) {
    // Discovery runs between the two reads, after the first has ended. The partial first list is
    // thrown away and the second pass reads every name again.
    if (auto walked = discover_prototypes(stage); !walked)
      return std::unexpected(Error(std::move(walked.error())));
    listed = list(true);
  }
  if (!listed) return std::unexpected(std::move(listed.error()));

  // Completed and filtered in place.
  auto kept = listed->begin();
  // Kept children move to the front: if B fails among A, B and C, C goes into the second slot and
  // the erase drops the third. The write position never passes the read position, so no unread
  // child is overwritten.
  for (ListedChild& child : *listed) {
    // This happens outside the listing read, as the model and prototype bits need reads of their
    // own.
    auto flags = complete_prim_flags(stage, child.path, child.flags, mask | PrimFlags::LOW);
    if (!flags) return std::unexpected(std::move(flags.error()));
    if (!filter.accepts(*flags)) continue;
    *kept++ = ListedChild{std::move(child.path), *flags};
  }
  listed->erase(kept, listed->end());
  // The counter was taken before the listing, so an invalidation in between makes the resulting
  // states look stale instead of current. The last field records whether the INSTANCE bits were
  // computed.
  return ChildList{std::move(*listed), counter, (mask & PrimFlags::INSTANCE) != 0};
}

common::Expected<std::vector<TraversalFrame>, Error> read_filtered_children(
    Stage& stage, const Path& parent, const PrimFlagsPredicate& filter, std::optional<TraversalState> state) {
  auto listing = read_child_list(stage, parent, filter, std::move(state));
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<TraversalFrame> frames;
  frames.reserve(listing->children.size());
  // The path is copied into the Prim and then moved into the state. Braced initialisers are
  // evaluated from left to right, so the copy comes before the move.
  for (ListedChild& child : listing->children)
    frames.push_back(TraversalFrame{
        Prim{stage, child.path}, TraversalState{stage, std::move(child.path), listing->revision, child.flags,
                                                listing->instance_known}});
  return frames;
}

common::Expected<std::vector<ListedChild>, Error> read_listed_children(Stage& stage, const Path& parent,
                                                                       const PrimFlagsPredicate& filter) {
  // No state is passed, so the parent's flags are worked out afresh on each call.
  auto listing = read_child_list(stage, parent, filter, std::nullopt);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::move(listing->children);
}

}  // namespace composition

// An instance gives an empty list under a filter that leaves out instance proxies; see
// read_child_list.
common::Expected<std::vector<Prim>, Error> children(const Prim& prim, const PrimFlagsPredicate& filter) {
  Stage stage = prim.stage;
  auto listed = composition::read_listed_children(stage, prim.path, filter);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<Prim> out;
  out.reserve(listed->size());
  for (composition::ListedChild& child : *listed) out.push_back(Prim{stage, std::move(child.path)});
  return out;
}

namespace objects {

common::Expected<std::vector<std::pair<std::string, std::string>>, StageError> variant_selections(
    Step& s, const Path& prim) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto in = populated(s, prim);
  if (!in) return std::unexpected(std::move(in.error()));
  // Unpopulated prims, prototype roots and the absolute root have no selections: an empty list,
  // not an error.
  if (!*in || is_prototype_root(s, prim) || prim.is_absolute_root()) return Pairs{};
  auto mapped = map_object(s, prim);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  // The index must exist before the entry is fetched on the next line. It is the index of the
  // mapped prim, so an object that maps elsewhere shows the selections made there.
  if (auto r = s.cache.ensure_prim_index(s.graph, *mapped); !r) return std::unexpected(std::move(r.error()));
  return pcp::instancing::variant_selections_of(s.cache.entry(*mapped));
}

}  // namespace objects

common::Expected<std::vector<std::pair<std::string, std::string>>, Error> variant_selections(
    const Prim& prim) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Stage stage = prim.stage;
  // A property path is reduced to its prim, which then carries the selections.
  const Path p = objects::split_object(prim.path).prim;
  return objects::access<Pairs>(stage, p, [&](Step& s) { return objects::variant_selections(s, p); });
}

// ---- metadata -----------------------------------------------------------------------------

namespace composition {

common::Expected<std::optional<vt::Value>, Error> read_metadata_by_name(Stage& stage, const Path& path,
                                                                        std::string_view field) {
  using R = std::optional<vt::Value>;
  // Access is requested for the owning prim, while the field is read at the full path, so
  // properties work as well.
  return access<R>(stage, objects::split_object(path).prim,
                   [&](Step& s) { return objects::metadata(s, path, field); });
}

common::Expected<std::optional<vt::Value>, Error> read_metadata(Stage& stage, const Path& path,
                                                                sdf::FieldKey key) {
  if (auto ready = check_readable(stage); !ready) return std::unexpected(std::move(ready.error()));
  auto v = read_metadata_by_name(stage, path, sdf::as_str(key));
  if (!v) return std::unexpected(std::move(v.error()));
  // A value that was found is returned as it is, and so is a missing one for any field but
  // Specifier, the one field with a fallback here.
  if (*v || key != sdf::FieldKey::Specifier) return std::move(*v);
  const Composition& c = stage.composition();
  // An open batch holds the index cache, so the cache is reached through the batch then and
  // borrowed otherwise. The comparison with path holds for a prototype root itself, not for the
  // prims below it.
  const bool prototype = c.open_batch != nullptr ? c.open_batch->cache->prototype_root_of(path) == path
                                                 : c.index_cache.borrow()->prototype_root_of(path) == path;
  if (prototype) return vt::Value::make<VT::Specifier>(vt::Specifier::Def);
  return std::nullopt;
}

// A missing specifier gives an empty result, while a value of another type is a cast error.
common::Expected<std::optional<vt::Specifier>, Error> read_specifier(Stage& stage, const Path& path) {
  auto v = read_metadata(stage, path, sdf::FieldKey::Specifier);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::nullopt;
  if (const vt::Specifier* sp = (*v)->get<VT::Specifier>()) return *sp;
  return std::unexpected(objects::cast_error("Specifier", **v));
}

common::Expected<std::optional<sdf::SpecType>, Error> read_property_spec_kind(Stage& stage,
                                                                              const Path& path) {
  using R = std::optional<sdf::SpecType>;
  // Both tests are needed to call the path a property: it has a property name, and its prim part
  // is shorter than the whole.
  const bool property = objects::has_property_name(path) && path.prim_path_len() != path.size();
  const Path prim = objects::split_object(path).prim;
  return access<R>(stage, prim, [&](Step& s) -> common::Expected<R, StageError> {
    auto in = objects::populated(s, prim);
    if (!in) return std::unexpected(std::move(in.error()));
    if (!*in) return std::nullopt;
    // The properties of a prototype root itself are reported as having no spec, while the root
    // prim and the properties of prims below it are looked up as usual.
    if (property && objects::is_prototype_root(s, prim)) return std::nullopt;
    return objects::strongest_spec_type(s, path);
  });
}

}  // namespace composition

namespace value {

// Accepts strings, tokens and asset paths; other types, an empty value included, give a cast
// error. For an asset path the text is the path as authored, not a resolved one.
common::Expected<std::string, Error> into_string(vt::Value v) {
  if (v.is<VT::String>()) return std::move(v).take<VT::String>();
  if (const tf::Token* t = v.get<VT::Token>()) return std::string(t->str());
  if (const vt::AssetPath* a = v.get<VT::AssetPath>()) return a->authored_path;
  return std::unexpected(objects::cast_error("String", v));
}

}  // namespace value

}  // namespace rovuvirod::usd::usd
