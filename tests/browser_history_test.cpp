#include "halvora/observations/sources/browser_history.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvora/core/logging.hpp"
#include "halvora/platform/private_temp_dir.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/sqlite_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exec_sql;
using testing::open_writable_db;
using testing::read_text;
using testing::SqliteDb;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kChromeMac = "Library/Application Support/Google/Chrome";

// 2026-03-10T12:00:00Z; Berlin is at +01:00 then.
const Instant kNow = Instant{std::chrono::seconds{1773144000}};

// History's time of `offset` from kNow: microseconds since 1601.
std::int64_t webkit(Micros offset) {
  return (kNow + offset).time_since_epoch().count() + kWebKitEpochOffsetMicros;
}

struct Row {
  std::string url;
  std::string title;  // "NULL" for a NULL title
  std::int64_t last_visit_time;
};

std::string quoted(const std::string& text) {
  if (text == "NULL") return text;
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Chromium's tables as far as it matters, with columns and a table the
// collector has no business with.
constexpr std::string_view kSchema =
    "CREATE TABLE meta (key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
    "CREATE TABLE urls (id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title "
    "LONGVARCHAR, visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT "
    "NULL, last_visit_time INTEGER NOT NULL, hidden INTEGER DEFAULT 0 NOT NULL);"
    "CREATE TABLE visits (id INTEGER PRIMARY KEY, url INTEGER NOT NULL, visit_time INTEGER NOT "
    "NULL, from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL);";

void insert_rows(sqlite3* db, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    exec_sql(db, "INSERT INTO urls (url, title, visit_count, last_visit_time) VALUES (" +
                     quoted(row.url) + ", " + quoted(row.title) + ", 3, " +
                     std::to_string(row.last_visit_time) + ");"
                     "INSERT INTO visits (url, visit_time) VALUES (last_insert_rowid(), " +
                     std::to_string(row.last_visit_time) + ");");
  }
}

void make_history(const fs::path& path, const std::vector<Row>& rows) {
  fs::create_directories(path.parent_path());
  const SqliteDb db = open_writable_db(path);
  exec_sql(db.get(), std::string(kSchema) + "BEGIN;");
  insert_rows(db.get(), rows);
  exec_sql(db.get(), "COMMIT;");
}

// Every file of a profile folder, byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().filename().string()] = read_text(entry.path());
  }
  return files;
}

std::vector<std::string> senders_and_texts(const std::vector<Observation>& observations) {
  std::vector<std::string> out;
  for (const auto& o : observations) out.push_back(o.sender + " | " + o.text);
  return out;
}

// The browser unit's lines, debug level included, while the object lives.
class DebugLines {
 public:
  DebugLines()
      : logger_(get_logger("halvora.observations.browser")),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    add_log_sink(sink_);
    sink_->set_level(spdlog::level::debug);
    logger_->set_level(spdlog::level::debug);
  }
  ~DebugLines() {
    logger_->set_level(spdlog::level::info);
    remove_log_sink(sink_);
  }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class BrowserHistoryTest : public ::testing::Test {
 protected:
  fs::path root(std::string_view relative) const { return home_.path() / relative; }

  // No private copy may outlive a collection, whatever went wrong.
  void expect_no_copies_left() const {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << fs::directory_iterator(tmp_.path())->path();
  }

  TempDir home_;
  TempDir tmp_;
  testing::ScopedEnv tmpdir_env_{"TMPDIR", tmp_.path().string()};
  testing::ScopedTimeZone zone_{"Europe/Berlin"};
  testing::ManualClock clock_{kNow};
};

