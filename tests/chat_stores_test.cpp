#include "halvora/observations/sources/chat_stores.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <memory>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "halvora/base/utf8.hpp"
#include "halvora/core/repeat_filter.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/observations/sources/chat_store_detail.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/fifo.hpp"
#include "tests/support/large_allocations.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/sqlite_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/typedstream_fixture.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::attributed_body;
using testing::exec_sql;
using testing::LogCapture;
using testing::ManualClock;
using testing::open_writable_db;
using testing::read_text;
using testing::SqliteDb;
using testing::TempDir;
using testing::write_text;

constexpr const char* kLogger = "halvora.observations.chat_stores";
// 2026-01-15 12:00:00 UTC, 13:00:00 in Berlin; 790171200 s after 2001.
constexpr std::int64_t kNowUnix = 1768478400;
constexpr std::int64_t kNowApple = 790171200;
constexpr std::int64_t kDay = 86400;

struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// Runs one statement with bound values (blobs and texts holding NUL bytes
// included) and returns the last inserted row id.
std::int64_t run(sqlite3* db, const std::string& sql, const std::vector<Value>& values = {}) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const Value& value = values[i];
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(raw, index, *number);
    } else if (const auto* real = std::get_if<double>(&value)) {
      sqlite3_bind_double(raw, index, *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<Blob>(&value)) {
      sqlite3_bind_blob64(raw, index, blob->bytes.data(), blob->bytes.size(), SQLITE_TRANSIENT);
    }
  }
  if (sqlite3_step(raw) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  return sqlite3_last_insert_rowid(db);
}

// A Messages database as the app lays it out (the columns read here plus a
// few others, and tables of no interest).
class MessagesStore {
 public:
  explicit MessagesStore(const fs::path& path, bool wal = false) : db_(open(path)) {
    if (wal) exec_sql(db_.get(), "PRAGMA journal_mode=WAL;");
    exec_sql(db_.get(),
             "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL,"
             " country TEXT, service TEXT NOT NULL DEFAULT 'iMessage', uncanonicalized_id TEXT);"
             "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, style"
             " INTEGER, chat_identifier TEXT, display_name TEXT);"
             "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text"
             " TEXT, attributedBody BLOB, handle_id INTEGER DEFAULT 0, date INTEGER, date_read"
             " INTEGER, is_from_me INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0);"
             "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date"
             " INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));"
             "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER,"
             " UNIQUE (chat_id, handle_id));"
             "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, filename TEXT);"
             "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);"
             "CREATE INDEX message_idx_date ON message(date);");
  }

  std::int64_t handle(const std::string& id) {
    return run(db_.get(), "INSERT INTO handle (id) VALUES (?1)", {id});
  }

  std::int64_t chat(int style, Value display_name, const std::vector<std::int64_t>& handles) {
    const std::int64_t chat =
        run(db_.get(), "INSERT INTO chat (style, display_name) VALUES (?1, ?2)",
            {std::int64_t{style}, display_name});
    for (const std::int64_t h : handles) {
      run(db_.get(), "INSERT INTO chat_handle_join VALUES (?1, ?2)", {chat, h});
    }
    return chat;
  }

  // A message `seconds_ago` before now; chat 0 joins no chat.
  std::int64_t message(std::int64_t chat, std::int64_t handle, std::int64_t seconds_ago, Value text,
                       bool from_me, Value body = nullptr) {
    const std::int64_t id = run(db_.get(),
                                "INSERT INTO message (text, attributedBody, handle_id, date,"
                                " is_from_me) VALUES (?1, ?2, ?3, ?4, ?5)",
                                {text, body, handle, date(seconds_ago), std::int64_t{from_me}});
    if (chat != 0) run(db_.get(), "INSERT INTO chat_message_join VALUES (?1, ?2, 0)", {chat, id});
    return id;
  }

  static std::int64_t date(std::int64_t seconds_ago) {
    return (kNowApple - seconds_ago) * 1'000'000'000;
  }

  sqlite3* db() const { return db_.get(); }

 private:
  static SqliteDb open(const fs::path& path) {
    fs::create_directories(path.parent_path());
    return open_writable_db(path);
  }
  SqliteDb db_;
};

class WhatsAppStore {
 public:
  explicit WhatsAppStore(const fs::path& path, bool wal = false) : db_(open(path)) {
    if (wal) exec_sql(db_.get(), "PRAGMA journal_mode=WAL;");
    exec_sql(db_.get(),
             "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZCONTACTJID"
             " VARCHAR, ZPARTNERNAME VARCHAR, ZLASTMESSAGEDATE TIMESTAMP);"
             "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZISFROMME"
             " INTEGER, ZCHATSESSION INTEGER, ZMESSAGEDATE TIMESTAMP, ZTEXT VARCHAR, ZFROMJID"
             " VARCHAR, ZTOJID VARCHAR);"
             "CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZTITLE"
             " VARCHAR);"
             "CREATE INDEX ZWAMESSAGE_ZCHATSESSION_INDEX ON ZWAMESSAGE (ZCHATSESSION);"
             "CREATE INDEX ZWAMESSAGE_ZMESSAGEDATE_INDEX ON ZWAMESSAGE (ZMESSAGEDATE);");
  }

  std::int64_t session(Value jid, Value partner) {
    return run(db_.get(), "INSERT INTO ZWACHATSESSION (ZCONTACTJID, ZPARTNERNAME) VALUES (?1, ?2)",
               {jid, partner});
  }

  void message(Value session, double seconds_ago, Value text, bool from_me,
               Value from_jid = nullptr) {
    run(db_.get(),
        "INSERT INTO ZWAMESSAGE (ZISFROMME, ZCHATSESSION, ZMESSAGEDATE, ZTEXT, ZFROMJID)"
        " VALUES (?1, ?2, ?3, ?4, ?5)",
        {std::int64_t{from_me}, session, static_cast<double>(kNowApple) - seconds_ago, text,
         from_jid});
  }

  sqlite3* db() const { return db_.get(); }

 private:
  static SqliteDb open(const fs::path& path) {
    fs::create_directories(path.parent_path());
    return open_writable_db(path);
  }
  SqliteDb db_;
};

std::string describe(const Observation& o) {
  return o.source + " | " + o.sender + " | " + o.text + " | " + o.timestamp + " | " + o.id_key;
}

std::vector<std::string> describe(const std::vector<Observation>& observations) {
  std::vector<std::string> lines;
  for (const Observation& o : observations) lines.push_back(describe(o));
  return lines;
}

