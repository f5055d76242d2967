#include "halvora/base/strings.hpp"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(Strings, CollapseWhitespaceJoinsWordsWithSingleSpaces) {
  EXPECT_EQ("one two three", collapse_whitespace("  one\n two  \tthree \r\n"));
  EXPECT_EQ("", collapse_whitespace(" \t\n "));
  EXPECT_EQ("caf\xc3\xa9 ok", collapse_whitespace("caf\xc3\xa9\n\nok"));
}

TEST(Strings, ReplaceAllNeverSearchesAReplacementAgain) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  for (const Case& c : {Case{"a&amp;b&amp;", "&amp;", "&", "a&b&"},
                        Case{"hid hid", "hid", "[hidden]", "[hidden] [hidden]"},
                        Case{"d", "d", "[hidden]", "[hidden]"}, Case{"aaa", "aa", "b", "ba"},
                        Case{"none here", "x", "y", "none here"}, Case{"abc", "", "y", "abc"}}) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text << " / " << c.from;
  }
}

TEST(Strings, PercentEncodeKeepsOnlyUnreservedAndChosenBytes) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b?c#%/\xc3\xa9"), "a%20b%3Fc%23%25%2F%C3%A9");
  EXPECT_EQ(percent_encode("/tmp/a b/", "/"), "/tmp/a%20b/");
}

TEST(Strings, TrimKeepsInnerSpace) {
  EXPECT_EQ("a  b", trim("\n\t a  b \r\n"));
  EXPECT_EQ("", trim("   "));
}

TEST(Strings, QuoteForLogPicksTheQuoteAndEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"line\nbreak\\", "'line\\nbreak\\\\'"},
      {"\x01", "'\\x01'"},
      {"doc\xe2\x80\xae" "ftp.exe", "'doc\\u202eftp.exe'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, quote_for_log(c.in)) << c.in;
}

TEST(Strings, TitleCaseChangesOnlyAsciiLetters) {
  EXPECT_EQ("Ada Park", title_case("ada park"));
  EXPECT_EQ("Mcdonald'S 2Nd Try", title_case("mcDONALD's 2nd try"));
  EXPECT_EQ("Caf\xc3\xa9 Plans", title_case("caf\xc3\xa9 PLANS"));
}

}  // namespace
}  // namespace halvora
