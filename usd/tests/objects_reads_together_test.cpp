// Reads made together in one composed access answer as the stand-alone
// queries do: values at times, sample lists, composed metadata,
// schema-decided type names and definition metadata, across instance proxies, referenced and
// inactive prims, declared and undeclared attributes.
#include <gtest/gtest.h>

#include <set>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/reads_together.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;

// One read's answer in a comparable form: the error's message, or the
// resolved value's kind and value.
struct Answer {
  std::string error;
  size_t kind = 0;  // the ResolvedValue alternative, for values
  std::optional<vt::Value> value;
  friend bool operator==(const Answer&, const Answer&) = default;
};

template <class E>
Answer answer(const common::Expected<std::optional<vt::Value>, E>& r) {
  if (!r) return {Error(r.error()).display(), 0, std::nullopt};
  return {"", 0, *r};
}

template <class E>
Answer answer(const common::Expected<ResolvedValue, E>& r) {
  if (!r) return {Error(r.error()).display(), 0, std::nullopt};
  const auto* v = std::get_if<vt::Value>(&r->v);
  return {"", r->v.index(), v ? std::optional<vt::Value>(*v) : std::nullopt};
}

// An existence answer: the error's message, or the answer.
template <class E>
std::string shown(const common::Expected<bool, E>& r) {
  if (!r) return "error: " + Error(r.error()).display();
  return *r ? "yes" : "no";
}

std::string show(const Answer& a) {
  if (!a.error.empty()) return "error: " + a.error;
  return a.value ? std::string(a.value->type_name()) : "kind " + std::to_string(a.kind);
}

// The referenced layer's store: text, or the binary format, which answers
// field by field instead of handing over a spec's fields. A ".usd" file is
// read in the format its content shows.
struct SourceFormat {
  const char* name;
  bool binary;
};

