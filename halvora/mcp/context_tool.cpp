#include "halvora/mcp/context_tool.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <system_error>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/mcp/activity.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/pages.hpp"

namespace halvora::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSectionSeparator = "\n\n---\n\n";
constexpr std::string_view kCollection = "Halvora";
constexpr std::chrono::seconds kQueryLimit{30};
constexpr std::chrono::seconds kSearchLimit{10};
constexpr std::chrono::minutes kLiveWindow{60};
constexpr std::size_t kScanLimit = 5;
constexpr std::size_t kLiveLines = 15;

std::string quoted(std::string_view topic) { return "\"" + std::string(topic) + "\""; }

std::string who_section(const Env& env) {
  const UserProfile user = load_user(env.config.WIKI_DIR, env.config.USER_SLUG);
  return "## Who the user is\n\n**" + user.name + "** (" + user.email + ")\n\n" +
         std::string(trim(user.profile_md));
}

ProcessResult run_qmd(const Env& env, std::string_view verb, std::string_view topic,
                      std::chrono::seconds limit) {
  ProcessRequest request;
  request.argv = {"qmd", std::string(verb),       std::string(topic), "-n", "8",
                  "-c",  std::string(kCollection)};
  request.timeout = limit;
  request.max_output_bytes = std::size_t{4} << 20;
  return env.runner.run(request);
}

// The topic as a slug; empty when it holds no letter or digit (which
// slugify would name "unnamed-..."), so such a topic matches every page.
std::string topic_slug(std::string_view topic) {
  const bool has_alnum = std::any_of(topic.begin(), topic.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return has_alnum ? slugify(topic) : std::string();
}

std::string pages_section(const Env& env, std::string_view topic) {
  const std::string found = search_wiki(env, topic);
  if (!found.empty()) return "## Relevant pages and events for " + quoted(topic) + "\n\n" + found;
  const std::vector<std::string> matches = scan_pages(env.config.WIKI_DIR, topic, kScanLimit);
  std::string section = "## Wiki pages matching " + quoted(topic) + "\n\n";
  if (matches.empty()) {
    return section +
           "(no pages found \xe2\x80\x94 the user may not have a wiki entry for this topic yet)";
  }
  for (std::size_t i = 0; i < matches.size(); ++i) section += (i > 0 ? "\n\n" : "") + matches[i];
  return section;
}

bool mentions(const boost::json::object& record, const std::vector<std::string>& words) {
  const std::string haystack =
      to_lower_ascii(text_field(record, "text") + " " + text_field(record, "sender"));
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
    return haystack.find(word) != std::string::npos;
  });
}

std::optional<std::string> live_section(const Env& env, std::string_view topic) {
  std::error_code ec;
  if (!fs::exists(env.config.OBSERVATIONS_LOG, ec)) return std::nullopt;
  const std::vector<std::string> words = split_whitespace(to_lower_ascii(topic));
  std::vector<std::string> lines;
  for (const boost::json::object& record :
       records_since(env.config.OBSERVATIONS_LOG, env.clock.now_utc() - kLiveWindow)) {
    if (mentions(record, words)) lines.push_back(activity_line(record));
  }
  if (lines.empty()) return std::nullopt;
  return "## Live activity mentioning " + quoted(topic) + " (last hour)\n\n" +
         join_last(lines, kLiveLines);
}

// A regular file's text with undecodable bytes replaced; nullopt for
// anything else (a link out of the wiki, a FIFO that would block).
std::optional<std::string> page_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  const std::optional<std::string> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return sanitize_utf8(*bytes);
}

}  // namespace

std::string search_wiki(const Env& env, std::string_view topic) {
  const ProcessResult query = run_qmd(env, "query", topic, kQueryLimit);
  if (query.ok() && !trim(query.out).empty()) return std::string(trim(query.out));
  const ProcessResult search = run_qmd(env, "search", topic, kSearchLimit);
  if (!search.ok()) return {};
  return std::string(trim(search.out));
}

std::vector<std::string> scan_pages(const fs::path& wiki_dir, std::string_view topic,
                                    std::size_t limit) {
  const std::string slug = topic_slug(topic);
  const std::string lowered = to_lower_ascii(topic);
  std::vector<std::string> matches;
  for (const std::string_view category : {"people", "projects"}) {
    const fs::path folder = wiki_dir / category;
    std::error_code ec;
    // A category folder that links elsewhere is not part of the wiki.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".md") continue;
      const std::string page_slug = path.stem().string();
      std::string spaced = page_slug;
      std::replace(spaced.begin(), spaced.end(), '-', ' ');
      if (page_slug.find(slug) == std::string::npos && spaced.find(lowered) == std::string::npos) {
        continue;
      }
      const std::optional<std::string> text = page_text(path);
      if (!text) continue;
      matches.push_back("### " + std::string(category) + "/" + page_slug + "\n\n" +
                        std::string(trim(*text)));
      if (matches.size() == limit) return matches;
    }
  }
  return matches;
}

std::string get_context(const Env& env, std::string_view topic) {
  if (topic.empty()) return "(empty topic \xe2\x80\x94 tell me what you need context about)";
  std::string text = who_section(env);
  text += std::string(kSectionSeparator) + pages_section(env, topic);
  if (const std::optional<std::string> live = live_section(env, topic)) {
    text += std::string(kSectionSeparator) + *live;
  }
  return text;
}

}  // namespace halvora::mcp
