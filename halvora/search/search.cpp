#include "halvora/search/search.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

constexpr std::chrono::seconds kSearchTimeout{10};
constexpr std::chrono::seconds kVsearchTimeout{30};
constexpr std::chrono::seconds kUpdateTimeout{15};
constexpr std::string_view kChunkSeparator = "\n---\n";

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.llm.search"); }

// qmd reads its arguments with an option parser that takes any argument
// beginning with "-" as an option, even after the query, and "--" would turn
// every later option into query words. A leading space keeps such a query a
// positional argument; qmd trims the query, so the search itself is unchanged
// (a leading "-word" still means "without word" to it).
std::string query_argument(std::string_view query) {
  std::string argument;
  if (!query.empty() && query.front() == '-') argument = " ";
  argument.append(query);
  return argument;
}

ProcessRequest make_request(const SearchTool& tool, std::vector<std::string> argv,
                            std::chrono::seconds timeout) {
  ProcessRequest request;
  request.argv = std::move(argv);
  request.timeout = timeout;
  request.working_dir = tool.home;
  return request;
}

// A runner that throws counts as one that could not start the child.
ProcessResult run_guarded(const SearchTool& tool, const ProcessRequest& request) {
  try {
    return tool.runner.run(request);
  } catch (const std::exception& error) {
    ProcessResult result;
    result.outcome = ProcessOutcome::kFailedToStart;
    result.error_message = error.what();
    return result;
  }
}

void log_exit_failure(const ProcessRequest& request, const ProcessResult& result) {
  logger()->debug("qmd {} exited with status {}: {}", request.argv[1], result.exit_code,
                  failure_summary(result));
}

double score_of(const boost::json::object& row) {
  const boost::json::value* score = row.if_contains("score");
  if (score == nullptr) return 0;
  if (score->is_double()) return score->get_double();
  if (score->is_int64()) return static_cast<double>(score->get_int64());
  if (score->is_uint64()) return static_cast<double>(score->get_uint64());
  return 0;  // null, or not a number at all
}

std::string_view last_segment(std::string_view uri) {
  const std::size_t slash = uri.rfind('/');
  return slash == std::string_view::npos ? uri : uri.substr(slash + 1);
}

// The first `limit` distinct rows, in qmd's order, that are not excluded.
std::vector<SearchHit> pick_hits(const boost::json::array& rows, const SearchOptions& options) {
  std::unordered_set<std::string> excluded;
  for (const std::string& name : options.exclude_basenames) excluded.insert(to_lower_ascii(name));

  std::vector<SearchHit> hits;
  std::unordered_set<std::string> taken;
  for (const boost::json::value& value : rows) {
    if (hits.size() >= static_cast<std::size_t>(options.limit)) break;
    const boost::json::object* row = value.if_object();
    if (row == nullptr) continue;
    const boost::json::value* file = row->if_contains("file");
    if (file == nullptr || !file->is_string() || file->get_string().empty()) continue;
    std::string uri(file->get_string());
    if (taken.contains(uri)) continue;
    if (excluded.contains(to_lower_ascii(last_segment(uri)))) continue;
    taken.insert(uri);
    hits.push_back(SearchHit{std::move(uri), score_of(*row)});
  }
  return hits;
}

std::vector<SearchHit> ranked_search(const SearchTool& tool, std::string_view mode,
                                     std::chrono::seconds timeout, std::string_view query,
                                     const SearchOptions& options) {
  if (trim(query).empty() || options.limit <= 0) return {};
  std::vector<std::string> argv{"qmd",
                                std::string(mode),
                                query_argument(query),
                                "--json",
                                "-n",
                                std::to_string(std::int64_t{options.limit} * 2)};
  if (options.collection) {
    argv.emplace_back("--collection");
    argv.push_back(*options.collection);
  }
  const ProcessRequest request = make_request(tool, std::move(argv), timeout);
  const ProcessResult result = run_guarded(tool, request);
  if (result.outcome != ProcessOutcome::kExited) {
    logger()->warn("qmd subprocess failed ({} {}): {}", request.argv[0], request.argv[1],
                   failure_summary(result));
    return {};
  }
  if (result.exit_code != 0) {
    log_exit_failure(request, result);
    return {};
  }
  if (trim(result.out).empty()) return {};
  const std::optional<boost::json::value> parsed = parse_json(result.out);
  if (!parsed || !parsed->is_array()) return {};
  return pick_hits(parsed->get_array(), options);
}

bool is_dropped(std::string_view line) {
  return line.starts_with("@@") || line.starts_with("Title:") || line.starts_with("Score:") ||
         trim(line).empty();
}

// qmd's text output: each result begins with its "qmd://" line; the header
// lines and blank lines carry nothing a reader needs.
std::vector<std::string> text_chunks(std::string_view output) {
  std::vector<std::string> chunks;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (is_dropped(line)) continue;
    if (chunks.empty() || line.starts_with("qmd://")) {
      chunks.emplace_back(line);
    } else {
      chunks.back().append("\n").append(line);
    }
  }
  return chunks;
}

}  // namespace

std::vector<SearchHit> search_files(const SearchTool& tool, std::string_view query,
                                    const SearchOptions& options) {
  return ranked_search(tool, "search", kSearchTimeout, query, options);
}

std::vector<SearchHit> vsearch_files(const SearchTool& tool, std::string_view query,
                                     const SearchOptions& options) {
  return ranked_search(tool, "vsearch", kVsearchTimeout, query, options);
}

std::string search(const SearchTool& tool, std::string_view query, int limit,
                   const std::optional<std::string>& collection) {
  if (trim(query).empty() || limit <= 0) return "";
  std::vector<std::string> argv{"qmd", "search", query_argument(query)};
  if (collection) {
    argv.emplace_back("--collection");
    argv.push_back(*collection);
  }
  const ProcessRequest request = make_request(tool, std::move(argv), kSearchTimeout);
  const ProcessResult result = run_guarded(tool, request);
  if (result.outcome != ProcessOutcome::kExited) {
    logger()->warn("QMD search failed: {}", failure_summary(result));
    return "";
  }
  if (result.exit_code != 0) {
    log_exit_failure(request, result);
    return "";
  }
  const std::vector<std::string> chunks = text_chunks(sanitize_utf8(result.out));
  std::string text;
  const std::size_t count = std::min(chunks.size(), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.append(kChunkSeparator);
    text.append(chunks[i]);
  }
  return text;
}

void refresh_index(const SearchTool& tool) {
  run_guarded(tool, make_request(tool, {"qmd", "update"}, kUpdateTimeout));
}

bool refresh_index_and_embeddings(const SearchTool& tool, const RefreshLimits& limits) {
  // Exit statuses say little here (embed fails without its models); only
  // a tool that cannot run or overruns its time counts as a failure.
  const auto ran = [&](const char* command, std::chrono::seconds limit) {
    return run_guarded(tool, make_request(tool, {"qmd", command}, limit)).outcome ==
           ProcessOutcome::kExited;
  };
  return ran("update", limits.update) && ran("embed", limits.embed);
}

}  // namespace halvora