class ChatStoresTest : public ::testing::Test {
 protected:
  ChatStoresTest() {
    // Contacts as the Contacts app stores them.
    const fs::path book = home_.path() / "Library" / "Application Support" / "AddressBook" /
                          "Sources" / "acct" / "AddressBook-v22.abcddb";
    fs::create_directories(book.parent_path());
    const SqliteDb db = open_writable_db(book);
    exec_sql(db.get(),
             "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME TEXT, ZLASTNAME"
             " TEXT);"
             "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER,"
             " ZFULLNUMBER TEXT);"
             "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', 'Park'), (2, 'Dora', 'Berlin');"
             "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '+1 (555) 123-4567'),"
             " (2, 2, '+49 151 12345678');");
  }

  fs::path messages_path() const { return home_.path() / "Library" / "Messages" / "chat.db"; }
  fs::path whatsapp_path() const {
    return home_.path() / "Library" / "Group Containers" / "group.net.whatsapp.WhatsApp.shared" /
           "ChatStorage.sqlite";
  }

  testing::ScopedTimeZone zone_{"Europe/Berlin"};
  TempDir home_;
  ManualClock clock_{Instant(std::chrono::seconds(kNowUnix))};
  ContactIndex contacts_{home_.path()};
  LogCapture log_;
};

TEST_F(ChatStoresTest, LiveIMessagesAreTheTextsOfTheLastFiveMinutesNewestFirst) {
  MessagesStore store(messages_path());
  const std::int64_t ada = store.handle("+15551234567");
  const std::int64_t ben = store.handle("ben@example.com");
  const std::int64_t chat = store.chat(45, nullptr, {ada});
  store.message(chat, ada, 3600, "An hour ago", false);
  store.message(chat, ada, 300, "At the cut-off", false);
  store.message(chat, ada, 299, "Just inside", false);
  store.message(chat, ada, 240, "Lunch tomorrow?", false);
  store.message(chat, ada, 120, "Sure, 12:30", true);
  // Newer Messages versions keep the text only in attributedBody.
  store.message(0, ben, 60, nullptr, false, Blob{attributed_body("Sent from the archive")});
  store.message(0, 0, 30, "Who is this?", false);
  store.message(chat, ada, 20, "", false);
  store.message(chat, ada, 15, nullptr, false);  // an attachment
  store.message(0, ben, 10, nullptr, false, Blob{attributed_body("cut").substr(0, 40)});
  const std::string before = read_text(messages_path());

  const std::vector<std::string> expected = {
      "imessage | unknown | Who is this? | 2026-01-15T12:59:30 | "
      "imsg-unknown-2026-01-15 12:59:30-3fe6b5685cb0",
      "imessage | ben@example.com | Sent from the archive | 2026-01-15T12:59:00 | "
      "imsg-ben@example.com-2026-01-15 12:59:00-bf493f8576ad",
      "imessage | You | Sure, 12:30 | 2026-01-15T12:58:00 | "
      "imsg-You-2026-01-15 12:58:00-f78d63119da2",
      "imessage | +15551234567 | Lunch tomorrow? | 2026-01-15T12:56:00 | "
      "imsg-+15551234567-2026-01-15 12:56:00-a3bc9fa8a37c",
      "imessage | +15551234567 | Just inside | 2026-01-15T12:55:01 | "
      "imsg-+15551234567-2026-01-15 12:55:01-42f52416f541",
  };
  EXPECT_EQ(expected, describe(collect_imessages(messages_path(), clock_)));
  // Collected again, the same messages carry the same keys.
  EXPECT_EQ(expected, describe(collect_imessages(messages_path(), clock_)));
  EXPECT_EQ((std::vector<std::string>(expected.begin(), expected.begin() + 2)),
            describe(collect_imessages(messages_path(), clock_, {.limit = 2})));
  EXPECT_EQ(3U, collect_imessages(messages_path(), clock_, {.since_minutes = 4}).size());

  EXPECT_EQ("", log_.text());
  EXPECT_EQ(before, read_text(messages_path()));
  // No lock is left behind: the owner can take the database at once.
  exec_sql(store.db(), "BEGIN EXCLUSIVE; COMMIT;");
}

TEST_F(ChatStoresTest, LiveWhatsAppMessagesCarryTheChatJidNewestFirst) {
  WhatsAppStore store(whatsapp_path());
  const std::int64_t dora = store.session("4915112345678@s.whatsapp.net", "Dora");
  const std::int64_t crew = store.session("120363025@g.us", "Trip crew");
  store.message(dora, 300.0, "At the cut-off", false, "4915112345678@s.whatsapp.net");
  store.message(dora, 299.5, "Just inside", false, "4915112345678@s.whatsapp.net");
  store.message(dora, 200.25, "Dinner at 8?", false, "4915112345678@s.whatsapp.net");
  // A group message names the group, not the member who wrote it.
  store.message(crew, 100.5, "Boarding now", false, "447700900456@s.whatsapp.net");
  // Two identical texts within one second share one key.
  store.message(dora, 50.75, "On my way", true);
  store.message(dora, 50.5, "On my way", true);
  store.message(nullptr, 40, "Stray", false);
  store.message(dora, 30, nullptr, false);
  store.message(dora, 25, "", false);
  const std::string before = read_text(whatsapp_path());

  const std::vector<std::string> expected = {
      "whatsapp | unknown | Stray | 2026-01-15T12:59:20 | "
      "wa-unknown-2026-01-15 12:59:20-a61d6176b77f",
      "whatsapp | You | On my way | 2026-01-15T12:59:09 | "
      "wa-You-2026-01-15 12:59:09-4c047babe705",
      "whatsapp | You | On my way | 2026-01-15T12:59:09 | "
      "wa-You-2026-01-15 12:59:09-4c047babe705",
      "whatsapp | 120363025@g.us | Boarding now | 2026-01-15T12:58:19 | "
      "wa-120363025@g.us-2026-01-15 12:58:19-b305d969bf0f",
      "whatsapp | 4915112345678@s.whatsapp.net | Dinner at 8? | 2026-01-15T12:56:39 | "
      "wa-4915112345678@s.whatsapp.net-2026-01-15 12:56:39-d0648a27d95e",
      "whatsapp | 4915112345678@s.whatsapp.net | Just inside | 2026-01-15T12:55:00 | "
      "wa-4915112345678@s.whatsapp.net-2026-01-15 12:55:00-42f52416f541",
  };
  EXPECT_EQ(expected, describe(collect_whatsapp(whatsapp_path(), clock_)));
  EXPECT_EQ((std::vector<std::string>(expected.begin(), expected.begin() + 3)),
            describe(collect_whatsapp(whatsapp_path(), clock_, {.limit = 3})));

  EXPECT_EQ("", log_.text());
  EXPECT_EQ(before, read_text(whatsapp_path()));
  exec_sql(store.db(), "BEGIN EXCLUSIVE; COMMIT;");
}

