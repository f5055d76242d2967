// Writable SQLite connections of a test's own, for building fixture
// databases and for holding them the way another program would (a lock, an
// open write). Throws on any failure: a broken fixture is a broken test.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace halvora::testing {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

inline SqliteDb open_writable_db(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  return db;
}

inline void exec_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

}  // namespace halvora::testing
