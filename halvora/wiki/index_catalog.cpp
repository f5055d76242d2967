#include "halvora/wiki/index_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoggerName = "halvora.wiki.index";
constexpr std::string_view kIndexName = "index.md";
constexpr std::size_t kSummaryMax = 140;
constexpr std::size_t kMaxEntries = 200;
constexpr std::string_view kEllipsis = "...";

// Listed categories and their section headings, in catalog order.
constexpr std::array<std::string_view, 2> kCategories = {"people", "projects"};
constexpr std::array<std::string_view, 2> kSectionTitles = {"People", "Projects"};

constexpr std::array<std::string_view, 6> kPlaceholders = {"",   "tbd", "todo", "placeholder",
                                                           "--", "---"};

constexpr std::string_view kHeader =
    "# Wiki Index\n"
    "\n"
    "*Auto-generated catalog of every page. The LLM reads this first to decide what's relevant, "
    "then drills into specific pages. Do not edit by hand \u2014 rebuilt on every wiki change.*\n";
constexpr std::string_view kNoPages = "\n*No pages yet.*\n";

struct Entry {
  std::size_t category = 0;  // index into kCategories
  std::string slug;
  std::string sort_key;  // the slug in lower case
  fs::path path;
  fs::file_time_type mtime = fs::file_time_type::min();
  std::string summary;
};

std::shared_ptr<spdlog::logger> logger() { return get_logger(kLoggerName); }

std::error_code last_error() { return {errno, std::system_category()}; }

// Opened without following a link and read only when it is a regular file:
// a page swapped for a link or a FIFO after the folder was listed can neither
// bring an outside file into the catalog nor stall the rebuild.
std::string read_regular_file(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    ec = last_error();
    return {};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  // One byte beyond the size lets the second read see the end of the file.
  std::string text(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return {};
    }
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

// Lines split at "\n" or "\r". A "\r\n" pair yields an extra empty line,
// which neither a fence nor a summary can be, so it needs no special case.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t end = rest_.find_first_of("\r\n");
    if (end == std::string_view::npos) return std::exchange(rest_, std::string_view{});
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return line;
  }

  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The text after a leading frontmatter block; all of it when the block is
// never closed.
std::string_view strip_frontmatter(std::string_view text) {
  Lines lines(text);
  const auto first = lines.next();
  if (!first || trim(*first) != "---") return text;
  while (const auto line = lines.next()) {
    if (trim(*line) == "---") return lines.rest();
  }
  return text;
}

// "[[x]]" becomes "x"; an empty "[[]]" or a link with a "]" inside stays.
std::string strip_wiki_links(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t open = text.find("[[", i); open != std::string_view::npos;
       open = text.find("[[", i)) {
    const std::size_t close = text.find(']', open + 2);
    if (close != std::string_view::npos && close > open + 2 && text.substr(close, 2) == "]]") {
      out.append(text.substr(i, open - i));
      out.append(text.substr(open + 2, close - open - 2));
      i = close + 2;
    } else {
      out.append(text.substr(i, open + 1 - i));
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

bool is_placeholder(std::string_view summary) {
  const std::string lowered = to_lower_ascii(trim(summary));
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), lowered) != kPlaceholders.end();
}

std::string make_summary(std::string_view line) {
  // Bytes that are not UTF-8 never hide a line break, "#", "[" or "]", so
  // only the line that is kept needs repairing.
  std::string summary = sanitize_utf8(trim(strip_wiki_links(line)));
  if (count_code_points(summary) > kSummaryMax) {
    const std::string kept = truncate_code_points(summary, kSummaryMax - kEllipsis.size());
    // The summary starts with a non-space, so trimming only cuts the end.
    summary = std::string(trim(kept)) + std::string(kEllipsis);
  }
  if (is_placeholder(summary)) summary.clear();
  return summary;
}

// The first non-empty body line that is not a heading. A level-one heading
// (the page title) starts with "#" too, so it never becomes the summary.
std::string summarize(std::string_view text) {
  Lines lines(strip_frontmatter(text));
  while (const auto line = lines.next()) {
    const std::string_view trimmed = trim(*line);
    if (!trimmed.empty() && trimmed.front() != '#') return make_summary(trimmed);
  }
  return {};
}

bool is_candidate(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || name.front() == '.' || name.front() == '_') return false;
  return to_lower_ascii(file.extension().string()) == ".md";
}

// The candidate pages of one category; none when its folder is missing,
// linked or cannot be listed.
std::vector<Entry> scan_category(const fs::path& wiki_dir, std::size_t category) {
  const fs::path folder = wiki_dir / kCategories[category];
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (status.type() == fs::file_type::not_found) return {};
  // A linked category folder may point anywhere on disk; the catalog, which
  // goes into every prompt, only shows what lives inside the wiki.
  if (fs::is_symlink(status)) {
    logger()->warn("wiki_index: skipping {}: a symbolic link", folder.string());
    return {};
  }
  std::vector<Entry> entries;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    if (!is_candidate(file)) continue;
    // Linked pages are skipped for the same reason as linked folders. The
    // listing usually carries each file's type, so this costs no stat.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    Entry& entry = entries.emplace_back();
    entry.category = category;
    entry.slug = sanitize_utf8(file.stem().string());
    entry.sort_key = to_lower_ascii(entry.slug);
    entry.path = file;
  }
  if (ec) {
    logger()->warn("wiki_index: failed to scan {}: {}", folder.string(), ec.message());
    return {};
  }
  return entries;
}

