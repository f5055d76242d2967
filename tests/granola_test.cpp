#include "halvora/observations/sources/granola.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "halvora/base/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::write_text;

LocalTime local(const char* text) { return parse_iso(text)->wall; }

Observation calendar(std::string timestamp, std::string text, std::string id) {
  return {"calendar", "Meeting with Ann", std::move(text), std::move(timestamp),
          "calendar-past-" + std::move(id), {}};
}

std::string texts_and_keys(const std::vector<Observation>& observations) {
  std::string out;
  for (const auto& o : observations) out += o.id_key + " @ " + o.timestamp + "\n" + o.text + "\n--\n";
  return out;
}

// Berlin is at +01:00 in March 2026: "Z" times read an hour later.
class GranolaTest : public ::testing::Test {
 protected:
  fs::path cache() const { return granola::cache_path(home_.path()); }

  // documents and transcripts as JSON texts of objects, in cache order.
  void write_cache(const std::string& documents, const std::string& transcripts = "{}") {
    write_text(cache(), R"({"cache": {"state": {"documents": )" + documents +
                            R"(, "transcripts": )" + transcripts + ", \"events\": []}}}");
  }

  std::vector<Observation> enrich(std::vector<Observation> observations, int days = 30) {
    return enrich_calendar_observations(std::move(observations), home_.path(), kNow, days);
  }

  const LocalTime kNow = local("2026-03-10T12:00:00");
  TempDir home_;
  testing::ScopedTimeZone zone_{"Europe/Berlin"};
};

TEST_F(GranolaTest, JoinsNotesOntoTheMeetingOfTheSameDaySharingAddresses) {
  write_cache(R"({
    "d1": {"id": "d1", "title": "Roadmap", "created_at": "2026-03-09T09:05:00Z",
           "overview": "  Plan agreed. ", "summary": "Ship in May",
           "notes_markdown": "- item one\n- item two", "notes_plain": "ignored",
           "people": {"creator": {"email": "me@x.com"}},
           "google_calendar_event": {"attendees": [{"email": "me@x.com"},
               {"email": "ann@x.com", "displayName": "Ann"}, {"email": "Bob@x.com"}]}},
    "d2": {"id": "d2", "title": "Coffee", "created_at": "2026-03-09T09:30:00Z",
           "overview": "Chat", "google_calendar_event": {"attendees": [{"email": "zed@y.com"}]}}
  })",
              R"({"d1": [{"text": "Hello all", "start_timestamp": "2026-03-09T09:05:10.123Z",
                          "source": "microphone"},
                         {"text": "   ", "start_timestamp": "2026-03-09T09:06:00Z"},
                         {"text": "Bye", "start_timestamp": "2026-03-09T09:50:00Z", "source": "system"}]})");
  const LogCapture log;

  const auto result = enrich({
      calendar("2026-03-09T10:00:00",
               "Meeting happened: Roadmap (60 min)\nAttendees: Ann (ANN@x.com), bob@x.com", "c1"),
      calendar("2026-03-09T15:00:00", "Meeting happened: Other\nAttendees: carl@z.com", "c2"),
      calendar("2026-03-08T10:00:00", "Meeting happened: Roadmap\nAttendees: ann@x.com, bob@x.com",
               "c3"),
  });

  EXPECT_EQ(texts_and_keys(result),
            "calendar-past-c1 @ 2026-03-09T10:00:00\n"
            "Meeting happened: Roadmap (60 min)\nAttendees: Ann (ANN@x.com), bob@x.com\n\n"
            "AI Overview: Plan agreed.\n\nAI Summary: Ship in May\n\n"
            "Meeting Notes:\n- item one\n- item two\n\n"
            "Transcript excerpt:\n  [2026-03-09T09:05:10]: Hello all\n  [2026-03-09T09:50:00]: Bye\n--\n"
            "calendar-past-c2 @ 2026-03-09T15:00:00\n"
            "Meeting happened: Other\nAttendees: carl@z.com\n--\n"
            "calendar-past-c3 @ 2026-03-08T10:00:00\n"
            "Meeting happened: Roadmap\nAttendees: ann@x.com, bob@x.com\n--\n"
            "granola-d2 @ 2026-03-09T10:30:00\n"
            "Meeting: Coffee (with zed@y.com)\nOverview: Chat\n--\n");
  EXPECT_EQ(result.back().source, "granola");
  EXPECT_EQ(result.back().sender, "Meeting with zed@y.com");
  EXPECT_NE(log.text().find("INFO Granola enrichment: matched 1 calendar events, 1 unmatched "
                            "Granola docs emitted standalone"),
            std::string::npos)
      << log.text();
}

