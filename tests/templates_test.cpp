#include "halvora/core/templates.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace halvora::prompts {
namespace {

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
