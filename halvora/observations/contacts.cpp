#include "halvora/observations/contacts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "halvora/base/digest.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/platform/sqlite_ro.hpp"

namespace halvora {
namespace {

constexpr std::string_view kLoggerName = "halvora.observations.contacts";
constexpr std::string_view kDatabaseName = "AddressBook-v22.abcddb";
constexpr std::size_t kNationalDigits = 10;
// The Contacts app may be writing; wait a little, never long.
constexpr std::chrono::milliseconds kBusyTimeout{250};
constexpr std::size_t kPartnerKeyChars = 20;
constexpr std::size_t kKeyDigestDigits = 8;
constexpr std::string_view kConversationKeyPrefix = "thread-";

// One row per person with a first name; the numbers are the distinct entered
// forms joined by commas.
constexpr std::string_view kRecordsSql =
    "SELECT r.ZFIRSTNAME, r.ZLASTNAME, GROUP_CONCAT(DISTINCT p.ZFULLNUMBER) "
    "FROM ZABCDRECORD r LEFT JOIN ZABCDPHONENUMBER p ON p.ZOWNER = r.Z_PK "
    "WHERE r.ZFIRSTNAME IS NOT NULL GROUP BY r.Z_PK ORDER BY r.Z_PK";

struct ContactRecord {
  std::string name;
  std::string numbers;  // comma-separated, as entered
};

// All records of one database, or the reason it could not be read to the
// end; a half-read database contributes nothing.
Result<std::vector<ContactRecord>> read_records(const std::filesystem::path& path) {
  Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, kBusyTimeout);
  if (!db) return db.error();
  Result<SqliteStatement> statement = db->prepare(kRecordsSql);
  if (!statement) return statement.error();

  std::vector<ContactRecord> records;
  for (;;) {
    const Result<bool> row = statement.value().step();
    if (!row) return row.error();
    if (!*row) break;
    std::string name = sanitize_utf8(statement.value().text(0));
    name += ' ';
    name += sanitize_utf8(statement.value().text(1));
    records.push_back({std::move(name), sanitize_utf8(statement.value().text(2))});
  }
  return records;
}

}  // namespace

