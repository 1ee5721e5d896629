#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/platform/fbx/load.h"

namespace rovuvirod::platform::fbx::testing {

std::vector<uint8_t> read_data_file(const std::string& name);
std::span<const uint8_t> bytes_of(std::string_view text);

// Options as the scene converter sets them: +Y up, +Z front, metres.
LoadOptions converter_options(FileFormat format);

const Node* node_named(const Scene& scene, std::string_view name);

// A small FBX 7.4 ASCII document: the given object records and
// connections, Y-up centimetre settings unless `settings` replaces them.
std::string ascii_fbx(std::string_view objects, std::string_view connections, std::string_view settings = {});

// A model record with the given Properties70 lines ("P: ...").
std::string model(int64_t id, std::string_view name, std::string_view cls, std::string_view props = {});
// A quad mesh geometry: a unit square in the XY plane at z.
std::string quad_geometry(int64_t id, std::string_view name, double z = 0);

Vec3 world_point(const Scene& scene, const Node& node, Vec3 p);

}  // namespace rovuvirod::platform::fbx::testing
