#include "halvora/upkeep/reflection.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/upkeep/goals_file.hpp"
#include "halvora/upkeep/reflection_material.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/link_sweep.hpp"
#include "halvora/wiki/pages.hpp"
#include "halvora/wiki/wiki_git.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int kMaxOutputTokens = 65536;
constexpr double kTemperature = 0.3;
constexpr std::string_view kSeparator = "\n\n---\n\n";
constexpr std::string_view kNotePreamble =
    "# Reflection Notes\n\n*Short notes from your assistant after each reflection pass. Newest "
    "on top.*\n\n";
constexpr std::size_t kLoggedEnrichments = 20;
constexpr std::size_t kLoggedAmbiguous = 10;
constexpr std::size_t kLoggedBrokenLinks = 20;

auto logger() { return get_logger("halvora.upkeep.reflect"); }

json::object failed_result(std::string_view key, json::value marker) {
  return json::object{{"wiki_updates", json::array()}, {"thoughts", ""}, {key, std::move(marker)}};
}

void write_marker(const Env& env) {
  try {
    fs::create_directories(env.config.HALVORA_HOME);
    const Status written = write_file_atomic(env.config.HALVORA_HOME / kReflectionMarkerFile,
                                             format_iso_utc(env.clock.now_utc()));
    if (!written) throw std::runtime_error(written.message());
  } catch (const std::exception& error) {
    logger()->error("Failed to write last_reflection_run marker: {}", error.what());
  }
}

void move_if_only_old(const fs::path& old_path, const fs::path& new_path) {
  std::error_code ec;
  if (fs::exists(old_path, ec) && !fs::exists(new_path, ec)) fs::rename(old_path, new_path, ec);
}

// What the deterministic steps around the model call did.
struct PassCounts {
  EnrichmentReport enrichment;
  int applied = 0;
  LinkifyReport sweep;
  std::size_t thoughts_chars = 0;
};

// The pass's changes as the commit and log.md name them; `updated` words
// the count of applied updates.
std::vector<std::string> change_parts(const PassCounts& c, std::string_view updated) {
  std::vector<std::string> parts;
  if (c.enrichment.pages_changed > 0) {
    parts.push_back(fmt::format("enriched {} contact page(s)", c.enrichment.pages_changed));
  }
  if (c.applied > 0) parts.push_back(fmt::format(fmt::runtime(updated), c.applied));
  if (c.sweep.links_added > 0) {
    parts.push_back(
        fmt::format("linkified {} ref(s) on {} page(s)", c.sweep.links_added, c.sweep.pages_changed));
  }
  return parts;
}

std::string commit_message(const PassCounts& c) {
  const std::vector<std::string> parts = change_parts(c, "cleaned up {} page(s)");
  if (parts.empty()) return "reflect: no-op";
  return fmt::format("reflect: {}", fmt::join(parts, ", "));
}

std::vector<std::string> activity_entries(const PassCounts& c) {
  std::vector<std::string> parts = change_parts(c, "{} page(s) updated");
  if (!c.sweep.broken_refs.empty()) {
    parts.push_back(fmt::format("{} broken ref(s)", c.sweep.broken_refs.size()));
  }
  if (!c.enrichment.ambiguous.empty()) {
    parts.push_back(fmt::format("{} ambiguous macos match(es)", c.enrichment.ambiguous.size()));
  }
  if (c.thoughts_chars > 0) {
    parts.push_back(fmt::format("{} chars of thoughts written to reflection.md", c.thoughts_chars));
  }
  std::vector<std::string> entries{
      parts.empty() ? std::string("nothing to flag") : fmt::format("{}", fmt::join(parts, "; "))};
  for (std::size_t i = 0; i < c.enrichment.changes.size() && i < kLoggedEnrichments; ++i) {
    entries.push_back("enriched " + c.enrichment.changes[i].brief());
  }
  for (std::size_t i = 0; i < c.enrichment.ambiguous.size() && i < kLoggedAmbiguous; ++i) {
    entries.push_back(fmt::format(
        "ambiguous macos contact for {} \xe2\x80\x94 multiple matches, add a unique alias to resolve",
        c.enrichment.ambiguous[i]));
  }
  for (std::size_t i = 0; i < c.sweep.broken_refs.size() && i < kLoggedBrokenLinks; ++i) {
    const auto& [source, target] = c.sweep.broken_refs[i];
    entries.push_back(
        fmt::format("broken wiki link: {} \xe2\x86\x92 [[{}]] (target missing)", source, target));
  }
  return entries;
}

