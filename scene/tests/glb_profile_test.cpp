// The render helper's profile check over hand-made documents.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "glb_out/profile.h"

namespace rovuvirod::scene::glb_out {
namespace {

using nlohmann::json;

// A document inside the profile: a lit, textured triangle primitive, an
// unlit material, four nodes and one PNG.
json base_document() {
  // The accessor numbers point at nothing, as there is no accessor list; the check accepts the
  // document all the same. The mesh sits on node 3, and the empty skins list counts as no skins.
  return json::parse(R"({
    "buffers": [{"byteLength": 4}],
    "extensionsUsed": ["KHR_materials_emissive_strength", "KHR_texture_transform"],
    "images": [{"bufferView": 0, "mimeType": "image/png"}],
    "materials": [
      {"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}},
      {"extensions": {"KHR_materials_unlit": {}}}
    ],
    "meshes": [{"primitives": [
      {"attributes": {"NORMAL": 1, "POSITION": 0, "TEXCOORD_0": 2}, "material": 0, "mode": 4}
    ]}],
    "nodes": [{}, {}, {}, {"mesh": 0}],
    "skins": []
  })");
}

// Returns a reference into the document, so a change made through it is a change to the document.
// A case that adds a primitive takes a copy first.
json& primitive(json& doc) {
  return doc["meshes"][0]["primitives"][0];
}

TEST(GlbProfile, FirstBrokenRuleIsTheReason) {
  // The reason is compared word for word; no value means that the document is accepted.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::optional<std::string> reason;
  };
  const std::string p = "meshes[0].primitives[0]";
  const Case cases[] = {
      {"inside", [](json&) {}, std::nullopt},
      {"quantisation", [](json& d) { d["extensionsUsed"].push_back("KHR_mesh_quantization"); },
       "extension KHR_mesh_quantization"},
      {"required not a string", [](json& d) { d["extensionsRequired"] = json::array({5}); }, "extension "},
      {"extension before skins",
       [](json& d) {
         // Two faults at once: the extension must be named, so extensions are checked before
         // skins.
         d["skins"] = json::array({json::object()});
         d["extensionsRequired"] = json::array({"EXT_meshopt_compression"});
       },
       "extension EXT_meshopt_compression"},
      {"skins", [](json& d) { d["skins"] = json::array({json::object()}); }, "skins present"},
      {"skins not an array",
       [](json& d) {
         // Only a non-empty array counts as skins; an object under that key is passed over.
         d["skins"] = json::object({{"a", 1}});
       },
       std::nullopt},
      {"animations", [](json& d) { d["animations"] = json::array({json::object()}); }, "animations present"},
      {"buffers", [](json& d) { d["buffers"].push_back(json::object()); }, "more than one buffer"},
      {"node weights", [](json& d) { d["nodes"][3]["weights"] = json::array(); },
       "nodes[3] skinned, morphed or extended"},
      {"ktx2 image", [](json& d) { d["images"][0]["mimeType"] = "image/ktx2"; },
       "images[0] image/ktx2 or external"},
      {"external image",
       [](json& d) {
         // Replaces the whole image, so the MIME type is gone too. That is why the expected reason
         // has two spaces with nothing between them.
         d["images"][0] = json::object({{"uri", "a.png"}});
       },
       "images[0]  or external"},
      {"mesh weights", [](json& d) { d["meshes"][0]["weights"] = json::array({0.5}); },
       "meshes[0] morph weights"},
      {"targets", [](json& d) { primitive(d)["targets"] = json::array(); }, p + " morph targets"},
      {"lines", [](json& d) { primitive(d)["mode"] = 1; }, p + " mode 1"},
      {"negative mode reads as triangles", [](json& d) { primitive(d)["mode"] = -1; }, std::nullopt},
      {"third UV set", [](json& d) { primitive(d)["attributes"]["TEXCOORD_2"] = 3; },
       p + " attribute TEXCOORD_2"},
      {"points with normals",
       [](json& d) {
         // Mode 0 is points. With the UV set gone only NORMAL is left beside POSITION, so it must
         // be NORMAL that a points primitive may not carry.
         primitive(d)["mode"] = 0;
         primitive(d)["attributes"].erase("TEXCOORD_0");
       },
       p + " attribute NORMAL"},
      {"splat in triangles mode",
       [](json& d) {
         // Mode 4 is fine for an ordinary primitive, but the splatting extension asks for points.
         primitive(d)["extensions"] = json::object({{"KHR_gaussian_splatting", json::object()}});
       },
       p + " mode 4"},
      {"splat attributes",
       [](json& d) {
         // The new primitive has neither a material nor NORMAL and still passes, so the rule for
         // lit primitives does not reach splats.
         primitive(d) = {{"attributes",
                          {{"POSITION", 0},
                           {"KHR_gaussian_splatting:SH_DEGREE_3_COEF_6", 1},
                           {"KHR_gaussian_splatting:OPACITY", 2}}},
                         {"extensions", json::object({{"KHR_gaussian_splatting", json::object()}})},
                         {"mode", 0}};
       },
       std::nullopt},
      {"unknown splat attribute",
       [](json& d) {
         // The splatting prefix alone is not enough: SCALES is refused by its full name.
         primitive(d) = {{"attributes",
                          {{"POSITION", 0},
                           {"KHR_gaussian_splatting:SH_DEGREE_", 1},
                           {"KHR_gaussian_splatting:SCALES", 2}}},
                         {"extensions", json::object({{"KHR_gaussian_splatting", json::object()}})},
                         {"mode", 0}};
       },
       p + " attribute KHR_gaussian_splatting:SCALES"},
      {"unlit without normals",
       [](json& d) {
         // Material 1 is the unlit one, which needs no normals.
         primitive(d)["material"] = 1;
         primitive(d)["attributes"].erase("NORMAL");
       },
       std::nullopt},
      {"no material without normals",
       [](json& d) {
         // A primitive without a material counts as lit, so it needs normals.
         primitive(d).erase("material");
         primitive(d)["attributes"].erase("NORMAL");
       },
       p + " lit without NORMAL"},
      {"material past the list", [](json& d) { primitive(d)["material"] = 7; }, std::nullopt},
      {"texture on a missing leading set",
       [](json& d) {
         // Sets count from 0 without a gap. With only TEXCOORD_1 there are no leading sets, so
         // even a read of set 0 has nothing to read.
         primitive(d)["attributes"].erase("TEXCOORD_0");
         primitive(d)["attributes"]["TEXCOORD_1"] = 2;
       },
       p + " a texture reads TEXCOORD_0"},
      {"texture on set 1",
       [](json& d) { d["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]["texCoord"] = 1; },
       p + " a texture reads TEXCOORD_1"},
      {"transform overrides the set",
       [](json& d) {
         // The set named in the transform wins over the texture's own: 0 replaces 1, and the
         // primitive has set 0.
         d["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"] = {
             {"index", 0}, {"texCoord", 1}, {"extensions", {{"KHR_texture_transform", {{"texCoord", 0}}}}}};
       },
       std::nullopt},
      // A mesh's rules come before a later mesh's, whichever kind they are.
      {"lit fault before a later mesh's targets",
       [](json& d) {
         // The copy is made before mesh 0 is spoiled, so each mesh ends up with a different fault
         // and the reason shows which was met first.
         d["meshes"].push_back(d["meshes"][0]);
         d["meshes"][1]["primitives"][0]["targets"] = json::array();
         primitive(d)["attributes"].erase("NORMAL");
       },
       p + " lit without NORMAL"},
      {"targets before a later mesh's lit fault",
       [](json& d) {
         // The same two faults the other way round. Together the two cases hold the check to going
         // mesh by mesh; a pass per rule over all meshes would fail one of them.
         d["meshes"].push_back(d["meshes"][0]);
         d["meshes"][1]["primitives"][0]["attributes"].erase("NORMAL");
         primitive(d)["targets"] = json::array();
       },
       p + " morph targets"},
      {"normal map before UV sets",
       [](json& d) {
         // Both TANGENT and set 5 are missing; the tangent is the one reported.
         d["materials"][0]["normalTexture"] = {{"index", 0}, {"texCoord", 5}};
       },
       p + " normal map without TANGENT"},
      {"clearcoat normal map",
       [](json& d) {
         // The clearcoat's own normal map needs tangents just as the main one does.
         d["materials"][0]["extensions"] = {
             {"KHR_materials_clearcoat", {{"clearcoatNormalTexture", {{"index", 0}}}}}};
       },
       p + " normal map without TANGENT"},
      // A material's later primitives are held to it as its first is.
      {"second primitive of a material without its UV set",
       [](json& d) {
         // A copy, so the first primitive stays whole. A check that passed a material once and
         // then skipped it would miss the second.
         json second = primitive(d);
         second["attributes"].erase("TEXCOORD_0");
         d["meshes"][0]["primitives"].push_back(second);
       },
       "meshes[0].primitives[1] a texture reads TEXCOORD_0"},
      {"second primitive of a material without normals",
       [](json& d) {
         json second = primitive(d);
         second["attributes"].erase("NORMAL");
         d["meshes"][0]["primitives"].push_back(second);
       },
       "meshes[0].primitives[1] lit without NORMAL"},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so no change carries over into the next.
    json doc = base_document();
    c.change(doc);
    EXPECT_EQ(check_render_profile(doc), c.reason) << c.name;
  }
}

TEST(GlbProfile, TexcoordSetsOfMaterialsAndPrimitives) {
  // Gives 1 for the emissive texture, 0 for the normal texture, which names no set, 0 for the base
  // colour, whose transform overrides its 1, and 3 for the clearcoat. The occlusion entry has no
  // index, so it is no texture and adds nothing.
  const json material = json::parse(R"({
    "emissiveTexture": {"index": 0, "texCoord": 1},
    "extensions": {"KHR_materials_clearcoat": {"clearcoatTexture": {"index": 0, "texCoord": 3}}},
    "normalTexture": {"index": 1},
    "occlusionTexture": {"strength": 1},
    "pbrMetallicRoughness": {"baseColorTexture": {"index": 2, "texCoord": 1,
      "extensions": {"KHR_texture_transform": {"texCoord": 0}}}}
  })");
  // Own members in key order, then nested objects, the last one first.
  EXPECT_EQ(material_texcoord_sets(material), (std::vector<std::uint64_t>{1, 0, 0, 3}));

  struct Case {
    std::vector<std::string_view> attributes;
    std::uint32_t sets;
  };
  // The count stops at 2, so a third set adds nothing, in line with the profile's refusal of
  // TEXCOORD_2. It also stops at the first gap: TEXCOORD_1 without TEXCOORD_0 gives 0.
  const Case cases[] = {{{}, 0},
                        {{"TEXCOORD_0"}, 1},
                        {{"TEXCOORD_0", "TEXCOORD_1", "TEXCOORD_2"}, 2},
                        {{"NORMAL", "TEXCOORD_1"}, 0}};
  // The cases have 0, 1, 3 and 2 attributes, so the printed size tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(leading_texcoord_sets(c.attributes), c.sets) << c.attributes.size();
}

}  // namespace
}  // namespace rovuvirod::scene::glb_out
