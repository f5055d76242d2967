#include "halvora/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvora {
namespace {

// Expected values: whether the bytes are valid UTF-8, the text with each
// maximal invalid subpart replaced by U+FFFD, and its length in code points.
struct DecodeCase {
  std::string_view bytes;
  bool valid;
  std::string_view sanitized;
  std::size_t code_points;
};

constexpr DecodeCase kDecodeCases[] = {
    {"", true, "", 0},
    {"plain ascii", true, "plain ascii", 11},
    {"café", true, "café", 4},
    {"↔", true, "↔", 1},
    {"😀", true, "😀", 1},
    {"�", true, "�", 1},
    {"\364\217\277\277", true, "\364\217\277\277", 1},  // U+10FFFF
    {"\355\237\277", true, "\355\237\277", 1},          // U+D7FF
    {std::string_view("\000a\000", 3), true, std::string_view("\000a\000", 3), 3},
    {"\342\202", false, "�", 1},
    {"\342\202z", false, "�z", 2},
    {"\377\376", false, "��", 2},
    {"\200", false, "�", 1},
    {"\277\200", false, "��", 2},
    {"\300\257", false, "��", 2},            // overlong '/'
    {"\301\277", false, "��", 2},            // overlong
    {"\340\200\257", false, "���", 3},       // overlong
    {"\340\237\277", false, "���", 3},       // overlong
    {"\360\200\200\257", false, "����", 4},  // overlong
    {"\360\217\277\277", false, "����", 4},  // overlong
    {"\355\240\200", false, "���", 3},       // surrogate D800
    {"\355\277\277", false, "���", 3},       // surrogate DFFF
    {"\364\220\200\200", false, "����", 4},  // U+110000
    {"\365\200\200\200", false, "����", 4},
    {"\370\210\200\200\200", false, "�����", 5},  // old five-byte form
    {"\302", false, "�", 1},
    {"\302\302\251", false, "�©", 2},
    {"\360\237\230", false, "�", 1},
    {"\360\237\230😀", false, "�😀", 2},
    // Invalid bytes just past an eight-byte ASCII block, and after a wide one.
    {"0123456789abcdef\3770123456789", false, "0123456789abcdef�0123456789", 27},
    {"01234567↔abcdefgh\200", false, "01234567↔abcdefgh�", 18},
};

TEST(Utf8, ValidityFollowsTheStandard) {
  for (const auto& c : kDecodeCases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.sanitized;
  }
}

TEST(Utf8, SanitizeReplacesMaximalSubparts) {
  for (const auto& c : kDecodeCases) {
    EXPECT_EQ(sanitize_utf8(c.bytes), c.sanitized) << c.sanitized;
  }
}

TEST(Utf8, CountsCodePointsAfterReplacement) {
  for (const auto& c : kDecodeCases) {
    EXPECT_EQ(count_code_points(c.bytes), c.code_points) << c.sanitized;
  }
}

TEST(Utf8, DecodeStepsMatchSanitize) {
  for (const auto& c : kDecodeCases) {
    std::string rebuilt;
    std::size_t offset = 0;
    while (offset < c.bytes.size()) {
      const Utf8Char step = decode_utf8(c.bytes.substr(offset));
      ASSERT_GT(step.length, 0U);
      append_utf8(rebuilt, step.code_point);
      offset += step.length;
    }
    EXPECT_EQ(rebuilt, c.sanitized);
  }
  EXPECT_EQ(decode_utf8("").length, 0U);
}

// Expected values are the first n code points of the replaced text.
TEST(Utf8, TruncateKeepsWholeCharacters) {
  const struct {
    std::string_view bytes;
    std::size_t max_chars;
    std::string_view expected;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 99, "hello"},
      {"hello", 0, ""},
      {"", 4, ""},
      {"café!", 4, "café"},
      {"😀😁", 1, "😀"},
      {"a↔b", 2, "a↔"},
      {"ab\377cd", 3, "ab�"},
      {"ab\377cd", 2, "ab"},
      {"\342\202\342\202", 1, "�"},
      {"0123456789abcdefé", 17, "0123456789abcdefé"},
      {"0123456789abcdefé", 16, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_code_points(c.bytes, c.max_chars), c.expected)
        << c.bytes << " / " << c.max_chars;
  }
}

TEST(Utf8, AppendEncodesBoundariesAndReplacesInvalid) {
  const struct {
    char32_t code_point;
    std::string_view expected;
  } cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\177"},
      {0x80, "\302\200"},
      {0x7FF, "\337\277"},
      {0x800, "\340\240\200"},
      {0xD7FF, "\355\237\277"},
      {0xE000, "\356\200\200"},
      {0xFFFF, "\357\277\277"},
      {0x10000, "\360\220\200\200"},
      {0x1F600, "😀"},
      {0x10FFFF, "\364\217\277\277"},
      {0xD800, "�"},
      {0xDFFF, "�"},
      {0x110000, "�"},
      {0xFFFFFFFF, "�"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + std::string(c.expected)) << static_cast<unsigned>(c.code_point);
  }
}

// Every scalar value survives encode then decode, as one valid character.
TEST(Utf8, EveryCodePointRoundTrips) {
  std::string encoded;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      continue;
    }
    encoded.clear();
    append_utf8(encoded, code_point);
    const Utf8Char decoded = decode_utf8(encoded);
    ASSERT_TRUE(decoded.valid) << static_cast<unsigned>(code_point);
    ASSERT_EQ(decoded.code_point, code_point);
    ASSERT_EQ(decoded.length, encoded.size());
  }
}

}  // namespace
}  // namespace halvora
