#include "halvora/wiki/identity.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "halvora/core/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using testing::TempDir;
using testing::write_text;

const std::string kGeneric(kGenericProfileText);

struct ProfileCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;  // under the wiki folder
  std::string user_slug;
  UserProfile expected;
};
void PrintTo(const ProfileCase& profile_case, std::ostream* out) { *out << profile_case.label; }


std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// 2100 characters of YAML comment: the block no longer fits the scanned head.
const std::string kLongComment = "# " + std::string(2100, 'x') + "\n";
// 1500 two-byte characters: over 2048 bytes, yet well inside 2048 characters.
const std::string kWideComment = "# " + repeat("\xc3\xa9", 1500) + "\n";

const std::string kAdaPage =
    "---\nself: true\nname: A. Park\nemail: ada@example.com\n---\n\n# Ada Park\n\n"
    "Engineer in Lisbon.\n\n## Work\nBuilds bridges.\n";

std::vector<ProfileCase> profile_cases() {
  return {
      {"NoPeopleFolder", {}, "", {"", "the user", "the user", "", "", kGeneric}},
      {"ConfiguredPageMissing",
       {{"people/x.md", "---\nself: true\n---\n# X\n"}},
       "ada-park",
       {"ada-park", "Ada Park", "Ada", "", "", kGeneric}},
      {"SlugTitleCase",
       {},
       "mary-jo2e-o'NEIL",
       {"mary-jo2e-o'NEIL", "Mary Jo2E O'Neil", "Mary", "", "", kGeneric}},
      {"FirstMarkedPageWins",
       {{"people/bob.md", "---\nself: true\n---\n# Bob Stone\n"},
        {"people/alice.md", "---\nself: true\n---\n# Alice Ng\n"},
        {"people/aaron.md", "---\nself: false\n---\n# Aaron\n"}},
       "",
       {"alice", "Alice Ng", "Alice", "", "", ""}},
      {"QuotedTrueIsNotSelf",
       {{"people/ada.md", "---\nself: \"true\"\n---\n# Ada\n"}},
       "",
       {"", "the user", "the user", "", "", kGeneric}},
      {"YamlYesIsSelf",
       {{"people/ada.md", "---\nself: yes\n---\n# Ada\n"}},
       "",
       {"ada", "Ada", "Ada", "", "", ""}},
      {"FrontmatterPastHeadIsNotScanned",
       {{"people/ada.md", "---\nself: true\n" + kLongComment + "---\n# Ada\n"}},
       "",
       {"", "the user", "the user", "", "", kGeneric}},
      {"LongFrontmatterUsedWhenConfigured",
       {{"people/ada.md", "---\nself: true\nemail: a@x.io\n" + kLongComment + "---\n# Ada\n"}},
       "ada",
       {"ada", "Ada", "Ada", "a@x.io", "", ""}},
      {"HeadCountsCharactersNotBytes",
       {{"people/ada.md", "---\nself: true\n" + kWideComment + "---\n# Ada\n"}},
       "",
       {"ada", "Ada", "Ada", "", "", ""}},
      {"ClosingFenceNeedsLineBreak",
       {{"people/ada.md", "---\nself: true\n---"}},
       "",
       {"", "the user", "the user", "", "", kGeneric}},
      {"UnparsableYamlSkippedByScan",
       {{"people/a.md", "---\nself: [true\n---\n# A\n"},
        {"people/b.md", "---\r\nself: true\r\n---\r\n# Bea Lu\r\n"}},
       "",
       {"b", "Bea Lu", "Bea", "", "", ""}},
      {"HeadingBeatsFrontmatterName",
       {{"people/ada.md", kAdaPage}},
       "",
       {"ada", "Ada Park", "Ada", "ada@example.com", "",
        "Engineer in Lisbon.\n\n## Work\nBuilds bridges."}},
      {"FrontmatterNameWithoutHeading",
       {{"people/ada.md", "---\nself: true\nname: '  Ada Park '\n---\n## Notes\nhi\n"}},
       "",
       {"ada", "Ada Park", "Ada", "", "", "## Notes\nhi"}},
      {"SlugNameWithoutHeadingOrName",
       {{"people/ada-park.md", "---\nself: true\nname:\n---\n#NoSpace\n"}},
       "",
       {"ada-park", "Ada Park", "Ada", "", "", "#NoSpace"}},
      {"EmptyEmailsListFallsBackToEmail",
       {{"people/ada.md", "---\nself: true\nemails: []\nemail: ' ada@x.io '\n---\n# Ada\n"}},
       "",
       {"ada", "Ada", "Ada", "ada@x.io", "", ""}},
      {"FirstOfTwoEmails",
       {{"people/ada.md", "---\nself: true\nemails: [a@x.io, b@x.io]\nemail: c@x.io\n---\n"}},
       "",
       {"ada", "Ada", "Ada", "a@x.io", "", ""}},
      {"PluralAsOneText",
       {{"people/ada.md", "---\nself: true\nemails: a@x.io\nphones: '+1 555'\n---\n"}},
       "",
       {"ada", "Ada", "Ada", "a@x.io", "+1 555", ""}},
      {"BareNumberPhoneIgnoredButListedNumberKept",
       {{"people/ada.md", "---\nself: true\nphone: 5551234\n---\n"},
        {"people/bo.md", "---\nself: true\nphones: [5551234]\n---\n"}},
       "bo",
       {"bo", "Bo", "Bo", "", "5551234", ""}},
      {"BareNumberPhone",
       {{"people/ada.md", "---\nself: true\nphone: 5551234\nemails: [~, b@x.io]\n---\n"}},
       "",
       {"ada", "Ada", "Ada", "", "", ""}},
      {"PreferredNameWins",
       {{"people/jd.md", "---\nself: true\npreferred_name: JD\n---\n# John Doe\n"}},
       "",
       {"jd", "John Doe", "JD", "", "", ""}},
      {"EmptyPreferredNameFallsBackToFirstWord",
       {{"people/jd.md", "---\nself: true\npreferred_name:\n---\n# John Doe\n"}},
       "",
       {"jd", "John Doe", "John", "", "", ""}},
      {"NoFrontmatterWholePageIsBody",
       {{"people/ada.md", "Intro line\n# Ada Park\nBio.\n"}},
       "ada",
       {"ada", "Ada Park", "Ada", "", "", "Intro line\nBio."}},
      {"MalformedFrontmatterGivesEmptyMapping",
       {{"people/ada.md", "---\nemail: [oops\n---\n# Ada Park\nBio.\n"}},
       "ada",
       {"ada", "Ada Park", "Ada", "", "", "Bio."}},
      {"InvalidUtf8Replaced",
       {{"people/ada.md", "---\nself: true\n---\n# Ad\xff Park\nB\xc3io.\n"}},
       "",
       {"ada", "Ad\xef\xbf\xbd Park", "Ad\xef\xbf\xbd", "", "", "B\xef\xbf\xbdio."}},
      {"SlugEscapingPeopleNamesNoPage",
       {{"secret.md", "---\nself: true\nemail: leak@x.io\n---\n# Leak\n"}},
       "../secret",
       {"../secret", "../Secret", "../Secret", "", "", kGeneric}},
      {"FolderNamedLikeAPage",
       {{"people/ada.md/x", "y"}},
       "ada",
       {"ada", "Ada", "Ada", "", "", kGeneric}},
  };
}

