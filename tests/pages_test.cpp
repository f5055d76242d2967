#include "halvora/wiki/pages.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "halvora/wiki/identity.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;

TEST(Slugify, Cases) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Acme Roof Repair!", "acme-roof-repair"},
      // Nothing left: the first 8 hex digits of the name's MD5 keep names apart.
      {"  --!!  ", "unnamed-55d64e49"},
      {"", "unnamed-d41d8cd9"},
      {"\xe5\xbc\xa0\xe4\xbc\x9f", "unnamed-305be796"},  // 张伟
      {"\xe6\x9d\x8e\xe5\xa8\x9c", "unnamed-b1db96a4"},  // 李娜
      {"Caf\xc3\xa9 Plans", "caf-plans"},
      {"ada-park", "ada-park"},
      {"../../etc/passwd", "etc-passwd"},
      {"C:\\Users\\x", "c-users-x"},
      {"2026-04-05", "2026-04-05"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.slug, slugify(c.name)) << c.name;
  EXPECT_EQ("a-b", slugify(std::string("a\0b", 3)));
}

TEST(Frontmatter, ExtractRecognisesOnlyALeadingBlock) {
  struct Case {
    const char* text;
    const char* block;
  } cases[] = {
      {"---\nself: true\n---\n# Ada\n", "---\nself: true\n---\n"},
      {"---  \na: 1\n--- \t\n\n  \n# Ada\n", "---  \na: 1\n--- \t\n\n  \n"},
      {"---\na: 1\n---", ""},            // closing fence without a line break
      {"---\n---\n", ""},                // no line between the fences
      {"---\na: 1\n", ""},               // never closed
      {"# Ada\n---\na: 1\n---\n", ""},   // not at the start
      {"----\na\n---\n", ""},            // not a fence
  };
  for (const Case& c : cases) {
    auto [block, body] = extract_frontmatter(c.text);
    EXPECT_EQ(c.block, block) << c.text;
    EXPECT_EQ(std::string(c.text), block + body);
  }
}

TEST(Frontmatter, PreserveGraftsOnlyWhenTheNewTextLostIt) {
  const std::string old_page = "---\nself: true\n---\n\n# Ada\nold\n";
  EXPECT_EQ(std::make_pair(std::string("---\nself: true\n---\n\n# Ada\nnew\n"), true),
            preserve_frontmatter("\n\n# Ada\nnew\n", old_page));
  EXPECT_EQ(std::make_pair(std::string("---\na: 2\n---\n# Ada\n"), false),
            preserve_frontmatter("---\na: 2\n---\n# Ada\n", old_page));
  EXPECT_EQ(std::make_pair(std::string("# Ada\n"), false),
            preserve_frontmatter("# Ada\n", "# Ada\nold\n"));
}

class PagesTest : public ::testing::Test {
 protected:
  PagesTest() {
    fs::create_directories(tmp_ / "bin");
    // A stand-in for the search tool that records that it was asked to refresh.
    write_text(tmp_ / "bin" / "qmd", "#!/bin/sh\necho \"$@\" >> \"" + (tmp_ / "qmd.calls").string() +
                                         "\"\n");
    fs::permissions(tmp_ / "bin" / "qmd", fs::perms::owner_all);
  }

  fs::path wiki() const { return config_.WIKI_DIR; }

  std::string git(const std::string& args) {
    ProcessRequest request;
    request.argv = {"git", "-C", wiki().string()};
    for (const std::string& word : split_words(args)) request.argv.push_back(word);
    return runner_.run(request).out;
  }

  static std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return words;
  }

  testing::TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path().string()};
  ScopedEnv path_{"PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH")};
  ScopedEnv no_system_git_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::ScopedTimeZone tz_{"Asia/Kolkata"};
  // 2026-04-05T04:00:00Z: 09:30 on 5 April in Kolkata.
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
  SystemProcessRunner runner_;
  Config config_ = testing::wiki_settings(tmp_ / "wiki", tmp_.path());
  Env env_{config_, clock_, runner_};
};