bool catalog_order(const Entry& a, const Entry& b) {
  return std::tie(a.category, a.sort_key, a.slug, a.path) <
         std::tie(b.category, b.sort_key, b.slug, b.path);
}

// Keeps the kMaxEntries most recently modified entries. Only the survivors
// are read afterwards, so a large wiki costs one stat per page plus the
// reading of the few pages that are listed.
void apply_cap(std::vector<Entry>& entries) {
  if (entries.size() <= kMaxEntries) return;
  for (Entry& entry : entries) {
    std::error_code ec;
    const fs::file_time_type mtime = fs::last_write_time(entry.path, ec);
    if (!ec) entry.mtime = mtime;
  }
  // Stable, so pages with equal times keep catalog order and every rebuild
  // drops the same ones.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  const std::size_t total = entries.size();
  logger()->info(
      "wiki_index: {} pages exceeds cap {} \u2014 keeping {} most-recent, dropping {} "
      "from index",
      total, kMaxEntries, kMaxEntries, total - kMaxEntries);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kMaxEntries), entries.end());
  std::sort(entries.begin(), entries.end(), catalog_order);
}

void read_summaries(std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    std::error_code ec;
    const std::string text = read_regular_file(entry.path, ec);
    if (ec) {
      logger()->warn("wiki_index: failed to read {}: {}", entry.path.string(), ec.message());
      continue;
    }
    entry.summary = summarize(text);
  }
}

std::string render(const std::vector<Entry>& entries) {
  std::string text(kHeader);
  std::optional<std::size_t> section;
  for (const Entry& entry : entries) {
    if (section != entry.category) {
      section = entry.category;
      text += "\n## ";
      text += kSectionTitles[entry.category];
      text += "\n\n";
    }
    text += "- [[";
    text += entry.slug;
    text += "]]";
    if (!entry.summary.empty()) {
      text += " \u2014 ";
      text += entry.summary;
    }
    text += '\n';
  }
  return text;
}

// Most rebuilds find the catalog as it was (every prompt that reads it
// rebuilds it first); an identical file is left alone, which spares a synced
// write and keeps its modification time for the tools that watch the wiki.
std::error_code replace_if_changed(const fs::path& index, const std::string& text) {
  std::error_code ec;
  if (read_regular_file(index, ec) == text && !ec) return {};
  return write_file_atomic(index, text).code();
}

int rebuild(const fs::path& wiki_dir) {
  std::error_code ec;
  if (!fs::is_directory(wiki_dir, ec)) {
    logger()->warn("wiki_index: wiki dir does not exist: {}", wiki_dir.string());
    return 0;
  }
  std::vector<Entry> entries;
  for (std::size_t category = 0; category < kCategories.size(); ++category) {
    std::vector<Entry> found = scan_category(wiki_dir, category);
    std::move(found.begin(), found.end(), std::back_inserter(entries));
  }
  std::sort(entries.begin(), entries.end(), catalog_order);
  apply_cap(entries);

  const fs::path index = wiki_dir / kIndexName;
  if (entries.empty()) {
    if (const std::error_code write_ec =
            replace_if_changed(index, std::string(kHeader) + std::string(kNoPages))) {
      logger()->warn("wiki_index: failed to write placeholder index: {}", write_ec.message());
    }
    return 0;
  }
  read_summaries(entries);
  if (const std::error_code write_ec = replace_if_changed(index, render(entries))) {
    logger()->warn("wiki_index: failed to write index: {}", write_ec.message());
    return 0;
  }
  return static_cast<int>(entries.size());
}

// Logging is the last thing a failing call does; if even that fails there is
// nowhere left to report to.
template <typename... Args>
void log_quietly(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                 Args&&... args) noexcept {
  try {
    logger()->log(level, format, std::forward<Args>(args)...);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
}

}  // namespace

int rebuild_index(const fs::path& wiki_dir) {
  try {
    return rebuild(wiki_dir);
  } catch (const std::exception& e) {
    log_quietly(spdlog::level::err, "wiki_index: unexpected error during rebuild: {}", e.what());
  } catch (...) {
    log_quietly(spdlog::level::err, "wiki_index: unexpected error during rebuild: {}",
                "unknown exception");
  }
  return 0;
}

std::string render_index_for_prompt(const fs::path& wiki_dir) {
  if (rebuild_index(wiki_dir) == 0) return {};
  try {
    const fs::path index = wiki_dir / kIndexName;
    std::error_code ec;
    const std::string text = read_regular_file(index, ec);
    if (!ec) return sanitize_utf8(text);
    log_quietly(spdlog::level::warn, "wiki_index: failed to render index: {}",
                index.string() + ": " + ec.message());
  } catch (const std::exception& e) {
    log_quietly(spdlog::level::warn, "wiki_index: failed to render index: {}", e.what());
  } catch (...) {
    log_quietly(spdlog::level::warn, "wiki_index: failed to render index: {}", "unknown exception");
  }
  return {};
}

std::string load_index_md(const std::filesystem::path& wiki_dir) {
  std::optional<std::string> text = read_file(wiki_dir / "index.md");
  if (!text) return {};
  return sanitize_utf8(*text);
}

}  // namespace halvora
