// Drive, Tasks and Meet transcript sources against the fake `gws`, answering
// in the services' own reply shapes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvora/core/logging.hpp"
#include "halvora/core/repeat_filter.hpp"
#include "halvora/observations/sources/drive_source.hpp"
#include "halvora/observations/sources/meet_transcripts_source.hpp"
#include "halvora/observations/sources/tasks_source.hpp"
#include "tests/support/fake_gws.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using testing::outcome;
using testing::ScriptedRunner;

namespace json = boost::json;
using testing::FakeGws;
using testing::LogCapture;
using testing::ManualClock;

// 2026-04-06 08:00:00.25 UTC; 10:00:00.25 in Berlin (summer time).
Instant test_now() { return *parse_iso_instant("2026-04-06T08:00:00.250000Z"); }
constexpr const char* kCollectedAt = "2026-04-06T10:00:00.250000";

json::object files_reply(json::array files) {
  return json::object{
      {"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", std::move(files)}};
}

json::object drive_file(const char* id, const char* name, const char* mime_type) {
  return json::object{{"kind", "drive#file"}, {"id", id}, {"name", name}, {"mimeType", mime_type}};
}

class WorkspaceSourceTest : public ::testing::Test {
 protected:
  testing::ScopedTimeZone zone_{"Europe/Berlin"};
  FakeGws gws_;
  ManualClock clock_{test_now()};
  ProcessRunner& runner_ = system_process_runner();
};

// ---- Drive

TEST_F(WorkspaceSourceTest, DriveAsksForCreatedThenModifiedFiles) {
  gws_.answer("drive files list",
              files_reply({drive_file("d1", "Q2 plan", "application/vnd.google-apps.document"),
                           drive_file("p1", "Budget.final.xlsx", "application/octet-stream"),
                           json::object{{"id", "n1"}, {"mimeType", "text/plain"}},
                           json::object{{"name", "no id"}}}),
              json::object{{"orderBy", "createdTime desc"}});
  gws_.answer("drive files list",
              files_reply({drive_file("d1", "Q2 plan", "application/vnd.google-apps.document")}),
              json::object{{"orderBy", "modifiedTime desc"}});

  const std::vector<Observation> got = collect_recent_drive_activity(runner_, clock_);

  const auto calls = gws_.calls_of("drive files list");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "drive", "files", "list", "--params",
                          R"({"q": "createdTime > \"2026-04-05T08:00:00\"", )"
                          R"j("fields": "files(id,name,mimeType,createdTime,modifiedTime)", )j"
                          R"("pageSize": 10, "orderBy": "createdTime desc"})",
                          "--format", "json"}));
  EXPECT_EQ(testing::params_of(calls[1]),
            json::parse(R"j({"q": "modifiedTime > \"2026-04-06T06:00:00\" and \"me\" in owners",
                            "fields": "files(id,name,mimeType,modifiedTime)", "pageSize": 10,
                            "orderBy": "modifiedTime desc"})j"));

  struct Expected {
    const char* sender;
    const char* text;
    const char* id_key;
  };
  const Expected expected[] = {
      {"Google Doc", "Created: Q2 plan", "drive-d1-created"},
      {"XLSX", "Created: Budget.final.xlsx", "drive-p1-created"},
      {"File", "Created: Untitled", "drive-n1-created"},
      {"Google Doc", "Modified: Q2 plan", "drive-d1-modified"},
  };
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].source, "drive");
    EXPECT_EQ(got[i].sender, expected[i].sender);
    EXPECT_EQ(got[i].text, expected[i].text);
    EXPECT_EQ(got[i].timestamp, kCollectedAt);
    EXPECT_EQ(got[i].id_key, expected[i].id_key);
  }
}

TEST(DriveFileTypeTest, GoogleFormatsByTypeOthersByExtension) {
  struct Case {
    const char* mime_type;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"application/vnd.google-apps.document", "notes.txt", "Google Doc"},
      {"application/vnd.google-apps.spreadsheet", "x", "Google Sheet"},
      {"application/vnd.google-apps.presentation", "x", "Google Slides"},
      {"application/vnd.google-apps.form", "x", "Google Form"},
      {"application/vnd.google-apps.folder", "Projects", "File"},
      {"application/pdf", "scan.2026.pdf", "PDF"},
      {"image/png", "photo.Png", "PNG"},
      {"", "trailing.", "File"},
      {"", "", "File"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readable_file_type(c.mime_type, c.name), c.type) << c.mime_type << " " << c.name;
  }
}

