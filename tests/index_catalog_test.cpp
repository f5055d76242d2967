#include "halvora/wiki/index_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kHeader =
    "# Wiki Index\n"
    "\n"
    "*Auto-generated catalog of every page. The LLM reads this first to decide what's relevant, "
    "then drills into specific pages. Do not edit by hand \u2014 rebuilt on every wiki change.*\n";
const std::string kEmptyCatalog = kHeader + "\n*No pages yet.*\n";

// The catalog's logged messages at one level ("WARNING", "INFO").
std::vector<std::string> messages(const LogCapture& log, const std::string& level) {
  const std::string marker = " halvora.wiki.index " + level + " ";
  std::vector<std::string> found;
  for (const std::string& line : log.lines_of("halvora.wiki.index")) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) found.push_back(line.substr(at + marker.size()));
  }
  return found;
}

bool logged(const LogCapture& log, const std::string& level, const std::string& message) {
  const std::vector<std::string> found = messages(log, level);
  return std::find(found.begin(), found.end(), message) != found.end();
}

bool logged_prefix(const LogCapture& log, const std::string& level, const std::string& prefix) {
  const std::vector<std::string> found = messages(log, level);
  return std::any_of(found.begin(), found.end(),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

using Files = std::vector<std::pair<std::string, std::string>>;

void write_files(const fs::path& root, const Files& files) {
  for (const auto& [relative, text] : files) {
    fs::create_directories((root / relative).parent_path());
    write_text(root / relative, text);
  }
}

struct CatalogCase {
  std::string name;
  Files files;
  int listed;
  std::string sections;  // what follows the header
};

void PrintTo(const CatalogCase& c, std::ostream* os) { *os << c.name; }

class CatalogTest : public ::testing::TestWithParam<CatalogCase> {};

TEST_P(CatalogTest, WritesTheCatalogByteForByte) {
  const CatalogCase& c = GetParam();
  TempDir wiki;
  write_files(wiki.path(), c.files);

  EXPECT_EQ(rebuild_index(wiki.path()), c.listed);
  const std::string expected = kHeader + c.sections;
  EXPECT_EQ(read_text(wiki / "index.md"), expected);
  EXPECT_EQ(render_index_for_prompt(wiki.path()), expected);
}

const std::string kLong136 =
    std::string(136, 'x') + "   tail that is cut off" + std::string(41, 'y');
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}
const std::string k140 = std::string(140, 'z');
const std::string kLongSummaries = "- [[accents]] \u2014 " + repeat("\u00e9", 137) + "...\n" +
                                   "- [[limit]] \u2014 " + k140 + "\n" + "- [[linked]] \u2014 " +
                                   std::string(139, 'l') + "\n" + "- [[long]] \u2014 " +
                                   std::string(136, 'x') + "...\n";

INSTANTIATE_TEST_SUITE_P(
    Wikis, CatalogTest,
    ::testing::Values(
        CatalogCase{"PlaceholderSummaries",
                    {{"people/ann.md", "# Ann\n\nTBD\n"},
                     {"people/bob.md", "  todo  \nlater line\n"},
                     {"people/cat.md", "Placeholder"},
                     {"people/dan.md", "# Dan\n--\n"},
                     {"people/eve.md", "---\nrole: x\n---\n\n  ---  \nnot this\n"},
                     {"people/fay.md", "# Fay\n\n[[tbd]]\n"},
                     {"people/gus.md", "TBD soon\n"}},
                    7,
                    "\n## People\n\n"
                    "- [[ann]]\n- [[bob]]\n- [[cat]]\n- [[dan]]\n- [[eve]]\n- [[fay]]\n"
                    "- [[gus]] \u2014 TBD soon\n"},
        CatalogCase{"WikiLinksBecomeTheirText",
                    {{"projects/roof.md",
                      "# Roof\n\nHired [[roof-repair]] via [[Acme Co]]; [[]] and [[a]b]] stay\n"},
                     {"projects/shed.md", "[[[x]] and [[y]][[z]]"}},
                    2,
                    "\n## Projects\n\n"
                    "- [[roof]] \u2014 Hired roof-repair via Acme Co; [[]] and [[a]b]] stay\n"
                    "- [[shed]] \u2014 [x and yz\n"},
        CatalogCase{"LongSummariesAreCutByCharacters",
                    {{"people/long.md", "# Long\n\n" + kLong136 + "\n"},
                     {"people/limit.md", k140 + "\n"},
                     {"people/accents.md", repeat("\u00e9", 150) + "\n"},
                     {"people/linked.md", "[[" + std::string(139, 'l') + "]]\n"}},
                    4,
                    "\n## People\n\n" + kLongSummaries},
        CatalogCase{"Frontmatter",
                    {{"people/alice.md", "---  \nname: Alice\n---\t\n# Alice\n\nRuns the shop.\n"},
                     {"people/open.md", "---\nname: Open\n# Open\n\nBody text.\n"},
                     {"people/late.md", "\n---\nkey: v\n---\nReal line\n"}},
                    3,
                    "\n## People\n\n"
                    "- [[alice]] \u2014 Runs the shop.\n- [[late]]\n- [[open]]\n"},
        CatalogCase{"HeadingsAreNeverSummaries",
                    {{"projects/deep.md", "## Section\n#tag\n#\n# Title\n\n  Summary here  \n"},
                     {"projects/title.md", "# Only a title\n"},
                     {"projects/empty.md", ""}},
                    3,
                    "\n## Projects\n\n- [[deep]] \u2014 Summary here\n- [[empty]]\n- [[title]]\n"},
        CatalogCase{"OnlyDirectMarkdownFilesOfPeopleAndProjects",
                    {{"people/_draft.md", "Draft"},
                     {"people/.hidden.md", "Hidden"},
                     {"people/Notes.MD", "Kept notes"},
                     {"people/readme.txt", "Text"},
                     {"people/sub/nested.md", "Nested"},
                     {"people/folder.md/inner.md", "In a folder named like a page"},
                     {"events/launch.md", "Event"},
                     {"events/2026-04-05/sync.md", "Dated event"},
                     {"loose.md", "At the root"}},
                    1,
                    "\n## People\n\n- [[Notes]] \u2014 Kept notes\n"},
        CatalogCase{"SortedBySlugIgnoringCase",
                    {{"people/Zed.md", "z"},
                     {"people/adam.md", "a"},
                     {"people/Bea.md", "b"},
                     {"projects/beta.md", "b"},
                     {"projects/Alpha.md", "a"},
                     {"projects/alpha-2.md", "a2"}},
                    6,
                    "\n## People\n\n"
                    "- [[adam]] \u2014 a\n- [[Bea]] \u2014 b\n- [[Zed]] \u2014 z\n"
                    "\n## Projects\n\n"
                    "- [[Alpha]] \u2014 a\n- [[alpha-2]] \u2014 a2\n- [[beta]] \u2014 b\n"},
        CatalogCase{"InvalidUtf8IsReplaced",
                    {{"people/cafe.md", "# Caf\xe9\n\ncaf\xe9 owner \xff\xfe\n"},
                     {"people/junk.md", std::string(150, '\xff') + "\n"}},
                    2,
                    "\n## People\n\n"
                    "- [[cafe]] \u2014 caf\ufffd owner \ufffd\ufffd\n"
                    "- [[junk]] \u2014 " +
                        repeat("\ufffd", 137) + "...\n"},
        CatalogCase{
            "WindowsAndOldMacLineBreaks",
            {{"people/crlf.md", "---\r\nname: C\r\n---\r\n# C\r\n\r\nFirst line\r\nSecond\r\n"},
             {"people/cr.md", "# Cr\r\rOld mac line\rNext"}},
            2,
            "\n## People\n\n- [[cr]] \u2014 Old mac line\n- [[crlf]] \u2014 First line\n"}),
    [](const ::testing::TestParamInfo<CatalogCase>& param) { return param.param.name; });

TEST(IndexCatalog, EmptyOrMissingFoldersGiveThePlaceholderCatalog) {
  TempDir wiki;
  write_text(wiki / "index.md", "stale catalog\n");
  EXPECT_EQ(rebuild_index(wiki.path()), 0);
  EXPECT_EQ(read_text(wiki / "index.md"), kEmptyCatalog);

  fs::create_directories(wiki / "people");
  fs::create_directories(wiki / "projects");
  write_files(wiki.path(), {{"events/2026-04-05/sync.md", "Only an event"}});
  EXPECT_EQ(rebuild_index(wiki.path()), 0);
  EXPECT_EQ(render_index_for_prompt(wiki.path()), "");
  EXPECT_EQ(read_text(wiki / "index.md"), kEmptyCatalog);
}

TEST(IndexCatalog, UnchangedCatalogIsNotRewritten) {
  TempDir wiki;
  write_files(wiki.path(), {{"people/ann.md", "Ann"}});
  ASSERT_EQ(rebuild_index(wiki.path()), 1);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(wiki / "index.md", long_ago);

  EXPECT_EQ(rebuild_index(wiki.path()), 1);
  EXPECT_EQ(fs::last_write_time(wiki / "index.md"), long_ago);

  write_text(wiki / "people/ann.md", "Ann, edited");
  EXPECT_EQ(rebuild_index(wiki.path()), 1);
  EXPECT_NE(fs::last_write_time(wiki / "index.md"), long_ago);
  EXPECT_EQ(read_text(wiki / "index.md"),
            kHeader + "\n## People\n\n- [[ann]] \u2014 Ann, edited\n");
}

TEST(IndexCatalog, MissingWikiDirIsReportedAndLeftAlone) {
  TempDir root;
  const fs::path wiki = root / "wiki";
  LogCapture log;
  EXPECT_EQ(rebuild_index(wiki), 0);
  EXPECT_EQ(render_index_for_prompt(wiki), "");
  EXPECT_TRUE(logged(log, "WARNING", "wiki_index: wiki dir does not exist: " + wiki.string()));
  EXPECT_FALSE(fs::exists(wiki));
}

TEST(IndexCatalog, CapKeepsTheMostRecentlyModifiedPagesAcrossCategories) {
  TempDir wiki;
  const auto now = fs::file_time_type::clock::now();
  const auto page = [&](const std::string& category, const std::string& slug) {
    return wiki / (category + "/" + slug + ".md");
  };
  std::vector<fs::path> pages;
  for (int i = 0; i < 150; ++i) pages.push_back(page("people", fmt::format("p{:03}", i)));
  for (int i = 0; i < 60; ++i) pages.push_back(page("projects", fmt::format("j{:02}", i)));
  // The oldest ten, from both categories; the rest get times in an order
  // unrelated to their names, so the survivors must be sorted again.
  const std::set<std::string> oldest = {"p007", "p050", "p051", "p099", "p149",
                                        "j00",  "j13",  "j14",  "j42",  "j59"};
  int rank = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string slug = pages[i].stem().string();
    fs::create_directories(pages[i].parent_path());
    write_text(pages[i], "# " + slug + "\n\nAbout " + slug + "\n");
    const int age = oldest.count(slug) != 0 ? 10'000 + rank++ : static_cast<int>((i * 37) % 210);
    fs::last_write_time(pages[i], now - std::chrono::seconds(age));
  }

  LogCapture log;
  EXPECT_EQ(rebuild_index(wiki.path()), 200);
  EXPECT_TRUE(logged(log, "INFO",
                     "wiki_index: 210 pages exceeds cap 200 \u2014 keeping 200 most-recent, "
                     "dropping 10 from index"));

  std::string expected = kHeader + "\n## People\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i == 150) expected += "\n## Projects\n\n";
    const std::string slug = pages[i].stem().string();
    if (oldest.count(slug) == 0) expected += "- [[" + slug + "]] \u2014 About " + slug + "\n";
  }
  EXPECT_EQ(read_text(wiki / "index.md"), expected);
}

