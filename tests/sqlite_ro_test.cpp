#include "halvora/platform/sqlite_ro.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fifo.hpp"
#include "tests/support/sqlite_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exec_sql;
using testing::open_writable_db;
using testing::SqliteDb;
using testing::TempDir;
using testing::write_text;

void make_fixture(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const SqliteDb db = open_writable_db(path);
  exec_sql(db.get(),
           "CREATE TABLE people (name TEXT, note TEXT);"
           "INSERT INTO people VALUES ('Ana', 'caf\xc3\xa9'), ('Ben', NULL);");
}

// Every row of `SELECT name, note FROM people` as "name|note".
Result<std::vector<std::string>> read_people(const ReadOnlyDatabase& db) {
  Result<SqliteStatement> statement = db.prepare("SELECT name, note FROM people ORDER BY name");
  if (!statement) return statement.error();
  std::vector<std::string> rows;
  for (;;) {
    const Result<bool> row = statement.value().step();
    if (!row) return row.error();
    if (!*row) return rows;
    rows.push_back(statement.value().text(0) + "|" + statement.value().text(1));
  }
}

std::string open_error(const fs::path& path) {
  const Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, 10ms);
  return db ? "" : db.error().message;
}

TEST(ReadOnlyDatabase, ReadsAnyPathExactlyAsNamed) {
  // Each folder name would change the URI if it were pasted in as it is (a
  // query, a fragment, an escape, a space), naming another file or mode.
  const TempDir dir;
  for (const std::string folder :
       {"plain", "a?mode=rwc", "b#mode=rwc", "c%3Fd", "with space", "e?f#g%h &x=1"}) {
    const fs::path path = dir.path() / folder / "people.db";
    make_fixture(path);

    const Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, 10ms);
    ASSERT_TRUE(db.ok()) << folder << ": " << db.error().message;
    const Result<std::vector<std::string>> rows = read_people(*db);
    ASSERT_TRUE(rows.ok()) << folder << ": " << rows.error().message;
    EXPECT_EQ((std::vector<std::string>{"Ana|caf\xc3\xa9", "Ben|"}), *rows) << folder;
  }
  EXPECT_EQ("file:/a%3Fb%23c%25d%20e/x.db?mode=ro", sqlite_read_only_uri("/a?b#c%d e/x.db"));
  EXPECT_EQ("file:/x.db?mode=ro&immutable=1",
            sqlite_read_only_uri("/x.db", ReadOnlyMode::kImmutable));
}

TEST(ReadOnlyDatabase, MissingCorruptAndLockedDatabasesFailToOpenWithTheirCause) {
  const TempDir dir;
  const fs::path missing = dir / "missing.db";

  const fs::path corrupt = dir / "corrupt.db";
  std::mt19937 random(11);
  std::string noise(8192, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  write_text(corrupt, noise);

  const fs::path locked = dir / "locked.db";
  make_fixture(locked);
  const SqliteDb holder = open_writable_db(locked);
  exec_sql(holder.get(), "BEGIN EXCLUSIVE; INSERT INTO people VALUES ('Cy', NULL);");

  const struct {
    fs::path path;
    const char* cause;
  } cases[] = {
      {missing, ": cannot open ("},
      {corrupt, ": not a database, or corrupt ("},
      {locked, ": locked by another connection ("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(0U, open_error(c.path).rfind(c.path.string() + c.cause, 0))
        << c.path << ": " << open_error(c.path);
  }
  EXPECT_FALSE(fs::exists(missing));

  exec_sql(holder.get(), "COMMIT;");
  EXPECT_EQ("", open_error(locked));
}

// Opening a FIFO waits for a writer that never comes; only regular files,
// with regular files beside them, are opened.
TEST(ReadOnlyDatabase, OnlyRegularFilesAreOpened) {
  const struct {
    const char* fifo_suffix;  // beside people.db; empty: people.db itself
    bool folder;              // people.db is a folder instead
  } cases[] = {
      {"", false}, {"-wal", false}, {"-shm", false}, {"-journal", false}, {nullptr, true},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    const fs::path path = dir / "people.db";
    fs::path refused = path;
    if (c.folder) {
      fs::create_directories(path);
    } else {
      if (*c.fifo_suffix != '\0') make_fixture(path);
      refused = path.string() + c.fifo_suffix;
      testing::make_fifo(refused);
    }
    std::string error;
    EXPECT_TRUE(testing::returns_within(10s, {refused}, [&] { error = open_error(path); }))
        << refused << " blocked the open";
    EXPECT_EQ(refused.string() + ": not a regular file", error);
  }
}

// A WAL-mode database nobody has open has no -wal or -shm; reading it must
// not leave them in the owner's folder. While the owner has it open, what
// is only in its -wal is read too.
TEST(ReadOnlyDatabase, ReadingLeavesTheOwnersFolderAsItWas) {
  const auto listing = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const bool wal : {false, true}) {
    const TempDir dir;
    const fs::path path = dir / "people.db";
    make_fixture(path);
    if (wal) exec_sql(open_writable_db(path).get(), "PRAGMA journal_mode=WAL;");
    const std::vector<std::string> before = listing(dir.path());
    ASSERT_EQ(std::vector<std::string>{"people.db"}, before);
    {
      const Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, 10ms);
      ASSERT_TRUE(db.ok()) << db.error().message;
      const Result<std::vector<std::string>> rows = read_people(*db);
      ASSERT_TRUE(rows.ok()) << rows.error().message;
      EXPECT_EQ(2U, rows->size());
    }
    EXPECT_EQ(before, listing(dir.path())) << (wal ? "WAL" : "rollback journal");
  }

  const TempDir dir;
  const fs::path path = dir / "people.db";
  make_fixture(path);
  const SqliteDb owner = open_writable_db(path);
  exec_sql(owner.get(),
           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
           "INSERT INTO people VALUES ('Cy', 'only in the log');");
  const Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, 10ms);
  ASSERT_TRUE(db.ok()) << db.error().message;
  const Result<std::vector<std::string>> rows = read_people(*db);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(3U, rows->size());
}

