// The read-only resources: the catalog, the reflection note and every
// people and project page, under halvora:// URIs. Every read resolves the
// path with its links and answers "(page not found)" for anything outside
// the wiki, so no URI can read another file of the user's.
#pragma once

#include <boost/json/array.hpp>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvora::mcp {

inline constexpr std::string_view kResourceMimeType = "text/markdown";

// The two fixed resources, then each *.md directly in people/ and then
// projects/ (sorted by path; names beginning with "." or "_" left out), as
// {uri, name, description, mimeType}.
boost::json::array list_resources(const std::filesystem::path& wiki_dir);

// The text a URI names, or the placeholder text when it names nothing.
std::string read_resource(const std::filesystem::path& wiki_dir, std::string_view uri);

}  // namespace halvora::mcp
