// get_context: everything the wiki and the recent observation stream know
// about one topic, in one text. Reads the wiki and the log afresh on every
// call; the search tool `qmd` runs as a child with time limits, and when it
// is missing, fails or finds nothing the wiki's people and project pages are
// scanned by slug instead. Logger "halvora.mcp.context".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/core/env.hpp"

namespace halvora::mcp {

// The sections "who", "pages" and (when the last hour mentions the topic)
// "live", joined by a "---" line set off by blank lines.
std::string get_context(const Env& env, std::string_view topic);

// The "pages" section's search: `qmd query` on the "Halvora" collection,
// then `qmd search` when that fails or prints nothing; the trimmed output,
// or empty when neither gave any.
std::string search_wiki(const Env& env, std::string_view topic);

// The fallback: up to `limit` pages of people/ then projects/ whose slug
// holds the topic (as a slug, or lower-cased with hyphens read as spaces),
// each "### <category>/<slug>", a blank line and its trimmed text, in the
// folders' listing order. Pages that are not regular files, or cannot be
// read, are passed over.
std::vector<std::string> scan_pages(const std::filesystem::path& wiki_dir, std::string_view topic,
                                    std::size_t limit);

}  // namespace halvora::mcp
