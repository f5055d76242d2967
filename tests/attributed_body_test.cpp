#include "halvora/observations/sources/attributed_body.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/support/typedstream_fixture.hpp"

namespace halvora {
namespace {

using testing::attributed_body;
using testing::typedstream_count;
using testing::typedstream_prefix;
using testing::typedstream_suffix;

TEST(AttributedBody, ReadsTheArchivedStringInEveryCountForm) {
  const std::string accents = "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80";
  const struct {
    std::string text;
    std::string_view root;
  } cases[] = {
      {"Hi", "NSMutableAttributedString"},
      {"Hi", "NSAttributedString"},
      {accents, "NSMutableAttributedString"},
      {std::string(127, 'a'), "NSMutableAttributedString"},    // largest one-byte count
      {std::string(128, 'b'), "NSMutableAttributedString"},    // 0x81 form
      {std::string(65535, 'c'), "NSMutableAttributedString"},  // largest 0x81 form
      {std::string(70000, 'd'), "NSMutableAttributedString"},  // 0x82 form
      // Text that looks like the archive's own structure is still text.
      {std::string("\x08NSString\x84\x01+\x05 NUL\0end", 21), "NSMutableAttributedString"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, attributed_body_text(attributed_body(c.text, c.root)))
        << c.text.size() << " bytes under " << c.root;
  }
}

// Every prefix, so a cut inside the header, the class chain, the count or
// the text is met; the sanitizer build catches any read past the end. Read
// as a whole archive, a cut one gives nothing; read as the start of one, it
// gives as much of the text as it holds.
TEST(AttributedBody, AnyCutOfTheArchiveGivesTheWholeTextOrNothing) {
  for (const std::string& text : {std::string("Lunch at noon?"), std::string(300, 'x')}) {
    const std::string blob = attributed_body(text);
    const std::size_t text_start =
        typedstream_prefix().size() + typedstream_count(text.size()).size();
    const std::size_t text_end = text_start + text.size();
    for (std::size_t size = 0; size <= blob.size(); ++size) {
      const std::string cut = blob.substr(0, size);  // its own allocation, exactly `size` long
      EXPECT_EQ(size >= text_end ? text : "", attributed_body_text(cut)) << "cut at " << size;
      EXPECT_EQ(size >= text_start ? text.substr(0, size - text_start) : "",
                attributed_body_text_prefix(cut))
          << "cut at " << size;
    }
  }
}

TEST(AttributedBody, ArchivesWithoutAStringOrWithLyingCountsGiveNothing) {
  const std::string prefix = typedstream_prefix();
  const std::string tail = "short" + typedstream_suffix();
  std::string not_typedstream = attributed_body("Hello");
  not_typedstream[5] = 'X';  // "streamtyped" spelt wrong
  std::string no_string_class = attributed_body("Hello");
  no_string_class.replace(no_string_class.find("NSString"), 8, "NSNumber");
  std::string no_type_marker = attributed_body("Hello");
  no_type_marker[prefix.size() - 1] = '*';

  const struct {
    const char* what;
    std::string blob;
  } errors[] = {
      {"empty", ""},
      {"a plain string", "Hello"},
      {"another archive", not_typedstream},
      {"no NSString", no_string_class},
      {"no + marker", no_type_marker},
      {"one-byte count past the end", prefix + "\x7f" + "short"},
      {"0x81 count past the end", prefix + "\x81\xff\xff" + tail},
      {"0x82 count of 4 GiB", prefix + std::string("\x82\xff\xff\xff\xff", 5) + tail},
      {"0x81 count cut short", prefix + "\x81\x05"},
      {"0x82 count cut short", prefix + "\x82\x05\x00"},
      {"a tag in place of a count", prefix + "\x85" + tail},
      {"an empty string", attributed_body("")},
  };
  for (const auto& e : errors) EXPECT_EQ("", attributed_body_text(e.blob)) << e.what;
}

}  // namespace
}  // namespace halvora
