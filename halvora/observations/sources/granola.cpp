#include "halvora/observations/sources/granola.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/platform/files.hpp"

namespace halvora::granola {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.granola"); }

constexpr std::size_t kSenderChars = 100;
constexpr std::size_t kAiTextChars = 500;
constexpr std::size_t kNotesChars = 3000;
constexpr std::size_t kDigestBudget = 4000;
constexpr std::size_t kDigestReserve = 50;
constexpr std::size_t kMinExcerptBudget = 200;
constexpr std::size_t kDigestChars = 4500;
constexpr std::size_t kJoinedExcerptBudget = 1500;
constexpr std::size_t kEnrichedChars = 5000;
constexpr std::size_t kSenderNames = 3;
constexpr std::size_t kListedNames = 8;

// cache.state of the file, or nullopt when there is no usable file. Throws
// for a file whose outer shape is not the known one.
std::optional<json::object> load_state(const fs::path& cache, bool warn) {
  std::error_code ec;
  if (!fs::exists(cache, ec)) return std::nullopt;
  auto failed = [&](std::string_view why) -> std::optional<json::object> {
    if (warn) logger()->warn("Failed to read Granola cache: {}: {}", cache.string(), why);
    return std::nullopt;
  };
  const auto text = read_file(cache);
  if (!text) return failed("the file cannot be read");
  auto parsed = parse_json(*text);
  if (!parsed) return failed("not valid JSON");
  auto shape_error = [&](std::string_view what) {
    return GranolaCacheError("Granola cache " + cache.string() + " has an unknown shape: " +
                             std::string(what));
  };
  if (!parsed->is_object()) throw shape_error("the top level is not an object");
  auto* outer = parsed->as_object().if_contains("cache");
  if (outer == nullptr || !outer->is_object()) throw shape_error("\"cache\" is not an object");
  auto* state = outer->as_object().if_contains("state");
  if (state == nullptr || !state->is_object()) {
    throw shape_error("\"cache.state\" is not an object");
  }
  return std::move(state->as_object());
}

// The members of state[key] whose values have the wanted kind, in order.
json::object load_member(const fs::path& cache, std::string_view key, bool warn,
                         json::kind wanted) {
  const auto state = load_state(cache, warn);
  json::object kept;
  if (!state) return kept;
  const auto* member = state->if_contains(key);
  if (member == nullptr || member->is_null()) return kept;
  if (!member->is_object()) {
    throw GranolaCacheError("Granola cache " + cache.string() + " has an unknown shape: \"" +
                            std::string(key) + "\" is not an object");
  }
  for (const auto& [id, value] : member->as_object()) {
    if (value.kind() == wanted) kept.emplace(id, value);
  }
  return kept;
}

std::string text_of(const json::object& object, std::string_view key) {
  const auto value = string_field(object, key);
  return value ? sanitize_utf8(*value) : std::string();
}

std::string trimmed_text_of(const json::object& object, std::string_view key) {
  return std::string(trim(text_of(object, key)));
}

const json::object* object_of(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_object() ? &value->as_object() : nullptr;
}

// Any value a person would call "set" marks a deleted document.
bool is_set(const json::value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value->get_bool();
    case json::kind::int64: return value->get_int64() != 0;
    case json::kind::uint64: return value->get_uint64() != 0;
    case json::kind::double_: return value->get_double() != 0.0;
    case json::kind::string: return !value->get_string().empty();
    case json::kind::array: return !value->get_array().empty();
    case json::kind::object: return !value->get_object().empty();
  }
  return false;
}

bool is_deleted(const json::object& document) {
  return is_set(document.if_contains("deleted_at"));
}

const json::array* attendees_of(const json::object& document) {
  const auto* event = object_of(document, "google_calendar_event");
  if (event == nullptr) return nullptr;
  const auto* attendees = event->if_contains("attendees");
  return attendees != nullptr && attendees->is_array() ? &attendees->as_array() : nullptr;
}