TEST_F(ChatStoresTest, LiveCollectorsReturnTwentyByDefault) {
  MessagesStore messages(messages_path());
  WhatsAppStore whatsapp(whatsapp_path());
  const std::int64_t session = whatsapp.session("447700900123@s.whatsapp.net", nullptr);
  for (int i = 1; i <= 25; ++i) {
    messages.message(0, 0, 10 * i, "message " + std::to_string(i), false);
    whatsapp.message(session, 10 * i, "message " + std::to_string(i), false);
  }
  for (const auto& collected :
       {collect_imessages(messages_path(), clock_), collect_whatsapp(whatsapp_path(), clock_)}) {
    ASSERT_EQ(20U, collected.size());
    EXPECT_EQ("message 1", collected.front().text);
    EXPECT_EQ("message 20", collected.back().text);
  }
}

TEST_F(ChatStoresTest, MissingStoresGiveNothingAndTheSourcesSaySoOnce) {
  EXPECT_TRUE(collect_imessages(messages_path(), clock_).empty());
  EXPECT_TRUE(collect_whatsapp(whatsapp_path(), clock_).empty());
  EXPECT_EQ("", log_.text());

  IMessageSource imessage(messages_path(), clock_);
  WhatsAppSource whatsapp(whatsapp_path(), clock_);
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_TRUE(imessage.collect().empty());
    EXPECT_TRUE(whatsapp.collect().empty());
  }
  const std::vector<std::string> lines = log_.lines_of(kLogger);
  ASSERT_EQ(2U, lines.size()) << log_.text();
  EXPECT_NE(std::string::npos,
            lines[0].find(" INFO No iMessage database at " + messages_path().string() +
                          "; iMessage messages are not collected"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" INFO No WhatsApp database at ")) << lines[1];

  EXPECT_TRUE(fetch_imessage_contacts_backfill(messages_path(), clock_, contacts_).empty());
  EXPECT_TRUE(fetch_whatsapp_contacts_backfill(whatsapp_path(), clock_, contacts_).empty());
  EXPECT_NE(std::string::npos,
            log_.text().find(" WARNING iMessage DB not at " + messages_path().string() +
                             " \u2014 skipping backfill"))
      << log_.text();
  EXPECT_NE(std::string::npos,
            log_.text().find(" WARNING WhatsApp DB not at " + whatsapp_path().string() +
                             " \u2014 skipping backfill"));
  EXPECT_FALSE(fs::exists(messages_path()));

  // Once the store exists the source reads it.
  MessagesStore store(messages_path());
  store.message(0, store.handle("+15551234567"), 5, "Hello", false);
  EXPECT_EQ(1U, imessage.collect().size());
}

// sender | timestamp | id_key of each digest.
std::vector<std::string> headings(const std::vector<Observation>& digests) {
  std::vector<std::string> lines;
  for (const Observation& o : digests)
    lines.push_back(o.sender + " | " + o.timestamp + " | " + o.id_key);
  return lines;
}

TEST_F(ChatStoresTest, IMessageBackfillDigestsEveryChatWhereTheUserWroteThreeTimes) {
  MessagesStore store(messages_path());
  const std::int64_t ada = store.handle("+15551234567");
  const std::int64_t ben = store.handle("ben@example.com");
  const std::int64_t x3 = store.handle("+15550000003");
  const std::int64_t x4 = store.handle("+15550000004");
  const std::int64_t x5 = store.handle("+15550000005");
  const std::int64_t lone = store.handle("+15550009999");
  const std::int64_t sam = store.handle("+15550007777");
  const std::int64_t blank = store.handle("");

  const std::int64_t one_to_one = store.chat(45, nullptr, {ada});
  store.message(one_to_one, ada, 7200, "Are we still on\nfor Friday?  ", false);
  store.message(one_to_one, ada, 7100, "Yes!", true);
  store.message(one_to_one, ada, 7000, "Bring the map", true);
  store.message(one_to_one, ada, 6900, nullptr, false, Blob{attributed_body("Will do")});
  store.message(one_to_one, ada, 6800, nullptr, false);  // an attachment: counted, not shown
  store.message(one_to_one, ada, 6700, "See you", true);
  store.message(one_to_one, ada, 40 * kDay, "Old news", true);

  const std::int64_t unnamed_group = store.chat(43, nullptr, {ada, ben, x3, x4, x5, blank});
  store.message(unnamed_group, 0, 2 * kDay + 300, "Who brings snacks?", true);
  store.message(unnamed_group, x3, 2 * kDay + 200, "Me!\nAnd drinks", false);
  store.message(unnamed_group, 0, 2 * kDay + 100, "Great", true);
  store.message(unnamed_group, 0, 2 * kDay, "See you all", true);

  const std::int64_t named_group = store.chat(43, "  Harbour trip  ", {ada, sam});
  for (int i = 3; i >= 1; --i) store.message(named_group, 0, kDay + 10 * i, "plan", true);
  store.message(named_group, sam, kDay, "Count me in", false);

  // Only two messages from the user: not active enough.
  const std::int64_t quiet = store.chat(45, nullptr, {lone});
  store.message(quiet, 0, 500, "one", true);
  store.message(quiet, lone, 450, "reply", false);
  store.message(quiet, 0, 400, "two", true);

  const std::int64_t stranger = store.chat(45, nullptr, {sam});
  store.message(stranger, sam, 14400, "Hi, it's Sam", false);
  for (int i = 1; i <= 3; ++i) store.message(stranger, 0, 14400 - 10 * i, "ok", true);

  // Qualifies, but nothing in it has text.
  const std::int64_t attachments = store.chat(45, nullptr, {ada});
  for (int i = 1; i <= 3; ++i) store.message(attachments, 0, 100 - i, nullptr, true);
  const std::string before = read_text(messages_path());

  const std::vector<Observation> digests =
      fetch_imessage_contacts_backfill(messages_path(), clock_, contacts_);
  EXPECT_EQ((std::vector<std::string>{
                "iMessage group (Ada Park, ben@example.com, +15550000003 +2) | "
                "2026-01-13T13:00:00 | imsg-backfill-2-789998400000000000",
                "iMessage group 'Harbour trip' (2 members) | 2026-01-14T13:00:00 | "
                "imsg-backfill-3-790084800000000000",
                "+15550007777 | 2026-01-15T09:00:30 | imsg-backfill-5-790156830000000000",
                "Ada Park (+15551234567) | 2026-01-15T11:08:20 | "
                "imsg-backfill-1-790164500000000000",
            }),
            headings(digests));
  ASSERT_EQ(4U, digests.size());
  for (const Observation& digest : digests) EXPECT_EQ("imessage", digest.source);
  EXPECT_EQ(
      "iMessage group \u2014 4 msgs in last 30 days (3 from user)\n"
      "Participants: Ada Park (+15551234567); ben@example.com; +15550000003; +15550000004; "
      "+15550000005\n"
      "  [2026-01-13 12:55:00] You: Who brings snacks?\n"
      "  [2026-01-13 12:56:40] +15550000003: Me! And drinks\n"
      "  [2026-01-13 12:58:20] You: Great\n"
      "  [2026-01-13 13:00:00] You: See you all",
      digests[0].text);
  EXPECT_EQ(0U, digests[1].text.find(
                    "iMessage group 'Harbour trip' \u2014 4 msgs in last 30 days (3 from user)\n"
                    "Participants: Ada Park (+15551234567); +15550007777\n"))
      << digests[1].text;
  EXPECT_NE(std::string::npos,
            digests[2].text.find("\n  [2026-01-15 09:00:00] +15550007777: Hi, it's Sam\n"));
  EXPECT_EQ(
      "iMessage with Ada Park (+15551234567) \u2014 6 msgs in last 30 days (3 from user)\n"
      "  [2026-01-15 11:00:00] Ada Park (+15551234567): Are we still on for Friday?\n"
      "  [2026-01-15 11:01:40] You: Yes!\n"
      "  [2026-01-15 11:03:20] You: Bring the map\n"
      "  [2026-01-15 11:05:00] Ada Park (+15551234567): Will do\n"
      "  [2026-01-15 11:08:20] You: See you",
      digests[3].text);

  const std::vector<std::string> lines = log_.lines_of(kLogger);
  ASSERT_EQ(2U, lines.size()) << log_.text();
  EXPECT_NE(std::string::npos,
            lines[0].find(" INFO iMessage backfill: 5 qualifying chats (>=3 outbound in last 30 "
                          "days)"))
      << lines[0];
  EXPECT_NE(std::string::npos,
            lines[1].find(" INFO iMessage backfill: returning 4 conversation digests"));

  // The latest messages per chat, still oldest first; the most recently
  // active chats first when only some are taken.
  const std::vector<Observation> short_digests = fetch_imessage_contacts_backfill(
      messages_path(), clock_, contacts_, {.messages_per_contact = 2, .max_chats = 2});
  ASSERT_EQ(1U, short_digests.size());
  EXPECT_EQ(
      "iMessage with Ada Park (+15551234567) \u2014 6 msgs in last 30 days (3 from user)\n"
      "  [2026-01-15 11:05:00] Ada Park (+15551234567): Will do\n"
      "  [2026-01-15 11:08:20] You: See you",
      short_digests[0].text);
  // With a threshold of two the quiet chat joins.
  EXPECT_EQ(5U, fetch_imessage_contacts_backfill(messages_path(), clock_, contacts_,
                                                 {.min_outbound_messages = 2})
                    .size());
  EXPECT_EQ(before, read_text(messages_path()));
}

