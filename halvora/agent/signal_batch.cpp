#include "halvora/agent/signal_batch.hpp"

#include <string_view>

#include <fmt/format.h>

#include "halvora/base/json.hpp"
#include "halvora/base/utf8.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxBatchLines = 200;
constexpr std::size_t kMaxLineText = 400;

}  // namespace

std::string format_signals(const std::vector<json::object>& records) {
  std::string text;
  std::size_t first = 0;
  if (records.size() > kMaxBatchLines) {
    first = records.size() - kMaxBatchLines;
    text = fmt::format("({} older signals omitted)\n", first);
  }
  for (std::size_t i = first; i < records.size(); ++i) {
    const json::object& record = records[i];
    text += fmt::format("[{}] [{}] {}: {}", text_field(record, "timestamp"),
                        text_field(record, "source", "?"), text_field(record, "sender", "?"),
                        truncate_code_points(text_field(record, "text"), kMaxLineText));
    if (i + 1 < records.size()) text += '\n';
  }
  return text;
}

}  // namespace halvora
