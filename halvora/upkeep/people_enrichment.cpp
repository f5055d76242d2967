#include "halvora/upkeep/people_enrichment.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/base/yaml_value.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/workspace_tool.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/platform/sqlite_ro.hpp"
#include "halvora/upkeep/email_addresses.hpp"
#include "halvora/wiki/frontmatter_yaml.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/pages.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::chrono::milliseconds kBusyTimeout{250};
constexpr std::size_t kMinGmailName = 3;
// A frontmatter whose aliases expand past this many nodes is not rewritten:
// writing it out would expand them all.
constexpr std::size_t kMaxYamlNodes = 20'000;

constexpr std::string_view kContactsSql =
    "SELECT r.ZFIRSTNAME, r.ZLASTNAME, r.ZORGANIZATION, r.ZNICKNAME, "
    "(SELECT GROUP_CONCAT(DISTINCT p.ZFULLNUMBER) FROM ZABCDPHONENUMBER p "
    "WHERE p.ZOWNER = r.Z_PK), "
    "(SELECT GROUP_CONCAT(DISTINCT e.ZADDRESS) FROM ZABCDEMAILADDRESS e "
    "WHERE e.ZOWNER = r.Z_PK) "
    "FROM ZABCDRECORD r "
    "WHERE r.ZFIRSTNAME IS NOT NULL OR r.ZLASTNAME IS NOT NULL OR r.ZORGANIZATION IS NOT NULL "
    "ORDER BY r.Z_PK";

auto logger() { return get_logger("halvora.upkeep.enrich"); }

std::vector<std::string> split_list(std::string_view joined) {
  std::vector<std::string> items;
  while (!joined.empty()) {
    const std::size_t comma = joined.find(',');
    const std::string_view item = trim(joined.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    joined = comma == std::string_view::npos ? std::string_view() : joined.substr(comma + 1);
  }
  return items;
}

Result<std::vector<AddressBookContact>> read_contacts(const fs::path& path) {
  Result<ReadOnlyDatabase> db = ReadOnlyDatabase::open(path, kBusyTimeout);
  if (!db) return db.error();
  Result<SqliteStatement> statement = db->prepare(kContactsSql);
  if (!statement) return statement.error();
  std::vector<AddressBookContact> contacts;
  for (;;) {
    const Result<bool> row = statement.value().step();
    if (!row) return row.error();
    if (!*row) break;
    const auto column = [&](int i) { return std::string(trim(sanitize_utf8(statement.value().text(i)))); };
    AddressBookContact contact;
    contact.first = column(0);
    contact.last = column(1);
    contact.org = column(2);
    contact.nickname = column(3);
    contact.full_name = std::string(trim(contact.first + " " + contact.last));
    if (contact.full_name.empty() && contact.org.empty()) continue;
    contact.phones = split_list(column(4));
    contact.emails = split_list(column(5));
    contacts.push_back(std::move(contact));
  }
  return contacts;
}

void append_new(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const std::string& item : from) {
    if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
  }
}

// The page's name in lower case, without its parenthesised parts, and its
// aliases.
std::vector<std::string> name_candidates(std::string_view name,
                                         const std::vector<std::string>& aliases) {
  std::vector<std::string> candidates;
  const std::string whole = to_lower_ascii(trim(name));
  if (!whole.empty()) candidates.push_back(whole);
  std::string bare;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const std::size_t close = whole[i] == '(' ? whole.find(')', i) : std::string::npos;
    if (close == std::string::npos) {
      bare += whole[i];
      continue;
    }
    while (!bare.empty() && is_space(bare.back())) bare.pop_back();
    bare += ' ';
    i = close;
    while (i + 1 < whole.size() && is_space(whole[i + 1])) ++i;
  }
  const std::string stripped(trim(bare));
  if (!stripped.empty() && stripped != whole) candidates.push_back(stripped);
  for (const std::string& alias : aliases) {
    const std::string lowered = to_lower_ascii(trim(alias));
    if (!lowered.empty()) candidates.push_back(lowered);
  }
  return candidates;
}