TEST_F(ChatStoresTest, WhatsAppBackfillNamesChatsAndGroupMembers) {
  WhatsAppStore store(whatsapp_path());
  const std::string dora_jid = "4915112345678@s.whatsapp.net";
  const std::string member_jid = "447700900456@s.whatsapp.net";

  const std::int64_t dora = store.session(dora_jid, "Dora B.");
  store.message(dora, 3600.5, "Hallo!", false, dora_jid);
  store.message(dora, 3500, "Hi Dora", true);
  store.message(dora, 3400, "Train at 9", true);
  store.message(dora, 3300.25, "See you", true);
  store.message(dora, 3200, nullptr, false, dora_jid);  // a photo: counted, not shown

  const std::int64_t eli = store.session("447700900123@s.whatsapp.net", "  Eli  ");
  store.message(eli, 1900, "Hey", false, "447700900123@s.whatsapp.net");
  for (const double ago : {1850.0, 1825.0, 1800.5}) store.message(eli, ago, "sure", true);

  const std::int64_t crew = store.session("120363025@g.us", "Trip crew");
  store.message(crew, 2 * kDay + 400, "Who's in?", false, member_jid);
  store.message(crew, 2 * kDay + 300, "Me", false, dora_jid);
  store.message(crew, 2 * kDay + 250, "Great", false, member_jid);
  store.message(crew, 2 * kDay + 200, "Hello?", false, "");
  store.message(crew, 2 * kDay + 100, "1", true);
  store.message(crew, 2 * kDay + 50, "2", true);
  store.message(crew, 2 * kDay, "3", true);

  const std::int64_t untitled = store.session("99999@g.us", nullptr);
  for (const int ago : {20, 10, 0}) store.message(untitled, kDay + ago, "hi", true);

  const std::int64_t quiet = store.session("447700900777@s.whatsapp.net", nullptr);
  store.message(quiet, 100, "a", true);
  store.message(quiet, 90, "b", true);
  store.message(quiet, 80, "c", false, "447700900777@s.whatsapp.net");

  const std::int64_t bare = store.session("15550001111", nullptr);
  store.message(bare, 7300, "Parcel is here", false, "15550001111");
  for (const int ago : {7200, 7100, 7000}) store.message(bare, ago, "thanks", true);
  const std::string before = read_text(whatsapp_path());

  const std::vector<Observation> digests =
      fetch_whatsapp_contacts_backfill(whatsapp_path(), clock_, contacts_);
  EXPECT_EQ((std::vector<std::string>{
                "WhatsApp group 'Trip crew' | 2026-01-13T13:00:00 | wa-backfill-3-789998400.0",
                "WhatsApp group '99999@g.us' | 2026-01-14T13:00:00 | wa-backfill-4-790084800.0",
                "15550001111 | 2026-01-15T11:03:20 | wa-backfill-6-790164200.0",
                "Dora Berlin (4915112345678) | 2026-01-15T12:04:59 | wa-backfill-1-790168000.0",
                "Eli (447700900123) | 2026-01-15T12:29:59 | wa-backfill-2-790169399.5",
            }),
            headings(digests));
  ASSERT_EQ(5U, digests.size());
  for (const Observation& digest : digests) EXPECT_EQ("whatsapp", digest.source);
  EXPECT_EQ(
      "WhatsApp with WhatsApp group 'Trip crew' \u2014 7 msgs in last 30 days (3 from user)\n"
      "Participants: 447700900456; Dora Berlin (4915112345678)\n"
      "  [2026-01-13 12:53:20] 447700900456: Who's in?\n"
      "  [2026-01-13 12:55:00] Dora Berlin (4915112345678): Me\n"
      "  [2026-01-13 12:55:50] 447700900456: Great\n"
      "  [2026-01-13 12:56:40] unknown: Hello?\n"
      "  [2026-01-13 12:58:20] You: 1\n"
      "  [2026-01-13 12:59:10] You: 2\n"
      "  [2026-01-13 13:00:00] You: 3",
      digests[0].text);
  EXPECT_EQ(0U, digests[1].text.find("WhatsApp with WhatsApp group '99999@g.us' \u2014 3 msgs in "
                                     "last 30 days (3 from user)\n  [2026-01-14 12:59:40] You: hi"))
      << digests[1].text;
  EXPECT_NE(std::string::npos,
            digests[2].text.find("\n  [2026-01-15 10:58:20] 15550001111: Parcel is here\n"));
  EXPECT_EQ(
      "WhatsApp with Dora Berlin (4915112345678) \u2014 5 msgs in last 30 days (3 from user)\n"
      "  [2026-01-15 11:59:59] Dora Berlin (4915112345678): Hallo!\n"
      "  [2026-01-15 12:01:40] You: Hi Dora\n"
      "  [2026-01-15 12:03:20] You: Train at 9\n"
      "  [2026-01-15 12:04:59] You: See you",
      digests[3].text);
  EXPECT_NE(std::string::npos,
            digests[4].text.find("\n  [2026-01-15 12:28:20] Eli (447700900123): Hey\n"));

  const std::vector<std::string> lines = log_.lines_of(kLogger);
  ASSERT_EQ(2U, lines.size()) << log_.text();
  EXPECT_NE(std::string::npos,
            lines[0].find(" INFO WhatsApp backfill: 5 qualifying chats (>=3 outbound in last 30 "
                          "days)"));
  EXPECT_NE(std::string::npos,
            lines[1].find(" INFO WhatsApp backfill: returning 5 conversation digests"));
  EXPECT_EQ(before, read_text(whatsapp_path()));
}

