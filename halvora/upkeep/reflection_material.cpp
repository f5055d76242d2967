#include "halvora/upkeep/reflection_material.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/observations/observation_log.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/upkeep/email_addresses.hpp"
#include "halvora/wiki/pages.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kObservationTextChars = 2000;
// Records are appended roughly in time order, but a source may record
// something dated earlier (a calendar entry, a late e-mail): only a long
// run of records older than the window means the window is behind.
constexpr std::size_t kOlderRecordsBeforeStop = 50'000;
constexpr std::size_t kEmailEvidenceLines = 5000;
constexpr std::size_t kSnippetChars = 160;
constexpr std::size_t kMaxContactValues = 3;
constexpr std::size_t kMaxMentions = 5;
constexpr std::string_view kPlaceNames[] = {"new york", "palo alto", "los angeles",
                                            "san francisco", "united states"};

// The .md files directly in a folder, in name order.
std::vector<fs::path> markdown_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->path().extension() == ".md" && it->is_regular_file(kind)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The targets of the [[links]] in a text, as slugs.
std::vector<std::string> link_targets(std::string_view text) {
  std::vector<std::string> targets;
  for (std::size_t open = text.find("[["); open != std::string_view::npos;
       open = text.find("[[", open + 2)) {
    const std::size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view target = text.substr(open + 2, close - open - 2);
    if (target.find('\n') != std::string_view::npos) continue;
    target = target.substr(0, target.find_first_of("|#"));
    if (const std::size_t slash = target.rfind('/'); slash != std::string_view::npos) {
      target = target.substr(slash + 1);
    }
    if (!trim(target).empty()) targets.push_back(slugify(target));
  }
  return targets;
}

// The text with every "[[...]]" (one or more characters other than "]")
// taken out.
std::string without_links(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t open = text.find("[[", from); open != std::string_view::npos;
       open = text.find("[[", from)) {
    std::size_t end = open + 2;
    while (end < text.size() && text[end] != ']') ++end;
    if (end == open + 2 || text.substr(end, 2) != "]]") {
      out.append(text.substr(from, open + 1 - from));
      from = open + 1;
      continue;
    }
    out.append(text.substr(from, open - from));
    from = end + 2;
  }
  out.append(text.substr(from));
  return out;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The end of a capitalised word at `i`, or npos.
std::size_t word_end(std::string_view text, std::size_t i) {
  if (i >= text.size() || !is_upper(text[i])) return std::string_view::npos;
  std::size_t end = i + 1;
  while (end < text.size() && is_lower(text[end])) ++end;
  return end == i + 1 ? std::string_view::npos : end;
}

}  // namespace

std::vector<std::string> capitalised_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t first = word_end(text, i);
    if (first == std::string_view::npos || (i > 0 && is_word_char(text[i - 1]))) {
      ++i;
      continue;
    }
    // Up to three words; the longest run that ends at a word boundary wins.
    std::size_t ends[3] = {first, 0, 0};
    std::size_t words = 1;
    while (words < 3) {
      std::size_t next = ends[words - 1];
      while (next < text.size() && is_space(text[next])) ++next;
      if (next == ends[words - 1]) break;
      const std::size_t end = word_end(text, next);
      if (end == std::string_view::npos) break;
      ends[words++] = end;
    }
    std::size_t taken = 0;
    for (std::size_t k = words; k >= 2 && taken == 0; --k) {
      if (ends[k - 1] == text.size() || !is_word_char(text[ends[k - 1]])) taken = k;
    }
    if (taken == 0) {
      i = first;
      continue;
    }
    names.emplace_back(text.substr(i, ends[taken - 1] - i));
    i = ends[taken - 1];
  }
  return names;
}

