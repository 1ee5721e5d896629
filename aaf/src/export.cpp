// The export driver: job check, file creation, dictionary extensions,
// native media, composition with its timecode and track slots, result line.
#include "export.h"

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "identifiers.h"
#include "job_check.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "rovuvirod/platform/file.h"
#include "support.h"
#include "timing.h"

namespace rovuvirod::aaf {
namespace {

namespace cls = sdk::cls;
namespace ops = sdk::ops;

void build_and_save(sdk::File& file, const JobValue& job, SourceRegistry& registry,
                    const std::string& file_subject) {
  sdk::Object& header = file.header();
  sdk::Dictionary& dict = file.dictionary();

  // Dictionary extensions, Edit Protocol.
  register_dictionary_extensions(dict, job);
  check_hr(ops::set_operational_pattern(header, ids::kEditProtocol), "set AAF Edit Protocol");

  // Native media. Each entry's mobs are finished when built, and go to
  // the file at once.
  sdk::Object& content = *header.strong(sdk::pid::kHeaderContent);
  for (const JobValue& entry : require_field(job, "pool").items()) {
    if (!entry.has("streams")) continue;
    SourceEntry source = build_native_source(header, dict, entry);
    registry[std::string(require_field(entry, "id").text())] = std::move(source);
    check_hr(file.write_out(content, sdk::pid::kContentMobs), "write native mobs");
  }

  // Composition mob.
  if (dict.lookup_class(cls::kCompositionMob) == nullptr)
    check_hr(sdk::kNoSuchObject, "lookup composition mob");
  sdk::ObjectPtr composition = check_hr(dict.create_instance(cls::kCompositionMob), "create composition");
  check_hr(ops::set_name(*composition, utf8_to_utf16(require_field(job, "sequenceName").text())),
           "name composition");
  check_hr(ops::set_mob_id(*composition, new_mob_id()), "composition id");
  if (job.has("sequenceVr")) {
    check_hr(ops::append_comment(dict, *composition, u"VR", utf8_to_utf16(job.find("sequenceVr")->text())),
             "sequence sphere comment");
  }
  const sdk::Rational rate = read_rational(require_field(job, "rate"));
  const JobValue& tracks = require_field(job, "tracks");
  check_hr(ops::set_usage_code(*composition, ids::kTopLevelUsage), "set top-level usage");
  const AttributePair version[] = {{u"_VERSION", 2}};
  append_object_attributes(dict, *composition, ids::kMobAttributeList, version);

  // Composition length, in composition edit units.
  std::int64_t length = 0;
  for (const JobValue& track : tracks.items()) {
    const sdk::Rational tr = read_rational(require_field(track, "rate"));
    for (const JobValue& clip : require_field(track, "clips").items()) {
      const std::int64_t rs = require_field(clip, "recordStartFrames").as_int();
      const std::int64_t d = require_field(clip, "durationFrames").as_int();
      length = std::max(length, checked_frames(timing::composition_end(rs, d, tr, rate)));
    }
  }

  // Timecode slot.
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

  // Track slots.
  std::uint32_t next_slot = 2;
  for (const JobValue& track : tracks.items()) {
    std::int64_t count = 1;
    if (require_field(track, "kind").text() == "audio")
      count = require_field(track, "audioChannels").as_int();
    for (std::int64_t c = 0; c < count; ++c) {
      append_track_slot(file, *composition, track, registry, next_slot, static_cast<std::uint32_t>(c), rate);
      ++next_slot;
    }
  }

  // Finish the file.
  check_hr(ops::add_mob(header, std::move(composition)), "add composition");
  check_hr(file.save(), "save AAF", file_subject);
}

// A path the file cannot be put at, said in words before anything is begun:
// a folder that is missing or is no folder, or a path that names a folder.
void check_output_path(const std::string& path) {
  namespace file = platform::file;
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  auto info = file::path_info(folder);
  if (!info) {
    throw Failure("cannot write " + path + ": the folder " + folder.string() +
                  (info.error().code == ENOENT ? " does not exist" : ": " + info.error().text()));
  }
  if (info->kind != file::FileKind::directory)
    throw Failure("cannot write " + path + ": " + folder.string() + " is not a folder");
  // An older file is replaced by a rename, which would put a plain file in
  // the place of a link or a pipe: those are refused instead.
  if (auto existing = file::path_info(target, false); existing) {
    if (existing->kind == file::FileKind::directory)
      throw Failure("cannot write " + path + ": it names a folder");
    if (existing->kind == file::FileKind::symlink)
      throw Failure("cannot write " + path + ": it is a symbolic link (name the file it points to)");
    if (existing->kind != file::FileKind::regular)
      throw Failure("cannot write " + path + ": it is not a regular file");
  }
}

nlohmann::json result_line(const JobValue& job, const SourceRegistry& registry) {
  nlohmann::json sources = nlohmann::json::array();
  for (const JobValue& entry : require_field(job, "pool").items()) {
    const std::string id(require_field(entry, "id").text());
    auto it = registry.find(id);
    if (it == registry.end() || it->second.file_source_ids.empty()) continue;
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : it->second.file_source_ids) files.push_back(mob_id_text(f));
    sources.push_back({{"fileSourceIds", std::move(files)},
                       {"masterId", mob_id_text(it->second.master_mob_id)},
                       {"poolId", id}});
  }
  return {{"sources", std::move(sources)}};
}

}  // namespace

void export_aaf(const JobValue& job, const std::string& path, const std::function<void()>& before_placing) {
  // The whole job and the place of the file are checked before anything
  // is created.
  check_export_job(job);
  check_output_path(path);

  // Create the file.
  sdk::ProductInfo product;
  product.company_name = u"Rovuvirod";
  product.product_name = u"Rovuvirod AAF Export";
  product.major = 1;
  (void)utf8_to_utf16(path);  // the toolkit takes UTF-16 paths; the text must convert
  std::unique_ptr<sdk::File> file = check_hr(sdk::File::create_new(path, product), "open AAF", path);
  // A failure from here on drops the file (its destructor): the path keeps
  // what it held.
  SourceRegistry registry;
  build_and_save(*file, job, registry, path);
  const nlohmann::json line = result_line(job, registry);
  if (before_placing) before_placing();

  // The line names the mobs of a file that is in place; the older file
  // stays aside until the line is out, and comes back if it cannot be. (A
  // termination signal in the instant between the line and keep() brings it
  // back too: whoever sent it no longer waits for the line.)
  check_hr(file->place(), "close AAF", path);
  write_json_line(line, "write native source metadata");
  file->keep();
}

}  // namespace rovuvirod::aaf
