#include "halvora/wiki/wiki_tools.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/pages.hpp"

namespace halvora::wiki_tools {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Event pages are written by the meeting pipeline and the cycle only.
constexpr std::array<std::string_view, 2> kToolCategories = {"people", "projects"};
constexpr std::size_t kReasonInLogMd = 120;
constexpr std::size_t kReasonInProcessLog = 100;
constexpr std::string_view kDash = "\xe2\x80\x94";   // —
constexpr std::string_view kArrow = "\xe2\x86\x92";  // →

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.wiki.tools"); }

ToolResult failed(std::string message) { return {false, std::move(message), std::nullopt}; }

ToolResult done(std::string message, std::optional<json::object> data = std::nullopt) {
  return {true, std::move(message), std::move(data)};
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string brief(std::string_view reason, std::size_t chars) {
  return truncate_code_points(trim(reason), chars);
}

std::string page_name(std::string_view category, std::string_view slug) {
  return fmt::format("{}/{}", category, slug);
}

bool is_kebab_segment(std::string_view text) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return !text.empty() && alnum(text[0]) &&
         std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '-'; });
}

std::optional<std::string> category_error(std::string_view category) {
  if (std::find(kToolCategories.begin(), kToolCategories.end(), category) !=
      kToolCategories.end()) {
    return std::nullopt;
  }
  return "category must be 'people' or 'projects', got " + quote_for_log(category);
}

std::optional<std::string> slug_error(std::string_view slug) {
  if (slug.empty()) return "slug is required";
  const std::size_t slash = slug.find('/');
  const bool shaped =
      slash == std::string_view::npos
          ? is_kebab_segment(slug)
          : is_kebab_segment(slug.substr(0, slash)) && is_kebab_segment(slug.substr(slash + 1));
  if (!shaped) return "slug must be kebab-case ([a-z0-9-]+), got " + quote_for_log(slug);
  // The shape admits a second segment, which would name a subfolder; a slug
  // of that shape can hold neither ".." nor "\".
  if (slash != std::string_view::npos) {
    return "slug must not contain path separators or ..: " + quote_for_log(slug);
  }
  return std::nullopt;
}

std::optional<std::string> page_error(std::string_view category, std::string_view slug) {
  if (std::optional<std::string> error = category_error(category)) return error;
  return slug_error(slug);
}

// The page's path as the store writes it (the slug normalised, so "ada-"
// and "ada" are one page), after making sure that with every symbolic link
// resolved it still lies inside the wiki.
fs::path contained_path(const Env& env, std::string_view category, std::string_view slug) {
  const fs::path path = halvora::page_path(env, category, slug);
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  const fs::path root = fs::weakly_canonical(fs::absolute(env.config.WIKI_DIR));
  const fs::path inside = resolved.lexically_relative(root);
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") {
    throw std::runtime_error(
        fmt::format("resolved path {} escapes wiki root {}", resolved.string(), root.string()));
  }
  return path;
}

bool page_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The page's text with undecodable bytes replaced; nullopt when there is no
// page. Throws when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  if (!page_exists(path)) return std::nullopt;
  std::error_code ec;
  // A FIFO named like a page would block the read for good.
  if (!fs::is_regular_file(fs::status(path, ec))) {
    throw std::runtime_error("not a regular file: " + path.string());
  }
  std::optional<std::string> bytes = read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return sanitize_utf8(*bytes);
}

void log_change(const Env& env, const std::string& summary) {
  if (const Status logged = append_log_entry(env.config.WIKI_DIR, env.clock, "chat", summary);
      !logged) {
    logger()->warn("Failed to append chat entry to log.md: {}", logged.message());
  }
}

// The first line that, trimmed, is a level-one heading; else the slug in
// words. Read line by line, so a large page costs only its first heading.
std::string listed_title(const fs::path& file, std::string_view slug) {
  std::ifstream in(file, std::ios::binary);
  for (std::string line; in && std::getline(in, line);) {
    const std::string_view text = trim(line);
    if (text.substr(0, 2) == "# ") return sanitize_utf8(trim(text.substr(2)));
  }
  std::string words(slug);
  std::replace(words.begin(), words.end(), '-', ' ');
  return title_case(words);
}