WikiText wiki_for_prompt(const fs::path& wiki_dir, std::size_t budget) {
  const std::vector<Page> pages = read_all_pages(wiki_dir);
  WikiText result;
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const Page& page : pages) {
    sizes.push_back(render_for_prompt({page}).size() + 2);
    total += sizes.back();
  }
  if (total <= budget + 2) {
    result.text = render_for_prompt(pages);
    result.pages_shown = pages.size();
    return result;
  }
  std::map<std::string, std::size_t> inbound;
  for (const Page& page : pages) {
    for (const std::string& target : link_targets(page.content)) {
      if (target != page.slug) ++inbound[target];
    }
  }
  std::vector<fs::file_time_type> modified;
  for (const Page& page : pages) {
    std::error_code ec;
    modified.push_back(fs::last_write_time(wiki_dir / page.category / (page.slug + ".md"), ec));
  }
  std::vector<std::size_t> newest(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) newest[i] = i;
  std::vector<std::size_t> linked = newest;
  std::stable_sort(newest.begin(), newest.end(),
                   [&](std::size_t a, std::size_t b) { return modified[a] > modified[b]; });
  const auto links_to = [&](std::size_t i) {
    const auto found = inbound.find(pages[i].slug);
    return found == inbound.end() ? std::size_t{0} : found->second;
  };
  std::stable_sort(linked.begin(), linked.end(),
                   [&](std::size_t a, std::size_t b) { return links_to(a) > links_to(b); });

  std::vector<bool> taken(pages.size(), false);
  std::size_t used = 0;
  std::size_t cursor[2] = {0, 0};
  const std::vector<std::size_t>* orders[2] = {&newest, &linked};
  for (std::size_t turn = 0; cursor[0] < pages.size() || cursor[1] < pages.size(); ++turn) {
    const std::vector<std::size_t>& order = *orders[turn % 2];
    std::size_t& at = cursor[turn % 2];
    while (at < order.size() && (taken[order[at]] || used + sizes[order[at]] > budget)) ++at;
    if (at == order.size()) continue;
    taken[order[at]] = true;
    used += sizes[order[at]];
  }
  std::vector<Page> shown;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (taken[i]) shown.push_back(pages[i]);
  }
  result.pages_shown = shown.size();
  result.pages_left_out = pages.size() - shown.size();
  result.text = shown.empty() ? std::string() : render_for_prompt(shown);
  result.text += fmt::format(
      "\n\n({} more page(s) not shown: the wiki is larger than this prompt holds, so it shows "
      "the most recently changed and the most linked pages)",
      result.pages_left_out);
  return result;
}

std::string recent_observations_block(const fs::path& log_path, Instant now, int days,
                                      std::size_t max_chars) {
  std::error_code ec;
  if (!fs::exists(log_path, ec)) return "(no signals)";
  const Instant cutoff = now - std::chrono::seconds(std::int64_t{86400} * days);
  std::deque<std::string> lines;  // oldest first
  std::size_t chars = 0;
  std::size_t older_in_a_row = 0;
  for_each_line_backwards(log_path, [&](std::string_view line) {
    const std::optional<json::object> record = parse_record(line);
    if (!record) return true;
    const std::string timestamp = text_field(*record, "timestamp");
    const std::optional<IsoDateTime> when = parse_iso(timestamp);
    if (!when) return true;
    const Instant instant = when->instant();
    if (instant < cutoff) return ++older_in_a_row < kOlderRecordsBeforeStop;
    older_in_a_row = 0;
    const json::value* source = record->if_contains("source");
    std::string rendered = fmt::format(
        "[{}] [{}] {}: {}", truncate_code_points(timestamp, 19),
        source != nullptr && source->is_string() ? std::string(source->get_string()) : "?",
        text_field(*record, "sender"),
        truncate_code_points(text_field(*record, "text"), kObservationTextChars));
    chars += count_code_points(rendered) + (lines.empty() ? 0 : 1);
    lines.push_front(std::move(rendered));
    // Older lines could only be cut off again.
    return lines.size() < kObservationBlockLines && chars < max_chars;
  });
  if (lines.empty()) return "(no recent signals)";
  std::string block = fmt::format("{}", fmt::join(lines, "\n"));
  const std::size_t length = count_code_points(block);
  if (length > max_chars) {
    std::size_t drop = length - max_chars;
    std::size_t at = 0;
    while (drop > 0 && at < block.size()) {
      ++at;
      while (at < block.size() && (static_cast<unsigned char>(block[at]) & 0xC0u) == 0x80u) ++at;
      --drop;
    }
    block.erase(0, at);
  }
  return block;
}

