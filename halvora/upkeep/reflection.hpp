// The reflection pass: at set wall-clock hours, one large call to the
// strong model with the whole wiki (within its size budget), a week of
// observations and a week of event pages. The model consolidates the wiki
// and writes a short note of thoughts for the user into reflection.md,
// newest on top. Around the call run deterministic steps: contact
// enrichment of people pages before it; the reply's page updates (through
// the wiki store's one way of applying a model's updates, so the identity
// guard and the self-page's protection hold), goal actions and the goals
// file after it; then the link sweep, the catalog, the search index and one
// "reflect: " commit. Logger "halvora.upkeep.reflect".
//
// The pass blocks for minutes and is meant for a worker thread; a pass
// already running in this process makes another return at once.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "halvora/base/iso_time.hpp"
#include "halvora/core/env.hpp"
#include "halvora/core/secret_store.hpp"
#include "halvora/platform/cancel.hpp"
#include "halvora/search/search.hpp"
#include "halvora/upkeep/goal_actions.hpp"
#include "halvora/upkeep/people_enrichment.hpp"

namespace halvora {

class ContactIndex;
class GeminiClient;

inline constexpr std::string_view kReflectionMarkerFile = "last_reflection_run";
inline constexpr std::string_view kReflectionNoteFile = "reflection.md";

// The latest slot (today's local hours, else yesterday's last) at or
// before `now`; `now` itself when there are no slot hours.
LocalTime most_recent_slot(LocalTime now, const std::vector<int>& slot_hours);

// The end of the last successful pass; nullopt when missing or unreadable
// (a warning for content that is not a time). A time without zone is UTC.
std::optional<Instant> read_reflection_marker(const std::filesystem::path& home);

// Moves last_nightly_run and nightly.md to their present names when only
// the old ones exist; a failed move is ignored.
void migrate_legacy_reflection_files(const std::filesystem::path& home,
                                     const std::filesystem::path& wiki_dir);

// reflection.md with a new entry for `date` directly under its preamble.
std::string reflection_note_with(std::string_view existing, LocalTime date,
                                 std::string_view thoughts);

// The filled reflect template and the sizes of its large parts.
struct ReflectionPrompt {
  std::string text;
  std::size_t wiki_chars = 0;
  std::size_t events_chars = 0;
  std::size_t observations_chars = 0;
  std::size_t pages_left_out = 0;
};

// Gathers the material (the wiki within REFLECT_WIKI_BUDGET, the last week
// of observations and events, goals.md, the orphan candidates, the schema,
// the identity) and fills the "reflect" template. Throws when the template
// or the schema is missing or a project page cannot be read.
ReflectionPrompt build_reflection_prompt(const Env& env, ContactIndex& contacts, LocalTime now);

struct ReflectionServices {
  const Env& env;
  const GeminiClient& gemini;
  ContactIndex& contacts;
  AddressBook& address_book;
  SecretStore& secrets;  // asked for the API key before the pass begins
};

struct ReflectionOptions {
  EnrichmentOptions enrichment;
  GoalActionOptions actions;
  RefreshLimits qmd;
  std::chrono::seconds model_timeout{std::chrono::minutes(10)};
  // Longer thoughts are cut; the note is for reading.
  std::size_t max_thoughts_chars = 50'000;
};

class ReflectionPass {
 public:
  explicit ReflectionPass(ReflectionServices services, ReflectionOptions options = {});

  // Whether a slot has passed since the last successful pass; `now` is the
  // local time (the clock's when not given).
  bool should_run(std::optional<LocalTime> now = std::nullopt) const;

  // One pass: the model's reply object; or {"wiki_updates": [], "thoughts":
  // "", "skipped": "concurrent"} when a pass is running; or with "error":
  // true when it failed (the marker then stays, so the next check retries).
  boost::json::object run(const CancelToken* stop = nullptr);

 private:
  boost::json::object body(const CancelToken* stop);

  ReflectionServices s_;
  ReflectionOptions options_;
  std::mutex running_;
};

}  // namespace halvora