// --- frontmatter ---------------------------------------------------------

// A YAML value as a list of texts: one text, the scalars of a list, or none.
std::vector<std::string> text_values(const YAML::Node& node) {
  std::vector<std::string> values;
  if (node.IsScalar()) {
    if (yaml_kind(node) != YamlKind::kNull) values.push_back(node.Scalar());
  } else if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      if (item.IsScalar() && yaml_kind(item) != YamlKind::kNull) values.push_back(item.Scalar());
    }
  }
  return values;
}

// Writes the node in block style; quoted scalars stay quoted so their type
// does not change ("02139" stays text). False when the node is too large.
bool emit_node(YAML::Emitter& out, const YAML::Node& node, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        if (!emit_node(out, entry.first, budget)) return false;
        out << YAML::Value;
        if (!emit_node(out, entry.second, budget)) return false;
      }
      out << YAML::EndMap;
      return true;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const YAML::Node& item : node) {
        if (!emit_node(out, item, budget)) return false;
      }
      out << YAML::EndSeq;
      return true;
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") out << YAML::DoubleQuoted;
      out << node.Scalar();
      return true;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      return true;
  }
  return true;
}

std::optional<std::string> emit_block_yaml(const YAML::Node& map) {
  YAML::Emitter out;
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  std::size_t budget = kMaxYamlNodes;
  if (!emit_node(out, map, budget) || !out.good()) return std::nullopt;
  std::string text = out.c_str();
  while (!text.empty() && is_space(text.back())) text.pop_back();
  return text;
}

struct ParsedPage {
  bool has_block = false;
  std::optional<YAML::Node> map;  // nullopt: a block that is not a mapping
  std::string body;               // the text after the block
};

ParsedPage parse_page(std::string_view text) {
  ParsedPage page;
  std::string_view after;
  std::string_view yaml;
  if (const std::optional<Frontmatter> block = split_frontmatter(text)) {
    yaml = block->yaml;
    after = block->body;
    page.has_block = true;
  } else if (text.starts_with("---\n---\n")) {
    after = text.substr(8);
    page.has_block = true;
  }
  if (!page.has_block) {
    page.body = std::string(text);
    page.map = YAML::Node(YAML::NodeType::Map);
    return page;
  }
  const std::size_t content = after.find_first_not_of(" \t\r\n\f\v");
  const std::size_t cut = after.substr(0, content).rfind('\n');
  page.body = std::string(cut == std::string_view::npos ? after : after.substr(cut + 1));
  if (trim(yaml).empty()) {
    page.map = YAML::Node(YAML::NodeType::Map);
    return page;
  }
  std::optional<YAML::Node> doc = parse_yaml(yaml);
  if (doc && doc->IsNull()) doc = YAML::Node(YAML::NodeType::Map);
  if (doc && doc->IsMap()) page.map = std::move(doc);
  return page;
}

std::string page_name(std::string_view text, const fs::path& file) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    if (line.starts_with("# ")) return std::string(trim(line.substr(2)));
    start = end + 1;
  }
  return title_case(replace_all(file.stem().string(), "-", " "));
}

// The list under `plural` with the values under `singular` merged in and
// then `found` appended, compared by `key`; records what was appended.
std::vector<std::string> merged_values(const YAML::Node& map, const char* plural,
                                       const char* singular, const std::vector<std::string>& found,
                                       std::string (*key)(std::string_view),
                                       std::vector<std::string>& added) {
  std::vector<std::string> values = text_values(frontmatter_value(map, plural));
  std::set<std::string> seen;
  for (const std::string& value : values) seen.insert(key(value));
  for (const std::string& value : text_values(frontmatter_value(map, singular))) {
    if (seen.insert(key(value)).second) values.push_back(value);
  }
  for (const std::string& value : found) {
    const std::string trimmed(trim(value));
    const std::string compared = key(trimmed);
    if (compared.empty() || !seen.insert(compared).second) continue;
    values.push_back(trimmed);
    added.push_back(trimmed);
  }
  return values;
}

