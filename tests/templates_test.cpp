#include "halvora/core/templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace halvora::prompts {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class TemplatesTest : public ::testing::Test {
 protected:
  testing::TempDir wiki_;
};

TEST_F(TemplatesTest, LoadReadsTheCurrentText) {
  write_text(wiki_ / "prompts/integrate.md", "v1 {signals_text}");
  EXPECT_EQ("v1 {signals_text}", load(wiki_.path(), "integrate"));
  write_text(wiki_ / "prompts/integrate.md", "v2");
  EXPECT_EQ("v2", load(wiki_.path(), "integrate"));
}

TEST_F(TemplatesTest, MissingTemplateAndSchemaNameTheirPaths) {
  const std::string prompts = (wiki_ / "prompts").string();
  try {
    load(wiki_.path(), "reflect");
    FAIL() << "expected NotFoundError";
  } catch (const NotFoundError& e) {
    EXPECT_EQ("Prompt 'reflect' not found at " + prompts + "/reflect.md. Wiki prompts must live in " +
                  prompts + "/",
              std::string(e.what()));
  }
  try {
    load_schema(wiki_.path());
    FAIL() << "expected NotFoundError";
  } catch (const NotFoundError& e) {
    EXPECT_EQ("Wiki schema not found at " + (wiki_ / "CLAUDE.md").string() +
                  ". CLAUDE.md must exist in the wiki root.",
              std::string(e.what()));
  }
}

TEST_F(TemplatesTest, TemplateNamesCannotLeaveThePromptsFolder) {
  write_text(wiki_ / "secret.md", "x");
  const std::vector<std::string> names = {"../secret", "", "a/b", "/etc/passwd", "a.b",
                                          std::string("x\0y", 3)};
  for (const std::string& name : names) {
    EXPECT_THROW(load(wiki_.path(), name), std::invalid_argument) << name;
  }
}

TEST_F(TemplatesTest, SchemaIsTrimmed) {
  write_text(wiki_ / "CLAUDE.md", "\n\n   # Schema\n\nRules.  \n\n\t");
  EXPECT_EQ("# Schema\n\nRules.", load_schema(wiki_.path()));
}

TEST_F(TemplatesTest, InstallWritesEveryShippedFileAsShipped) {
  const Result<std::vector<std::string>> installed = install_defaults(wiki_.path());
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  // The copy built into the program is the shipped folder, file for file.
  const fs::path shipped = fs::path(HALVORA_SOURCE_DIR) / "default_assets";
  std::vector<std::string> expected;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(shipped)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), shipped).generic_string();
    expected.push_back(relative);
    EXPECT_EQ(read_text(wiki_ / relative), read_text(entry.path())) << relative;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*installed, expected);
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(wiki_.path())) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, expected.size()) << "nothing staged is left behind";
}

TEST_F(TemplatesTest, InstallNeverReplacesWhatIsThere) {
  write_text(wiki_ / "prompts/integrate.md", "My own integrate prompt");
  write_text(wiki_ / "CLAUDE.md", "");
  fs::create_symlink(wiki_ / "elsewhere.md", wiki_ / "prompts/onboard.md");  // dangling

  const Result<std::vector<std::string>> installed = install_defaults(wiki_.path());

  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(*installed,
            (std::vector<std::string>{"prompts/chat.md", "prompts/describe_screen.md",
                                      "prompts/prefilter.md", "prompts/reflect.md"}));
  EXPECT_EQ(read_text(wiki_ / "prompts/integrate.md"), "My own integrate prompt");
  EXPECT_EQ(read_text(wiki_ / "CLAUDE.md"), "");
  EXPECT_TRUE(fs::is_symlink(wiki_ / "prompts/onboard.md"));
  EXPECT_FALSE(fs::exists(wiki_ / "elsewhere.md"));
  const Result<std::vector<std::string>> again = install_defaults(wiki_.path());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST_F(TemplatesTest, InstallIntoAnUnwritableWikiIsAnError) {
  write_text(wiki_ / "file", "x");
  const Result<std::vector<std::string>> installed = install_defaults(wiki_ / "file" / "wiki");
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().message.find("CLAUDE.md"), std::string::npos)
      << installed.error().message;
  EXPECT_NE(installed.error().message.find("integrate.md"), std::string::npos);
}

TEST(TemplateFill, FillsFieldsAndKeepsDoubledBracesLiteral) {
  const Fields fields{{"user_first_name", "Ada"}, {"unused", "x"}, {"value", "{not_a_field}"}};
  EXPECT_EQ("Hi Ada, reply {\"verdicts\": [{\"keep\": true}]} {not_a_field}",
            fill("Hi {user_first_name}, reply {{\"verdicts\": [{{\"keep\": true}}]}} {value}",
                 fields));
  EXPECT_EQ("", fill("", fields));
}

TEST(TemplateFill, MissingFieldAndMalformedTemplateAreDistinct) {
  const Fields fields{{"a", "1"}};
  try {
    fill("{a} {b}", fields);
    FAIL() << "expected MissingFieldError";
  } catch (const MissingFieldError& e) {
    EXPECT_EQ("b", e.field());
  }
  for (const char* text : {"{a", "a}", "{a}}", "{}", "{0}", "{a b}", "{a.b}", "{a:>3}", "{{a}",
                           "{a!r}", "{{ {a"}) {
    EXPECT_THROW(fill(text, fields), FormatError) << text;
  }
}

}  // namespace
}  // namespace halvora::prompts