TEST_F(WorkspaceSourceTest, OneFailingDriveQueryLeavesTheOther) {
  gws_.set_rules(json::array{
      json::object{{"words", "drive files list"},
                   {"params", {{"orderBy", "createdTime desc"}}},
                   {"exit", 1},
                   {"stderr", "Error 500: backendError"}},
      json::object{{"words", "drive files list"},
                   {"stdout", files_reply({drive_file(
                                  "s1", "Sheet", "application/vnd.google-apps.spreadsheet")})}}});
  LogCapture log;
  const std::vector<Observation> got = collect_recent_drive_activity(runner_, clock_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id_key, "drive-s1-modified");
  const auto lines = log.lines_of("halvora.observations.drive");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARNING gws drive list (created) failed: Error 500: backendError"),
            std::string::npos);
}

// ---- Tasks

TEST_F(WorkspaceSourceTest, TasksListsTheConfiguredListAndSkipsUntitledTasks) {
  std::string long_title;
  for (int i = 0; i < 600; ++i) long_title += "\xc3\xa9";  // "é", two bytes each
  json::array items{
      {{"kind", "tasks#task"},
       {"id", "t1"},
       {"title", "  Send deck to Ana "},
       {"status", "needsAction"},
       {"due", "2026-04-10T00:00:00.000Z"}},
      {{"id", "t2"}, {"title", "Renew passport"}},
      {{"id", "t3"}, {"title", "Call bank"}, {"due", "next friday"}},
      {{"id", "t4"}, {"title", "   "}},
      {{"id", "t5"}},
      {{"title", "no id"}},
      {{"id", "t6"}, {"title", long_title}},
  };
  gws_.answer("tasks tasks list", json::object{{"kind", "tasks#tasks"}, {"items", items}});

  const std::vector<Observation> got = collect_pending_tasks(runner_, clock_, "MDE2NjQ4");

  ASSERT_EQ(gws_.calls().size(), 1u);
  EXPECT_EQ(gws_.calls()[0],
            (std::vector<std::string>{"tasks", "tasks", "list", "--params",
                                      R"({"tasklist": "MDE2NjQ4", "showCompleted": false})",
                                      "--format", "json"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].source, "tasks");
  EXPECT_EQ(got[0].sender, "Google Tasks");
  EXPECT_EQ(got[0].text, "Task: Send deck to Ana (due 2026-04-10)");
  EXPECT_EQ(got[0].timestamp, kCollectedAt);
  EXPECT_EQ(got[0].id_key, "task-t1");
  EXPECT_EQ(got[1].text, "Task: Renew passport");
  EXPECT_EQ(got[2].text, "Task: Call bank (due next friday)");
  EXPECT_EQ(got[3].text, "Task: " + long_title.substr(0, 2 * 494));
}

TEST(TaskDueTest, DueDayIsTheWrittenDateInEveryZone) {
  // Midnight UTC would be the previous evening in Los Angeles.
  testing::ScopedTimeZone zone("America/Los_Angeles");
  FakeGws gws;
  gws.answer("tasks tasks list",
             json::parse(R"({"items": [{"id": "a", "title": "A", "due": "2026-04-10T00:00:00.000Z"},
                                        {"id": "b", "title": "B", "due": "2026-04-11"}]})"));
  ManualClock clock(test_now());
  const std::vector<Observation> got =
      collect_pending_tasks(system_process_runner(), clock, "@default");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "Task: A (due 2026-04-10)");
  EXPECT_EQ(got[1].text, "Task: B (due 2026-04-11)");
  EXPECT_EQ(testing::params_of(gws.calls().at(0)).at("tasklist"), "@default");
}

// ---- Meet transcripts