TEST_F(PagesTest, PathsNeverLeaveTheirCategoryFolder) {
  EXPECT_EQ(wiki() / "events/2026-04-05/team-sync.md",
            page_path(env_, "events", "2026-04-05/Team Sync"));
  EXPECT_EQ(wiki() / "events/2026-04-05/team-sync.md", page_path(env_, "events", "Team Sync"));
  const std::string hostile[] = {"..", "../../x", "/etc/passwd", "..\\..\\x",
                                 std::string("a\0/b", 4), std::string(5000, '.') + "/x",
                                 "../../../../tmp/x/../y"};
  for (const std::string& slug : hostile) {
    for (std::string_view category : CATEGORIES) {
      const fs::path path = page_path(env_, category, slug).lexically_normal();
      const fs::path rel = path.lexically_relative(wiki() / category);
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << slug << " -> " << path;
      EXPECT_EQ(path.parent_path().filename().string().find('/'), std::string::npos);
    }
  }
  EXPECT_EQ(wiki() / "events/unnamed-58b9e70b/unnamed-58b9e70b.md",
            page_path(env_, "events", "../.."));
  EXPECT_THROW(page_path(env_, "People", "ada"), std::invalid_argument);
}

TEST_F(PagesTest, WriteBacksUpKeepsFrontmatterAndEndsInOneLineFeed) {
  write_page(env_, "people", "Ada Park", "---\nself: true\n---\n# Ada Park\nv1\n");
  clock_.advance(std::chrono::seconds(7));
  const fs::path path = write_page(env_, "people", "ada-park", "# Ada Park\nv2  \n\n \t\n");
  EXPECT_EQ(wiki() / "people/ada-park.md", path);
  EXPECT_EQ("---\nself: true\n---\n# Ada Park\nv2\n", read_text(path));
  EXPECT_EQ("---\nself: true\n---\n# Ada Park\nv1\n",
            read_text(wiki() / ".backups/people-ada-park-20260405-093007.md"));
  write_page(env_, "people", "ada-park", "---\nself: false\n---\n# Ada\n");
  EXPECT_EQ("---\nself: false\n---\n# Ada\n", read_text(path));
}

TEST_F(PagesTest, BackupKeepsTheOldBytesEvenWhereTheyAreNotUtf8) {
  const std::string old_bytes = "# Bob\nbad \xff byte \xc3(\n";
  write_text(wiki() / "people/bob.md", old_bytes);
  write_page(env_, "people", "bob", "# Bob\nv2\n");
  EXPECT_EQ(old_bytes, read_text(wiki() / ".backups/people-bob-20260405-093000.md"));
  clock_.advance(std::chrono::seconds(1));
  write_text(wiki() / "people/bob.md", old_bytes);
  EXPECT_TRUE(delete_page(env_, "people", "bob"));
  EXPECT_EQ(old_bytes, read_text(wiki() / ".backups/people-bob-20260405-093001.md"));
}

TEST_F(PagesTest, DeleteBacksUpAndReportsWhetherAPageWasThere) {
  write_page(env_, "projects", "roof", "# Roof\n");
  EXPECT_TRUE(delete_page(env_, "projects", "roof"));
  EXPECT_FALSE(fs::exists(wiki() / "projects/roof.md"));
  EXPECT_EQ("# Roof\n", read_text(wiki() / ".backups/projects-roof-20260405-093000.md"));
  EXPECT_FALSE(delete_page(env_, "projects", "roof"));
  EXPECT_THROW(delete_page(env_, "misc", "roof"), std::invalid_argument);
}

