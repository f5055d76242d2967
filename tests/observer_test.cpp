#include "halvora/observations/observer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/core/repeat_filter.hpp"
#include "halvora/observations/observation_log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

Observation make_observation(std::string source, std::string sender, std::string id_key,
                             std::string timestamp = "2026-04-05T09:00:00") {
  return {std::move(source),    std::move(sender), "hello",
          std::move(timestamp), std::move(id_key), {}};
}

std::string log_line(const Observation& observation) {
  return dump_json(to_json(observation)) + "\n";
}

std::vector<std::string> keys_of(const std::vector<Observation>& observations) {
  std::vector<std::string> keys;
  for (const Observation& observation : observations) keys.push_back(observation.id_key);
  return keys;
}

// What the fakes were asked on the current cycle; a fake whose tag is in
// `failing` throws instead of answering.
struct CallLog {
  std::vector<std::string> calls;
  std::set<std::string> failing;

  void record(const std::string& tag) {
    calls.push_back(tag);
    if (failing.contains(tag)) throw std::runtime_error(tag + " is down");
  }
};

// Answers with what the test set up.
class FakeSource final : public ObservationSource {
 public:
  FakeSource(SourceId id, std::string tag, CallLog& log)
      : id_(id), tag_(std::move(tag)), log_(log) {}
  SourceId id() const override { return id_; }
  std::vector<Observation> collect() override {
    log_.record(tag_);
    return observations;
  }

  std::vector<Observation> observations;

 private:
  SourceId id_;
  std::string tag_;
  CallLog& log_;
};

class FakeProbe final : public ActiveAppProbe {
 public:
  explicit FakeProbe(CallLog& log) : log_(log) {}
  ActiveApp active_app() override {
    log_.record("app");
    return app;
  }

  ActiveApp app;

 private:
  CallLog& log_;
};

class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() {
    config_.user_home = dir_ / "user";
    set_home(dir_ / "home");
    // Every source the collector knows, in the order the monitor will
    // register them.
    const std::pair<SourceId, const char*> all[] = {
        {SourceId::kIMessage, "imessage"},
        {SourceId::kWhatsApp, "whatsapp"},
        {SourceId::kClipboard, "clipboard"},
        {SourceId::kBrowserHistory, "browser"},
        {SourceId::kEmail, "email"},
        {SourceId::kCalendarUpcoming, "upcoming"},
        {SourceId::kCalendarPast, "past"},
        {SourceId::kDrive, "drive"},
        {SourceId::kTasks, "tasks"},
        {SourceId::kMeetTranscripts, "meet"},
        {SourceId::kScreen, "screenshot"},
    };
    for (const auto& [id, tag] : all) {
      fakes_[tag] = std::make_unique<FakeSource>(id, tag, log_);
      table_.add(*fakes_[tag]);
    }
    table_.set_active_app_probe(probe_);
  }

  void set_home(const fs::path& home) {
    config_.HALVORA_HOME = home;
    config_.OBSERVATIONS_LOG = home / "observations.jsonl";
  }

  std::vector<Observation>& answers(const std::string& tag) { return fakes_.at(tag)->observations; }

  // One cycle; returns the calls made in it.
  std::vector<std::string> cycle(Observer& observer) {
    log_.calls.clear();
    last_ = observer.collect_all();
    return log_.calls;
  }

  TempDir dir_;
  Config config_;
  CallLog log_;
  std::map<std::string, std::unique_ptr<FakeSource>> fakes_;
  FakeProbe probe_{log_};
  SourceTable table_;
  ContactIndex contacts_{dir_ / "user"};
  std::vector<Observation> last_;
};

TEST(Cadence, DueOnItsCycleOrOnAContextChange) {
  const Cadence every = Cadence::every_cycle();
  const Cadence third = Cadence::every_nth_cycle(3);
  const Cadence screen = Cadence::on_context_change_or_every_nth_cycle(2);
  const struct {
    Cadence cadence;
    int cycles_since_run;
    bool context_changed;
    bool due;
  } table[] = {
      {every, 1, false, true},  {every, 1, true, true},   {third, 1, false, false},
      {third, 2, true, false},  {third, 3, false, true},  {third, 4, false, true},
      {screen, 1, false, false}, {screen, 1, true, true}, {screen, 2, false, true},
      {Cadence::every_nth_cycle(0), 1, false, true},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.due, is_due(row.cadence, row.cycles_since_run, row.context_changed))
        << static_cast<int>(row.cadence.kind) << "/" << row.cadence.period << " after "
        << row.cycles_since_run << (row.context_changed ? " with a change" : "");
  }
}

