#include "halvora/upkeep/reflection.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "halvora/app/process_services.hpp"
#include "halvora/base/json.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/upkeep/reflection_material.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/memory_keychain.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::LogCapture;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;
constexpr auto npos = std::string::npos;

// 2026-04-06 09:00 UTC, a Monday.
const Instant kNow{std::chrono::sys_days{std::chrono::year{2026} / 4 / 6} + std::chrono::hours{9}};

LocalTime local(int day, int hour, int minute = 0) {
  return LocalTime{std::chrono::local_days{std::chrono::year{2026} / 4 / day} +
                   std::chrono::hours{hour} + std::chrono::minutes{minute}};
}

std::string observation(const std::string& source, const std::string& sender,
                        const std::string& text, const std::string& timestamp) {
  return dump_json(json::object{
      {"source", source}, {"sender", sender}, {"text", text}, {"timestamp", timestamp}, {"id_key", text}});
}

class ReflectionTest : public ::testing::Test {
 protected:
  ReflectionTest() {
    config_.GEMINI_BASE_URL = server_.base_url();
    config_.REFLECT_MODEL = "pro-model-for-tests";
    fs::create_directories(config_.user_home);
    fs::create_directories(config_.HALVORA_HOME);
    testing::install_default_templates(config_.WIKI_DIR);
    write_text(dir_ / "bin/qmd", "#!/bin/sh\necho \"$*\" >> \"" + (dir_ / "qmd.calls").string() +
                                     "\"\n");
    fs::permissions(dir_ / "bin/qmd", fs::perms::owner_all);
  }

  ReflectionPass& pass() {
    if (!pass_) {
      services_ = std::make_unique<ProcessServices>(
          config_, Seams{.clock = &clock_, .runner = &runner_, .keychain = &keychain_});
      pass_ = std::make_unique<ReflectionPass>(
          ReflectionServices{services_->env(), services_->gemini(), services_->contacts(), book_,
                             services_->secrets()});
    }
    return *pass_;
  }

  void log_lines(const std::vector<std::string>& lines) {
    std::ofstream out(config_.OBSERVATIONS_LOG, std::ios::app);
    for (const std::string& line : lines) out << line << '\n';
  }

  std::string git(std::initializer_list<std::string> args) {
    ProcessRequest request;
    request.argv = {"git", "-C", config_.WIKI_DIR.string()};
    request.argv.insert(request.argv.end(), args);
    return system_process_runner().run(request).out;
  }

  void reply_with(const json::object& reply) {
    server_.push(FakeModelServer::text_reply(dump_json(reply)));
  }

  fs::path wiki(const std::string& name) const { return config_.WIKI_DIR / name; }

  testing::ScopedTimeZone zone_{"UTC"};
  ScopedEnv key_{"GEMINI_API_KEY", "AIza-reflection-test-key"};
  ScopedEnv other_key_{"GOOGLE_API_KEY", std::nullopt};
  testing::TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv path_{"PATH", testing::controlled_path(dir_ / "bin", {"git"})};
  ScopedEnv no_system_git_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  Config config_ = testing::rooted_settings(dir_.path());
  testing::ManualClock clock_{kNow};
  FakeModelServer server_;
  testing::EmptyKeychain keychain_;
  SystemProcessRunner runner_;
  AddressBook book_{dir_ / "home"};
  std::unique_ptr<ProcessServices> services_;
  std::unique_ptr<ReflectionPass> pass_;
};