// The reply's thoughts, trimmed and cut to a readable size.
std::string thoughts_of(const json::object& reply, std::size_t max_chars) {
  std::string thoughts(trim(text_field(reply, "thoughts")));
  if (count_code_points(thoughts) > max_chars) {
    logger()->warn("Reflection thoughts of {} characters cut to {}", count_code_points(thoughts),
                   max_chars);
    thoughts = truncate_code_points(thoughts, max_chars);
  }
  return thoughts;
}

template <typename F>
void step(const char* failure, F&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    logger()->error("{}: {}", failure, error.what());
  }
}

}  // namespace

LocalTime most_recent_slot(LocalTime now, const std::vector<int>& slot_hours) {
  if (slot_hours.empty()) return now;
  const auto day = std::chrono::floor<std::chrono::days>(now);
  std::optional<LocalTime> latest;
  for (const int hour : slot_hours) {
    const LocalTime slot = day + std::chrono::hours(hour);
    if (slot <= now && (!latest || slot > *latest)) latest = slot;
  }
  if (latest) return *latest;
  const int last = *std::max_element(slot_hours.begin(), slot_hours.end());
  return day - std::chrono::days(1) + std::chrono::hours(last);
}

std::optional<Instant> read_reflection_marker(const fs::path& home) {
  const std::optional<std::string> text = read_file(home / kReflectionMarkerFile);
  if (!text) return std::nullopt;
  const std::string_view value = trim(*text);
  const std::optional<IsoDateTime> parsed = parse_iso(value);
  if (!parsed) {
    logger()->warn("last_reflection_run file has unparseable content: {}", quote_for_log(value));
    return std::nullopt;
  }
  if (!parsed->utc_offset) return Instant(parsed->wall.time_since_epoch());
  return parsed->instant();
}

void migrate_legacy_reflection_files(const fs::path& home, const fs::path& wiki_dir) {
  move_if_only_old(home / "last_nightly_run", home / kReflectionMarkerFile);
  move_if_only_old(wiki_dir / "nightly.md", wiki_dir / kReflectionNoteFile);
}

std::string reflection_note_with(std::string_view existing, LocalTime date,
                                 std::string_view thoughts) {
  const std::string entry =
      fmt::format("# {}\n\n{}{}", format_local(date, "%A, %B %d, %Y"), thoughts, kSeparator);
  const std::string text = existing.empty() ? std::string(kNotePreamble) : std::string(existing);
  const std::size_t split = text.find(kSeparator);
  const std::string head = text.substr(0, split);
  const std::string rest = split == std::string::npos ? "" : text.substr(split + kSeparator.size());
  if (text.find("\n## ") != std::string::npos || !rest.empty()) {
    return head + std::string(kSeparator) + entry + rest;
  }
  std::string kept = text;
  kept.erase(kept.find_last_not_of(" \t\r\n\f\v") + 1);
  return kept + std::string(kSeparator) + entry;
}