TEST_F(ObserverTest, RunsEachSourceOnItsCadence) {
  // With no application frontmost the screen never changes, so only the
  // every-2nd-cycle capture happens.
  const std::vector<std::string> every = {"app", "imessage", "whatsapp", "clipboard"};
  const std::vector<std::string> slow = {"email", "upcoming", "past", "drive", "tasks", "meet"};
  const struct {
    int cycle;
    bool browser;
    bool slow;
    bool screenshot;
  } table[] = {
      {1, false, false, false},  {2, false, false, true},   {3, true, false, false},
      {4, false, false, true},   {5, false, true, false},   {6, true, false, true},
      {7, false, false, false},  {8, false, false, true},   {9, true, false, false},
      {10, false, true, true},   {11, false, false, false}, {12, true, false, true},
      {13, false, false, false}, {14, false, false, true},  {15, true, true, false},
  };
  Observer observer(config_, table_, contacts_);
  for (const auto& row : table) {
    std::vector<std::string> expected = every;
    if (row.browser) expected.push_back("browser");
    if (row.slow) expected.insert(expected.end(), slow.begin(), slow.end());
    if (row.screenshot) expected.push_back("screenshot");
    EXPECT_EQ(expected, cycle(observer)) << "cycle " << row.cycle;
  }
}

TEST_F(ObserverTest, SourcesRunInRegistrationOrderAndAnEmptyTableCollectsNothing) {
  answers("clipboard") = {make_observation("clipboard", "clipboard", "clip-1")};
  answers("email") = {make_observation("email", "ana@example.com", "email-1")};
  SourceTable reordered;
  reordered.add(*fakes_.at("email"));
  reordered.add(*fakes_.at("clipboard"));
  reordered.add(*fakes_.at("imessage"));
  Observer observer(config_, reordered, contacts_);
  // The e-mail source keeps its own cadence whatever its place.
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ((std::vector<std::string>{"clipboard", "imessage"}), cycle(observer)) << i;
  }
  EXPECT_EQ((std::vector<std::string>{"email", "clipboard", "imessage"}), cycle(observer));
  EXPECT_EQ((std::vector<std::string>{"email-1"}), keys_of(last_));

  Observer idle(config_, SourceTable{}, contacts_);
  EXPECT_TRUE(cycle(idle).empty());
  EXPECT_TRUE(last_.empty());
}

TEST_F(ObserverTest, DisabledScreenshotsAreNeverTaken) {
  config_.SCREENSHOT_ENABLED = false;
  probe_.app = {"Safari", "Inbox"};
  Observer observer(config_, table_, contacts_);
  for (int i = 0; i < 4; ++i) {
    const std::vector<std::string> calls = cycle(observer);
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "screenshot"), calls.end());
  }
}

TEST_F(ObserverTest, FailingSourceCostsOnlyItself) {
  log_.failing = {"whatsapp", "upcoming", "app", "browser"};
  answers("imessage") = {make_observation("imessage", "You", "imsg-1")};
  answers("past") = {make_observation("calendar", "Meeting: Roof", "calendar-past-1")};
  answers("email") = {make_observation("email", "ana@example.com", "email-1")};
  LogCapture log;
  Observer observer(config_, table_, contacts_);
  for (int i = 0; i < 5; ++i) cycle(observer);

  std::set<std::string> keys;
  for (const std::string& key : keys_of(last_)) keys.insert(key);
  EXPECT_EQ((std::set<std::string>{"calendar-past-1", "email-1"}), keys);  // imsg-1 seen on cycle 1
  EXPECT_NE(log.text().find("WhatsApp collector error: whatsapp is down"), std::string::npos);
  EXPECT_NE(log.text().find("Calendar upcoming collector error: upcoming is down"),
            std::string::npos);
  EXPECT_NE(log.text().find("Active app probe error: app is down"), std::string::npos);
  EXPECT_NE(log.text().find("Browser history collector error: browser is down"),
            std::string::npos);
}

TEST_F(ObserverTest, ASourceFailingEveryCycleIsLoggedOnceAnIntervalUntilItWorks) {
  testing::ManualClock clock(Instant(std::chrono::seconds(1775361600)));
  RepeatFilter repeats(clock);
  table_.set_repeat_filter(repeats);
  Observer observer(config_, table_, contacts_);
  LogCapture log;
  const auto whatsapp_lines = [&] {
    std::vector<std::string> found;
    for (const std::string& line : log.lines_of("halvora.observations.observer")) {
      if (line.find("WhatsApp collector error") != std::string::npos) found.push_back(line);
    }
    return found;
  };

  log_.failing = {"whatsapp"};
  for (int i = 0; i < 100; ++i) {  // five minutes of cycles
    cycle(observer);
    clock.advance(std::chrono::seconds(3));
  }
  EXPECT_EQ(1u, whatsapp_lines().size()) << log.text();
  clock.advance(std::chrono::minutes(5));
  cycle(observer);
  ASSERT_EQ(2u, whatsapp_lines().size()) << log.text();
  EXPECT_NE(std::string::npos,
            whatsapp_lines()[1].find(" WARNING WhatsApp collector error: whatsapp is down "
                                     "(repeated 99 times in the last 10 min)"))
      << whatsapp_lines()[1];

  // Working again, then failing again: said at once.
  log_.failing.clear();
  cycle(observer);
  log_.failing = {"whatsapp"};
  cycle(observer);
  EXPECT_EQ(3u, whatsapp_lines().size()) << log.text();
}

