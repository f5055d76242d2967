#include "halvora/meetings/meeting_files.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "halvora/base/json.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

std::optional<boost::json::object> read_object(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  return parse_json_object(*text);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

Status write_meeting_prompt(const Config& config, const boost::json::object& prompt) {
  Status written = write_file_atomic(config.MEETING_PROMPT_PATH, dump_json_indented(prompt));
  if (written) {
    get_logger("halvora.meeting_coordinator")
        ->info("Meeting prompt written: {}", text_field(prompt, "title"));
  }
  return written;
}

void clear_meeting_prompt(const Config& config) { remove_quietly(config.MEETING_PROMPT_PATH); }

std::optional<boost::json::object> read_meeting_prompt(const Config& config) {
  return read_object(config.MEETING_PROMPT_PATH);
}

Status write_meeting_state(const Config& config, const boost::json::object& state) {
  return write_file_atomic(config.MEETING_STATE_PATH, dump_json_indented(state));
}

void clear_meeting_state(const Config& config) { remove_quietly(config.MEETING_STATE_PATH); }

std::optional<boost::json::object> read_meeting_state(const Config& config) {
  return read_object(config.MEETING_STATE_PATH);
}

bool meeting_is_recording(const Config& config) {
  const std::optional<boost::json::object> state = read_meeting_state(config);
  if (!state) return false;
  const boost::json::value* recording = state->if_contains("recording");
  return recording != nullptr && recording->is_bool() && recording->as_bool();
}

}  // namespace halvora