constexpr const char* kTranscriptDoc = R"({
  "documentId": "doc1", "title": "Roadmap sync (2026-04-06 09:00 GMT+2) - Transcript",
  "body": {"content": [
    {"endIndex": 1, "sectionBreak": {"sectionStyle": {}}},
    {"paragraph": {"elements": [{"textRun": {"content": "Attendees\n"}}]}},
    {"paragraph": {"elements": [
      {"textRun": {"content": "Ana: Shall we start?"}},
      {"inlineObjectElement": {"inlineObjectId": "kix.1"}},
      {"textRun": {"content": " Bob: Yes.\n"}}]}},
    {"table": {"tableRows": [{"tableCells": [{"content": [
      {"paragraph": {"elements": [{"textRun": {"content": "cell text"}}]}}]}]}]}},
    {"paragraph": {"elements": [{"textRun": {"content": "\n"}}]}}
  ]}
})";

json::object transcript_file(const char* id, const char* name, const char* created,
                             const char* modified = "2026-04-06T07:58:00.000Z") {
  json::object file{{"id", id}, {"modifiedTime", modified}};
  if (name != nullptr) file["name"] = name;
  if (created != nullptr) file["createdTime"] = created;
  return file;
}

TEST_F(WorkspaceSourceTest, RecentTranscriptsListThenReadEachDocument) {
  gws_.answer(
      "drive files list",
      files_reply({transcript_file("doc1", "Roadmap sync (2026-04-06 09:00 GMT+2) - Transcript",
                                   "2026-04-06T07:50:00.000Z")}));
  gws_.answer("docs documents get", json::parse(kTranscriptDoc));

  const std::vector<Observation> got = collect_recent_transcripts(runner_, clock_);

  const auto calls = gws_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{
                "drive", "files", "list", "--params",
                R"({"q": "name contains 'Transcript' and )"
                R"(mimeType='application/vnd.google-apps.document' and trashed=false and )"
                R"(modifiedTime > '2026-04-06T07:45:00'", "pageSize": 10, )"
                R"j("fields": "files(id,name,modifiedTime,createdTime)", )j"
                R"("orderBy": "modifiedTime desc"})",
                "--format", "json"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"docs", "documents", "get", "--params",
                                                R"({"documentId": "doc1"})", "--format", "json"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "meet_transcript");
  EXPECT_EQ(got[0].sender, "Meeting: Roadmap sync (2026-04-06 09:00 GMT+2)");
  EXPECT_EQ(got[0].text,
            "Meeting transcript: Roadmap sync (2026-04-06 09:00 GMT+2)\n\n"
            "Attendees\nAna: Shall we start? Bob: Yes.");
  EXPECT_EQ(got[0].timestamp, "2026-04-06T09:50:00");
  EXPECT_EQ(got[0].id_key, "meet-transcript-doc1");
}

TEST_F(WorkspaceSourceTest, TranscriptsWithoutTextOrTimeGiveNothing) {
  std::string long_text;
  for (int i = 0; i < 4100; ++i) long_text += "\xc3\xa9";
  gws_.answer(
      "drive files list",
      files_reply({transcript_file("blank", "Blank - Transcript", "2026-04-06T07:50:00Z"),
                   transcript_file("bad-time", "Bad - Transcript", "yesterday"),
                   transcript_file("modified-only", nullptr, nullptr),
                   transcript_file("long", "Weekly - Transcript - Copy", "2026-04-06T07:40:00Z")}));
  gws_.answer("docs documents get",
              json::parse(R"({"body": {"content": [{"paragraph": {"elements": [
                               {"textRun": {"content": " \n\t"}}]}}]}})"),
              json::object{{"documentId", "blank"}});
  gws_.answer(
      "docs documents get",
      json::parse(R"({"body": {"content": [{"paragraph": {"elements": [{"textRun": {"content": ")" +
                  long_text + R"("}}]}}]}})"),
      json::object{{"documentId", "long"}});
  gws_.answer("docs documents get",
              json::parse(R"({"body": {"content": [{"paragraph": {"elements": [
                               {"textRun": {"content": "hello"}}]}}]}})"),
              json::object{{"documentId", "modified-only"}});

  const std::vector<Observation> got = collect_recent_transcripts(runner_, clock_);

  // The document whose time does not parse is not even read.
  EXPECT_EQ(gws_.calls_of("docs documents get").size(), 3u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id_key, "meet-transcript-modified-only");
  EXPECT_EQ(got[0].sender, "Meeting: (untitled)");
  EXPECT_EQ(got[0].timestamp, "2026-04-06T09:58:00");
  EXPECT_EQ(got[1].sender, "Meeting: Weekly");
  EXPECT_EQ(got[1].text, "Meeting transcript: Weekly\n\n" + long_text.substr(0, 2 * 4000));
}