TEST_F(GranolaTest, MostSharedAddressesWinAndTiesGoToTheFirstInTheCache) {
  struct Case {
    const char* name;
    std::string documents;
    std::string appended;
  };
  const std::string day = R"("created_at": "2026-03-09T08:00:00Z", "google_calendar_event": )";
  const Case cases[] = {
      {"tie", R"({"e1": {"id": "e1", "overview": "first", )" + day +
                  R"({"attendees": [{"email": "ann@x.com"}]}},
                   "e2": {"id": "e2", "overview": "second", )" + day +
                  R"({"attendees": [{"email": "bob@x.com"}]}}})",
       "AI Overview: first"},
      {"more shared later", R"({"e1": {"id": "e1", "overview": "first", )" + day +
                                R"({"attendees": [{"email": "ann@x.com"}]}},
                   "e2": {"id": "e2", "overview": "second", )" + day +
                                R"({"attendees": [{"email": "ann@x.com"}, {"email": "bob@x.com"}]}}})",
       "AI Overview: second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_cache(c.documents);
    const auto result =
        enrich({calendar("2026-03-09T09:00:00", "Attendees: ann@x.com, bob@x.com", "c")});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].text, "Attendees: ann@x.com, bob@x.com\n\n" + c.appended);
    // The other document was not matched and stands alone.
    EXPECT_EQ(result[1].source, "granola");
  }
}

TEST_F(GranolaTest, DeletedAndOlderDocumentsAreNeitherJoinedNorEmitted) {
  write_cache(R"({
    "deleted": {"id": "deleted", "overview": "x", "deleted_at": "2026-03-09T12:00:00Z",
                "created_at": "2026-03-09T08:00:00Z",
                "google_calendar_event": {"attendees": [{"email": "ann@x.com"}]}},
    "old": {"id": "old", "overview": "x", "created_at": "2026-02-07T11:00:00"},
    "recent": {"id": "recent", "overview": "x", "created_at": "2026-02-08T13:00:00"},
    "no time": {"id": "no time", "overview": "x", "created_at": "yesterday"},
    "nothing": {"id": "nothing", "created_at": "2026-03-09T08:00:00Z"}
  })");
  const auto result = enrich({calendar("2026-03-09T09:00:00", "Attendees: ann@x.com", "c")});
  EXPECT_EQ(texts_and_keys(result),
            "calendar-past-c @ 2026-03-09T09:00:00\nAttendees: ann@x.com\n--\n"
            "granola-recent @ 2026-02-08T13:00:00\nMeeting: (untitled meeting)\nOverview: x\n--\n");

  // Any number of days a command line accepts reaches back past them all.
  const auto all_days = enrich({}, std::numeric_limits<int>::max());
  ASSERT_EQ(all_days.size(), 2u) << texts_and_keys(all_days);
  EXPECT_EQ(all_days[0].id_key, "granola-old");
}

