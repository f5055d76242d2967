// The observation record every producer builds, and how it is appended to
// the observation log (observations.jsonl): one JSON object per line with the
// keys source, sender, text, timestamp, id_key in that order, pure ASCII.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace halvora {

struct Observation {
  std::string source;     // one of the source names ("imessage", "email", ...)
  std::string sender;     // by the source's convention
  std::string text;       // already shortened by the producer
  std::string timestamp;  // ISO 8601: local without offset, or UTC "+00:00"
  std::string id_key;     // identity for de-duplication
  // A screenshot's image file; in memory only, never written to the log.
  std::filesystem::path image_path;
};

// A conversation observation's text holds at most this many characters.
inline constexpr std::size_t kConversationTextLimit = 1500;

// Who appends, which decides how the text is capped at writing time.
enum class ObservationWriter {
  kCollector,     // first 500 characters
  kConversation,  // the collector's merged conversations: kConversationTextLimit
  kChat,          // first 2000 characters
  kVoiceNote,     // "[spoken] " and the first 2000 characters
  kMeeting,       // first 2000 characters
};

std::string capped_text(ObservationWriter writer, std::string_view text);

// The five keys in log order, text as given.
boost::json::object to_json(const Observation& observation);

// Caps the text by the writer's rule and appends one line to the log in one
// write, creating the log's folder first. Returns false when the line could
// not be written; the failure is logged, except for voice notes, whose
// writer stays silent.
bool append_observation(const std::filesystem::path& log_path, const Observation& observation,
                        ObservationWriter writer);

// Whether the user sent this rather than received it. Missing or non-text
// fields count as empty.
bool is_outbound(const Observation& observation);
bool is_outbound(const boost::json::object& record);

// Whether a record belongs to an integration cycle's "messages" batch (chat,
// e-mail, iMessage, WhatsApp) rather than its "context" batch. A missing or
// non-text source counts as context.
bool is_message_record(const boost::json::object& record);
bool is_message_source(std::string_view source);

}  // namespace halvora