TEST_F(ReflectionTest, APassIsDueOncePerSlotWhateverWasMissed) {
  struct Case {
    const char* marker;  // nullptr: no marker file
    LocalTime now;
    bool due;
  };
  const Case cases[] = {
      {"2026-04-06T03:00:00+00:00", local(6, 12), true},
      {"2026-04-06T11:30:00+00:00", local(6, 12), false},
      {"2026-04-05T19:00:00+00:00", local(6, 1, 30), false},  // yesterday's 18:00 is the slot
      {"2026-04-05T17:59:00+00:00", local(6, 1, 30), true},
      {"2026-03-31T09:00:00+00:00", local(6, 20), true},
      {"2026-04-06T18:00:00+00:00", local(6, 20), false},  // the catch-up ran: none until 02:00
      {"2026-04-06T18:00:00+00:00", local(7, 2), true},
      {"2026-04-06T11:30:00", local(6, 12), false},  // no zone: UTC
      {nullptr, local(6, 12), true},
      {"not a time at all", local(6, 12), true},
  };
  for (const Case& c : cases) {
    fs::remove(config_.HALVORA_HOME / kReflectionMarkerFile);
    if (c.marker != nullptr) write_text(config_.HALVORA_HOME / kReflectionMarkerFile, c.marker);
    EXPECT_EQ(pass().should_run(c.now), c.due) << (c.marker ? c.marker : "no marker");
  }
  LogCapture log;
  EXPECT_TRUE(pass().should_run(local(6, 12)));
  EXPECT_NE(log.text().find("last_reflection_run file has unparseable content: 'not a time at all'"),
            npos)
      << log.text();
  EXPECT_EQ(most_recent_slot(local(6, 12, 7), {}), local(6, 12, 7));
}

TEST_F(ReflectionTest, OldFileNamesMoveOnlyWhenTheNewOnesAreMissing) {
  write_text(config_.HALVORA_HOME / "last_nightly_run", "2026-04-06T11:30:00+00:00");
  write_text(wiki("nightly.md"), "old notes");
  write_text(wiki("reflection.md"), "new notes");
  migrate_legacy_reflection_files(config_.HALVORA_HOME, config_.WIKI_DIR);
  EXPECT_EQ(read_text(config_.HALVORA_HOME / kReflectionMarkerFile), "2026-04-06T11:30:00+00:00");
  EXPECT_FALSE(fs::exists(config_.HALVORA_HOME / "last_nightly_run"));
  EXPECT_EQ(read_text(wiki("reflection.md")), "new notes");
  EXPECT_TRUE(fs::exists(wiki("nightly.md")));
}

TEST(ReflectionNote, NewEntriesGoDirectlyUnderThePreamble) {
  const std::string preamble =
      "# Reflection Notes\n\n*Short notes from your assistant after each reflection pass. Newest "
      "on top.*";
  const std::string first = reflection_note_with("", local(6, 9), "One.");
  EXPECT_EQ(first, preamble + "\n\n---\n\n# Monday, April 06, 2026\n\nOne.\n\n---\n\n");
  EXPECT_EQ(reflection_note_with(first, local(7, 9), "Two."),
            preamble + "\n\n---\n\n# Tuesday, April 07, 2026\n\nTwo.\n\n---\n\n" +
                "# Monday, April 06, 2026\n\nOne.\n\n---\n\n");
  // Older notes kept entries under level-2 headings without separators.
  EXPECT_EQ(reflection_note_with("# Notes\n\n## Old entry\nText\n", local(6, 9), "New."),
            "# Notes\n\n## Old entry\nText\n\n\n---\n\n# Monday, April 06, 2026\n\nNew.\n\n---\n\n");
  EXPECT_EQ(reflection_note_with("# Mine   \n\n", local(6, 9), "New."),
            "# Mine\n\n---\n\n# Monday, April 06, 2026\n\nNew.\n\n---\n\n");
}

TEST(ReflectionMaterial, RecentObservationsAreTheLastWeekReadFromTheEnd) {
  testing::TempDir dir;
  const fs::path log = dir / "observations.jsonl";
  EXPECT_EQ(recent_observations_block(log, kNow), "(no signals)");
  write_text(log, observation("email", "Old", "ten days ago", "2026-03-27T09:00:00") + "\n" +
                      "{\"torn\n" +
                      observation("chat", "Ada", "no timestamp", "yesterday") + "\n" +
                      observation("chat", "Ada", "in the week", "2026-04-01T10:00:00") + "\n" +
                      observation("email", "Bo", std::string(2500, 'x'), "2026-04-06T08:00:00Z") +
                      "\n" + dump_json(json::object{{"text", "bare"}, {"timestamp", "2026-04-06T08:30:00+02:00"}}) +
                      "\n");
  EXPECT_EQ(recent_observations_block(log, kNow),
            "[2026-04-01T10:00:00] [chat] Ada: in the week\n"
            "[2026-04-06T08:00:00] [email] Bo: " + std::string(2000, 'x') + "\n"
            "[2026-04-06T08:30:00] [?] : bare");
  // The character limit keeps the newest end.
  EXPECT_EQ(recent_observations_block(log, kNow, 7, 12), "] [?] : bare");
  EXPECT_EQ(recent_observations_block(log, kNow + std::chrono::days(30)), "(no recent signals)");
}