std::string creator_email(const json::object& document) {
  const auto* people = object_of(document, "people");
  const auto* creator = people != nullptr ? object_of(*people, "creator") : nullptr;
  return creator != nullptr ? to_lower_ascii(text_of(*creator, "email")) : std::string();
}

// The other attendees' names (display name, else address), the user (the
// notes' creator) left out.
std::vector<std::string> attendee_names(const json::object& document) {
  std::vector<std::string> names;
  const auto* attendees = attendees_of(document);
  if (attendees == nullptr) return names;
  const std::string creator = creator_email(document);
  for (const auto& item : *attendees) {
    if (!item.is_object()) continue;
    const std::string email = text_of(item.as_object(), "email");
    if (to_lower_ascii(email) == creator) continue;
    std::string name = text_of(item.as_object(), "displayName");
    if (name.empty()) name = email;
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::set<std::string> attendee_addresses(const json::object& document) {
  std::set<std::string> addresses;
  if (const auto* attendees = attendees_of(document)) {
    for (const auto& item : *attendees) {
      if (!item.is_object()) continue;
      std::string email = to_lower_ascii(text_of(item.as_object(), "email"));
      if (!email.empty()) addresses.insert(std::move(email));
    }
  }
  return addresses;
}

std::string joined(const std::vector<std::string>& items, std::size_t limit,
                   std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string document_id(const json::object& document) { return text_of(document, "id"); }

struct Entry {
  std::string stamp;  // the first 19 characters of start_timestamp
  std::string source;
  std::string text;   // trimmed, never empty
};

// The entries that have something to say; items of another shape are
// skipped.
std::vector<Entry> spoken_entries(const json::array* transcript) {
  std::vector<Entry> entries;
  if (transcript == nullptr) return entries;
  for (const auto& item : *transcript) {
    if (!item.is_object()) continue;
    const auto& entry = item.as_object();
    std::string text = trimmed_text_of(entry, "text");
    if (text.empty()) continue;
    entries.push_back({truncate_code_points(text_of(entry, "start_timestamp"), 19),
                       text_of(entry, "source"), std::move(text)});
  }
  return entries;
}

std::size_t object_count(const json::array* transcript) {
  if (transcript == nullptr) return 0;
  return static_cast<std::size_t>(
      std::count_if(transcript->begin(), transcript->end(),
                    [](const json::value& item) { return item.is_object(); }));
}

// Lines until the next would bring their summed length (line breaks not
// counted) past the budget.
std::vector<std::string> lines_within(std::vector<std::string> lines, std::size_t budget) {
  std::size_t used = 0;
  std::size_t kept = 0;
  for (; kept < lines.size(); ++kept) {
    const std::size_t length = count_code_points(lines[kept]);
    if (used + length > budget) break;
    used += length;
  }
  lines.resize(kept);
  return lines;
}

std::string markdown_or_plain_notes(const json::object& document) {
  std::string notes = trimmed_text_of(document, "notes_markdown");
  if (notes.empty()) notes = trimmed_text_of(document, "notes_plain");
  return notes;
}

// What a matched document adds to its calendar observation, each part only
// when there is something to say.
std::vector<std::string> additions_for(const json::object& document,
                                       const json::array* transcript) {
  std::vector<std::string> additions;
  const std::string overview = trimmed_text_of(document, "overview");
  const std::string summary = trimmed_text_of(document, "summary");
  const std::string notes = markdown_or_plain_notes(document);
  if (!overview.empty()) {
    additions.push_back("AI Overview: " + truncate_code_points(overview, kAiTextChars));
  }
  if (!summary.empty()) {
    additions.push_back("AI Summary: " + truncate_code_points(summary, kAiTextChars));
  }
  if (!notes.empty()) {
    additions.push_back("Meeting Notes:\n" + truncate_code_points(notes, kNotesChars));
  }
  std::vector<std::string> lines;
  for (const Entry& entry : spoken_entries(transcript)) {
    lines.push_back("  [" + entry.stamp + "]: " + entry.text);
  }
  lines = lines_within(std::move(lines), kJoinedExcerptBudget);
  if (!lines.empty()) additions.push_back("Transcript excerpt:\n" + joined(lines, lines.size(), "\n"));
  return additions;
}

std::string local_date(LocalTime time) { return format_iso(time).substr(0, 10); }

}  // namespace

fs::path cache_path(const fs::path& user_home) {
  return user_home / "Library" / "Application Support" / "Granola" / "cache-v6.json";
}

json::object load_documents(const fs::path& cache) {
  return load_member(cache, "documents", true, json::kind::object);
}

json::object load_transcripts(const fs::path& cache) {
  return load_member(cache, "transcripts", false, json::kind::array);
}

std::optional<Observation> build_observation(const json::object& document,
                                             const json::array* transcript) {
  std::string title = text_of(document, "title");
  if (title.empty()) title = "(untitled meeting)";
  const auto created = parse_iso_local(text_of(document, "created_at"));
  if (!created) return std::nullopt;
  const std::string overview = trimmed_text_of(document, "overview");
  const std::string summary = trimmed_text_of(document, "summary");
  const std::string notes = markdown_or_plain_notes(document);
  const std::vector<std::string> names = attendee_names(document);
  const bool has_transcript = object_count(transcript) > 0;
  const bool has_content = !notes.empty() || has_transcript || !overview.empty() ||
                           !summary.empty();
  if (!has_content && names.empty()) return std::nullopt;

  std::vector<std::string> lines;
  lines.push_back(names.empty() ? "Meeting: " + title
                                : "Meeting: " + title + " (with " +
                                      joined(names, kListedNames, ", ") + ")");
  if (const auto* event = object_of(document, "google_calendar_event")) {
    if (const auto* start = object_of(*event, "start")) {
      std::string scheduled = text_of(*start, "dateTime");
      if (scheduled.empty()) scheduled = text_of(*start, "date");
      if (!scheduled.empty()) lines.push_back("Scheduled: " + truncate_code_points(scheduled, 19));
    }
  }
  if (const auto updated = parse_iso_local(text_of(document, "updated_at"));
      updated && *updated > *created) {
    const auto minutes = std::chrono::floor<std::chrono::minutes>(*updated - *created).count();
    if (minutes > 1) lines.push_back("Duration: ~" + std::to_string(minutes) + " minutes");
  }
  if (!has_content) lines.push_back("(No notes or transcript recorded for this meeting.)");
  if (!overview.empty()) lines.push_back("Overview: " + truncate_code_points(overview, kAiTextChars));
  if (!summary.empty()) lines.push_back("Summary: " + truncate_code_points(summary, kAiTextChars));
  if (!notes.empty()) lines.push_back("Notes:\n" + truncate_code_points(notes, kNotesChars));
  if (has_transcript) {
    std::size_t used = 0;
    for (const auto& line : lines) used += count_code_points(line);
    // Signed: a long digest leaves no budget at all.
    const auto budget = static_cast<long long>(kDigestBudget) - static_cast<long long>(used) -
                        static_cast<long long>(kDigestReserve);
    if (budget > static_cast<long long>(kMinExcerptBudget)) {
      std::vector<std::string> excerpt;
      for (const Entry& entry : spoken_entries(transcript)) {
        excerpt.push_back("  [" + entry.stamp + "] (" + entry.source + "): " + entry.text);
      }
      excerpt = lines_within(std::move(excerpt), static_cast<std::size_t>(budget));
      if (!excerpt.empty()) {
        lines.push_back("Transcript excerpt:");
        lines.insert(lines.end(), excerpt.begin(), excerpt.end());
      }
    }
  }

  Observation observation;
  observation.source = std::string(source_names::kGranola);
  observation.sender = truncate_code_points(
      names.empty() ? "Meeting: " + title : "Meeting with " + joined(names, kSenderNames, ", "),
      kSenderChars);
  observation.text = truncate_code_points(joined(lines, lines.size(), "\n"), kDigestChars);
  observation.timestamp = format_iso(*created);
  const std::string id = document_id(document);
  observation.id_key = "granola-" + (id.empty() ? title : id);
  return observation;
}

}  // namespace halvora::granola

namespace halvora {

std::vector<Observation> enrich_calendar_observations(std::vector<Observation> observations,
                                                      const std::filesystem::path& user_home,
                                                      LocalTime now, int days) {
  namespace json = boost::json;
  const auto cache = granola::cache_path(user_home);
  const json::object documents = granola::load_documents(cache);
  if (documents.empty()) return observations;
  const json::object transcripts = granola::load_transcripts(cache);

  struct Candidate {
    const json::object* document;
    const json::array* transcript;  // nullptr: none
    std::set<std::string> addresses;
  };
  // In cache order. A document's place here is its identity for "matched":
  // a document without an id is still one document.
  std::vector<Candidate> candidates;
  std::map<std::string, std::vector<std::size_t>> by_date;
  const LocalTime cutoff =
      now - bounded_days(days);
  for (const auto& [key, value] : documents) {
    const json::object& document = value.as_object();
    if (granola::is_deleted(document)) continue;
    const auto created = parse_iso_local(granola::text_of(document, "created_at"));
    if (!created || *created < cutoff) continue;
    std::string id = granola::document_id(document);
    if (id.empty()) id = std::string(key);
    const auto* transcript = transcripts.if_contains(id);
    by_date[granola::local_date(*created)].push_back(candidates.size());
    candidates.push_back({&document, transcript != nullptr ? &transcript->as_array() : nullptr,
                          granola::attendee_addresses(document)});
  }

  std::set<std::size_t> matched;
  for (Observation& observation : observations) {
    const auto when = parse_iso_local(observation.timestamp);
    if (!when) continue;
    const auto day = by_date.find(granola::local_date(*when));
    if (day == by_date.end()) continue;
    const std::string text = to_lower_ascii(observation.text);
    std::optional<std::size_t> best;
    std::size_t best_overlap = 0;
    for (const std::size_t index : day->second) {
      std::size_t overlap = 0;
      for (const std::string& address : candidates[index].addresses) {
        if (text.find(address) != std::string::npos) ++overlap;
      }
      // Strictly greater: on a tie the document earlier in the cache stays.
      if (overlap > best_overlap) {
        best = index;
        best_overlap = overlap;
      }
    }
    if (!best) continue;
    matched.insert(*best);
    const auto additions =
        granola::additions_for(*candidates[*best].document, candidates[*best].transcript);
    if (additions.empty()) continue;
    observation.text = truncate_code_points(
        observation.text + "\n\n" + granola::joined(additions, additions.size(), "\n\n"),
        granola::kEnrichedChars);
  }

  std::vector<Observation> standalone;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (matched.contains(index)) continue;
    if (auto built = granola::build_observation(*candidates[index].document,
                                                candidates[index].transcript)) {
      standalone.push_back(std::move(*built));
    }
  }
  if (!standalone.empty()) {
    // Local timestamps of one form sort as text in time order.
    std::stable_sort(standalone.begin(), standalone.end(),
                     [](const Observation& a, const Observation& b) {
                       return a.timestamp < b.timestamp;
                     });
    granola::logger()->info(
        "Granola enrichment: matched {} calendar events, {} unmatched Granola docs emitted "
        "standalone",
        matched.size(), standalone.size());
  }
  observations.insert(observations.end(), std::make_move_iterator(standalone.begin()),
                      std::make_move_iterator(standalone.end()));
  return observations;
}

}  // namespace halvora
