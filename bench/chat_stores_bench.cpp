// The chat stores on stores of the size a long-time user has: one live
// collection of each (run every few seconds by the monitor; the goal is
// under 5 ms on a million messages) and one backfill over 200 qualifying
// chats (run once by onboarding).
//
// The fixtures are built once under the temporary folder, with the indexes
// the applications keep, and reused by later runs: all times are relative
// to a fixed "now" given to the collectors by a clock of their own. Each
// store holds `n` messages spread over 40 days in 2,000 chats (a third from
// the user, so every chat qualifies for the backfill) and 100 messages of
// the last four minutes, so a live collection has its full 20 rows to read.
//
// Memory: the counter sqlite_peak_bytes is SQLite's own allocation high
// water mark during one collection; it stays the same whether the store
// holds a hundred thousand messages or a million, and what the collectors
// keep is bounded by their row limit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/observations/contacts.hpp"
#include "halvora/observations/sources/chat_stores.hpp"
#include "halvora/platform/clock.hpp"
#include "tests/support/sqlite_fixture.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// 2026-01-15 12:00:00 UTC.
constexpr std::int64_t kNowUnix = 1768478400;
constexpr std::int64_t kAppleEpoch = 978307200;

class FixedClock final : public Clock {
 public:
  Instant now_utc() const override { return Instant(std::chrono::seconds(kNowUnix)); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::microseconds) override {}
};

// Builds the database with `sql` unless a finished one is already there.
void build_once(const fs::path& path, const std::string& sql) {
  if (fs::exists(path)) return;
  fs::create_directories(path.parent_path());
  const fs::path partial = path.string() + ".partial";
  fs::remove(partial);
  {
    const testing::SqliteDb db = testing::open_writable_db(partial);
    testing::exec_sql(db.get(), sql);
  }
  fs::rename(partial, path);
}

struct Fixture {
  fs::path messages;
  fs::path whatsapp;
};

Fixture fixture(std::int64_t n) {
  const fs::path root = fs::temp_directory_path() / "halvora-chat-stores-bench-v1";
  const std::string oldest = std::to_string(kNowUnix - kAppleEpoch - 40 * 86400);
  const std::string span = std::to_string(39 * 86400);
  const std::string now = std::to_string(kNowUnix - kAppleEpoch);
  const std::string count = std::to_string(n);
  Fixture f{root / ("chat-" + count + ".db"), root / ("ChatStorage-" + count + ".sqlite")};

  build_once(f.messages,
             "PRAGMA journal_mode=WAL;"
             "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL,"
             " service TEXT);"
             "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, style"
             " INTEGER, display_name TEXT);"
             "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT,"
             " attributedBody BLOB, handle_id INTEGER DEFAULT 0, date INTEGER, is_from_me INTEGER"
             " DEFAULT 0);"
             "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER,"
             " PRIMARY KEY (chat_id, message_id));"
             "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER,"
             " UNIQUE (chat_id, handle_id));"
             "CREATE INDEX message_idx_date ON message(date);"
             "CREATE INDEX chat_message_join_idx_message_id ON chat_message_join(message_id);"
             "BEGIN;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000)"
             " INSERT INTO handle (ROWID, id, service) SELECT i, printf('+1555%07d', i),"
             " 'iMessage' FROM k;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000)"
             " INSERT INTO chat (ROWID, guid, style, display_name) SELECT i, 'chat' || i, 45, ''"
             " FROM k;"
             "INSERT INTO chat_handle_join SELECT ROWID, ROWID FROM chat;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                 count +
                 ")"
                 " INSERT INTO message (ROWID, guid, text, handle_id, date, is_from_me)"
                 " SELECT i, 'm' || i, 'Message number ' || i || ' about the harbour trip',"
                 " 1 + i % 2000, (" +
                 oldest + " + i * " + span + " / " + count +
                 ") * 1000000000, i % 3 = 0 FROM k;"
                 "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100)"
                 " INSERT INTO message (guid, text, handle_id, date, is_from_me)"
                 " SELECT 'r' || i, 'Recent message ' || i, 1 + i % 7, (" +
                 now +
                 " - 240 + i * 2) * 1000000000, i % 2 FROM k;"
                 "INSERT INTO chat_message_join SELECT handle_id, ROWID FROM message;"
                 "COMMIT;");

  build_once(f.whatsapp,
             "PRAGMA journal_mode=WAL;"
             "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR,"
             " ZPARTNERNAME VARCHAR, ZLASTMESSAGEDATE TIMESTAMP);"
             "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZISFROMME INTEGER, ZCHATSESSION"
             " INTEGER, ZMESSAGEDATE TIMESTAMP, ZTEXT VARCHAR, ZFROMJID VARCHAR, ZTOJID VARCHAR);"
             "CREATE INDEX ZWAMESSAGE_ZCHATSESSION_INDEX ON ZWAMESSAGE (ZCHATSESSION);"
             "CREATE INDEX ZWAMESSAGE_ZMESSAGEDATE_INDEX ON ZWAMESSAGE (ZMESSAGEDATE);"
             "BEGIN;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000)"
             " INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME)"
             " SELECT i, printf('4477%08d@s.whatsapp.net', i), 'Partner ' || i FROM k;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                 count +
                 ")"
                 " INSERT INTO ZWAMESSAGE (Z_PK, ZISFROMME, ZCHATSESSION, ZMESSAGEDATE, ZTEXT,"
                 " ZFROMJID) SELECT i, i % 3 = 0, 1 + i % 2000, " +
                 oldest + " + i * " + span + " / " + count +
                 ".0 + 0.25, 'WhatsApp message ' || i, printf('4477%08d@s.whatsapp.net',"
                 " 1 + i % 2000) FROM k;"
                 "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100)"
                 " INSERT INTO ZWAMESSAGE (ZISFROMME, ZCHATSESSION, ZMESSAGEDATE, ZTEXT)"
                 " SELECT i % 2, 1 + i % 7, " +
                 now +
                 " - 240 + i * 2.25, 'Recent WhatsApp message ' || i FROM k;"
                 "COMMIT;");
  return f;
}

