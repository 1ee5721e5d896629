/*
 * Walks a parsed export job and throws Failure at the first thing the export could not write.
 * check_export_job drives it in passes, and the order matters: the early passes prove that members
 * exist and have the right kind, and the later ones dereference them without asking again.
 * check_native reduces a pool entry's streams to MediaFacts, which go into a registry keyed by the
 * entry's id. check_track_slots then looks the clips up in that registry and tests the positions
 * derived from them. The small readers (need, integer, text, rational and their member forms) do
 * the type and range work and carry a Path along for the message.
 */
#include "job_check.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"
#include "timing.h"

namespace rovuvirod::aaf {
namespace {

using Kind = JobValue::Kind;
using platform::aaf::Rational;
using timing::kMaxFrames;

// A deliberately loose lower bound. A count of 0 or -5 passes integer() with it, so the caller's
// own test below 1 can throw the fixed "invalid facts" message instead of a range refusal.
constexpr std::int64_t kAnyInteger = -kMaxFrames;
constexpr std::int64_t kMaxInt32 = 0x7FFFFFFF;
constexpr std::int64_t kMinInt32 = -kMaxInt32 - 1;
constexpr std::int64_t kMaxUint32 = 0xFFFFFFFF;

// Where a value sits in the job: a chain of steps up to the top, kept on the
// stack of the check and spelled out only for a refusal. A step points at
// its parent: every step of a chain must be a named variable (or live in the
// same full expression).
struct Path {
  // Null marks the top of the job, which text() leaves out of the spelled path.
  const Path* parent = nullptr;
  std::string_view key;
  // A value of 0 or more makes this an array step; -1 means that key holds the step's name.
  std::int64_t index = -1;

  // The result points at this object and k is not copied, so both must outlive it. Calling
  // at.member(key).text() in one expression is fine, but storing at.member(a).item(i) leaves a
  // dangling parent.
  Path member(std::string_view k) const { return {this, k, -1}; }
  Path item(std::size_t i) const { return {this, {}, static_cast<std::int64_t>(i)}; }

  // Collects the steps from the innermost outwards, then prints them in reverse. For the second
  // track's clips the steps are clips, [1], tracks, and the result is "tracks[1].clips". The dot
  // goes before a key unless it comes first; an index attaches directly.
  std::string text() const {
    std::vector<const Path*> steps;
    for (const Path* p = this; p->parent != nullptr; p = p->parent) steps.push_back(p);
    std::string out;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if ((*it)->index >= 0) {
        out += '[' + std::to_string((*it)->index) + ']';
      } else {
        if (!out.empty()) out += '.';
        out += (*it)->key;
      }
    }
    return out;
  }
};

// Whole numbers print without exponent or decimals: 25.0 gives "25" and 0.5 gives "0.5". The bound
// of 1e18 keeps the cast inside the range of long long; larger values, and NaN, which fails the
// first comparison, go through %.15g.
std::string number_text(double v) {
  char buf[32];
  if (v == std::trunc(v) && std::fabs(v) < 1e18) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", v);
  }
  return buf;
}

// Words the found value for a refusal. A boolean's value is read through number(), as flag_member
// does too.
std::string describe(const JobValue& v) {
  switch (v.kind()) {
    case Kind::array:
      return "an array";
    case Kind::boolean:
      return v.number() != 0 ? "true" : "false";
    case Kind::null:
      return "null";
    case Kind::number:
      return "the number " + number_text(v.number());
    case Kind::object:
      return "an object";
    case Kind::string:
      return "a text";
  }
  return "a value";
}

// Does not return, so callers such as flag_member can end with it without a return value. An empty
// path, which is the top itself, is worded as "the job".
[[noreturn]] void refuse(const Path& at, const std::string& problem) {
  const std::string where = at.text();
  throw Failure((where.empty() ? std::string("the job") : where) + ": " + problem);
}