TEST_F(ObserverTest, ScreenContextChangesTriggerCapturesAtOnce) {
  const struct {
    const char* app;
    const char* title;
    bool captured;
  } table[] = {
      {"Safari", "Inbox", true},                              // the first cycle is a change
      {"Safari", "Inbox", false}, {"Safari", "Inbox", true},  // unchanged: every 2nd cycle
      {"Safari", "Budget", true},                             // a new title
      {"Terminal", "zsh", false},  // ignored applications are no change...
      {"Terminal", "vim", true},   // ...but the 2nd-cycle capture goes on
      {"Terminal", "top", false}, {"Safari", "Budget", true},  // back from an ignored application
      {"Mail", "Budget", true},                                // a new application, same title
  };
  Observer observer(config_, table_, contacts_);
  int row_number = 0;
  for (const auto& row : table) {
    probe_.app = {row.app, row.title};
    const std::vector<std::string> calls = cycle(observer);
    const bool captured = std::find(calls.begin(), calls.end(), "screenshot") != calls.end();
    EXPECT_EQ(row.captured, captured) << "row " << row_number;
    ++row_number;
  }
}

TEST_F(ObserverTest, MessageSendersGetContactNames) {
  const fs::path db_path = dir_ / "user" / "Library" / "Application Support" / "AddressBook" /
                           "Sources" / "acct" / "AddressBook-v22.abcddb";
  fs::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db,
                         "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME TEXT,"
                         " ZLASTNAME TEXT);"
                         "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER,"
                         " ZFULLNUMBER TEXT);"
                         "INSERT INTO ZABCDRECORD VALUES (1, 'Ana', 'Costa');"
                         "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '+1 555 123 4567');",
                         nullptr, nullptr, nullptr));
  sqlite3_close(db);

  // An hour apart, so threading leaves each message on its own.
  answers("imessage") = {
      make_observation("imessage", "+15551234567", "imsg-1", "2026-04-05T09:00:00"),
      make_observation("imessage", "5551234567", "imsg-2", "2026-04-05T10:00:00"),
      make_observation("imessage", "You", "imsg-3", "2026-04-05T11:00:00"),
      make_observation("imessage", "+15550000000", "imsg-4", "2026-04-05T12:00:00"),
  };
  answers("whatsapp") = {
      make_observation("whatsapp", "15551234567@s.whatsapp.net", "wa-1", "2026-04-05T13:00:00")};
  answers("clipboard") = {
      make_observation("clipboard", "+15551234567", "clip-1", "2026-04-05T14:00:00")};
  Observer observer(config_, table_, contacts_);
  cycle(observer);

  std::map<std::string, std::string> senders;
  for (const Observation& observation : last_) senders[observation.id_key] = observation.sender;
  EXPECT_EQ((std::map<std::string, std::string>{{"imsg-1", "Ana Costa (+15551234567)"},
                                                {"imsg-2", "Ana Costa"},
                                                {"imsg-3", "You"},
                                                {"imsg-4", "+15550000000"},
                                                {"wa-1", "Ana Costa"},
                                                {"clip-1", "+15551234567"}}),
            senders);
}

TEST_F(ObserverTest, NearbyMessagesAreThreadedBeforeTheKeyCheck) {
  answers("imessage") = {
      make_observation("imessage", "Ben", "imsg-1", "2026-04-05T09:00:00"),
      make_observation("imessage", "You", "imsg-2", "2026-04-05T09:05:00"),
  };
  Observer observer(config_, table_, contacts_);
  cycle(observer);
  ASSERT_EQ(1U, last_.size());
  EXPECT_EQ(0u, last_[0].id_key.rfind("thread-imessage-Ben-0900-0905-2-", 0)) << last_[0].id_key;
}