std::string email_key(std::string_view value) { return to_lower_ascii(trim(value)); }
std::string phone_key(std::string_view value) { return normalize_phone_number(value); }

YAML::Node sequence_of(const std::vector<std::string>& values) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const std::string& value : values) list.push_back(value);
  return list;
}

// The page's text with the match merged into its frontmatter; nullopt when
// nothing new was added or the frontmatter cannot be rewritten.
std::optional<std::string> enriched_text(const ParsedPage& page, const ContactMatch& match,
                                         PageEnrichment& change) {
  const YAML::Node& map = *page.map;
  const std::vector<std::string> emails =
      merged_values(map, "emails", "email", match.emails, email_key, change.added_emails);
  const std::vector<std::string> phones =
      merged_values(map, "phones", "phone", match.phones, phone_key, change.added_phones);
  const std::vector<std::string> company = text_values(frontmatter_value(map, "company"));
  if (!match.company.empty() && (company.empty() || trim(company.front()).empty())) {
    change.added_company = match.company;
  }
  if (change.added_emails.empty() && change.added_phones.empty() && change.added_company.empty()) {
    return std::nullopt;
  }
  std::map<std::string, YAML::Node, std::less<>> replaced;
  if (!emails.empty()) replaced["emails"] = sequence_of(emails);
  if (!phones.empty()) replaced["phones"] = sequence_of(phones);
  if (!change.added_company.empty()) replaced["company"] = YAML::Node(change.added_company);

  YAML::Node merged(YAML::NodeType::Map);
  for (const auto& entry : map) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    if (key == "email" || key == "phone") continue;
    if (const auto found = replaced.find(key); found != replaced.end()) {
      merged[entry.first] = found->second;
      replaced.erase(found);
    } else {
      merged[entry.first] = entry.second;
    }
  }
  for (const char* key : {"emails", "phones", "company"}) {
    if (const auto found = replaced.find(key); found != replaced.end()) merged[key] = found->second;
  }
  const std::optional<std::string> yaml = emit_block_yaml(merged);
  if (!yaml) return std::nullopt;
  if (page.has_block) return "---\n" + *yaml + "\n---\n" + page.body;
  const std::size_t start = page.body.find_first_not_of('\n');
  return "---\n" + *yaml + "\n---\n\n" +
         (start == std::string::npos ? std::string() : page.body.substr(start));
}

// --- Gmail ----------------------------------------------------------------

GwsCall gmail_call(std::vector<std::string> words, json::object params,
                   const EnrichmentOptions& options) {
  return GwsCall{.words = std::move(words),
                 .params = std::move(params),
                 .body = std::nullopt,
                 .format_json = false,
                 .timeout = options.gws_timeout};
}

// The addresses of the message's From, To and Cc entries that carry every
// name token.
void count_addresses(const json::value& message, const std::vector<std::string>& tokens,
                     std::map<std::string, int>& counts) {
  const json::value* payload = message.is_object() ? message.get_object().if_contains("payload") : nullptr;
  const json::value* headers =
      payload != nullptr && payload->is_object() ? payload->get_object().if_contains("headers") : nullptr;
  if (headers == nullptr || !headers->is_array()) return;
  for (const json::value& header : headers->get_array()) {
    if (!header.is_object()) continue;
    const std::string name = to_lower_ascii(text_field(header.get_object(), "name"));
    if (name != "from" && name != "to" && name != "cc") continue;
    for (const std::string& entry : split_list(text_field(header.get_object(), "value"))) {
      const std::string lowered = to_lower_ascii(entry);
      const bool all = std::all_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
        return lowered.find(token) != std::string::npos;
      });
      if (!all) continue;
      if (const std::optional<std::string> address = first_email_address(entry)) {
        ++counts[to_lower_ascii(*address)];
      }
    }
  }
}

}  // namespace

