#include "halvora/mcp/resources.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/platform/files.hpp"

namespace halvora::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kIndexUri = "halvora://index";
constexpr std::string_view kReflectionUri = "halvora://reflection";
constexpr std::string_view kPagePrefix = "halvora://wiki/";

json::object resource(std::string_view uri, std::string_view name, std::string_view description) {
  return json::object{
      {"uri", uri}, {"name", name}, {"description", description}, {"mimeType", kResourceMimeType}};
}

std::vector<fs::path> listed_pages(const fs::path& folder) {
  std::vector<fs::path> pages;
  std::error_code ec;
  // A category folder that links elsewhere is not part of the wiki.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return pages;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path().extension() != ".md" || name.front() == '.' || name.front() == '_') continue;
    pages.push_back(it->path());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

// The text of the regular file at `relative` inside the wiki, links
// resolved; nullopt when it is missing, not a regular file (a FIFO would
// block the read) or resolves outside the wiki.
std::optional<std::string> read_inside(const fs::path& wiki_dir, const fs::path& relative) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(wiki_dir, ec), ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(root / relative, ec);
  if (ec) return std::nullopt;
  const fs::path inside = resolved.lexically_relative(root);
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return std::nullopt;
  if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
  const std::optional<std::string> bytes = read_file(resolved);
  if (!bytes) return std::nullopt;
  return sanitize_utf8(*bytes);
}

std::string read_page(const fs::path& wiki_dir, std::string_view rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('\0') != std::string_view::npos) {
    return "(page not found)";
  }
  const fs::path relative =
      fs::path(std::string(rest.substr(0, slash))) / (std::string(rest.substr(slash + 1)) + ".md");
  if (relative.is_absolute()) return "(page not found)";
  return read_inside(wiki_dir, relative).value_or("(page not found)");
}

}  // namespace

json::array list_resources(const fs::path& wiki_dir) {
  json::array resources{
      resource(kIndexUri, "Wiki Index", "Catalog of every person and project page"),
      resource(kReflectionUri, "Reflection Notes", "The agent's latest morning notes")};
  for (const std::string_view category : {"people", "projects"}) {
    for (const fs::path& page : listed_pages(wiki_dir / category)) {
      const std::string slug = page.stem().string();
      const std::string name = std::string(category) + "/" + slug;
      resources.push_back(
          resource(std::string(kPagePrefix) + name, name, title_case(replace_all(slug, "-", " "))));
    }
  }
  return resources;
}

std::string read_resource(const fs::path& wiki_dir, std::string_view uri) {
  if (uri == kIndexUri) return read_inside(wiki_dir, "index.md").value_or("(no index)");
  if (uri == kReflectionUri) {
    return read_inside(wiki_dir, "reflection.md").value_or("(no reflection notes)");
  }
  if (uri.substr(0, kPagePrefix.size()) == kPagePrefix) {
    return read_page(wiki_dir, uri.substr(kPagePrefix.size()));
  }
  return "(unknown resource: " + std::string(uri) + ")";
}

}  // namespace halvora::mcp