TEST_F(BrowserHistoryTest, ReportsRecentVisitsNewestFirstAsObservations) {
  const fs::path history = root(kChromeMac) / "Default" / "History";
  make_history(history, {
      {"https://example.com/c", "  Third page\t", webkit(-12min)},
      {"https://example.com/a", "First page", webkit(-1min)},
      {"https://example.com/b?q=1", "NULL", webkit(-8min + 250us)},
      {"https://example.com/old", "Too old", webkit(-16min)},
      {"CHROME://settings", "Settings", webkit(-2min)},
      {"File:///home/me/notes.txt", "notes", webkit(-2min)},
      {"about:blank", "", webkit(-2min)},
      {"", "empty address", webkit(-2min)},
  });

  const auto observations = collect_browser_history(home_.path(), clock_);

  ASSERT_EQ(observations.size(), 3u);
  const Observation& first = observations[0];
  EXPECT_EQ(first.source, "browser");
  EXPECT_EQ(first.sender, "Chrome");
  EXPECT_EQ(first.text, "First page \u2014 https://example.com/a");
  EXPECT_EQ(first.timestamp, "2026-03-10T12:59:00");
  EXPECT_EQ(first.id_key, "browser-00637722fb71de81");
  EXPECT_EQ(observations[1].text, "(no title) \u2014 https://example.com/b?q=1");
  EXPECT_EQ(observations[1].timestamp, "2026-03-10T12:52:00.000250");
  EXPECT_EQ(observations[1].id_key, "browser-b1673745b1fa0e1f");
  EXPECT_EQ(observations[2].text, "Third page \u2014 https://example.com/c");
  EXPECT_EQ(observations[2].id_key, "browser-a9236597c62d2f8e");

  // The monitor's source looks back ten minutes; at most `limit` per browser.
  BrowserHistorySource source(home_.path(), clock_);
  EXPECT_EQ(source.collect().size(), 2u);
  EXPECT_EQ(collect_browser_history(home_.path(), clock_, 15, 1).size(), 1u);
  expect_no_copies_left();
}

TEST_F(BrowserHistoryTest, TheSourceReadsAHistoryAgainOnlyOnceItChanged) {
  const fs::path history = root(".config/chromium") / "Default" / "History";
  make_history(history, {{"https://example.com/a", "A", webkit(-1min)}});
  BrowserHistorySource source(home_.path(), clock_);
  EXPECT_EQ(source.collect().size(), 1u);
  // Unchanged: the same visits, already given; not copied again.
  EXPECT_EQ(source.collect().size(), 0u);
  {
    const SqliteDb db = open_writable_db(history);
    insert_rows(db.get(), {{"https://example.com/b", "B", webkit(-30s)}});
  }
  // Changed: read again, whole (the Observer drops what it has seen).
  EXPECT_EQ(senders_and_texts(source.collect()),
            (std::vector<std::string>{"Chromium | B \u2014 https://example.com/b",
                                      "Chromium | A \u2014 https://example.com/a"}));
  // A History replaced by one that cannot be read gives nothing; the next
  // good one is read.
  write_text(history, "not a database");
  EXPECT_EQ(source.collect().size(), 0u);
  fs::remove(history);
  make_history(history, {{"https://example.com/c", "C", webkit(-1min)}});
  EXPECT_EQ(source.collect().size(), 1u);
  expect_no_copies_left();
}

// A monitor killed while it read a History leaves its copy behind; the next
// monitor's source removes it at start, and only what is provably such a
// copy: a copy another process is reading, and other folders, stay.
TEST_F(BrowserHistoryTest, CopiesLeftByAKilledMonitorAreRemovedAtStart) {
  const fs::path killed = tmp_ / "halvora-browser-Kx81qa";
  write_text(killed / "History.db", "the user's history");
  write_text(killed / ".in-use", "");  // its lock went with the process
  // From a release whose copies had no lock file yet.
  const fs::path older_release = tmp_ / "halvora-browser-0Lm2Zp";
  write_text(older_release / "History.db", "the user's history");
  fs::last_write_time(older_release, fs::file_time_type::clock::now() - 1h);
  const fs::path someone_elses = tmp_ / "halvora-browsers";
  fs::create_directories(someone_elses);

  auto reading = PrivateTempDir::create("halvora-browser-");
  ASSERT_TRUE(reading.ok()) << reading.error().message;

  const DebugLines lines;
  const BrowserHistorySource source(home_.path(), clock_);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(older_release));
  EXPECT_TRUE(fs::exists(someone_elses));
  EXPECT_TRUE(fs::exists(reading->path()));
  EXPECT_NE(lines.text().find("browser: removed 2 History copies left by an earlier run"),
            std::string::npos)
      << lines.text();
}

