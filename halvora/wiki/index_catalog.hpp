// index.md: the generated catalog of people and project pages that every
// model prompt reads first. Rebuilt whole after every wiki change; never
// edited by hand. Logger "halvora.wiki.index".
#pragma once

#include <filesystem>
#include <string>

namespace halvora {

// Rewrites index.md from the pages on disk; the number of pages listed (0
// when none and on any failure). Never throws.
int rebuild_index(const std::filesystem::path& wiki_dir);

// Rebuilds, then the catalog's text, or empty text when no page is listed.
// Never throws.
std::string render_index_for_prompt(const std::filesystem::path& wiki_dir);

// The text of index.md as it is (no rebuild), invalid UTF-8 replaced;
// empty when missing or unreadable.
std::string load_index_md(const std::filesystem::path& wiki_dir);

}  // namespace halvora
