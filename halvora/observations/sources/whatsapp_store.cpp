// The WhatsApp store (ChatStorage.sqlite): tables ZWAMESSAGE and
// ZWACHATSESSION. A JID is a phone number in international digits, "@" and
// a server; a group's ends in "@g.us".
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/chat_store_detail.hpp"
#include "halvora/observations/sources/chat_stores.hpp"

namespace halvora {
namespace {

namespace cs = chat_store;

constexpr std::string_view kStore = "WhatsApp";
constexpr std::string_view kGroupServer = "@g.us";

// SQLite renders the local time: ZMESSAGEDATE is seconds since 2001.
constexpr std::string_view kMessageTime =
    "datetime(m.ZMESSAGEDATE + 978307200, 'unixepoch', 'localtime')";

Result<ReadOnlyDatabase> open_store(const std::filesystem::path& database) {
  return ReadOnlyDatabase::open(database, cs::kBusyTimeout);
}

// The part of a JID before the first "@" (all of it without one).
std::string_view jid_number(std::string_view jid) { return jid.substr(0, jid.find('@')); }

Status collect_live(const std::filesystem::path& database, const Clock& clock,
                    const LiveChatOptions& options, std::vector<Observation>& out) {
  if (options.limit <= 0) return Status::success();
  const Result<ReadOnlyDatabase> db = open_store(database);
  if (!db) return db.error();
  Result<SqliteStatement> query = db->prepare(
      fmt::format("SELECT {}, {}, "
                  "CASE WHEN m.ZISFROMME = 1 THEN 'me' "
                  "ELSE COALESCE(NULLIF(s.ZCONTACTJID, ''), 'unknown') END "
                  "FROM ZWAMESSAGE m LEFT JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION "
                  "WHERE m.ZMESSAGEDATE > ?1 AND m.ZTEXT IS NOT NULL AND m.ZTEXT != '' "
                  "ORDER BY m.ZMESSAGEDATE DESC, m.Z_PK DESC LIMIT ?2",
                  kMessageTime, cs::sql_prefix("m.ZTEXT", cs::kLiveTextBytes)));
  if (!query) return query.error();
  SqliteStatement& statement = query.value();
  const double cutoff =
      cs::apple_seconds(clock.now_utc(), std::chrono::minutes(options.since_minutes));
  for (Status bound : {statement.bind(1, cutoff), statement.bind(2, std::int64_t{options.limit})}) {
    if (!bound) return bound;
  }
  return for_each_row(statement, [&](const SqliteStatement& row) {
    const std::string text = truncate_code_points(row.text(1), cs::kLiveTextChars);
    const std::string time_text = cs::column_text(row, 0);
    std::string sender = cs::column_text(row, 2);
    if (sender == "me") sender = "You";
    Observation observation;
    observation.source = source_names::kWhatsApp;
    observation.id_key = cs::live_key("wa", sender, time_text, text);
    observation.sender = std::move(sender);
    observation.text = text;
    observation.timestamp = cs::local_timestamp(time_text, clock);
    out.push_back(std::move(observation));
    return true;
  });
}

struct SessionRow {
  std::int64_t pk = 0;
  std::string jid;
  std::string partner_name;
  std::int64_t outbound = 0;
  std::int64_t total = 0;
  double last_date = 0;
};

Result<std::vector<SessionRow>> qualifying_sessions(const ReadOnlyDatabase& db, double cutoff,
                                                    const ChatBackfillOptions& options) {
  Result<SqliteStatement> query = db.prepare(
      "SELECT s.Z_PK, s.ZCONTACTJID, s.ZPARTNERNAME, "
      "SUM(CASE WHEN m.ZISFROMME = 1 THEN 1 ELSE 0 END) AS outbound, "
      "COUNT(*), MAX(m.ZMESSAGEDATE) AS last_date "
      "FROM ZWACHATSESSION s JOIN ZWAMESSAGE m ON m.ZCHATSESSION = s.Z_PK "
      "WHERE m.ZMESSAGEDATE > ?1 GROUP BY s.Z_PK HAVING outbound >= ?2 "
      "ORDER BY last_date DESC, s.Z_PK DESC LIMIT ?3");
  if (!query) return query.error();
  SqliteStatement& statement = query.value();
  for (Status bound :
       {statement.bind(1, cutoff), statement.bind(2, std::int64_t{options.min_outbound_messages}),
        statement.bind(3, std::int64_t{std::max(options.max_chats, 0)})}) {
    if (!bound) return bound.error();
  }
  std::vector<SessionRow> sessions;
  const Status read = for_each_row(statement, [&](const SqliteStatement& row) {
    SessionRow session;
    session.pk = row.integer(0);
    session.jid = std::string(trim(cs::column_text(row, 1)));
    session.partner_name = std::string(trim(cs::column_text(row, 2)));
    session.outbound = row.integer(3);
    session.total = row.integer(4);
    session.last_date = row.real(5);
    sessions.push_back(std::move(session));
    return true;
  });
  if (!read) return read.error();
  return sessions;
}

// Who a chat is with, as the digest names it.
struct Chat {
  bool group = false;
  std::string number;  // one-to-one chats only
  std::string label;
};

Chat describe_chat(const SessionRow& session, ContactIndex& contacts) {
  Chat chat;
  if (std::string_view(session.jid).ends_with(kGroupServer)) {
    chat.group = true;
    chat.label = fmt::format("WhatsApp group '{}'",
                             session.partner_name.empty() ? session.jid : session.partner_name);
    return chat;
  }
  chat.number = std::string(jid_number(session.jid));
  std::string name =
      contacts.resolve_contact(chat.number)
          .value_or(session.partner_name.empty() ? chat.number : session.partner_name);
  chat.label = cs::name_with_handle(name, chat.number);
  return chat;
}

struct Message {
  bool from_me = false;
  std::string text;
  std::string from_jid;
  std::string time_text;
};

// The session's latest messages with text, newest first.
Result<std::vector<Message>> session_messages(const ReadOnlyDatabase& db, std::int64_t session,
                                              double cutoff, int per_chat) {
  std::vector<Message> messages;
  if (per_chat <= 0) return messages;
  Result<SqliteStatement> query =
      db.prepare(fmt::format("SELECT m.ZISFROMME, m.ZTEXT, m.ZFROMJID, {} FROM ZWAMESSAGE m "
                             "WHERE m.ZCHATSESSION = ?1 AND m.ZMESSAGEDATE > ?2 "
                             "AND m.ZTEXT IS NOT NULL AND m.ZTEXT != '' "
                             "ORDER BY m.ZMESSAGEDATE DESC, m.Z_PK DESC LIMIT ?3",
                             kMessageTime));
  if (!query) return query.error();
  SqliteStatement& statement = query.value();
  for (Status bound : {statement.bind(1, session), statement.bind(2, cutoff),
                       statement.bind(3, std::int64_t{per_chat})}) {
    if (!bound) return bound.error();
  }
  const Status read = for_each_row(statement, [&](const SqliteStatement& row) {
    messages.push_back({row.integer(0) == 1, cs::column_text(row, 1),
                        std::string(trim(cs::column_text(row, 2))), cs::column_text(row, 3)});
    return true;
  });
  if (!read) return read.error();
  return messages;
}

// A group member by the number of their JID: contact name (or the number)
// with the number.
std::string member(std::string_view from_jid, ContactIndex& contacts) {
  const std::string number(jid_number(from_jid));
  return cs::name_with_handle(contacts.resolve_contact(number).value_or(number), number);
}

std::string sender_of(const Message& message, const Chat& chat, const SessionRow& session,
                      ContactIndex& contacts) {
  if (message.from_me) return "You";
  if (chat.group) return message.from_jid.empty() ? "unknown" : member(message.from_jid, contacts);
  std::string name = contacts.resolve_contact(chat.number).value_or(session.partner_name);
  if (name.empty()) name = chat.number;
  if (name.empty()) name = "unknown";
  return cs::name_with_handle(name, chat.number);
}

// Members in order of their first message (oldest first), the user left out.
std::string participants_line(const std::vector<Message>& oldest_first, ContactIndex& contacts) {
  std::vector<std::string> numbers;
  std::string line;
  for (const Message& message : oldest_first) {
    if (message.from_me || message.from_jid.empty()) continue;
    const std::string number(jid_number(message.from_jid));
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) continue;
    numbers.push_back(number);
    line += line.empty() ? "Participants: " : "; ";
    line += member(message.from_jid, contacts);
  }
  return line;
}

Result<std::vector<Observation>> backfill(const std::filesystem::path& database, const Clock& clock,
                                          ContactIndex& contacts,
                                          const ChatBackfillOptions& options) {
  const Result<ReadOnlyDatabase> db = open_store(database);
  if (!db) return db.error();
  const double cutoff = cs::apple_seconds(clock.now_utc(), bounded_days(options.days));
  Result<std::vector<SessionRow>> sessions = qualifying_sessions(*db, cutoff, options);
  if (!sessions) return sessions.error();
  cs::logger()->info("WhatsApp backfill: {} qualifying chats (>={} outbound in last {} days)",
                     sessions->size(), options.min_outbound_messages, options.days);

  std::vector<Observation> digests;
  for (const SessionRow& session : *sessions) {
    Result<std::vector<Message>> newest_first =
        session_messages(*db, session.pk, cutoff, options.messages_per_contact);
    if (!newest_first) return newest_first.error();
    if (newest_first->empty()) continue;
    const std::string newest_time = newest_first->front().time_text;
    std::vector<Message> messages = std::move(newest_first).value();
    std::reverse(messages.begin(), messages.end());

    const Chat chat = describe_chat(session, contacts);
    std::vector<std::string> lines{
        fmt::format("WhatsApp with {} \u2014 {} msgs in last {} days ({} from user)", chat.label,
                    session.total, options.days, session.outbound)};
    if (chat.group) {
      if (std::string members = participants_line(messages, contacts); !members.empty()) {
        lines.push_back(std::move(members));
      }
    }
    for (const Message& message : messages) {
      lines.push_back(cs::digest_line(message.time_text,
                                      sender_of(message, chat, session, contacts), message.text));
    }
    Observation digest;
    digest.source = source_names::kWhatsApp;
    digest.sender = truncate_code_points(chat.label, cs::kSenderChars);
    digest.text = cs::join_digest(lines);
    digest.timestamp = cs::local_timestamp(newest_time, clock);
    digest.id_key =
        fmt::format("wa-backfill-{}-{}", session.pk, cs::shortest_decimal(session.last_date));
    digests.push_back(std::move(digest));
  }
  return digests;
}

}  // namespace

std::vector<Observation> collect_whatsapp(const std::filesystem::path& database, const Clock& clock,
                                          const LiveChatOptions& options) {
  return cs::run_live(kStore, database, options.repeats, [&](std::vector<Observation>& out) {
    return collect_live(database, clock, options, out);
  });
}

std::vector<Observation> fetch_whatsapp_contacts_backfill(const std::filesystem::path& database,
                                                          const Clock& clock,
                                                          ContactIndex& contacts,
                                                          const ChatBackfillOptions& options) {
  return cs::run_backfill(kStore, database,
                          [&] { return backfill(database, clock, contacts, options); });
}

}  // namespace halvora