TEST_F(ObserverTest, PersistsNewObservationsOnceAcrossRestarts) {
  Observation long_text = make_observation("clipboard", "clipboard", "clip-1");
  long_text.text = std::string(501, 'x');
  answers("clipboard") = {long_text};
  answers("imessage") = {make_observation("imessage", "You", "imsg-1")};
  {
    Observer observer(config_, table_, contacts_);
    cycle(observer);
    EXPECT_EQ((std::vector<std::string>{"clip-1", "imsg-1"}), keys_of(last_));
    cycle(observer);
    EXPECT_TRUE(last_.empty());
  }
  // An hour later, so it stays a message of its own.
  answers("imessage").push_back(
      make_observation("imessage", "You", "imsg-2", "2026-04-05T10:00:00"));
  LogCapture log;
  Observer restarted(config_, table_, contacts_);
  EXPECT_NE(log.text().find("Loaded 2 signals from history"), std::string::npos);
  cycle(restarted);
  EXPECT_EQ((std::vector<std::string>{"imsg-2"}), keys_of(last_));

  const UnanalyzedSignals all = restarted.get_unanalyzed_signals_structured();
  ASSERT_EQ(3U, all.records.size());
  EXPECT_EQ(std::string(500, 'x'), all.records[0].at("text").as_string());
  EXPECT_EQ("imsg-2", all.records[2].at("id_key").as_string());
}

TEST_F(ObserverTest, ScreenshotsAreReturnedNotPersistedAndRepeatsLoseTheirImage) {
  const fs::path first = dir_ / "shot-1.png";
  const fs::path second = dir_ / "shot-2.png";
  write_text(first, "png");
  write_text(second, "png");
  Observation shot = make_observation("screenshot", "screen", "screen-1");
  shot.image_path = first;
  answers("screenshot") = {shot};
  probe_.app = {"Safari", "Inbox"};
  Observer observer(config_, table_, contacts_);
  cycle(observer);
  ASSERT_EQ(1U, last_.size());
  EXPECT_EQ(first, last_[0].image_path);
  EXPECT_FALSE(fs::exists(config_.OBSERVATIONS_LOG));

  shot.image_path = second;
  answers("screenshot") = {shot};
  probe_.app = {"Safari", "Budget"};
  cycle(observer);
  EXPECT_TRUE(last_.empty());
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(ObserverTest, FailedPersistStillReturnsTheRecordOnce) {
  write_text(dir_ / "file", "not a folder");
  set_home(dir_ / "file" / "home");
  answers("clipboard") = {make_observation("clipboard", "clipboard", "clip-1")};
  LogCapture log;
  Observer observer(config_, table_, contacts_);
  cycle(observer);
  EXPECT_EQ((std::vector<std::string>{"clip-1"}), keys_of(last_));
  EXPECT_NE(log.text().find("Failed to persist signal"), std::string::npos);
  cycle(observer);
  EXPECT_TRUE(last_.empty());
}

TEST_F(ObserverTest, HistorySkipsBadLinesAndKeepsTheRest) {
  const std::string good = R"({"source": "imessage", "sender": "You", "text": "hi", )";
  write_text(config_.OBSERVATIONS_LOG,
             good +
                 R"("timestamp": "2026-04-05T09:00:00", "id_key": "good-1"})"
                 "\n"
                 "\n"
                 "   \n"
                 R"({"source": "imessage", "sender": "You", "text": "hi", "timest)"
                 "\n" +
                 good +
                 R"("timestamp": "yesterday", "id_key": "bad-time"})"
                 "\n" +
                 good +
                 R"("timestamp": 20260405, "id_key": "bad-time-type"})"
                 "\n"
                 R"({"source": "imessage", "text": "hi", "timestamp": "2026-04-05T09:00:00", )"
                 R"("id_key": "no-sender"})"
                 "\n" +
                 good +
                 R"("timestamp": "2026-04-05T09:00:00", "id_key": 7})"
                 "\n" +
                 good +
                 R"("timestamp": "2026-04-05T09:00:00", "x": {"id_key": "nested"}})"
                 "\n"
                 R"([{"source": "a", "sender": "b", "text": "c", "timestamp": )"
                 R"("2026-04-05T09:00:00", "id_key": "in-array"}])"
                 "\n" +
                 good +
                 R"("timestamp": "2026-04-05T09:00:00", "id_key": "extra"} {})"
                 "\n" +
                 good +
                 R"("timestamp": "2026-04-05T09:00:00Z", "id_key": "caf\u00e9-\ud83d\ude00"})"
                 "\n" +
                 good +
                 R"("timestamp": "2026-04-05T09:00:00.5+00:00", "text": "again", )"
                 R"("id_key": "first", "id_key": "good-3"})"
                 "\n" +
                 good + R"("timestamp": "2026-04-05T09:00:00", "id_key": "good-4"})");
  IdKeySet seen;
  EXPECT_EQ(4U, load_history(config_.OBSERVATIONS_LOG, seen));
  EXPECT_EQ(4U, seen.size());
  for (const char* key : {"good-1", "caf\xc3\xa9-\xf0\x9f\x98\x80", "good-3", "good-4"}) {
    EXPECT_TRUE(seen.contains(key)) << key;
  }
  EXPECT_FALSE(seen.contains("first"));
}

