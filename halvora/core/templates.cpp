#include "halvora/core/templates.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "halvora/base/strings.hpp"
#include "halvora/core/default_assets.hpp"
#include "halvora/platform/files.hpp"

namespace halvora::prompts {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_field_name(std::string_view name) {
  return !name.empty() && is_name_start(name[0]) && std::all_of(name.begin(), name.end(), is_name_char);
}

bool is_template_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_name_char(c) || c == '-';
  });
}

// Creates `path` holding `content` unless something is there already:
// written whole under a temporary name, then linked into place, which fails
// rather than replace a file that appeared meanwhile. Whether it was made.
Result<bool> create_whole_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path staged =
      path.parent_path() / ("." + path.filename().string() + ".installing");
  if (const Status written = write_file_atomic(staged, content); !written) return written.error();
  std::error_code ec;
  std::filesystem::create_hard_link(staged, path, ec);
  std::error_code ignored;
  std::filesystem::remove(staged, ignored);
  if (ec == std::errc::file_exists) return false;
  if (ec) return Error::from_code(ec, "cannot create " + path.string());
  return true;
}

}  // namespace

Result<std::vector<std::string>> install_defaults(const std::filesystem::path& wiki_dir) {
  std::vector<std::string> installed;
  std::vector<std::string> failures;
  for (const DefaultAsset& asset : default_assets()) {
    const std::filesystem::path path = wiki_dir / asset.path;
    std::error_code ec;
    // symlink_status: a link, even a dangling one, is the user's choice.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    const Result<bool> created = create_whole_file(path, asset.content);
    if (!created) {
      failures.push_back(created.error().message);
    } else if (*created) {
      installed.emplace_back(asset.path);
    }
  }
  if (!failures.empty()) return Error{fmt::format("{}", fmt::join(failures, "; ")), {}};
  return installed;
}

MissingFieldError::MissingFieldError(std::string field)
    : std::runtime_error("template field '" + field + "' was not supplied"),
      field_(std::move(field)) {}

std::string load(const std::filesystem::path& wiki_dir, std::string_view name) {
  if (!is_template_name(name)) {
    throw std::invalid_argument("invalid template name '" + std::string(name) + "'");
  }
  const std::filesystem::path folder = wiki_dir / "prompts";
  const std::filesystem::path path = folder / (std::string(name) + ".md");
  std::optional<std::string> text = read_file(path);
  if (!text) {
    throw NotFoundError("Prompt '" + std::string(name) + "' not found at " + path.string() +
                        ". Wiki prompts must live in " + folder.string() + "/");
  }
  return std::move(*text);
}

std::string load_schema(const std::filesystem::path& wiki_dir) {
  const std::filesystem::path path = wiki_dir / "CLAUDE.md";
  std::optional<std::string> text = read_file(path);
  if (!text) {
    throw NotFoundError("Wiki schema not found at " + path.string() +
                        ". CLAUDE.md must exist in the wiki root.");
  }
  return std::string(trim(*text));
}

std::string fill(std::string_view text, const Fields& fields) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw FormatError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) throw FormatError("Single '{' encountered in format string");
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (!is_field_name(name)) {
      throw FormatError("Invalid field '{" + std::string(name) + "}' in template");
    }
    const auto it = fields.find(name);
    if (it == fields.end()) throw MissingFieldError(std::string(name));
    out += it->second;
    i = close + 1;
  }
  return out;
}

}  // namespace halvora::prompts