TEST(ReadsTogether, AnswerAsTheStandAloneQueries) {
  for (const SourceFormat format : {SourceFormat{"text", false}, SourceFormat{"binary", true}}) {
    SCOPED_TRACE(format.name);
    StageFiles f;
    f.write("/s/root.usda", R"(def "X" ( doc = "prim" prepend apiSchemas = ["CollectionAPI:c"] ) {
  int collection:c:mode = 4 ( doc = "authored" )
  float[] primvars:w = [1, 2] ( interpolation = "vertex" elementSize = 2 customData = { int a = 1 } )
  int[] primvars:w:indices.timeSamples = { 0: [0], 10: [0, 0] }
  int[] primvars:w:indices
  double blocked = None
  double metaOnly ( doc = "no value" )
  asset file = @a.usda@
  pathExpression expr = "Inside"
  rel r = </T>
  def "Inside" { double y = 3 }
}
def "R" ( references = @src.usd@</Src> ) {
  double own = 1 ( elementSize = 3 )
  rel mixed
}
def "Ry" ( references = @src.usd@</Src> ) {}
def "I" ( instanceable = true references = @src.usd@</Src> ) {}
def "Off" ( active = false ) { def "C" { double z = 1 } }
def Xform "T" {
  token visibility.timeSamples = { 0: "invisible", 10: "inherited" }
  def Mesh "M" { token orientation = None }
}
def Mesh "Long" ( references = [</A1>, </A2>, </A3>, </A4>] ) {}
def "A1" {}
def "A2" {}
def "A3" {}
def "A4" { token subdivisionScheme = "none" }
)");
    const char* source_text = R"(def "Src" {
  double own = 10 ( doc = "weak" )
  float deep ( interpolation = "uniform" )
  float deep.timeSamples = { 0: 0, 10: 10 }
  double mixed = 2
  rel link = </Src/Child>
  def "Child" {
    double x = 4 ( elementSize = 5 )
    double x2 = 6 ( doc = "second" )
  }
}
)";
    if (format.binary) {
      auto parsed = usda::parse_layer(std::string("#usda 1.0\n") + source_text);
      ASSERT_TRUE(parsed);
      auto written = usdc::write_to_buffer(*parsed);
      ASSERT_TRUE(written);
      const auto bytes = written->bytes.view();
      f.files->files["/s/src.usd"] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      f.write("/s/src.usd", source_text);
    }
    Stage stage = f.open_stage("/s/root.usda");
    const char* paths[] = {
        "/X.collection:c:mode",
        "/X.collection:c:includes",
        "/X.primvars:w",
        "/X.primvars:w:indices",
        "/X.blocked",
        "/X.metaOnly",
        "/X.file",
        "/X.expr",
        "/X.r",
        "/X.missing",
        "/X/Inside.y",
        "/R.own",
        "/R.deep",
        "/R.mixed",
        "/R.link",
        "/Ry.own",
        "/I/Child.x",
        "/I/Child.x2",
        "/Off/C.z",
        "/Nowhere.a",
        "/X",
        "/I/Child.none",
        "/T.visibility",
        "/T.purpose",
        "/T/M.orientation",
        "/T/M.doubleSided",
        "/T/M.purpose",
        "/Long.subdivisionScheme",
        "/Long.doubleSided",
    };
    const std::string_view fields[] = {"elementSize", "interpolation", "documentation",
                                       "customData",  "typeName",      "variability"};
    // What no spec holds, no clip gives and the population keeps: nothing
    // authored. A spec of metadata alone is authored.
    const std::set<std::string_view> unauthored = {"/X.collection:c:includes",
                                                   "/X.missing",
                                                   "/Off/C.z",
                                                   "/Nowhere.a",
                                                   "/I/Child.none",
                                                   "/T.purpose",
                                                   "/T/M.doubleSided",
                                                   "/T/M.purpose",
                                                   "/Long.doubleSided"};
    // Of those, what the prim's own index shows unauthored: on the stage,
    // in no instance, under no clip. (A path off the stage may be answered
    // too, as the access it runs in finds its prim.)
    const std::set<std::string_view> answered_early = {"/X.collection:c:includes", "/X.missing",
                                                       "/T.purpose",       "/T/M.doubleSided",
                                                       "/T/M.purpose",     "/Long.doubleSided",
                                                       "/I/Child.none"};
    struct Round {
      Answer value, fallback, samples, type_name;
      std::string exists;
      std::optional<Answer> early;  // none: left to the attribute's reads
      std::vector<Answer> metadata, definition;
      bool asked = false;
      std::optional<bool> unauthored;  // none: the question failed
    };
    auto read_all = [&](AttributeReads& r, const Path& path, double time) {
      Round round;
      // Asked first, it finds the specs the reads after it share.
      round.asked = true;
      if (auto split = path.split_property()) {
        auto early = r.unauthored_fallback(split->first, split->second);
        if (!early) round.early = Answer{Error(early.error()).display(), 0, std::nullopt};
        else if (*early) round.early = Answer{"", 0, **early};
      }
      if (auto none = r.unauthored(path)) round.unauthored = *none;
      round.value = answer(r.value(path, time));
      round.fallback = answer(r.value_or_fallback(path, time));
      round.samples = answer(r.sample_list(path));
      for (std::string_view field : fields) {
        round.metadata.push_back(answer(r.metadata(path, field)));
        round.definition.push_back(answer(r.definition_metadata(path, field)));
      }
      round.type_name = answer(r.type_name(path));
      round.exists = shown(r.attribute_exists(path));
      return round;
    };
    // Each read of `a` followed by the same read of `b`, as a primvar's value
    // and indices are read: the site before the last serves again.
    auto read_alternating = [&](AttributeReads& r, const Path& a, const Path& b, double time) {
      std::pair<Round, Round> out;
      auto& [ra, rb] = out;
      ra.value = answer(r.value(a, time));
      rb.value = answer(r.value(b, time));
      ra.fallback = answer(r.value_or_fallback(a, time));
      rb.fallback = answer(r.value_or_fallback(b, time));
      ra.samples = answer(r.sample_list(a));
      rb.samples = answer(r.sample_list(b));
      for (std::string_view field : fields) {
        ra.metadata.push_back(answer(r.metadata(a, field)));
        rb.metadata.push_back(answer(r.metadata(b, field)));
        ra.definition.push_back(answer(r.definition_metadata(a, field)));
        rb.definition.push_back(answer(r.definition_metadata(b, field)));
      }
      ra.type_name = answer(r.type_name(a));
      rb.type_name = answer(r.type_name(b));
      return out;
    };
    auto check = [&](const Round& round, const Path& path, double time) {
      SCOPED_TRACE(path.str());
      if (round.asked) {
        ASSERT_TRUE(round.unauthored.has_value());
        EXPECT_EQ(*round.unauthored, unauthored.contains(path.str()));
        // Then nothing is read: the value is not authored, whatever the time.
        if (*round.unauthored) {
          EXPECT_EQ(round.value.kind, 2u);
        }
      }
      const auto alone = composition::read_attribute_value(stage, path, time);
      EXPECT_EQ(round.value, answer(alone)) << show(round.value);
      if (alone) {
        const Answer fallback = answer(value_or_fallback(Attribute{stage, path}, *alone));
        EXPECT_EQ(round.fallback, fallback) << show(round.fallback) << " vs " << show(fallback);
        if (round.early) {
          EXPECT_EQ(*round.early, fallback) << show(*round.early) << " vs " << show(fallback);
        }
      }
      // Never for what is authored; always for the plain prims' unauthored ones.
      if (round.asked) {
        EXPECT_TRUE(!round.early || unauthored.contains(path.str()));
        EXPECT_TRUE(round.early || !answered_early.contains(path.str()));
      }
      EXPECT_EQ(round.samples, answer(sample_list(Attribute{stage, path}))) << show(round.samples);
      for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE(fields[i]);
        const Answer alone = answer(composition::read_metadata_by_name(stage, path, fields[i]));
        EXPECT_EQ(round.metadata[i], alone) << show(round.metadata[i]) << " vs " << show(alone);
        EXPECT_EQ(round.definition[i], answer(definition_metadata(stage, path, fields[i])));
      }
      const Answer type_name = answer(attribute_metadata(Attribute{stage, path}, "typeName"));
      EXPECT_EQ(round.type_name, type_name) << show(round.type_name) << " vs " << show(type_name);
      if (round.asked) {
        EXPECT_EQ(round.exists, shown(attribute_exists(Attribute{stage, path})));
      }
    };
    for (double time : {0.0, 5.0}) {
      // Each path on its own, twice over: the second round meets the remembered site.
      for (const char* text : paths) {
        const Path path = P(text);
        Round rounds[2];
        auto together = composition::read_together(stage, path, [&](AttributeReads& r) {
          for (Round& round : rounds) round = read_all(r, path, time);
          return common::Expected<void, pcp::StageError>();
        });
        ASSERT_TRUE(together) << together.error().display();
        for (const Round& round : rounds) check(round, path, time);
      }
      // Existence asked first, as a transform's op order asks it: the
      // look-ups it makes serve the value's read after it.
      for (const char* text : paths) {
        SCOPED_TRACE(text);
        const Path path = P(text);
        std::string exists;
        Answer value;
        auto together = composition::read_together(stage, path, [&](AttributeReads& r) {
          exists = shown(r.attribute_exists(path));
          value = answer(r.value(path, time));
          return common::Expected<void, pcp::StageError>();
        });
        ASSERT_TRUE(together) << together.error().display();
        EXPECT_EQ(exists, shown(attribute_exists(Attribute{stage, path})));
        EXPECT_EQ(value, answer(composition::read_attribute_value(stage, path, time))) << show(value);
      }
      // The unauthored test asked first in the access of the path's prim, as
      // a prim's primvars are read, then the definition's answers and the
      // value: the test finds the prim's site for the reads after it.
      size_t declared_by_name = 0;
      for (const char* text : paths) {
        SCOPED_TRACE(text);
        const Path path = P(text);
        const auto split = path.split_property();
        if (!split) continue;
        std::optional<bool> none;
        std::vector<Answer> definition;
        Answer value;
        auto together = composition::read_together(stage, split->first, [&](AttributeReads& r) {
          definition.clear();
          if (auto got = r.unauthored(path)) none = *got;
          for (std::string_view field : fields)
            definition.push_back(answer(r.definition_metadata(path, field)));
          value = answer(r.value(path, time));
          return common::Expected<void, pcp::StageError>();
        });
        ASSERT_TRUE(together) << together.error().display();
        ASSERT_TRUE(none.has_value());
        EXPECT_EQ(*none, unauthored.contains(path.str()));
        for (size_t i = 0; i < std::size(fields); ++i)
          EXPECT_EQ(definition[i], answer(definition_metadata(stage, path, fields[i]))) << fields[i];
        EXPECT_EQ(value, answer(composition::read_attribute_value(stage, path, time))) << show(value);
        // The same answers by the prim and the name, after the test by name.
        std::vector<Answer> by_name;
        auto named = composition::read_together(stage, split->first, [&](AttributeReads& r) {
          by_name.clear();
          (void)r.unauthored_fallback(split->first, split->second);
          for (std::string_view field : fields)
            by_name.push_back(answer(r.definition_metadata(split->first, split->second, field)));
          return common::Expected<void, pcp::StageError>();
        });
        ASSERT_TRUE(named) << named.error().display();
        for (size_t i = 0; i < std::size(fields); ++i) {
          EXPECT_EQ(by_name[i], answer(definition_metadata(stage, path, fields[i]))) << fields[i];
          declared_by_name += by_name[i].value.has_value() ? 1 : 0;
        }
      }
      EXPECT_GT(declared_by_name, 0u);  // a schema's declarations among them
      // The reads by the prim and the name right after the unauthored test
      // found a spec: they answer as the path's reads do, at an instance
      // proxy, through a reference and for an asset value too. They serve
      // every authored property but the one whose prim stack is too long
      // for the test to keep its look-ups.
      for (const char* text : paths) {
        SCOPED_TRACE(text);
        const Path path = P(text);
        const auto split = path.split_property();
        if (!split) continue;
        bool early = false, held = false;
        Answer value, again, fallback, samples;
        auto together = composition::read_together(stage, split->first, [&](AttributeReads& r) {
          early = held = false;
          auto test = r.unauthored_fallback(split->first, split->second);
          if (!test || *test) {
            early = true;
            return common::Expected<void, pcp::StageError>();
          }
          auto first = r.held_value(split->first, split->second, time);
          if (first && !*first) return common::Expected<void, pcp::StageError>();
          held = true;
          const auto resolved = [](auto& got) -> common::Expected<ResolvedValue, pcp::StageError> {
            if (!got) return std::unexpected(got.error());
            return **got;
          };
          value = answer(resolved(first));
          auto second = r.held_value(split->first, split->second, time);
          again = answer(resolved(second));
          if (second && *second)
            fallback = answer(r.held_with_fallback(split->first, split->second, std::move(**second)));
          // Held too: none here would read as "unserved".
          auto listed = r.held_samples(split->first, split->second);
          if (!listed)
            samples = Answer{Error(listed.error()).display(), 0, std::nullopt};
          else
            samples = *listed ? Answer{"", 0, **listed} : Answer{"unserved", 0, std::nullopt};
          return common::Expected<void, pcp::StageError>();
        });
        ASSERT_TRUE(together) << together.error().display();
        EXPECT_EQ(held, !unauthored.contains(path.str()) && path.str() != "/Long.subdivisionScheme");
        if (!held) continue;
        EXPECT_FALSE(early);
        const auto alone = composition::read_attribute_value(stage, path, time);
        EXPECT_EQ(value, answer(alone)) << show(value);
        EXPECT_EQ(again, answer(alone)) << show(again);
        ASSERT_TRUE(alone);
        EXPECT_EQ(fallback, answer(value_or_fallback(Attribute{stage, path}, *alone))) << show(fallback);
        EXPECT_EQ(samples, answer(sample_list(Attribute{stage, path}))) << show(samples);
      }
      // The unauthored test of one path's prim, then another path's reads:
      // a property of that prim, of a child, of another prim. And in the
      // access of that prim, another path's value read first, then its
      // own prim's unauthored test.
      for (const char* asked : paths) {
        const Path asked_path = P(asked);  // the split's name is a view into it
        const auto split = asked_path.split_property();
        if (!split) continue;
        for (const char* text : paths) {
          SCOPED_TRACE(std::string(asked) + " then " + text);
          const Path path = P(text);
          const auto own = path.split_property();
          Answer value, fallback, type_name, first_value, later_fallback;
          std::optional<Answer> early;
          auto together = composition::read_together(stage, path, [&](AttributeReads& r) {
            (void)r.unauthored_fallback(split->first, split->second);
            value = answer(r.value(path, time));
            fallback = answer(r.value_or_fallback(path, time));
            type_name = answer(r.type_name(path));
            return common::Expected<void, pcp::StageError>();
          });
          ASSERT_TRUE(together) << together.error().display();
          auto in_prim = composition::read_together(stage, split->first, [&](AttributeReads& r) {
            first_value = answer(r.value(path, time));
            if (own) {
              auto got = r.unauthored_fallback(own->first, own->second);
              if (!got)
                early = Answer{Error(got.error()).display(), 0, std::nullopt};
              else if (*got)
                early = Answer{"", 0, **got};
            }
            later_fallback = answer(r.value_or_fallback(path, time));
            return common::Expected<void, pcp::StageError>();
          });
          ASSERT_TRUE(in_prim) << in_prim.error().display();
          const auto alone = composition::read_attribute_value(stage, path, time);
          EXPECT_EQ(value, answer(alone)) << show(value);
          EXPECT_EQ(first_value, answer(alone)) << show(first_value);
          if (alone) {
            const Answer expected = answer(value_or_fallback(Attribute{stage, path}, *alone));
            EXPECT_EQ(fallback, expected) << show(fallback) << " vs " << show(expected);
            EXPECT_EQ(later_fallback, expected) << show(later_fallback) << " vs " << show(expected);
            if (early) {
              EXPECT_EQ(*early, expected) << show(*early) << " vs " << show(expected);
            }
          }
          EXPECT_TRUE(!early || unauthored.contains(path.str()));
          EXPECT_EQ(type_name, answer(attribute_metadata(Attribute{stage, path}, "typeName")));
        }
      }
      // Every path in one access: neighbours share their prim's site.
      std::vector<Round> rounds;
      auto together = composition::read_together(stage, P("/X"), [&](AttributeReads& r) {
        rounds.clear();
        for (const char* text : paths) rounds.push_back(read_all(r, P(text), time));
        return common::Expected<void, pcp::StageError>();
      });
      ASSERT_TRUE(together) << together.error().display();
      for (size_t i = 0; i < std::size(paths); ++i) check(rounds[i], P(paths[i]), time);
      // Two attributes at a time, alternating, of one prim and of different prims.
      std::vector<std::pair<Round, Round>> pairs;
      auto alternating = composition::read_together(stage, P("/X"), [&](AttributeReads& r) {
        pairs.clear();
        for (size_t i = 0; i < std::size(paths); ++i)
          pairs.push_back(read_alternating(r, P(paths[i]), P(paths[(i + 1) % std::size(paths)]), time));
        return common::Expected<void, pcp::StageError>();
      });
      ASSERT_TRUE(alternating) << alternating.error().display();
      for (size_t i = 0; i < std::size(paths); ++i) {
        check(pairs[i].first, P(paths[i]), time);
        check(pairs[i].second, P(paths[(i + 1) % std::size(paths)]), time);
      }
    }
  }
}