// The reference points into the job itself, so results stay usable as long as the job does.
const JobValue& need(const JobValue& object, const Path& at, std::string_view key) {
  if (const JobValue* v = object.find(key)) return *v;
  throw Failure("JSON key missing: " + at.member(key).text());
}

void expect(const JobValue& v, const Path& at, Kind kind, const char* what) {
  if (v.kind() != kind) refuse(at, std::string("expected ") + what + ", found " + describe(v));
}

// Tests run from kind to wholeness to range, and the cast comes last because converting a double
// outside the integer's range is undefined. NaN is stopped by the trunc comparison, since it
// equals nothing, and infinity by the range. With bounds 1 to 65535, 24 passes, 23.976 is
// "expected an integer" and 0 is out of range.
std::int64_t integer(const JobValue& v, const Path& at, std::int64_t lo, std::int64_t hi) {
  if (v.kind() != Kind::number) refuse(at, "expected an integer, found " + describe(v));
  const double d = v.number();
  if (d != std::trunc(d)) refuse(at, "expected an integer, found " + number_text(d));
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    refuse(at,
           number_text(d) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  }
  return static_cast<std::int64_t>(d);
}

// The temporary at.member(key) lives until the call ends, which is long enough for integer() to
// spell its path.
std::int64_t integer_member(const JobValue& object, const Path& at, std::string_view key, std::int64_t lo,
                            std::int64_t hi) {
  return integer(need(object, at, key), at.member(key), lo, hi);
}

// true and false, and the numbers 1 and 0 that some writers send for them.
bool flag_member(const JobValue& object, const Path& at, std::string_view key) {
  const JobValue& v = need(object, at, key);
  // Booleans and the accepted numbers take the same route through number(); a 2 or the text "true"
  // falls through to the refusal.
  if (v.kind() == Kind::boolean) return v.number() != 0;
  if (v.kind() == Kind::number && (v.number() == 0 || v.number() == 1)) return v.number() != 0;
  refuse(at.member(key), "expected true or false, found " + describe(v));
}

// into_file is true for texts that get written and false for those that are only compared or
// looked up, such as codec, kind, id and sourceId, so the length limit does not touch them.
std::string_view text(const JobValue& v, const Path& at, bool into_file) {
  expect(v, at, Kind::string, "a text");
  // The file's texts end at a NUL: the rest would be lost without a word.
  if (v.text().find('\0') != std::string_view::npos) refuse(at, "a text must not hold a NUL character");
  // The count is of UTF-8 bytes. One such byte becomes at most one UTF-16 unit, so 32000 bytes
  // make at most 64000 bytes in the file, under the 65535 that a value can hold.
  if (into_file && v.text().size() > kMaxTextBytes) {
    refuse(at, "a text of " + std::to_string(v.text().size()) + " bytes is longer than the " +
                   std::to_string(kMaxTextBytes) + " an AAF file takes");
  }
  return v.text();
}

std::string_view text_member(const JobValue& object, const Path& at, std::string_view key, bool into_file) {
  return text(need(object, at, key), at.member(key), into_file);
}

// A comment that may be absent or null (null writes the empty text).
void optional_text_member(const JobValue& object, const Path& at, std::string_view key) {
  const JobValue* v = object.find(key);
  if (v != nullptr && v->kind() != Kind::null) text(*v, at.member(key), true);
}

// Returns a view of the job's own items, without a copy. An empty array is accepted.
std::span<const JobValue> array_member(const JobValue& object, const Path& at, std::string_view key) {
  const JobValue& v = need(object, at, key);
  expect(v, at.member(key), Kind::array, "an array");
  return v.items();
}

