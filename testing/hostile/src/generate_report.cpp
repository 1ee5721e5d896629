// The report generator: a proxy GLB whose carried report keeps within every
// cap of its own (at most 256 entries a list, 240 bytes a name, 1 MiB in
// all) with names of control characters, which the report's text writes
// six bytes each; its own animation clips, named the same way, take a
// review job's report past its cap.
#include <fmt/format.h>

#include "generate_internal.h"

namespace rovuvirod::test_support::hostile::detail {
namespace {

// 240 control characters that JSON writes as \u00XX, varied by `salt`.
std::string control_name(std::uint64_t salt) {
  static constexpr char kSix[] =
      "\x01\x02\x03\x04\x05\x06\x07\x0B\x0E\x0F\x10\x11\x12\x13\x14\x15\x16"
      "\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F";
  constexpr std::size_t kCount = sizeof kSix - 1;
  std::string out;
  for (std::size_t i = 0; i < 240; ++i) out += kSix[(salt + i) % kCount];
  return out;
}

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text)
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
  return out + '"';
}

constexpr std::uint64_t kNameBytes = 240 * 6 + 2;

}  // namespace

HostileScene report_size(Dice& dice, std::uint64_t seed) {
  // The carried lists, together close to 1,020,000 bytes of text.
  std::uint64_t room = 1'020'000;
  constexpr std::uint64_t kRelocated = 3 * kNameBytes + 40, kVariant = 2 * kNameBytes + 30,
                          kMissing = kNameBytes + 32;
  const std::uint64_t relocated = dice.between(0, 3) == 0 ? dice.between(0, 200) : 0;
  room -= relocated * kRelocated;
  std::uint64_t variants = std::min<std::uint64_t>(dice.between(0, 256), room / kVariant);
  room -= variants * kVariant;
  const std::uint64_t missing = std::min<std::uint64_t>(256, room / kMissing);
  room -= missing * kMissing;
  variants += std::min<std::uint64_t>(256 - variants, room / kVariant);
  const std::uint64_t clips = dice.between(64, 256);

  std::string carried =
      R"({"animation":{"clips":[],"fps":null,"fpsSource":"inferred"},"antiAliased":null,"approximated":[],)"
      R"("bounds":{"center":[0.5,0.5,0.0],"radius":0.7071067811865476},)"
      R"("counts":{"after":{"drawCalls":1,"nodes":1,"points":0,"shDegree":0,"splats":0,"textureMaxPx":0,)"
      R"("textures":0,"triangles":2,"vertices":4},"before":{"drawCalls":1,"nodes":1,"points":0,"shDegree":0,)"
      R"("splats":0,"textureMaxPx":0,"textures":0,"triangles":2,"vertices":4}},)"
      R"("dimensions":{"metersPerUnit":1.0,"size":[1.0,1.0,0.0]},"excluded":[],"family":"gltf","kind":"mesh",)"
      R"("mergedParts":{"after":1,"before":1},"originOffset":[0.0,0.0,0.0],"outcome":"partial",)"
      R"("presentation":{"basis":"thin_extent","class":"planar","start":null},"selection":{"scene":null,"variants":[)";
  for (std::uint64_t i = 0; i < variants; ++i)
    fmt::format_to(std::back_inserter(carried), R"({}{{"choice":{},"set":{}}})", i == 0 ? "" : ",",
                   json_text(control_name(2 * i)), json_text(control_name(2 * i + 1)));
  carried += R"(]},"synthesized":[],"textures":{"missing":[)";
  for (std::uint64_t i = 0; i < missing; ++i)
    fmt::format_to(std::back_inserter(carried), R"({}{{"blocked":false,"reference":{}}})", i == 0 ? "" : ",",
                   json_text(control_name(3 * i)));
  carried += R"(],"relocated":[)";
  for (std::uint64_t i = 0; i < relocated; ++i)
    fmt::format_to(std::back_inserter(carried), R"({}{{"found":{},"reference":{},"via":{}}})",
                   i == 0 ? "" : ",", json_text(control_name(i)), json_text(control_name(i + 1)),
                   json_text(control_name(i + 2)));
  carried += R"(]},"timings":{"peakBytes":0,"phases":[]},"unsupported":[],)"
             R"("upAxis":{"source":"authored","value":"+Y"},"version":1})";

  // A quad, and `clips` clips moving it.
  std::string bin;
  for (const float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f}) put(bin, f);
  for (const std::uint16_t i : {0, 1, 2, 0, 2, 3}) put(bin, i);
  for (const float f : {0.f, 1.f}) put(bin, f);
  for (const float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f}) put(bin, f);
  std::string animations;
  for (std::uint64_t i = 0; i < clips; ++i)
    fmt::format_to(std::back_inserter(animations),
                   R"({}{{"channels":[{{"sampler":0,"target":{{"node":0,"path":"translation"}}}}],"name":{},)"
                   R"("samplers":[{{"input":2,"interpolation":"LINEAR","output":3}}]}})",
                   i == 0 ? "" : ",", json_text(control_name(5 * i)));
  std::string json = fmt::format(
      R"({{"accessors":[{{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}},)"
      R"({{"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"}},)"
      R"({{"bufferView":2,"componentType":5126,"count":2,"type":"SCALAR","min":[0],"max":[1]}},)"
      R"({{"bufferView":3,"componentType":5126,"count":2,"type":"VEC3"}}],"animations":[{}],)"
      R"("asset":{{"extras":{{"rovuvirod":{}}},"version":"2.0"}},)"
      R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":48}},{{"buffer":0,"byteOffset":48,"byteLength":12}},)"
      R"({{"buffer":0,"byteOffset":60,"byteLength":8}},{{"buffer":0,"byteOffset":68,"byteLength":24}}],)"
      R"("buffers":[{{"byteLength":{}}}],"meshes":[{{"primitives":[{{"attributes":{{"POSITION":0}},"indices":1}}]}}],)"
      R"("nodes":[{{"mesh":0}}],"scene":0,"scenes":[{{"nodes":[0]}}]}})",
      animations, carried, bin.size());

  HostileScene scene;
  scene.name = fmt::format("report_size-{}", seed);
  scene.family = "gltf";
  scene.emit = "review";
  scene.memory_limit = std::uint64_t{256} << 20;
  scene.kind = "exit:5";
  scene.note = fmt::format(
      "a proxy GLB of {} clips named with 240 control characters; its carried report lists {} missing "
      "textures, {} variants and {} relocated textures named the same way",
      clips, missing, variants, relocated);
  scene.files.push_back({"p.glb", "", "", glb(std::move(json), bin)});
  return scene;
}

}  // namespace rovuvirod::test_support::hostile::detail