// A prim's type information and variant selections read in the access
// answer as the stand-alone look-ups: asked first, after the prim's
// unauthored test found its site, and after another prim's. Each order
// reads a new stage, so no answer kept from an earlier read serves it.
TEST(ReadsTogether, PrimTypeAndVariantsAnswerAsTheStandAloneLookUps) {
  const char* paths[] = {"/X", "/R", "/I/Child", "/I", "/V", "/Off/C", "/Nowhere", "/Bogus", "/X/Plain", "/"};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  enum class Order { first, after_site, after_other };
  for (const Order order : {Order::first, Order::after_site, Order::after_other}) {
    for (const char* text : paths) {
      SCOPED_TRACE(std::string(text) + " order " + std::to_string(static_cast<int>(order)));
      StageFiles f;
      f.write("/s/root.usda", R"(def Xform "X" ( prepend apiSchemas = ["CollectionAPI:c"] ) { def "Plain" {} }
def "R" ( references = @src.usda@</Src> ) {}
def "I" ( instanceable = true references = @src.usda@</Src> ) {}
def "V" ( variants = { string look = "red" } prepend variantSets = "look" ) {
  variantSet "look" = { "red" { def "Inner" {} } }
}
def "Off" ( active = false ) { def Mesh "C" {} }
def Bogus "Bogus" {}
)");
      f.write("/s/src.usda",
              R"(def Mesh "Src" ( variants = { string size = "big" } prepend variantSets = "size" ) {
  variantSet "size" = { "big" {} }
  def Xform "Child" {}
}
)");
      Stage stage = f.open_stage("/s/root.usda");
      const Path path = P(text);
      std::optional<PrimTypeKey> key;
      const PrimDefinition* definition = nullptr;
      std::string type_error, variants_error;
      Pairs variants;
      auto together = composition::read_together(stage, path, [&](AttributeReads& r) {
        if (order == Order::after_site) (void)r.unauthored_fallback(path, "visibility");
        if (order == Order::after_other) (void)r.prim_type(P(path == P("/R") ? "/X" : "/R"));
        if (auto info = r.prim_type(path)) {
          key = (*info)->key();
          definition = &(*info)->definition();
        } else {
          type_error = Error(info.error()).display();
        }
        if (auto selections = r.variant_selections(path))
          variants = std::move(*selections);
        else
          variants_error = Error(selections.error()).display();
        return common::Expected<void, pcp::StageError>();
      });
      ASSERT_TRUE(together) << together.error().display();
      auto alone = prim_type_info(Prim{stage, path});
      if (alone) {
        ASSERT_TRUE(key.has_value()) << type_error;
        EXPECT_EQ(*key, (*alone)->key()) << (*alone)->type_name().str();
        EXPECT_EQ(definition, &(*alone)->definition());
      } else {
        EXPECT_EQ(type_error, alone.error().display());
      }
      auto selections = variant_selections(Prim{stage, path});
      if (selections) {
        EXPECT_EQ(variants_error, "");
        EXPECT_EQ(variants, *selections);
      } else {
        EXPECT_EQ(variants_error, selections.error().display());
      }
    }
  }
}

}  // namespace
}  // namespace rovuvirod::usd::usd