// num_lo sets the sign rule for the numerator: 1 for rates, kMinInt32 for gain points, which may
// be zero or negative. The denominator must be positive in both cases.
Rational rational(const JobValue& v, const Path& at, std::int64_t num_lo) {
  expect(v, at, Kind::object, "an object {\"num\", \"den\"}");
  const auto num = integer_member(v, at, "num", num_lo, kMaxInt32);
  const JobValue& den = need(v, at, "den");
  // Zero is picked out before the range test so that it gets its own wording; -1 still ends in the
  // range message of integer().
  if (den.kind() == Kind::number && den.number() == 0)
    refuse(at.member("den"), "the denominator must not be 0");
  return {static_cast<std::int32_t>(num),
          static_cast<std::int32_t>(integer(den, at.member("den"), 1, kMaxInt32))};
}

// An edit rate: both parts positive.
Rational rate_member(const JobValue& object, const Path& at) {
  return rational(need(object, at, "rate"), at.member("rate"), 1);
}

// Compares by cross-multiplying, so unreduced fractions match: 30000/1001 and 60000/2002 both give
// 60060000. The products need 64 bits, as the parts are 32-bit.
bool same_rate(Rational a, Rational b) {
  return static_cast<std::int64_t>(a.num) * b.den == static_cast<std::int64_t>(a.den) * b.num;
}

[[noreturn]] void out_of_file_range(const Path& at, const char* what) {
  refuse(at, std::string(what) + " lies beyond the largest position an AAF file holds (" +
                 std::to_string(kMaxFrames) + ")");
}

// What the timeline needs to know of a pool entry's native media.
struct MediaFacts {
  // False for sound-only media, whose picture_rate then stays unset and must not be used.
  bool has_video = false;
  Rational picture_rate;
  std::vector<Rational> audio_rates;  // one per channel
};

