#include "halvora/web/meeting_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/meetings/meeting_files.hpp"
#include "halvora/meetings/meeting_transcribe.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.meeting"); }

// The start body's members, checked: the menu-bar app sends the prompt's
// values, and a value of another type would otherwise land in
// metadata.json and in every record of the meeting.
json::value checked_text(const json::object& body, std::string_view key,
                         std::string_view fallback) {
  const json::value* value = body.if_contains(key);
  if (value == nullptr) return json::string(fallback);
  if (!value->is_string()) throw InvalidRequest("'" + std::string(key) + "' must be text");
  return *value;
}

json::array checked_attendees(const json::object& body) {
  const json::value* value = body.if_contains("attendees");
  if (value == nullptr) return {};
  if (!value->is_array()) throw InvalidRequest("'attendees' must be a list");
  for (const json::value& attendee : value->as_array()) {
    if (!attendee.is_object()) throw InvalidRequest("each attendee must be an object");
    for (const std::string_view key : {"name", "email"}) {
      const json::value* field = attendee.as_object().if_contains(key);
      if (field != nullptr && !field->is_string()) {
        throw InvalidRequest("an attendee's '" + std::string(key) + "' must be text");
      }
    }
  }
  return value->as_array();
}

// The notes of an optional stop body; anything but an object with text
// notes gives none.
std::string stop_notes(const HttpRequest& request) {
  const std::optional<json::object> body = parse_json_object(request.body);
  return body ? text_field(*body, "notes") : "";
}

class MeetingSession {
 public:
  explicit MeetingSession(ProcessServices& services)
      : services_(services), pipeline_(services.env(), services.gemini().client()) {}
  ~MeetingSession() { end_rolling(); }
  MeetingSession(const MeetingSession&) = delete;
  MeetingSession& operator=(const MeetingSession&) = delete;

  json::value prompt() const {
    std::optional<json::object> prompt = read_meeting_prompt(config());
    if (!prompt) return json::object{{"available", false}};
    json::object answer{{"available", true}};
    for (auto& [key, value] : *prompt) answer[key] = value;
    return answer;
  }

  json::value start(const json::object& body) {
    json::object metadata{{"event_id", checked_text(body, "event_id", "")},
                          {"title", checked_text(body, "title", "Meeting")},
                          {"attendees", checked_attendees(body)}};
    const std::lock_guard control(control_);
    {
      const std::lock_guard lock(state_.mutex);
      if (state_.recording) {
        return json::object{{"recording", true},
                            {"reason", "already recording"},
                            {"session_id", state_.session_id}};
      }
    }
    const Instant now = services_.clock().now_utc();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    const std::string session_id = "meeting-" + std::to_string(seconds);
    const fs::path session_dir = config().MEETING_AUDIO_DIR / session_id;
    std::error_code ec;
    fs::create_directories(session_dir, ec);
    if (ec) throw std::system_error(ec, "cannot create " + session_dir.string());
    const std::string started_at = format_iso_utc(now);
    metadata["started_at"] = started_at;
    if (const Status saved =
            write_file_atomic(session_dir / "metadata.json", dump_json_indented(metadata));
        !saved) {
      throw std::runtime_error(saved.message());
    }
    const std::string title = text_field(metadata, "title");
    {
      const std::lock_guard lock(state_.mutex);
      state_.recording = true;
      state_.session_id = session_id;
      state_.metadata = std::move(metadata);
      state_.started_at = started_at;
      state_.transcripts.clear();
      state_.chunks_transcribed = 0;
    }
    start_rolling(session_dir);
    clear_meeting_prompt(config());
    if (const Status written =
            write_meeting_state(config(), json::object{{"recording", true},
                                                       {"session_id", session_id},
                                                       {"title", title},
                                                       {"started_at", started_at}});
        !written) {
      throw std::runtime_error(written.message());
    }
    logger()->info("Meeting recording started: {} (session {})", title, session_id);
    return json::object{{"recording", true},
                        {"session_id", session_id},
                        {"session_dir", session_dir.string()},
                        {"started_at", started_at}};
  }

  json::value unlink() {
    const std::lock_guard lock(state_.mutex);
    if (state_.metadata) {
      (*state_.metadata)["event_id"] = "";
      (*state_.metadata)["title"] = "";
      (*state_.metadata)["attendees"] = json::array();
    }
    return json::object{{"unlinked", true}};
  }

