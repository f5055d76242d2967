// Triage: one fast model call per integration cycle decides which inbound
// candidates are worth integrating, grounded in the wiki catalog. Biased
// toward recall: every failure keeps every candidate, with a reason naming
// the failure. Logger "halvora.llm.triage".
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/source_names.hpp"

namespace halvora {

inline constexpr std::array<std::string_view, 4> TRIAGE_SOURCES = {
    source_names::kEmail, source_names::kBrowser, source_names::kIMessage,
    source_names::kWhatsApp};

struct Verdict {
  bool relevant = true;
  std::string reason;  // at most 120 characters

  bool operator==(const Verdict&) const = default;
};

// The numbered candidate lines the template receives as signals_block.
std::string candidate_block(const std::vector<boost::json::object>& candidates);

// One verdict per candidate, in order. Without index_md, load_index_md
// supplies it. Blocks for the model call. Every failure is a verdict,
// except a broken template (a stray brace): prompts::FormatError reaches
// the caller, which keeps every candidate.
std::vector<Verdict> triage_batch(const GeminiClient& client,
                                  const std::vector<boost::json::object>& candidates,
                                  const std::optional<std::string>& index_md = std::nullopt,
                                  const CancelToken* cancel = nullptr);

}  // namespace halvora