void list_category(const fs::path& wiki_dir, std::string_view category, json::array& pages) {
  const fs::path folder = wiki_dir / category;
  std::error_code ec;
  // A linked category folder is not part of the wiki, as for the store.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name[0] == '.' || name[0] == '_' || it->path().extension() != ".md") continue;
    // Only what the store would write: no links, no FIFOs or folders.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string slug = sanitize_utf8(file.stem().string());
    pages.push_back(
        json::object{{"category", category}, {"slug", slug}, {"title", listed_title(file, slug)}});
  }
}

// Writes the old page's text under the new slug, then deletes the old page;
// nothing is written for the self-page.
void move_page(const Env& env, std::string_view category, const fs::path& old_path,
               std::string_view old_slug, std::string_view new_slug) {
  if (halvora::is_self_page(env, category, old_slug)) {
    throw PageRefused("a model may not rename the self-page " +
                      old_path.lexically_relative(env.config.WIKI_DIR).generic_string());
  }
  const std::optional<std::string> text = read_text(old_path);
  if (!text) throw std::runtime_error(page_name(category, old_slug) + " vanished");
  halvora::write_model_page(env, category, new_slug, *text);
  (void)halvora::delete_model_page(env, category, old_slug);  // It was there a moment ago.
}

// Arguments in the tool's parameter order; absent ones empty.
using Bound = std::vector<std::optional<std::string_view>>;

struct Param {
  std::string_view name;
  std::string_view description;  // empty: none sent
  bool required = true;
};

struct Tool {
  std::string_view name;
  std::string_view description;
  std::vector<Param> params;
  ToolResult (*run)(const Env& env, const Bound& args);
};

// One table for the dispatcher and the declarations, so what the model is
// told a tool takes is what the tool accepts.
const std::vector<Tool>& tool_table() {
  static const std::vector<Tool> table = {
      {"list_pages",
       "List every wiki page with its category, slug, and title. Optionally filter by category "
       "('people' or 'projects'). Call this first when you need to find pages matching a "
       "description.",
       {{"category", "Optional filter \xe2\x80\x94 omit to list both categories.", false}},
       [](const Env& env, const Bound& a) { return list_pages(env, a[0]); }},
      {"read_page",
       "Read the current full markdown content of one wiki page, including YAML frontmatter. Use "
       "this before rewriting so you preserve existing frontmatter and don't drop information.",
       {{"category", ""}, {"slug", "kebab-case identifier"}},
       [](const Env& env, const Bound& a) { return read_page(env, *a[0], *a[1]); }},
      {"write_page",
       "Create or overwrite a wiki page with new markdown content. Include YAML frontmatter at "
       "the top when appropriate. Always read_page first if the page might exist, so you can "
       "preserve fields you don't mean to change.",
       {{"category", ""},
        {"slug", "kebab-case identifier"},
        {"content", "full markdown body including any frontmatter"},
        {"reason",
         "one sentence explaining why this change is being made; quoted in the git commit and "
         "activity log"}},
       [](const Env& env, const Bound& a) { return write_page(env, *a[0], *a[1], *a[2], *a[3]); }},
      {"delete_page",
       "Remove a wiki page. Backed up via git auto-commit so this is reversible via git revert. "
       "Only delete pages the user has clearly asked to remove or that are clearly invalid.",
       {{"category", ""},
        {"slug", ""},
        {"reason", "one sentence \xe2\x80\x94 quote the user or explain the deletion rationale"}},
       [](const Env& env, const Bound& a) { return delete_page(env, *a[0], *a[1], *a[2]); }},
      {"rename_page",
       "Atomically rename a page from old_slug to new_slug within the same category. Content is "
       "preserved verbatim. Inbound [[old_slug]] references on other pages are NOT updated by "
       "this tool \xe2\x80\x94 the daily reflect pass normalizes them.",
       {{"category", ""}, {"old_slug", ""}, {"new_slug", ""}, {"reason", ""}},
       [](const Env& env, const Bound& a) { return rename_page(env, *a[0], *a[1], *a[2], *a[3]); }},
  };
  return table;
}