std::string recent_events_block(const fs::path& wiki_dir, std::chrono::year_month_day today,
                                int days) {
  const fs::path events = wiki_dir / "events";
  std::error_code ec;
  if (!fs::is_directory(events, ec)) return "(no events yet)";
  const std::chrono::year_month_day cutoff{std::chrono::sys_days(today) - std::chrono::days(days)};
  const std::string first = fmt::format("{:04d}-{:02d}-{:02d}", int{cutoff.year()},
                                        unsigned{cutoff.month()}, unsigned{cutoff.day()});
  std::vector<std::string> dates;
  for (fs::directory_iterator it(events, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    const std::optional<IsoDateTime> date = parse_iso(name);
    if (name.size() == 10 && date && it->is_directory(kind) && name >= first) dates.push_back(name);
  }
  std::sort(dates.begin(), dates.end());
  std::vector<std::string> pairs;
  for (const std::string& date : dates) {
    for (const fs::path& file : markdown_files(events / date)) {
      const std::optional<std::string> content = read_file(file);
      if (!content) continue;
      pairs.push_back(fmt::format("### events/{}/{}\n\n{}", date, file.stem().string(),
                                  trim(sanitize_utf8(*content))));
    }
  }
  if (pairs.empty()) return fmt::format("(no events in the last {} days)", days);
  return fmt::format("{}", fmt::join(pairs, "\n\n---\n\n"));
}

std::vector<OrphanCandidate> find_orphan_candidates(const fs::path& wiki_dir,
                                                    const fs::path& log_path,
                                                    ContactIndex& contacts,
                                                    const std::vector<std::string>& exclusions) {
  std::error_code ec;
  if (!fs::is_directory(wiki_dir / "projects", ec)) return {};
  std::set<std::string> known;
  for (const char* category : {"people", "projects"}) {
    for (const fs::path& file : markdown_files(wiki_dir / category)) known.insert(file.stem().string());
  }
  std::set<std::string> excluded(exclusions.begin(), exclusions.end());
  excluded.insert(std::begin(kPlaceNames), std::end(kPlaceNames));

  std::map<std::string, std::set<std::string>> mentions;  // name -> project slugs
  for (const fs::path& file : markdown_files(wiki_dir / "projects")) {
    const std::optional<std::string> text = read_file(file);
    if (!text) throw std::runtime_error("cannot read project page " + file.string());
    for (const std::string& name : capitalised_names(without_links(*text))) {
      if (known.contains(slugify(name)) || excluded.contains(to_lower_ascii(name))) continue;
      mentions[name].insert(file.stem().string());
    }
  }
  if (mentions.empty()) return {};

  const std::vector<std::string> names = contacts.contact_names();
  const std::set<std::string> name_set(names.begin(), names.end());
  std::map<std::string, std::set<std::string>> addresses;
  std::map<std::string, std::string> snippets;
  std::error_code exists;
  if (fs::exists(log_path, exists)) {
    for (const std::string& line : read_last_lines(log_path, kEmailEvidenceLines)) {
      const std::optional<json::object> record = parse_record(line);
      if (!record || text_field(*record, "source") != "email") continue;
      const std::string text = text_field(*record, "text");
      const std::string blob = text_field(*record, "sender") + "\n" + text;
      const std::string lowered = to_lower_ascii(blob);
      std::vector<std::string> found = email_addresses(blob);
      for (std::size_t open = blob.find('<'); open != std::string::npos; open = blob.find('<', open + 1)) {
        const std::size_t close = blob.find('>', open);
        if (close == std::string::npos) break;
        const std::string inside(trim(std::string_view(blob).substr(open + 1, close - open - 1)));
        if (inside.find('@') != std::string::npos) found.push_back(inside);
      }
      for (const auto& [name, projects] : mentions) {
        if (lowered.find(to_lower_ascii(name)) == std::string::npos) continue;
        addresses[name].insert(found.begin(), found.end());
        if (!snippets.contains(name)) snippets[name] = truncate_code_points(text, kSnippetChars);
      }
    }
  }

  std::vector<OrphanCandidate> candidates;
  for (const auto& [name, projects] : mentions) {
    OrphanCandidate candidate;
    candidate.name = name;
    candidate.slug = slugify(name);
    const std::string lowered = to_lower_ascii(name);
    candidate.phones = contacts.phones_of(lowered, kMaxContactValues);
    for (const std::string& address : addresses[name]) {
      if (candidate.emails.size() == kMaxContactValues) break;
      candidate.emails.push_back(address);
    }
    candidate.in_macos_contacts = name_set.contains(lowered);
    if (candidate.phones.empty() && candidate.emails.empty() && !candidate.in_macos_contacts) continue;
    for (const std::string& project : projects) {
      if (candidate.mentioned_in.size() == kMaxMentions) break;
      candidate.mentioned_in.push_back(project);
    }
    candidate.context_snippet = snippets[name];
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::string format_orphan_candidates(const std::vector<OrphanCandidate>& candidates) {
  if (candidates.empty()) {
    return "(none \xe2\x80\x94 every person mentioned in projects already has a page or no "
           "contact info was found)";
  }
  std::vector<std::string> lines;
  for (const OrphanCandidate& c : candidates) {
    std::vector<std::string> parts{fmt::format("**{}** (slug: `{}`)", c.name, c.slug)};
    if (!c.phones.empty()) parts.push_back(fmt::format("phones: {}", fmt::join(c.phones, ", ")));
    if (!c.emails.empty()) parts.push_back(fmt::format("emails: {}", fmt::join(c.emails, ", ")));
    if (c.in_macos_contacts) parts.emplace_back("in macOS Contacts");
    parts.push_back(fmt::format("mentioned in: {}", fmt::join(c.mentioned_in, ", ")));
    if (!c.context_snippet.empty()) parts.push_back("context: " + c.context_snippet);
    lines.push_back(fmt::format("- {}", fmt::join(parts, " \xc2\xb7 ")));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace halvora
