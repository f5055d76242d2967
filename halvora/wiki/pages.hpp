// Wiki pages: layout, slugs, safe writes and the batch application of model
// page updates.
//
// Layout under WIKI_DIR: people/<slug>.md, projects/<slug>.md,
// events/YYYY-MM-DD/<slug>.md, and .backups/ with a copy of every page taken
// before it is overwritten or deleted. Every path is built from slugs that
// hold only a-z, 0-9 and "-", so no text from a model reply can name a file
// outside its category folder. Pages are replaced atomically, so a crash
// never leaves a half-written page. Logger "halvora.wiki.pages".
#pragma once

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "halvora/base/result.hpp"
#include "halvora/core/env.hpp"

namespace halvora {

inline constexpr std::array<std::string_view, 3> CATEGORIES = {"people", "projects", "events"};

// A page the store will not touch for its own sake (a symbolic link on its
// path, the self-page a model wanted gone): that one item is refused, while
// the wiki itself can be written. Every other failure of a write is the
// wiki's (a folder that cannot be made, a failed backup or write).
class PageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Page {
  std::string category;
  std::string slug;
  std::string title;
  std::string content;
};

// Lower case; every run of characters other than a-z and 0-9 becomes one
// "-"; hyphens trimmed. When nothing is left (a name in a script without
// Latin letters, say), "unnamed-" and the first 8 hexadecimal digits of the
// MD5 of the name's bytes, so two such names still get two pages.
std::string slugify(std::string_view name);

// Creates people/, projects/, events/ and .backups/ when missing.
void ensure_dirs(const std::filesystem::path& wiki_dir);

// Every .md file directly inside each category folder (dated event folders
// are not entered), categories in order, files in name order.
std::vector<Page> read_all_pages(const std::filesystem::path& wiki_dir);

// Where a page lives. Throws std::invalid_argument("bad category: ...").
std::filesystem::path page_path(const Env& env, std::string_view category,
                                std::string_view slug);

// Copies an existing page to .backups/<folder>-<name>-<YYYYMMDD-HHMMSS>.md.
// Throws std::system_error when the copy cannot be written.
void backup_page(const Env& env, const std::filesystem::path& path);

// (frontmatter block with its trailing blank lines, body); ("", text) when
// the text does not start with a block.
std::pair<std::string, std::string> extract_frontmatter(std::string_view text);

// The new text, with the old page's frontmatter grafted back on when the new
// text has none and the old one had; true when grafted.
std::pair<std::string, bool> preserve_frontmatter(std::string_view new_text,
                                                  std::string_view old_text);

// Writes a page (backup first, frontmatter kept, trailing white space cut to
// one line feed) and returns its path. Throws std::invalid_argument for a
// bad category and std::system_error when the backup or the write fails.
std::filesystem::path write_page(const Env& env, std::string_view category,
                                 std::string_view slug, std::string_view content);

// write_page for text a model wrote (integration, onboarding, reflection,
// chat, tools): the self-page's identity fields and every page's `self` key
// stay as the page on disk has them (guard_identity in identity_guard.hpp),
// and a warning names the page and the fields kept, never their values.
std::filesystem::path write_model_page(const Env& env, std::string_view category,
                                       std::string_view slug, std::string_view content);

// True when the page is the self-page load_user reads, under any spelling
// that reaches its file. For model-driven changes that would remove it by
// another road than delete_model_page (a rename). Throws like delete_page,
// and PageRefused when a symbolic link stands on the page's path.
bool is_self_page(const Env& env, std::string_view category, std::string_view slug);

// Removes a page after backing it up; false when there was none.
bool delete_page(const Env& env, std::string_view category, std::string_view slug);

// delete_page for a deletion a model asked for: the self-page is refused
// (PageRefused naming it), since without it every prompt would speak of a
// generic user until a backup is restored. Every model-driven writer deletes
// through this, as it writes through write_model_page.
bool delete_model_page(const Env& env, std::string_view category, std::string_view slug);

// The pages as prompt text; "(no wiki pages yet)" when there are none.
std::string render_for_prompt(const std::vector<Page>& pages);

// What applying a batch of update items did.
struct AppliedUpdates {
  int count = 0;                     // pages written or deleted
  int missing_deletes = 0;           // deletions of pages that were not there
  std::vector<std::string> changed;  // "category/slug" as the items gave them
  // Items that failed for the wiki's sake (see PageRefused); invalid and
  // refused items are only skipped.
  int wiki_failures = 0;

  // Nothing could be applied and the wiki itself was the reason: the items
  // are worth keeping until it can be written again.
  bool wiki_unwritable() const { return count == 0 && wiki_failures > 0; }

  // An error saying so when the wiki is unwritable; success otherwise.
  Status status() const;
};

// Writes and deletes the pages of a model's `wiki_updates` array item by
// item (write_model_page, delete_model_page). An item that is invalid or
// cannot be applied is logged and skipped; the rest are applied.
AppliedUpdates apply_update_items(const Env& env, const boost::json::array& updates);

// After apply_update_items changed pages: rebuilds index.md, refreshes
// search and makes one "cycle: " commit naming the first five changes. Each
// step logs its own failure; nothing here undoes a page. A caller that
// records the change in log.md does so before this, so the line is in the
// same commit.
void finish_updates(const Env& env, const AppliedUpdates& applied);

// apply_update_items, then finish_updates. Returns how many pages were
// written or deleted; an error only when the wiki could not be written at
// all (AppliedUpdates::wiki_unwritable).
Result<int> apply_updates(const Env& env, const boost::json::array& updates);

}  // namespace halvora
