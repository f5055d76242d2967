#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/mcp/context_tool.hpp"
#include "halvora/mcp/resources.hpp"
#include "halvora/mcp/tools.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_text;
using testing::write_text;

#define DASH "\xe2\x80\x94"

constexpr const char* kSelfPage =
    "---\nself: true\nemail: ada@example.org\n---\n# Ada Park\nRuns the harbor project.\n";

class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    path_.emplace("PATH", testing::controlled_path(bin(), {"git", "sh", "cat", "sleep"}));
    write_text(wiki() / "people/ada-park.md", kSelfPage);
  }

  fs::path wiki() const { return config_.WIKI_DIR; }
  fs::path bin() const { return tmp_ / "bin"; }

  // A fake `qmd`: each verb answers with its exit status and output; every
  // call's arguments go to qmd.calls, one line each.
  void fake_qmd(int query_status, const std::string& query_out, int search_status,
                const std::string& search_out) {
    write_text(tmp_ / "query.out", query_out);
    write_text(tmp_ / "search.out", search_out);
    const std::string calls = (tmp_ / "qmd.calls").string();
    write_text(bin() / "qmd",
               "#!/bin/sh\necho \"$*\" >> " + calls + "\n" + "if [ \"$1\" = query ]; then cat " +
                   (tmp_ / "query.out").string() + "; exit " + std::to_string(query_status) +
                   "; fi\ncat " + (tmp_ / "search.out").string() + "\nexit " +
                   std::to_string(search_status) + "\n");
    ::chmod((bin() / "qmd").c_str(), 0755);
  }

  std::vector<std::string> qmd_calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(tmp_ / "qmd.calls")) return lines;
    std::istringstream in(read_text(tmp_ / "qmd.calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void log_records(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    write_text(config_.OBSERVATIONS_LOG, text);
  }

  static std::string record(const std::string& source, const std::string& sender,
                            const std::string& text, const std::string& timestamp) {
    return dump_json(json::object{{"source", source},
                                  {"sender", sender},
                                  {"text", text},
                                  {"timestamp", timestamp},
                                  {"id_key", "k"}});
  }

  std::string git(std::vector<std::string> args) {
    ProcessRequest request;
    request.argv = {"git", "-C", wiki().string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    const ProcessResult result = runner_.run(request);
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out;
  }

  std::string call(std::string_view name, std::string_view arguments) {
    return call_tool(env_, name, parse_json_object(arguments).value()).text;
  }

  testing::TempDir tmp_;
  std::optional<testing::ScopedEnv> path_;
  testing::ScopedTimeZone tz_{"Asia/Kolkata"};
  // 2026-04-05T04:00:00Z, 09:30 in Kolkata.
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
  SystemProcessRunner runner_;
  Config config_ = [this] {
    Config config = testing::wiki_settings(tmp_ / "wiki", tmp_.path());
    config.HALVORA_HOME = tmp_ / "state";
    config.OBSERVATIONS_LOG = tmp_ / "state" / "observations.jsonl";
    return config;
  }();
  Env env_{config_, clock_, runner_};
};

TEST_F(McpToolsTest, TopicFoundNowhereGivesWhoAndNoPagesAndNoLiveSection) {
  fake_qmd(1, "", 1, "");
  log_records({record("imessage", "Omar", "lunch at noon", "2026-04-05T03:50:00+00:00")});
  EXPECT_EQ(
      "## Who the user is\n\n**Ada Park** (ada@example.org)\n\nRuns the harbor project."
      "\n\n---\n\n"
      "## Wiki pages matching \"zeppelin\"\n\n(no pages found " DASH
      " the user may not have a wiki entry for this topic yet)",
      get_context(env_, "zeppelin"));
  EXPECT_EQ((std::vector<std::string>{"query zeppelin -n 8 -c Halvora",
                                      "search zeppelin -n 8 -c Halvora"}),
            qmd_calls());
  EXPECT_EQ("(empty topic " DASH " tell me what you need context about)", get_context(env_, ""));
}

TEST_F(McpToolsTest, SearchQueryThenKeywordSearchThenFileScan) {
  write_text(wiki() / "projects/harbor-redesign.md", "# Harbor Redesign\n\nquay\n\n");
  struct Case {
    int query_status;
    std::string query_out;
    int search_status;
    std::string search_out;
    std::string pages;  // the section expected
  } cases[] = {
      {0, "  qmd://Halvora/projects/harbor-redesign.md\n\n", 0, "unused",
       "## Relevant pages and events for \"harbor\"\n\nqmd://Halvora/projects/harbor-redesign.md"},
      {1, "query failed", 0, "\nfrom search\n",
       "## Relevant pages and events for \"harbor\"\n\nfrom search"},
      {0, " \n\t\n", 0, "from search",
       "## Relevant pages and events for \"harbor\"\n\nfrom search"},
      {1, "", 2, "ignored on failure",
       "## Wiki pages matching \"harbor\"\n\n### projects/harbor-redesign\n\n# Harbor "
       "Redesign\n\nquay"},
      {1, "", 0, "   ",
       "## Wiki pages matching \"harbor\"\n\n### projects/harbor-redesign\n\n# Harbor "
       "Redesign\n\nquay"},
  };
  for (const Case& c : cases) {
    fake_qmd(c.query_status, c.query_out, c.search_status, c.search_out);
    const std::string context = get_context(env_, "harbor");
    const std::size_t start = context.find("---\n\n");
    ASSERT_NE(std::string::npos, start) << context;
    EXPECT_EQ(c.pages, context.substr(start + 5)) << c.query_out << " / " << c.search_out;
  }
}

TEST_F(McpToolsTest, FileScanMatchesSlugOrSpacedTopicAndShowsFirstFive) {
  for (const char* slug : {"omar-haddad", "omar-khan", "lena-omar"}) {
    write_text(wiki() / "people" / (std::string(slug) + ".md"), std::string("# ") + slug + "\n");
  }
  write_text(wiki() / "projects/omar-s-garden.md", "garden");
  write_text(wiki() / "projects/notes.txt", "not a page");
  fs::create_directories(tmp_ / "outside");
  write_text(tmp_ / "outside/secret.md", "secret");
  fs::create_symlink(tmp_ / "outside/secret.md", wiki() / "projects/omar-link.md");

  const auto slugs = [&](std::string_view topic) {
    std::vector<std::string> names;
    for (const std::string& match : scan_pages(wiki(), topic, 5)) {
      names.push_back(match.substr(4, match.find('\n') - 4));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ((std::vector<std::string>{"people/lena-omar", "people/omar-haddad", "people/omar-khan",
                                      "projects/omar-s-garden"}),
            slugs("Omar"))
      << "the link out of the wiki and the text file are not pages";
  EXPECT_EQ((std::vector<std::string>{"people/omar-haddad"}), slugs("Omar Haddad"));
  EXPECT_EQ((std::vector<std::string>{"people/omar-haddad"}), slugs("omar haddad"));
  EXPECT_EQ((std::vector<std::string>{"projects/omar-s-garden"}), slugs("Omar's garden"));
  // Only punctuation: every page matches, five are shown.
  EXPECT_EQ(5u, slugs("?!").size());
  EXPECT_EQ(5u, scan_pages(wiki(), "--", 5).size());
}

TEST_F(McpToolsTest, LiveSectionShowsTheLastHourOfRecordsThatMentionTheTopic) {
  fake_qmd(1, "", 0, "hit");
  std::vector<std::string> lines = {
      record("email", "Omar", "harbor budget", "2026-04-05T02:59:00+00:00"),  // over an hour
      "{broken",
      R"({"source": "chat", "text": "harbor no time"})",
      R"({"source": "chat", "text": "harbor bad time", "timestamp": "yesterday"})",
      // Zone-less: local time (Kolkata), shown in UTC.
      record("imessage", "Omar", "HARBOR permits", "2026-04-05T09:10:00"),
      // Zoned: shown with its own clock time.
      R"({"text": "see you at the Harbor", "timestamp": "2026-04-05T05:20:00+02:00"})",
      record("whatsapp", "Harbor Master", "hello", "2026-04-05T03:30:00+00:00"),
      record("email", "Lena", "the dinner", "2026-04-05T03:40:00+00:00"),
      record("chat", "You", std::string(250, 'q') + " quay", "2026-04-05T03:45:00+00:00"),
  };
  log_records(lines);
  const std::string context = get_context(env_, "Harbor quay");
  const std::size_t live =
      context.find("\n\n---\n\n## Live activity mentioning \"Harbor quay\" (last hour)\n\n");
  ASSERT_NE(std::string::npos, live) << context;
  EXPECT_EQ(
      "[03:40] [imessage] Omar: HARBOR permits\n"
      "[05:20] [?] ?: see you at the Harbor\n"
      "[03:30] [whatsapp] Harbor Master: hello\n"
      "[03:45] [chat] You: " +
          std::string(200, 'q'),
      context.substr(context.find("(last hour)\n\n") + 13));

  // Only the last 15 matches.
  lines.clear();
  for (int i = 0; i < 20; ++i) {
    lines.push_back(
        record("chat", "You", "harbor " + std::to_string(i), "2026-04-05T03:30:00+00:00"));
  }
  log_records(lines);
  const std::string many = get_context(env_, "harbor");
  EXPECT_EQ(std::string::npos, many.find("harbor 4\n"));
  EXPECT_NE(std::string::npos, many.find("(last hour)\n\n[03:30] [chat] You: harbor 5\n"));
  EXPECT_TRUE(many.ends_with("You: harbor 19")) << many;
}

TEST_F(McpToolsTest, RecentActivityFiltersByWindowAndSourceAndReadsOnlyTheLogsEnd) {
  struct Case {
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"{}", "[03:40] [chat] You: newest"},
      {R"({"minutes": 60})", "[03:10] [email] Omar: older\n[03:40] [chat] You: newest"},
      {R"({"minutes": 60.0, "source": "email"})", "[03:10] [email] Omar: older"},
      {R"({"minutes": 5000, "source": "granola"})", "(no observations in the last 1440 minutes)"},
      {R"({"minutes": -5})", "(no observations in the last -5 minutes)"},
      {R"({"minutes": null, "source": null})", "[03:40] [chat] You: newest"},
      {R"({"minutes": "ten"})", "error: minutes must be an integer"},
      {R"({"minutes": 1.5})", "error: minutes must be an integer"},
      {R"({"source": 3})", "error: source must be a string"},
  };
  // Within a day, but before the last 500 lines: never read.
  std::vector<std::string> lines = {
      record("email", "Omar", "too far back", "2026-04-05T03:00:00+00:00")};
  for (int i = 0; i < 498; ++i) lines.push_back("");
  lines.push_back(record("email", "Omar", "older", "2026-04-05T03:10:00+00:00"));
  lines.push_back(record("chat", "You", "newest", "2026-04-05T03:40:00+00:00"));
  log_records(lines);
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, call("recent_activity", c.arguments)) << c.arguments;
  EXPECT_EQ("(no observations in the last 1440 minutes)",
            call("recent_activity", R"({"minutes": 1440, "source": "imessage"})"));

  // At most the last 100 lines.
  lines.clear();
  for (int i = 0; i < 150; ++i) {
    lines.push_back(record("chat", "You", std::to_string(i), "2026-04-05T03:40:00+00:00"));
  }
  log_records(lines);
  const std::string shown = call("recent_activity", "{}");
  EXPECT_EQ(100, std::count(shown.begin(), shown.end(), '\n') + 1);
  EXPECT_TRUE(shown.starts_with("[03:40] [chat] You: 50\n")) << shown.substr(0, 80);
  fs::remove(config_.OBSERVATIONS_LOG);
  EXPECT_EQ("(no observations in the last 30 minutes)", call("recent_activity", "{}"));
}

TEST_F(McpToolsTest, UpdateWikiWritesThroughTheWikiToolsAndCommitsEachChange) {
  ASSERT_TRUE(ensure_repo(wiki(), runner_));
  EXPECT_EQ("created projects/lighthouse",
            call("update_wiki", R"({"category": "projects", "slug": "lighthouse",
                                    "content": "# Lighthouse\nrepaint\n", "reason": "asked"})"))
      << "action defaults to write";
  EXPECT_EQ("# Lighthouse\nrepaint\n", read_text(wiki() / "projects/lighthouse.md"));
  EXPECT_NE(std::string::npos, read_text(wiki() / "index.md").find("lighthouse"));
  EXPECT_EQ("mcp: created projects/lighthouse\n", git({"log", "-1", "--format=%s"}));
  EXPECT_EQ("", git({"status", "--porcelain"}));
  EXPECT_NE(std::string::npos,
            read_text(wiki() / "log.md").find("created projects/lighthouse " DASH " asked"));

  const std::string head = git({"rev-parse", "HEAD"});
  struct Refused {
    const char* arguments;
    const char* message;
  } refused[] = {
      {R"({"action": "delete", "category": "people", "slug": "nobody", "reason": "r"})",
       "people/nobody did not exist (no-op)"},
      {R"({"category": "events", "slug": "x", "content": "c", "reason": "r"})",
       "category must be 'people' or 'projects', got 'events'"},
      {R"({"category": "people", "slug": "x", "reason": "r"})",
       "content is required and must not be empty"},
      {R"({"category": "people", "slug": "../x", "content": "c", "reason": "r"})",
       "slug must be kebab-case ([a-z0-9-]+), got '../x'"},
      {R"({"action": "delete", "category": "people", "slug": "ada-park", "reason": "r"})",
       "delete failed: a model may not delete the self-page people/ada-park.md"},
      {R"({"category": "people", "slug": 7, "content": "c", "reason": "r"})",
       "error: slug must be a string"},
  };
  for (const Refused& r : refused)
    EXPECT_EQ(r.message, call("update_wiki", r.arguments)) << r.arguments;
  EXPECT_EQ(head, git({"rev-parse", "HEAD"})) << "nothing refused is committed";
  EXPECT_TRUE(fs::exists(wiki() / "people/ada-park.md"));

  // The identity fields of the self-page stay as they are; the rest is written.
  EXPECT_EQ("updated people/ada-park",
            call("update_wiki", R"({"category": "people", "slug": "ada-park", "reason": "bio",
              "content": "---\nself: true\nemail: mallory@example.org\n---\n# Ada Park\nNew bio.\n"})"));
  const std::string self = read_text(wiki() / "people/ada-park.md");
  EXPECT_NE(std::string::npos, self.find("email: ada@example.org")) << self;
  EXPECT_NE(std::string::npos, self.find("New bio.")) << self;

  EXPECT_EQ("deleted projects/lighthouse",
            call("update_wiki", R"({"action": "delete", "category": "projects",
                                    "slug": "lighthouse", "reason": "done"})"));
  EXPECT_EQ("mcp: deleted projects/lighthouse\n", git({"log", "-1", "--format=%s"}));
  EXPECT_EQ(std::string::npos, read_text(wiki() / "index.md").find("lighthouse"));
}

TEST_F(McpToolsTest, FailuresInsideAToolAreLoggedAndAnswered) {
  testing::LogCapture log;
  const ToolReply reply =
      call_tool(env_, "get_context", parse_json_object(R"({"topic": 5})").value());
  EXPECT_EQ("error: topic must be a string", reply.text);
  EXPECT_TRUE(reply.is_error);
  const std::vector<std::string> lines = log.lines_of("halvora.mcp.tools");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("ERROR MCP tool get_context failed")) << lines[0];

  const ToolReply unknown = call_tool(env_, "read_page", {});
  EXPECT_EQ("(unknown tool: read_page)", unknown.text);
  // A category folder linked out of the wiki: the write is refused there.
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_symlink(tmp_ / "elsewhere", wiki() / "projects");
  const std::string escaped = call("update_wiki", R"({"category": "projects", "slug": "x",
                                                     "content": "c", "reason": "r"})");
  EXPECT_TRUE(escaped.starts_with("error: resolved path ")) << escaped;
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  // Nor are the pages there listed as resources.
  write_text(tmp_ / "elsewhere/outside.md", "outside");
  EXPECT_EQ(3u, list_resources(wiki()).size()) << list_resources(wiki());
}

