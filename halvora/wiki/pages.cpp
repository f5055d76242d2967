#include "halvora/wiki/pages.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "halvora/base/digest.hpp"
#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/search/search.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/identity_guard.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/wiki_git.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A model that returns megabytes for one page is broken; such a page would
// also swamp every later prompt.
constexpr std::size_t kMaxPageBytes = 1 << 20;
constexpr std::size_t kMaxLoggedItem = 300;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.wiki.pages"); }

bool is_category(std::string_view category) {
  return std::find(CATEGORIES.begin(), CATEGORIES.end(), category) != CATEGORIES.end();
}

void check_category(std::string_view category) {
  if (!is_category(category)) {
    throw std::invalid_argument("bad category: " + std::string(category));
  }
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the line starting at `pos` when it is a fence ("---" and
// trailing white space) ended by a line feed, else 0.
std::size_t fence_length(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 3) != "---") return 0;
  std::size_t i = pos + 3;
  while (i < text.size() && is_blank_char(text[i])) ++i;
  if (i >= text.size() || text[i] != '\n') return 0;
  return i + 1 - pos;
}

// Every folder below the wiki root that a page path passes through must be
// a real folder: a symbolic link there could lead a write out of the wiki.
void ensure_real_dir(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (fs::is_symlink(status)) throw PageRefused("refusing to use the symbolic link " + dir.string());
  if (!fs::exists(status)) {
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  } else if (!fs::is_directory(status)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                            "not a folder: " + dir.string());
  }
}

// No folder between the wiki root and the page may be a symbolic link.
void check_no_links_below(const fs::path& root, const fs::path& page) {
  fs::path at = root;
  for (const fs::path& part : page.parent_path().lexically_relative(root)) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) {
      throw PageRefused("refusing to use the symbolic link " + at.string());
    }
  }
}

std::string page_title(std::string_view content, std::string_view slug) {
  const std::string_view first = content.substr(0, content.find('\n'));
  if (first.size() > 1 && first[0] == '#' && is_space(first[1])) {
    std::string_view rest = trim(first.substr(1));
    if (!rest.empty()) return std::string(rest);
  }
  std::string name(slug);
  std::replace(name.begin(), name.end(), '-', ' ');
  return title_case(name);
}

std::string brief_item(const json::value& item) {
  std::string text = dump_json(item);
  if (text.size() > kMaxLoggedItem) text = text.substr(0, kMaxLoggedItem) + "...";
  return text;
}

// The page's bytes as they are on disk; nullopt when there is no page.
std::optional<std::string> read_page_bytes(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    throw PageRefused("refusing to use the symbolic link " + path.string());
  }
  if (!fs::exists(path, ec)) return std::nullopt;
  std::optional<std::string> bytes = read_file(path);
  if (!bytes) {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "cannot read " + path.string());
  }
  return bytes;
}

std::optional<std::string> read_page_text(const fs::path& path) {
  std::optional<std::string> bytes = read_page_bytes(path);
  if (!bytes) return std::nullopt;
  return sanitize_utf8(*bytes);
}

std::string commit_message(const std::vector<std::string>& changed) {
  std::string message = "cycle: ";
  const std::size_t shown = std::min<std::size_t>(changed.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) message += ", ";
    message += changed[i];
  }
  if (changed.size() > shown) {
    message += " (+" + std::to_string(changed.size() - shown) + " more)";
  }
  return message;
}

// The body of write_page, for a path already worked out: an event page's
// path depends on the clock, so it is computed once per write.
fs::path write_page_at(const Env& env, const fs::path& path, std::string_view category,
                       std::string_view slug, std::string text) {
  ensure_dirs(env.config.WIKI_DIR);
  ensure_real_dir(path.parent_path());
  check_no_links_below(env.config.WIKI_DIR, path);
  if (std::optional<std::string> old_text = read_page_text(path)) {
    backup_page(env, path);
    auto [merged, grafted] = preserve_frontmatter(text, *old_text);
    if (grafted) {
      logger()->info("wiki: grafted frontmatter back onto {}/{} (LLM stripped it)", category,
                     slug);
    }
    text = std::move(merged);
  }
  const std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
  text.resize(end == std::string::npos ? 0 : end + 1);
  text += '\n';
  if (const Status written = write_file_atomic(path, text); !written) {
    throw std::system_error(written.code(), "cannot write " + path.string());
  }
  return path;
}

