// The Messages store (chat.db): tables message, handle, chat,
// chat_message_join and chat_handle_join.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/attributed_body.hpp"
#include "halvora/observations/sources/chat_store_detail.hpp"
#include "halvora/observations/sources/chat_stores.hpp"

namespace halvora {
namespace {

namespace cs = chat_store;

constexpr std::string_view kStore = "iMessage";
constexpr std::int64_t kGroupStyle = 43;

// SQLite renders the local time: `date` is nanoseconds since 2001.
constexpr std::string_view kMessageTime =
    "datetime(m.date / 1000000000 + 978307200, 'unixepoch', 'localtime')";

// The live collector reads this much of an attributedBody archive: the
// text's kLiveTextBytes and room for the header before it (the class chain,
// under a hundred bytes in what Messages writes).
constexpr std::size_t kLiveBodyBytes = cs::kLiveTextBytes + 2048;

// Older or stripped-down databases may lack attributedBody; the queries then
// read NULL in its place rather than failing on a column this source can do
// without.
struct BodyColumn {
  std::string select;       // the blob, or NULL
  std::string select_live;  // its first kLiveBodyBytes, or NULL
  std::string has_text;     // SQL: the message has text in either column
};

Result<BodyColumn> body_column(const ReadOnlyDatabase& db) {
  Result<SqliteStatement> probe = db.prepare(
      "SELECT count(*) FROM pragma_table_info('message') "
      "WHERE name = 'attributedBody' COLLATE NOCASE");
  if (!probe) return probe.error();
  const Result<bool> row = probe.value().step();
  if (!row) return row.error();
  const std::string text_present = "(m.text IS NOT NULL AND m.text != '')";
  if (*row && probe.value().integer(0) > 0) {
    return BodyColumn{"m.attributedBody", cs::sql_prefix("m.attributedBody", kLiveBodyBytes),
                      text_present + " OR length(m.attributedBody) > 0"};
  }
  return BodyColumn{"NULL", "NULL", text_present};
}

// The message's text: the text column, else the string archived in
// attributedBody; empty when neither holds any. With `body_prefix`, the
// query read only that many bytes of the archive: one that long may go on,
// and its text is taken as far as the prefix holds it.
std::string message_text(const SqliteStatement& row, int text_column, int body_column,
                         std::size_t body_prefix = 0) {
  std::string text = row.text(text_column);
  if (!text.empty() || row.is_null(body_column)) return text;
  const std::string body = row.text(body_column);
  return body_prefix != 0 && body.size() >= body_prefix ? attributed_body_text_prefix(body)
                                                        : attributed_body_text(body);
}

Result<ReadOnlyDatabase> open_store(const std::filesystem::path& database) {
  return ReadOnlyDatabase::open(database, cs::kBusyTimeout);
}

Status collect_live(const std::filesystem::path& database, const Clock& clock,
                    const LiveChatOptions& options, std::vector<Observation>& out) {
  if (options.limit <= 0) return Status::success();
  const Result<ReadOnlyDatabase> db = open_store(database);
  if (!db) return db.error();
  const Result<BodyColumn> body = body_column(*db);
  if (!body) return body.error();
  Result<SqliteStatement> query = db->prepare(fmt::format(
      "SELECT {}, {}, {}, "
      "CASE WHEN m.is_from_me = 1 THEN 'me' ELSE COALESCE(NULLIF(h.id, ''), 'unknown') END "
      "FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id "
      "WHERE m.date > ?1 AND ({}) "
      "ORDER BY m.date DESC, m.ROWID DESC",
      kMessageTime, cs::sql_prefix("m.text", cs::kLiveTextBytes), body->select_live,
      body->has_text));
  if (!query) return query.error();
  const std::int64_t cutoff =
      cs::apple_nanoseconds(clock.now_utc(), std::chrono::minutes(options.since_minutes));
  if (Status bound = query.value().bind(1, cutoff); !bound) return bound;

  const auto limit = static_cast<std::size_t>(options.limit);
  return for_each_row(query.value(), [&](const SqliteStatement& row) {
    // An archive that yields no text leaves the message out, as one
    // without text would be.
    const std::string text =
        truncate_code_points(message_text(row, 1, 2, kLiveBodyBytes), cs::kLiveTextChars);
    if (text.empty()) return true;
    const std::string time_text = cs::column_text(row, 0);
    std::string sender = cs::column_text(row, 3);
    if (sender == "me") sender = "You";
    Observation observation;
    observation.source = source_names::kIMessage;
    observation.id_key = cs::live_key("imsg", sender, time_text, text);
    observation.sender = std::move(sender);
    observation.text = text;
    observation.timestamp = cs::local_timestamp(time_text, clock);
    out.push_back(std::move(observation));
    return out.size() < limit;
  });
}

struct ChatRow {
  std::int64_t rowid = 0;
  std::string display_name;
  bool group = false;
  std::int64_t outbound = 0;
  std::int64_t total = 0;
  std::int64_t last_date = 0;
};

struct Participant {
  std::string name;
  std::string handle;
};

Result<std::vector<ChatRow>> qualifying_chats(const ReadOnlyDatabase& db, std::int64_t cutoff,
                                              const ChatBackfillOptions& options) {
  Result<SqliteStatement> query = db.prepare(
      "SELECT c.ROWID, c.display_name, c.style, "
      "SUM(CASE WHEN m.is_from_me = 1 THEN 1 ELSE 0 END) AS outbound, "
      "COUNT(*), MAX(m.date) AS last_date "
      "FROM chat c JOIN chat_message_join cmj ON cmj.chat_id = c.ROWID "
      "JOIN message m ON m.ROWID = cmj.message_id "
      "WHERE m.date > ?1 GROUP BY c.ROWID HAVING outbound >= ?2 "
      "ORDER BY last_date DESC, c.ROWID DESC LIMIT ?3");
  if (!query) return query.error();
  SqliteStatement& statement = query.value();
  for (Status bound :
       {statement.bind(1, cutoff), statement.bind(2, std::int64_t{options.min_outbound_messages}),
        statement.bind(3, std::int64_t{std::max(options.max_chats, 0)})}) {
    if (!bound) return bound.error();
  }
  std::vector<ChatRow> chats;
  const Status read = for_each_row(statement, [&](const SqliteStatement& row) {
    ChatRow chat;
    chat.rowid = row.integer(0);
    chat.display_name = std::string(trim(cs::column_text(row, 1)));
    chat.group = row.integer(2) == kGroupStyle;
    chat.outbound = row.integer(3);
    chat.total = row.integer(4);
    chat.last_date = row.integer(5);
    chats.push_back(std::move(chat));
    return true;
  });
  if (!read) return read.error();
  return chats;
}

Result<std::vector<Participant>> participants(const ReadOnlyDatabase& db, std::int64_t chat,
                                              ContactIndex& contacts) {
  Result<SqliteStatement> query = db.prepare(
      "SELECT h.id FROM chat_handle_join chj JOIN handle h ON h.ROWID = chj.handle_id "
      "WHERE chj.chat_id = ?1 AND h.id IS NOT NULL AND h.id != ''");
  if (!query) return query.error();
  if (Status bound = query.value().bind(1, chat); !bound) return bound.error();
  std::vector<Participant> found;
  const Status read = for_each_row(query.value(), [&](const SqliteStatement& row) {
    std::string handle = cs::column_text(row, 0);
    std::string name = contacts.resolve_contact(handle).value_or(handle);
    found.push_back({std::move(name), std::move(handle)});
    return true;
  });
  if (!read) return read.error();
  return found;
}

std::string chat_label(const ChatRow& chat, const std::vector<Participant>& people) {
  if (chat.group && !chat.display_name.empty()) {
    return fmt::format("iMessage group '{}' ({} members)", chat.display_name, people.size());
  }
  if (chat.group) {
    std::string label = "iMessage group (";
    for (std::size_t i = 0; i < people.size() && i < 3; ++i) {
      if (i > 0) label += ", ";
      label += people[i].name;
    }
    if (people.size() > 3) label += fmt::format(" +{}", people.size() - 3);
    return label + ")";
  }
  if (people.empty()) return "unknown";
  return cs::name_with_handle(people.front().name, people.front().handle);
}

std::string chat_header(const ChatRow& chat, const std::vector<Participant>& people, int days) {
  const std::string counts =
      fmt::format("\u2014 {} msgs in last {} days ({} from user)", chat.total, days, chat.outbound);
  if (!chat.group) return fmt::format("iMessage with {} {}", chat_label(chat, people), counts);
  std::string header = chat.display_name.empty()
                           ? fmt::format("iMessage group {}", counts)
                           : fmt::format("iMessage group '{}' {}", chat.display_name, counts);
  header += "\nParticipants: ";
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (i > 0) header += "; ";
    header += cs::name_with_handle(people[i].name, people[i].handle);
  }
  return header;
}

struct DigestMessage {
  std::string time_text;
  std::string line;
};

// The chat's latest messages with text, newest first.
Result<std::vector<DigestMessage>> chat_messages(const ReadOnlyDatabase& db, const BodyColumn& body,
                                                 std::int64_t chat, std::int64_t cutoff,
                                                 int per_chat, ContactIndex& contacts) {
  std::vector<DigestMessage> messages;
  if (per_chat <= 0) return messages;
  Result<SqliteStatement> query = db.prepare(
      fmt::format("SELECT m.is_from_me, m.text, {}, h.id, {} "
                  "FROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id "
                  "LEFT JOIN handle h ON h.ROWID = m.handle_id "
                  "WHERE cmj.chat_id = ?1 AND m.date > ?2 AND ({}) "
                  "ORDER BY m.date DESC, m.ROWID DESC",
                  body.select, kMessageTime, body.has_text));
  if (!query) return query.error();
  for (Status bound : {query.value().bind(1, chat), query.value().bind(2, cutoff)}) {
    if (!bound) return bound.error();
  }
  const auto limit = static_cast<std::size_t>(per_chat);
  const Status read = for_each_row(query.value(), [&](const SqliteStatement& row) {
    const std::string text = sanitize_utf8(message_text(row, 1, 2));
    if (text.empty()) return true;
    std::string who = "You";
    if (row.integer(0) != 1) {
      std::string handle = cs::column_text(row, 3);
      if (handle.empty()) handle = "unknown";
      who = cs::name_with_handle(contacts.resolve_contact(handle).value_or(handle), handle);
    }
    std::string time_text = cs::column_text(row, 4);
    std::string line = cs::digest_line(time_text, who, text);
    messages.push_back({std::move(time_text), std::move(line)});
    return messages.size() < limit;
  });
  if (!read) return read.error();
  return messages;
}

Result<std::vector<Observation>> backfill(const std::filesystem::path& database, const Clock& clock,
                                          ContactIndex& contacts,
                                          const ChatBackfillOptions& options) {
  const Result<ReadOnlyDatabase> db = open_store(database);
  if (!db) return db.error();
  const std::int64_t cutoff = cs::apple_nanoseconds(clock.now_utc(), bounded_days(options.days));
  Result<std::vector<ChatRow>> chats = qualifying_chats(*db, cutoff, options);
  if (!chats) return chats.error();
  cs::logger()->info("iMessage backfill: {} qualifying chats (>={} outbound in last {} days)",
                     chats->size(), options.min_outbound_messages, options.days);
  const Result<BodyColumn> body = body_column(*db);
  if (!body) return body.error();

  std::vector<Observation> digests;
  for (const ChatRow& chat : *chats) {
    const Result<std::vector<Participant>> people = participants(*db, chat.rowid, contacts);
    if (!people) return people.error();
    const Result<std::vector<DigestMessage>> messages =
        chat_messages(*db, *body, chat.rowid, cutoff, options.messages_per_contact, contacts);
    if (!messages) return messages.error();
    if (messages->empty()) continue;

    std::vector<std::string> lines{chat_header(chat, *people, options.days)};
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) lines.push_back(it->line);
    Observation digest;
    digest.source = source_names::kIMessage;
    digest.sender = truncate_code_points(chat_label(chat, *people), cs::kSenderChars);
    digest.text = cs::join_digest(lines);
    digest.timestamp = cs::local_timestamp(messages->front().time_text, clock);
    digest.id_key = fmt::format("imsg-backfill-{}-{}", chat.rowid, chat.last_date);
    digests.push_back(std::move(digest));
  }
  return digests;
}

}  // namespace

std::vector<Observation> collect_imessages(const std::filesystem::path& database,
                                           const Clock& clock, const LiveChatOptions& options) {
  return cs::run_live(kStore, database, options.repeats, [&](std::vector<Observation>& out) {
    return collect_live(database, clock, options, out);
  });
}

std::vector<Observation> fetch_imessage_contacts_backfill(const std::filesystem::path& database,
                                                          const Clock& clock,
                                                          ContactIndex& contacts,
                                                          const ChatBackfillOptions& options) {
  return cs::run_backfill(kStore, database,
                          [&] { return backfill(database, clock, contacts, options); });
}

}  // namespace halvora
