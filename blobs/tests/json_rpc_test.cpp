// Control frames: classification of received lines, encoding, debug text.
#include <gtest/gtest.h>

#include "json_rpc.h"

namespace rovuvirod::blobs::json_rpc {
namespace {

TEST(ControlFrames, ClassificationTable) {
  struct Case {
    std::string line;
    std::optional<ControlFrame> frame;
    std::string error;
  };
  const Case cases[] = {
      {R"({"method":"status","id":"c-1"})", Request{"c-1", "status", nullptr}, ""},
      {R"({"method":"status","id":7})", {}, "request frame missing string id"},
      {R"({"method":5,"id":"c-1","result":1})", Response{"c-1", Json(1), true}, ""},
      {R"({"event":"x","id":3})", Event{std::nullopt, "x", nullptr}, ""},
      {R"({"event":"x","id":"r","data":[1]})", Event{"r", "x", Json::array({1})}, ""},
      {R"({"id":"a","error":null})", {}, "error missing class"},
      {R"({"id":"a","error":{"detail":"d"}})", {}, "error missing class"},
      {R"({"id":"a","error":{"class":"busy","detail":5}})", Response{"a", ErrorInfo{"busy", std::nullopt}},
       ""},
      {R"({"id":"a","result":1,"error":{"class":"c"}})", Response{"a", ErrorInfo{"c", std::nullopt}}, ""},
      {R"({"id":"a"})", Response{"a", Json()}, ""},
      {R"({})", {}, "control frame matches no known shape (need method, event, or id)"},
      {R"({"result":1})", {}, "control frame matches no known shape (need method, event, or id)"},
      {R"([1])", {}, "control frame is not a JSON object"},
      {R"("x")", {}, "control frame is not a JSON object"},
      {R"( {"id" : "a", "params": {"p": null}, "method": "m"} )", Request{"a", "m", Json{{"p", nullptr}}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = classify_control_frame(c.line);
    if (c.frame) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().message;
      EXPECT_EQ(*r, *c.frame) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().message, c.error) << c.line;
    }
  }
}

TEST(ControlFrames, MalformedJsonFailsWithTheReadersText) {
  for (std::string_view line : {"plain words", "{\"id\":\"a\"", "{\"id\":\"a\",\"id\":\"b\"}", "\xff"}) {
    auto r = classify_control_frame(line);
    ASSERT_FALSE(r) << line;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
}

TEST(ControlFrames, EncodingKeepsByteOrderAndLeavesOutAbsentKeys) {
  struct Case {
    ControlFrame frame;
    std::string text;
  } cases[] = {
      {Event{std::nullopt, "name", nullptr}, R"({"event":"name"})"},
      {Event{"r-1", "hashing", Json{{"hashedBytes", 5}}},
       R"({"data":{"hashedBytes":5},"event":"hashing","id":"r-1"})"},
      {Response{"a", ErrorInfo{"c", std::nullopt}}, R"({"error":{"class":"c"},"id":"a"})"},
      {Response{"a", ErrorInfo{"c", "why"}}, R"({"error":{"class":"c","detail":"why"},"id":"a"})"},
      {Response{"a", Json()}, R"({"id":"a","result":null})"},
      {Response{"a", Json(), true}, R"({"id":"a","method":null,"result":null})"},
      {Response{"a", ErrorInfo{"c", std::nullopt}, true},
       R"({"error":{"class":"c"},"id":"a","method":null})"},
      {Request{"blobs-1", "hello", Json{{"nonce", "n"}, {"protocolVersion", 4}}},
       R"({"id":"blobs-1","method":"hello","params":{"nonce":"n","protocolVersion":4}})"},
      {Request{"x", "m", Json::parse(R"({"b":1,"a":2})")},
       R"({"id":"x","method":"m","params":{"a":2,"b":1}})"},
      {Request{"x", "m", nullptr}, R"({"id":"x","method":"m","params":null})"},
      {Event{std::nullopt, "é", "\n"}, "{\"data\":\"\\n\",\"event\":\"é\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_control_frame(c.frame), c.text);
    auto back = classify_control_frame(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.frame) << c.text;
  }
}

TEST(ControlFrames, DebugTextNamesKindAndFields) {
  EXPECT_EQ(debug_frame(Event{std::nullopt, "surprise", nullptr}),
            R"(Event { id: None, event: "surprise", data: null })");
  EXPECT_EQ(debug_frame(Response{"b", ErrorInfo{"denied", "no"}}),
            R"(Response { id: "b", result: Err(ErrorInfo { class: "denied", detail: Some("no") }) })");
  EXPECT_EQ(debug_frame(Request{"a", "m", Json::array()}), R"(Request { id: "a", method: "m", params: [] })");
}

}  // namespace
}  // namespace rovuvirod::blobs::json_rpc
