// The proxy path: a GLB written by this converter carries its report; a
// "review" job reads it back and checks it. The GLBs here are made by hand,
// and the small reader below takes from them what the glTF reader hands over:
// the JSON document, the scene's origin offset and its attachments.
#include "present/carried_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "report/carried.h"
#include "report/report_json.h"
#include "rovuvirod/common/json_value.h"

namespace rovuvirod::scene::present {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Writes the low byte first, whatever the host's own order, because GLB is a little-endian format:
// 2 becomes 02 00 00 00.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A GLB whose one scene carries the attachments as buffer views 0, 1, ...
Bytes make_glb(Json asset_extras, const std::map<std::string, Bytes>& attachments,
               std::optional<job::Vec3> origin) {
  Bytes bin;
  Json views = Json::array();
  Json names = Json::object();
  for (const auto& [name, bytes] : attachments) {
    // The view's index is taken before push_back, so it names the view added on the next
    // statement. The map iterates in name order, so the indices follow the sorted names.
    names[name] = views.size();
    // byteOffset is read before the bytes go in and byteLength leaves out the padding that
    // follows. After a 10-byte first attachment the second starts at 12, while the first still
    // reports 10.
    views.push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes.size()}});
    bin.insert(bin.end(), bytes.begin(), bytes.end());
    while (bin.size() % 4) bin.push_back(0);
  }
  Json scene_extras = Json::object();
  // Both members are left out when there is nothing to state, so the readers below meet a missing
  // key, not an empty or null value.
  if (!attachments.empty()) scene_extras["attachments"] = names;
  if (origin) scene_extras["originOffset"] = {(*origin)[0], (*origin)[1], (*origin)[2]};
  Json doc = {{"asset", {{"version", "2.0"}, {"generator", "rovuvirod-scene 0.1.0"}}},
              {"scenes", Json::array({{{"nodes", Json::array()}, {"extras", scene_extras}}})},
              {"bufferViews", views},
              {"buffers", Json::array({{{"byteLength", bin.size()}}})}};
  // A null argument leaves asset without an extras member, which is how a proxy without a report
  // is built.
  if (!asset_extras.is_null()) doc["asset"]["extras"] = asset_extras;
  // The length written into the chunk header has to include the padding, so the text is padded
  // before any length is taken. Trailing spaces do not change the JSON.
  std::string text = common::write_json_value(doc);
  while (text.size() % 4) text += ' ';
  Bytes glb = {'g', 'l', 'T', 'F'};
  put_u32(glb, 2);
  // The total counts the 12-byte file header, two 8-byte chunk headers and both padded payloads.
  put_u32(glb, static_cast<uint32_t>(12 + 8 + text.size() + 8 + bin.size()));
  put_u32(glb, static_cast<uint32_t>(text.size()));
  put_u32(glb, 0x4E4F534A);
  glb.insert(glb.end(), text.begin(), text.end());
  // The binary chunk gets its header even when it is empty; read_glb counts on these 8 bytes being
  // there.
  put_u32(glb, static_cast<uint32_t>(bin.size()));
  put_u32(glb, 0x004E4942);
  glb.insert(glb.end(), bin.begin(), bin.end());
  return glb;
}