TEST(ReadOnlyDatabase, WritesThroughTheHandleFail) {
  const TempDir dir;
  const fs::path path = dir / "people.db";
  make_fixture(path);
  const auto before = fs::last_write_time(path);
  {
    const Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, 10ms);
    ASSERT_TRUE(db.ok()) << db.error().message;
    for (const char* sql : {"INSERT INTO people VALUES ('Eve', NULL)", "DELETE FROM people",
                            "CREATE TABLE other (x)", "PRAGMA journal_mode=WAL"}) {
      Result<SqliteStatement> statement = db->prepare(sql);
      ASSERT_TRUE(statement.ok()) << sql << ": " << statement.error().message;
      const Result<bool> row = statement.value().step();
      // A pragma that cannot change the mode reports the old one.
      if (row.ok()) {
        EXPECT_EQ("delete", statement.value().text(0)) << sql;
        continue;
      }
      EXPECT_NE(row.error().message.find("read-only"), std::string::npos)
          << sql << ": " << row.error().message;
    }
    const Result<std::vector<std::string>> rows = read_people(*db);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(2U, rows->size());
    EXPECT_FALSE(db->prepare("SELECT nothing FROM nowhere").ok());
  }
  EXPECT_EQ(before, fs::last_write_time(path));
  EXPECT_FALSE(fs::exists(dir / "people.db-wal"));
}

TEST(ReadOnlyDatabase, BoundValuesStayValuesAndColumnsReadTyped) {
  const TempDir dir;
  const fs::path path = dir / "people.db";
  make_fixture(path);
  {
    const SqliteDb db = open_writable_db(path);
    exec_sql(db.get(), "CREATE TABLE scores (name TEXT, points INTEGER, share REAL);"
                       "INSERT INTO scores VALUES ('Ana', 9007199254740993, 0.25), "
                       "('x'' OR ''1''=''1', 1, NULL);");
  }
  const Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, 10ms);
  ASSERT_TRUE(db.ok()) << db.error().message;
  Result<SqliteStatement> query =
      db->prepare("SELECT name, points, share FROM scores WHERE name = ?1 AND points > ?2");
  ASSERT_TRUE(query.ok());
  // A text that would widen the condition if it were pasted into the SQL.
  ASSERT_TRUE(query.value().bind(1, std::string_view("x' OR '1'='1")).ok());
  ASSERT_TRUE(query.value().bind(2, std::int64_t{0}).ok());
  Result<bool> row = query.value().step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ("x' OR '1'='1", query.value().text(0));
  EXPECT_TRUE(query.value().is_null(2));
  EXPECT_EQ(0.0, query.value().real(2));
  row = query.value().step();
  EXPECT_TRUE(row.ok() && !*row);

  Result<SqliteStatement> exact =
      db->prepare("SELECT points, share FROM scores WHERE share < ?1");
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(exact.value().bind(1, 0.5).ok());
  row = exact.value().step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(9007199254740993, exact.value().integer(0));  // beyond a double's precision
  EXPECT_EQ(0.25, exact.value().real(1));
  EXPECT_FALSE(exact.value().is_null(1));
  EXPECT_FALSE(exact.value().bind(7, 1.0).ok());
}

}  // namespace
}  // namespace halvora