TEST(TranscriptTitleTest, TitleEndsBeforeTheTranscriptSuffix) {
  struct Case {
    const char* name;
    const char* title;
  };
  const Case cases[] = {
      {"Design review (2026-04-06 10:00 GMT+2) - Transcript",
       "Design review (2026-04-06 10:00 GMT+2)"},
      {"  Standup - Transcript - Transcript", "Standup"},
      {"Transcript of the offsite", "Transcript of the offsite"},
      {"Notes -Transcript", "Notes -Transcript"},
  };
  for (const Case& c : cases) EXPECT_EQ(transcript_title(c.name), c.title) << c.name;
}

TEST(TranscriptTextTest, OnlyTextRunsOfTopLevelParagraphsCount) {
  struct Case {
    const char* name;
    const char* document;
    const char* text;
  };
  const Case cases[] = {
      {"real_shape", kTranscriptDoc, "Attendees\nAna: Shall we start? Bob: Yes."},
      {"no_body", R"({"documentId": "x"})", ""},
      {"body_a_string", R"({"body": "text"})", ""},
      {"content_an_object", R"({"body": {"content": {"paragraph": {}}}})", ""},
      {"null_and_odd_elements",
       R"({"body": {"content": [null, 3, {"paragraph": null}, {"paragraph": {"elements": "x"}},
           {"paragraph": {"elements": [null, {"textRun": {"content": 5}}, {"textRun": {"content": "ok"}}]}}]}})",
       "ok"},
      {"not_an_object", R"(["a"])", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(document_text(json::parse(c.document)), c.text) << c.name;
  }
}

TEST_F(WorkspaceSourceTest, TheSourceDoesNotReadATranscriptItAlreadyReported) {
  gws_.answer("drive files list",
              files_reply({transcript_file("empty", "Later - Transcript", "2026-04-06T07:55:00Z"),
                           transcript_file("doc1", "Sync - Transcript", "2026-04-06T07:50:00Z")}));
  gws_.answer("docs documents get", json::parse(kTranscriptDoc),
              json::object{{"documentId", "doc1"}});
  gws_.answer("docs documents get", json::parse(R"({"body": {"content": []}})"),
              json::object{{"documentId", "empty"}});
  MeetTranscriptsSource source(runner_, clock_);

  ASSERT_EQ(source.collect().size(), 1u);
  EXPECT_TRUE(source.collect().empty());

  // The still-empty document is read on both calls, the reported one once.
  const auto reads = gws_.calls_of("docs documents get");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(testing::params_of(reads[0]).at("documentId"), "empty");
  EXPECT_EQ(testing::params_of(reads[1]).at("documentId"), "doc1");
  EXPECT_EQ(testing::params_of(reads[2]).at("documentId"), "empty");
}

TEST_F(WorkspaceSourceTest, TranscriptBackfillReadsTheLastDaysOldestFirst) {
  gws_.answer("drive files list",
              files_reply({transcript_file("new", "New - Transcript", "2026-04-05T12:00:00Z"),
                           transcript_file("old", "Old - Transcript", "2026-03-10T12:00:00Z")}));
  gws_.answer("docs documents get", json::parse(kTranscriptDoc));
  LogCapture log;

  const std::vector<Observation> got = fetch_meet_transcripts_backfill(runner_, clock_, 30);

  const json::object params = testing::params_of(gws_.calls_of("drive files list").at(0));
  EXPECT_EQ(params.at("pageSize"), 200);
  EXPECT_NE(params.at("q").as_string().find("modifiedTime > '2026-03-07T08:00:00'"),
            json::string::npos);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id_key, "meet-transcript-old");
  EXPECT_EQ(got[1].id_key, "meet-transcript-new");
  const auto lines = log.lines_of("halvora.observations.meet_transcripts");
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_NE(
      lines[0].find("INFO Meet transcript backfill: found 2 transcript docs, reading content"),
      std::string::npos);
  EXPECT_NE(lines[1].find("INFO Meet transcript backfill: returning 2 transcripts"),
            std::string::npos);
}

