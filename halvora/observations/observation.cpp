#include "halvora/observations/observation.hpp"

#include <system_error>

#include "halvora/base/json.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace names = source_names;

constexpr std::string_view kArrow = "\xe2\x86\x92";  // "→"
constexpr std::string_view kSentPrefix = "[SENT]";

bool outbound(std::string_view source, std::string_view sender, std::string_view text) {
  if (source == names::kIMessage || source == names::kWhatsApp) return sender == "You";
  if (source == names::kEmail) {
    return sender.find(kArrow) != std::string_view::npos || text.starts_with(kSentPrefix);
  }
  if (source == names::kScreenshot) return text.starts_with(kSentPrefix);
  return false;
}

}  // namespace

std::string capped_text(ObservationWriter writer, std::string_view text) {
  switch (writer) {
    case ObservationWriter::kCollector:
      return truncate_code_points(text, 500);
    case ObservationWriter::kConversation:
      return truncate_code_points(text, kConversationTextLimit);
    case ObservationWriter::kVoiceNote:
      return "[spoken] " + truncate_code_points(text, 2000);
    case ObservationWriter::kChat:
    case ObservationWriter::kMeeting:
      return truncate_code_points(text, 2000);
  }
  return std::string(text);
}

boost::json::object to_json(const Observation& observation) {
  boost::json::object record;
  record["source"] = observation.source;
  record["sender"] = observation.sender;
  record["text"] = observation.text;
  record["timestamp"] = observation.timestamp;
  record["id_key"] = observation.id_key;
  return record;
}

bool append_observation(const std::filesystem::path& log_path, const Observation& observation,
                        ObservationWriter writer) {
  Observation capped = observation;
  capped.text = capped_text(writer, observation.text);
  std::error_code ec;
  std::filesystem::create_directories(log_path.parent_path(), ec);
  const Status appended = ec ? Status::from_code(ec, "cannot create " + log_path.parent_path().string())
                             : append_line(log_path, dump_json(to_json(capped)));
  if (appended) return true;
  if (writer != ObservationWriter::kVoiceNote) {
    get_logger("halvora.observations.log")->warn("{}", appended.message());
  }
  return false;
}

bool is_outbound(const Observation& observation) {
  return outbound(observation.source, observation.sender, observation.text);
}

bool is_outbound(const boost::json::object& record) {
  return outbound(string_field(record, "source").value_or(""),
                  string_field(record, "sender").value_or(""),
                  string_field(record, "text").value_or(""));
}

bool is_message_record(const boost::json::object& record) {
  return is_message_source(string_field(record, "source").value_or(""));
}

bool is_message_source(std::string_view source) {
  return source == names::kChat || source == names::kEmail || source == names::kIMessage ||
         source == names::kWhatsApp;
}

}  // namespace halvora