ReflectionPrompt build_reflection_prompt(const Env& env, ContactIndex& contacts, LocalTime now) {
  const fs::path& wiki = env.config.WIKI_DIR;
  const WikiText wiki_text = wiki_for_prompt(wiki, env.config.REFLECT_WIKI_BUDGET);
  if (wiki_text.pages_left_out > 0) {
    logger()->info("Reflection: {} of {} pages fit the prompt's budget of {} bytes",
                   wiki_text.pages_shown, wiki_text.pages_shown + wiki_text.pages_left_out,
                   env.config.REFLECT_WIKI_BUDGET);
  }
  prompts::Fields fields = as_prompt_fields(load_user(wiki, env.config.USER_SLUG));
  fields["wiki_text"] = wiki_text.text;
  fields["recent_observations"] =
      recent_observations_block(env.config.OBSERVATIONS_LOG, from_local(now));
  const std::optional<std::string> goals = read_file(wiki / "goals.md");
  fields["goals"] = goals ? sanitize_utf8(*goals) : std::string("(no goals.md)");
  fields["recent_events"] = recent_events_block(
      wiki, std::chrono::year_month_day{
                std::chrono::sys_days{std::chrono::floor<std::chrono::days>(now).time_since_epoch()}});
  fields["contacts_text"] = contacts.get_contacts_summary();
  const std::vector<OrphanCandidate> orphans = find_orphan_candidates(
      wiki, env.config.OBSERVATIONS_LOG, contacts, env.config.ORPHAN_EXCLUSIONS);
  logger()->info("Reflection enrichment: found {} orphan people candidates with contact info",
                 orphans.size());
  fields["orphan_people"] = format_orphan_candidates(orphans);
  fields["schema"] = prompts::load_schema(wiki);
  fields["current_time"] = format_local(now, "%A, %B %d, %Y \xe2\x80\x94 %H:%M");
  ReflectionPrompt prompt;
  prompt.wiki_chars = fields["wiki_text"].size();
  prompt.events_chars = fields["recent_events"].size();
  prompt.observations_chars = fields["recent_observations"].size();
  prompt.pages_left_out = wiki_text.pages_left_out;
  prompt.text = sanitize_utf8(prompts::fill(prompts::load(wiki, "reflect"), fields));
  return prompt;
}

ReflectionPass::ReflectionPass(ReflectionServices services, ReflectionOptions options)
    : s_(services), options_(std::move(options)) {
  migrate_legacy_reflection_files(s_.env.config.HALVORA_HOME, s_.env.config.WIKI_DIR);
}

bool ReflectionPass::should_run(std::optional<LocalTime> now) const {
  const std::optional<Instant> marker = read_reflection_marker(s_.env.config.HALVORA_HOME);
  if (!marker) return true;
  const LocalTime local = now.value_or(s_.env.clock.now_local());
  return *marker < from_local(most_recent_slot(local, s_.env.config.REFLECT_SLOT_HOURS));
}

json::object ReflectionPass::run(const CancelToken* stop) {
  std::unique_lock lock(running_, std::try_to_lock);
  if (!lock.owns_lock()) {
    logger()->info("Reflection already running \xe2\x80\x94 skipping concurrent invocation");
    return failed_result("skipped", "concurrent");
  }
  json::object reply;
  try {
    reply = body(stop);
  } catch (const std::exception& error) {
    logger()->error("Reflection failed \xe2\x80\x94 not updating last-run marker: {}", error.what());
    return failed_result("error", true);
  }
  write_marker(s_.env);
  return reply;
}

