// The export driver: pool check, file creation, dictionary extensions,
// native media, composition with its timecode and track slots, result line.
#include "export.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "identifiers.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "support.h"

namespace rovuvirod::aaf {
namespace {

namespace cls = sdk::cls;
namespace ops = sdk::ops;

std::uint64_t positive(const JobValue& v) {
  std::int64_t n = v.kind == JobValue::Kind::number ? v.as_int() : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// What the job asks the file to hold, counted without raising: members that
// are missing fail later, where their reader reports them.
std::uint64_t job_components(const JobValue& job) {
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t n) { total = total + n < total ? UINT64_MAX : total + n; };
  if (auto it = job.members.find("tracks"); it != job.members.end()) {
    for (const JobValue& track : it->second.items) {
      std::uint64_t channels = 1;
      if (auto k = track.members.find("kind"); k != track.members.end() && k->second.text == "audio") {
        auto c = track.members.find("audioChannels");
        channels = c == track.members.end() ? 0 : positive(c->second);
      }
      std::uint64_t clips = 1;
      if (auto c = track.members.find("clips"); c != track.members.end()) clips += c->second.items.size();
      add(channels > UINT64_MAX / clips ? UINT64_MAX : channels * clips);
    }
  }
  if (auto it = job.members.find("pool"); it != job.members.end()) {
    for (const JobValue& entry : it->second.items) {
      add(1);
      auto s = entry.members.find("streams");
      if (s == entry.members.end()) continue;
      auto a = s->second.members.find("audio");
      if (a == s->second.members.end()) continue;
      for (const JobValue& stream : a->second.items) {
        if (auto c = stream.members.find("channels"); c != stream.members.end()) add(positive(c->second));
      }
    }
  }
  return total;
}

void build_and_save(sdk::File& file, const JobValue& job, SourceRegistry& registry) {
  sdk::Object& header = file.header();
  sdk::Dictionary& dict = file.dictionary();

  // 3-4. Dictionary extensions, Edit Protocol.
  register_dictionary_extensions(dict, job);
  check_hr(ops::set_operational_pattern(header, ids::kEditProtocol), "set AAF Edit Protocol");

  // 5. Native media.
  for (const JobValue& entry : require_field(job, "pool").items) {
    if (!entry.has("streams")) continue;
    SourceEntry source = build_native_source(header, dict, entry);
    registry[require_field(entry, "id").text] = std::move(source);
  }

  // 6. Composition mob.
  if (dict.lookup_class(cls::kCompositionMob) == nullptr)
    check_hr(sdk::kNoSuchObject, "lookup composition mob");
  sdk::ObjectPtr composition = check_hr(dict.create_instance(cls::kCompositionMob), "create composition");
  check_hr(ops::set_name(*composition, utf8_to_utf16(require_field(job, "sequenceName").text)),
           "name composition");
  check_hr(ops::set_mob_id(*composition, new_mob_id()), "composition id");
  if (job.has("sequenceVr")) {
    check_hr(ops::append_comment(dict, *composition, u"VR", utf8_to_utf16(job.members.at("sequenceVr").text)),
             "sequence sphere comment");
  }
  const sdk::Rational rate = read_rational(require_field(job, "rate"));
  const JobValue& tracks = require_field(job, "tracks");
  check_hr(ops::set_usage_code(*composition, ids::kTopLevelUsage), "set top-level usage");
  const AttributePair version[] = {{u"_VERSION", 2}};
  append_object_attributes(dict, *composition, ids::kMobAttributeList, version);

  // 7. Composition length, in composition edit units.
  std::int64_t length = 0;
  for (const JobValue& track : tracks.items) {
    const sdk::Rational tr = read_rational(require_field(track, "rate"));
    for (const JobValue& clip : require_field(track, "clips").items) {
      const std::int64_t rs = require_field(clip, "recordStartFrames").as_int();
      const std::int64_t d = require_field(clip, "durationFrames").as_int();
      double end = static_cast<double>(add_saturated(rs, d)) * tr.den * rate.num /
                   (static_cast<double>(tr.num) * rate.den);
      // A zero rate gives no finite end; it does not lengthen the timeline.
      if (std::isfinite(end)) length = std::max(length, round_saturated(end));
    }
  }

  // 8. Timecode slot.
  if (dict.lookup_class(cls::kTimecode) == nullptr) check_hr(sdk::kNoSuchObject, "lookup timecode class");
  sdk::ObjectPtr timecode = check_hr(dict.create_instance(cls::kTimecode), "create timecode");
  sdk::Timecode tc;
  tc.start = require_field(job, "recordStartFrames").as_int();
  tc.drop = require_field(job, "dropFrame").as_flag();
  tc.fps = static_cast<std::uint16_t>(require_field(job, "fpsInt").as_int());
  check_hr(ops::initialize_timecode(dict, *timecode, length, tc), "initialize composition timecode");
  sdk::Object* tc_slot = check_hr(
      ops::append_new_timeline_slot(dict, *composition, rate, std::move(timecode), 1, u"Timecode", 0),
      "append composition timecode");
  check_hr(ops::set_physical_num(*tc_slot, 1), "set primary timecode track");

  // 9. Track slots.
  std::uint32_t next_slot = 2;
  for (const JobValue& track : tracks.items) {
    std::int64_t count = 1;
    if (require_field(track, "kind").text == "audio") count = require_field(track, "audioChannels").as_int();
    for (std::int64_t c = 0; c < count; ++c) {
      append_track_slot(*composition, dict, track, registry, next_slot, static_cast<std::uint32_t>(c), rate);
      ++next_slot;
    }
  }

  // 10. Finish the file.
  check_hr(ops::add_mob(header, std::move(composition)), "add composition");
  check_hr(file.save(), "save AAF");
}

}  // namespace

void export_aaf(const JobValue& job, const std::string& path) {
  // 1. Pool check, before anything is created.
  for (const JobValue& entry : require_field(job, "pool").items) {
    bool media = require_field(entry, "hasVideo").as_flag();
    if (!media) media = require_field(entry, "hasAudio").as_flag();
    if (media && !entry.has("streams")) throw Failure("Avid media requires verified stream facts");
  }
  if (job_components(job) > kMaxJobComponents)
    throw Failure("job holds more clips and channels than this tool writes");

  // 2. Create the file.
  sdk::ProductInfo product;
  product.company_name = u"Rovuvirod";
  product.product_name = u"Rovuvirod AAF Export";
  product.major = 1;
  (void)utf8_to_utf16(path);  // the toolkit takes UTF-16 paths; the text must convert
  std::unique_ptr<sdk::File> file = check_hr(sdk::File::create_new(path, product), "open AAF");
  SourceRegistry registry;
  try {
    build_and_save(*file, job, registry);
  } catch (...) {
    (void)file->close();  // unsaved: nothing reaches the path
    throw;
  }
  check_hr(file->close(), "close AAF");

  // 11. Result line.
  nlohmann::json sources = nlohmann::json::array();
  for (const JobValue& entry : require_field(job, "pool").items) {
    const std::string& id = require_field(entry, "id").text;
    auto it = registry.find(id);
    if (it == registry.end() || it->second.file_source_ids.empty()) continue;
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : it->second.file_source_ids) files.push_back(mob_id_text(f));
    sources.push_back({{"fileSourceIds", std::move(files)},
                       {"masterId", mob_id_text(it->second.master_mob_id)},
                       {"poolId", id}});
  }
  write_json_line({{"sources", std::move(sources)}}, "write native source metadata");
}

}  // namespace rovuvirod::aaf
