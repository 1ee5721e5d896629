// Attribute values read many times: a query that resolves once where an
// attribute's value comes from (a composed constant, one layer's time
// samples, nothing, or a full read at every time) and keeps that source
// while the prim's composition stays as it was; the stage times of an
// attribute's samples, value clips included; and the summary of its
// strongest opinions behind the has-authored-value test.
//
// Like every handle, a query belongs to its stage's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/pcp/value_resolution.h"

namespace rovuvirod::usd::usd {

// The per-time composition that merges value-clip samples under stronger
// samples (one body with the layer stack's timeline merge).
using pcp::compose_sample_value;

// The outcome of one read: a value, a block at that time (no fallback),
// nothing authored (the prim definition's fallback may apply), or the
// stage's error.
using ReadResult = common::Expected<ResolvedValue, Error>;

// One layer's authored time samples, the strongest opinion of an attribute.
struct SampleSource {
  vt::TimeSamples samples;  // layer times, ascending as the layer holds them
  uint32_t layer_id = 0;    // the layer that holds them
  uint32_t layer_stack = 0;
  Path spec_path;     // the attribute's spec in that layer
  double offset = 0;  // stage time = layer time * scale + offset
  double scale = 1;
};

// Where an attribute's value comes from.
struct ValueSource {
  // The composed default, already in stage form (times mapped, asset
  // paths anchored).
  struct Constant {
    vt::Value value;
  };
  // Must be read in full at every time (value clips, samples holding
  // dictionaries or path expressions, samples under a composing default).
  struct Uncached {};
  // No opinion gives a value.
  struct Unauthored {};
  std::variant<Unauthored, Constant, SampleSource, Uncached> v;
};

// An attribute handle that remembers where its value comes from. The first
// get() resolves the source; later ones read the kept source directly while
// the key prim's index-cache entry keeps its revision (and, for a source
// found through an instance's prototype, while no edit batch was processed).
class AttributeQuery {
 public:
  AttributeQuery(Stage stage, Path attribute);
  explicit AttributeQuery(const Attribute& attribute) : AttributeQuery(attribute.stage, attribute.path) {}

  // The value at a time code.
  ReadResult get(double time);

  const Stage& stage() const { return stage_; }
  const Path& path() const { return attribute_; }
  Attribute attribute() const { return Attribute{stage_, attribute_}; }
  // The kept source; none before the first resolution that could be kept.
  const ValueSource* source() const { return record_ ? &record_->source : nullptr; }
  // Whether the kept source was resolved through a path other than the
  // attribute's own prim (an instance proxy read in its prototype).
  bool mapped() const { return record_ && record_->mapped; }

 private:
  struct Record {
    bool mapped = false;
    uint64_t change_counter = 0;
    ValueSource source;
    Path key;
    uint64_t revision = 0;
  };
  bool borrowed_ = false;
  Stage stage_;
  Path attribute_;
  std::optional<Record> record_;
};

// The stage times of the attribute's resolved time samples, value clips and
// layer offsets applied, ascending without repeats; empty when it has none
// (only a default, or its prim is not on the stage).
common::Expected<std::vector<double>, Error> time_samples(const Attribute& attribute);

// Whether the attribute's value may change with the time it is read at:
// its sample times above (every layer's samples as reads compose them,
// value clips included) number more than one. With one time or none every
// time reads the same: the held sample, the default or the fallback.
common::Expected<bool, Error> is_time_varying(const Attribute& attribute);

// The kinds of the strongest opinion behind an attribute's value.
struct OpinionSummary {
  enum Kind : uint8_t { None = 0, Default = 1, TimeSamples = 2, ValueClips = 3 };
  uint8_t kind = None;
  // 2 undecided, 1 the strongest deciding opinion was a block, 0 an
  // opinion was recorded.
  uint8_t blocked = 2;
  bool opinion_seen = false;   // some layer held a field or a clip set counted
  bool weaker_varies = false;  // a weaker samples or clips opinion was met
  // Where the strongest opinion is: the node's site path, its layer, the
  // clip set's name when it came from value clips, and the layer's read
  // context (the attribute's spec path there and the composed offset).
  struct Node {
    Path site;
    uint32_t layer_id = 0;
    uint32_t layer_stack = 0;
    std::string clip_set;
    pcp::LayerReadContext read;
  };
  std::optional<Node> strongest;
  // Weaker defaults merged under a dictionary or path-expression default.
  std::vector<Node> contributors;
  std::optional<vt::Value> accumulated;  // the default composed so far
};

// Walks the attribute's opinions strong to weak like value resolution and
// records the strongest; empty (kind None, blocked 2) when its prim is not
// on the stage.
common::Expected<OpinionSummary, Error> summarize_opinions(const Attribute& attribute);

}  // namespace rovuvirod::usd::usd