TEST_F(WorkspaceSourceTest, TranscriptBackfillSaysWhenItFindsNothing) {
  gws_.answer("drive files list", files_reply({}));
  LogCapture log;
  EXPECT_TRUE(fetch_meet_transcripts_backfill(runner_, clock_, 7).empty());
  const auto lines = log.lines_of("halvora.observations.meet_transcripts");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO Meet transcript backfill: no transcript docs found in last 7 days"),
            std::string::npos);
}

// ---- Failures and wrong shapes, all three sources

TEST(WorkspaceFailureTest, EachCallFailsWithItsOwnWarningAndNothingCollected) {
  testing::ScopedTimeZone zone("UTC");
  ManualClock clock(test_now());
  const std::string list_command =
      R"(gws drive files list --params {"q": "name contains 'Transcript' and )"
      R"(mimeType='application/vnd.google-apps.document' and trashed=false and )"
      R"(modifiedTime > '2026-04-06T07:45:00'", "pageSize": 10, )"
      R"j("fields": "files(id,name,modifiedTime,createdTime)", "orderBy": "modifiedTime desc"} )j"
      R"(--format json)";
  struct Case {
    const char* name;
    ProcessResult result;
    std::vector<std::string> drive;  // the two Drive warnings
    std::string tasks;
    std::string transcripts;
  };
  const Case cases[] = {
      {"exit_status",
       testing::exited(2, "", "Error 401: invalid_grant"),
       {"gws drive list (created) failed: Error 401: invalid_grant",
        "gws drive list (modified) failed: Error 401: invalid_grant"},
       "gws tasks list failed: Error 401: invalid_grant",
       "gws command failed: " + list_command + " \u2014 Error 401: invalid_grant"},
      {"timeout",
       outcome(ProcessOutcome::kTimedOut),
       {"gws drive list (created) timed out", "gws drive list (modified) timed out"},
       "gws tasks list timed out",
       "gws command timed out: " + list_command},
      {"not_json",
       testing::exited(0, "<html>sign in</html>"),
       {"gws drive list (created) returned invalid JSON",
        "gws drive list (modified) returned invalid JSON"},
       "gws tasks list returned invalid JSON",
       "gws returned invalid JSON: " + list_command},
      {"missing",
       outcome(ProcessOutcome::kNotFound),
       {"gws CLI not found on PATH", "gws CLI not found on PATH"},
       "gws CLI not found on PATH",
       "gws CLI not found on PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner(c.result);
    LogCapture log;
    EXPECT_TRUE(collect_recent_drive_activity(runner, clock).empty());
    EXPECT_TRUE(collect_pending_tasks(runner, clock, "@default").empty());
    EXPECT_TRUE(collect_recent_transcripts(runner, clock).empty());
    ASSERT_EQ(runner.requests.size(), 4u);
    EXPECT_EQ(runner.requests[0].timeout, std::chrono::seconds(15));
    EXPECT_EQ(runner.requests[2].timeout, std::chrono::seconds(15));
    EXPECT_EQ(runner.requests[3].timeout, std::chrono::seconds(30));

    const auto drive = log.lines_of("halvora.observations.drive");
    ASSERT_EQ(drive.size(), 2u) << log.text();
    EXPECT_NE(drive[0].find("WARNING " + c.drive[0]), std::string::npos) << drive[0];
    EXPECT_NE(drive[1].find("WARNING " + c.drive[1]), std::string::npos) << drive[1];
    const auto tasks = log.lines_of("halvora.observations.tasks");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_NE(tasks[0].find("WARNING " + c.tasks), std::string::npos) << tasks[0];
    const auto transcripts = log.lines_of("halvora.observations.meet_transcripts");
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_NE(transcripts[0].find("WARNING " + c.transcripts), std::string::npos) << transcripts[0];
  }
}

