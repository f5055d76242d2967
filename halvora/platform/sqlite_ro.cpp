#include "halvora/platform/sqlite_ro.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "halvora/base/strings.hpp"

namespace halvora {
namespace {

// An error worded "<path>: <what> (<SQLite's message>)".
Error sqlite_error(std::string_view where, int code, sqlite3* db) {
  std::string what;
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      what = "locked by another connection";
      break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      what = "not a database, or corrupt";
      break;
    case SQLITE_CANTOPEN:
      what = "cannot open";
      break;
    case SQLITE_READONLY:
      what = "opened read-only";
      break;
    default:
      what = "cannot read";
      break;
  }
  const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{std::string(where) + ": " + what + " (" + detail + ")", {}};
}

// The files SQLite opens beside a database.
constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};

// Bytes 18 and 19 of the file header, the write and read format versions,
// are 2 in a WAL-mode database.
constexpr off_t kFormatVersionsOffset = 18;
constexpr char kWalFormat = 2;

Error open_failure(const std::filesystem::path& path, int error) {
  return Error{path.string() + ": cannot open (" + std::generic_category().message(error) + ")",
               {}};
}

Error not_regular(const std::filesystem::path& path) {
  return Error{path.string() + ": not a regular file", {}};
}

// Whether the header of the regular file at `path` says WAL mode; an error
// for anything but a regular file. Opening without waiting keeps a FIFO
// from blocking the check itself.
Result<bool> regular_file_in_wal_mode(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return open_failure(path, errno);
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::array<char, 2> versions{};
  const bool read =
      regular && ::pread(fd, versions.data(), versions.size(), kFormatVersionsOffset) ==
                     static_cast<ssize_t>(versions.size());
  ::close(fd);
  if (!regular) return not_regular(path);
  return read && versions[0] == kWalFormat && versions[1] == kWalFormat;
}

// How to open the database at `path`, or why not to. A companion that is
// there but is not a regular file is refused like the database itself.
Result<ReadOnlyMode> read_only_mode(const std::filesystem::path& path) {
  const Result<bool> wal = regular_file_in_wal_mode(path);
  if (!wal) return wal.error();
  bool wal_files = false;  // a -wal or -shm: open now, or left by a crash
  for (const std::string_view suffix : kCompanions) {
    const std::filesystem::path companion = path.string() + std::string(suffix);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(companion, ec);
    if (status.type() == std::filesystem::file_type::not_found) continue;
    if (ec) return open_failure(companion, ec.value());
    if (status.type() != std::filesystem::file_type::regular) return not_regular(companion);
    if (suffix != "-journal") wal_files = true;
  }
  // A rollback-journal database is read through its owner's locks: mode=ro
  // creates nothing beside it, and immutable would ignore a write in
  // progress.
  return *wal && !wal_files ? ReadOnlyMode::kImmutable : ReadOnlyMode::kShared;
}

}  // namespace

std::string sqlite_read_only_uri(const std::filesystem::path& path, ReadOnlyMode mode) {
  return "file:" + percent_encode(path.string(), "/") +
         (mode == ReadOnlyMode::kImmutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

SqliteStatement::SqliteStatement(sqlite3_stmt* statement, sqlite3* db, std::string where)
    : statement_(statement), db_(db), where_(std::move(where)) {}

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(where_, rc, db_);
}

Status SqliteStatement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_.get(), index, value);
  if (rc != SQLITE_OK) return sqlite_error(where_, rc, db_);
  return Status::success();
}

Status SqliteStatement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(statement_.get(), index, value);
  if (rc != SQLITE_OK) return sqlite_error(where_, rc, db_);
  return Status::success();
}

Status SqliteStatement::bind(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return sqlite_error(where_, rc, db_);
  return Status::success();
}

std::int64_t SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

double SqliteStatement::real(int column) const {
  return sqlite3_column_double(statement_.get(), column);
}

bool SqliteStatement::is_null(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::string SqliteStatement::text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

void ReadOnlyDatabase::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

ReadOnlyDatabase::ReadOnlyDatabase(sqlite3* db, std::filesystem::path path)
    : db_(db), path_(std::move(path)) {}

Result<ReadOnlyDatabase> ReadOnlyDatabase::open(const std::filesystem::path& path,
                                                std::chrono::milliseconds busy_timeout) {
  const Result<ReadOnlyMode> mode = read_only_mode(path);
  if (!mode) return mode.error();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(sqlite_read_only_uri(path, *mode).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // The handle exists (and must be closed) even when opening failed.
  ReadOnlyDatabase database(raw, path);
  if (raw == nullptr) return Error{path.string() + ": cannot open (out of memory)", {}};
  if (rc != SQLITE_OK) return sqlite_error(path.string(), rc, raw);
  const auto timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
      std::max<std::chrono::milliseconds::rep>(busy_timeout.count(), 0), INT_MAX));
  sqlite3_busy_timeout(raw, timeout_ms);
  // Opening is lazy; reading the schema is what meets a lock or garbage.
  const int probe = sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                                 nullptr);
  if (probe != SQLITE_OK) return sqlite_error(path.string(), probe, raw);
  return Result<ReadOnlyDatabase>(std::move(database));
}

Result<SqliteStatement> ReadOnlyDatabase::prepare(std::string_view sql) const {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return sqlite_error(path_.string(), rc, db_.get());
  }
  return SqliteStatement(statement, db_.get(), path_.string());
}

}  // namespace halvora
