#include "halvora/wiki/identity.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/base/yaml_value.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/wiki/frontmatter_yaml.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// The scan looks only at the start of each page, so a large people/ folder
// stays cheap; a frontmatter block must fit inside it.
constexpr std::size_t kHeadChars = 2048;
constexpr std::size_t kMaxUtf8Bytes = 4;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.wiki.identity"); }

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Up to max_bytes from the start of a regular file; nullopt with *error set
// otherwise. Opened without blocking, so a FIFO planted under people/ cannot
// hang the caller.
std::optional<std::string> read_prefix(const fs::path& path, std::size_t max_bytes,
                                       std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno_text(errno);
    return std::nullopt;
  }
  std::optional<std::string> content;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    *error = errno_text(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
  } else {
    std::string bytes;
    bool failed = false;
    while (bytes.size() < max_bytes) {
      const std::size_t old_size = bytes.size();
      const std::size_t want = std::min(kReadChunk, max_bytes - old_size);
      bytes.resize(old_size + want);
      const ssize_t got = ::read(fd, bytes.data() + old_size, want);
      if (got < 0 && errno == EINTR) {
        bytes.resize(old_size);
        continue;
      }
      if (got < 0) {
        *error = errno_text(errno);
        failed = true;
        break;
      }
      bytes.resize(old_size + static_cast<std::size_t>(got));
      if (got == 0) break;
    }
    if (!failed) content = std::move(bytes);
  }
  ::close(fd);
  return content;
}

// A scalar as text. Integers give their decimal digits as YAML 1.1 reads
// them; booleans and floats keep their written form; null, lists and
// mappings give nothing.
std::optional<std::string> scalar_text(const YAML::Node& node) {
  switch (yaml_kind(node)) {
    case YamlKind::kString:
    case YamlKind::kBool:
    case YamlKind::kFloat:
      return node.Scalar();
    case YamlKind::kInt:
      return std::to_string(*yaml_int(node));
    default:
      return std::nullopt;
  }
}

std::string trimmed_text(const YAML::Node& node) {
  const std::optional<std::string> text = scalar_text(node);
  return text ? std::string(trim(*text)) : std::string();
}

// The primary address or number: the first element of the plural list, else
// the plural key as text, else the singular key as text. A bare number under
// a text key is ignored: YAML has already mangled it (leading zeros, "+").
std::string first_of(const YAML::Node& frontmatter, std::string_view plural,
                     std::string_view singular) {
  const YAML::Node many = frontmatter_value(frontmatter, plural);
  if (many.IsSequence() && many.begin() != many.end()) {
    std::string first = trimmed_text(*many.begin());
    if (!first.empty()) return first;
  }
  for (const YAML::Node& node : {many, frontmatter_value(frontmatter, singular)}) {
    if (const std::optional<std::string> text = yaml_string(node)) {
      const std::string_view value = trim(*text);
      if (!value.empty()) return std::string(value);
    }
  }
  return {};
}

std::string slug_name(std::string_view slug) {
  std::string spaced(slug);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  return title_case(spaced);
}

UserProfile generic_profile() {
  return UserProfile{"", "the user", "the user", "", "", std::string(kGenericProfileText)};
}

UserProfile slug_profile(const std::string& slug) {
  return UserProfile{slug,
                     slug_name(slug),
                     title_case(slug.substr(0, slug.find('-'))),
                     "",
                     "",
                     std::string(kGenericProfileText)};
}

// The configured slug becomes part of a path, so it may not step out of
// people/ or end the name early.
bool names_page_in_people(std::string_view slug) {
  return slug.find('/') == std::string_view::npos && slug.find("..") == std::string_view::npos &&
         slug.find('\0') == std::string_view::npos;
}

bool is_self_page_head(const fs::path& path) {
  std::string error;
  const std::optional<std::string> bytes = read_prefix(path, kHeadChars * kMaxUtf8Bytes, &error);
  return bytes && marks_self(*bytes);
}

// The first page in name order whose frontmatter says `self: true`.
std::optional<std::string> find_self_slug(const fs::path& people) {
  std::error_code ec;
  if (!fs::is_directory(people, ec)) return std::nullopt;
  std::vector<std::string> slugs;
  fs::directory_iterator it(people, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kExtension = ".md";
    if (name.size() <= kExtension.size() || !name.ends_with(kExtension) || !is_valid_utf8(name)) {
      continue;
    }
    slugs.push_back(name.substr(0, name.size() - kExtension.size()));
  }
  if (ec) {
    logger()->debug("people/ scan failed while finding self-page");
    return std::nullopt;
  }
  std::sort(slugs.begin(), slugs.end());
  for (const std::string& slug : slugs) {
    if (is_self_page_head(people / (slug + ".md"))) return slug;
  }
  return std::nullopt;
}

