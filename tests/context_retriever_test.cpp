#include "halvora/wiki/context_retriever.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/pages.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::LogCapture;
using testing::ManualClock;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
using Args = std::vector<std::string>;
using Records = std::vector<json::object>;

json::object record(std::string source, std::string sender, std::string text) {
  return json::object{{"source", source},
                      {"sender", sender},
                      {"text", text},
                      {"timestamp", "2026-12-15T09:00:00"},
                      {"id_key", "k"}};
}

const json::object kSentLunch =
    record("imessage", "You", "[SENT] Lunch with Acme Robotics on Friday?");
const json::object kRoofQuote =
    record("email", "Bo Chen <bo@roofco.com>", "Quote for the roof repair attached, call me");

// --- entity tokens -------------------------------------------------------

TEST(EntityTokensTest, PicksEntitiesOutboundFirstWithoutStopTokens) {
  struct Case {
    const char* name;
    Records records;
    Args expected;
  };
  const std::vector<Case> cases = {
      {"outbound tokens lead; Friday, Re and short names are dropped",
       {record("email", "Jo <jo@brightwave.io>", "Re: Quote from Brightwave"), kSentLunch},
       {"You", "Lunch", "Acme Robotics", "Quote", "Brightwave"}},
      {"short local part skipped, host label kept",
       {record("email", "jo@harbourlights.net", "")},
       {"harbourlights"}},
      {"local part of 3+ characters kept, host label under 4 dropped",
       {record("email", "", "write to kim.lee@abc.com")},
       {"abc", "kim.lee"}},
      {"at most four capitalised words, whole words only",
       {record("web", "", "Dinner At Blue Harbor Grill Tonight with McDonald and Ed")},
       {"Dinner At Blue Harbor", "Grill Tonight"}},
      {"domain stems need a known top-level domain ending a word",
       {record("web", "", "see www.northwind.com, sk.io, long-name.dev and pay.comx")},
       {"northwind", "long-name"}},
      {"the user's own names and repeats are dropped",
       {record("chat", "", "Maya's idea: ask Ada, then Maya Lin and Ada again")},
       {"Ada"}},
      {"missing and non-text fields count as empty",
       {json::object{{"sender", 42}, {"text", "Visit Oslo"}}},
       {"Visit Oslo"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, entity_tokens(c.records, "Maya", "Maya Lin")) << c.name;
  }
}

TEST(EntityTokensTest, KeepsTheFirstTen) {
  std::string text;
  for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel",
                           "India", "Juliet", "Kilo", "Lima"}) {
    text += std::string(name) + ", ";
  }
  EXPECT_EQ((Args{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India",
                  "Juliet"}),
            entity_tokens({record("web", "", text)}, "Maya", "Maya Lin"));
}

// --- vector query --------------------------------------------------------

TEST(VectorQueryTest, BuildsTheProseQuery) {
  const std::string lunch = "Maya said: Lunch with Acme Robotics on Friday?";
  struct Case {
    const char* name;
    Records records;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"outbound pieces twice, ahead of inbound ones",
       {record("email", "Ada Park", "Can we move the [[ada-park]]  review\n\n to Monday?"),
        kSentLunch},
       lunch + " / " + lunch + " / from Ada Park: Can we move the ada-park review to Monday?"},
      {"no sender prefix for other sources, empty or system senders",
       {record("screenshot", "Chrome", "Reading the quarterly robotics report"),
        record("imessage", "system", "Delivery scheduled for tomorrow"),
        record("whatsapp", "", "Are you coming to the party later?")},
       "Reading the quarterly robotics report / Delivery scheduled for tomorrow / Are you "
       "coming to the party later?"},
      {"texts under 20 characters after trimming give nothing",
       {record("email", "Ada", "   short note here   "), record("imessage", "You", "[SENT] ok")},
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, vector_query(c.records, "Maya")) << c.name;
  }
}

TEST(VectorQueryTest, CutsTo400Characters) {
  const std::string query = vector_query({record("web", "", std::string(500, 'x'))}, "Maya");
  EXPECT_EQ(std::string(400, 'x'), query);
}

// --- build_analysis_context ----------------------------------------------

std::string current_path_variable() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? "/usr/bin:/bin" : path;
}

// A temporary wiki and a fake `qmd` on PATH: it records every call's
// arguments, answers `search` with search/<query>.json and `vsearch` with
// vsearch.json (nothing when missing), and exits 1 once fail() is called.
class ContextRetrieverTest : public ::testing::Test {
 protected:
  ContextRetrieverTest() {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "search");
    const fs::path script = tmp_ / "bin" / "qmd";
    write_text(script, fmt::format("#!/bin/bash\n"
                                   "{{ printf '%s\\n' \"$@\"; echo '@@end'; }} >> '{0}/calls'\n"
                                   "[ -f '{0}/fail' ] && exit 1\n"
                                   "if [ \"$1\" = search ]; then f='{0}/search/'\"$2\".json\n"
                                   "else f='{0}/vsearch.json'; fi\n"
                                   "[ -f \"$f\" ] && cat \"$f\"\n"
                                   "exit 0\n",
                                   tmp_.path().string()));
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path wiki() const { return tmp_ / "wiki"; }
  void page(const std::string& path, const std::string& text) { write_text(wiki() / path, text); }