TEST(WorkspaceFailureTest, TheMonitorsSourcesRepeatAFailureOnlyOnceAnInterval) {
  // The transcript listing's warning carries its time bound, which moves
  // at every call; it is the same failure all the same.
  ManualClock clock(test_now());
  RepeatFilter repeats(clock);
  ScriptedRunner runner(testing::exited(1, "", "Error 401: invalid_grant"));
  DriveSource drive(runner, clock, &repeats);
  TasksSource tasks(runner, clock, "@default", &repeats);
  MeetTranscriptsSource transcripts(runner, clock, &repeats);
  LogCapture log;
  for (int round = 0; round < 3; ++round) {
    drive.collect();
    tasks.collect();
    transcripts.collect();
    clock.advance(std::chrono::seconds(15));
  }
  EXPECT_EQ(2u, log.lines_of("halvora.observations.drive").size()) << log.text();
  EXPECT_EQ(1u, log.lines_of("halvora.observations.tasks").size()) << log.text();
  EXPECT_EQ(1u, log.lines_of("halvora.observations.meet_transcripts").size()) << log.text();
}

// Drive and Tasks contain an unexpected error themselves; the transcript
// collector leaves it to the Observer, whose guard names the source.
TEST(WorkspaceFailureTest, UnexpectedErrorsAreContainedWhereTheSourceSays) {
  class ThrowingRunner final : public ProcessRunner {
   public:
    ProcessResult run(const ProcessRequest&) override { throw std::runtime_error("boom"); }
  } runner;
  ManualClock clock(test_now());
  LogCapture log;
  EXPECT_TRUE(collect_recent_drive_activity(runner, clock).empty());
  EXPECT_TRUE(collect_pending_tasks(runner, clock, "@default").empty());
  EXPECT_THROW(collect_recent_transcripts(runner, clock), std::runtime_error);
  const auto drive = log.lines_of("halvora.observations.drive");
  ASSERT_EQ(drive.size(), 2u);
  EXPECT_NE(drive[0].find("Drive collector error (created): boom"), std::string::npos);
  EXPECT_NE(drive[1].find("Drive collector error (modified): boom"), std::string::npos);
  EXPECT_NE(log.text().find("Tasks collector error: boom"), std::string::npos);
}