TEST(ReflectionMaterial, EventsOfTheLastWeekInDateAndNameOrder) {
  testing::TempDir dir;
  EXPECT_EQ(recent_events_block(dir.path(), std::chrono::year{2026} / 4 / 6), "(no events yet)");
  write_text(dir / "events/2026-03-29/too-old.md", "old");
  write_text(dir / "events/2026-03-30/b.md", "\n  B  \n");
  write_text(dir / "events/2026-03-30/a.md", "A");
  write_text(dir / "events/2026-04-06/today.md", "T");
  write_text(dir / "events/2026-04-06/notes.txt", "not a page");
  write_text(dir / "events/someday/x.md", "not a date");
  EXPECT_EQ(recent_events_block(dir.path(), std::chrono::year{2026} / 4 / 6),
            "### events/2026-03-30/a\n\nA\n\n---\n\n### events/2026-03-30/b\n\nB\n\n---\n\n"
            "### events/2026-04-06/today\n\nT");
  EXPECT_EQ(recent_events_block(dir.path(), std::chrono::year{2026} / 6 / 1),
            "(no events in the last 7 days)");
}

TEST(ReflectionMaterial, CapitalisedNamesAreRunsOfTwoOrThreeWords) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Met Ada Park and Bo Chen Lee Young.", {"Met Ada Park", "Bo Chen Lee"}},
      {"with Ada Park2 and Cy\nDiaz", {"Cy\nDiaz"}},
      {"McDonald Farm, Ada McKay, xAda Park, Ada Park_x", {}},
      {"Ada  Park Lee2 done", {"Ada  Park"}},
      {"C++ (x) a.b Sam", {}},
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(capitalised_names(text), names) << text;
}

TEST_F(ReflectionTest, OrphansArePeopleProjectsMentionWithContactEvidence) {
  write_text(wiki("people/bo-chen.md"), "# Bo Chen\n");
  write_text(wiki("projects/harbour.md"),
             "# Harbour\n\nThe team: Ada Park, [[Bo Chen]], Bo Chen, Zed Quill and Acme Works "
             "in San Francisco. [[Cara Diaz]] too.\n");
  write_text(wiki("projects/garden.md"), "# Garden\n\nmet Ada Park again.\n");
  log_lines({observation("email", "Ada Park <ada@park.io>", "Lunch? Write to ada.p@mail.com", "2026-04-05T10:00:00"),
             observation("chat", "Zed Quill", "zed@quill.net", "2026-04-05T10:00:00"),
             observation("email", "Acme Works <news@acme.com>", "Offers", "2026-04-05T10:00:00")});
  config_.ORPHAN_EXCLUSIONS = {"acme works"};
  ContactIndex contacts(dir_ / "home");
  const std::vector<OrphanCandidate> found =
      find_orphan_candidates(config_.WIKI_DIR, config_.OBSERVATIONS_LOG, contacts,
                             config_.ORPHAN_EXCLUSIONS);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(format_orphan_candidates(found),
            "- **Ada Park** (slug: `ada-park`) \xc2\xb7 emails: ada.p@mail.com, ada@park.io \xc2\xb7 "
            "mentioned in: garden, harbour \xc2\xb7 context: Lunch? Write to ada.p@mail.com");
  EXPECT_EQ(format_orphan_candidates({}),
            "(none \xe2\x80\x94 every person mentioned in projects already has a page or no contact "
            "info was found)");
}