  // A self-page, three more pages and an event the retriever must not use.
  void small_wiki() {
    page("people/maya-lin.md", "---\nself: true\n---\n# Maya Lin\n\nLikes robots.\n");
    page("people/ada-park.md", "---\nemail: ada@acme.com\n---\nAda runs hardware.\n");
    page("people/bo-chen.md", "Fixes roofs.\n");
    page("projects/acme-robotics.md", "# Acme Robotics\n\nRobot arms for [[ada-park]].\n");
    page("events/2026-01-02/lunch.md", "# Lunch\n");
  }

  void search_reply(const std::string& query, const std::string& rows) {
    write_text(tmp_ / "search" / (query + ".json"), rows);
  }
  void vsearch_reply(const std::string& rows) { write_text(tmp_ / "vsearch.json", rows); }
  void fail() { write_text(tmp_ / "fail", ""); }

  std::vector<Args> calls() const {
    std::vector<Args> calls;
    if (!fs::exists(tmp_ / "calls")) return calls;
    std::istringstream lines(read_text(tmp_ / "calls"));
    Args current;
    for (std::string line; std::getline(lines, line);) {
      if (line == "@@end") {
        calls.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return calls;
  }

  std::string context(const Records& records) { return build_analysis_context(env_, records); }

  std::string catalog() const { return std::string(trim(render_index_for_prompt(wiki()))); }

  TempDir tmp_;
  ScopedEnv path_{"PATH", (tmp_ / "bin").string() + ":" + current_path_variable()};
  ManualClock clock_{Instant{}};
  SystemProcessRunner runner_;
  Config config_ = testing::wiki_settings(tmp_ / "wiki", tmp_ / "home");
  Env env_{config_, clock_, runner_};
};

constexpr const char* kFooterNote =
    "(If any of these are relevant to the signals above, reference them by slug in your "
    "wiki_updates \xe2\x80\x94 they're in the catalog even if not retrieved in full.)";

TEST_F(ContextRetrieverTest, MergesKeywordAndVectorHits) {
  small_wiki();
  search_reply("Acme Robotics", R"([
    {"file": "qmd://wiki/projects/acme-robotics.md", "score": 0.9},
    {"file": "qmd://wiki/people/ada-park.md", "score": 0.69}])");
  search_reply("Bo Chen", R"([{"file": "qmd://wiki/events/2026-01-02/lunch.md", "score": 0.95}])");
  vsearch_reply(R"([
    {"file": "qmd://wiki/people/ada-park.md", "score": 0.58},
    {"file": "qmd://wiki/projects/acme-robotics.md", "score": 0.95},
    {"file": "qmd://wiki/people/bo-chen.md", "score": 0.57}])");
  LogCapture log;

  const std::string text = context({kRoofQuote, kSentLunch});

  EXPECT_EQ("## Wiki catalog (every page in the wiki)\n" + catalog() +
                "\n\n"
                "## Retrieved pages (relevant to the current signal batch)\n"
                "### projects/acme-robotics  \xe2\x80\x94  Acme Robotics\n"
                "# Acme Robotics\n\nRobot arms for [[ada-park]].\n\n"
                "### people/ada-park  \xe2\x80\x94  Ada Park\n"
                "---\nemail: ada@acme.com\n---\nAda runs hardware.\n\n"
                "## Other pages available on request\n"
                "people/bo-chen, people/maya-lin\n\n" +
                kFooterNote,
            text);

  const std::string lunch = "Maya said: Lunch with Acme Robotics on Friday?";
  std::vector<Args> expected;
  for (const char* token : {"You", "Lunch", "Acme Robotics", "Bo Chen", "Quote", "roofco"}) {
    expected.push_back({"search", token, "--json", "-n", "10", "--collection", "wiki"});
  }
  expected.push_back({"vsearch",
                      lunch + " / " + lunch +
                          " / from Bo Chen <bo@roofco.com>: Quote for the roof repair attached, "
                          "call me",
                      "--json", "-n", "30", "--collection", "wiki"});
  EXPECT_EQ(expected, calls());

  const std::vector<std::string> lines = log.lines_of("halvora.wiki.context");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("wiki_retrieval: 1 bm25 + 2 vector \xe2\x86\x92 2 merged, 2 remaining"))
      << lines[0];
}