TEST_F(ObserverTest, HistoryReadsStrictJson) {
  const std::string head =
      R"({"source": "a", "sender": "b", "timestamp": "2026-04-05T09:00:00", "id_key": "k", )";
  const struct {
    std::string line;
    bool good;
  } cases[] = {
      {head + R"("text": "plain"})", true},
      {"  " + head + R"("text" : "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00" } )" + "\r", true},
      {head + R"("text": [1, -0, 0.5, -1.5e+10, 2E-3, true, false, null, {"a": []}]})", true},
      {R"({"\u0074ext": 1, "source": 2, "sender": {}, "timestamp": "2026-04-05", "id_key": ""})",
       true},
      {head + R"("text": "caf)" + std::string("\xc3\xa9 \xff") + R"("})", true},
      {head + R"("text": 01})", false},
      {head + R"("text": 1.})", false},
      {head + R"("text": .5})", false},
      {head + R"("text": -})", false},
      {head + R"("text": 1e})", false},
      {head + R"("text": tru})", false},
      {head + R"("text": NaN})", false},
      {head + R"("text": [1,]})", false},
      {head + R"("text": "a",})", false},
      {head + R"("text" "a"})", false},
      {head + R"("text": 'a'})", false},
      {head + "\"text\": \"a\x01\"}", false},
      {head + R"("text": "\x"})", false},
      {head + R"("text": "\u12G4"})", false},
      {head + R"("text": "\udc00"})", false},
      {head + R"("text": "\ud83d x"})", false},
      {head + R"("text": "a"} // note)", false},
      {head + R"("text": "unterminated})", false},
  };
  for (const auto& c : cases) {
    // The reference: the reader every other unit uses.
    ASSERT_EQ(c.good, parse_json_object(c.line).has_value()) << c.line;
    write_text(config_.OBSERVATIONS_LOG, c.line + "\n");
    IdKeySet seen;
    EXPECT_EQ(c.good ? 1U : 0U, load_history(config_.OBSERVATIONS_LOG, seen)) << c.line;
  }
}

// A record whose log line (line feed not counted) is `line_bytes` long.
std::string record_line(const std::string& id_key, std::size_t line_bytes) {
  Observation observation = make_observation("clipboard", "clipboard", id_key);
  const std::size_t bare = dump_json(to_json(observation)).size();
  observation.text.assign(line_bytes - bare + observation.text.size(), 'x');
  return dump_json(to_json(observation));
}

TEST_F(ObserverTest, HistoryLinesCrossingReadBlocksStillCount) {
  // The history is read in 4 MiB blocks; move the end of a line across that
  // boundary, with and without something after the record. Lines stay under
  // the 1 MiB cap, so the filler takes most of the first block.
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  std::string filler;
  for (int i = 0; i < 4; ++i) filler += record_line("fill-" + std::to_string(i), 800'000) + "\n";
  const std::string tail_line = log_line(make_observation("clipboard", "clipboard", "after"));
  for (const std::string_view after : {"", " ", " {}"}) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      const std::string big = record_line("big", kBlock - filler.size() - 2 + shift);
      ASSERT_LE(big.size(), kMaxLogLineBytes);
      write_text(config_.OBSERVATIONS_LOG, filler + big + std::string(after) + "\n" + tail_line);
      IdKeySet seen;
      const std::size_t expected = after == " {}" ? 5 : 6;
      EXPECT_EQ(expected, load_history(config_.OBSERVATIONS_LOG, seen))
          << "shift " << shift << " after '" << after << "'";
      EXPECT_EQ(expected == 6, seen.contains("big"));
      EXPECT_TRUE(seen.contains("after"));
    }
  }
}