TEST_F(BrowserHistoryTest, LongTextIsCutToFiveHundredCharacters) {
  // Two-byte characters: a cut counted in bytes would keep half as many.
  std::string title;
  for (int i = 0; i < 600; ++i) title += "\xc3\xa9";
  make_history(root(kChromeMac) / "Default" / "History",
               {{"https://example.com/long", title, webkit(-1min)}});
  const auto observations = collect_browser_history(home_.path(), clock_);
  ASSERT_EQ(observations.size(), 1u);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(observations[0].text, expected);
}

TEST_F(BrowserHistoryTest, ReadsTheActiveProfileOfEachBrowserAtBothRoots) {
  struct Case {
    std::string_view root;
    std::string local_state;  // empty: no file
    std::string profile;      // where History lies
    std::string sender;
  };
  // In the order the browsers are read.
  const Case cases[] = {
      {kChromeMac, R"({"profile": {"last_used": "Profile 1"}})", "Profile 1", "Chrome (Profile 1)"},
      {"Library/Application Support/Arc/User Data", R"({"profile": {"last_used": "  "}})",
       "Default", "Arc"},
      {"Library/Application Support/Microsoft Edge", R"({"profile": {"last_used": 7}})", "Default",
       "Edge"},
      {".config/google-chrome", "", "Default", "Chrome"},
      {".config/BraveSoftware/Brave-Browser", R"({"profile": {"last_used": "Work"}})", "Work",
       "Brave (Work)"},
      {".config/vivaldi", R"({"other": 1})", "Default", "Vivaldi"},
  };
  for (const Case& c : cases) {
    if (!c.local_state.empty()) write_text(root(c.root) / "Local State", c.local_state);
    make_history(root(c.root) / c.profile / "History",
                 {{"https://example.com/" + c.sender, "t", webkit(-1min)}});
    // A profile that is not the active one is not read.
    make_history(root(c.root) / "Other" / "History",
                 {{"https://example.com/inactive", "t", webkit(-1min)}});
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.sender + " | t \u2014 https://example.com/" + c.sender);

  EXPECT_EQ(senders_and_texts(collect_browser_history(home_.path(), clock_)), expected);
  expect_no_copies_left();
}

TEST_F(BrowserHistoryTest, LocalStateThatIsNotJsonFallsBackToDefault) {
  const DebugLines lines;
  const fs::path chromium = root(".config/chromium");
  write_text(chromium / "Local State", "{\"profile\": ");
  make_history(chromium / "Default" / "History", {{"https://example.com/", "t", webkit(-1min)}});

  EXPECT_EQ(senders_and_texts(collect_browser_history(home_.path(), clock_)),
            std::vector<std::string>{"Chromium | t \u2014 https://example.com/"});
  EXPECT_NE(lines.text().find("DEBUG browser: could not read " + (chromium / "Local State").string() +
                              ": not valid JSON"),
            std::string::npos)
      << lines.text();
}