// Copies through memcpy because the offset into the byte vector need not suit a direct uint32_t
// read. The value comes out in the host's byte order, which matches put_u32 on a little-endian
// host.
uint32_t get_u32(const Bytes& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// What the glTF reader gives the proxy path.
struct Proxy {
  Json document;
  Bytes bin;
  std::optional<job::Vec3> origin;
  ProxyScene scene() const {
    ProxyScene s;
    s.origin_offset = origin;
    // The callback captures this and its spans point into bin, so the Proxy must stay in place and
    // alive while the ProxyScene or a returned span is in use. An unknown name gives nullopt, not
    // an empty span.
    s.attachment = [this](std::string_view name) -> std::optional<std::span<const uint8_t>> {
      const Json& extras = document["scenes"][0]["extras"];
      if (!extras.contains("attachments") || !extras["attachments"].contains(std::string(name)))
        return std::nullopt;
      const Json& view = document["bufferViews"][extras["attachments"][std::string(name)].get<std::size_t>()];
      return std::span<const uint8_t>(bin).subspan(view["byteOffset"].get<std::size_t>(),
                                                   view["byteLength"].get<std::size_t>());
    };
    return s;
  }
};

Proxy read_glb(const Bytes& glb) {
  Proxy p;
  // The JSON chunk's length is at byte 12, right after the file header, and its text starts at
  // byte 20, past the chunk's own type field.
  uint32_t json_length = get_u32(glb, 12);
  auto doc =
      common::parse_json_value(std::string_view(reinterpret_cast<const char*>(glb.data()) + 20, json_length));
  EXPECT_TRUE(doc);
  p.document = *doc;
  // Skips the text and the 8-byte header of the binary chunk, so that offsets in the buffer views
  // count from the start of bin.
  p.bin.assign(glb.begin() + 20 + json_length + 8, glb.end());
  if (p.document["scenes"][0]["extras"].contains("originOffset")) {
    const Json& o = p.document["scenes"][0]["extras"]["originOffset"];
    p.origin = job::Vec3{o[0].get<double>(), o[1].get<double>(), o[2].get<double>()};
  }
  return p;
}

// A collision grid attachment of dims x y z with `stored` bricks.
Bytes make_grid(std::array<uint32_t, 3> dims, uint32_t stored, job::Vec3 origin, double cell) {
  // Rounds up to whole bricks of edge 8: dims 20 x 9 x 8 give 3 x 2 x 1, six bricks.
  uint32_t b[3] = {(dims[0] + 7) / 8, (dims[1] + 7) / 8, (dims[2] + 7) / 8};
  uint32_t bricks = b[0] * b[1] * b[2];
  // The brick table follows the 104-byte header with two bytes per brick, and the end is rounded
  // up to a multiple of 8. Six bricks end at 116, so the payload starts at 120.
  uint32_t payload = (104 + 2 * bricks + 7) / 8 * 8;
  // Each stored brick takes 64 bytes. Zero filling leaves the table entries at 0 and the payload
  // blank; tests that need other entries write them afterwards.
  Bytes g(payload + 64 * stored, 0);
  std::memcpy(g.data(), kCollisionGridMagic, 4);
  uint16_t version = 1, edge = 8;
  std::memcpy(&g[4], &version, 2);
  std::memcpy(&g[6], &edge, 2);
  uint32_t ints[] = {dims[0], dims[1], dims[2], b[0], b[1], b[2], stored, payload};
  std::memcpy(&g[8], ints, sizeof ints);
  double floats[] = {origin[0], origin[1], origin[2], cell, 0.0, origin[0], origin[1], origin[2]};
  // The eight integers fill bytes 8 to 39 and these eight doubles fill 40 to 103, so the header
  // ends where the table begins.
  std::memcpy(&g[40], floats, sizeof floats);
  return g;
}

// The baseline that passes the checks. Its radius of 10 around the origin sets the scale for the
// limits tried below, so changing it moves what several cases mean.
job::ConvertedReport good_report() {
  job::ConvertedReport r;
  r.bounds = {{0, 0, 0}, 10, std::nullopt, std::nullopt};
  r.dimensions.size = {1, 2, 3};
  r.up_axis = {job::UpAxisSource::authored, job::UpAxis::pos_y, std::nullopt};
  return r;
}

// Sends the extras through a whole GLB and back. An empty string means the report was accepted;
// otherwise it is the refusal's message.
std::string outcome(const Json& extras, const std::map<std::string, Bytes>& attachments = {},
                    std::optional<job::Vec3> origin = std::nullopt) {
  Proxy proxy = read_glb(make_glb(extras, attachments, origin));
  auto read = read_carried_report(proxy.document, proxy.scene());
  return read ? "" : read.error().message;
}

std::optional<common::ErrorKind> refusal_kind(const Json& extras) {
  Proxy proxy = read_glb(make_glb(extras, {}, std::nullopt));
  auto read = read_carried_report(proxy.document, proxy.scene());
  return read ? std::nullopt : std::optional(read.error().kind);
}

// Starts from a fresh good report for each case, so edits do not add up. The GLB has neither
// attachments nor an origin offset, which the last two cases of the table rely on.
std::string outcome_of(const std::function<void(job::ConvertedReport&)>& edit) {
  job::ConvertedReport r = good_report();
  edit(r);
  return outcome({{"rovuvirod", job::report_to_json_value(r)}});
}

TEST(CarriedReport, ChecksInOrder) {
  // One message covers several rules: repeated features, zero counts, overlong references and too
  // many variants.
  const std::string kCaps = "lists or names past the report caps";
  struct Case {
    const char* name;
    std::function<void(job::ConvertedReport&)> edit;
    std::string want;
  } cases[] = {
      {"good", [](auto&) {}, ""},
      {"version 2", [](auto& r) { r.version = 2; }, "framing sphere"},
      {"radius 0", [](auto& r) { r.bounds.radius = 0; }, "framing sphere"},
      {"radius 1e12", [](auto& r) { r.bounds.radius = 1e12; }, "framing sphere"},
      {"yaw at the limit",
       [](auto& r) {
         r.bounds.radius = 0.5;
         r.bounds.yaw_radius = 2000;
       },
       ""},
      {"yaw past it",
       [](auto& r) {
         // The yaw limit depends on the radius: at 0.5 a yaw radius of 2000 passes and 2000.5 does
         // not, while the baseline radius of 10 admits 20000.
         r.bounds.radius = 0.5;
         r.bounds.yaw_radius = 2000.5;
       },
       "yaw radius"},
      {"yaw of a large scene", [](auto& r) { r.bounds.yaw_radius = 20000; }, ""},
      {"file value without override", [](auto& r) { r.up_axis.file_value = job::UpAxis::pos_z; }, "up axis"},
      {"file value with override",
       [](auto& r) {
         r.up_axis = {job::UpAxisSource::override_, job::UpAxis::pos_y, job::UpAxis::pos_z};
       },
       ""},
      {"negative size", [](auto& r) { r.dimensions.size[1] = -1; }, "size"},
      {"zero unit", [](auto& r) { r.dimensions.meters_per_unit = 0.0; }, "meters per unit"},
      {"eye on the edge",
       [](auto& r) {
         // The eye is 40 from the centre, four times the radius of 10, and that distance itself is
         // still accepted.
         r.presentation.eye = job::Vec3{40, 0, 0};
       },
       ""},
      {"eye beyond",
       [](auto& r) {
         r.presentation.eye = job::Vec3{40.001, 0, 0};
       },
       "eye outside the framing"},
      {"half-turn field of view",
       [](auto& r) {
         r.presentation.start = job::StartView{180, {0, 0, 5}, {0, 0, 0}};
       },
       "start view"},
      {"far start",
       [](auto& r) {
         r.presentation.start = job::StartView{60, {0, 0, 1001}, {0, 0, 0}};
       },
       "start view"},
      {"grid too wide",
       [](auto& r) {
         // This report lacks an attachment too, yet the refusal names the placement, so the dims
         // are checked before the attachment is looked up.
         r.presentation.collision_grid = job::CollisionGrid{0, 1, {1025, 1, 1}, {0, 0, 0}};
       },
       "collision grid placement"},
      {"feature twice",
       [](auto& r) {
         // The counts differ, but the feature alone decides what is a repeat.
         r.approximated = {{job::Feature::normals, 1}, {job::Feature::normals, 2}};
       },
       kCaps},
      {"count zero",
       [](auto& r) {
         r.excluded = {{job::Feature::hidden_node, 0}};
       },
       kCaps},
      {"cut reference",
       [](auto& r) {
         // The last character takes three bytes in UTF-8, so the reference is 243 bytes long but
         // 241 characters.
         r.textures.missing = {{false, std::string(240, 'a') + "\xE2\x80\xA6"}};
       },
       kCaps},
      {"257 variants", [](auto& r) { r.selection.variants.resize(257); }, kCaps},
      {"origin offset",
       [](auto& r) {
         // The report states an offset while the scene has none, and the two must agree.
         r.origin_offset = {1, 0, 0};
       },
       "the scene's origin offset disagrees with the carried report"},
      {"grid without attachment",
       [](auto& r) {
         r.presentation.collision_grid = job::CollisionGrid{0, 1, {8, 8, 8}, {0, 0, 0}};
       },
       "the carried collision grid has no attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.edit), c.want) << c.name;
}

TEST(CarriedReport, WhatIsNotAReport) {
  EXPECT_EQ(outcome(Json()), "the proxy carries no report");
  EXPECT_EQ(outcome({{"other", 1}}), "the proxy carries no report");
  EXPECT_EQ(outcome({{"rovuvirod", "text"}}), "the proxy carries no report");
  job::RefusalReport refusal;
  EXPECT_EQ(outcome({{"rovuvirod", job::report_to_json_value(job::WireReport(refusal))}}),
            "the carried report is a refusal");
  Json extra = job::report_to_json_value(good_report());
  // One foreign member is enough to make an otherwise good report unreadable, because it then fits
  // neither the converted nor the refusal shape.
  extra["reason"] = "oversized";
  EXPECT_EQ(outcome({{"rovuvirod", extra}}),
            "the carried report does not read: data did not match any variant of untagged enum WireReport");
  // No report at all, against one that is there but not trusted.
  EXPECT_EQ(refusal_kind(Json()), common::ErrorKind::not_found);
  // An absent report and an unusable one differ in kind as well as in message, so a caller can
  // tell them apart without reading the text.
  EXPECT_EQ(refusal_kind({{"rovuvirod", extra}}), common::ErrorKind::corrupt);
  EXPECT_EQ(refusal_kind({{"rovuvirod", job::report_to_json_value(job::WireReport(refusal))}}),
            common::ErrorKind::corrupt);
}

// carried_report_value shortens the missing texture's path to its file name, and the result then
// passes the checks.
TEST(CarriedReport, ReviewValueReadsBackOnceRepaired) {
  job::ConvertedReport r = good_report();
  r.textures.missing = {{false, "maps/wood/albedo.png"}};
  EXPECT_EQ(outcome({{"rovuvirod", job::carried_report_value(r)}}), "");
  Proxy proxy = read_glb(make_glb({{"rovuvirod", job::carried_report_value(r)}}, {}, std::nullopt));
  auto read = read_carried_report(proxy.document, proxy.scene());
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->textures.missing.at(0).reference, "albedo.png");
  EXPECT_FALSE((*read)->textures.missing.at(0).blocked);

  r.textures.missing_omitted = 44;  // "missingOmitted" is no member of a report
  // Compares just the fixed prefix, 34 characters with its trailing space, and leaves the parser's
  // own detail open.
  EXPECT_EQ(outcome({{"rovuvirod", job::carried_report_value(r)}}).substr(0, 34),
            "the carried report does not read: ");
}

TEST(CarriedReport, OriginOffsetAndGridTravelWithTheScene) {
  job::ConvertedReport r = good_report();
  r.origin_offset = {1, 2, 3};
  r.presentation.collision_grid = job::CollisionGrid{0, 0.25, {40, 12, 30}, {-5, 0, -3.75}};
  // 40 x 12 x 30 cells make 5 x 2 x 4 = 40 bricks. With none stored the attachment is header and
  // table alone, 104 + 80 = 184 bytes.
  Bytes grid = make_grid({40, 12, 30}, 0, {-5, 0, -3.75}, 0.25);
  EXPECT_EQ(
      outcome({{"rovuvirod", job::report_to_json_value(r)}}, {{"collisionGrid", grid}}, job::Vec3{1, 2, 3}),
      "");
  // The same report and grid are refused once the scene loses its offset, so the offset is what
  // decides here.
  EXPECT_EQ(outcome({{"rovuvirod", job::report_to_json_value(r)}}, {{"collisionGrid", grid}}, std::nullopt),
            "the scene's origin offset disagrees with the carried report");
}

TEST(CollisionGrid, Checks) {
  const job::CollisionGrid report{0, 0.25, {20, 9, 8}, {-5, 0, -3.75}};
  Bytes good = make_grid({20, 9, 8}, 2, report.origin, report.cell_size);
  const std::size_t table = 104;
  // Must follow the dims in report, since the table positions edited below are counted from it.
  const uint32_t bricks = 3 * 2 * 1;
  // Edits a copy, so good stays intact for the other cases.
  auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes g = good;
    edit(g);
    return g;
  };
  auto set16 = [](Bytes& g, std::size_t at, uint16_t v) { std::memcpy(&g[at], &v, 2); };
  // The origin and cell cases compare exactly: nextafter gives the closest double above 0.25, and
  // even that is refused. The short case stops one byte before the 104-byte header is complete.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"good", good, ""},
      {"103 bytes", Bytes(good.begin(), good.begin() + 103), "not a collision grid"},
      {"magic", with([](Bytes& g) { g[0] = 'X'; }), "not a collision grid"},
      {"brick edge 16", with([&](Bytes& g) { set16(g, 6, 16); }), "collision grid version or brick edge"},
      {"dims differ", make_grid({20, 9, 9}, 2, report.origin, report.cell_size), "collision grid dims"},
      {"one byte more", with([](Bytes& g) { g.push_back(0); }), "collision grid brick table or length"},
      {"cell size off by one bit", make_grid({20, 9, 8}, 2, report.origin, std::nextafter(0.25, 1.0)),
       "collision grid origin, cell or eye"},
      {"entry M", with([&](Bytes& g) {
         // M is the number of stored bricks, 2 here. The last entry, at byte 114, may equal M, and
         // 65535 is accepted as well, while the next case shows that 3 is not.
         set16(g, table + 2 * (bricks - 1), 2);
         set16(g, table, 65535);
       }),
       ""},
      {"entry M + 1", with([&](Bytes& g) { set16(g, table + 2, 3); }), "collision grid brick table entry"},
  };
  for (const auto& c : cases) {
    auto read = read_collision_grid(c.bytes, report);
    EXPECT_EQ(read ? "" : read.error().message, c.want) << c.name;
    if (!read) {
      // Every refused case here must be of the corrupt kind, whichever check refuses it.
      EXPECT_EQ(read.error().kind, common::ErrorKind::corrupt) << c.name;
    }
  }
}

}  // namespace
}  // namespace rovuvirod::scene::present