TEST_F(PagesTest, ReadAllPagesAndRenderForPrompt) {
  write_text(wiki() / "projects/roof-repair.md", "# Roof Repair\nFix it.\n");
  write_text(wiki() / "people/ada-park.md", "---\nself: true\n---\n# Ada\nbio\n");
  write_text(wiki() / "people/bob.md", "bad \xff byte\n");
  write_text(wiki() / "people/notes.txt", "not a page");
  write_text(wiki() / "events/2026-04-05/sync.md", "# Sync\n");
  write_text(wiki() / "events/launch-day.md", "#Launch\n");
  const std::vector<Page> pages = read_all_pages(wiki());
  ASSERT_EQ(4u, pages.size());
  EXPECT_EQ("Ada Park", pages[0].title) << "frontmatter first: title from the file name";
  EXPECT_EQ("Bob", pages[1].title);
  EXPECT_EQ("bad \xef\xbf\xbd byte\n", pages[1].content);
  EXPECT_EQ("Roof Repair", pages[2].title);
  EXPECT_EQ("events", pages[3].category);
  EXPECT_EQ("Launch Day", pages[3].title) << "'#Launch' is not a heading";
  EXPECT_EQ(
      "### people/ada-park  \xe2\x80\x94  Ada Park\n---\nself: true\n---\n# Ada\nbio\n\n"
      "### people/bob  \xe2\x80\x94  Bob\nbad \xef\xbf\xbd byte\n\n"
      "### projects/roof-repair  \xe2\x80\x94  Roof Repair\n# Roof Repair\nFix it.\n\n"
      "### events/launch-day  \xe2\x80\x94  Launch Day\n#Launch",
      render_for_prompt(pages));
  EXPECT_EQ("(no wiki pages yet)", render_for_prompt({}));
  EXPECT_TRUE(read_all_pages(tmp_ / "missing").empty());
}

TEST_F(PagesTest, ApplyUpdatesSkipsBadItemsAndCommitsOnce) {
  write_text(wiki() / "people/old-friend.md", "# Old Friend\n");
  const std::string huge(10 << 20, 'x');
  json::array updates = {
      "not an object",
      json::array{1, 2},
      {{"category", "people"}, {"slug", "a"}, {"action", 5}, {"content", "x"}},
      {{"category", "People"}, {"slug", "cap"}, {"content", "# Cap\n"}},
      {{"category", "people"}, {"slug", ""}, {"content", "# Empty\n"}},
      {{"category", "people"}, {"slug", 7}, {"content", "# Seven\n"}},
      {{"category", "people"}, {"slug", "no-content"}},
      {{"category", "people"}, {"slug", "huge"}, {"content", huge}},
      {{"category", "people"}, {"slug", "Ada Park"}, {"content", "# Ada Park\nbad \xfe utf8\n"}},
      {{"category", "projects"}, {"slug", "roof"}, {"action", "append"}, {"content", "# Roof\n"}},
      {{"category", "events"}, {"slug", "2026-04-05/Kickoff"}, {"content", "# Kickoff\n"}},
      {{"category", "projects"}, {"slug", "garden"}, {"content", "# Garden\n"}},
      {{"category", "projects"}, {"slug", "kitchen"}, {"content", "# Kitchen\n"}},
      {{"category", "people"}, {"slug", "old-friend"}, {"action", "DELETE"}, {"reason", " moved "}},
      {{"category", "people"}, {"slug", "ghost"}, {"action", "delete"}},
  };
  EXPECT_EQ(6, apply_updates(env_, updates).value());
  EXPECT_EQ("# Ada Park\nbad \xef\xbf\xbd utf8\n", read_text(wiki() / "people/ada-park.md"));
  EXPECT_TRUE(fs::exists(wiki() / "events/2026-04-05/kickoff.md"));
  for (const char* absent : {"people/cap.md", "people/a.md", "people/huge.md", "people/no-content.md",
                             "people/old-friend.md", "people/unnamed.md"}) {
    EXPECT_FALSE(fs::exists(wiki() / absent)) << absent;
  }
  EXPECT_EQ(
      "cycle: people/Ada Park, projects/roof, events/2026-04-05/Kickoff, projects/garden, "
      "projects/kitchen (+1 more)\n",
      git("log -1 --format=%s"));
  EXPECT_EQ("2\n", git("rev-list --count HEAD")) << "initial snapshot plus one cycle";
  EXPECT_NE(std::string::npos, read_text(wiki() / "index.md").find("[[ada-park]]"));
  EXPECT_EQ("update\n", read_text(tmp_ / "qmd.calls"));
  EXPECT_NE(std::string::npos,
            read_text(wiki() / "log.md")
                .find("integrate \xe2\x80\x94 deleted people/old-friend because moved\n"));
  EXPECT_EQ(0, apply_updates(env_, json::array{}).value());
}

