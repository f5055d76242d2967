#include "halvora/wiki/context_retriever.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/search/search.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/pages.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxPages = 6;
constexpr double kMinScore = 0.58;
constexpr double kBm25MinScore = 0.7;
constexpr int kBm25PerTokenLimit = 5;
constexpr int kVsearchCandidates = 15;
constexpr std::size_t kMaxQueryChars = 400;
constexpr std::size_t kMaxTokens = 10;
constexpr std::size_t kMinTokenChars = 3;
constexpr std::size_t kMinLocalPartChars = 3;
constexpr std::size_t kMinHostLabelChars = 4;
constexpr std::size_t kMinQueryTextChars = 20;
constexpr std::size_t kFooterLimit = 40;
constexpr std::string_view kCollection = "wiki";
constexpr std::string_view kUriPrefix = "qmd://wiki/";
constexpr std::array<std::string_view, 2> kAllowedCategories = {"people", "projects"};
constexpr std::array<std::string_view, 3> kInformativeSenderSources = {
    source_names::kEmail, source_names::kIMessage, source_names::kWhatsApp};
// Files that mention every entity would crowd real pages out of the results.
constexpr std::array<std::string_view, 11> kMetaBasenames = {"log.md",
                                                             "chat.md",
                                                             "index.md",
                                                             "claude.md",
                                                             "nightly.md",
                                                             "prefilter.md",
                                                             "how-it-works.md",
                                                             "analyze-write.md",
                                                             "triage-message.md",
                                                             "describe_screen.md",
                                                             "nightly-cleanup.md"};
constexpr std::array<std::string_view, 34> kStopWords = {
    "meeting",   "email",     "text",     "message",  "calendar", "chrome", "hey",
    "from",      "re",        "fwd",      "the",      "this",     "that",   "monday",
    "tuesday",   "wednesday", "thursday", "friday",   "saturday", "sunday", "january",
    "february",  "march",     "april",    "may",      "june",     "july",   "august",
    "september", "october",   "november", "december", "am",       "pm"};
