// Build-time packer of the embedded front end: compresses every file of the
// front-end folder (and extra files named on the command line) with brotli,
// finds a perfect hash over their request paths, and writes the table's
// source, an assembler file that includes the compressed bytes, and the
// bytes themselves.
//
//   asset_pack <out-dir> <front-end-dir> [<request-path>=<file> ...]
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "phf.h"
#include "rovuvirod/platform/file.h"

namespace fs = std::filesystem;
using rovuvirod::desktop::Displacement;
using rovuvirod::desktop::phf_hashes;
using rovuvirod::desktop::phf_slot;
using rovuvirod::desktop::PhfHashes;

namespace {

constexpr int kWindowBits = 22;  // a sliding window of 4 MiB
constexpr uint32_t kKeysPerBucket = 5;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "asset_pack: " << message << "\n";
  std::exit(1);
}

namespace file = rovuvirod::platform::file;

std::string read(const fs::path& p) {
  auto bytes = file::read_file(p, std::size_t{1} << 32);
  if (!bytes) die("cannot read " + p.string());
  return std::move(*bytes);
}

// Left alone when unchanged, so that what is built from it is not built again.
void write_if_changed(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read(p) == text) return;
  if (!file::write_file_atomic(p, text, file::FileAccess::process_default)) die("cannot write " + p.string());
}

std::string compress(const std::string& data, BrotliEncoderMode mode) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kWindowBits, mode, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli failed");
  out.resize(size);
  return out;
}

BrotliEncoderMode mode_for(const std::string& path) {
  for (const char* ext : {".woff2", ".woff", ".ttf", ".otf"})
    if (path.ends_with(ext)) return BROTLI_MODE_FONT;
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".txt", ".svg", ".webmanifest"})
    if (path.ends_with(ext)) return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Hash and displace: buckets by g, largest first, each placed with the first
// (d1, d2) that lands all its keys on free slots.
bool place(const std::vector<std::string>& keys, uint64_t hash_key, std::vector<Displacement>& displacements,
           std::vector<uint32_t>& slot_of) {
  const uint32_t n = uint32_t(keys.size());
  const uint32_t buckets = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<PhfHashes> hashes;
  std::vector<std::vector<uint32_t>> members(buckets);
  for (uint32_t i = 0; i < n; ++i) {
    hashes.push_back(phf_hashes(hash_key, keys[i]));
    members[hashes.back().g % buckets].push_back(i);
  }
  std::vector<uint32_t> order(buckets);
  for (uint32_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return members[a].size() > members[b].size(); });
  displacements.assign(buckets, Displacement{0, 0});
  slot_of.assign(n, 0);
  std::vector<bool> used(n, false);
  std::vector<uint32_t> slots;
  for (uint32_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (uint64_t attempt = 0; attempt < uint64_t(n) * n && !placed; ++attempt) {
      Displacement d{uint32_t(attempt / n), uint32_t(attempt % n)};
      slots.clear();
      bool ok = true;
      for (uint32_t k : members[b]) {
        uint32_t s = phf_slot(hashes[k], d, n);
        if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        used[slots[i]] = true;
        slot_of[members[b][i]] = slots[i];
      }
      displacements[b] = d;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: asset_pack <out-dir> <front-end-dir> [<request-path>=<file> ...]");
  const fs::path out_dir = argv[1];
  const fs::path root = argv[2];
  std::map<std::string, fs::path> files;  // request path -> source
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), root).generic_string();
    files["/" + rel] = entry.path();
  }
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || arg[0] != '/') die("bad extra file argument: " + arg);
    files[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  if (files.count("/index.html")) die("the front end must not hold /index.html");
  if (files.empty()) die("no front-end files");

  std::vector<std::string> keys;
  for (const auto& [k, v] : files) keys.push_back(k);
  std::vector<Displacement> displacements;
  std::vector<uint32_t> slot_of;
  uint64_t hash_key = 0;
  bool found = false;
  for (uint64_t seed = 1; seed < 1000 && !found; ++seed) {
    hash_key = splitmix64(seed);
    found = place(keys, hash_key, displacements, slot_of);
  }
  if (!found) die("no perfect hash found");

  std::string blob;
  std::vector<std::pair<std::size_t, std::size_t>> spans(keys.size());
  std::vector<std::size_t> unpacked(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string file = read(files[keys[i]]);
    if (file.size() > UINT32_MAX) die("file too large: " + keys[i]);
    unpacked[i] = file.size();
    std::string packed = compress(file, mode_for(keys[i]));
    spans[i] = {blob.size(), packed.size()};
    blob += packed;
  }
  if (!file::create_dirs(out_dir, file::FileAccess::process_default))
    die("cannot create " + out_dir.string());
  write_if_changed(out_dir / "assets.bin", blob);

  std::vector<std::size_t> at_slot(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) at_slot[slot_of[i]] = i;
  std::ostringstream src;
  src << "// Generated by asset_pack; do not edit.\n#include \"asset_table.h\"\n\n"
      << "extern \"C\" const uint8_t rovuvirod_asset_blob[];\n\nnamespace rovuvirod::desktop {\nnamespace "
         "{\n\n"
      << "const Displacement kDisplacements[] = {\n";
  for (const Displacement& d : displacements) src << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  src << "};\n\nconst AssetEntry kEntries[] = {\n";
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    std::size_t i = at_slot[slot];
    src << "    {" << c_string(keys[i]) << ", " << keys[i].size() << "u, rovuvirod_asset_blob + "
        << spans[i].first << ", " << spans[i].second << "u, " << unpacked[i] << "u},\n";
  }
  src << "};\n\n}  // namespace\n\nAssetTable embedded_assets() {\n  AssetTable table;\n"
      << "  table.hash_key = " << hash_key << "ull;\n  table.displacements = kDisplacements;\n"
      << "  table.entries = kEntries;\n  table.page_policy_hashes.hash_key = " << hash_key << "ull;\n"
      << "  return table;\n}\n\n}  // namespace rovuvirod::desktop\n";
  write_if_changed(out_dir / "assets_table.cpp", src.str());
  // The blob's size and hash in a comment: the assembler file changes, and
  // so is rebuilt, whenever the bytes it includes change.
  uint64_t fnv = 0xCBF29CE484222325ull;
  for (unsigned char c : blob) fnv = (fnv ^ c) * 0x100000001B3ull;
  write_if_changed(
      out_dir / "assets_blob.S",
      "  # " + std::to_string(blob.size()) + " bytes, FNV-1a " + std::to_string(fnv) +
          "\n"
          "  .section .rodata\n  .global rovuvirod_asset_blob\n  .type rovuvirod_asset_blob, @object\n"
          "  .balign 16\nrovuvirod_asset_blob:\n"
          "  .incbin \"" +
          (out_dir / "assets.bin").string() +
          "\"\n  .byte 0\n"
          "  .section .note.GNU-stack,\"\",@progbits\n");
  return 0;
}