TEST_F(ChatStoresTest, AMessagesStoreWithoutAttributedBodyIsReadByItsTextColumn) {
  {
    MessagesStore store(messages_path());
    const std::int64_t ada = store.handle("+15551234567");
    const std::int64_t chat = store.chat(45, nullptr, {ada});
    for (int i = 1; i <= 3; ++i)
      store.message(chat, ada, 10 * i, "note " + std::to_string(i), true);
    store.message(chat, ada, 5, nullptr, false);
    exec_sql(store.db(), "ALTER TABLE message DROP COLUMN attributedBody;");
  }
  const std::vector<Observation> live = collect_imessages(messages_path(), clock_);
  ASSERT_EQ(3U, live.size());
  EXPECT_EQ("note 1", live.front().text);
  const std::vector<Observation> digests =
      fetch_imessage_contacts_backfill(messages_path(), clock_, contacts_);
  ASSERT_EQ(1U, digests.size());
  EXPECT_EQ(0U, digests[0].text.find("iMessage with Ada Park (+15551234567) \u2014 4 msgs"));
  EXPECT_EQ(std::string::npos, log_.text().find("failed")) << log_.text();
}

enum class Store { kMessages, kWhatsApp };

std::string store_name(Store store) { return store == Store::kMessages ? "iMessage" : "WhatsApp"; }

// A store whose user wrote in one chat, three thousand messages, the newest
// last, so they sit on the file's last pages.
void fill(Store store, const fs::path& path, bool wal = false) {
  if (store == Store::kMessages) {
    MessagesStore messages(path, wal);
    const std::int64_t ada = messages.handle("+15551234567");
    const std::int64_t chat = messages.chat(45, nullptr, {ada});
    exec_sql(messages.db(), "BEGIN;");
    for (int i = 3000; i >= 1; --i) {
      messages.message(chat, ada, i, "message " + std::to_string(i), i % 2 == 0);
    }
    exec_sql(messages.db(), "COMMIT;");
  } else {
    WhatsAppStore whatsapp(path, wal);
    const std::int64_t session = whatsapp.session("447700900123@s.whatsapp.net", "Eli");
    exec_sql(whatsapp.db(), "BEGIN;");
    for (int i = 3000; i >= 1; --i) {
      whatsapp.message(session, i, "message " + std::to_string(i), i % 2 == 0);
    }
    exec_sql(whatsapp.db(), "COMMIT;");
  }
}

std::vector<Observation> collect(Store store, const fs::path& path, const Clock& clock) {
  return store == Store::kMessages ? collect_imessages(path, clock) : collect_whatsapp(path, clock);
}

std::vector<Observation> backfill(Store store, const fs::path& path, const Clock& clock,
                                  ContactIndex& contacts) {
  return store == Store::kMessages ? fetch_imessage_contacts_backfill(path, clock, contacts)
                                   : fetch_whatsapp_contacts_backfill(path, clock, contacts);
}

TEST_F(ChatStoresTest, TheSourcesSayABrokenStoreOnceAnIntervalUntilItReadsAgain) {
  RepeatFilter repeats(clock_);
  IMessageSource source(messages_path(), clock_, &repeats);
  const std::string broken = "iMessage collection failed: " + messages_path().string();
  const auto errors = [&] {
    std::size_t count = 0;
    for (const std::string& line : log_.lines_of(kLogger)) count += line.find(broken) != line.npos;
    return count;
  };
  write_text(messages_path(), std::string(4096, 'x'));
  for (int cycle = 0; cycle < 50; ++cycle) {
    EXPECT_TRUE(source.collect().empty());
    clock_.advance(std::chrono::seconds(3));
  }
  EXPECT_EQ(1u, errors()) << log_.text();
  clock_.advance(std::chrono::minutes(8));
  source.collect();
  ASSERT_EQ(2u, errors()) << log_.text();
  EXPECT_NE(std::string::npos,
            log_.lines_of(kLogger).back().find("(repeated 49 times in the last 10 min)"))
      << log_.text();

  // Readable again, then broken again: said at once.
  fs::remove(messages_path());
  { const MessagesStore readable(messages_path()); }
  source.collect();
  write_text(messages_path(), std::string(4096, 'x'));
  source.collect();
  EXPECT_EQ(3u, errors()) << log_.text();
}