// Newest visits only in History-wal, as while the browser runs: the writer
// stays open and never checkpoints.
TEST_F(BrowserHistoryTest, SeesVisitsThatAreOnlyInTheWriteAheadLog) {
  const fs::path profile = root(kChromeMac) / "Default";
  make_history(profile / "History", {{"https://example.com/checkpointed", "old", webkit(-5min)}});
  const SqliteDb browser = open_writable_db(profile / "History");
  exec_sql(browser.get(), "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  insert_rows(browser.get(), {{"https://example.com/in-wal", "new", webkit(-1min)}});
  ASSERT_TRUE(fs::exists(profile / "History-wal"));
  ASSERT_TRUE(fs::exists(profile / "History-shm"));
  const auto before = snapshot(profile);

  // The fixture is what it claims: the main file alone lacks the new visit.
  {
    const TempDir alone;
    fs::copy_file(profile / "History", alone / "History");
    const SqliteDb copy = open_writable_db(alone / "History");
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(copy.get(), "SELECT count(*) FROM urls", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 1);
    sqlite3_finalize(count);
  }

  EXPECT_EQ(senders_and_texts(collect_browser_history(home_.path(), clock_)),
            (std::vector<std::string>{"Chrome | new \u2014 https://example.com/in-wal",
                                      "Chrome | old \u2014 https://example.com/checkpointed"}));
  EXPECT_EQ(snapshot(profile), before);
  expect_no_copies_left();
}

// A browser that has quit leaves a History still marked for a write-ahead
// log, but without one.
TEST_F(BrowserHistoryTest, ReadsAWriteAheadLogDatabaseWithoutItsLog) {
  const fs::path profile = root(kChromeMac) / "Default";
  make_history(profile / "History", {{"https://example.com/", "t", webkit(-1min)}});
  exec_sql(open_writable_db(profile / "History").get(), "PRAGMA journal_mode=WAL;");
  ASSERT_FALSE(fs::exists(profile / "History-wal"));
  const auto before = snapshot(profile);

  EXPECT_EQ(collect_browser_history(home_.path(), clock_).size(), 1u);
  EXPECT_EQ(snapshot(profile), before);
  expect_no_copies_left();
}

TEST_F(BrowserHistoryTest, HistoryLockedByTheBrowserIsReadFromItsCopy) {
  const fs::path profile = root(".config/microsoft-edge") / "Default";
  make_history(profile / "History", {{"https://example.com/committed", "c", webkit(-1min)}});
  const SqliteDb browser = open_writable_db(profile / "History");
  exec_sql(browser.get(),
           "BEGIN EXCLUSIVE; INSERT INTO urls (url, title, last_visit_time) VALUES "
           "('https://example.com/uncommitted', 'u', " + std::to_string(webkit(-1min)) + ");");
  const auto before = snapshot(profile);

  EXPECT_EQ(senders_and_texts(collect_browser_history(home_.path(), clock_)),
            std::vector<std::string>{"Edge | c \u2014 https://example.com/committed"});
  EXPECT_EQ(snapshot(profile), before);
  exec_sql(browser.get(), "ROLLBACK;");
  expect_no_copies_left();
}

TEST_F(BrowserHistoryTest, BadHistoryLeavesThatBrowserOutWithADebugLine) {
  const fs::path chrome = root(kChromeMac);
  const fs::path history = chrome / "Default" / "History";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string line;  // expected in the debug lines; empty: none at all
  };
  const std::string read_failed = "browser: sqlite read failed for " + history.string() + ": ";
  const Case cases[] = {
      {"not SQLite", [&] { write_text(history, std::string(8192, 'x')); },
       read_failed + "not a database, or corrupt (file is not a database)\n"},
      {"truncated",
       [&] {
         std::vector<Row> rows;
         for (int i = 0; i < 2000; ++i) {
           rows.push_back({"https://example.com/" + std::to_string(i), "t", webkit(-1min)});
         }
         make_history(history, rows);
         fs::resize_file(history, 8192);
       },
       read_failed},
      {"no urls table",
       [&] {
         const SqliteDb db = open_writable_db(history);
         exec_sql(db.get(), "CREATE TABLE visits (id INTEGER, visit_time INTEGER);");
       },
       read_failed + "cannot read (no such table: urls)\n"},
      {"no title column",
       [&] {
         const SqliteDb db = open_writable_db(history);
         exec_sql(db.get(), "CREATE TABLE urls (url TEXT, last_visit_time INTEGER);"
                            "INSERT INTO urls VALUES ('https://example.com/', " +
                                std::to_string(webkit(-1min)) + ");");
       },
       read_failed},
      {"History is a folder", [&] { fs::create_directories(history); },
       "browser: could not copy " + history.string() + ": "},
      {"profile that does not exist",
       [&] {
         write_text(chrome / "Local State", R"({"profile": {"last_used": "Gone"}})");
         make_history(history, {{"https://example.com/", "t", webkit(-1min)}});
       },
       ""},
      {"profile outside the root",
       [&] {
         write_text(chrome / "Local State", R"({"profile": {"last_used": "../Chrome/Default"}})");
         make_history(history, {{"https://example.com/", "t", webkit(-1min)}});
       },
       "browser: ignoring profile '../Chrome/Default' named in " +
           (chrome / "Local State").string() + ": not a folder name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(chrome);
    fs::create_directories(history.parent_path());
    c.make();
    const auto before = snapshot(history.parent_path());
    const DebugLines lines;

    EXPECT_TRUE(collect_browser_history(home_.path(), clock_).empty());

    if (c.line.empty()) {
      EXPECT_EQ(lines.text(), "");
    } else {
      EXPECT_NE(lines.text().find(" DEBUG " + c.line), std::string::npos) << lines.text();
    }
    EXPECT_EQ(snapshot(history.parent_path()), before);
    expect_no_copies_left();
  }
}

TEST_F(BrowserHistoryTest, UnreadableHistoryIsLeftOut) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const fs::path history = root(kChromeMac) / "Default" / "History";
  make_history(history, {{"https://example.com/", "t", webkit(-1min)}});
  fs::permissions(history, fs::perms::none);
  const DebugLines lines;

  EXPECT_TRUE(collect_browser_history(home_.path(), clock_).empty());

  fs::permissions(history, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(lines.text().find("DEBUG browser: could not copy " + history.string() + ": "),
            std::string::npos)
      << lines.text();
  expect_no_copies_left();
}

TEST_F(BrowserHistoryTest, RowsWithoutAUsableTimeAreSkipped) {
  const fs::path history = root(kChromeMac) / "Default" / "History";
  make_history(history, {{"https://example.com/good", "g", webkit(-1min)}});
  {
    const SqliteDb db = open_writable_db(history);
    // Loose typing lets any value into the column; text sorts above every
    // number and must not crowd real visits out of the limit.
    exec_sql(db.get(),
             "INSERT INTO urls (url, title, last_visit_time) VALUES "
             "('https://example.com/text', 't', 'soon'), ('https://example.com/text2', 't', 'x'),"
             "('https://example.com/far', 't', 9223372036854775807);");
  }
  EXPECT_EQ(senders_and_texts(collect_browser_history(home_.path(), clock_, 15, 2)),
            std::vector<std::string>{"Chrome | g \u2014 https://example.com/good"});
}

// The real monitor, in a temporary home holding a Chromium profile: the
// source is registered and its visit reaches the observation log.
TEST(BrowserHistoryEndToEnd, MonitorLogsAVisitFromTheUsersBrowser) {
  const TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path state = tmp / "state";
  const testing::FakeModelServer server;
  const testing::ScopedEnv home_env{"HOME", home.string()};
  const testing::ScopedEnv state_env{"HALVORA_HOME", state.string()};
  const testing::ScopedEnv wiki_env{"HALVORA_WIKI", (tmp / "wiki").string()};
  const testing::ScopedEnv key{"GEMINI_API_KEY", "AIza-browser-end-to-end"};
  const testing::ScopedEnv base{"HALVORA_GEMINI_BASE_URL", server.base_url()};
  const testing::ScopedEnv path{"PATH", testing::controlled_path(tmp / "bin", {"git"})};
  write_text(state / "config.yaml",
             "screenshot_enabled: false\nobserve_interval: 0.2\nfirst_integration_delay: 3600\n");
  const auto visited = std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now()) -
                       std::chrono::minutes(1);
  make_history(home / ".config/chromium/Default/History",
               {{"https://example.com/e2e", "End to end",
                 visited.time_since_epoch().count() + kWebKitEpochOffsetMicros}});

  std::string error;
  auto monitor = ChildProcess::start({HALVORA_BINARY, "monitor"}, tmp / "monitor.out", &error,
                                    {{"GEMINI_API_KEY", "AIza-browser-end-to-end"}});
  ASSERT_TRUE(monitor) << error;
  const fs::path log = state / "observations.jsonl";
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = fs::exists(log) && read_text(log).find("End to end \\u2014 https://example.com/e2e") !=
                                  std::string::npos;
  }
  monitor->interrupt();
  EXPECT_TRUE(monitor->wait_for(std::chrono::seconds(20)).has_value());
  EXPECT_TRUE(seen) << read_text(tmp / "monitor.out");
}

}  // namespace
}  // namespace halvora