// The page load_user would read, under any spelling that reaches the same
// file (a case-insensitive file system takes Ada.md for ada.md).
bool is_self_page_at(const Env& env, std::string_view category, const fs::path& path,
                     std::string_view old_text) {
  if (category != "people") return false;
  // Without the setting only a page marked self can be the one the search
  // finds; checking that first spares a scan of people/ for most writes.
  if (env.config.USER_SLUG.empty() && !marks_self(old_text)) return false;
  const std::optional<std::string> self = self_page_slug(env.config.WIKI_DIR, env.config.USER_SLUG);
  if (!self) return false;
  const fs::path self_path = env.config.WIKI_DIR / "people" / (*self + ".md");
  std::error_code ec;
  return path == self_path || (fs::equivalent(path, self_path, ec) && !ec);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : ", ") + word;
  return out;
}

}  // namespace

std::string slugify(std::string_view name) {
  std::string slug;
  bool pending_dash = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += c;
    } else {
      pending_dash = true;
    }
  }
  if (slug.empty()) return "unnamed-" + md5_hex(name).substr(0, 8);
  return slug;
}

void ensure_dirs(const fs::path& wiki_dir) {
  for (std::string_view category : CATEGORIES) ensure_real_dir(wiki_dir / category);
  ensure_real_dir(wiki_dir / ".backups");
}

std::vector<Page> read_all_pages(const fs::path& wiki_dir) {
  std::vector<Page> pages;
  std::error_code ec;
  if (!fs::is_directory(wiki_dir, ec)) return pages;
  for (std::string_view category : CATEGORIES) {
    const fs::path folder = wiki_dir / category;
    // A category folder that links elsewhere is not part of the wiki.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".md") {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::optional<std::string> text = read_file(file);
      if (!text) continue;  // Vanished or unreadable since the listing: skip it.
      Page page{std::string(category), file.stem().string(), "", sanitize_utf8(*text)};
      page.title = page_title(page.content, page.slug);
      pages.push_back(std::move(page));
    }
  }
  return pages;
}

fs::path page_path(const Env& env, std::string_view category, std::string_view slug) {
  check_category(category);
  if (category != "events") return env.config.WIKI_DIR / category / (slugify(slug) + ".md");
  const std::size_t slash = slug.find('/');
  if (slash == std::string_view::npos) {
    return env.config.WIKI_DIR / "events" / format_local(env.clock.now_local(), "%Y-%m-%d") /
           (slugify(slug) + ".md");
  }
  return env.config.WIKI_DIR / "events" / slugify(slug.substr(0, slash)) /
         (slugify(slug.substr(slash + 1)) + ".md");
}

void backup_page(const Env& env, const fs::path& path) {
  // The exact old bytes: a backup is for getting back what was there, even
  // where the page held bytes that are not UTF-8.
  std::optional<std::string> bytes = read_page_bytes(path);
  if (!bytes) return;
  const fs::path backups = env.config.WIKI_DIR / ".backups";
  ensure_real_dir(backups);
  const std::string name = path.parent_path().filename().string() + "-" + path.stem().string() +
                           "-" + format_local(env.clock.now_local(), "%Y%m%d-%H%M%S") + ".md";
  if (const Status saved = write_file_atomic(backups / name, *bytes); !saved) {
    throw std::system_error(saved.code(), "cannot back up " + path.string());
  }
}

