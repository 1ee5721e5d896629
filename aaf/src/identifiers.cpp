/*
 * Turns identifiers and raw property bytes into text and JSON, and makes new mob identifiers from
 * four random words. The typed form builds on the AUID and rational forms, and falls back to hex
 * for what it cannot decode. Random words come from one process-wide source, which a caller may
 * replace before asking for identifiers.
 */
#include "identifiers.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "rovuvirod/platform/aaf/baseline.h"
#include "support.h"

namespace rovuvirod::aaf {

std::string mob_id_text(const sdk::MobId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : id.bytes()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string auid_text(const sdk::Auid& id) {
  char buf[40];
  // The text is 36 characters, so with its terminator it fits the 40 bytes.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id.data1, id.data2,
                id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5],
                id.data4[6], id.data4[7]);
  return buf;
}

nlohmann::json rational_json(sdk::Rational r) {
  return {{"den", r.den}, {"num", r.num}};
}

nlohmann::json typed_value_json(const sdk::Auid& type, std::span<const std::uint8_t> bytes) {
  namespace t = sdk::type;
  // Reads `n` bytes, lowest first: 2A 01 gives 0x012A, or 298. It checks no bounds, so each branch
  // tests the size before calling it.
  auto le = [&](size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
      v |= static_cast<std::uint32_t>(bytes[at + static_cast<size_t>(i)]) << (8 * i);
    return v;
  };
  nlohmann::json out = nlohmann::json::object();
  out["valueType"] = auid_text(type);
  if (type == t::kString) {
    std::u16string units;
    // Stops at the first zero unit, and an odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      auto u = static_cast<char16_t>(le(i, 2));
      if (u == 0) break;
      units.push_back(u);
    }
    out["kind"] = "string";
    out["value"] = utf16_to_utf8(units);
  } else if (type == t::kInt32 && bytes.size() >= 4) {
    out["kind"] = "int32";
    out["value"] = static_cast<std::int32_t>(le(0, 4));
  } else if (type == t::kRational && bytes.size() >= 8) {
    out["kind"] = "rational";
    out["value"] = rational_json({static_cast<std::int32_t>(le(0, 4)), static_cast<std::int32_t>(le(4, 4))});
  } else if (type == t::kBoolean && !bytes.empty()) {
    out["kind"] = "bool";
    out["value"] = bytes[0] != 0;
  } else {
    // Also taken by known types whose bytes are too few, such as an int32 of three bytes. The hex
    // shows at most 256 bytes, while "size" gives the full count.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    size_t n = std::min<size_t>(bytes.size(), 256);
    hex.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
      hex.push_back(kHex[bytes[i] >> 4]);
      hex.push_back(kHex[bytes[i] & 0xF]);
    }
    out["kind"] = "bytes";
    out["size"] = bytes.size();
    out["value"] = hex;
  }
  return out;
}

namespace {

std::function<std::uint32_t()>& random_source() {
  static std::function<std::uint32_t()> source;
  return source;
}

std::uint32_t next_random() {
  if (random_source()) return random_source()();
  static std::random_device device;
  return device();
}

}  // namespace

void set_mob_id_random_source(std::function<std::uint32_t()> source) {
  random_source() = std::move(source);
}

sdk::MobId new_mob_id() {
  sdk::MobId id;
  id.label = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x00};
  id.length = 0x13;
  // The draws run left to right, so a replaced source yields the same identifier for the same
  // sequence.
  std::uint32_t r0 = next_random(), r1 = next_random(), r2 = next_random(), r3 = next_random();
  id.material.data1 = r0;
  id.material.data2 = static_cast<std::uint16_t>(r1);
  // Takes the high half of r1 and overwrites its top four bits with version 4: r1 = 0xABCD1234
  // gives data2 = 0x1234 and data3 = 0x4BCD.
  id.material.data3 = static_cast<std::uint16_t>(((r1 >> 16) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 4; ++i) {
    id.material.data4[static_cast<size_t>(i)] = static_cast<std::uint8_t>(r2 >> (8 * i));
    id.material.data4[static_cast<size_t>(4 + i)] = static_cast<std::uint8_t>(r3 >> (8 * i));
  }
  // Sets the variant bits, after the loop because the loop writes this byte too: 0xFF becomes
  // 0xBF.
  id.material.data4[0] = static_cast<std::uint8_t>((id.material.data4[0] & 0x3F) | 0x80);
  return id;
}

}  // namespace rovuvirod::aaf