constexpr std::array<std::string_view, 8> kTopLevelDomains = {"com", "org", "io",  "co",
                                                              "net", "app", "dev", "ai"};

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.wiki.context"); }

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Text is matched by code point so that letters of other scripts stay whole.
std::u32string decode(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    out += c.code_point;
    text.remove_prefix(c.length);
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Unicode white space: the C0 separators, NEL, and the Zs, Zl and Zp
// characters.
bool is_space_cp(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 ||
         c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Word characters for "\b": ASCII letters, digits and "_", and outside
// ASCII every character except white space and the common punctuation,
// symbol and emoji blocks (an approximation of Unicode letters and digits
// that needs no character database).
bool is_word_cp(char32_t c) {
  if (is_ascii_upper(c) || is_ascii_lower(c) || is_ascii_digit(c) || c == U'_') return true;
  if (c < 0x80 || is_space_cp(c)) return false;
  constexpr std::array<std::pair<char32_t, char32_t>, 10> kNonWord = {{{0x80, 0xa9},
                                                                       {0xab, 0xb1},
                                                                       {0xb4, 0xb4},
                                                                       {0xb6, 0xb8},
                                                                       {0xbb, 0xbb},
                                                                       {0xbf, 0xbf},
                                                                       {0x2000, 0x206f},
                                                                       {0x20a0, 0x20cf},
                                                                       {0x2190, 0x2bff},
                                                                       {0x3000, 0x303f}}};
  if (c == 0xd7 || c == 0xf7 || c == 0xfffd || (c >= 0x1f000 && c <= 0x1faff)) return false;
  return std::none_of(kNonWord.begin(), kNonWord.end(),
                      [c](const auto& range) { return c >= range.first && c <= range.second; });
}

bool at_boundary(const std::u32string& s, std::size_t i) {
  const bool before = i > 0 && is_word_cp(s[i - 1]);
  const bool after = i < s.size() && is_word_cp(s[i]);
  return before != after;
}

std::u32string lower_ascii(std::u32string text) {
  for (char32_t& c : text) {
    if (is_ascii_upper(c)) c = c - U'A' + U'a';
  }
  return text;
}

std::u32string_view trim_cp(std::u32string_view text) {
  while (!text.empty() && is_space_cp(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_cp(text.back())) text.remove_suffix(1);
  return text;
}

// End of a capitalised word ("Acme") starting at i, when one does.
std::optional<std::size_t> capitalised_word_end(const std::u32string& s, std::size_t i) {
  if (i + 1 >= s.size() || !is_ascii_upper(s[i]) || !is_ascii_lower(s[i + 1])) return {};
  std::size_t end = i + 2;
  while (end < s.size() && is_ascii_lower(s[end])) ++end;
  return end;
}

// One to four capitalised words separated by white space, whole words only.
void proper_nouns(const std::u32string& s, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::optional<std::size_t> first =
        at_boundary(s, i) ? capitalised_word_end(s, i) : std::nullopt;
    if (!first || !at_boundary(s, *first)) {
      ++i;
      continue;
    }
    std::size_t end = *first;
    for (int extra = 0; extra < 3; ++extra) {
      std::size_t next = end;
      while (next < s.size() && is_space_cp(s[next])) ++next;
      if (next == end) break;
      const std::optional<std::size_t> word_end = capitalised_word_end(s, next);
      if (!word_end || !at_boundary(s, *word_end)) break;
      end = *word_end;
    }
    out.push_back(encode(std::u32string_view(s).substr(i, end - i)));
    i = end;
  }
}

bool is_stem_cp(char32_t c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == U'-'; }

// Length of the first known top-level domain at i that ends a word.
std::optional<std::size_t> top_level_domain_at(const std::u32string& s, std::size_t i) {
  for (std::string_view tld : kTopLevelDomains) {
    if (i + tld.size() > s.size()) continue;
    const bool same = std::equal(tld.begin(), tld.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                                 [](char a, char32_t b) { return static_cast<char32_t>(a) == b; });
    if (same && at_boundary(s, i + tld.size())) return tld.size();
  }
  return {};
}

// "acme" from "acme.com" in lower-cased text.
void domain_stems(const std::u32string& s, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_ascii_lower(s[i]) || !at_boundary(s, i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && is_stem_cp(s[end])) ++end;
    if (end - i >= 3 && end < s.size() && s[end] == U'.') {
      if (const std::optional<std::size_t> tld = top_level_domain_at(s, end + 1)) {
        out.push_back(encode(std::u32string_view(s).substr(i, end - i)));
        i = end + 1 + *tld;
        continue;
      }
    }
    // Every later start inside this run ends at the same place and fails too.
    i = end;
  }
}

bool is_local_cp(char32_t c) {
  return is_ascii_lower(c) || is_ascii_digit(c) || c == U'.' || c == U'_' || c == U'-';
}
bool is_host_cp(char32_t c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == U'-'; }

// The local part (3+ characters) and first host label (4+) of every e-mail
// address in lower-cased text.
void email_parts(const std::u32string& s, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_local_cp(s[i]) || !at_boundary(s, i)) {
      ++i;
      continue;
    }
    std::size_t at = i;
    while (at < s.size() && is_local_cp(s[at])) ++at;
    if (at < s.size() && s[at] == U'@') {
      std::size_t host_end = at + 1;
      while (host_end < s.size() && is_host_cp(s[host_end])) ++host_end;
      if (host_end > at + 1 && host_end < s.size() && s[host_end] == U'.') {
        const std::u32string_view view(s);
        if (at - i >= kMinLocalPartChars) out.push_back(encode(view.substr(i, at - i)));
        if (host_end - at - 1 >= kMinHostLabelChars) {
          out.push_back(encode(view.substr(at + 1, host_end - at - 1)));
        }
        i = host_end + 1;
        continue;
      }
    }
    i = at;
  }
}

std::vector<const json::object*> outbound_first(const std::vector<json::object>& observations) {
  std::vector<const json::object*> ordered;
  for (const json::object& record : observations) {
    if (is_outbound(record)) ordered.push_back(&record);
  }
  for (const json::object& record : observations) {
    if (!is_outbound(record)) ordered.push_back(&record);
  }
  return ordered;
}

// "[[x]]" becomes "x" and every run of white space one space.
std::u32string plain_piece(std::u32string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 2) == U"[[") {
      const std::size_t close = text.find(U']', i + 2);
      if (close != std::u32string_view::npos && close > i + 2 && text.substr(close, 2) == U"]]") {
        out += text.substr(i + 2, close - i - 2);
        i = close + 2;
        continue;
      }
    }
    out += text[i++];
  }
  std::u32string collapsed;
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (!is_space_cp(out[j])) {
      collapsed += out[j];
    } else if (j == 0 || !is_space_cp(out[j - 1])) {
      collapsed += U' ';
    }
  }
  return collapsed;
}