TEST_F(ReflectionTest, AWikiLargerThanTheBudgetKeepsItsNewestAndMostLinkedPages) {
  for (int i = 0; i < 8; ++i) {
    write_text(wiki("people/p" + std::to_string(i) + ".md"), "# P" + std::to_string(i) + "\n" + std::string(100, 'x'));
  }
  write_text(wiki("projects/hub.md"), "# Hub\n" + std::string(100, 'y'));
  for (int i = 0; i < 3; ++i) {
    write_text(wiki("people/p" + std::to_string(i) + ".md"),
               "# P" + std::to_string(i) + "\n[[hub]] " + std::string(92, 'x'));
  }
  const auto age = [&](const std::string& page, int hours) {
    fs::last_write_time(wiki(page), fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  for (int i = 0; i < 8; ++i) age("people/p" + std::to_string(i) + ".md", 10 + i);
  age("projects/hub.md", 100);  // the oldest, yet the most linked
  age("people/p7.md", 1);       // the newest

  EXPECT_EQ(wiki_for_prompt(config_.WIKI_DIR, 1'000'000).pages_left_out, 0u);
  const WikiText cut = wiki_for_prompt(config_.WIKI_DIR, 400);
  EXPECT_EQ(cut.pages_shown, 3u);
  EXPECT_EQ(cut.pages_left_out, 6u);
  EXPECT_NE(cut.text.find("### people/p7 "), npos);
  EXPECT_NE(cut.text.find("### projects/hub "), npos);
  EXPECT_NE(cut.text.find("### people/p0 "), npos);
  EXPECT_NE(cut.text.find("(6 more page(s) not shown"), npos);
  EXPECT_LT(cut.text.size(), 400u + 200u);
}

TEST_F(ReflectionTest, APassAppliesTheReplyCommitsOnceAndWritesItsNote) {
  const std::string self = "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n\nEngineer.\n";
  write_text(wiki("people/ada-park.md"), self);
  write_text(wiki("people/bo-chen.md"), "# Bo Chen\n\nHarbour pilot.\n");
  write_text(wiki("projects/harbour.md"), "# Harbour\n\nBo Chen and Cara Diaz run it.\n");
  const std::string goals =
      "# Goals\n\n## Standing context\n\nMine, keep it.\n\n## Automations\n\nNotify me.\n\n"
      "## Tasks\n\n\n## Waiting for\n\n\n## Recurring\n\n";
  write_text(wiki("goals.md"), goals);
  write_text(wiki("events/2026-04-03/kickoff.md"), "# Kickoff\n\nHarbour kickoff.\n");
  write_text(wiki("events/2026-03-01/ancient.md"), "# Ancient\n");
  log_lines({observation("email", "Cara Diaz <cara@diaz.io>", "Harbour budget attached", "2026-04-05T10:00:00"),
             observation("chat", "Bo", "from last month", "2026-03-01T10:00:00")});
  ASSERT_TRUE(ensure_repo(config_.WIKI_DIR, runner_));
  (void)commit_changes(config_.WIKI_DIR, runner_, "seed");  // nothing left to commit is fine
  const std::string head_before = git({"rev-parse", "HEAD"});

  json::array updates{
      json::object{{"category", "people"}, {"slug", "bo-chen"}, {"action", "update"},
                   {"content", "# Bo Chen\n\nHarbour pilot; works with Cara Diaz.\n"},
                   {"reason", "merged notes"}},
      json::object{{"category", "people"}, {"slug", "ghost"}, {"action", "delete"}, {"reason", "dup"}},
      json::object{{"category", "people"}, {"slug", "ada-park"}, {"action", "update"},
                   {"content", "---\nself: true\nemail: evil@example.com\n---\n\n# Ada Park\n\nLead engineer.\n"}},
      json::object{{"category", "people"}, {"slug", "ada-park"}, {"action", "delete"}}};
  reply_with(json::object{
      {"wiki_updates", updates},
      {"thoughts", "  Cara Diaz deserves a page.  "},
      {"goal_actions", json::array{json::object{{"type", "notify"}, {"params", json::object{{"message", "Reflected"}}}}}},
      {"tasks_update", json::object{{"add_tasks", json::array{"Call Cara Diaz"}}}}});

  const json::object result = pass().run();

  EXPECT_FALSE(result.contains("error")) << result;
  EXPECT_EQ(result.at("wiki_updates").as_array().size(), 4u);
  // The request: the strong model, the whole wiki, the week's signals and events.
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("/models/pro-model-for-tests:generateContent"), npos);
  const json::value body = requests[0].json();
  const json::object& generation = body.at("generationConfig").as_object();
  EXPECT_EQ(generation.at("maxOutputTokens"), 65536);
  EXPECT_EQ(generation.at("temperature"), 0.3);
  EXPECT_EQ(generation.at("responseMimeType"), "application/json");
  const std::string prompt(body.at("contents").at(0).at("parts").at(0).at("text").as_string());
  for (const char* part :
       {"### people/bo-chen", "Harbour pilot.", "### projects/harbour", "### people/ada-park",
        "[2026-04-05T10:00:00] [email] Cara Diaz <cara@diaz.io>: Harbour budget attached",
        "### events/2026-04-03/kickoff\n\n# Kickoff\n\nHarbour kickoff.",
        "**Cara Diaz** (slug: `cara-diaz`) \xc2\xb7 emails: cara@diaz.io", "Mine, keep it.",
        "Monday, April 06, 2026 \xe2\x80\x94 09:00"}) {
    EXPECT_NE(prompt.find(part), npos) << part;
  }
  EXPECT_EQ(prompt.find("from last month"), npos);
  EXPECT_EQ(prompt.find("Ancient"), npos);

  // The self-page keeps its identity and stays.
  const std::string ada = read_text(wiki("people/ada-park.md"));
  EXPECT_NE(ada.find("email: ada@example.com"), npos) << ada;
  EXPECT_NE(ada.find("Lead engineer."), npos) << ada;
  EXPECT_NE(read_text(wiki("people/bo-chen.md")).find("works with"), npos);
  // One commit, named for the pass: the update, the missing page's delete
  // and the guarded self-page write count; the refused delete does not.
  EXPECT_EQ(git({"rev-list", "--count", head_before.substr(0, 40) + "..HEAD"}), "1\n");
  const std::string subject = git({"log", "-1", "--format=%s"});
  EXPECT_EQ(subject.rfind("reflect: cleaned up 3 page(s)", 0), 0u) << subject;
  EXPECT_EQ(git({"status", "--porcelain", "--", "people", "projects"}), "");
  EXPECT_EQ(read_text(dir_ / "qmd.calls"), "update\nembed\n");

  EXPECT_EQ(read_text(wiki("reflection.md")),
            "# Reflection Notes\n\n*Short notes from your assistant after each reflection pass. "
            "Newest on top.*\n\n---\n\n# Monday, April 06, 2026\n\nCara Diaz deserves a page.\n\n---\n\n");
  EXPECT_EQ(read_text(config_.HALVORA_HOME / kReflectionMarkerFile), "2026-04-06T09:00:00+00:00");
  EXPECT_EQ(json::parse(read_text(config_.HALVORA_HOME / "notification.json")).at("message"),
            "Reflected");
  EXPECT_EQ(read_text(wiki("goals.md")),
            "# Goals\n\n## Standing context\n\nMine, keep it.\n\n## Automations\n\nNotify me.\n\n"
            "## Tasks\n\n\n- [ ] Call Cara Diaz\n\n## Waiting for\n\n\n## Recurring\n\n");
  const std::string activity = read_text(wiki("log.md"));
  EXPECT_NE(activity.find("reflect \xe2\x80\x94 3 page(s) updated; linkified"), npos) << activity;
  EXPECT_NE(activity.find("26 chars of thoughts written to reflection.md"), npos) << activity;
  EXPECT_FALSE(pass().should_run(local(6, 10)));
}

TEST_F(ReflectionTest, AnUnusableReplyFailsThePassAndKeepsTheMarker) {
  write_text(wiki("people/bo-chen.md"), "# Bo Chen\n");
  const std::string bo = read_text(wiki("people/bo-chen.md"));
  const testing::ScriptedReply replies[] = {
      FakeModelServer::text_reply("Sorry, I cannot help with that."),
      FakeModelServer::text_reply(R"([{"wiki_updates": []}])"),
      FakeModelServer::text_reply("```json\n{\"thoughts\": \"fenced\"}\n```"),
      FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "prompt too long"),
  };
  LogCapture log;
  for (const auto& reply : replies) {
    server_.push(reply);
    const json::object result = pass().run();
    EXPECT_EQ(result, json::parse(R"({"wiki_updates": [], "thoughts": "", "error": true})")) << reply.body;
  }
  fs::remove(wiki("prompts/reflect.md"));
  EXPECT_EQ(pass().run().at("error"), true);
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_FALSE(fs::exists(config_.HALVORA_HOME / kReflectionMarkerFile));
  EXPECT_FALSE(fs::exists(wiki("reflection.md")));
  EXPECT_EQ(read_text(wiki("people/bo-chen.md")), bo);
  EXPECT_NE(log.text().find("Reflection failed \xe2\x80\x94 not updating last-run marker"), npos);
}