TEST_F(GranolaTest, AttendeesOnlyDocumentStandsAloneSayingNothingWasRecorded) {
  write_cache(R"({"a1": {"id": "a1", "title": "Sync", "created_at": "2026-03-05T13:00:00Z",
    "updated_at": "2026-03-05T13:45:30Z", "people": {"creator": {"email": "me@x.com"}},
    "google_calendar_event": {"start": {"dateTime": "2026-03-05T14:00:00+01:00"},
      "attendees": [{"email": "ME@x.com", "displayName": "Me"}, {"email": "a@x.com", "displayName": "Ann"},
                    {"email": "bob@x.com"}, {"email": "c@x.com", "displayName": "Cy"},
                    {"email": "d@x.com", "displayName": "Di"}]}},
    "later": {"id": "later", "overview": "y", "created_at": "2026-03-06T08:00:00"},
    "earlier": {"id": "earlier", "overview": "z", "created_at": "2026-03-04T08:00:00"}})");

  const auto result = enrich({});

  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].id_key, "granola-earlier");
  EXPECT_EQ(result[2].id_key, "granola-later");
  const Observation& sync = result[1];
  EXPECT_EQ(sync.sender, "Meeting with Ann, bob@x.com, Cy");
  EXPECT_EQ(sync.timestamp, "2026-03-05T14:00:00");
  EXPECT_EQ(sync.text,
            "Meeting: Sync (with Ann, bob@x.com, Cy, Di)\nScheduled: 2026-03-05T14:00:00\n"
            "Duration: ~45 minutes\n(No notes or transcript recorded for this meeting.)");
}

boost::json::object doc(const std::string& json) { return boost::json::parse(json).as_object(); }

TEST_F(GranolaTest, StandaloneDigestKeepsTheTranscriptWithinWhatIsLeft) {
  // 3,000 characters of notes leave 4000 - 10 - 3007 - 50 = 933 for the
  // excerpt, nine lines of exactly 100.
  const std::string notes(3100, 'n');
  const auto document = doc(R"({"id": "t", "title": "T", "created_at": "2026-03-09T10:00:00",
                                "notes_plain": ")" + notes + "\"}");
  boost::json::array transcript;
  for (int i = 0; i < 12; ++i) {
    transcript.push_back(boost::json::object{{"text", std::string(69, static_cast<char>('a' + i))},
                                             {"start_timestamp", "2026-03-09T10:00:00.5Z"},
                                             {"source", "mic"}});
  }
  const auto built = granola::build_observation(document, &transcript);
  ASSERT_TRUE(built);
  const std::string expected_head = "Meeting: T\nNotes:\n" + std::string(3000, 'n') +
                                    "\nTranscript excerpt:\n  [2026-03-09T10:00:00] (mic): " +
                                    std::string(69, 'a') + "\n";
  EXPECT_EQ(built->text.substr(0, expected_head.size()), expected_head);
  EXPECT_EQ(std::count(built->text.begin(), built->text.end(), '\n'), 3 + 9);
  EXPECT_EQ(built->text.substr(built->text.size() - 69), std::string(69, 'a' + 8));

  // Overview, summary and notes together leave no budget at all.
  const auto full = doc(R"({"id": "f", "created_at": "2026-03-09T10:00:00", "overview": ")" +
                        std::string(600, 'o') + R"(", "summary": ")" + std::string(600, 's') +
                        R"(", "notes_markdown": ")" + notes + "\"}");
  const auto crowded = granola::build_observation(full, &transcript);
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->text.find("Transcript"), std::string::npos);
  EXPECT_NE(crowded->text.find("Overview: " + std::string(500, 'o') + "\nSummary: "),
            std::string::npos);
}

TEST_F(GranolaTest, BuildObservationNamesAndRefusals) {
  struct Case {
    const char* name;
    std::string document;
    std::string id_key;  // empty: no observation
    std::string sender;
  };
  const Case cases[] = {
      {"no creation time", R"({"id": "x", "overview": "o"})", "", ""},
      {"nothing to tell", R"({"id": "x", "title": "T", "created_at": "2026-03-09T10:00:00"})", "",
       ""},
      {"no id", R"({"title": "Standup", "summary": "s", "created_at": "2026-03-09T10:00:00"})",
       "granola-Standup", "Meeting: Standup"},
      {"long title",
       R"({"id": "l", "title": ")" + std::string(120, 'T') +
           R"(", "summary": "s", "created_at": "2026-03-09T10:00:00"})",
       "granola-l", "Meeting: " + std::string(91, 'T')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = granola::build_observation(doc(c.document), nullptr);
    if (c.id_key.empty()) {
      EXPECT_FALSE(built);
      continue;
    }
    ASSERT_TRUE(built);
    EXPECT_EQ(built->id_key, c.id_key);
    EXPECT_EQ(built->sender, c.sender);
  }
}