TEST_F(WorkspaceSourceTest, WrongShapesGiveWhatCanBeBuiltAndOneWarning) {
  struct Case {
    const char* name;
    const char* words;
    const char* reply;
    std::size_t observed;
    const char* logger;
    const char* warning;
  };
  const Case cases[] = {
      {"tasks_items_a_string", "tasks tasks list", R"({"items": "t1"})", 0,
       "halvora.observations.tasks", "gws tasks list returned 'items' that is not a list"},
      {"tasks_null_items", "tasks tasks list", R"({"items": [null, {"id": "t", "title": "T"}]})", 1,
       "halvora.observations.tasks", "returned 1 entries in 'items' that are not objects"},
      {"task_number_title", "tasks tasks list", R"({"items": [{"id": "t", "title": 7, "due": 3}]})",
       0, "halvora.observations.tasks", "Task 't': left out malformed title, due"},
      {"tasks_reply_a_number", "tasks tasks list", "42", 0, "halvora.observations.tasks",
       "gws tasks list returned a reply that is not an object"},
      {"drive_number_name", "drive files list",
       R"({"files": [{"id": "f", "name": 12, "mimeType": null}]})", 2, "halvora.observations.drive",
       "Drive file 'f': left out malformed name"},
      {"transcript_files_null", "drive files list", R"({"files": null})", 0,
       "halvora.observations.meet_transcripts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gws_.set_rules(json::array{json::object{{"words", c.words}, {"stdout_text", c.reply}}});
    LogCapture log;
    std::size_t observed = 0;
    if (std::string_view(c.words) == "tasks tasks list") {
      observed = collect_pending_tasks(runner_, clock_, "@default").size();
    } else if (std::string_view(c.logger) == "halvora.observations.drive") {
      observed = collect_recent_drive_activity(runner_, clock_).size();
    } else {
      observed = collect_recent_transcripts(runner_, clock_).size();
    }
    EXPECT_EQ(observed, c.observed);
    const auto lines = log.lines_of(c.logger);
    if (*c.warning == '\0') {
      EXPECT_TRUE(lines.empty()) << log.text();
      continue;
    }
    ASSERT_FALSE(lines.empty()) << log.text();
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
  }
}

// A meeting long over, so both the upcoming and the past collector report it.
json::object events_reply_for_e2e() {
  return json::object{
      {"items", json::array{json::object{
                    {"id", "e2e"},
                    {"summary", "Retro"},
                    {"start", {{"dateTime", "2020-01-06T09:00:00Z"}}},
                    {"end", {{"dateTime", "2020-01-06T09:30:00Z"}}},
                    {"attendees", json::array{json::object{{"email", "dan@example.com"}}}}}}}};
}

// ---- The real monitor

// `halvora monitor` with the fake gws: the five sources are registered, run
// on every fifth cycle, and each meeting, file, task and transcript reaches
// the observation log once however often it is seen.
TEST(WorkspaceSourcesEndToEnd, MonitorLogsEachWorkspaceObservationOnce) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  FakeGws gws({"git"});
  gws.answer("calendar events list", events_reply_for_e2e());
  gws.answer("drive files list",
             files_reply({drive_file("d1", "Plan", "application/vnd.google-apps.document")}));
  // In front of the rule above: the transcript listing asks for these fields.
  gws.answer("drive files list",
             files_reply({transcript_file("doc1", "Sync - Transcript", "2026-04-06T07:50:00Z")}),
             json::object{{"fields", "files(id,name,modifiedTime,createdTime)"}});
  gws.answer("tasks tasks list", json::parse(R"({"items": [{"id": "t1", "title": "Pay rent"}]})"));
  gws.answer("docs documents get", json::parse(kTranscriptDoc));
  const fs::path state = tmp / "state";
  fs::create_directories(tmp / "home");
  fs::create_directories(state);
  testing::write_text(state / "config.yaml",
                      "screenshot_enabled: false\nobserve_interval: 0.1\n"
                      "first_integration_delay: 600\n");
  testing::ScopedEnv home("HOME", (tmp / "home").string());
  testing::ScopedEnv halvora_home("HALVORA_HOME", state.string());
  testing::ScopedEnv wiki("HALVORA_WIKI", (tmp / "wiki").string());
  testing::ScopedEnv key("GEMINI_API_KEY", "AIza-workspace-e2e-key");
  testing::ScopedEnv base("HALVORA_GEMINI_BASE_URL", "http://127.0.0.1:9");

  std::string error;
  std::unique_ptr<ChildProcess> monitor =
      ChildProcess::start({HALVORA_BINARY, "monitor"}, tmp / "monitor.out", &error,
                          {{"GEMINI_API_KEY", "AIza-workspace-e2e-key"}});
  ASSERT_TRUE(monitor) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gws.calls_of("tasks tasks list").size() < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(::kill(monitor->pid(), SIGTERM), 0);
  ASSERT_TRUE(monitor->wait_for(std::chrono::seconds(20)).has_value());
  ASSERT_GE(gws.calls_of("tasks tasks list").size(), 3u) << testing::read_text(tmp / "monitor.out");

  std::vector<std::string> keys;
  std::istringstream log(testing::read_text(state / "observations.jsonl"));
  for (std::string line; std::getline(log, line);) {
    const std::string source(json::parse(line).at("source").as_string());
    if (source == "calendar" || source == "drive" || source == "tasks" ||
        source == "meet_transcript") {
      keys.emplace_back(json::parse(line).at("id_key").as_string());
    }
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"calendar-e2e", "calendar-past-e2e", "drive-d1-created",
                                      "drive-d1-modified", "meet-transcript-doc1", "task-t1"}));
  // The transcript was read once, though listed on every workspace cycle.
  EXPECT_EQ(gws.calls_of("docs documents get").size(), 1u);
}

}  // namespace
}  // namespace halvora
