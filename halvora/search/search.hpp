// The adapter over `qmd`, the local Markdown search tool, and the one place
// that knows its command lines. A missing, failing or slow `qmd` never fails
// a caller: every operation degrades to an empty result. Logger
// "halvora.llm.search".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/platform/process_runner.hpp"

namespace halvora {

// A ranked result: "qmd://<collection>/<path in the wiki>" and a score
// (higher is better, about 0 to 1).
struct SearchHit {
  std::string uri;
  double score = 0;

  bool operator==(const SearchHit&) const = default;
};

struct SearchTool {
  ProcessRunner& runner;
  std::filesystem::path home;  // qmd runs here (its index lives under it)
};

struct SearchOptions {
  std::optional<std::string> collection;
  int limit = 10;
  // File names (compared in lower case) whose rows are skipped.
  std::set<std::string> exclude_basenames;
};

// Keyword (BM25) search: distinct URIs in the tool's order, at most limit.
std::vector<SearchHit> search_files(const SearchTool& tool, std::string_view query,
                                    const SearchOptions& options = {});

// Vector search; empty until embeddings exist (or when the tool's models
// are unavailable).
std::vector<SearchHit> vsearch_files(const SearchTool& tool, std::string_view query,
                                     const SearchOptions& options = {});

// Keyword search rendered as readable chunks joined by "\n---\n".
std::string search(const SearchTool& tool, std::string_view query, int limit = 5,
                   const std::optional<std::string>& collection = std::nullopt);

// Has the tool re-read its collections; every failure is ignored.
void refresh_index(const SearchTool& tool);

struct RefreshLimits {
  std::chrono::seconds update{30};
  std::chrono::seconds embed{120};
};

// `qmd update`, then `qmd embed` (the vectors for new and changed pages):
// false when either could not run or ran out of time, which skips embed.
bool refresh_index_and_embeddings(const SearchTool& tool, const RefreshLimits& limits = {});

}  // namespace halvora