TEST_F(ContextRetrieverTest, StopsSearchingOnceSixPagesAreFound) {
  const auto rows = [](std::initializer_list<int> numbers) {
    std::string out = "[";
    for (int n : numbers) {
      if (out.size() > 1) out += ", ";
      out += fmt::format("{{\"file\": \"qmd://wiki/projects/p{}.md\", \"score\": 0.9}}", n);
    }
    return out + "]";
  };
  for (int i = 1; i <= 7; ++i) page(fmt::format("projects/p{}.md", i), fmt::format("# P{}\n", i));
  search_reply("Acme Robotics", rows({1, 2, 3, 4, 5}));
  search_reply("Bo Chen", rows({5, 6, 7}));
  search_reply("Quote", rows({7}));

  const std::string text = context({kSentLunch, kRoofQuote});

  EXPECT_NE(std::string::npos, text.find("### projects/p6 ")) << text;
  EXPECT_NE(std::string::npos, text.find("## Other pages available on request\nprojects/p7\n"))
      << text;
  // Keyword searches end with the one that found the sixth page; the vector search follows.
  const std::vector<Args> made = calls();
  ASSERT_EQ(5u, made.size());
  EXPECT_EQ("Bo Chen", made[3][1]);
  EXPECT_EQ("vsearch", made[4][0]);
}

TEST_F(ContextRetrieverTest, FailingSearchStillGivesTheCatalogContext) {
  small_wiki();
  fail();

  const std::string text = context({kSentLunch, kRoofQuote});

  EXPECT_EQ("## Wiki catalog (every page in the wiki)\n" + catalog() +
                "\n\n"
                "## Retrieved pages (relevant to the current signal batch)\n"
                "(no pages retrieved for this signal batch)\n\n"
                "## Other pages available on request\n"
                "people/ada-park, people/bo-chen, people/maya-lin, projects/acme-robotics\n\n" +
                kFooterNote,
            text);
  EXPECT_FALSE(calls().empty());
}

TEST_F(ContextRetrieverTest, IgnoresResultsOutsideThePeopleAndProjectFolders) {
  small_wiki();
  page("secret.md", "TOP SECRET\n");
  page("people/nested/ada-park.md", "NESTED\n");
  page("people/.hidden.md", "HIDDEN\n");
  fs::create_symlink(wiki() / "secret.md", wiki() / "people" / "link.md");
  vsearch_reply(R"([
    {"file": "qmd://wiki/../secret.md", "score": 0.99},
    {"file": "qmd://wiki/people/../secret.md", "score": 0.99},
    {"file": "qmd://wiki/people/../../wiki/secret.md", "score": 0.99},
    {"file": "qmd://wiki//etc/passwd.md", "score": 0.99},
    {"file": "qmd://wiki/people\\..\\secret.md", "score": 0.99},
    {"file": "qmd://wiki/people/nested/ada-park.md", "score": 0.99},
    {"file": "qmd://wiki/people/.hidden.md", "score": 0.99},
    {"file": "qmd://wiki/people/link.md", "score": 0.99},
    {"file": "qmd://wiki/secret.md", "score": 0.99},
    {"file": "qmd://other/people/ada-park.md", "score": 0.99},
    {"file": "qmd://wiki/events/2026-01-02/lunch.md", "score": 0.99},
    {"file": "qmd://wiki/people/nobody.md", "score": 0.99}])");

  const std::string text = context({kSentLunch});

  EXPECT_NE(std::string::npos, text.find("(no pages retrieved for this signal batch)")) << text;
  for (const char* leaked : {"TOP SECRET", "NESTED", "HIDDEN", "link"}) {
    EXPECT_EQ(std::string::npos, text.find(leaked)) << leaked;
  }
}

TEST_F(ContextRetrieverTest, FooterNamesFortyPagesAndCountsTheRest) {
  for (int i = 0; i < 50; ++i) page(fmt::format("people/p{:02}.md", i), "x\n");
  fail();

  const std::string text = context({kSentLunch});

  std::string names;
  for (int i = 0; i < 40; ++i) names += fmt::format("people/p{:02}, ", i);
  EXPECT_NE(std::string::npos,
            text.find("## Other pages available on request\n" + names + "... (+10 more)\n\n"))
      << text;
}

TEST_F(ContextRetrieverTest, WikiWithoutPeopleOrProjectsIsRenderedWhole) {
  page("events/notes.md", "# Notes\nx\n");
  page("events/2026-01-02/lunch.md", "# Lunch\n");
  LogCapture log;

  EXPECT_EQ("### events/notes  \xe2\x80\x94  Notes\n# Notes\nx", context({kSentLunch}));
  EXPECT_NE(std::string::npos,
            log.text().find("wiki_retrieval: empty wiki \xe2\x80\x94 falling back to full render"));
}

TEST_F(ContextRetrieverTest, ShortTextsMakeNoVectorSearch) {
  small_wiki();

  context({record("email", "Ada Park", "see you soon")});

  const std::vector<Args> made = calls();
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ((Args{"search", "Ada Park", "--json", "-n", "10", "--collection", "wiki"}), made[0]);
}

}  // namespace
}  // namespace halvora