TEST_F(ObserverTest, HistorySkipsLinesOverTheCapWithAWarning) {
  const std::string at_cap = record_line("at-cap", kMaxLogLineBytes);
  const std::string over = record_line("over", kMaxLogLineBytes + 1);
  const std::string huge = record_line("huge", std::size_t{9} << 20);  // spans read blocks
  const std::string after = record_line("after", 200);
  const std::string last_over = record_line("last-over", kMaxLogLineBytes + 1);  // no line feed
  write_text(config_.OBSERVATIONS_LOG,
             at_cap + "\n" + over + "\n" + huge + "\n" + after + "\n" + last_over);
  LogCapture log;
  IdKeySet seen;
  EXPECT_EQ(2U, load_history(config_.OBSERVATIONS_LOG, seen));
  EXPECT_TRUE(seen.contains("at-cap"));
  EXPECT_TRUE(seen.contains("after"));
  for (const char* key : {"over", "huge", "last-over"}) EXPECT_FALSE(seen.contains(key)) << key;

  std::vector<std::string> warnings;
  for (const std::string& line : log.lines_of("halvora.observations.observer")) {
    if (line.find("Skipping") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(3U, warnings.size()) << log.text();
  const std::size_t huge_at = at_cap.size() + over.size() + 2;
  EXPECT_NE(warnings[0].find("line of 1048577 bytes at byte " + std::to_string(at_cap.size() + 1)),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("line of " + std::to_string(huge.size()) + " bytes at byte " +
                             std::to_string(huge_at)),
            std::string::npos)
      << warnings[1];
  EXPECT_NE(warnings[2].find("line of 1048577 bytes at byte " +
                             std::to_string(huge_at + huge.size() + after.size() + 2)),
            std::string::npos)
      << warnings[2];
}

TEST_F(ObserverTest, LargeHistoryReadInParallelRangesLosesNoLine) {
  // Over 16 MiB the history is split into runs of whole lines read by
  // several threads; every record must be counted exactly once wherever the
  // split points fall.
  std::string text;
  constexpr int kRecords = 9000;
  for (int i = 0; i < kRecords; ++i) {
    Observation observation = make_observation("email", "bea@example.com", "k" + std::to_string(i));
    observation.text.assign(1900 + static_cast<std::size_t>(i % 97), 'y');
    text += log_line(observation);
    if (i % 1000 == 0) text += "{\"broken\": \n";
  }
  ASSERT_GT(text.size(), std::size_t{16} << 20);
  write_text(config_.OBSERVATIONS_LOG, text);
  IdKeySet seen;
  EXPECT_EQ(static_cast<std::size_t>(kRecords), load_history(config_.OBSERVATIONS_LOG, seen));
  EXPECT_EQ(static_cast<std::size_t>(kRecords), seen.size());
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(seen.contains("k" + std::to_string(i))) << i;
}

TEST_F(ObserverTest, HistoryCountShownStopsAtTenThousand) {
  std::string text;
  for (int i = 0; i < 10001; ++i) {
    text += log_line(make_observation("clipboard", "clipboard", "clip-" + std::to_string(i)));
  }
  write_text(config_.OBSERVATIONS_LOG, text);
  LogCapture log;
  Observer observer(config_, table_, contacts_);
  EXPECT_EQ(10001U, observer.seen().size());
  EXPECT_NE(log.text().find("Loaded 10000 signals from history"), std::string::npos);
}

TEST_F(ObserverTest, UnreadableHistoryIsLoggedAndMissingHistoryIsNot) {
  IdKeySet seen;
  {
    LogCapture log;
    EXPECT_EQ(0U, load_history(dir_ / "missing.jsonl", seen));
    EXPECT_EQ(log.text().find("Failed to load signal history"), std::string::npos);
  }
  fs::create_directories(config_.OBSERVATIONS_LOG);
  LogCapture log;
  Observer observer(config_, table_, contacts_);
  EXPECT_NE(log.text().find("Failed to load signal history"), std::string::npos);
  EXPECT_EQ(0U, observer.seen().size());
}

class ObserverMarkerTest : public ObserverTest {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 3; ++i) {
      lines_.push_back(log_line(make_observation("imessage", "You", "imsg-" + std::to_string(i))));
    }
    write_text(config_.OBSERVATIONS_LOG, lines_[0] + lines_[1] + lines_[2]);
    size_ = fs::file_size(config_.OBSERVATIONS_LOG);
  }

  std::vector<std::string> read_keys(const UnanalyzedSignals& signals) {
    std::vector<std::string> keys;
    for (const auto& record : signals.records) {
      keys.emplace_back(record.at("id_key").as_string());
    }
    return keys;
  }

  std::vector<std::string> lines_;
  std::uint64_t size_ = 0;
};

TEST_F(ObserverMarkerTest, UnreadableMarkersReadTheWholeLog) {
  Observer observer(config_, table_, contacts_);
  for (const char* marker : {"", "abc", "-5", "12abc", "1.5", "99999999999999999999999"}) {
    write_text(observer.marker_path(), marker);
    const UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
    EXPECT_EQ((std::vector<std::string>{"imsg-1", "imsg-2", "imsg-3"}), read_keys(signals))
        << marker;
    EXPECT_EQ(size_, signals.offset) << marker;
  }
}