std::string PageEnrichment::brief() const {
  std::vector<std::string> parts;
  if (!added_emails.empty()) parts.push_back(fmt::format("+email {}", fmt::join(added_emails, ", ")));
  if (!added_phones.empty()) parts.push_back(fmt::format("+phone {}", fmt::join(added_phones, ", ")));
  if (!added_company.empty()) parts.push_back("+company " + added_company);
  if (ambiguous) parts.emplace_back("(ambiguous macos match \xe2\x80\x94 skipped)");
  if (parts.empty()) return slug + ": no change";
  return fmt::format("{}: {}", slug, fmt::join(parts, "; "));
}

std::string EnrichmentReport::brief() const {
  if (pages_changed == 0 && ambiguous.empty()) {
    return fmt::format("enrich: {} pages scanned, no changes", pages_scanned);
  }
  std::vector<std::string> parts;
  if (pages_changed > 0) parts.push_back(fmt::format("enriched {} page(s)", pages_changed));
  if (!ambiguous.empty()) parts.push_back(fmt::format("{} ambiguous match(es)", ambiguous.size()));
  return fmt::format("enrich: {}", fmt::join(parts, ", "));
}

const std::vector<AddressBookContact>& AddressBook::contacts() {
  std::call_once(loaded_, [this] {
    for (const fs::path& path : address_book_databases(home_)) {
      Result<std::vector<AddressBookContact>> read = read_contacts(path);
      if (!read) {
        logger()->debug("macos contacts read failed for {}: {}", path.string(), read.error().message);
        continue;
      }
      std::move(read->begin(), read->end(), std::back_inserter(contacts_));
    }
    logger()->info("contact_enrich: loaded {} macOS contacts for enrichment", contacts_.size());
  });
  return contacts_;
}

ContactMatch lookup_macos_contact(const std::vector<AddressBookContact>& contacts,
                                  std::string_view name, const std::vector<std::string>& aliases) {
  ContactMatch match;
  const std::vector<std::string> candidates = name_candidates(name, aliases);
  const std::set<std::string> wanted(candidates.begin(), candidates.end());
  // One person per full name and organisation, however many accounts hold them.
  std::vector<std::pair<std::string, AddressBookContact>> people;
  for (const AddressBookContact& contact : contacts) {
    bool hit = false;
    for (const std::string* key : {&contact.full_name, &contact.nickname, &contact.first, &contact.org}) {
      const std::string lowered = to_lower_ascii(*key);
      hit = hit || (!lowered.empty() && wanted.contains(lowered));
    }
    if (!hit) continue;
    const std::string person = to_lower_ascii(contact.full_name) + "\n" + to_lower_ascii(contact.org);
    const auto same = std::find_if(people.begin(), people.end(),
                                   [&](const auto& known) { return known.first == person; });
    if (same == people.end()) {
      people.emplace_back(person, contact);
    } else {
      append_new(same->second.phones, contact.phones);
      append_new(same->second.emails, contact.emails);
    }
  }
  if (people.empty()) return match;
  match.sources = {"macos"};
  if (people.size() > 1) {
    match.ambiguous = true;
    return match;
  }
  const AddressBookContact& person = people.front().second;
  match.emails = person.emails;
  match.phones = person.phones;
  match.company = person.org;
  if (!person.nickname.empty()) match.nicknames = {person.nickname};
  return match;
}

