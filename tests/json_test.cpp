#include "halvora/base/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace halvora {
namespace {

namespace json = boost::json;

// Every expected text below was checked once against an independent JSON
// writer with the same settings.

struct StringCase {
  std::string_view input;  // UTF-8, possibly broken
  std::string_view expected;
};

TEST(JsonWriter, StringsEscapeEverythingOutsidePrintableAscii) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"~ !", R"("~ !")"},
      {"café", R"("caf\u00e9")"},
      {"a→b", R"("a\u2192b")"},
      {"↔", R"("\u2194")"},
      {"😀", R"("\ud83d\ude00")"},
      {"日本語", R"("\u65e5\u672c\u8a9e")"},
      {std::string_view("\000\001\037", 3), R"("\u0000\u0001\u001f")"},
      {"\177", R"("\u007f")"},
      {"\302\200", R"("\u0080")"},
      {"\302\240", R"("\u00a0")"},
      {"\"quoted\"", R"("\"quoted\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b</script>", R"("a/b</script>")"},
      {"\010\014\012\015\011", R"("\b\f\n\r\t")"},
      {"\342\200\250\342\200\251", R"("\u2028\u2029")"},
      {"\357\273\277", R"("\ufeff")"},
      {"\357\277\277", R"("\uffff")"},
      {"\364\217\277\277", R"("\udbff\udfff")"},
      {"mix é😀\012中", R"("mix \u00e9\ud83d\ude00\n\u4e2d")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(json::value(c.input)), c.expected) << c.input;
  }
}

// Invalid bytes are written as the U+FFFD they are replaced by.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  const StringCase cases[] = {
      {"\377", R"("\ufffd")"},           {"a\342\202", R"("a\ufffd")"},
      {"\342\202z", R"("\ufffdz")"},     {"\355\240\200", R"("\ufffd\ufffd\ufffd")"},
      {"\300\257", R"("\ufffd\ufffd")"}, {"ok\360\237\230", R"("ok\ufffd")"},
      {"\200\200", R"("\ufffd\ufffd")"}, {"\364\220\200\200", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"caf\351", R"("caf\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(json::value(c.input)), c.expected) << c.expected;
  }
}