TEST_F(ObserverMarkerTest, SavedMarkerIsDigitsAndReadingResumesThere) {
  Observer observer(config_, table_, contacts_);
  ASSERT_TRUE(observer.save_analysis_marker(lines_[0].size()).ok());
  EXPECT_EQ(std::to_string(lines_[0].size()), read_text(observer.marker_path()));
  UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
  EXPECT_EQ((std::vector<std::string>{"imsg-2", "imsg-3"}), read_keys(signals));

  // Surrounding white space is trimmed; a marker in the middle of a line
  // loses only that line.
  write_text(observer.marker_path(), " " + std::to_string(lines_[0].size() / 2) + "\n");
  signals = observer.get_unanalyzed_signals_structured();
  EXPECT_EQ((std::vector<std::string>{"imsg-2", "imsg-3"}), read_keys(signals));

  // A line still being written is left for the next cycle.
  write_text(config_.OBSERVATIONS_LOG,
             lines_[0] + lines_[1] + lines_[2] + R"({"source": "imessage", "sen)");
  signals = observer.get_unanalyzed_signals_structured();
  EXPECT_EQ((std::vector<std::string>{"imsg-2", "imsg-3"}), read_keys(signals));
  EXPECT_EQ(size_, signals.offset);
}

TEST_F(ObserverMarkerTest, LogShorterThanTheMarkerIsReadFromTheStart) {
  Observer observer(config_, table_, contacts_);
  ASSERT_TRUE(observer.save_analysis_marker(size_ + 10).ok());
  {
    LogCapture log;
    const UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
    EXPECT_EQ((std::vector<std::string>{"imsg-1", "imsg-2", "imsg-3"}), read_keys(signals));
    EXPECT_EQ(size_, signals.offset);
    EXPECT_NE(log.text().find("Observation log is shorter (" + std::to_string(size_) +
                              " bytes) than the analysis marker (" + std::to_string(size_ + 10) +
                              "); reading it from the start"),
              std::string::npos)
        << log.text();
  }

  // The user replaces the log: the new records are read at once, not once
  // the log has grown past the old marker.
  ASSERT_TRUE(observer.save_analysis_marker(size_).ok());
  fs::remove(config_.OBSERVATIONS_LOG);
  observer.persist_signal(make_observation("imessage", "You", "imsg-4"));
  const UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
  EXPECT_EQ((std::vector<std::string>{"imsg-4"}), read_keys(signals));
  EXPECT_EQ(fs::file_size(config_.OBSERVATIONS_LOG), signals.offset);
}

TEST_F(ObserverMarkerTest, MarkerAtTheEndReadsNothing) {
  Observer observer(config_, table_, contacts_);
  ASSERT_TRUE(observer.save_analysis_marker(size_).ok());
  const UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
  EXPECT_TRUE(signals.records.empty());
  EXPECT_EQ(size_, signals.offset);
}

TEST_F(ObserverMarkerTest, MissingLogReadsNothingFromZero) {
  fs::remove(config_.OBSERVATIONS_LOG);
  Observer observer(config_, table_, contacts_);
  ASSERT_TRUE(observer.save_analysis_marker(50).ok());
  const UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
  EXPECT_TRUE(signals.records.empty());
  EXPECT_EQ(0U, signals.offset);
}

TEST_F(ObserverTest, MarkerIsSavedIntoANewHomeAndFailuresAreReported) {
  set_home(dir_ / "new" / "home");
  Observer observer(config_, table_, contacts_);
  EXPECT_TRUE(observer.save_analysis_marker(42).ok());
  EXPECT_EQ("42", read_text(dir_ / "new" / "home" / "last_integration_offset"));

  write_text(dir_ / "file", "not a folder");
  set_home(dir_ / "file" / "home");
  const Status saved = observer.save_analysis_marker(7);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(0U, saved.message().rfind("Failed to save analysis marker: ", 0)) << saved.message();
  EXPECT_EQ(std::errc::not_a_directory, saved.code());
}

// Backlogs far larger than one cycle can use.
class ObserverBacklogTest : public ObserverTest {
 protected:
  static std::vector<std::string> keys(const UnanalyzedSignals& signals) {
    std::vector<std::string> found;
    for (const auto& record : signals.records) found.emplace_back(record.at("id_key").as_string());
    return found;
  }
};

TEST_F(ObserverBacklogTest, KeepsTheNewestThousandOfEachBatchInLogOrder) {
  // Messages (of every message source) alternate with context records; the
  // messages outnumber the context records, and a few lines are not records.
  const char* message_sources[] = {"imessage", "whatsapp", "email", "chat"};
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 1600; ++i) {
    const std::string m = "m" + std::to_string(i);
    text += log_line(make_observation(message_sources[i % 4], "Ana", m));
    if (i >= 600) expected.push_back(m);
    if (i < 1100) {
      const std::string c = "c" + std::to_string(i);
      text += log_line(make_observation(i % 2 == 0 ? "browser" : "calendar", "Chrome", c));
      if (i >= 100) expected.push_back(c);
    }
    if (i % 500 == 0) text += "[not a record]\n";
  }
  write_text(config_.OBSERVATIONS_LOG, text);
  Observer observer(config_, table_, contacts_);
  LogCapture log;
  const UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
  EXPECT_EQ(expected, keys(signals));
  EXPECT_EQ(700U, signals.skipped);
  EXPECT_EQ(text.size(), signals.offset);
  const std::vector<std::string> lines = log.lines_of("halvora.observations.observer");
  ASSERT_EQ(1U, lines.size()) << log.text();
  EXPECT_NE(lines[0].find("Skipping 700 older signals"), std::string::npos) << lines[0];

  // Once the cycle succeeds the skipped records are behind the marker too.
  ASSERT_TRUE(observer.save_analysis_marker(signals.offset).ok());
  observer.persist_signal(make_observation("imessage", "You", "next"));
  const UnanalyzedSignals next = observer.get_unanalyzed_signals_structured();
  EXPECT_EQ((std::vector<std::string>{"next"}), keys(next));
  EXPECT_EQ(0U, next.skipped);
}

