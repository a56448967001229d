/*
 * Pins the exact bytes of the JSON writers and the inputs the reader refuses. Floats and both
 * dump_json styles are compared with literal text, so a changed space, escape or digit fails.
 * InlineJsonObject is compared with dump_json instead, which makes dump_json the reference for it.
 * A refusal by parse_json shows as an empty optional, with the reason in the caller's error
 * string.
 */
#include "common/json_util.h"
#include "common/inline_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace alpha {
namespace {

TEST(FormatFloat, PythonReprForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {10.0, "10.0"},           {0.00001234, "1.234e-05"},
      {1e16, "1e+16"},          {1e15, "1000000000000000.0"},
      {0.01231, "0.01231"},     {812.34, "812.34"},
      {9.9999054, "9.9999054"}, {0.0001, "0.0001"},
      {-2.5, "-2.5"},           {0.0, "0.0"},
      {1.5e300, "1.5e+300"},    {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},       {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_float(c.in), c.out) << c.out;
}

TEST(DumpJson, InlineStyleHasPythonSeparatorsAndEscapes) {
  // Members come out in insertion order, method before id, so sorted keys would fail here.
  Json msg = {{"method", "SUBSCRIBE"}, {"params", {"abcusdt@aggTrade"}}, {"id", 1}};
  EXPECT_EQ(dump_json(msg, JsonStyle::Inline),
            R"({"method": "SUBSCRIBE", "params": ["abcusdt@aggTrade"], "id": 1})");
  Json body = {{"price", 0.01231}, {"text", "余额\n\"x\""}, {"amount", 10.0}};
  EXPECT_EQ(dump_json(body, JsonStyle::Inline),
            R"({"price": 0.01231, "text": "\u4f59\u989d\n\"x\"", "amount": 10.0})");
  EXPECT_EQ(dump_json(Json::object(), JsonStyle::Inline), "{}");
}

// The object writer of the order path gives the same bytes as a dump of the same value.
TEST(InlineJsonObject, WritesWhatDumpJsonWrites) {
  struct Member {
    const char* key;
    Json value;
  };
  // Strings and doubles only: the loop sends whatever is not a string through get<double>, where
  // an integer would lose its type. The empty row makes raw_member write the first member.
  const std::vector<std::vector<Member>> objects = {
      {},
      {{"orderId", "1000001"}, {"symbol", "ALPHA_1USDT"}},
      {{"price", 0.01231}, {"quantity", 812.34}, {"amount", 10.0}, {"tiny", 1e-7}, {"big", 1e16}},
      {{"text", "余额\n\"x\"\t\u0001 😀"}, {"键", "v"}, {"neg", -0.5}},
  };
  for (const auto& members : objects) {
    Json expected = Json::object();
    InlineJsonObject writer;
    for (const auto& m : members) {
      expected[m.key] = m.value;
      if (m.value.is_string())
        writer.member(m.key, m.value.get<std::string>());
      else
        writer.member(m.key, m.value.get<double>());
    }
    // Copies expected before "list" is added to it, so the nested object holds just the plain
    // members; the empty row gives [{}].
    Json list = Json::array({expected});
    writer.raw_member("list", dump_json(list, JsonStyle::Inline));
    expected["list"] = list;
    EXPECT_EQ(std::move(writer).finish(), dump_json(expected, JsonStyle::Inline));
  }
}

TEST(DumpJson, FileStyleIndentsAndKeepsNonAscii) {
  Json doc = {{"headers", {{"cookie", "a=b"}}},
              {"proxy_type", "none"},
              {"list", Json::array()},
              {"name", "币安"}};
  EXPECT_EQ(dump_json(doc, JsonStyle::File),
            "{\n  \"headers\": {\n    \"cookie\": \"a=b\"\n  },\n  \"proxy_type\": \"none\",\n"
            "  \"list\": [],\n  \"name\": \"币安\"\n}");
}

TEST(ParseJson, RejectsNonJson) {
  EXPECT_FALSE(parse_json("<html>502</html>").has_value());
  EXPECT_TRUE(parse_json("[1, 2]").has_value());
}

// Each refusal comes back as a value with the reader's reason, never as an exception.
TEST(ParseJson, SaysWhyItRefuses) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"<html>502</html>", "syntax error"},
      {R"({"free": 1e400})", "number overflow"},
      {"-1e99999", "number overflow"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_json(c.text, &error).has_value()) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
  // 600 unclosed brackets are both too deep and incomplete; the depth limit must be the reason
  // reported.
  std::string error;
  EXPECT_FALSE(parse_json(std::string(600, '['), &error).has_value());
  EXPECT_EQ(error, "nesting deeper than 512 levels");
}

// Writing recurses, so nesting that would exhaust the stack is refused on input.
TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  const auto nested = [](int depth, char open, char close, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), open) + inner +
           std::string(static_cast<std::size_t>(depth), close);
  };
  auto deepest = parse_json(nested(kMaxJsonDepth, '[', ']', "1"));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(dump_json(*deepest, JsonStyle::Inline), nested(kMaxJsonDepth, '[', ']', "1"));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '[', ']', "")).has_value());
  EXPECT_FALSE(parse_json(nested(100000, '[', ']', "")).has_value());
  std::string objects;
  // The <= opens one object more than the limit, and as many braces close them, so depth is the
  // sole ground for refusal.
  for (int i = 0; i <= kMaxJsonDepth; ++i)
    objects += R"({"a":)";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_FALSE(parse_json(objects).has_value());
  // Brackets inside a string are text and add no depth.
  EXPECT_TRUE(parse_json(R"({"s": ")" + std::string(2000, '[') + R"("})").has_value());
}

}  // namespace
}  // namespace alpha
