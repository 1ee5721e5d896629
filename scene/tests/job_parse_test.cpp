/*
 * Checks how scene_job_parse accepts, refuses and stores a conversion job. The tables start from
 * one valid job, apply a single edit to a fresh copy, serialise it and compare the error text.
 * Faults of meaning are compared by their whole message, while faults of reading are compared by
 * prefix because their text ends in a position. Further tests cover texts that no JSON tree can
 * hold, the value of each parsed field, and a sample job read from disk.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>

#include "rovuvirod/scene/job.h"

namespace rovuvirod::scene::job {
namespace {

using Json = nlohmann::ordered_json;

// The valid job that the cases edit: slot mode with the render recipe, whose animation budget has
// to be bake_t0. A case that changes emit therefore has to change the animation too, or it fails
// by that rule.
Json base_job() {
  return Json::parse(R"({"recipe":1,"emit":"render","family":"stl","source":{"slot":3,"name":"a.stl"},
    "dependencies":[],"output":{"slot":4},"selection":{},
    "budgets":{"triangles":100,"vertices":200,"textures":{"count":8,"maxEdgePx":2048,"gpuBytes":1000},
               "splats":0,"points":5,"animation":"bake_t0"},
    "memoryLimitBytes":1073741824})");
}

// The same job in path mode. Source and output are replaced whole, not extended, because a slot
// left beside the path would break the rule that a file names exactly one of them.
Json path_job() {
  Json j = base_job();
  Json expect = Json::parse(R"({"dev":"1","ino":"2","size":3,"mtimeNs":"4"})");
  j["source"] = {{"path", "/r/a.stl"}, {"expect", expect}, {"name", "a.stl"}};
  j["output"] = {{"path", "/r/out.glb"}};
  j["dependencies"] =
      Json::array({{{"path", "/r/t.png"}, {"expect", expect}, {"role", "texture"}, {"reference", "t.png"}}});
  j["root"] = "/r";
  return j;
}

// A slot-mode dependency with a reference made from its slot: dep(5) refers to "t5".
Json dep(uint64_t slot) {
  return {{"slot", slot}, {"role", "texture"}, {"reference", "t" + std::to_string(slot)}};
}

// Returns "" for a job that parses, so an empty want in a table means valid. Each refused text is
// also checked to be a usage failure, which covers all the cases that go through here.
std::string parse_error(const std::string& text) {
  auto job = scene_job_parse(text);
  if (job) return "";
  EXPECT_EQ(job.error().kind, JobFailure::Kind::usage);
  return job.error().text;
}

// Each message is matched in full, so a case fails if another rule answers first.
TEST(JobParse, RulesInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string want;  // empty: valid
  } cases[] = {
      {"base", [](Json&) {}, ""},
      {"recipe 2", [](Json& j) { j["recipe"] = 2; }, "recipe 2 is not 1"},
      {"lowest rule wins",
       [](Json& j) {
         // Two faults at once: the recipe is wrong, and a slot source is mixed with a path output.
         // The mixture alone gives its own message in the "mixed" case below, so this one shows
         // that the recipe is judged first.
         j["recipe"] = 3;
         j["output"] = {{"path", "/x"}};
       },
       "recipe 3 is not 1"},
      {"both slot and path",
       [](Json& j) {
         j["dependencies"] =
             Json::array({{{"slot", 5}, {"path", "p"}, {"role", "buffer"}, {"reference", "b"}}});
       },
       "each file names exactly one of slot and path"},
      {"neither",
       [](Json& j) {
         // Null counts as absent: the entry reads without fault and is then refused for naming
         // neither, with the same message as an entry that names both.
         j["dependencies"] =
             Json::array({{{"slot", nullptr}, {"path", nullptr}, {"role", "buffer"}, {"reference", "b"}}});
       },
       "each file names exactly one of slot and path"},
      {"mixed",
       [](Json& j) {
         j["output"] = {{"path", "/out.glb"}};
       },
       "a job is all slots or all paths"},
      {"path mode", [](Json& j) { j = path_job(); }, ""},
      {"path mode without expect",
       [](Json& j) {
         j = path_job();
         // The source keeps its expect, so this shows that one dependency without it is enough to
         // refuse the job.
         j["dependencies"][0].erase("expect");
       },
       "path mode names the planned identity of the source and every dependency"},
      {"slot mode with expect", [](Json& j) { j["source"]["expect"] = path_job()["source"]["expect"]; },
       "slot mode names no planned identity"},
      {"path mode without root",
       [](Json& j) {
         j = path_job();
         j.erase("root");
       },
       "path mode needs a root"},
      {"path mode empty root",
       [](Json& j) {
         j = path_job();
         // An empty root counts as given: it satisfies path mode here and is refused in slot mode
         // below, where only null passes as absent.
         j["root"] = "";
       },
       ""},
      {"slot mode empty root", [](Json& j) { j["root"] = ""; }, "root is for path mode only"},
      {"slot mode null root", [](Json& j) { j["root"] = nullptr; }, ""},
      {"swapped slots",
       [](Json& j) {
         j["source"]["slot"] = 4;
         j["output"]["slot"] = 3;
       },
       "source and output must be slots 3 and 4"},
      {"dependency slots",
       [](Json& j) {
         // Dependencies count from 0 and their slots from 5, so index 2 belongs at slot 7 and the
         // 8 here is refused.
         j["dependencies"] = Json::array({dep(5), dep(6), dep(8)});
       },
       "dependency 2 is not at slot 7"},
      {"second dependency",
       [](Json& j) {
         j["dependencies"] = Json::array({dep(5), dep(7)});
       },
       "dependency 1 is not at slot 6"},
      {"confined false", [](Json& j) { j["confined"] = false; }, "confined is only ever true"},
      {"confined null", [](Json& j) { j["confined"] = nullptr; }, ""},
      {"render with bytes",
       [](Json& j) {
         j["budgets"]["animation"] = {{"clipBytes", 1000000}, {"morphBytes", 0}};
       },
       "bake_t0 is the render recipe's animation budget, and only its"},
      {"review with bake_t0", [](Json& j) { j["emit"] = "review"; },
       "bake_t0 is the render recipe's animation budget, and only its"},
      {"device with bytes",
       [](Json& j) {
         j["emit"] = "device";
         j["budgets"]["animation"] = {{"clipBytes", 1}, {"morphBytes", 0}};
       },
       ""},
      {"device with array bytes",
       [](Json& j) {
         // The budget may also be an array in field order, clipBytes then morphBytes; a brace list
         // of plain numbers becomes a JSON array.
         j["emit"] = "device";
         j["budgets"]["animation"] = {1000000, 0};
       },
       ""},
      {"render with object bake_t0",
       [](Json& j) {
         // The same budget as the string "bake_t0", spelled as an object with a null value, and so
         // valid for render.
         j["budgets"]["animation"] = {{"bake_t0", nullptr}};
       },
       ""},
      {"empty name", [](Json& j) { j["source"]["name"] = ""; }, "source name must be a basename"},
      {"name with slash", [](Json& j) { j["source"]["name"] = "models/chair.gltf"; },
       "source name must be a basename"},
      {"name with backslash", [](Json& j) { j["source"]["name"] = "a\\b"; },
       "source name must be a basename"},
      {"name without extension", [](Json& j) { j["source"]["name"] = "chair"; }, ""},
      {"alembic passes", [](Json& j) { j["family"] = "alembic"; }, ""},
      {"empty view", [](Json& j) { j["view"] = Json::object(); }, ""},
      {"null view", [](Json& j) { j["view"] = nullptr; }, ""},
      {"no budget options",
       [](Json& j) {
         j["budgets"]["drawCalls"] = nullptr;
         j["budgets"]["fileBytes"] = nullptr;
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new copy for every case, so that no edit reaches the next one.
    Json j = base_job();
    c.edit(j);
    EXPECT_EQ(parse_error(j.dump()), c.want) << c.name;
  }
}

// Faults found while reading the text, before the rules on its meaning. The cases called too wide
// use 4294967296, which is 2^32 and one more than 32 bits can hold.
TEST(JobParse, ReadingFaultsNameThePlace) {
  // Stops before the line number, so the cases do not depend on how the JSON is laid out.
  const std::string animation_fault =
      "job: data did not match any variant of untagged enum AnimationBudget at line";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string want_prefix;
  } cases[] = {
      {"recipe 1.0", [](Json& j) { j["recipe"] = 1.0; }, "job: "},
      {"recipe too wide", [](Json& j) { j["recipe"] = 4294967296u; }, "job: "},
      {"unknown key", [](Json& j) { j["Emit"] = "render"; }, "job: "},
      {"missing key", [](Json& j) { j.erase("memoryLimitBytes"); }, "job: "},
      {"null dependencies", [](Json& j) { j["dependencies"] = nullptr; }, "job: "},
      {"output expect", [](Json& j) { j["output"]["expect"] = path_job()["source"]["expect"]; }, "job: "},
      {"unknown emit", [](Json& j) { j["emit"] = "Render"; }, "job: "},
      {"bake in capitals", [](Json& j) { j["budgets"]["animation"] = "BAKE_T0"; }, animation_fault},
      {"null animation", [](Json& j) { j["budgets"]["animation"] = nullptr; }, animation_fault},
      {"clipBytes alone",
       [](Json& j) {
         j["budgets"]["animation"] = {{"clipBytes", 1}};
       },
       animation_fault},
      {"third key",
       [](Json& j) {
         // An unknown key spoils the match even when both required keys are present.
         j["budgets"]["animation"] = {{"clipBytes", 1}, {"morphBytes", 1}, {"x", 1}};
       },
       animation_fault},
      {"negative bytes",
       [](Json& j) {
         j["budgets"]["animation"] = {{"clipBytes", -1}, {"morphBytes", 1}};
       },
       animation_fault},
      {"negative triangles", [](Json& j) { j["budgets"]["triangles"] = -1; }, "job: "},
      {"exponent triangles", [](Json& j) { j["budgets"]["triangles"] = 1e6; }, "job: "},
      {"null textures", [](Json& j) { j["budgets"]["textures"] = nullptr; }, "job: "},
      {"count too wide", [](Json& j) { j["budgets"]["textures"]["count"] = 4294967296u; }, "job: "},
      {"negative edge", [](Json& j) { j["budgets"]["textures"]["maxEdgePx"] = -1; }, "job: "},
      {"fileBytes without splat",
       [](Json& j) {
         j["budgets"]["fileBytes"] = {{"mesh", 1}};
       },
       "job: "},
      {"up axis lower case",
       [](Json& j) {
         j["view"] = {{"upAxis", "+y"}};
       },
       "job: "},
      {"class capitalised",
       [](Json& j) {
         j["view"] = {{"class", "Object"}};
       },
       "job: "},
      {"short position",
       [](Json& j) {
         // Two numbers where three are needed; the next case has four, so the length is checked
         // from both sides.
         j["view"] = {{"start", {{"fovDeg", 60}, {"position", {0, 1}}, {"target", {0, 0, 0}}}}};
       },
       "job: "},
      {"long position",
       [](Json& j) {
         j["view"] = {{"start", {{"fovDeg", 60}, {"position", {0, 1, 2, 3}}, {"target", {0, 0, 0}}}}};
       },
       "job: "},
      {"start without target",
       [](Json& j) {
         j["view"] = {{"start", {{"fovDeg", 60}, {"position", {0, 1, 5}}}}};
       },
       "job: "},
  };
  for (const auto& c : cases) {
    Json j = base_job();
    c.edit(j);
    std::string error = parse_error(j.dump());
    // When the text is shorter than the prefix, substr returns what there is. A job that wrongly
    // parses gives "" and fails here.
    EXPECT_EQ(error.substr(0, c.want_prefix.size()), c.want_prefix) << c.name << ": " << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << c.name << ": " << error;
  }
  // Texts that a value tree cannot express.
  for (const char* text : {R"({"recipe":1,"recipe":1})", "{} {}", "", R"({"recipe":1} x)"})
    EXPECT_EQ(parse_error(text).substr(0, 5), "job: ") << text;
  // The message for a repeated key has to name that key.
  EXPECT_NE(parse_error(R"({"recipe":1,"emit":"render","emit":"render"})").find("emit"), std::string::npos);
  // A count past 64 bits inside the animation budget is no match either.
  Json device = base_job();
  // Device takes byte counts, which leaves the oversized number as the only fault.
  device["emit"] = "device";
  std::string text = device.dump();
  // The 9 is the length of "bake_t0" with its two quotes. The number put in its place is 2^64, one
  // past the largest 64-bit count; it is edited into the text because a value tree has no integer
  // that wide.
  text.replace(text.find(R"("bake_t0")"), 9, R"({"clipBytes":18446744073709551616,"morphBytes":1})");
  EXPECT_EQ(parse_error(text).substr(0, animation_fault.size()), animation_fault);
}

TEST(JobParse, KeepsEveryValue) {
  // Starts from path mode, where paths, expect and root are filled in, and adds the optional
  // fields. Neighbouring values differ (7 and 9, 100 and 200), so two swapped fields would show.
  Json j = path_job();
  j["emit"] = "review";
  // Review refuses bake_t0, so the byte form has to come with the change of recipe.
  j["budgets"]["animation"] = {{"clipBytes", 7}, {"morphBytes", 9}};
  j["budgets"]["drawCalls"] = 12;
  j["budgets"]["fileBytes"] = {{"mesh", 100}, {"splat", 200}};
  j["selection"] = {{"clip", "walk"}, {"scene", "main"}, {"timeSeconds", 2}};
  j["view"] = {{"class", "landscape"},
               {"start", {{"fovDeg", 60}, {"position", {0, 1, 5}}, {"target", {0, 0, 0}}}},
               {"upAxis", "-Z"}};
  j["confined"] = true;
  auto job = scene_job_parse(j.dump());
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->emit, Recipe::review);
  EXPECT_EQ(job->family, Family::stl);
  EXPECT_EQ(job->source.path, "/r/a.stl");
  EXPECT_EQ(job->source.expect->mtime_ns, "4");
  EXPECT_EQ(job->source.expect->size, 3u);
  EXPECT_EQ(job->dependencies.at(0).reference, "t.png");
  EXPECT_EQ(job->output.path, "/r/out.glb");
  EXPECT_EQ(job->root, "/r");
  EXPECT_EQ(job->budgets.triangles, 100u);
  EXPECT_EQ(job->budgets.draw_calls, 12u);
  EXPECT_EQ(job->budgets.textures.max_edge_px, 2048u);
  EXPECT_EQ(job->budgets.file_bytes->splat, 200u);
  // Has to stop the test on failure, since std::get throws when the variant holds another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<AnimationBytes>(job->budgets.animation));
  EXPECT_EQ(std::get<AnimationBytes>(job->budgets.animation).morph_bytes, 9u);
  // Written as the integer 2 in the job and read back as a floating-point number.
  EXPECT_EQ(job->selection.time_seconds, 2.0);
  EXPECT_EQ(job->selection.clip, "walk");
  EXPECT_EQ(job->view->presentation_class, PresentationClass::landscape);
  EXPECT_EQ(job->view->up_axis, UpAxis::neg_z);
  EXPECT_EQ(job->view->start->position[2], 5.0);
  EXPECT_EQ(job->memory_limit_bytes, 1073741824u);
  EXPECT_EQ(job->confined, true);
}

}  // namespace
}  // namespace rovuvirod::scene::job

namespace rovuvirod::scene::job {
namespace {

TEST(JobParse, CommittedSampleJobIsValid) {
  std::ifstream in(ROVUVIROD_SOURCE_ROOT "/scene/samples/cube.job.json");
  // A file that cannot be opened gives an empty text, which the parser refuses, so the assertion
  // below also catches a missing sample.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto job = scene_job_parse(text);
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->source.name, "cube.stl");
  EXPECT_EQ(job->family, Family::stl);
}

}  // namespace
}  // namespace rovuvirod::scene::job
