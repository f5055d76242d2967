// What the reflection prompt is made of besides the templates: the wiki cut
// to a size budget, the last week of observations, the last week of event
// pages, and the people that project pages mention without a page of their
// own. Each block reads only what it shows: the observation log from its
// end back to the week's start, never whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "halvora/base/iso_time.hpp"
#include "halvora/observations/contacts.hpp"

namespace halvora {

inline constexpr int kReflectionDays = 7;
inline constexpr std::size_t kObservationBlockChars = 500'000;
inline constexpr std::size_t kObservationBlockLines = 10'000;

// The wiki's pages rendered for the prompt, at most `budget` characters of
// them. When they do not all fit, pages are taken alternately from two
// orders, the most recently modified first and the most linked to (by
// [[links]] on other pages) first, each page that still fits, until none
// does; the taken pages keep the wiki's own order and a last line says how
// many were left out.
struct WikiText {
  std::string text;
  std::size_t pages_shown = 0;
  std::size_t pages_left_out = 0;
};
WikiText wiki_for_prompt(const std::filesystem::path& wiki_dir, std::size_t budget);

// "[<time>] [<source>] <sender>: <text>" for every record of the last
// `days` before `now` (text cut to 2,000 characters), the last 10,000 such
// lines and at most the last 500,000 characters of them. "(no signals)"
// without a log, "(no recent signals)" when none is recent. The log is read
// from its end, and only until those lines are found or 50,000 records in a
// row are older than the window.
std::string recent_observations_block(const std::filesystem::path& log_path, Instant now,
                                      int days = kReflectionDays,
                                      std::size_t max_chars = kObservationBlockChars);

// Every events/<YYYY-MM-DD>/<name>.md from `today` minus `days` on, as
// "### events/<date>/<name>", a blank line and the content, joined by
// "---" lines.
std::string recent_events_block(const std::filesystem::path& wiki_dir,
                                std::chrono::year_month_day today, int days = kReflectionDays);

// A person project pages mention who has no page yet.
struct OrphanCandidate {
  std::string name;
  std::string slug;
  std::vector<std::string> phones;  // at most 3
  std::vector<std::string> emails;  // at most 3
  bool in_macos_contacts = false;
  std::vector<std::string> mentioned_in;  // project slugs, sorted, at most 5
  std::string context_snippet;
};

// Two or three capitalised words on project pages (links removed) that
// name no people or project page and are not excluded, kept when the
// address book or a recent e-mail knows something about them. Throws when
// a project page or the log cannot be read.
std::vector<OrphanCandidate> find_orphan_candidates(const std::filesystem::path& wiki_dir,
                                                    const std::filesystem::path& log_path,
                                                    ContactIndex& contacts,
                                                    const std::vector<std::string>& exclusions);

std::string format_orphan_candidates(const std::vector<OrphanCandidate>& candidates);

// Runs of two or three words of an ASCII capital and lower-case letters,
// separated by white space, standing alone (the names the orphan search
// looks for), left to right.
std::vector<std::string> capitalised_names(std::string_view text);

}  // namespace halvora