TEST(IndexCatalog, LinksAreNeverFollowed) {
  TempDir root;
  const fs::path wiki = root / "wiki";
  write_files(root.path(), {{"outside/people/secret.md", "Outside secret"},
                            {"outside/page.md", "Outside page"},
                            {"wiki/projects/real.md", "Real project"}});
  fs::create_directory_symlink(root / "outside/people", wiki / "people");
  fs::create_symlink(root / "outside/page.md", wiki / "projects/linked.md");

  LogCapture log;
  EXPECT_EQ(rebuild_index(wiki), 1);
  EXPECT_EQ(read_text(wiki / "index.md"),
            kHeader + "\n## Projects\n\n- [[real]] \u2014 Real project\n");
  EXPECT_TRUE(logged_prefix(log, "WARNING", "wiki_index: skipping " + (wiki / "people").string()));
}

TEST(IndexCatalog, UnlistableCategoryIsLoggedAndTheOtherStillListed) {
  TempDir wiki;
  write_files(wiki.path(),
              {{"people", "a file where a folder belongs"}, {"projects/kept.md", "Kept"}});
  LogCapture log;
  EXPECT_EQ(rebuild_index(wiki.path()), 1);
  EXPECT_EQ(read_text(wiki / "index.md"), kHeader + "\n## Projects\n\n- [[kept]] \u2014 Kept\n");
  EXPECT_TRUE(logged_prefix(log, "WARNING",
                            "wiki_index: failed to scan " + (wiki / "people").string() + ": "));
}

TEST(IndexCatalog, WriteFailuresReturnZero) {
  TempDir wiki;
  // A folder in the catalog's place cannot be replaced by a file, even by root.
  fs::create_directories(wiki / "index.md/blocker");
  LogCapture log;
  EXPECT_EQ(rebuild_index(wiki.path()), 0);
  EXPECT_TRUE(logged_prefix(log, "WARNING", "wiki_index: failed to write placeholder index: "));

  write_files(wiki.path(), {{"people/ann.md", "Ann"}});
  EXPECT_EQ(rebuild_index(wiki.path()), 0);
  EXPECT_EQ(render_index_for_prompt(wiki.path()), "");
  EXPECT_TRUE(logged_prefix(log, "WARNING", "wiki_index: failed to write index: "));
}

}  // namespace
}  // namespace halvora
