#include "halvora/observations/sources/chat_stores.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "halvora/base/utf8.hpp"
#include "halvora/observations/sources/chat_store_detail.hpp"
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
  std::int64_t message(std::int64_t chat, std::int64_t handle, std::int64_t seconds_ago,
                       Value text, bool from_me, Value body = nullptr) {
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
  EXPECT_EQ(expected.size() - 1,
            collect_imessages(messages_path(), clock_, {.since_minutes = 4}).size());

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

}  // namespace
}  // namespace halvora