json::object ReflectionPass::body(const CancelToken* stop) {
  const Env& env = s_.env;
  const fs::path& wiki = env.config.WIKI_DIR;
  // A pass that cannot reach the model fails before its first step, or the
  // failed pass retried at every cycle would repeat enrichment and its
  // Gmail look-ups each time.
  if (!s_.secrets.get_api_key()) {
    throw std::runtime_error("no API key: set GEMINI_API_KEY or run halvora configure");
  }
  (void)prompts::load(wiki, "reflect");
  (void)prompts::load_schema(wiki);
  ensure_dirs(wiki);
  try {
    rebuild_index(wiki);
  } catch (const std::exception& error) {
    logger()->debug("index rebuild failed: {}", error.what());
  }
  PassCounts counts;
  step("contact enrichment failed", [&] {
    counts.enrichment = enrich_people_pages(env, s_.address_book, options_.enrichment);
    logger()->info("{}", counts.enrichment.brief());
  });

  const LocalTime now = env.clock.now_local();
  const ReflectionPrompt prompt = build_reflection_prompt(env, s_.contacts, now);
  logger()->info("Reflection: running Pro with {} chars of context (wiki={}, events={}, obs={})",
                 prompt.text.size(), prompt.wiki_chars, prompt.events_chars,
                 prompt.observations_chars);

  ModelRequest request = text_request({.model = env.config.REFLECT_MODEL,
                                       .model_setting = "reflect_model",
                                       .max_output_tokens = kMaxOutputTokens,
                                       .temperature = kTemperature,
                                       .json_reply = true},
                                      prompt.text);
  request.timeout = options_.model_timeout;
  const ModelReply answer = s_.gemini.client().generate(request, stop);
  std::optional<json::value> parsed = parse_json(answer.text);
  if (!parsed || !parsed->is_object()) {
    throw std::runtime_error(fmt::format("the reply is not a JSON object (finish reason {}): {}",
                                         answer.finish_reason.empty() ? "(none)" : answer.finish_reason,
                                         truncate_code_points(answer.text, 200)));
  }
  json::object reply = std::move(parsed->as_object());

  json::array updates;
  if (const json::value* items = reply.if_contains("wiki_updates"); items != nullptr) {
    if (items->is_array()) {
      updates = items->get_array();
    } else if (!items->is_null()) {
      logger()->warn("Reflection: wiki_updates is a {}, not a list; ignored", json_kind_name(*items));
    }
  }
  const AppliedUpdates applied = apply_update_items(env, updates);
  counts.applied = applied.count + applied.missing_deletes;

  if (const json::value* actions = reply.if_contains("goal_actions");
      actions != nullptr && actions->is_array() && !actions->get_array().empty()) {
    step("reflect goal_actions failed",
         [&] { execute_all(env, actions->get_array(), options_.actions); });
  }
  if (const json::value* tasks = reply.if_contains("tasks_update");
      tasks != nullptr && tasks->is_object() && !tasks->get_object().empty()) {
    step("reflect tasks_update failed", [&] {
      const int changed = apply_tasks_update(wiki, env.clock, tasks->get_object());
      if (changed > 0) logger()->info("reflect: updated {} item(s) in goals.md", changed);
    });
  }
  step("linkify pass failed", [&] {
    counts.sweep = linkify_wiki(wiki, /*dry_run=*/false, env.config.USER_SLUG);
    logger()->info("{}", counts.sweep.brief());
  });

  if (counts.applied > 0 || counts.sweep.pages_changed > 0 || counts.enrichment.pages_changed > 0) {
    step("index rebuild failed", [&] { rebuild_index(wiki); });
    const SearchTool search{env.runner, env.config.user_home};
    step("search refresh failed", [&] {
      if (refresh_index_and_embeddings(search, options_.qmd)) {
        logger()->info("QMD index + embeddings refreshed");
      } else {
        logger()->debug("QMD refresh failed");
      }
    });
    step("reflect commit failed", [&] { commit_changes(wiki, env.runner, commit_message(counts)); });
  }

  const std::string thoughts = thoughts_of(reply, options_.max_thoughts_chars);
  counts.thoughts_chars = count_code_points(thoughts);
  if (!thoughts.empty()) {
    const fs::path note = wiki / kReflectionNoteFile;
    const std::optional<std::string> existing = read_file(note);
    const Status written =
        write_file_atomic(note, reflection_note_with(existing ? sanitize_utf8(*existing) : "", now, thoughts));
    if (!written) logger()->error("Failed to write reflection.md: {}", written.message());
  }
  logger()->info("Reflection done: {} pages changed, {} chars of thoughts", counts.applied,
                 counts.thoughts_chars);
  for (const std::string& entry : activity_entries(counts)) {
    if (const Status logged = append_log_entry(wiki, env.clock, "reflect", entry); !logged) {
      logger()->debug("reflect entry for log.md failed: {}", logged.message());
    }
  }
  return reply;
}

}  // namespace halvora