ContactMatch lookup_gmail_for_name(ProcessRunner& runner, std::string_view name,
                                   const EnrichmentOptions& options) {
  ContactMatch match;
  const std::string query(trim(name));
  if (query.size() < kMinGmailName) return match;
  const GwsReply listed = run_gws_read(
      runner, gmail_call({"gmail", "users", "messages", "list"},
                         json::object{{"userId", "me"},
                                      {"q", query},
                                      {"maxResults", static_cast<std::int64_t>(options.gmail_messages)}},
                         options));
  if (listed.outcome == GwsOutcome::kNotFound || listed.outcome == GwsOutcome::kTimedOut) {
    logger()->debug("gmail enrichment skipped ({})", listed.error);
    return match;
  }
  if (!listed.ok()) {
    logger()->debug("gmail list failed for {}: {}", quote_for_log(query), listed.error);
    return match;
  }
  const json::value* messages =
      listed.json.is_object() ? listed.json.get_object().if_contains("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return match;
  std::vector<std::string> tokens;
  for (const std::string& token : split_whitespace(query)) tokens.push_back(to_lower_ascii(token));

  std::map<std::string, int> counts;
  std::set<std::string> threads;
  std::size_t taken = 0;
  for (const json::value& message : messages->get_array()) {
    if (taken++ >= options.gmail_messages) break;
    if (!message.is_object()) continue;
    const json::object& entry = message.get_object();
    if (const json::value* thread = entry.if_contains("threadId");
        thread != nullptr && thread->is_string() && !threads.insert(std::string(thread->get_string())).second) {
      continue;
    }
    const std::string id = text_field(entry, "id");
    if (id.empty()) continue;
    const GwsReply full = run_gws_read(
        runner, gmail_call({"gmail", "users", "messages", "get"},
                           json::object{{"userId", "me"}, {"id", id}, {"format", "full"}}, options));
    if (full.ok()) count_addresses(full.json, tokens, counts);
  }
  if (counts.empty()) return match;
  std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [address, count] : ranked) match.emails.push_back(address);
  match.sources = {"gmail"};
  return match;
}

EnrichmentReport enrich_people_pages(const Env& env, AddressBook& book,
                                     const EnrichmentOptions& options) {
  EnrichmentReport report;
  const fs::path folder = env.config.WIKI_DIR / "people";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return report;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (it->path().extension() != ".md" || file.starts_with('.') || file.starts_with('_')) continue;
    std::error_code kind;
    if (it->is_regular_file(kind)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  const std::optional<std::string> self_slug = self_page_slug(env.config.WIKI_DIR, env.config.USER_SLUG);

  for (const fs::path& path : files) {
    ++report.pages_scanned;
    const std::string slug = path.stem().string();
    const std::optional<std::string> raw = read_file(path);
    if (!raw) continue;
    const std::string text = sanitize_utf8(*raw);
    const ParsedPage page = parse_page(text);
    const YAML::Node map = page.map.value_or(YAML::Node(YAML::NodeType::Map));
    if (yaml_bool(frontmatter_value(map, "self")).value_or(false) || slug == self_slug) continue;

    const std::string name = page_name(text, path);
    const ContactMatch found =
        lookup_macos_contact(book.contacts(), name, text_values(frontmatter_value(map, "aliases")));
    if (found.ambiguous) {
      report.ambiguous.push_back(slug);
      logger()->info("contact_enrich: {} \xe2\x80\x94 ambiguous macos match, skipping", slug);
      continue;
    }
    ContactMatch match = found;
    const std::vector<std::string> singular = text_values(frontmatter_value(map, "email"));
    if (options.use_gmail && match.emails.empty() &&
        (singular.empty() || trim(singular.front()).empty())) {
      const ContactMatch gmail = lookup_gmail_for_name(env.runner, name, options);
      if (!gmail.emails.empty()) {
        append_new(match.emails, gmail.emails);
        match.sources.emplace_back("gmail");
      }
    }
    if (match.empty() || !page.map) continue;

    PageEnrichment change;
    change.slug = slug;
    change.sources = match.sources;
    const std::optional<std::string> rewritten = enriched_text(page, match, change);
    if (!rewritten) continue;
    try {
      backup_page(env, path);
      if (const Status written = write_file_atomic(path, *rewritten); !written) {
        throw std::runtime_error(written.message());
      }
    } catch (const std::exception& error) {
      logger()->warn("contact_enrich: failed to write {}: {}", slug, error.what());
      continue;
    }
    ++report.pages_changed;
    logger()->info("contact_enrich: {}", change.brief());
    report.changes.push_back(std::move(change));
  }
  return report;
}

}  // namespace halvora