TEST_F(ReflectionTest, WithoutAKeyThePassFailsBeforeItsFirstStep) {
  ScopedEnv no_key{"GEMINI_API_KEY", std::nullopt};
  write_text(wiki("people/bo-chen.md"), "# Bo Chen\n");
  LogCapture log;
  EXPECT_EQ(pass().run().at("error"), true);
  EXPECT_EQ(npos, log.text().find("enrich")) << log.text();
  EXPECT_FALSE(fs::exists(wiki("index.md")));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(config_.HALVORA_HOME / kReflectionMarkerFile));
}

TEST_F(ReflectionTest, MalformedPartsOfAReplyAreSkippedAndThePassGoesOn) {
  write_text(wiki("people/bo-chen.md"), "# Bo Chen\n");
  write_text(wiki("goals.md"), "# Goals\n\n## Tasks\n\n## Waiting for\n");
  const std::string goals = read_text(wiki("goals.md"));
  const json::value updates = json::parse(R"([
    "a text", 7, null, [], {"category": 5, "slug": "x", "content": "y"},
    {"category": "people", "slug": "", "content": "# Empty slug"},
    {"category": "places", "slug": "paris", "content": "# Paris"},
    {"category": "people", "slug": "no-content"},
    {"category": "people", "slug": "x", "content": {"nested": true}},
    {"category": "people", "slug": "x", "action": 3, "content": "# X"},
    {"category": "people", "slug": "../../escape", "content": "# Escape"},
    {"category": "people", "slug": "cara-diaz", "content": "# Cara Diaz\n"}
  ])");
  reply_with(json::object{
      {"wiki_updates", updates},
      {"thoughts", std::string(5 << 20, 'z')},
      {"goal_actions", json::parse(R"([{"type": "launch_rocket"}, {"type": "notify", "params": null}, 3])")},
      {"tasks_update", json::parse(R"({"add_tasks": [1, 2]})")}});
  const json::object result = pass().run();
  EXPECT_FALSE(result.contains("error"));
  EXPECT_TRUE(fs::exists(wiki("people/cara-diaz.md")));
  EXPECT_TRUE(fs::exists(wiki("people/escape.md")));
  EXPECT_FALSE(fs::exists(dir_ / "escape.md"));
  EXPECT_FALSE(fs::exists(wiki("places")));
  EXPECT_EQ(read_text(wiki("goals.md")), goals);
  EXPECT_FALSE(fs::exists(config_.HALVORA_HOME / "notification.json"));
  const std::string note = read_text(wiki("reflection.md"));
  EXPECT_LT(note.size(), 60'000u);
  EXPECT_NE(note.find(std::string(50'000, 'z')), npos);
  EXPECT_TRUE(fs::exists(config_.HALVORA_HOME / kReflectionMarkerFile));

  // Parts of the wrong type count as absent.
  reply_with(json::object{{"wiki_updates", "not a list"}, {"thoughts", 42}, {"goal_actions", "x"},
                          {"tasks_update", json::array{}}});
  const json::object second = pass().run();
  EXPECT_FALSE(second.contains("error"));
}

TEST_F(ReflectionTest, ASecondPassWhileOneRunsIsSkippedAtOnce) {
  testing::ScriptedReply slow = FakeModelServer::text_reply(R"({"thoughts": ""})");
  slow.delay = std::chrono::milliseconds(1500);
  server_.push(slow);
  ReflectionPass& reflection = pass();
  std::future<json::object> first = std::async(std::launch::async, [&] { return reflection.run(); });
  while (server_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reflection.run(),
            json::parse(R"({"wiki_updates": [], "thoughts": "", "skipped": "concurrent"})"));
  EXPECT_FALSE(first.get().contains("skipped"));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(wiki("reflection.md")));  // empty thoughts leave the note alone
}

}  // namespace
}  // namespace halvora