const Tool* find_tool(std::string_view name) {
  for (const Tool& tool : tool_table()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::string listed(std::string_view what, const std::vector<std::string>& names) {
  return fmt::format("{}{} {}", what, names.size() > 1 ? "s" : "", fmt::join(names, ", "));
}

// What keeps the arguments from fitting the tool; nullopt when they fit.
std::optional<std::string> binding_error(const Tool& tool, const json::object& args) {
  std::vector<std::string> unexpected;
  for (const json::key_value_pair& arg : args) {
    const bool taken = std::any_of(tool.params.begin(), tool.params.end(),
                                   [&](const Param& p) { return p.name == arg.key(); });
    if (!taken) unexpected.push_back(quote_for_log(arg.key()));
  }
  std::vector<std::string> missing;
  for (const Param& param : tool.params) {
    if (param.required && !args.contains(param.name)) missing.push_back(quote_for_log(param.name));
  }
  std::vector<std::string> problems;
  if (!unexpected.empty()) problems.push_back(listed("unexpected argument", unexpected));
  if (!missing.empty()) problems.push_back(listed("missing argument", missing));
  if (problems.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(problems, "; "));
}

std::string_view kind_name(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// The arguments as text. An optional one given as null counts as omitted;
// any other value that is not text throws.
Bound bound_text(const Tool& tool, const json::object& args) {
  Bound bound;
  for (const Param& param : tool.params) {
    const json::value* value = args.if_contains(param.name);
    if (value == nullptr || (value->is_null() && !param.required)) {
      bound.emplace_back();
      continue;
    }
    const json::string* text = value->if_string();
    if (text == nullptr) {
      throw std::invalid_argument(
          fmt::format("{} must be a string, got {}", param.name, kind_name(*value)));
    }
    bound.emplace_back(std::string_view(*text));
  }
  return bound;
}

json::object declaration(const Tool& tool) {
  json::object properties;
  json::array required;
  for (const Param& param : tool.params) {
    json::object schema{{"type", "string"}};
    if (param.name == "category") {
      schema["enum"] = json::array(kToolCategories.begin(), kToolCategories.end());
    }
    if (!param.description.empty()) schema["description"] = param.description;
    properties[param.name] = std::move(schema);
    if (param.required) required.emplace_back(param.name);
  }
  return {{"name", tool.name},
          {"description", tool.description},
          {"parameters",
           {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)}}}};
}

}  // namespace

json::object ToolResult::as_response_dict() const {
  json::object response{{"ok", ok}, {"message", message}};
  if (data) response["data"] = *data;
  return response;
}

ToolResult list_pages(const Env& env, std::optional<std::string_view> category) {
  if (category) {
    if (std::optional<std::string> error = category_error(*category)) return failed(*error);
  }
  json::array pages;
  for (std::string_view each : kToolCategories) {
    if (!category || *category == each) list_category(env.config.WIKI_DIR, each, pages);
  }
  std::string message = fmt::format("{} page(s)", pages.size());
  return done(std::move(message), json::object{{"pages", std::move(pages)}});
}

ToolResult read_page(const Env& env, std::string_view category, std::string_view slug) {
  if (std::optional<std::string> error = page_error(category, slug)) return failed(*error);
  const fs::path path = contained_path(env, category, slug);
  std::optional<std::string> text;
  try {
    text = read_text(path);
  } catch (const std::exception& e) {
    return failed(std::string("read failed: ") + e.what());
  }
  const std::string page = page_name(category, slug);
  if (!text) {
    return done(page + " does not exist", json::object{{"exists", false}, {"content", ""}});
  }
  std::string message = fmt::format("{} {} {} chars", page, kDash, count_code_points(*text));
  return done(std::move(message), json::object{{"exists", true}, {"content", std::move(*text)}});
}

ToolResult write_page(const Env& env, std::string_view category, std::string_view slug,
                      std::string_view content, std::string_view reason) {
  if (std::optional<std::string> error = page_error(category, slug)) return failed(*error);
  if (is_blank(content)) return failed("content is required and must not be empty");
  if (is_blank(reason)) return failed("reason is required (say why the change is being made)");
  const bool was_new = !page_exists(contained_path(env, category, slug));
  try {
    halvora::write_model_page(env, category, slug, content);
  } catch (const std::exception& e) {
    logger()->error("write_page tool failed for {}/{}: {}", category, slug, e.what());
    return failed(std::string("write failed: ") + e.what());
  }
  const std::string action = was_new ? "created" : "updated";
  const std::string page = page_name(category, slug);
  log_change(env, fmt::format("{} {} {} {}", action, page, kDash, brief(reason, kReasonInLogMd)));
  logger()->info("chat tool write_page: {} {}/{} {} {}", action, category, slug, kDash,
                 brief(reason, kReasonInProcessLog));
  return done(action + " " + page, json::object{{"was_new", was_new}});
}

