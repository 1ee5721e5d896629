// Shading network records built in code, texture files held in memory and a
// small PNG, for the material tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rovuvirod/usd/tf/token.h"
#include "usd_in/material.h"

namespace rovuvirod::scene::usd_in::test {

namespace vt = ::rovuvirod::usd::vt;
namespace gf = ::rovuvirod::usd::gf;
using VT = vt::ValueType;

inline vt::Value token(std::string_view text) {
  return vt::Value::make<VT::Token>(usd::tf::Token::from_str(text));
}
inline vt::Value string(std::string text) {
  return vt::Value::make<VT::String>(std::move(text));
}
inline vt::Value asset(std::string authored, std::optional<std::string> resolved) {
  return vt::Value::make<VT::AssetPath>(
      vt::AssetPath{std::move(authored), std::nullopt, std::move(resolved)});
}
inline vt::Value colour(float r, float g, float b) {
  return vt::Value::make<VT::Vec3f>(gf::Vec3f{{r, g, b}});
}
inline vt::Value vec4(float x, float y, float z, float w) {
  return vt::Value::make<VT::Vec4f>(gf::Vec4f{{x, y, z, w}});
}
inline vt::Value vec2(float x, float y) {
  return vt::Value::make<VT::Vec2f>(gf::Vec2f{{x, y}});
}
inline vt::Value number(float f) {
  return vt::Value::make<VT::Float>(f);
}
inline vt::Value integer(int i) {
  return vt::Value::make<VT::Int>(i);
}

// A material at /Looks/Wood; `surface()` adds its UsdPreviewSurface.
struct NetBuilder {
  MaterialNetwork net{};
  std::string material = "/Looks/Wood";
  std::string shader = "/Looks/Wood/Surface";

  NetBuilder() { prim(material, "Material"); }

  ShadingPrim& prim(const std::string& path, std::string type, std::optional<std::string> id = std::nullopt) {
    ShadingPrim& p = net.prims[path];
    p.type_name = std::move(type);
    if (id) p.shader_id = std::move(id);
    return p;
  }
  ShadingAttribute& at(const std::string& prim_path, const std::string& name) {
    return net.prims[prim_path].attributes[name];
  }
  void set(const std::string& prim_path, const std::string& name, vt::Value value) {
    at(prim_path, name).value = std::move(value);
  }
  void connect(const std::string& prim_path, const std::string& name, const std::string& target_prim,
               std::optional<std::string> target_property) {
    at(prim_path, name).connections.push_back({target_prim, std::move(target_property)});
  }

  NetBuilder& surface(const std::string& output = "outputs:surface") {
    prim(shader, "Shader", "UsdPreviewSurface");
    connect(material, output, shader, "outputs:surface");
    return *this;
  }
  void input(const std::string& name, vt::Value value) { set(shader, "inputs:" + name, std::move(value)); }

  // A UsdUVTexture node named `name` under the material.
  std::string texture(const std::string& name, std::string authored, std::optional<std::string> resolved) {
    const std::string path = material + "/" + name;
    prim(path, "Shader", "UsdUVTexture");
    set(path, "inputs:file", asset(std::move(authored), std::move(resolved)));
    return path;
  }
  // The surface input fed by the texture's output.
  void feed(const std::string& input_name, const std::string& texture_path, const std::string& output) {
    connect(shader, "inputs:" + input_name, texture_path, "outputs:" + output);
  }
  // A primvar reader of the varname feeding the texture's st.
  void uv_reader(const std::string& texture_path, vt::Value varname) {
    const std::string reader = texture_path + "Reader";
    prim(reader, "Shader", "UsdPrimvarReader_float2");
    set(reader, "inputs:varname", std::move(varname));
    connect(texture_path, "inputs:st", reader, "outputs:result");
  }
};

// Texture files by resolved path; counts opens; can hold a pending failure
// that the next open leaves behind.
class MemoryFiles final : public TextureFiles {
 public:
  std::map<std::string, Bytes> files;
  std::optional<DecodeFailure> fail_next;
  std::optional<std::uint64_t> claimed_size;  // a stream that claims this size
  int opens = 0;

  std::unique_ptr<usd::ar::AssetStream> open_asset(std::string_view resolved_path) override;
  std::optional<DecodeFailure> take_pending_failure() override {
    auto f = std::move(pending_);
    pending_.reset();
    return f;
  }

 private:
  std::optional<DecodeFailure> pending_;
};

// A 2 x 2 RGBA PNG: red, half-transparent green, blue, transparent white.
Bytes tiny_png();

struct MaterialFixture {
  job::ConversionContext context{};
  UsdImportState state{context};
  MemoryFiles files{};

  MaterialFixture() { state.texture_files = &files; }

  std::vector<std::pair<job::NoteCode, std::optional<std::string>>> notes() const {
    std::vector<std::pair<job::NoteCode, std::optional<std::string>>> out;
    for (const job::Note& n : context.notes) out.emplace_back(n.code, n.detail);
    return out;
  }
};

}  // namespace rovuvirod::scene::usd_in::test