// A lenient reader for the counting pass, which runs before types are checked: absent,
// non-numeric, zero and negative values count as 0 here, and the strict readers refuse them later
// where they are not allowed.
std::uint64_t positive(const JobValue* v) {
  if (v == nullptr || v->kind() != Kind::number) return 0;
  std::int64_t n = v->as_int();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// What the job asks the file to hold, counted before the members are checked.
struct JobCounts {
  std::uint64_t clips = 0;           // once per channel of their track
  std::uint64_t slots_and_pool = 0;  // the tracks' slots; pool entries and their sound channels
};

// Works from array sizes and declared channel numbers alone, so its cost does not grow with the
// channel counts. An audio track with 2 channels and 3 clips adds 6 clips and 2 slots; a pool
// entry with one stereo stream adds 3 to slots_and_pool.
JobCounts job_counts(const JobValue& job) {
  JobCounts n;
  // Saturates: a wrapped sum is smaller than its operand, and is replaced by UINT64_MAX so that an
  // enormous job cannot come out under the limit.
  auto add = [](std::uint64_t& total, std::uint64_t more) {
    total = total + more < total ? UINT64_MAX : total + more;
  };
  if (const JobValue* tracks = job.find("tracks")) {
    for (const JobValue& track : tracks->items()) {
      std::uint64_t channels = 1;
      if (const JobValue* kind = track.find("kind"); kind != nullptr && kind->text() == "audio")
        channels = positive(track.find("audioChannels"));
      const JobValue* c = track.find("clips");
      const std::uint64_t clips = c != nullptr ? c->items().size() : 0;
      // The division tests for overflow before multiplying, and the clips != 0 test guards that
      // division.
      add(n.clips, clips != 0 && channels > UINT64_MAX / clips ? UINT64_MAX : channels * clips);
      add(n.slots_and_pool, channels);
    }
  }
  if (const JobValue* pool = job.find("pool")) {
    for (const JobValue& entry : pool->items()) {
      add(n.slots_and_pool, 1);
      const JobValue* streams = entry.find("streams");
      const JobValue* audio = streams != nullptr ? streams->find("audio") : nullptr;
      if (audio == nullptr) continue;
      for (const JobValue& stream : audio->items()) add(n.slots_and_pool, positive(stream.find("channels")));
    }
  }
  return n;
}

// Checks one entry's streams and texts and returns what the tracks need from them.
// build_native_source relies on this having passed: it narrows these numbers to 32 or 16 bits and
// picks the coding without a further test.
MediaFacts check_native(const JobValue& entry, const Path& at) {
  const JobValue& streams = need(entry, at, "streams");
  if (streams.kind() != Kind::object) throw Failure("native media streams must be an object");
  const JobValue* video = streams.find("video");
  const JobValue* audio = streams.find("audio");
  if (video == nullptr || audio == nullptr || audio->kind() != Kind::array)
    throw Failure("native media streams are incomplete");
  if (video->kind() != Kind::object && video->kind() != Kind::null)
    throw Failure("native video stream must be an object or null");
  // s, v and a are named because later paths point at them; s must outlive v and a, whose parent
  // it is.
  const Path s = at.member("streams"), v = s.member("video"), a = s.member("audio");

  MediaFacts facts;
  facts.has_video = video->kind() == Kind::object;
  std::int64_t frames = 0;
  if (facts.has_video) {
    // sampleCount is read only when trackId is valid, so a bad trackId is reported before a
    // missing or mistyped sampleCount.
    bool invalid = integer_member(*video, v, "trackId", kAnyInteger, kMaxUint32) < 1;
    if (!invalid) {
      frames = integer_member(*video, v, "sampleCount", kAnyInteger, kMaxFrames);
      invalid = frames < 1;
    }
    if (invalid) throw Failure("native video stream has invalid facts");
    const std::string_view codec = text_member(*video, v, "codec", false);
    // Both HEVC tags allow just two combinations: profile 1 with 8-bit luma and chroma, and
    // profile 2 with 10-bit. build_native_source derives the component width from the profile
    // alone, so the depths have to agree with it here.
    if (codec == "hvc1" || codec == "hev1") {
      const auto profile = integer_member(*video, v, "profileIdc", kAnyInteger, kMaxFrames);
      const auto luma = integer_member(*video, v, "lumaBitDepth", kAnyInteger, kMaxFrames);
      const auto chroma = integer_member(*video, v, "chromaBitDepth", kAnyInteger, kMaxFrames);
      if (luma != chroma || !((profile == 1 && luma == 8) || (profile == 2 && luma == 10)))
        throw Failure("unsupported native HEVC profile or bit depth");
    } else if (codec != "apco" && codec != "ap4h") {
      throw Failure("unsupported native video codec: " + std::string(codec));
    }
  } else if (audio->items().empty()) {
    throw Failure("native media streams contain no essence");
  }

  // Holds a stream's numbers until the video rate is known, because its length in video frames can
  // be tested only then.
  struct Stream {
    std::int64_t rate, samples, channels;
    // A copy of the loop's path. Its parent is a, which lives to the end of the function, so it
    // stays valid after the loop variable is gone.
    Path at;
  };
  std::vector<Stream> stream_facts;
  for (std::size_t i = 0; i < audio->items().size(); ++i) {
    const JobValue& stream = audio->items()[i];
    const Path sp = a.item(i);
    if (stream.kind() != Kind::object) throw Failure("native audio stream has invalid facts");
    // The order of this table fixes the indexes into values used below: 1 is bits, 2 channels, 3
    // rate and 4 samples. It is also the order in which faults are reported.
    static constexpr std::pair<std::string_view, std::int64_t> kFacts[] = {{"trackId", kMaxUint32},
                                                                           {"bitsPerSample", kMaxUint32},
                                                                           {"channels", kMaxUint32},
                                                                           {"sampleRate", kMaxInt32},
                                                                           {"sampleCount", kMaxFrames}};
    std::int64_t values[5] = {};
    for (std::size_t k = 0; k < 5; ++k) {
      values[k] = integer_member(stream, sp, kFacts[k].first, kAnyInteger, kFacts[k].second);
      if (values[k] < 1) throw Failure("native audio stream has invalid facts");
    }
    const std::int64_t bits = values[1], channels = values[2], rate = values[3];
    // 16 and 24 bits pass, 20 does not. The block and byte-rate figures are later computed by
    // dividing bits by 8.
    if (bits % 8 != 0) throw Failure("native audio bit depth is not byte aligned");
    // The descriptor keeps the block in 16 bits and the byte rate in 32.
    if (bits * channels / 8 > 0xFFFF)
      refuse(sp, "a block of " + std::to_string(bits * channels / 8) + " bytes is more than PCM's 65535");
    // The limit applies to bits per second, not bytes, because build_native_source multiplies the
    // three in 32-bit arithmetic before shifting down to bytes. 24 x 2 x 48000 is 2304000 and fits
    // easily.
    if (static_cast<double>(bits) * static_cast<double>(channels) * static_cast<double>(rate) >
        static_cast<double>(kMaxUint32)) {
      refuse(sp, "bitsPerSample x channels x sampleRate is more than 32 bits hold");
    }
    stream_facts.push_back({rate, values[4], channels, sp});
  }

  if (facts.has_video) {
    const JobValue& r = need(*video, v, "rate");
    const Path rp = v.member("rate");
    expect(r, rp, Kind::object, "an object {\"num\", \"den\"}");
    // Both parts are read with the loose lower bound before the sign test, so a zero or negative
    // part yields the fixed message.
    const auto num = integer_member(r, rp, "num", kAnyInteger, kMaxInt32);
    const auto den = integer_member(r, rp, "den", kAnyInteger, kMaxInt32);
    if (num < 1 || den < 1) throw Failure("native video stream has invalid rate");
    facts.picture_rate = {static_cast<std::int32_t>(num), static_cast<std::int32_t>(den)};
  }
  for (const Stream& stream : stream_facts) {
    // With video present the sound is measured in picture frames, otherwise in its own samples,
    // for example 48000/1. build_native_source gives its sound slots the same rate, and the two
    // must stay in step.
    const Rational rate =
        facts.has_video ? facts.picture_rate : Rational{static_cast<std::int32_t>(stream.rate), 1};
    if (facts.has_video &&
        !timing::audio_length(stream.samples, static_cast<std::uint32_t>(stream.rate), facts.picture_rate))
      out_of_file_range(stream.at, "the stream's length in video frames");
    // Adds one rate for each channel, so a mono stream followed by a stereo one gives three. A
    // track's channel number indexes this list directly.
    facts.audio_rates.insert(facts.audio_rates.end(), static_cast<std::size_t>(stream.channels), rate);
  }

  // The mobs' identities and locators.
  text_member(entry, at, "name", true);
  text_member(entry, at, "originalUrl", true);
  text_member(entry, at, "originalId", true);
  optional_text_member(entry, at, "vr");
  text_member(entry, at, "activeUrl", true);
  // These members feed the source timecode and the picture descriptor, so sound-only entries may
  // lack them. fpsInt stops at 0xFFFF because it is stored in 16 bits.
  if (facts.has_video) {
    integer_member(entry, at, "timecodeFrames", 0, kMaxFrames);
    flag_member(entry, at, "dropFrame");
    integer_member(entry, at, "fpsInt", 1, 0xFFFF);
    integer_member(entry, at, "height", 1, kMaxInt32);
    integer_member(entry, at, "width", 1, kMaxInt32);
  }
  if (entry.has("fileModifiedAt")) integer_member(entry, at, "fileModifiedAt", 0, kMaxUint32);
  return facts;
}

// A single point is a constant level and its time is not looked at; with two or more points, each
// needs a time as well as a value.
void check_gain(const JobValue& gain, const Path& at) {
  if (gain.kind() != Kind::array || gain.items().empty())
    throw Failure("a clip level must be a non-empty array");
  const bool varying = gain.items().size() > 1;
  for (std::size_t i = 0; i < gain.items().size(); ++i) {
    const JobValue& point = gain.items()[i];
    const Path p = at.item(i);
    expect(point, p, Kind::object, "an object");
    if (varying) rational(need(point, p, "time"), p.member("time"), kMinInt32);
    rational(need(point, p, "value"), p.member("value"), kMinInt32);
  }
}

using Registry = std::map<std::string_view, MediaFacts>;

// One track's slots, channel by channel, as the timeline lays them out.
void check_track_slots(const JobValue& track, const Path& at, const Registry& registry, Rational composition,
                       std::int64_t channels, bool sound) {
  const Rational track_rate = rate_member(track, at);
  const auto clips = track.find("clips")->items();
  const Path clips_at = at.member("clips");
  // One clip with video media is enough to put a whole sound track into composition units, hence
  // the scan ahead of the main loop. Picture tracks leave this false.
  bool composition_units = false;
  if (sound) {
    for (std::size_t i = 0; i < clips.size(); ++i) {
      auto it = registry.find(text_member(clips[i], clips_at.item(i), "sourceId", false));
      if (it != registry.end() && it->second.has_video) {
        composition_units = true;
        break;
      }
    }
  }
  text_member(track, at, "name", true);
  const double factor = timing::track_to_composition(track_rate, composition);
  // The rate that a clip's media is compared with: the composition's for sound, the track's own
  // for picture.
  const Rational reference = sound ? composition : track_rate;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const JobValue& clip = clips[i];
    const Path c = clips_at.item(i);
    const std::int64_t start = clip.find("recordStartFrames")->as_int();
    const std::int64_t duration = clip.find("durationFrames")->as_int();
    // Start and end are converted separately, as the start may still fit when the end does not.
    if (composition_units && (!timing::scaled(start, factor) || !timing::scaled(start + duration, factor)))
      out_of_file_range(c, "the clip at the composition rate");
    auto it = registry.find(text_member(clip, c, "sourceId", false));
    // Reached for an unknown id and also for a pool entry without streams, since neither is in the
    // registry.
    if (it == registry.end()) throw Failure("clip references media without this essence");
    const MediaFacts& media = it->second;
    for (std::int64_t channel = 0; channel < channels; ++channel) {
      // A mono source on a two-channel track is checked for channel 0 and skipped for channel 1.
      // When a clip's media has no sound at all, its source start and gain are therefore not
      // examined on a sound track.
      if (sound && static_cast<std::size_t>(channel) >= media.audio_rates.size()) continue;  // a filler
      if (!sound && !media.has_video) throw Failure("clip references media without this essence");
      // An adapter is needed when the media's picture rate differs from the reference. Sound
      // without video has no picture rate, so has_video is tested first; for picture tracks the
      // line above has already ensured it.
      const bool adapter = sound ? media.has_video && !same_rate(media.picture_rate, reference)
                                 : !same_rate(media.picture_rate, reference);
      if (adapter && !timing::adapter_length(duration, track_rate, media.picture_rate))
        out_of_file_range(c, "the clip in picture frames of its media");
      const auto source_start = integer_member(clip, c, "sourceStartFrames", 0, kMaxFrames);
      // The source start counts in track frames and has to be expressible at the rate stored for
      // this very channel.
      if (sound && !timing::sound_source_start(source_start, track_rate,
                                               media.audio_rates[static_cast<std::size_t>(channel)]))
        out_of_file_range(c, "the clip's source start at its media's rate");
      if (sound && clip.has("gain")) check_gain(*clip.find("gain"), c.member("gain"));
    }
  }
}

}  // namespace