TEST_F(ChatStoresTest, BrokenStoresAreLoggedAndLeftAsTheyWere) {
  const auto not_sqlite = [](Store, const fs::path& path) {
    std::mt19937 random(7);
    std::string noise(8192, '\0');
    for (char& c : noise) c = static_cast<char>(random() & 0xFF);
    write_text(path, noise);
  };
  const auto truncated = [](Store store, const fs::path& path) {
    fill(store, path);
    fs::resize_file(path, fs::file_size(path) / 2);
  };
  const auto missing_table = [](Store, const fs::path& path) {
    const SqliteDb db = open_writable_db(path);
    exec_sql(db.get(), "CREATE TABLE other (x); INSERT INTO other VALUES (1);");
  };
  const auto missing_column = [](Store store, const fs::path& path) {
    fill(store, path);
    const SqliteDb db = open_writable_db(path);
    exec_sql(db.get(), store == Store::kMessages ? "ALTER TABLE message DROP COLUMN is_from_me;"
                                                 : "ALTER TABLE ZWAMESSAGE DROP COLUMN ZISFROMME;");
  };
  const auto unreadable = [](Store store, const fs::path& path) {
    fill(store, path);
    fs::permissions(path, fs::perms::none);
  };
  const struct {
    const char* what;
    std::function<void(Store, const fs::path&)> make;
  } cases[] = {
      {"not SQLite", not_sqlite},       {"truncated", truncated},
      {"missing table", missing_table}, {"missing column", missing_column},
      {"unreadable", unreadable},
  };
  for (const Store store : {Store::kMessages, Store::kWhatsApp}) {
    for (const auto& c : cases) {
      const std::string what = store_name(store) + ", " + c.what;
      if (std::string(c.what) == "unreadable" && ::geteuid() == 0) {
        // Root reads whatever the permissions say.
        std::cout << "skipping " << what << ": running as root\n";
        continue;
      }
      const TempDir dir;
      const fs::path path = dir / "store.db";
      c.make(store, path);
      fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
      const std::string before = read_text(path);
      if (std::string(c.what) == "unreadable") fs::permissions(path, fs::perms::none);

      const LogCapture log;
      // A damaged file may still yield the rows read before the damage.
      const std::vector<Observation> live = collect(store, path, clock_);
      EXPECT_LE(live.size(), 20U) << what;
      EXPECT_TRUE(backfill(store, path, clock_, contacts_).empty()) << what;

      const std::string name = store_name(store);
      EXPECT_NE(std::string::npos,
                log.text().find(" ERROR " + name + " collection failed: " + path.string()))
          << what << "\n"
          << log.text();
      EXPECT_NE(std::string::npos,
                log.text().find(
                    " WARNING " + name +
                    " backfill failed (likely Full Disk Access not granted): " + path.string()))
          << what << "\n"
          << log.text();
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(before, read_text(path)) << what;
      EXPECT_FALSE(fs::exists(path.string() + "-journal")) << what;
    }
  }
}

TEST_F(ChatStoresTest, AStoreLockedByItsOwnerIsReadOnceTheLockIsGone) {
  for (const Store store : {Store::kMessages, Store::kWhatsApp}) {
    const TempDir dir;
    const fs::path path = dir / "store.db";
    fill(store, path);
    const std::string before = read_text(path);
    const SqliteDb owner = open_writable_db(path);
    exec_sql(owner.get(), "BEGIN EXCLUSIVE;");
    {
      const LogCapture log;
      EXPECT_TRUE(collect(store, path, clock_).empty());
      EXPECT_TRUE(backfill(store, path, clock_, contacts_).empty());
      const std::string name = store_name(store);
      EXPECT_NE(std::string::npos, log.text().find(" ERROR " + name + " collection failed: " +
                                                   path.string() + ": locked by another"))
          << log.text();
      EXPECT_NE(std::string::npos, log.text().find(" WARNING " + name +
                                                   " backfill failed (likely Full Disk Access "
                                                   "not granted): " +
                                                   path.string() + ": locked by another"))
          << log.text();
    }
    exec_sql(owner.get(), "COMMIT;");
    EXPECT_EQ(20U, collect(store, path, clock_).size());
    EXPECT_EQ(1U, backfill(store, path, clock_, contacts_).size());
    EXPECT_EQ(before, read_text(path));
  }
}

TEST_F(ChatStoresTest, AnOpenWriteInAWalStoreDoesNotStopReading) {
  for (const Store store : {Store::kMessages, Store::kWhatsApp}) {
    const TempDir dir;
    const fs::path path = dir / "store.db";
    fill(store, path, /*wal=*/true);
    // The owner is in the middle of writing a new message.
    const SqliteDb owner = open_writable_db(path);
    exec_sql(owner.get(), "BEGIN IMMEDIATE;");
    if (store == Store::kMessages) {
      run(owner.get(),
          "INSERT INTO message (text, handle_id, date, is_from_me) VALUES ('new', 1, ?1, 0)",
          {MessagesStore::date(0)});
    } else {
      run(owner.get(),
          "INSERT INTO ZWAMESSAGE (ZISFROMME, ZCHATSESSION, ZMESSAGEDATE, ZTEXT)"
          " VALUES (0, 1, ?1, 'new')",
          {static_cast<double>(kNowApple)});
    }
    {
      const LogCapture log;
      const std::vector<Observation> live = collect(store, path, clock_);
      ASSERT_EQ(20U, live.size());
      EXPECT_EQ("message 1", live.front().text);
      EXPECT_EQ(1U, backfill(store, path, clock_, contacts_).size());
      EXPECT_EQ(std::string::npos, log.text().find("failed")) << log.text();
    }
    // Reading took no lock the owner has to wait for.
    exec_sql(owner.get(), "COMMIT;");
    EXPECT_EQ("new", collect(store, path, clock_).front().text);
  }
}

// Something other than a file at a store's path (a FIFO would hold the
// collection thread in open() until somebody wrote to it) is refused at
// once, and the next cycle tries again.
TEST_F(ChatStoresTest, AStorePathThatIsNoFileIsRefusedWithoutWaiting) {
  for (const Store store : {Store::kMessages, Store::kWhatsApp}) {
    for (const bool folder : {false, true}) {
      const TempDir dir;
      const fs::path path = dir / "store.db";
      if (folder) {
        fs::create_directories(path);
      } else {
        testing::make_fifo(path);
      }
      const std::string what = store_name(store) + (folder ? ", folder" : ", FIFO");
      const LogCapture log;
      std::vector<Observation> live{Observation{}};
      std::vector<Observation> digests{Observation{}};
      const auto read_store = [&] {
        live = collect(store, path, clock_);
        digests = backfill(store, path, clock_, contacts_);
      };
      EXPECT_TRUE(testing::returns_within(std::chrono::seconds(10), {path}, read_store))
          << what << " blocked the collector";
      EXPECT_TRUE(live.empty() && digests.empty()) << what;
      const std::string name = store_name(store);
      EXPECT_NE(std::string::npos, log.text().find(" ERROR " + name + " collection failed: " +
                                                   path.string() + ": not a regular file"))
          << what << "\n"
          << log.text();
      EXPECT_NE(std::string::npos,
                log.text().find(" WARNING " + name +
                                " backfill failed (likely Full Disk Access not granted): " +
                                path.string() + ": not a regular file"))
          << what << "\n"
          << log.text();
    }
  }
}

// The Messages folder of a Mac where Messages is not running: a WAL-mode
// store without -wal and -shm. Reading it leaves nothing beside it.
TEST_F(ChatStoresTest, AClosedWalStoreIsReadWithoutLeavingFilesBesideIt) {
  for (const Store store : {Store::kMessages, Store::kWhatsApp}) {
    const TempDir dir;
    const fs::path path = dir / "store.db";
    fill(store, path, /*wal=*/true);
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    ASSERT_EQ(std::vector<std::string>{"store.db"}, listing());
    const std::string before = read_text(path);
    EXPECT_EQ(20U, collect(store, path, clock_).size());
    EXPECT_EQ(1U, backfill(store, path, clock_, contacts_).size());
    EXPECT_EQ(std::vector<std::string>{"store.db"}, listing()) << store_name(store);
    EXPECT_EQ(before, read_text(path));
  }
}