std::vector<std::filesystem::path> address_book_databases(const std::filesystem::path& home) {
  const std::filesystem::path sources =
      home / "Library" / "Application Support" / "AddressBook" / "Sources";
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(sources, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    std::filesystem::path candidate = it->path() / kDatabaseName;
    if (std::filesystem::is_regular_file(candidate, kind_ec)) paths.push_back(std::move(candidate));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string normalize_phone_number(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() > kNationalDigits) digits.erase(0, digits.size() - kNationalDigits);
  return digits;
}

ContactIndex::ContactIndex(std::filesystem::path home) : home_(std::move(home)) {}

void ContactIndex::build_index() {
  const std::lock_guard lock(mutex_);
  rebuild();
}

std::optional<std::string> ContactIndex::resolve_contact(std::string_view identifier) {
  const std::lock_guard lock(mutex_);
  ensure_built();
  const std::string normalized = normalize_phone_number(identifier);
  if (normalized.empty()) return std::nullopt;
  const auto found = phone_index_.find(normalized);
  if (found == phone_index_.end()) return std::nullopt;
  return found->second;
}

std::string ContactIndex::get_contacts_summary() {
  const std::lock_guard lock(mutex_);
  ensure_built();
  return fmt::format("({} macOS contacts available for name resolution)", name_set_.size());
}

std::vector<std::string> ContactIndex::contact_names() {
  const std::lock_guard lock(mutex_);
  ensure_built();
  std::vector<std::string> names(name_set_.begin(), name_set_.end());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ContactIndex::phones_of(std::string_view lower_name,
                                                 std::size_t limit) {
  const std::lock_guard lock(mutex_);
  ensure_built();
  std::vector<std::string> phones;
  for (const auto& [phone, name] : phone_index_) {
    if (to_lower_ascii(name) == lower_name) phones.push_back(phone);
  }
  std::sort(phones.begin(), phones.end());
  if (phones.size() > limit) phones.resize(limit);
  return phones;
}

void ContactIndex::ensure_built() {
  if (!built_) rebuild();
}

void ContactIndex::rebuild() {
  built_ = true;
  phone_index_.clear();
  name_set_.clear();
  const auto logger = get_logger(kLoggerName);
  for (const std::filesystem::path& path : address_book_databases(home_)) {
    const Result<std::vector<ContactRecord>> records = read_records(path);
    if (!records) {
      logger->debug("Failed to read AddressBook DB: {}", records.error().message);
      continue;
    }
    for (const ContactRecord& record : *records) {
      const std::string name(trim(record.name));
      if (name.empty()) continue;
      name_set_.insert(to_lower_ascii(name));
      std::string_view rest = record.numbers;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string normalized = normalize_phone_number(trim(rest.substr(0, comma)));
        if (!normalized.empty()) phone_index_[normalized] = name;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  logger->info("Loaded {} contacts, {} phone mappings", name_set_.size(), phone_index_.size());
}

namespace {

struct Timed {
  Observation observation;
  std::optional<IsoDateTime> time;
};

bool is_message(const Observation& observation) {
  return observation.source == source_names::kIMessage ||
         observation.source == source_names::kWhatsApp;
}

// Readable times first, by instant; unreadable ones after them.
bool earlier(const Timed& a, const Timed& b) {
  if (!a.time || !b.time) return a.time.has_value() && !b.time.has_value();
  return a.time->instant() < b.time->instant();
}

// The line that tells a conversation shows only its newest messages.
std::string cut_note(std::size_t earlier) {
  return fmt::format("\n  ({} earlier {} cut)", earlier, earlier == 1 ? "message" : "messages");
}

// `whole` (the header and every message line) within kConversationTextLimit.
// When it does not fit, the newest messages that fit whole are kept below a
// note of how many were cut: the older ones were recorded by earlier cycles,
// while the newest are what this record exists for.
std::string conversation_text(const std::string& whole, const std::string& header,
                              const std::vector<std::string>& lines) {
  if (count_code_points(whole) <= kConversationTextLimit) return whole;
  std::size_t first_kept = lines.size();
  std::size_t size = count_code_points(header);
  while (first_kept > 1) {
    const std::size_t with_line = size + count_code_points(lines[first_kept - 1]);
    if (with_line + count_code_points(cut_note(first_kept - 1)) > kConversationTextLimit) break;
    size = with_line;
    --first_kept;
  }
  // Even the newest message alone is too long: it is kept as far as it fits.
  if (first_kept == lines.size()) first_kept = lines.size() - 1;
  std::string text = header + cut_note(first_kept);
  for (std::size_t i = first_kept; i < lines.size(); ++i) text += lines[i];
  return truncate_code_points(text, kConversationTextLimit);
}

Observation merge_run(const std::vector<Timed>& run) {
  std::set<std::string> partner_set;  // std::string order is code point order for UTF-8
  for (const Timed& message : run) {
    if (message.observation.sender != "You") partner_set.insert(message.observation.sender);
  }
  std::string partners;
  for (const std::string& partner : partner_set) {
    if (!partners.empty()) partners += ", ";
    partners += partner;
  }
  if (partners.empty()) partners = "unknown";

  const LocalTime first = run.front().time->wall;
  const LocalTime last = run.back().time->wall;
  const std::string header =
      fmt::format("CONVERSATION with {} ({} messages, {}-{}):", partners, run.size(),
                  format_local(first, "%H:%M"), format_local(last, "%H:%M"));
  std::vector<std::string> lines;
  std::string whole = header;
  for (const Timed& message : run) {
    lines.push_back(
        fmt::format("\n  {}: {}", message.observation.sender, message.observation.text));
    whole += lines.back();
  }

  Observation merged;
  merged.source = run.front().observation.source;
  // Times to the minute and partners alone would name a conversation that
  // grows within a minute the same as before, and its new messages would be
  // dropped as a repeat: the digest of everything said tells them apart.
  merged.id_key = fmt::format("{}{}-{}-{}-{}-{}-{}", kConversationKeyPrefix, merged.source,
                              truncate_code_points(partners, kPartnerKeyChars),
                              format_local(first, "%H%M"), format_local(last, "%H%M"), run.size(),
                              md5_hex(whole).substr(0, kKeyDigestDigits));
  merged.sender = std::move(partners);
  merged.text = conversation_text(whole, header, lines);
  merged.timestamp = run.front().observation.timestamp;
  return merged;
}

}  // namespace

std::vector<Observation> thread_signals(const std::vector<Observation>& observations) {
  std::vector<Timed> others;
  std::vector<Timed> messages;
  for (const Observation& observation : observations) {
    Timed timed{observation, parse_iso(observation.timestamp)};
    if (is_message(observation) && timed.time) {
      messages.push_back(std::move(timed));
    } else {
      others.push_back(std::move(timed));
    }
  }
  if (std::none_of(observations.begin(), observations.end(), is_message)) return observations;

  std::stable_sort(messages.begin(), messages.end(), earlier);
  std::vector<Timed> result = std::move(others);
  std::vector<Timed> run;
  const auto close_run = [&result, &run] {
    if (run.size() >= 2) {
      Observation merged = merge_run(run);
      result.push_back({std::move(merged), run.front().time});
    } else {
      for (Timed& single : run) result.push_back(std::move(single));
    }
    run.clear();
  };
  for (Timed& message : messages) {
    if (!run.empty() &&
        message.time->instant() - run.back().time->instant() > Micros(kThreadWindow)) {
      close_run();
    }
    run.push_back(std::move(message));
  }
  close_run();

  std::stable_sort(result.begin(), result.end(), earlier);
  std::vector<Observation> threaded;
  threaded.reserve(result.size());
  for (Timed& timed : result) threaded.push_back(std::move(timed.observation));
  return threaded;
}

bool is_conversation(const Observation& observation) {
  return is_message(observation) && observation.id_key.starts_with(kConversationKeyPrefix);
}

}  // namespace halvora