void check_export_job(const JobValue& job) {
  const Path root;
  expect(job, root, Kind::object, "an object");

  // The pool's media facts are verified ones.
  const auto pool = array_member(job, root, "pool");
  const Path pool_at = root.member("pool");
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const Path e = pool_at.item(i);
    expect(pool[i], e, Kind::object, "an object");
    // hasAudio is read only when hasVideo is false, so an entry with video may omit it.
    bool media = flag_member(pool[i], e, "hasVideo");
    if (!media) media = flag_member(pool[i], e, "hasAudio");
    if (media && !pool[i].has("streams")) throw Failure("Avid media requires verified stream facts");
  }
  // Counting comes before any work that grows with channels, such as the list of rates in
  // check_native and the channel loop of check_track_slots. It also caps a stream's channels at
  // kMaxJobComponents, which keeps bits x channels within 64 bits there.
  const JobCounts counts = job_counts(job);
  if (counts.clips > kMaxJobComponents)
    throw Failure("job holds more than " + std::to_string(kMaxJobComponents) +
                  " clips (counted once per channel of their track)");
  if (counts.slots_and_pool > kMaxJobComponents)
    throw Failure("job holds more than " + std::to_string(kMaxJobComponents) +
                  " slots and pool entries (a pool entry counted once and once per sound channel)");

  // Tracks and their clips.
  const auto tracks = array_member(job, root, "tracks");
  const Path tracks_at = root.member("tracks");
  // Settles the shape of all tracks first; the later passes use find("clips") without testing for
  // null.
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const Path ta = tracks_at.item(t);
    expect(tracks[t], ta, Kind::object, "an object");
    const auto clips = array_member(tracks[t], ta, "clips");
    for (std::size_t i = 0; i < clips.size(); ++i)
      expect(clips[i], ta.member("clips").item(i), Kind::object, "an object");
  }

  // Native media, in pool order; a later entry of the same id replaces an earlier one.
  Registry registry;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // An entry without streams gets no registry record. That is no fault in itself, but a clip
    // that uses it will be refused.
    if (!pool[i].has("streams")) continue;
    const Path e = pool_at.item(i);
    MediaFacts facts = check_native(pool[i], e);
    registry[text_member(pool[i], e, "id", false)] = std::move(facts);
  }

  // The composition mob and its length.
  text_member(job, root, "sequenceName", true);
  optional_text_member(job, root, "sequenceVr");
  const Rational composition = rate_member(job, root);
  // This pass makes recordStartFrames and durationFrames known integers, which check_track_slots
  // then reads straight through as_int().
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const Path ta = tracks_at.item(t);
    const Rational track_rate = rate_member(tracks[t], ta);
    const auto clips = tracks[t].find("clips")->items();
    const Path clips_at = ta.member("clips");
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const Path c = clips_at.item(i);
      const auto start = integer_member(clips[i], c, "recordStartFrames", 0, kMaxFrames);
      const auto duration = integer_member(clips[i], c, "durationFrames", 0, kMaxFrames);
      if (!timing::composition_end(start, duration, track_rate, composition))
        out_of_file_range(c, "the clip's end at the composition rate");
    }
  }
  integer_member(job, root, "recordStartFrames", 0, kMaxFrames);
  flag_member(job, root, "dropFrame");
  integer_member(job, root, "fpsInt", 1, 0xFFFF);

  // The track slots.
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const Path ta = tracks_at.item(t);
    const bool sound = text_member(tracks[t], ta, "kind", false) == "audio";
    // Picture tracks have one slot. An audio track may have 0 channels: it produces no slots, and
    // its name and the sources of its clips are not looked at.
    const std::int64_t channels = sound ? integer_member(tracks[t], ta, "audioChannels", 0,
                                                         static_cast<std::int64_t>(kMaxJobComponents))
                                        : 1;
    if (channels > 0) check_track_slots(tracks[t], ta, registry, composition, channels, sound);
  }

  // The answer names every entry.
  for (std::size_t i = 0; i < pool.size(); ++i) text_member(pool[i], pool_at.item(i), "id", false);
}

}  // namespace rovuvirod::aaf