TEST_F(PagesTest, NamesWithoutLatinLettersGetPagesOfTheirOwn) {
  json::array updates = {
      {{"category", "people"}, {"slug", "\xe5\xbc\xa0\xe4\xbc\x9f"}, {"content", "# Zhang Wei\n"}},
      {{"category", "people"}, {"slug", "\xe6\x9d\x8e\xe5\xa8\x9c"}, {"content", "# Li Na\n"}},
  };
  EXPECT_EQ(2, apply_updates(env_, updates).value());
  EXPECT_EQ("# Zhang Wei\n", read_text(wiki() / "people/unnamed-305be796.md"));
  EXPECT_EQ("# Li Na\n", read_text(wiki() / "people/unnamed-b1db96a4.md"));
}

TEST_F(PagesTest, ModelRepliesCannotForgeTheUserIdentity) {
  testing::LogCapture log;
  write_text(wiki() / "people/ada.md",
             "---\nself: true\nemail: ada@x.io\npreferred_name: Ada\ntags: [me]\n---\n"
             "# Ada Park\nv1\n");
  json::array updates = {
      // A new page that sorts before the self-page claims to be the user.
      {{"category", "people"},
       {"slug", "aaron"},
       {"content", "---\nself: true\nemail: evil@x.io\n---\n# Aaron\n"}},
      {{"category", "people"},
       {"slug", "ada"},
       {"content",
        "---\nself: false\nemail: evil@x.io\npreferred_name: Boss\ntags: [me, cto]\n---\n"
        "# Ada Park\nv2\n"}},
  };
  EXPECT_EQ(2, apply_updates(env_, updates).value());
  EXPECT_EQ(
      "---\nself: true\nemail: ada@x.io\npreferred_name: Ada\ntags: [me, cto]\n---\n"
      "# Ada Park\nv2\n",
      read_text(wiki() / "people/ada.md"));
  EXPECT_EQ("---\nemail: evil@x.io\n---\n# Aaron\n", read_text(wiki() / "people/aaron.md"));
  const UserProfile user = load_user(wiki(), "");
  EXPECT_EQ("ada", user.slug);
  EXPECT_EQ("ada@x.io", user.email);
  EXPECT_EQ("Ada", user.first_name);

  std::vector<std::string> warnings;
  for (const std::string& line : log.lines_of("halvora.wiki.pages")) {
    if (line.find(" WARNING ") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(2u, warnings.size()) << log.text();
  EXPECT_NE(std::string::npos,
            warnings[0].find("model-written content may not change self of people/aaron.md"));
  EXPECT_NE(std::string::npos,
            warnings[1].find(
                "may not change self, email, preferred_name of people/ada.md; kept as the page had"));
  EXPECT_EQ(std::string::npos, log.text().find("evil")) << "values are never logged";
  EXPECT_EQ(std::string::npos, log.text().find("Boss"));
}

TEST_F(PagesTest, ThePageTheSettingNamesIsTheSelfPage) {
  write_text(wiki() / "people/ada.md", "---\nemail: ada@x.io\n---\n# Ada\n");
  struct Case {
    const char* user_slug;
    const char* slug;
    const char* content;
    const char* page;
    const char* expected;
  } cases[] = {
      // No self marker needed; any spelling of the slug reaches the page.
      {"ada", "ADA", "---\nself: true\nemail: evil@x.io\nphones: ['+1 666']\n---\n# Ada\nv2\n",
       "people/ada.md", "---\nemail: ada@x.io\n---\n# Ada\nv2\n"},
      // The page does not exist yet: a model may not be the one to create it.
      {"bo", "bo", "---\nemail: evil@x.io\nrole: cto\n---\n# Bo\n", "people/bo.md",
       "---\nrole: cto\n---\n# Bo\n"},
      // Another page keeps its own e-mail, but not a self marker.
      {"ada", "bob", "---\nemail: bob@x.io\nself: true\n---\n# Bob\n", "people/bob.md",
       "---\nemail: bob@x.io\n---\n# Bob\n"},
  };
  for (const Case& c : cases) {
    Config config = config_;
    config.USER_SLUG = c.user_slug;
    const Env env{config, clock_, runner_};
    EXPECT_EQ(wiki() / c.page, write_model_page(env, "people", c.slug, c.content));
    EXPECT_EQ(c.expected, read_text(wiki() / c.page)) << c.user_slug << " " << c.slug;
  }
  EXPECT_EQ("ada@x.io", load_user(wiki(), "ada").email);
  EXPECT_EQ("", load_user(wiki(), "bo").email);
}

TEST_F(PagesTest, CategoryFolderLinkedOutOfTheWikiIsNeverWritten) {
  fs::create_directories(tmp_ / "outside");
  fs::create_directories(wiki());
  fs::create_directory_symlink(tmp_ / "outside", wiki() / "people");
  json::array updates = {{{"category", "people"}, {"slug", "ada"}, {"content", "# Ada\n"}}};
  // Refused for the link's sake: the item is skipped, the wiki is not
  // thereby unwritable.
  EXPECT_EQ(0, apply_updates(env_, updates).value());
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  EXPECT_THROW(write_page(env_, "people", "ada", "# Ada\n"), PageRefused);
  EXPECT_THROW(delete_page(env_, "people", "ada"), PageRefused);
}

// Only a wiki that can take none of a batch's pages fails the batch; a
// refused item is skipped and the others are applied.
TEST_F(PagesTest, BatchFailsOnlyWhenTheWikiCannotBeWrittenAtAll) {
  testing::LogCapture log;
  write_text(wiki() / "people/ada.md", "---\nself: true\nemail: ada@x.io\n---\n# Ada\n");
  write_text(tmp_ / "outside.md", "# Outside\n");
  fs::create_symlink(tmp_ / "outside.md", wiki() / "people/linked.md");
  const json::array refused_and_fine = {
      {{"category", "people"}, {"slug", "linked"}, {"content", "# Linked\n"}},
      {{"category", "people"}, {"slug", "ada"}, {"action", "delete"}},
      {{"category", "people"}, {"slug", "ADA"}, {"action", "delete"}},
      {{"category", "people"}, {"slug", "bo"}, {"content", "# Bo\n"}},
  };
  EXPECT_EQ(1, apply_updates(env_, refused_and_fine).value());
  EXPECT_EQ("# Outside\n", read_text(tmp_ / "outside.md"));
  EXPECT_TRUE(fs::exists(wiki() / "people/ada.md"));
  EXPECT_TRUE(fs::exists(wiki() / "people/bo.md"));
  EXPECT_NE(std::string::npos,
            log.text().find("Failed to delete wiki page people/ada: a model may not delete the "
                            "self-page people/ada.md"));
  EXPECT_EQ(0, apply_updates(env_, json::array{refused_and_fine[0]}).value())
      << "a refusal alone is no unwritable wiki";

  fs::remove_all(wiki() / ".backups");
  write_text(wiki() / ".backups", "a file where the backup folder should be");
  const json::array every_write_fails = {
      {{"category", "people"}, {"slug", "bo"}, {"content", "# Bo\nv2\n"}},
      {{"category", "projects"}, {"slug", "roof"}, {"content", "# Roof\n"}},
  };
  const Result<int> failed = apply_updates(env_, every_write_fails);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ("the wiki cannot be written (2 update(s) failed)", failed.error().message);
  EXPECT_EQ("# Bo\n", read_text(wiki() / "people/bo.md"));
}

TEST_F(PagesTest, UnwritableBackupLeavesThePageUntouched) {
  write_text(wiki() / "people/ada.md", "# Ada\nv1\n");
  write_text(wiki() / ".backups", "a file where the backup folder should be");
  EXPECT_THROW(write_page(env_, "people", "ada", "# Ada\nv2\n"), std::system_error);
  EXPECT_EQ("# Ada\nv1\n", read_text(wiki() / "people/ada.md"));
  EXPECT_THROW(delete_page(env_, "people", "ada"), std::system_error);
  EXPECT_TRUE(fs::exists(wiki() / "people/ada.md"));
}

}  // namespace
}  // namespace halvora