struct Heading {
  std::string title;
  std::string body_without;
};

// The first "# text" line (a level-1 heading) cut out of the body.
std::optional<Heading> take_heading(std::string_view body) {
  std::size_t line_start = 0;
  while (line_start < body.size()) {
    std::size_t line_end = body.find('\n', line_start);
    const std::size_t next = line_end == std::string_view::npos ? body.size() : line_end + 1;
    if (line_end == std::string_view::npos) line_end = body.size();
    const std::string_view line = body.substr(line_start, line_end - line_start);
    if (line.size() > 1 && line[0] == '#' && (line[1] == ' ' || line[1] == '\t')) {
      const std::string_view title = trim(line.substr(1));
      if (!title.empty()) {
        std::string rest(body.substr(0, line_start));
        rest += body.substr(next);
        return Heading{std::string(title), std::move(rest)};
      }
    }
    line_start = next;
  }
  return std::nullopt;
}

UserProfile profile_from_page(const std::string& slug, std::string_view text) {
  const std::optional<Frontmatter> frontmatter = split_frontmatter(text);
  YAML::Node fields;
  if (frontmatter) {
    const std::optional<YAML::Node> yaml = parse_yaml(frontmatter->yaml);
    if (!yaml) {
      logger()->debug("self-page frontmatter parse failed");
    } else if (yaml->IsMap()) {
      fields = *yaml;
    }
  }
  const std::string_view body = frontmatter ? frontmatter->body : text;

  UserProfile profile;
  profile.slug = slug;
  const std::optional<Heading> heading = take_heading(body);
  profile.profile_md = std::string(trim(heading ? std::string_view(heading->body_without) : body));
  if (heading) {
    profile.name = heading->title;
  } else {
    profile.name = trimmed_text(frontmatter_value(fields, "name"));
    if (profile.name.empty()) profile.name = slug_name(slug);
  }
  profile.first_name = trimmed_text(frontmatter_value(fields, "preferred_name"));
  if (profile.first_name.empty()) {
    const std::vector<std::string> words = split_whitespace(profile.name);
    if (!words.empty()) profile.first_name = words.front();
  }
  profile.email = first_of(fields, "emails", "email");
  profile.phone = first_of(fields, "phones", "phone");
  return profile;
}

}  // namespace

bool marks_self(std::string_view page_text) {
  const std::string head = truncate_code_points(page_text, kHeadChars);
  const std::optional<Frontmatter> frontmatter = split_frontmatter(head);
  if (!frontmatter) return false;
  const std::optional<YAML::Node> yaml = parse_yaml(frontmatter->yaml);
  if (!yaml || !yaml->IsMap()) return false;
  return yaml_bool(frontmatter_value(*yaml, "self")).value_or(false);
}

std::optional<std::string> self_page_slug(const fs::path& wiki_dir, std::string_view user_slug) {
  std::string slug = sanitize_utf8(user_slug);
  if (slug.empty()) return find_self_slug(wiki_dir / "people");
  if (!names_page_in_people(slug)) return std::nullopt;
  return slug;
}

UserProfile load_user(const fs::path& wiki_dir, std::string_view user_slug) {
  const fs::path people = wiki_dir / "people";
  std::string slug = sanitize_utf8(user_slug);
  if (slug.empty()) slug = find_self_slug(people).value_or("");
  if (slug.empty()) {
    logger()->info("No self-page found in wiki; running with generic 'the user' identity");
    return generic_profile();
  }
  if (!names_page_in_people(slug)) {
    logger()->warn("user_slug={} does not name a page inside people/; using it only as a name",
                   quote_for_log(slug));
    return slug_profile(slug);
  }
  const fs::path path = people / (slug + ".md");
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) {
    logger()->warn("user_slug={} configured but {} does not exist", slug, path.string());
    return slug_profile(slug);
  }
  std::string error;
  const std::optional<std::string> bytes =
      read_prefix(path, std::numeric_limits<std::size_t>::max(), &error);
  if (!bytes) {
    logger()->warn("failed to read self-page {}: {}", path.string(), error);
    return slug_profile(slug);
  }
  return profile_from_page(slug, sanitize_utf8(*bytes));
}

prompts::Fields as_prompt_fields(const UserProfile& profile) {
  const std::string_view body = trim(profile.profile_md);
  return prompts::Fields{
      {"user_name", profile.name},
      {"user_first_name", profile.first_name},
      {"user_email", profile.email},
      {"user_profile", std::string(body.empty() ? kGenericProfileText : body)},
  };
}

}  // namespace halvora