std::pair<std::string, std::string> extract_frontmatter(std::string_view text) {
  const std::size_t open = fence_length(text, 0);
  if (open == 0) return {"", std::string(text)};
  // At least one line lies between the fences.
  std::size_t line = text.find('\n', open);
  while (line != std::string_view::npos) {
    const std::size_t start = line + 1;
    if (const std::size_t close = fence_length(text, start)) {
      std::size_t end = start + close;
      // The block takes the blank lines after the closing fence with it.
      for (std::size_t i = end; i < text.size(); ++i) {
        if (text[i] == '\n') {
          end = i + 1;
        } else if (!is_blank_char(text[i])) {
          break;
        }
      }
      return {std::string(text.substr(0, end)), std::string(text.substr(end))};
    }
    line = text.find('\n', start);
  }
  return {"", std::string(text)};
}

std::pair<std::string, bool> preserve_frontmatter(std::string_view new_text,
                                                  std::string_view old_text) {
  const std::string old_block = extract_frontmatter(old_text).first;
  if (old_block.empty() || !extract_frontmatter(new_text).first.empty()) {
    return {std::string(new_text), false};
  }
  const std::size_t body = new_text.find_first_not_of("\r\n");
  return {old_block + std::string(body == std::string_view::npos ? "" : new_text.substr(body)),
          true};
}

fs::path write_page(const Env& env, std::string_view category, std::string_view slug,
                    std::string_view content) {
  check_category(category);
  return write_page_at(env, page_path(env, category, slug), category, slug,
                       sanitize_utf8(content));
}

fs::path write_model_page(const Env& env, std::string_view category, std::string_view slug,
                          std::string_view content) {
  check_category(category);
  const fs::path path = page_path(env, category, slug);
  // Before reading the old page: a linked folder could lead the read out of
  // the wiki.
  check_no_links_below(env.config.WIKI_DIR, path);
  const std::string old_text = read_page_text(path).value_or("");
  // A model that echoes the key would otherwise put it in the page, its
  // backups and the history.
  GuardedText guarded = guard_identity(scrub_secrets(sanitize_utf8(content)), old_text,
                                       is_self_page_at(env, category, path, old_text));
  if (!guarded.restored.empty()) {
    logger()->warn("wiki: model-written content may not change {} of {}; kept as the page had them",
                   joined(guarded.restored),
                   path.lexically_relative(env.config.WIKI_DIR).generic_string());
  }
  return write_page_at(env, path, category, slug, std::move(guarded.text));
}

bool is_self_page(const Env& env, std::string_view category, std::string_view slug) {
  check_category(category);
  const fs::path path = page_path(env, category, slug);
  check_no_links_below(env.config.WIKI_DIR, path);
  return is_self_page_at(env, category, path, read_page_text(path).value_or(""));
}

bool delete_page(const Env& env, std::string_view category, std::string_view slug) {
  check_category(category);
  const fs::path path = page_path(env, category, slug);
  check_no_links_below(env.config.WIKI_DIR, path);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  backup_page(env, path);
  if (!fs::remove(path, ec) || ec) {
    throw std::system_error(ec, "cannot delete " + path.string());
  }
  logger()->info("wiki: deleted {}/{}", category, slug);
  return true;
}

bool delete_model_page(const Env& env, std::string_view category, std::string_view slug) {
  if (is_self_page(env, category, slug)) {
    throw PageRefused("a model may not delete the self-page " +
                      page_path(env, category, slug)
                          .lexically_relative(env.config.WIKI_DIR)
                          .generic_string());
  }
  return delete_page(env, category, slug);
}

std::string render_for_prompt(const std::vector<Page>& pages) {
  if (pages.empty()) return "(no wiki pages yet)";
  std::string out;
  for (const Page& page : pages) {
    if (!out.empty()) out += "\n\n";
    out += "### " + page.category + "/" + page.slug + "  \xe2\x80\x94  " + page.title + "\n";
    out += trim(page.content);
  }
  return out;
}