ToolResult delete_page(const Env& env, std::string_view category, std::string_view slug,
                       std::string_view reason) {
  if (std::optional<std::string> error = page_error(category, slug)) return failed(*error);
  if (is_blank(reason)) return failed("reason is required (say why the page is being removed)");
  bool removed = false;
  try {
    removed = halvora::delete_model_page(env, category, slug);
  } catch (const std::exception& e) {
    logger()->error("delete_page tool failed for {}/{}: {}", category, slug, e.what());
    return failed(std::string("delete failed: ") + e.what());
  }
  const std::string page = page_name(category, slug);
  if (!removed) return done(page + " did not exist (no-op)");
  log_change(env, fmt::format("deleted {} {} {}", page, kDash, brief(reason, kReasonInLogMd)));
  logger()->info("chat tool delete_page: {}/{} {} {}", category, slug, kDash,
                 brief(reason, kReasonInProcessLog));
  return done("deleted " + page);
}

ToolResult rename_page(const Env& env, std::string_view category, std::string_view old_slug,
                       std::string_view new_slug, std::string_view reason) {
  if (std::optional<std::string> error = category_error(category)) return failed(*error);
  if (std::optional<std::string> error = slug_error(old_slug)) return failed(*error);
  if (std::optional<std::string> error = slug_error(new_slug)) return failed(*error);
  // Slugs that differ only in hyphens the store drops name one page: the
  // write would land on the old page and the delete would then remove it.
  if (slugify(old_slug) == slugify(new_slug)) return failed("old_slug and new_slug are identical");
  if (is_blank(reason)) return failed("reason is required");
  const fs::path old_path = contained_path(env, category, old_slug);
  const fs::path new_path = contained_path(env, category, new_slug);
  const std::string from = page_name(category, old_slug);
  const std::string to = page_name(category, new_slug);
  if (!page_exists(old_path)) return failed("source page " + from + " does not exist");
  if (page_exists(new_path)) {
    return failed(
        fmt::format("target {} already exists {} use write_page + delete_page if you mean to merge",
                    to, kDash));
  }
  try {
    move_page(env, category, old_path, old_slug, new_slug);
  } catch (const std::exception& e) {
    logger()->error("rename_page tool failed for {}/{} {} {}: {}", category, old_slug, kArrow,
                    new_slug, e.what());
    return failed(std::string("rename failed: ") + e.what());
  }
  log_change(env, fmt::format("renamed {} {} {} {} {}", from, kArrow, to, kDash,
                              brief(reason, kReasonInLogMd)));
  logger()->info("chat tool rename_page: {} {} {} {} {}", from, kArrow, to, kDash,
                 brief(reason, kReasonInProcessLog));
  return done(fmt::format("renamed {} {} {}", from, kArrow, to));
}

ToolResult execute_tool_call(const Env& env, std::string_view name, const json::object& args) {
  try {
    const Tool* tool = find_tool(name);
    if (tool == nullptr) return failed("unknown tool " + quote_for_log(name));
    if (std::optional<std::string> unfit = binding_error(*tool, args)) {
      return failed(fmt::format("bad arguments to {}: {}", name, *unfit));
    }
    try {
      return tool->run(env, bound_text(*tool, args));
    } catch (const std::exception& e) {
      logger()->error("tool {} blew up: {}", name, e.what());
      return failed(fmt::format("{} failed: {}", name, e.what()));
    }
  } catch (...) {
    // Out of memory while building a message, say: the chat loop still
    // gets a result to show the model.
    return failed("tool call failed");
  }
}

json::array build_tool_declarations() {
  json::array declarations;
  for (const Tool& tool : tool_table()) declarations.push_back(declaration(tool));
  return declarations;
}

}  // namespace halvora::wiki_tools