TEST_F(GranolaTest, JoinedTranscriptStopsAtItsBudget) {
  // Each line is "  [<19>]: " and 75 characters: exactly 100, so 15 fit.
  std::string entries = "[";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) entries += ", ";
    entries += R"({"text": ")" + std::string(75, static_cast<char>('a' + i)) +
               R"(", "start_timestamp": "2026-03-09T09:00:00"})";
  }
  write_cache(R"({"d": {"id": "d", "created_at": "2026-03-09T08:00:00",
                  "google_calendar_event": {"attendees": [{"email": "ann@x.com"}]}}})",
              R"({"d": )" + entries + "]}");
  const auto result = enrich({calendar("2026-03-09T09:00:00", "ann@x.com", "c")});
  ASSERT_EQ(result.size(), 1u);
  const std::string& text = result[0].text;
  EXPECT_EQ(text.substr(0, 31), "ann@x.com\n\nTranscript excerpt:\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 14);
  EXPECT_EQ(text.substr(text.size() - 75), std::string(75, 'a' + 14));
}

TEST_F(GranolaTest, MissingOrUnreadableCacheLeavesTheMeetingsAlone) {
  const std::vector<Observation> meetings = {
      calendar("2026-03-09T09:00:00", "Attendees: ann@x.com", "c")};
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* warning;  // nullptr: no line at all
  };
  const Case cases[] = {
      {"no cache", nullptr, nullptr},
      {"not JSON", "{\"cache\": {", "WARNING Failed to read Granola cache: "},
      {"no documents", R"({"cache": {"state": {"documents": {}}}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cache());
    if (c.content != nullptr) write_text(cache(), c.content);
    const LogCapture log;
    EXPECT_EQ(texts_and_keys(enrich(meetings)), texts_and_keys(meetings));
    if (c.warning == nullptr) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    }
  }
}

TEST_F(GranolaTest, CacheOfAnotherShapeStopsTheCallerNamingTheFile) {
  for (const char* content : {"[]", R"({"cache": "{\"state\": {}}"})", R"({"cache": {}})",
                              R"({"cache": {"state": []}})",
                              R"({"cache": {"state": {"documents": []}}})"}) {
    SCOPED_TRACE(content);
    write_text(cache(), content);
    try {
      (void)enrich({});
      ADD_FAILURE() << "no exception";
    } catch (const GranolaCacheError& error) {
      EXPECT_NE(std::string(error.what()).find(cache().string()), std::string::npos);
    }
  }
}

TEST_F(GranolaTest, WrongShapesInsideDocumentsCountAsMissing) {
  write_cache(R"({
    "n": null, "x": 5, "s": "text",
    "d": {"id": 7, "title": 12, "created_at": "2026-03-09T10:00:00", "notes_markdown": ["a"],
          "overview": "ok", "deleted_at": null, "people": [],
          "google_calendar_event": {"attendees": "bob", "start": 5}},
    "t": {"id": "t", "title": "T", "created_at": 5, "updated_at": "2026-03-09T11:00:00"},
    "u": {"id": "u", "title": "U", "created_at": "2026-03-09T11:00:00", "updated_at": 3,
          "people": {"creator": {"email": "me@x.com"}},
          "google_calendar_event": {"attendees": [null, 3, {"email": 5, "displayName": "Eve"}],
                                    "start": {"dateTime": null, "date": "2026-03-09"}}}
  })",
              R"({"d": "nope", "u": [null, {"text": 5}, {"text": "hi", "start_timestamp": 9,
                   "source": null}]})");

  EXPECT_EQ(texts_and_keys(enrich({calendar("2026-03-09T09:00:00", "bob", "c")})),
            "calendar-past-c @ 2026-03-09T09:00:00\nbob\n--\n"
            "granola-(untitled meeting) @ 2026-03-09T10:00:00\n"
            "Meeting: (untitled meeting)\nOverview: ok\n--\n"
            "granola-u @ 2026-03-09T11:00:00\n"
            "Meeting: U (with Eve)\nScheduled: 2026-03-09\nTranscript excerpt:\n  [] (): hi\n--\n");
}

}  // namespace
}  // namespace halvora