AppliedUpdates apply_update_items(const Env& env, const json::array& updates) {
  AppliedUpdates applied;
  if (updates.empty()) return applied;
  auto log = logger();
  try {
    ensure_dirs(env.config.WIKI_DIR);
  } catch (const std::exception& e) {
    // Each write below reports its own failure; the batch goes on.
    log->warn("wiki: cannot prepare the wiki folders: {}", e.what());
  }
  (void)ensure_repo(env.config.WIKI_DIR, env.runner);  // Logged inside; pages are written regardless.

  // A refusal is the item's; any other failure says the wiki cannot take it.
  const auto failed = [&](const std::exception& e) {
    if (dynamic_cast<const PageRefused*>(&e) == nullptr) ++applied.wiki_failures;
  };
  for (const json::value& value : updates) {
    const json::object* item = value.if_object();
    if (item == nullptr || (item->contains("action") && !item->at("action").is_string())) {
      log->warn("Skipping invalid wiki update: {}", brief_item(value));
      continue;
    }
    const std::string action = to_lower_ascii(string_field(*item, "action").value_or("update"));
    const std::string category(string_field(*item, "category").value_or(""));
    const std::string slug(string_field(*item, "slug").value_or(""));
    const std::string reason(trim(string_field(*item, "reason").value_or("")));
    if (!is_category(category) || slug.empty()) {
      log->warn("Skipping invalid wiki update: {}", brief_item(value));
      continue;
    }

    if (action == "delete") {
      try {
        if (delete_model_page(env, category, slug)) {
          ++applied.count;
          applied.changed.push_back(category + "/" + slug + " (deleted)");
          if (const Status logged = append_log_entry(
                  env.config.WIKI_DIR, env.clock, "integrate",
                  "deleted " + category + "/" + slug + " because " +
                      (reason.empty() ? "(no reason given)" : reason));
              !logged) {
            log->warn("Failed to append integrate entry to log.md: {}", logged.message());
          }
        } else {
          ++applied.missing_deletes;
          log->info("Wiki delete no-op: {}/{} does not exist", category, slug);
        }
      } catch (const std::exception& e) {
        log->warn("Failed to delete wiki page {}/{}: {}", category, slug, e.what());
        failed(e);
      }
      continue;
    }

    const std::string_view content = string_field(*item, "content").value_or("");
    if (content.empty()) {
      log->warn("Skipping invalid wiki update (no content): {}", brief_item(value));
      continue;
    }
    if (content.size() > kMaxPageBytes) {
      log->warn("Skipping invalid wiki update (content of {} bytes is too large): {}/{}",
                content.size(), category, slug);
      continue;
    }
    try {
      write_model_page(env, category, slug, content);
      ++applied.count;
      applied.changed.push_back(category + "/" + slug);
      log->info("Wiki {}: {}/{} \xe2\x80\x94 {}", action, category, slug,
                truncate_code_points(reason, 80));
    } catch (const std::exception& e) {
      log->warn("Failed to write wiki page {}/{}: {}", category, slug, e.what());
      failed(e);
    }
  }
  return applied;
}

void finish_updates(const Env& env, const AppliedUpdates& applied) {
  if (applied.count == 0) return;
  // Each step reports its own failure; none of them undoes the pages.
  rebuild_index(env.config.WIKI_DIR);
  refresh_index(SearchTool{env.runner, env.config.user_home});
  commit_changes(env.config.WIKI_DIR, env.runner, commit_message(applied.changed));
}

Status AppliedUpdates::status() const {
  if (!wiki_unwritable()) return {};
  return Error{fmt::format("the wiki cannot be written ({} update(s) failed)", wiki_failures), {}};
}

Result<int> apply_updates(const Env& env, const json::array& updates) {
  const AppliedUpdates applied = apply_update_items(env, updates);
  finish_updates(env, applied);
  if (const Status unwritable = applied.status(); !unwritable) return unwritable.error();
  return applied.count;
}

}  // namespace halvora
