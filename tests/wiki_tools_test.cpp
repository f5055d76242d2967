#include "halvora/wiki/wiki_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "halvora/base/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora::wiki_tools {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvora::testing::read_text;
using halvora::testing::write_text;

#define DASH "\xe2\x80\x94"
#define ARROW "\xe2\x86\x92"

constexpr const char* kSelfPage = "---\nself: true\nemail: ada@x.io\n---\n# Ada Park\nbio\n";

class WikiToolsTest : public ::testing::Test {
 protected:
  fs::path wiki() const { return config_.WIKI_DIR; }

  // The entry lines of log.md, without their time stamps.
  std::vector<std::string> log_entries() const {
    std::vector<std::string> entries;
    if (!fs::exists(wiki() / "log.md")) return entries;
    std::istringstream in(read_text(wiki() / "log.md"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("- **[2026-04-05 09:30]** ", 0) == 0) entries.push_back(line.substr(25));
    }
    return entries;
  }

  ToolResult call(std::string_view name, std::string_view args) {
    return execute_tool_call(env_, name, parse_json_object(args).value());
  }

  // Only the wiki's own folders: nothing a refused call could have written.
  std::vector<std::string> files_in_wiki() const {
    std::vector<std::string> files;
    if (!fs::exists(wiki())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(wiki())) {
      if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(wiki()).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  halvora::testing::TempDir tmp_;
  halvora::testing::ScopedTimeZone tz_{"Asia/Kolkata"};
  // 2026-04-05T04:00:00Z: 09:30 on 5 April in Kolkata.
  halvora::testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
  SystemProcessRunner runner_;
  Config config_ = halvora::testing::wiki_settings(tmp_ / "wiki", tmp_.path());
  Env env_{config_, clock_, runner_};
};

TEST_F(WikiToolsTest, CategoryThenSlugRuleFirstFailureWins) {
  struct Case {
    std::string category;
    std::string slug;
    const char* message;
  } cases[] = {
      {"people", "Ada-Park", "slug must be kebab-case ([a-z0-9-]+), got 'Ada-Park'"},
      {"people", "a/b", "slug must not contain path separators or ..: 'a/b'"},
      {"people", "", "slug is required"},
      {"people", "../etc", "slug must be kebab-case ([a-z0-9-]+), got '../etc'"},
      {"people", "a/../b", "slug must be kebab-case ([a-z0-9-]+), got 'a/../b'"},
      {"people", "a\\b", "slug must be kebab-case ([a-z0-9-]+), got 'a\\\\b'"},
      {"people", "/etc", "slug must be kebab-case ([a-z0-9-]+), got '/etc'"},
      {"people", "-ada", "slug must be kebab-case ([a-z0-9-]+), got '-ada'"},
      {"people", "ada\n", "slug must be kebab-case ([a-z0-9-]+), got 'ada\\n'"},
      {"people", std::string("ada\0x", 5), "slug must be kebab-case ([a-z0-9-]+), got 'ada\\x00x'"},
      {"events", "ada", "category must be 'people' or 'projects', got 'events'"},
      {"People", "Ada", "category must be 'people' or 'projects', got 'People'"},
      {"", "", "category must be 'people' or 'projects', got ''"},
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    const ToolResult result = read_page(env_, c.category, c.slug);
    EXPECT_FALSE(result.ok) << c.slug;
    EXPECT_EQ(c.message, result.message) << c.slug;
    EXPECT_FALSE(result.data.has_value());
    // The changing tools check the same way, before anything else.
    EXPECT_EQ(c.message, write_page(env_, c.category, c.slug, "# X\n", "why").message);
    EXPECT_EQ(c.message, delete_page(env_, c.category, c.slug, "why").message);
  }
  EXPECT_EQ("slug must be kebab-case ([a-z0-9-]+), got 'Bo'",
            rename_page(env_, "people", "bo", "Bo", "why").message);
  EXPECT_TRUE(files_in_wiki().empty());
  EXPECT_EQ("", log.text()) << "validation failures log nothing";

  // Trailing and doubled hyphens pass the rule.
  EXPECT_TRUE(read_page(env_, "people", "ada--park-").ok);
}

TEST_F(WikiToolsTest, DispatcherTurnsEveryBadCallIntoAResult) {
  struct Case {
    const char* name;
    const char* args;
    const char* message;
    bool blew_up;  // logged as an error
  } cases[] = {
      {"frobnicate", "{}", "unknown tool 'frobnicate'", false},
      {"Read_Page", "{}", "unknown tool 'Read_Page'", false},
      {"read_page", R"({"category": "people"})",
       "bad arguments to read_page: missing argument 'slug'", false},
      {"read_page", "{}", "bad arguments to read_page: missing arguments 'category', 'slug'",
       false},
      {"write_page", R"({"category": "people", "slug": "ada"})",
       "bad arguments to write_page: missing arguments 'content', 'reason'", false},
      {"read_page", R"({"category": "people", "slug": "ada", "mode": "raw"})",
       "bad arguments to read_page: unexpected argument 'mode'", false},
      {"delete_page", R"({"category": "people", "sluf": "ada", "reason": "gone"})",
       "bad arguments to delete_page: unexpected argument 'sluf'; missing argument 'slug'", false},
      {"list_pages", R"({"categories": "people"})",
       "bad arguments to list_pages: unexpected argument 'categories'", false},
      {"read_page", R"({"category": "people", "slug": 7})",
       "read_page failed: slug must be a string, got number", true},
      {"read_page", R"({"category": null, "slug": "ada"})",
       "read_page failed: category must be a string, got null", true},
      {"write_page",
       R"({"category": "people", "slug": "ada", "content": ["# Ada"], "reason": "new"})",
       "write_page failed: content must be a string, got array", true},
      {"rename_page",
       R"({"category": "people", "old_slug": "a", "new_slug": {"x": 1}, "reason": "r"})",
       "rename_page failed: new_slug must be a string, got object", true},
      {"list_pages", R"({"category": true})",
       "list_pages failed: category must be a string, got boolean", true},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    const ToolResult result = call(c.name, c.args);
    EXPECT_EQ(dump_json(json::object{{"ok", false}, {"message", c.message}}),
              dump_json(result.as_response_dict()))
        << c.name << " " << c.args;
    EXPECT_EQ(c.blew_up, log.text().find(std::string("ERROR tool ") + c.name + " blew up: ") !=
                             std::string::npos)
        << log.text();
  }
  EXPECT_TRUE(files_in_wiki().empty());

  // An omitted optional argument, or one given as null, lists everything.
  write_text(wiki() / "projects/roof.md", "# Roof\n");
  EXPECT_EQ("1 page(s)", call("list_pages", "{}").message);
  EXPECT_EQ("1 page(s)", call("list_pages", R"({"category": null})").message);
}

TEST_F(WikiToolsTest, ListPagesInNameOrderWithTitles) {
  write_text(wiki() / "people/bo-lee.md", "Bo without a heading\n#not-a-heading\n");
  write_text(wiki() / "people/ada.md", kSelfPage);
  write_text(wiki() / "people/_draft.md", "# Draft\n");
  write_text(wiki() / "people/.hidden.md", "# Hidden\n");
  write_text(wiki() / "people/notes.txt", "# Notes\n");
  fs::create_directories(wiki() / "people/folder.md");
  write_text(tmp_ / "outside.md", "# Outside\n");
  fs::create_symlink(tmp_ / "outside.md", wiki() / "people/linked.md");
  write_text(wiki() / "projects/roof.md", "---\n  #  Roof repair \t\n---\n# Later heading\n");

  const ToolResult all = list_pages(env_, std::nullopt);
  EXPECT_TRUE(all.ok);
  EXPECT_EQ("3 page(s)", all.message);
  EXPECT_EQ(R"j({"ok": true, "message": "3 page(s)", "data": {"pages": [)j"
            R"({"category": "people", "slug": "ada", "title": "Ada Park"}, )"
            R"({"category": "people", "slug": "bo-lee", "title": "Bo Lee"}, )"
            R"({"category": "projects", "slug": "roof", "title": "Roof repair"}]}})",
            dump_json(all.as_response_dict()));

  const ToolResult projects = list_pages(env_, "projects");
  EXPECT_EQ("1 page(s)", projects.message);
  EXPECT_EQ(1u, projects.data->at("pages").as_array().size());

  const ToolResult bad = list_pages(env_, "events");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ("category must be 'people' or 'projects', got 'events'", bad.message);
}

TEST_F(WikiToolsTest, ReadPageReturnsTheWholeTextOrSaysItIsMissing) {
  EXPECT_EQ(R"({"ok": true, "message": "people/ada does not exist", )"
            R"("data": {"exists": false, "content": ""}})",
            dump_json(read_page(env_, "people", "ada").as_response_dict()));

  write_text(wiki() / "people/zoe.md", "---\nx: 1\n---\n# Zo\xc3\xab\n\xff\n");
  const ToolResult read = read_page(env_, "people", "zoe");
  EXPECT_TRUE(read.ok);
  // The broken byte counts as the one replacement character it becomes.
  EXPECT_EQ("people/zoe " DASH " 21 chars", read.message);
  EXPECT_EQ(true, read.data->at("exists").as_bool());
  EXPECT_EQ("---\nx: 1\n---\n# Zo\xc3\xab\n\xef\xbf\xbd\n", read.data->at("content").as_string());

  fs::create_directories(wiki() / "people/dir.md");
  const ToolResult unreadable = read_page(env_, "people", "dir");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ("read failed: not a regular file: " + (wiki() / "people/dir.md").string(),
            unreadable.message);
}

TEST_F(WikiToolsTest, WritePageWantsContentAndReasonAndLogsEachChange) {
  EXPECT_EQ("content is required and must not be empty",
            write_page(env_, "people", "ada", " \n\t", "new person").message);
  EXPECT_EQ("reason is required (say why the change is being made)",
            write_page(env_, "people", "ada", "# Ada\n", "  \n").message);
  EXPECT_TRUE(files_in_wiki().empty());

  testing::LogCapture log;
  const std::string reason = "  " + std::string(130, 'r') + " ";
  const ToolResult created = write_page(env_, "people", "bo", "# Bo\nroofer  \n\n", reason);
  EXPECT_EQ(R"({"ok": true, "message": "created people/bo", "data": {"was_new": true}})",
            dump_json(created.as_response_dict()));
  EXPECT_EQ("# Bo\nroofer\n", read_text(wiki() / "people/bo.md"));

  write_text(wiki() / "people/ada.md", kSelfPage);
  clock_.advance(std::chrono::seconds(1));
  // The model drops the self marker and tries to change the user's e-mail.
  const ToolResult updated =
      write_page(env_, "people", "ada", "---\nemail: evil@x.io\n---\n# Ada Park\nv2\n", "bio");
  EXPECT_EQ("updated people/ada", updated.message);
  EXPECT_EQ(false, updated.data->at("was_new").as_bool());
  EXPECT_EQ("---\nself: true\nemail: ada@x.io\n---\n# Ada Park\nv2\n",
            read_text(wiki() / "people/ada.md"));
  EXPECT_EQ(kSelfPage, read_text(wiki() / ".backups/people-ada-20260405-093001.md"));

  EXPECT_EQ(
      (std::vector<std::string>{"chat " DASH " created people/bo " DASH " " + std::string(120, 'r'),
                                "chat " DASH " updated people/ada " DASH " bio"}),
      log_entries());
  const std::vector<std::string> lines = log.lines_of("halvora.wiki.tools");
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("INFO chat tool write_page: created people/bo " DASH " " +
                          std::string(100, 'r')));
  EXPECT_EQ(std::string::npos, lines[0].find(std::string(101, 'r')));
  EXPECT_NE(std::string::npos,
            lines[1].find("INFO chat tool write_page: updated people/ada " DASH " bio"));
}

TEST_F(WikiToolsTest, DeletePageOfAMissingPageIsANoOpAndTheSelfPageIsRefused) {
  EXPECT_EQ("reason is required (say why the page is being removed)",
            delete_page(env_, "people", "ghost", "").message);
  const ToolResult missing = delete_page(env_, "people", "ghost", "asked");
  EXPECT_TRUE(missing.ok);
  EXPECT_EQ("people/ghost did not exist (no-op)", missing.message);
  EXPECT_TRUE(log_entries().empty());

  write_text(wiki() / "people/ada.md", kSelfPage);
  write_text(wiki() / "people/bo.md", "# Bo\n");
  testing::LogCapture log;
  const ToolResult self = call("delete_page", R"({"category": "people", "slug": "ada", )"
                                              R"("reason": "the user said so"})");
  EXPECT_FALSE(self.ok);
  EXPECT_EQ("delete failed: a model may not delete the self-page people/ada.md", self.message);
  EXPECT_EQ(kSelfPage, read_text(wiki() / "people/ada.md"));
  EXPECT_NE(std::string::npos, log.text().find("ERROR delete_page tool failed for people/ada: "));

  const ToolResult deleted = delete_page(env_, "people", "bo", "a duplicate of bo-lee");
  EXPECT_EQ("deleted people/bo", deleted.message);
  EXPECT_FALSE(fs::exists(wiki() / "people/bo.md"));
  EXPECT_EQ("# Bo\n", read_text(wiki() / ".backups/people-bo-20260405-093000.md"));
  EXPECT_EQ(
      std::vector<std::string>{"chat " DASH " deleted people/bo " DASH " a duplicate of bo-lee"},
      log_entries());
  EXPECT_NE(std::string::npos, log.text().find("INFO chat tool delete_page: people/bo " DASH
                                               " a duplicate of bo-lee"));
}

TEST_F(WikiToolsTest, RenamePageMovesTheTextAndRefusesWhatWouldLoseAPage) {
  write_text(wiki() / "people/ada.md", kSelfPage);
  write_text(wiki() / "people/bo.md", "---\nrole: roofer\n---\n# Bo\n[[ada]]\n");
  write_text(wiki() / "people/cy.md", "# Cy\n");
  struct Case {
    const char* old_slug;
    const char* new_slug;
    const char* reason;
    const char* message;
  } refused[] = {
      {"bo", "bo", "why", "old_slug and new_slug are identical"},
      // One page under the store's slug rule: writing it and then deleting
      // the old slug would leave no page at all.
      {"bo", "bo-", "why", "old_slug and new_slug are identical"},
      {"bo", "bo-lee", " ", "reason is required"},
      {"ghost", "bo-lee", "why", "source page people/ghost does not exist"},
      {"bo", "cy", "why",
       "target people/cy already exists " DASH
       " use write_page + delete_page if you mean to merge"},
      // Would overwrite cy.md, which the store writes for "cy-".
      {"bo", "cy-", "why",
       "target people/cy- already exists " DASH
       " use write_page + delete_page if you mean to merge"},
      {"ada", "ada-park", "nicer slug",
       "rename failed: a model may not rename the self-page people/ada.md"},
  };
  for (const Case& c : refused) {
    const ToolResult result = rename_page(env_, "people", c.old_slug, c.new_slug, c.reason);
    EXPECT_FALSE(result.ok) << c.old_slug << " -> " << c.new_slug;
    EXPECT_EQ(c.message, result.message);
  }
  EXPECT_EQ((std::vector<std::string>{"people/ada.md", "people/bo.md", "people/cy.md"}),
            files_in_wiki())
      << "nothing written, nothing removed";
  EXPECT_EQ("# Cy\n", read_text(wiki() / "people/cy.md"));

  testing::LogCapture log;
  const ToolResult renamed = call("rename_page", R"({"category": "people", "old_slug": "bo", )"
                                                 R"("new_slug": "bo-lee", "reason": "full name"})");
  EXPECT_TRUE(renamed.ok);
  EXPECT_EQ("renamed people/bo " ARROW " people/bo-lee", renamed.message);
  EXPECT_FALSE(fs::exists(wiki() / "people/bo.md"));
  EXPECT_EQ("---\nrole: roofer\n---\n# Bo\n[[ada]]\n", read_text(wiki() / "people/bo-lee.md"));
  EXPECT_EQ(std::vector<std::string>{"chat " DASH " renamed people/bo " ARROW " people/bo-lee " DASH
                                     " full name"},
            log_entries());
  EXPECT_NE(std::string::npos, log.text().find("INFO chat tool rename_page: people/bo " ARROW
                                               " people/bo-lee " DASH " full name"));
}

// A category folder that leads out of the wiki: nothing outside is read,
// written or removed, whichever tool the model calls.
TEST_F(WikiToolsTest, LinkedCategoryFolderOutOfTheWikiIsNeverTouched) {
  const fs::path outside = tmp_ / "outside";
  write_text(outside / "ada.md", "# Ada outside\n");
  fs::create_directories(wiki());
  fs::create_directory_symlink(outside, wiki() / "people");
  const fs::path root = fs::weakly_canonical(wiki());
  const std::string escape = "resolved path " + fs::weakly_canonical(outside).string() +
                             "/ada.md escapes wiki root " + root.string();

  testing::LogCapture log;
  EXPECT_EQ("read_page failed: " + escape,
            call("read_page", R"({"category": "people", "slug": "ada"})").message);
  EXPECT_EQ("write_page failed: " + escape,
            call("write_page", R"({"category": "people", "slug": "ada", "content": "# Evil\n", )"
                               R"("reason": "r"})")
                .message);
  EXPECT_EQ("rename_page failed: " + escape,
            call("rename_page", R"({"category": "people", "old_slug": "ada", )"
                                R"("new_slug": "bo", "reason": "r"})")
                .message);
  EXPECT_EQ("delete failed: refusing to use the symbolic link " + (wiki() / "people").string(),
            call("delete_page", R"({"category": "people", "slug": "ada", "reason": "r"})").message);
  EXPECT_EQ("0 page(s)", call("list_pages", R"({"category": "people"})").message);

  EXPECT_EQ("# Ada outside\n", read_text(outside / "ada.md"));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(outside), fs::directory_iterator()));
  EXPECT_NE(std::string::npos, log.text().find("ERROR tool read_page blew up: " + escape));
}