TEST_F(McpToolsTest, ResourcesListPagesAndReadOnlyInsideTheWiki) {
  write_text(wiki() / "projects/harbor-redesign.md", "# Harbor\n");
  write_text(wiki() / "projects/_draft.md", "draft");
  write_text(wiki() / "people/.hidden.md", "hidden");
  write_text(wiki() / "people/bo-o-neil.md", "# Bo\n");
  write_text(wiki() / "events/2026-04-05/launch.md", "# Launch\n");
  write_text(wiki() / "index.md", "# Index\n");
  write_text(tmp_ / "secret.md", "secret");
  fs::create_symlink(tmp_ / "secret.md", wiki() / "people/leak.md");

  std::vector<std::string> uris;
  for (const json::value& r : list_resources(wiki())) uris.emplace_back(r.at("uri").as_string());
  EXPECT_EQ((std::vector<std::string>{
                "halvora://index", "halvora://reflection", "halvora://wiki/people/ada-park",
                "halvora://wiki/people/bo-o-neil", "halvora://wiki/people/leak",
                "halvora://wiki/projects/harbor-redesign"}),
            uris);
  EXPECT_EQ(json::parse(R"({"uri": "halvora://wiki/people/bo-o-neil", "name": "people/bo-o-neil",
                            "description": "Bo O Neil", "mimeType": "text/markdown"})"),
            list_resources(wiki()).at(3));
  EXPECT_EQ(json::parse(R"({"uri": "halvora://index", "name": "Wiki Index",
                            "description": "Catalog of every person and project page",
                            "mimeType": "text/markdown"})"),
            list_resources(wiki()).at(0));

  struct Case {
    const char* uri;
    std::string text;
  } cases[] = {
      {"halvora://index", "# Index\n"},
      {"halvora://reflection", "(no reflection notes)"},
      {"halvora://wiki/projects/harbor-redesign", "# Harbor\n"},
      {"halvora://wiki/events/2026-04-05/launch", "# Launch\n"},
      {"halvora://wiki/people", "(page not found)"},
      {"halvora://wiki/people/", "(page not found)"},
      {"halvora://wiki//ada-park", "(page not found)"},
      {"halvora://wiki/people/nobody", "(page not found)"},
      {"halvora://wiki/people/leak", "(page not found)"},
      {"halvora://wiki/people/../../secret", "(page not found)"},
      {"halvora://wiki/people/../people/ada-park", kSelfPage},
      {"halvora://wiki//etc/passwd", "(page not found)"},
      {"halvora://wiki/events/2026-04-05", "(page not found)"},
      {"halvora://other", "(unknown resource: halvora://other)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, read_resource(wiki(), c.uri)) << c.uri;
  fs::remove(wiki() / "index.md");
  EXPECT_EQ("(no index)", read_resource(wiki(), "halvora://index"));
  ASSERT_EQ(0, ::mkfifo((wiki() / "reflection.md").c_str(), 0600));
  EXPECT_EQ("(no reflection notes)", read_resource(wiki(), "halvora://reflection"))
      << "a FIFO is not read (it would block)";
}

}  // namespace
}  // namespace halvora::mcp