  json::value stop(const HttpRequest& request) {
    MeetingState finished;
    std::unique_lock control(control_);
    {
      const std::lock_guard lock(state_.mutex);
      if (!state_.recording)
        return json::object{{"recording", false}, {"reason", "no active session"}};
    }
    logger()->info("Recording stopped: {}", session_id());
    end_rolling();
    // The stopped session leaves the shared state at once: status answers
    // idle while it is processed, a second stop finds no session, and a
    // new start cannot be reset by the end of this one.
    {
      const std::lock_guard lock(state_.mutex);
      finished.recording = true;
      finished.session_id = std::exchange(state_.session_id, "");
      finished.metadata = std::exchange(state_.metadata, std::nullopt);
      finished.started_at = std::exchange(state_.started_at, "");
      finished.transcripts = std::exchange(state_.transcripts, {});
      finished.chunks_transcribed = std::exchange(state_.chunks_transcribed, 0);
      state_.recording = false;
    }
    control.unlock();
    const std::string notes = stop_notes(request);
    if (!notes.empty() && finished.metadata) (*finished.metadata)["user_notes"] = notes;
    const fs::path session_dir = config().MEETING_AUDIO_DIR / finished.session_id;
    const json::object result = pipeline_.process_completed_meeting(session_dir, finished);
    {
      const std::lock_guard lock(state_.mutex);
      if (!state_.recording) clear_meeting_state(config());
    }
    json::object answer{{"recording", false}, {"session_id", finished.session_id}};
    for (const auto& [key, value] : result) answer[key] = value;
    return answer;
  }

  json::value status() const {
    const std::lock_guard lock(state_.mutex);
    if (!state_.recording) return json::object{{"recording", false}};
    long long elapsed = 0;
    if (const std::optional<Instant> start = parse_iso_instant(state_.started_at)) {
      elapsed =
          std::chrono::floor<std::chrono::seconds>(services_.clock().now_utc() - *start).count();
    }
    return json::object{{"recording", true},
                        {"session_id", state_.session_id},
                        {"title", state_.metadata ? text_field(*state_.metadata, "title") : ""},
                        {"started_at", state_.started_at},
                        {"elapsed_sec", elapsed},
                        {"chunks_transcribed", state_.chunks_transcribed}};
  }

 private:
  const Config& config() const { return services_.config(); }

  std::string session_id() const {
    const std::lock_guard lock(state_.mutex);
    return state_.session_id;
  }

  // With control_ held.
  void start_rolling(const fs::path& session_dir) {
    end_rolling();
    rolling_stop_ = std::make_unique<StopSignal>();
    rolling_ = std::thread([this, session_dir, stop = rolling_stop_.get()] {
      try {
        pipeline_.transcribe_meeting_rolling(session_dir, state_, *stop);
      } catch (const std::exception& error) {
        logger()->error("Rolling transcription ended by an error: {}", error.what());
      }
    });
  }

  // With control_ held (or from the destructor).
  void end_rolling() {
    if (rolling_stop_) rolling_stop_->stop();
    if (rolling_.joinable()) rolling_.join();
    rolling_stop_.reset();
  }

  ProcessServices& services_;
  MeetingPipeline pipeline_;
  MeetingState state_;
  // Serialises start and the first half of stop, which the menu-bar app
  // may send at once; the pipeline itself runs outside it.
  std::mutex control_;
  std::unique_ptr<StopSignal> rolling_stop_;
  std::thread rolling_;
};

}  // namespace

void add_meeting_routes(RouteTable& routes, ProcessServices& services) {
  auto session = std::make_shared<MeetingSession>(services);
  routes.add("GET", "/api/meeting/prompt", Body::kNone,
             [session](const HttpRequest&, const json::object&) { return session->prompt(); });
  routes.add(
      "POST", "/api/meeting/start", Body::kJsonObject,
      [session](const HttpRequest&, const json::object& body) { return session->start(body); });
  routes.add("POST", "/api/meeting/unlink", Body::kNone,
             [session](const HttpRequest&, const json::object&) { return session->unlink(); });
  routes.add("POST", "/api/meeting/stop", Body::kNone,
             [session](const HttpRequest& request, const json::object&) {
               return session->stop(request);
             });
  routes.add("GET", "/api/meeting/status", Body::kNone,
             [session](const HttpRequest&, const json::object&) { return session->status(); });
}

}  // namespace halvora