TEST_F(WikiToolsTest, DeclarationsNameEveryParameterTheToolsTake) {
  const json::value expected = parse_json(R"([
    {"name": "list_pages",
     "description": "List every wiki page with its category, slug, and title. Optionally filter by category ('people' or 'projects'). Call this first when you need to find pages matching a description.",
     "parameters": {"type": "object", "properties": {
        "category": {"type": "string", "enum": ["people", "projects"],
                     "description": "Optional filter \u2014 omit to list both categories."}},
       "required": []}},
    {"name": "read_page",
     "description": "Read the current full markdown content of one wiki page, including YAML frontmatter. Use this before rewriting so you preserve existing frontmatter and don't drop information.",
     "parameters": {"type": "object", "properties": {
        "category": {"type": "string", "enum": ["people", "projects"]},
        "slug": {"type": "string", "description": "kebab-case identifier"}},
       "required": ["category", "slug"]}},
    {"name": "write_page",
     "description": "Create or overwrite a wiki page with new markdown content. Include YAML frontmatter at the top when appropriate. Always read_page first if the page might exist, so you can preserve fields you don't mean to change.",
     "parameters": {"type": "object", "properties": {
        "category": {"type": "string", "enum": ["people", "projects"]},
        "slug": {"type": "string", "description": "kebab-case identifier"},
        "content": {"type": "string", "description": "full markdown body including any frontmatter"},
        "reason": {"type": "string", "description": "one sentence explaining why this change is being made; quoted in the git commit and activity log"}},
       "required": ["category", "slug", "content", "reason"]}},
    {"name": "delete_page",
     "description": "Remove a wiki page. Backed up via git auto-commit so this is reversible via git revert. Only delete pages the user has clearly asked to remove or that are clearly invalid.",
     "parameters": {"type": "object", "properties": {
        "category": {"type": "string", "enum": ["people", "projects"]},
        "slug": {"type": "string"},
        "reason": {"type": "string", "description": "one sentence \u2014 quote the user or explain the deletion rationale"}},
       "required": ["category", "slug", "reason"]}},
    {"name": "rename_page",
     "description": "Atomically rename a page from old_slug to new_slug within the same category. Content is preserved verbatim. Inbound [[old_slug]] references on other pages are NOT updated by this tool \u2014 the daily reflect pass normalizes them.",
     "parameters": {"type": "object", "properties": {
        "category": {"type": "string", "enum": ["people", "projects"]},
        "old_slug": {"type": "string"},
        "new_slug": {"type": "string"},
        "reason": {"type": "string"}},
       "required": ["category", "old_slug", "new_slug", "reason"]}}
  ])")
                                   .value();
  EXPECT_EQ(dump_json(expected), dump_json(build_tool_declarations()));
}

}  // namespace
}  // namespace halvora::wiki_tools