class LoadUser : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(LoadUser, BuildsProfile) {
  const ProfileCase& c = GetParam();
  TempDir wiki;
  for (const auto& [path, content] : c.files) write_text(wiki / path, content);
  const UserProfile got = load_user(wiki.path(), c.user_slug);
  EXPECT_EQ(c.expected.slug, got.slug);
  EXPECT_EQ(c.expected.name, got.name);
  EXPECT_EQ(c.expected.first_name, got.first_name);
  EXPECT_EQ(c.expected.email, got.email);
  EXPECT_EQ(c.expected.phone, got.phone);
  EXPECT_EQ(c.expected.profile_md, got.profile_md);
  EXPECT_EQ(c.expected.slug.empty(), got.is_generic());
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadUser, ::testing::ValuesIn(profile_cases()),
                         [](const ::testing::TestParamInfo<ProfileCase>& param) {
                           return std::string(param.param.label);
                         });

TEST(LoadUserSafety, AliasBombIsNotExpanded) {
  // Nine levels of ten-fold aliases: a billion leaves if anything expanded
  // them, a few hundred nodes as parsed.
  std::string yaml = "self: true\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) yaml += ", " + prev;
    yaml += "]\n";
  }
  yaml += "emails: *a9\nname: *a9\npreferred_name: *a9\nphones: [*a9, '+1 555']\n";
  TempDir wiki;
  write_text(wiki / "people/ada.md", "---\n" + yaml + "---\nBio.\n");
  const UserProfile got = load_user(wiki.path(), "");
  EXPECT_EQ("ada", got.slug);
  EXPECT_EQ("Ada", got.name);
  EXPECT_EQ("", got.email);
  EXPECT_EQ("", got.phone);
  EXPECT_EQ("Bio.", got.profile_md);
}

TEST(LoadUserSafety, ReadsAfreshEachCall) {
  TempDir wiki;
  write_text(wiki / "people/ada.md", "---\nself: true\n---\n# Ada Park\n");
  EXPECT_EQ("Ada Park", load_user(wiki.path(), "").name);
  write_text(wiki / "people/ada.md", "---\nself: true\n---\n# Ada Lovelace\n");
  EXPECT_EQ("Ada Lovelace", load_user(wiki.path(), "").name);
}

class IdentityLog : public ::testing::Test {
 protected:
  void SetUp() override { add_log_sink(sink_); }
  void TearDown() override { remove_log_sink(sink_); }
  std::string lines() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
};

TEST_F(IdentityLog, FallbacksAreLogged) {
  TempDir wiki;
  load_user(wiki.path(), "");
  load_user(wiki.path(), "ada-park");
  load_user(wiki.path(), "a/b");
  const std::string path = (wiki.path() / "people" / "ada-park.md").string();
  const std::string log = lines();
  EXPECT_NE(std::string::npos,
            log.find("halvora.wiki.identity INFO No self-page found in wiki; running with "
                     "generic 'the user' identity"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("WARNING user_slug=ada-park configured but " + path + " does not exist"))
      << log;
  EXPECT_NE(std::string::npos, log.find("WARNING user_slug='a/b' does not name a page")) << log;
}

TEST(PromptFields, FourFieldsWithGenericTextForEmptyBody) {
  const UserProfile full{"ada", "Ada Park", "Ada", "ada@x.io", "+1 555", "  Bio.\n"};
  EXPECT_EQ((prompts::Fields{{"user_name", "Ada Park"},
                             {"user_first_name", "Ada"},
                             {"user_email", "ada@x.io"},
                             {"user_profile", "Bio."}}),
            as_prompt_fields(full));
  const UserProfile no_bio{"ada", "Ada Park", "Ada", "", "", " \n "};
  EXPECT_EQ(kGeneric, as_prompt_fields(no_bio).at("user_profile"));
  TempDir empty_wiki;
  EXPECT_EQ(kGeneric, as_prompt_fields(load_user(empty_wiki.path(), "")).at("user_profile"));
}

}  // namespace
}  // namespace halvora