TEST_F(ChatStoresTest, HostileTextsAreCutByCharactersWithBadBytesReplaced) {
  const std::string invalid =
      "\xff\xfe"
      "Bad \xc3";
  const std::string replaced =
      "\xef\xbf\xbd\xef\xbf\xbd"
      "Bad \xef\xbf\xbd";
  const std::string with_nul("a\0b", 3);
  std::string megabyte;
  while (megabyte.size() < (1U << 20)) megabyte += "\xc3\xa9";  // é
  std::string cut_500;
  for (int i = 0; i < 500; ++i) cut_500 += "\xc3\xa9";
  const std::string lying_body =
      testing::typedstream_prefix() + std::string("\x82\xff\xff\xff\x7f", 5) + "Hi";

  MessagesStore messages(messages_path());
  const std::int64_t odd = messages.handle(
      "+1555\xff"
      "0001");
  const std::int64_t chat = messages.chat(45, nullptr, {odd});
  messages.message(chat, odd, 50, invalid, false);
  messages.message(chat, odd, 40, with_nul, true);
  messages.message(chat, odd, 30, megabyte, true);
  messages.message(chat, odd, 20, nullptr, true, Blob{lying_body});
  messages.message(chat, odd, 10, nullptr, true, Blob{attributed_body(megabyte)});

  WhatsAppStore whatsapp(whatsapp_path());
  const std::int64_t session = whatsapp.session(
      "1555\xff"
      "0001@s.whatsapp.net",
      nullptr);
  whatsapp.message(session, 50, invalid, false,
                   "1555\xff"
                   "0001@s.whatsapp.net");
  whatsapp.message(session, 40, with_nul, true);
  whatsapp.message(session, 30, megabyte, true);
  whatsapp.message(session, 20, "ok", true);
  whatsapp.message(session, 10, nullptr, true);

  const std::vector<Observation> imessages = collect_imessages(messages_path(), clock_);
  ASSERT_EQ(4U, imessages.size());
  EXPECT_EQ(cut_500, imessages[0].text);  // read through attributedBody
  EXPECT_EQ(cut_500, imessages[1].text);
  EXPECT_EQ(with_nul, imessages[2].text);
  EXPECT_EQ(replaced, imessages[3].text);
  EXPECT_EQ(
      "+1555\xef\xbf\xbd"
      "0001",
      imessages[3].sender);

  const std::vector<Observation> wa = collect_whatsapp(whatsapp_path(), clock_);
  ASSERT_EQ(4U, wa.size());
  EXPECT_EQ(cut_500, wa[1].text);
  EXPECT_EQ(with_nul, wa[2].text);
  EXPECT_EQ(replaced, wa[3].text);
  EXPECT_EQ(
      "1555\xef\xbf\xbd"
      "0001@s.whatsapp.net",
      wa[3].sender);

  for (const auto& observations : {imessages, wa}) {
    for (const Observation& o : observations) {
      EXPECT_TRUE(is_valid_utf8(o.id_key) && is_valid_utf8(o.sender)) << o.id_key;
    }
  }

  for (const auto& digests :
       {fetch_imessage_contacts_backfill(messages_path(), clock_, contacts_),
        fetch_whatsapp_contacts_backfill(whatsapp_path(), clock_, contacts_)}) {
    ASSERT_EQ(1U, digests.size());
    const std::string& text = digests[0].text;
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_LE(count_code_points(text), 4000U);
    // Every message counts; the one whose archive lies is not shown.
    EXPECT_NE(std::string::npos, text.find("\u2014 5 msgs in last 30 days (4 from user)")) << text;
    EXPECT_NE(std::string::npos, text.find(": " + replaced + "\n"));
    EXPECT_NE(std::string::npos, text.find(": " + truncate_code_points(megabyte, 300) + "\n"));
    EXPECT_EQ(std::string::npos, text.find("Hi"));
  }
}

// Messages of a few megabytes each (a pasted log, a long forwarded text):
// the collector keeps their first 500 characters and reads no more of them
// than that, whether the text is a text, a blob or archived in
// attributedBody.
TEST_F(ChatStoresTest, LiveCollectorsReadOnlyTheCharactersTheyKeep) {
  std::string huge;
  while (huge.size() < (std::size_t{2} << 20)) huge += "\xc3\xa9";  // é
  const std::string cut_500 = truncate_code_points(huge, 500);
  constexpr int kMessages = 8;
  {
    MessagesStore messages(messages_path());
    const std::int64_t ada = messages.handle("+15551234567");
    const std::int64_t chat = messages.chat(45, nullptr, {ada});
    for (int i = 0; i < kMessages; ++i) {
      const bool archived = i % 2 == 0;
      messages.message(chat, ada, 10 + i, archived ? Value(nullptr) : Value(huge), false,
                       archived ? Value(Blob{attributed_body(huge)}) : Value(nullptr));
    }
    WhatsAppStore whatsapp(whatsapp_path());
    const std::int64_t session = whatsapp.session("447700900123@s.whatsapp.net", "Eli");
    for (int i = 0; i < kMessages; ++i) {
      whatsapp.message(session, 10 + i, i == 0 ? Value(Blob{huge}) : Value(huge), false);
    }
  }
  for (const Store store : {Store::kMessages, Store::kWhatsApp}) {
    const fs::path path = store == Store::kMessages ? messages_path() : whatsapp_path();
    std::vector<Observation> live;
    const std::optional<std::size_t> copies = testing::large_allocations(
        std::size_t{1} << 20, [&] { live = collect(store, path, clock_); });
    ASSERT_EQ(static_cast<std::size_t>(kMessages), live.size()) << store_name(store);
    for (const Observation& o : live) EXPECT_EQ(cut_500, o.text) << store_name(store);
    if (!copies) {
      std::cout << "not counting allocations: this build has no allocator hooks\n";
      continue;
    }
    // SQLite loads a long value into a buffer of its own, which it reuses
    // from row to row; a copy made for each message would show here.
    EXPECT_LT(*copies, static_cast<std::size_t>(kMessages)) << store_name(store);
  }
}

TEST(ChatStoreDetail, WhatsAppDatesAreWrittenInTheShortestDecimalForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {790169399.5, "790169399.5"},
      {790168000.0, "790168000.0"},
      {0.1, "0.1"},
      {790169399.123456, "790169399.123456"},
      {-3.25, "-3.25"},
      {1e16, "10000000000000000.0"},
      {0.0, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, chat_store::shortest_decimal(c.value)) << c.text;
}


