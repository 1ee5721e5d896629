// The physically based view of each shader model.
#include <gtest/gtest.h>

#include "fbx_test_util.h"

namespace rovuvirod::platform::fbx {
namespace {

using testing::ascii_fbx;
using testing::bytes_of;
using testing::converter_options;

// Formats one line of a Properties70 block. std::to_string writes six decimals, enough to carry
// the values used here within the 1e-9 tolerance of the checks.
std::string num(std::string_view name, double v) {
  return "      P: \"" + std::string(name) + "\", \"double\", \"Number\", \"A\"," + std::to_string(v) + "\n";
}
std::string color(std::string_view name, double r, double g, double b) {
  return "      P: \"" + std::string(name) + "\", \"Color\", \"\", \"A\"," + std::to_string(r) + "," +
         std::to_string(g) + "," + std::to_string(b) + "\n";
}

// One material and the view expected of it. The name in `what` is printed with most checks, since
// the cases run in one loop.
struct Case {
  const char* what;
  std::string shading;
  std::string props;
  // Names the material property that the texture is connected to. With null the texture record is
  // still in the file but nothing refers to it.
  const char* texture_prop;  // bound to a texture, or null
  ShaderType type;
  // The sign carries the presence check: has_value is expected exactly when the number is 0 or
  // more. A metalness of 0.0 is thus a value that must be present, unlike -1.
  double base_r, roughness, metalness;  // -1: no value
  // True where the number in the roughness slot is really glossiness. The loader keeps the number
  // and sets a flag instead of inverting it: 0.7 glossiness stays 0.7, not 0.3.
  bool glossiness;
  bool tex_on_base, tex_on_roughness;
};

TEST(Materials, ShaderModelsMapToOnePbrView) {
  // Apart from lambert and phong, the cases share the shading model "unknown", so the type has to
  // come from the property names. Lambert expects 0.5 and not 0.5 * 0.5 = 0.25, because the factor
  // isn't multiplied into the base colour. Phong's exponent of 0 means the widest highlight, so
  // its roughness is 1.
  std::vector<Case> cases = {
      {"lambert", "lambert", color("DiffuseColor", 0.5, 0, 0) + num("DiffuseFactor", 0.5), "DiffuseColor",
       ShaderType::fbx_lambert, 0.5, -1, -1, false, true, false},
      {"phong", "phong", color("DiffuseColor", 1, 0, 0) + num("ShininessExponent", 0), nullptr,
       ShaderType::fbx_phong, 1.0, 1.0, -1, false, false, false},
      {"max physical", "unknown",
       num("3dsMax|Parameters|base_weight", 1) + color("3dsMax|Parameters|base_color", 0.25, 0, 0) +
           num("3dsMax|Parameters|roughness", 0.4) + num("3dsMax|Parameters|metalness", 0.9) +
           "      P: \"3dsMax|Parameters|roughness_inv\", \"bool\", \"\", \"\",1\n",
       "3dsMax|Parameters|roughness_map", ShaderType::max_physical_material, 0.25, 0.4, 0.9, true, false,
       true},
      {"max pbr metal/rough", "unknown",
       color("3dsMax|main|basecolor", 0.1, 0, 0) + num("3dsMax|main|metalness", 1) +
           num("3dsMax|main|roughness", 0.2),
       "3dsMax|main|base_color_map", ShaderType::max_pbr_metal_rough, 0.1, 0.2, 1.0, false, true, false},
      {"max pbr spec/gloss", "unknown",
       color("3dsMax|main|basecolor", 0.3, 0, 0) + num("3dsMax|main|glossiness", 0.7), nullptr,
       ShaderType::max_pbr_spec_gloss, 0.3, 0.7, -1, true, false, false},
      {"gltf material", "unknown",
       color("3dsMax|main|baseColor", 0.6, 0, 0) + num("3dsMax|main|metalness", 0.5) +
           num("3dsMax|main|roughness", 0.5) + num("3dsMax|main|alphaMode", 0),
       "3dsMax|main|baseColorMap", ShaderType::gltf_material, 0.6, 0.5, 0.5, false, true, false},
      {"arnold (maya)", "unknown",
       num("Maya|base", 1) + color("Maya|baseColor", 0.7, 0, 0) + num("Maya|specularRoughness", 0.35) +
           num("Maya|metalness", 0.1),
       "Maya|specularRoughness", ShaderType::arnold_standard_surface, 0.7, 0.35, 0.1, false, false, true},
      {"osl standard surface", "unknown",
       num("3dsMax|Parameters|base", 1) + color("3dsMax|Parameters|base_color", 0.8, 0, 0) +
           num("3dsMax|Parameters|specular_roughness", 0.6) + num("3dsMax|Parameters|metalness", 0) +
           "      P: \"3dsMax|Parameters|OSLPath\", \"KString\", \"\", \"\", \"std.osl\"\n",
       nullptr, ShaderType::osl_standard_surface, 0.8, 0.6, 0.0, false, false, false},
      {"openpbr", "unknown",
       num("3dsMax|Parameters|base_weight", 1) + color("3dsMax|Parameters|base_color", 0.9, 0, 0) +
           num("3dsMax|Parameters|specular_roughness", 0.15) + num("3dsMax|Parameters|base_metalness", 0.75),
       nullptr, ShaderType::openpbr_material, 0.9, 0.15, 0.75, false, false, false},
  };
  for (const Case& c : cases) {
    std::string objects = "  Material: 1, \"Material::M\", \"\" {\n    ShadingModel: \"" + c.shading +
                          "\"\n    Properties70:  {\n" + c.props +
                          "    }\n  }\n"
                          "  Texture: 2, \"Texture::T\", \"\" {\n    RelativeFilename: \"t.png\"\n  }\n";
    std::string conns;
    // An "OP" connection ties object 2 to a named property of object 1, so the property name
    // decides which slot of the view gets the texture.
    if (c.texture_prop != nullptr) conns = "C: \"OP\",2,1, \"" + std::string(c.texture_prop) + "\"\n";
    // The document text is a temporary. It lives until the end of this full expression, which is
    // long enough for load_memory to read it through the span.
    auto r = load_memory(bytes_of(ascii_fbx(objects, conns)), converter_options(FileFormat::fbx));
    ASSERT_TRUE(r.has_value()) << c.what;
    // Stops the test before materials[0] is read from an empty list.
    ASSERT_EQ(r->materials.size(), 1u);
    const Material& m = r->materials[0];
    EXPECT_EQ(m.shader_type, c.type) << c.what;
    EXPECT_NEAR(m.pbr.base_color.value_vec4.x, c.base_r, 1e-9) << c.what;
    EXPECT_EQ(m.pbr.roughness.has_value, c.roughness >= 0) << c.what;
    if (c.roughness >= 0) {
      // The number is compared only when one is expected, since an absent value is already covered
      // by has_value.
      EXPECT_NEAR(m.pbr.roughness.value_real(), c.roughness, 1e-9) << c.what;
    }
    EXPECT_EQ(m.pbr.metalness.has_value, c.metalness >= 0) << c.what;
    if (c.metalness >= 0) {
      EXPECT_NEAR(m.pbr.metalness.value_real(), c.metalness, 1e-9) << c.what;
    }
    EXPECT_EQ(m.features.roughness_as_glossiness, c.glossiness) << c.what;
    EXPECT_EQ(m.pbr.base_color.texture != kNone, c.tex_on_base) << c.what;
    // In the Maya case the texture is bound to the same property that holds the number, so 0.35
    // and the texture must both be present. The physical material uses a separate roughness_map
    // property instead.
    EXPECT_EQ(m.pbr.roughness.texture != kNone, c.tex_on_roughness) << c.what;
    // Relies on the order of the ShaderType enumerators: those from osl_standard_surface to
    // openpbr_material count as physically based. A type added to the enum has to be placed inside
    // or outside that range on purpose.
    EXPECT_EQ(m.features.pbr,
              c.type >= ShaderType::osl_standard_surface && c.type <= ShaderType::openpbr_material)
        << c.what;
  }
}

// A feature flag is expected to follow from its factor in the file: transparency and coating are
// given and switch theirs on, while sheen has no property and stays off. No ShadingModel is
// written, so the property names again have to identify the material.
TEST(Materials, FeatureFlagsFromFactors) {
  std::string objects = "  Material: 1, \"Material::Glass\", \"\" {\n    Properties70:  {\n" +
                        num("3dsMax|Parameters|base_weight", 1) + num("3dsMax|Parameters|transparency", 0.4) +
                        num("3dsMax|Parameters|coating", 0.5) + num("3dsMax|Parameters|scattering", 0.2) +
                        "    }\n  }\n";
  auto r = load_memory(bytes_of(ascii_fbx(objects, "")), converter_options(FileFormat::fbx));
  ASSERT_TRUE(r.has_value());
  const Material& m = r->materials[0];
  EXPECT_TRUE(m.features.transmission);
  EXPECT_TRUE(m.features.coat);
  EXPECT_FALSE(m.features.sheen);
  // The numbers pass through unscaled under other names: transparency becomes the transmission
  // factor and scattering the subsurface factor.
  EXPECT_DOUBLE_EQ(m.pbr.transmission_factor.value_real(), 0.4);
  EXPECT_DOUBLE_EQ(m.pbr.subsurface_factor.value_real(), 0.2);
}

}  // namespace
}  // namespace rovuvirod::platform::fbx
