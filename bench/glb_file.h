// A GLB written by a benchmark: buffer views appended to one binary chunk,
// then the container around the document that uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace rovuvirod::bench {

class GlbFile {
 public:
  // A view of `bytes` bytes at `data` in buffer 0, padded to 4 bytes; its index.
  std::size_t add_view(const void* data, std::size_t bytes) {
    views_.push_back({{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", bytes}});
    bin_.append(static_cast<const char*>(data), bytes);
    bin_.resize((bin_.size() + 3) & ~std::size_t(3), '\0');
    return views_.size() - 1;
  }

  // Writes `doc`, given its "buffers" and "bufferViews", and the binary chunk.
  void write(nlohmann::json doc, const std::filesystem::path& path) const {
    doc["buffers"] = {{{"byteLength", bin_.size()}}};
    doc["bufferViews"] = views_;
    std::string json = doc.dump();
    json.resize((json.size() + 3) & ~std::size_t(3), ' ');
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    u32(0x46546C67), u32(2), u32(std::uint32_t(12 + 8 + json.size() + 8 + bin_.size()));
    u32(std::uint32_t(json.size())), u32(0x4E4F534A);
    out.write(json.data(), std::streamsize(json.size()));
    u32(std::uint32_t(bin_.size())), u32(0x004E4942);
    out.write(bin_.data(), std::streamsize(bin_.size()));
  }

 private:
  nlohmann::json views_ = nlohmann::json::array();
  std::string bin_;
};

}  // namespace rovuvirod::bench
