// Upkeep after edits: each edit is applied to an open graph and brought up
// to date incrementally, and the result must equal a graph composed afresh
// from the edited layers: every stack's layers with offsets and scales, its
// variables, errors and pending sublayers, the root stack's cycles, and the
// relocations with their errors.
#include <gtest/gtest.h>

#include <functional>

#include "layer_stack_fixture.h"
#include "pcp/layer_graph_state.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::describe_stack;
using test_stage::error_texts;
using test_stage::Stage;
using VT = vt::ValueType;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// Composed from root, the strength order is root, a, c, d, b, g_x, e_x. For c the offset is 5*2+10
// = 20 and the scale (24/48)*3*2 = 3; d then gets (48/24)*3 = 6. The g_y and e_y files wait for V
// to become "y", and no layer lists lone.
void write_base(Stage& s) {
  s.write("/s/root.usda",
          "(\n expressionVariables = {\n string V = \"x\"\n }\n"
          " subLayers = [@a.usda@ (offset = 10; scale = 2), @b.usda@, @`\"e_${V}.usda\"`@]\n)\n");
  s.write("/s/a.usda", "(\n subLayers = [@sub/c.usda@ (offset = 5; scale = 3)]\n)\n");
  s.write("/s/sub/c.usda", "(\n timeCodesPerSecond = 48\n subLayers = [@/s/d.usda@]\n)\n");
  s.write("/s/d.usda", "");
  s.write("/s/b.usda", "(\n relocates = {\n </A/B>: </A/C>\n }\n subLayers = [@`\"g_${V}.usda\"`@]\n)\n");
  s.write("/s/g_x.usda", "");
  s.write("/s/g_y.usda", "");
  s.write("/s/e_x.usda", "");
  s.write("/s/e_y.usda", "");
  s.write("/s/lone.usda", "");
}

// Every file of the stage enters the graph, as if arcs had opened them all.
std::unique_ptr<LayerGraph> open_all(Stage& s) {
  // Composing from root brings in just the layers its stack reaches; the loop below adds the rest.
  auto g = s.compose("/s/root.usda");
  std::unordered_set<uint32_t> added;
  for (const auto& [path, body] : s.files->files) {
    if (g->find_layer_id(path)) continue;
    added.insert(g->admit_layer(s.open(path), false, nullptr).layer_id);
  }
  // The added layers are taken up in one update, before a stack is minted on top of them. The
  // edits are thus tested on a graph with a derived stack and with layers outside the stacks.
  g->update_affected(added);
  // A derived stack rooted at a, taking the root stack's variables.
  g->stack_for_identity(LayerStackIdentity::derived(*g->find_layer_id("/s/a.usda"), std::nullopt));
  return g;
}

// Writes the compared state as text, so that one string comparison covers it all. A difference in
// something not written here would go unnoticed, so new derived state in the graph should be
// added. Stack ids are part of the text and have to match as well.
std::string snapshot(const LayerGraph& g) {
  std::string out;
  for (const auto& [id, stack] : g.state().stacks.stacks()) {
    out += "stack " + std::to_string(id) + ": " + describe_stack(g, id) + "\n  vars:";
    for (const auto& [name, value] : g.state().stacks.variable_set(stack.variable_set_index)) {
      out += " " + name;
      // A variable that is not a string shows its name without a value.
      if (const auto* text = value.get<VT::String>()) out += "=" + *text;
    }
    out += "\n";
    if (auto e = g.state().stack_errors.find(id); e != g.state().stack_errors.end())
      for (const auto& t : error_texts(e->second)) out += "  error " + t + "\n";
  }
  for (const auto& p : g.state().pending_unresolved_sublayers)
    out += "pending " + p.asset_path + " in " + g.identifier_text(p.layer_id) + "\n";
  for (const auto& t : error_texts(g.state().root_stack_errors)) out += "cycle " + t + "\n";
  for (const auto& t : error_texts(g.state().relocation_errors)) out += "relocation error " + t + "\n";
  // The relocations are collected over the nodes and sorted, so the text does not depend on the
  // order in which the graph holds its layers.
  std::vector<std::string> relocations;
  for (const auto& [id, node] : g.state().nodes)
    for (const auto& [from, to] : node.relocations)
      relocations.push_back(node.identifier() + " " + std::string(from.str()) + " -> " +
                            std::string(to.str()));
  std::sort(relocations.begin(), relocations.end());
  for (const auto& r : relocations) out += "relocate " + r + "\n";
  return out;
}

vt::Value strings(std::vector<std::string> v) {
  return vt::Value::make<VT::StringVec>(std::move(v));
}
vt::Value offsets(std::vector<sdf::LayerOffset> v) {
  return vt::Value::make<VT::LayerOffsetVec>(std::move(v));
}