// A partner writing steadily while the collector runs every 3 s. However
// often the conversation grows within one minute, and however long it gets,
// every message reaches the observation log whole in some record.
TEST_F(ChatStoresTest, AConversationGrowingEveryFewSecondsLosesNoMessage) {
  const struct {
    int every_seconds;
    int messages;
  } cadences[] = {{6, 25}, {4, 12}};
  for (const auto& c : cadences) {
    const std::string what = "every " + std::to_string(c.every_seconds) + " s";
    const TempDir dir;
    Config config;
    config.HALVORA_HOME = dir / "state";
    config.OBSERVATIONS_LOG = config.HALVORA_HOME / "observations.jsonl";
    MessagesStore store(dir / "chat.db");
    const std::int64_t partner = store.handle("+15559876543");
    ManualClock clock{Instant(std::chrono::seconds(kNowUnix))};
    IMessageSource source(dir / "chat.db", clock);
    SourceTable table;
    table.add(source);
    ContactIndex nobody(dir.path());
    Observer observer(config, table, nobody);

    std::vector<std::string> texts;
    const int last_message_at = c.every_seconds * (c.messages - 1);
    for (int now = 0; now <= last_message_at + 30; now += 3) {
      while (static_cast<int>(texts.size()) < c.messages &&
             static_cast<int>(texts.size()) * c.every_seconds <= now) {
        const int at = static_cast<int>(texts.size()) * c.every_seconds;
        char text[100];
        std::snprintf(text, sizeof text,
                      "message %02zu: a line long enough that twenty of them overflow one record",
                      texts.size() + 1);
        run(store.db(),
            "INSERT INTO message (text, handle_id, date, is_from_me) VALUES (?1, ?2, ?3, 0)",
            {std::string(text), partner, (kNowApple + at) * 1'000'000'000});
        texts.emplace_back(text);
      }
      clock.set(Instant(std::chrono::seconds(kNowUnix + now)));
      (void)observer.collect_all();  // what matters is what reached the log
    }

    std::vector<std::string> records;
    std::istringstream lines(read_text(config.OBSERVATIONS_LOG));
    for (std::string line; std::getline(lines, line);) {
      const boost::json::object record = boost::json::parse(line).as_object();
      records.emplace_back(record.at("text").as_string());
      EXPECT_LE(count_code_points(records.back()), 1500U) << what;
    }
    int missing = 0;
    for (const std::string& text : texts) {
      const std::string line = "  +15559876543: " + text;
      const bool found = std::any_of(records.begin(), records.end(), [&](const std::string& r) {
        const std::size_t at = r.find(line);
        return at != std::string::npos &&
               (at + line.size() == r.size() || r[at + line.size()] == '\n');
      });
      if (!found) ++missing;
    }
    EXPECT_EQ(0, missing) << what << ", of " << texts.size() << " messages";
    if (c.messages > 20) {
      EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
        return r.find("\n  (") != std::string::npos &&
               r.find(" earlier messages cut)\n") != std::string::npos;
      })) << what;
    }
  }
}

// The real monitor in a home holding both stores and the address book: the
// new message of each store reaches the observation log once, the received
// one under the contact's name, the user's own as "You".
TEST_F(ChatStoresTest, TheMonitorLogsNewMessagesOfBothStoresOnce) {
  const auto unix_now =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t apple_now = unix_now - 978307200;
  {
    MessagesStore messages(messages_path());
    const std::int64_t ada = messages.handle("+15551234567");
    run(messages.db(),
        "INSERT INTO message (text, handle_id, date, is_from_me) VALUES (?1, ?2, ?3, 0)",
        {std::string("Lunch at noon?"), ada, (apple_now - 60) * 1'000'000'000});
    WhatsAppStore whatsapp(whatsapp_path());
    const std::int64_t dora = whatsapp.session(std::string("4915112345678@s.whatsapp.net"),
                                               std::string("Dora"));
    run(whatsapp.db(),
        "INSERT INTO ZWAMESSAGE (ZISFROMME, ZCHATSESSION, ZMESSAGEDATE, ZTEXT)"
        " VALUES (1, ?1, ?2, ?3)",
        {dora, static_cast<double>(apple_now) - 30.5, std::string("Bis morgen")});
  }
  const TempDir tmp;
  const fs::path state = tmp / "state";
  write_text(state / "config.yaml",
             "screenshot_enabled: false\nobserve_interval: 0.2\nfirst_integration_delay: 3600\n");
  const testing::ScopedEnv home{"HOME", home_.path().string()};
  const testing::ScopedEnv state_env{"HALVORA_HOME", state.string()};
  const testing::ScopedEnv wiki{"HALVORA_WIKI", (tmp / "wiki").string()};
  const testing::ScopedEnv key{"GEMINI_API_KEY", "AIza-chat-stores-end-to-end"};
  const testing::ScopedEnv base{"HALVORA_GEMINI_BASE_URL", "http://127.0.0.1:9"};
  const testing::ScopedEnv path{"PATH", testing::controlled_path(tmp / "bin", {"git"})};

  std::string error;
  auto monitor = ChildProcess::start({HALVORA_BINARY, "monitor"}, tmp / "monitor.out", &error,
                                    {{"GEMINI_API_KEY", "AIza-chat-stores-end-to-end"}});
  ASSERT_TRUE(monitor) << error;
  const fs::path log = state / "observations.jsonl";
  const auto both_seen = [&] {
    if (!fs::exists(log)) return false;
    const std::string text = read_text(log);
    return text.find("Lunch at noon?") != std::string::npos &&
           text.find("Bis morgen") != std::string::npos;
  };
  for (int i = 0; i < 300 && !both_seen(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Twenty more cycles see the same messages again.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  monitor->interrupt();
  EXPECT_TRUE(monitor->wait_for(std::chrono::seconds(20)).has_value());
  ASSERT_TRUE(both_seen()) << read_text(tmp / "monitor.out");

  // Messages of one cycle within ten minutes of each other become one
  // conversation, whatever their store.
  std::vector<boost::json::object> records;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    records.push_back(boost::json::parse(line).as_object());
  }
  ASSERT_EQ(records.size(), 1u) << read_text(log);
  EXPECT_EQ(records[0].at("source").as_string(), "imessage");
  EXPECT_EQ(records[0].at("sender").as_string(), "Ada Park (+15551234567)");
  const std::string text(records[0].at("text").as_string());
  EXPECT_EQ(text.rfind("CONVERSATION with Ada Park (+15551234567) (2 messages, ", 0), 0u) << text;
  EXPECT_NE(text.find("\n  Ada Park (+15551234567): Lunch at noon?\n  You: Bis morgen"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace halvora