template <typename Collect>
void run_live(benchmark::State& state, Collect collect) {
  const FixedClock clock;
  const Fixture f = fixture(state.range(0));
  sqlite3_int64 peak = 0;
  for (auto _ : state) {
    sqlite3_memory_highwater(/*reset=*/1);
    const std::vector<Observation> observations = collect(f, clock);
    peak = std::max(peak, sqlite3_memory_highwater(0));
    if (observations.size() != 20) state.SkipWithError("expected 20 observations");
    benchmark::DoNotOptimize(observations);
  }
  state.counters["sqlite_peak_bytes"] = static_cast<double>(peak);
}

void BM_CollectIMessages(benchmark::State& state) {
  run_live(state, [](const Fixture& f, const Clock& clock) {
    return collect_imessages(f.messages, clock);
  });
}

void BM_CollectWhatsApp(benchmark::State& state) {
  run_live(state, [](const Fixture& f, const Clock& clock) {
    return collect_whatsapp(f.whatsapp, clock);
  });
}

template <typename Backfill>
void run_backfill(benchmark::State& state, Backfill backfill) {
  const FixedClock clock;
  const Fixture f = fixture(state.range(0));
  ContactIndex contacts(fs::temp_directory_path() / "halvora-chat-stores-bench-no-contacts");
  for (auto _ : state) {
    const std::vector<Observation> digests = backfill(f, clock, contacts);
    if (digests.size() != 200) state.SkipWithError("expected 200 digests");
    benchmark::DoNotOptimize(digests);
  }
}

void BM_IMessageBackfill(benchmark::State& state) {
  run_backfill(state, [](const Fixture& f, const Clock& clock, ContactIndex& contacts) {
    return fetch_imessage_contacts_backfill(f.messages, clock, contacts);
  });
}

void BM_WhatsAppBackfill(benchmark::State& state) {
  run_backfill(state, [](const Fixture& f, const Clock& clock, ContactIndex& contacts) {
    return fetch_whatsapp_contacts_backfill(f.whatsapp, clock, contacts);
  });
}

BENCHMARK(BM_CollectIMessages)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectWhatsApp)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IMessageBackfill)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WhatsAppBackfill)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace halvora