// One case of the table. The listed layers are the ones reported to the graph as edited, so they
// must name each layer that the function touches.
struct Edit {
  const char* name;
  std::vector<std::string> layers;  // the edited layers
  std::function<void(Stage&)> apply;
};

// Edits the open layer in place. The graph does not learn of it here; the test reports the layer
// afterwards.
void set_root_field(Stage& s, const std::string& layer, std::string_view field, vt::Value v) {
  s.layer(layer)->data().set_field(Path::absolute_root(), field, std::move(v));
}

TEST(LayerStackUpkeep, EveryEditMatchesAFreshComposition) {
  const Path root = Path::absolute_root();
  const std::vector<Edit> edits = {
      {"offset of a sublayer",
       {"/s/root.usda"},
       [](Stage& s) {
         // Two offsets for three sublayers: a and b get new ones, and the expression sublayer has
         // none and keeps the identity.
         set_root_field(s, "/s/root.usda", "subLayerOffsets", offsets({{-4, 0.5}, {1, 1}}));
       }},
      {"nested offset",
       {"/s/a.usda"},
       [](Stage& s) {
         // This must reach through a's own edge: c moves from 20*3 to 7*2+10 = 24 with scale
         // (24/48)*1*2 = 1.
         set_root_field(s, "/s/a.usda", "subLayerOffsets", offsets({{7, 1}}));
       }},
      {"sublayer appended",
       {"/s/b.usda"},
       [](Stage& s) { set_root_field(s, "/s/b.usda", "subLayers", strings({"d.usda"})); }},
      {"sublayer removed",
       {"/s/a.usda"},
       [](Stage& s) { s.layer("/s/a.usda")->data().erase_field(Path::absolute_root(), "subLayers"); }},
      {"sublayers reordered",
       {"/s/root.usda"},
       [](Stage& s) {
         set_root_field(s, "/s/root.usda", "subLayers", strings({"b.usda", "a.usda", "`\"e_${V}.usda\"`"}));
         // Offsets belong to list positions, not to names. If they stayed, b would now take the 10
         // and 2 meant for a.
         s.layer("/s/root.usda")->data().erase_field(Path::absolute_root(), "subLayerOffsets");
       }},
      {"rate of a nested layer",
       {"/s/sub/c.usda"},
       [](Stage& s) {
         // The rate counts on both sides of c. Its own scale goes from 3 to (24/12)*3*2 = 12,
         // while d stays at (12/24)*12 = 6.
         set_root_field(s, "/s/sub/c.usda", "timeCodesPerSecond", vt::Value::make<VT::Double>(12));
       }},
      {"frames per second of the root",
       {"/s/root.usda"},
       [](Stage& s) {
         // The root has no timeCodesPerSecond, so this becomes its rate and rescales its edges: a
         // goes from 2 to (48/24)*2 = 4.
         set_root_field(s, "/s/root.usda", "framesPerSecond", vt::Value::make<VT::Double>(48));
       }},
      {"expression variable",
       {"/s/root.usda"},
       [](Stage& s) {
         vt::Dictionary vars;
         vars.insert("V", vt::Value::make<VT::String>("y"));
         // The change has to reach the expression in the root and also the one inside b, which is
         // evaluated with the stack's variables.
         set_root_field(s, "/s/root.usda", "expressionVariables",
                        vt::Value::make<VT::Dictionary>(std::move(vars)));
       }},
      {"expression sublayer rewritten",
       {"/s/root.usda"},
       [](Stage& s) {
         // The new expression uses no variable, so it picks e_y.usda while V is still "x".
         set_root_field(s, "/s/root.usda", "subLayers", strings({"a.usda", "b.usda", "`\"e_y.usda\"`"}));
       }},
      {"expression sublayer dropped",
       {"/s/root.usda"},
       [](Stage& s) {
         // The root no longer has an expression, but b still does, so the stack goes on depending
         // on V.
         set_root_field(s, "/s/root.usda", "subLayers", strings({"a.usda", "b.usda"}));
       }},
      {"expression sublayer of a sublayer dropped",
       {"/s/b.usda"},
       [](Stage& s) { set_root_field(s, "/s/b.usda", "subLayers", strings({})); }},
      {"variables of a derived stack's root",
       {"/s/a.usda"},
       [](Stage& s) {
         vt::Dictionary vars;
         vars.insert("W", vt::Value::make<VT::String>("w"));
         // The derived stack rooted at a now adds W to the V it takes from the root stack. The
         // root stack also contains a, but as a sublayer, and its variables must not change.
         set_root_field(s, "/s/a.usda", "expressionVariables",
                        vt::Value::make<VT::Dictionary>(std::move(vars)));
       }},
      {"a value authored",
       {"/s/sub/c.usda"},
       [](Stage& s) {
         auto layer = s.layer("/s/sub/c.usda");
         (void)sdf::Layer::create_prim_spec(layer->data(), P("/A"));
         // A prim and its documentation take no part in stacks or relocations, so the snapshot
         // must stay as it was.
         layer->data().set_field(P("/A"), "documentation", vt::Value::make<VT::String>("doc"));
       }},
      {"cycle",
       {"/s/d.usda"},
       [](Stage& s) { set_root_field(s, "/s/d.usda", "subLayers", strings({"/s/sub/c.usda"})); }},
      {"missing sublayer",
       {"/s/d.usda"},
       [](Stage& s) { set_root_field(s, "/s/d.usda", "subLayers", strings({"nowhere.usda"})); }},
      {"relocation added",
       {"/s/a.usda"},
       [&](Stage& s) {
         // Both a and b now move "/A/B", to different targets, and a is the stronger of the two.
         set_root_field(s, "/s/a.usda", "layerRelocates",
                        vt::Value::make<VT::Relocates>(sdf::Relocates{{P("/A/B"), P("/A/D")}}));
       }},
      {"relocation removed",
       {"/s/b.usda"},
       [](Stage& s) { s.layer("/s/b.usda")->data().erase_field(Path::absolute_root(), "layerRelocates"); }},
      {"invalid relocation",
       {"/s/b.usda"},
       [&](Stage& s) {
         // USD does not allow a root prim to be relocated, so this case compares the relocation
         // errors as well.
         set_root_field(s, "/s/b.usda", "layerRelocates",
                        vt::Value::make<VT::Relocates>(sdf::Relocates{{P("/A"), P("/B")}}));
       }},
      {"layer in no stack",
       {"/s/lone.usda"},
       [](Stage& s) { set_root_field(s, "/s/lone.usda", "subLayers", strings({"d.usda"})); }},
  };
  (void)root;
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    // Each edit gets its own stage, so no case builds on the layers changed by an earlier one.
    Stage s;
    write_base(s);
    auto g = open_all(s);
    const std::string before = snapshot(*g);
    edit.apply(s);
    std::unordered_set<uint32_t> ids;
    // The lookup is dereferenced without a check, which holds because open_all admitted all files
    // of the stage.
    for (const auto& l : edit.layers) ids.insert(*g->find_layer_id(l));
    auto [changes, affected] = g->update_affected(ids);
    // The stage then tries to load the sublayers still pending and refreshes.
    if (!g->state().pending_unresolved_sublayers.empty()) {
      // Loading settles whether a pending sublayer exists. The update that follows names no edited
      // layer; it turns the outcome into loaded layers or errors, as in the fresh graph.
      s.load_tree(*g, s.open("/s/root.usda"));
      g->update_affected({});
    }
    const std::string after = snapshot(*g);
    // The fresh graph is opened on the same stage, so it composes from the edited layers and not
    // from the texts first written.
    const std::string fresh = snapshot(*open_all(s));
    EXPECT_EQ(after, fresh);
    // Every edit here changes what the graph shows, but for those of layer contents.
    const std::string_view name(edit.name);
    // This works both ways: an edit that should show but leaves the snapshot alone fails too.
    // Without it a case could pass by doing nothing. A new edit with no visible effect must have
    // its name added here.
    EXPECT_EQ(after == before, name == "layer in no stack" || name == "a value authored") << after;
  }
}

TEST(LayerStackUpkeep, AVariableChangeReportsTheStackAndItsDependants) {
  Stage s;
  write_base(s);
  auto g = open_all(s);
  vt::Dictionary vars;
  vars.insert("V", vt::Value::make<VT::String>("y"));
  set_root_field(s, "/s/root.usda", "expressionVariables", vt::Value::make<VT::Dictionary>(std::move(vars)));
  auto [changes, affected] = g->update_affected({*g->find_layer_id("/s/root.usda")});
  // Stack 0 holds the edited variable, and stack 1 is the derived one from open_all, which takes
  // its variables from the root stack. The source is reported before its dependant.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].stack_id, 0u);
  EXPECT_EQ(changes[1].stack_id, 1u);
  EXPECT_NE(changes[0].old_variable_set, changes[0].new_variable_set);
  // Offsets and scales are those of the base stage; just the two layers named through V have
  // changed, to g_y and e_y.
  EXPECT_EQ(describe_stack(*g, 0),
            "/s/root.usda@0*1 /s/a.usda@10*2 /s/sub/c.usda@20*3 /s/d.usda@20*6 "
            "/s/b.usda@0*1 /s/g_y.usda@0*1 /s/e_y.usda@0*1");
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