TEST(JsonWriter, DoublesUseTheShortestRoundTripForm) {
  const struct {
    double input;
    std::string_view expected;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e+16, "1e+16"},
      {1.5e+16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1.2345678901234568e+16, "1.2345678901234568e+16"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {-2.5e-05, "-2.5e-05"},
      {1.2345e+20, "1.2345e+20"},
      {1e+21, "1e+21"},
      {1e+22, "1e+22"},
      {1e+100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {3.141592653589793, "3.141592653589793"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {4.35, "4.35"},
      {9007199254740992.0, "9007199254740992.0"},
      {9.223372036854776e+18, "9.223372036854776e+18"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(json::value(c.input)), c.expected);
  }
}

TEST(JsonWriter, IntegersAcrossBothRanges) {
  EXPECT_EQ(dump_json(json::value(0)), "0");
  EXPECT_EQ(dump_json(json::value(-1)), "-1");
  EXPECT_EQ(dump_json(json::value(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(dump_json(json::value(std::numeric_limits<std::int64_t>::max())),
            "9223372036854775807");
  EXPECT_EQ(dump_json(json::value(std::uint64_t{9223372036854775808ULL})), "9223372036854775808");
  EXPECT_EQ(dump_json(json::value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

json::value sample_document() {
  json::object nested;
  nested["x"] = 1;
  nested["y"] = json::array{true, false, nullptr};
  json::object document;
  document["name"] = "Halvora";
  document["tags"] = json::array{"a", "é"};
  document["nested"] = std::move(nested);
  document["empty_obj"] = json::object();
  document["empty_arr"] = json::array();
  document["pi"] = 3.14;
  return document;
}

// Brace-initialising an array with one array would copy it instead (Clang).
json::array holding(json::value item) {
  json::array array;
  array.push_back(std::move(item));
  return array;
}

json::value nested_arrays() {
  json::array deep{1, json::array{2, holding(3)}};
  return json::array{json::array(), json::object(), holding(json::array()), holding(json::object()),
                     std::move(deep)};
}

TEST(JsonWriter, ContainersUseSpacedSeparators) {
  EXPECT_EQ(dump_json(sample_document()),
            R"({"name": "Halvora", "tags": ["a", "\u00e9"], "nested": {"x": 1, "y": [true, )"
            R"(false, null]}, "empty_obj": {}, "empty_arr": [], "pi": 3.14})");
  EXPECT_EQ(dump_json(nested_arrays()), R"([[], {}, [[]], [{}], [1, [2, [3]]]])");

  json::object keys;
  keys["é\n"] = "v";
  keys[""] = nullptr;
  EXPECT_EQ(dump_json(keys), R"({"\u00e9\n": "v", "": null})");
  EXPECT_EQ(dump_json(json::array()), "[]");
  EXPECT_EQ(dump_json(json::object()), "{}");
  EXPECT_EQ(dump_json(nullptr), "null");
}

TEST(JsonWriter, MembersKeepInsertionOrder) {
  json::object object;
  object["z"] = 1;
  object["a"] = 2;
  object["m"] = 3;
  EXPECT_EQ(dump_json(object), R"({"z": 1, "a": 2, "m": 3})");
  EXPECT_EQ(dump_json_indented(object), "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}");
}

TEST(JsonWriter, IndentedUsesTwoSpaces) {
  EXPECT_EQ(dump_json_indented(sample_document()), R"({
  "name": "Halvora",
  "tags": [
    "a",
    "\u00e9"
  ],
  "nested": {
    "x": 1,
    "y": [
      true,
      false,
      null
    ]
  },
  "empty_obj": {},
  "empty_arr": [],
  "pi": 3.14
})");
  EXPECT_EQ(dump_json_indented(nested_arrays()), R"([
  [],
  {},
  [
    []
  ],
  [
    {}
  ],
  [
    1,
    [
      2,
      [
        3
      ]
    ]
  ]
])");
  EXPECT_EQ(dump_json_indented(json::array()), "[]");
  EXPECT_EQ(dump_json_indented(json::object()), "{}");
  EXPECT_EQ(dump_json_indented(json::value("top")), R"("top")");
}

// Expected texts are the input read and written again in the one form.
TEST(JsonReader, ParsesOneValueAndRewritesItInTheWrittenForm) {
  const StringCase cases[] = {
      {" {\"k\" : \"a\\u0000b\",\"n\":-12,\"u\":18446744073709551615,\"f\":1e2,\"e\":[]} \n",
       R"({"k": "a\u0000b", "n": -12, "u": 18446744073709551615, "f": 100.0, "e": []})"},
      {R"("\ud83d\ude00 \u00e9")", R"("\ud83d\ude00 \u00e9")"},
      {"\t[true,false,null]\r\n", "[true, false, null]"},
      {"-0", "0"},
      {"1e400", "Infinity"},
      {R"({"a":1,"a":2})", R"({"a": 2})"},
      {"\"caf\351\"", R"("caf\ufffd")"},
      {"\"\342\202\"", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    const auto value = parse_json(c.input);
    ASSERT_TRUE(value.has_value()) << c.input;
    EXPECT_EQ(dump_json(*value), c.expected);
  }
}

TEST(JsonReader, DecodesEscapesToUtf8) {
  const auto value = parse_json(R"("\ud83d\ude00 \u00e9")");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->as_string(), "😀 é");
}

TEST(JsonReader, RejectsAnythingButExactlyOneValue) {
  const std::string_view cases[] = {
      "",
      "  \n",
      "1 2",
      "{} {}",
      "{",
      "[1,]",
      R"({"a":1,})",
      "// note\n1",
      "nul",
      "'a'",
      "NaN",
      "Infinity",
      "\357\273\277{}",  // byte order mark
      "\377",
      "[1] \377",
      // Lone surrogates have no UTF-8 form; Boost.JSON refuses them.
      R"("\ud800")",
      R"("\udc00x")",
  };
  for (const std::string_view text : cases) {
    EXPECT_FALSE(parse_json(text).has_value()) << text;
  }
}

TEST(JsonReader, DeepNestingIsRefusedNotFatal) {
  const std::size_t kHostileDepth = 100000;
  EXPECT_FALSE(parse_json(std::string(kHostileDepth, '[')).has_value());
  EXPECT_FALSE(
      parse_json(std::string(kHostileDepth, '[') + std::string(kHostileDepth, ']')).has_value());

  // Nesting real files could plausibly hold still reads.
  const std::size_t kReasonableDepth = 100;
  const std::string reasonable =
      std::string(kReasonableDepth, '[') + std::string(kReasonableDepth, ']');
  const auto value = parse_json(reasonable);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(dump_json(*value), reasonable);
}

TEST(JsonReader, ObjectOnlyAcceptsObjects) {
  const auto object = parse_json_object(R"({"b": [1], "a": "x"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(dump_json(*object), R"({"b": [1], "a": "x"})");

  for (const std::string_view text : {"[]", "\"{}\"", "1", "null", "{"}) {
    EXPECT_FALSE(parse_json_object(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace halvora
