// The files shipped in default_assets/ (the prompt templates and the wiki
// schema), built into the program at build time so an installed binary
// needs no source tree. The source that defines default_assets() is
// generated from that folder by cmake/embed_assets.cmake.
#pragma once

#include <span>
#include <string_view>

namespace halvora {

struct DefaultAsset {
  std::string_view path;  // relative to the wiki: "CLAUDE.md", "prompts/integrate.md"
  std::string_view content;
};

// Every shipped file, sorted by path.
std::span<const DefaultAsset> default_assets();

}  // namespace halvora