std::u32string_view without_sent_prefix(std::u32string_view text) {
  if (text.starts_with(U"[SENT]")) {
    text.remove_prefix(6);
    while (!text.empty() && is_space_cp(text.front())) text.remove_prefix(1);
  }
  return text;
}

SearchOptions search_options(int limit) {
  SearchOptions options;
  options.collection = std::string(kCollection);
  options.limit = limit;
  for (std::string_view name : kMetaBasenames) options.exclude_basenames.emplace(name);
  return options;
}

// The wiki's people and project pages, findable by "category/slug".
struct Listing {
  std::vector<Page> all;            // every page read_all_pages finds
  std::vector<std::size_t> listed;  // indices of people and project pages, in order
  std::map<std::string, std::size_t> by_name;
};

std::string page_name(const Page& page) { return page.category + "/" + page.slug; }

Listing list_pages(const std::filesystem::path& wiki_dir) {
  Listing listing;
  listing.all = read_all_pages(wiki_dir);
  for (std::size_t i = 0; i < listing.all.size(); ++i) {
    if (!contains(kAllowedCategories, listing.all[i].category)) continue;
    listing.listed.push_back(i);
    listing.by_name.emplace(page_name(listing.all[i]), i);
  }
  return listing;
}

// Only "qmd://wiki/<people|projects>/<name>.md" of a listed page maps to a
// page; any other shape (other collections, nested or dated folders, "..",
// absolute paths, backslashes, hidden files) maps to none.
std::optional<std::size_t> page_of_uri(const Listing& listing, std::string_view uri) {
  if (!uri.starts_with(kUriPrefix)) return {};
  const std::string_view path = uri.substr(kUriPrefix.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view category = path.substr(0, slash);
  const std::string_view file = path.substr(slash + 1);
  if (!contains(kAllowedCategories, category) || !file.ends_with(".md")) return {};
  const std::string_view slug = file.substr(0, file.size() - 3);
  if (slug.empty() || slug.front() == '.' || slug.find_first_of("/\\") != std::string_view::npos) {
    return {};
  }
  const auto found = listing.by_name.find(std::string(category) + "/" + std::string(slug));
  if (found == listing.by_name.end()) return {};
  return found->second;
}

// Adds each acceptable hit not yet in `found` until it holds kMaxPages.
void take_hits(const Listing& listing, const std::vector<SearchHit>& hits, double min_score,
               std::vector<std::size_t>& found) {
  for (const SearchHit& hit : hits) {
    if (found.size() >= kMaxPages) return;
    if (hit.score < min_score) continue;
    const std::optional<std::size_t> page = page_of_uri(listing, hit.uri);
    if (page && std::find(found.begin(), found.end(), *page) == found.end()) {
      found.push_back(*page);
    }
  }
}

std::vector<std::size_t> keyword_hits(const SearchTool& tool, const Listing& listing,
                                      const std::vector<std::string>& tokens) {
  const SearchOptions options = search_options(kBm25PerTokenLimit);
  std::vector<std::size_t> found;
  for (const std::string& token : tokens) {
    if (found.size() >= kMaxPages) break;
    take_hits(listing, search_files(tool, token, options), kBm25MinScore, found);
  }
  return found;
}

std::vector<std::size_t> vector_hits(const SearchTool& tool, const Listing& listing,
                                     const std::string& query) {
  std::vector<std::size_t> found;
  if (query.empty()) return found;
  take_hits(listing, vsearch_files(tool, query, search_options(kVsearchCandidates)), kMinScore,
            found);
  return found;
}

std::vector<std::string> remaining_names(const Listing& listing,
                                         const std::vector<std::size_t>& read) {
  std::vector<std::string> names;
  std::size_t left_out = 0;
  for (std::size_t index : listing.listed) {
    if (std::find(read.begin(), read.end(), index) != read.end()) continue;
    if (names.size() < kFooterLimit) {
      names.push_back(page_name(listing.all[index]));
    } else {
      ++left_out;
    }
  }
  if (left_out > 0) names.push_back("... (+" + std::to_string(left_out) + " more)");
  return names;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> entity_tokens(const std::vector<json::object>& observations,
                                       std::string_view user_first_name,
                                       std::string_view user_name) {
  std::vector<std::string> collected;
  for (const json::object* record : outbound_first(observations)) {
    std::string text(string_field(*record, "sender").value_or(""));
    text += ' ';
    text += string_field(*record, "text").value_or("");
    const std::u32string decoded = decode(text);
    proper_nouns(decoded, collected);
    const std::u32string lowered = lower_ascii(decoded);
    domain_stems(lowered, collected);
    email_parts(lowered, collected);
  }

  std::set<std::string> taken;
  for (std::string_view word : kStopWords) taken.emplace(word);
  const std::string first = to_lower_ascii(trim(user_first_name));
  taken.insert(first);
  taken.insert(first + "'s");
  taken.insert(to_lower_ascii(trim(user_name)));

  std::vector<std::string> tokens;
  for (std::string& token : collected) {
    if (tokens.size() >= kMaxTokens) break;
    const std::string key = to_lower_ascii(trim(token));
    if (key.empty() || count_code_points(key) < kMinTokenChars || !taken.insert(key).second) {
      continue;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::string vector_query(const std::vector<json::object>& observations,
                         std::string_view user_first_name) {
  std::vector<std::string> outbound;
  std::vector<std::string> inbound;
  const std::u32string first = decode(user_first_name);
  for (const json::object& record : observations) {
    const std::u32string decoded = decode(string_field(record, "text").value_or(""));
    std::u32string_view text = trim_cp(decoded);
    if (text.size() < kMinQueryTextChars) continue;
    const std::string_view sender = string_field(record, "sender").value_or("");
    std::u32string piece;
    if (is_outbound(record)) {
      piece = first + U" said: " + std::u32string(without_sent_prefix(text));
      outbound.push_back(encode(plain_piece(piece)));
      continue;
    }
    if (contains(kInformativeSenderSources, string_field(record, "source").value_or("")) &&
        !sender.empty() && sender != "system") {
      piece = U"from " + decode(sender) + U": ";
    }
    piece += text;
    inbound.push_back(encode(plain_piece(piece)));
  }
  std::vector<std::string> pieces = outbound;
  if (!outbound.empty()) pieces.insert(pieces.end(), outbound.begin(), outbound.end());
  pieces.insert(pieces.end(), inbound.begin(), inbound.end());
  return truncate_code_points(join(pieces, " / "), kMaxQueryChars);
}

std::string build_analysis_context(const Env& env, const std::vector<json::object>& observations) {
  const UserProfile user = load_user(env.config.WIKI_DIR, env.config.USER_SLUG);
  const Listing listing = list_pages(env.config.WIKI_DIR);
  const SearchTool tool{env.runner, env.config.user_home};

  const std::vector<std::size_t> bm25 =
      keyword_hits(tool, listing, entity_tokens(observations, user.first_name, user.name));
  const std::vector<std::size_t> vector =
      vector_hits(tool, listing, vector_query(observations, user.first_name));

  std::vector<std::size_t> merged;
  for (const std::vector<std::size_t>* hits : {&bm25, &vector}) {
    for (std::size_t index : *hits) {
      if (merged.size() < kMaxPages &&
          std::find(merged.begin(), merged.end(), index) == merged.end()) {
        merged.push_back(index);
      }
    }
  }

  if (merged.empty() && listing.listed.empty()) {
    logger()->info("wiki_retrieval: empty wiki \xe2\x80\x94 falling back to full render");
    return render_for_prompt(listing.all);
  }

  std::string catalog(trim(render_index_for_prompt(env.config.WIKI_DIR)));
  if (catalog.empty()) catalog = "(index not yet built)";

  std::vector<Page> read;
  for (std::size_t index : merged) read.push_back(listing.all[index]);
  const std::vector<std::string> remaining = remaining_names(listing, merged);

  std::vector<std::string> lines = {"## Wiki catalog (every page in the wiki)", catalog, "",
                                    "## Retrieved pages (relevant to the current signal batch)",
                                    read.empty()
                                        ? std::string("(no pages retrieved for this signal batch)")
                                        : render_for_prompt(read)};
  if (!remaining.empty()) {
    lines.emplace_back("");
    lines.push_back("## Other pages available on request\n" + join(remaining, ", ") +
                    "\n\n(If any of these are relevant to the signals above, "
                    "reference them by slug in your "
                    "wiki_updates \xe2\x80\x94 they're in the catalog even if "
                    "not retrieved in full.)");
  }
  logger()->info(
      "wiki_retrieval: {} bm25 + {} vector \xe2\x86\x92 {} merged, "
      "{} remaining",
      bm25.size(), vector.size(), read.size(), remaining.size());
  return join(lines, "\n");
}

}  // namespace halvora