TEST_F(ObserverBacklogTest, LongLinesAreSkippedWithAWarningAndNeverReturned) {
  const std::string text = log_line(make_observation("imessage", "Ana", "before")) +
                           record_line("at-cap", kMaxLogLineBytes) + "\n" +
                           record_line("over", kMaxLogLineBytes + 1) + "\n" +
                           record_line("huge", std::size_t{5} << 20) + "\n" +
                           log_line(make_observation("imessage", "Ana", "after"));
  write_text(config_.OBSERVATIONS_LOG, text);
  Observer observer(config_, table_, contacts_);
  LogCapture log;
  const UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
  EXPECT_EQ((std::vector<std::string>{"before", "at-cap", "after"}), keys(signals));
  EXPECT_EQ(text.size(), signals.offset);
  EXPECT_EQ(0U, signals.skipped);
  const std::vector<std::string> warnings = log.lines_of("halvora.observations.log");
  ASSERT_EQ(2U, warnings.size()) << log.text();
  EXPECT_NE(warnings[0].find("Skipping an observation log line of 1048577 bytes"),
            std::string::npos);
  EXPECT_NE(warnings[1].find("of " + std::to_string(std::size_t{5} << 20) + " bytes"),
            std::string::npos);
}

TEST_F(ObserverBacklogTest, UnterminatedTailIsLeftForLaterAndSkippedOnceOverTheCap) {
  const std::string head = log_line(make_observation("imessage", "Ana", "one")) +
                           log_line(make_observation("browser", "Chrome", "two"));
  // A huge last line still being written, and a short one that spans read
  // chunks: neither is read yet, and only the short one is a record later.
  const std::string huge = record_line("huge", std::size_t{6} << 20);
  const std::string short_one = record_line("short", 700'000);
  const struct {
    const std::string* tail;
    std::vector<std::string> later;
  } cases[] = {
      {&huge, {"three"}},
      {&short_one, {"short", "three"}},
  };
  for (const auto& c : cases) {
    fs::remove(config_.HALVORA_HOME / "last_integration_offset");
    const std::size_t cut = c.tail->size() - 10;
    write_text(config_.OBSERVATIONS_LOG, head + c.tail->substr(0, cut));
    Observer observer(config_, table_, contacts_);
    LogCapture log;
    UnanalyzedSignals signals = observer.get_unanalyzed_signals_structured();
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), keys(signals));
    EXPECT_EQ(head.size(), signals.offset);
    EXPECT_TRUE(log.lines_of("halvora.observations.log").empty()) << log.text();

    // The writer finishes the line, and another record follows.
    ASSERT_TRUE(observer.save_analysis_marker(signals.offset).ok());
    std::ofstream(config_.OBSERVATIONS_LOG, std::ios::app)
        << c.tail->substr(cut) << "\n"
        << log_line(make_observation("imessage", "Ana", "three"));
    signals = observer.get_unanalyzed_signals_structured();
    EXPECT_EQ(c.later, keys(signals)) << c.tail->size();
    EXPECT_EQ(fs::file_size(config_.OBSERVATIONS_LOG), signals.offset);
    EXPECT_EQ(c.tail == &huge ? 1U : 0U, log.lines_of("halvora.observations.log").size());
  }
}

TEST(IdKeySet, RemembersKeysAndReportsItsTable) {
  IdKeySet set;
  EXPECT_EQ(0U, set.memory_bytes());
  EXPECT_TRUE(set.insert("imsg-1"));
  EXPECT_FALSE(set.insert("imsg-1"));
  EXPECT_TRUE(set.contains("imsg-1"));
  EXPECT_FALSE(set.contains("imsg-2"));
  for (int i = 0; i < 1000; ++i) set.insert("key-" + std::to_string(i));
  EXPECT_EQ(1001U, set.size());
  // At least the 8-byte hashes, at most a table grown twice past its load.
  EXPECT_GE(set.memory_bytes(), set.size() * 8);
  EXPECT_LE(set.memory_bytes(), set.size() * 64);
}

}  // namespace
}  // namespace halvora
