// A recorded meeting, from the recorder's session directory to the wiki.
// While the meeting runs, a rolling task transcribes each chunk once it is
// complete; at stop, a final pass transcribes every chunk again (by then
// each holds the microphone mix), the transcripts become transcript.md, a
// model writes an event page under events/<date>/, an observation and a
// log.md entry announce the meeting, one "recording: " commit is made and
// the audio is deleted. Logger "halvora.meeting_transcribe".
//
// The session directory is the recorder's contract: chunk-NNN.wav (16 kHz
// mono 16-bit WAV), each followed by an empty chunk-NNN.done once it will
// not grow; NNN is zero-padded to three digits and simply wider from 1000.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/core/env.hpp"
#include "halvora/llm/model_service.hpp"
#include "halvora/platform/cancel.hpp"

namespace halvora {

// The web server's meeting, shared by the routes and the rolling task;
// every field is read and written with `mutex` held.
struct MeetingState {
  mutable std::mutex mutex;
  bool recording = false;
  std::string session_id;                       // empty when idle
  std::optional<boost::json::object> metadata;  // event_id, title, attendees, started_at, ...
  std::string started_at;                       // ISO-8601 UTC with "+00:00"
  std::vector<std::string> transcripts;         // element i: chunk i's transcript
  int chunks_transcribed = 0;                   // non-empty elements of transcripts
};

// A stop request that also ends a wait at once; for the rolling task's
// thread and the model calls it makes.
class StopSignal {
 public:
  void stop();
  bool stopped() const { return token_.cancelled(); }
  const CancelToken& token() const { return token_; }
  // Sleeps up to `limit`; false when stopped (before or during the wait).
  bool wait_for(std::chrono::milliseconds limit);

 private:
  CancelToken token_;
  std::mutex mutex_;
  std::condition_variable woken_;
};

// The number of a chunk file name ("chunk-012.wav" is 12): the stem after
// its first hyphen as a decimal integer; nullopt when it does not parse.
std::optional<long long> chunk_number(std::string_view file_name);

// "chunk-%03d" + extension.
std::string chunk_file_name(long long number, std::string_view extension);

// Whether chunk `number` will not grow: its done marker exists, the next
// chunk's file exists, or the meeting is no longer recording.
bool chunk_is_complete(const std::filesystem::path& session_dir, long long number, bool recording);

// The transcript document (transcript.md) from the per-chunk transcripts
// and the metadata (title, started_at, attendees, duration_min).
std::string assemble_meeting_transcript(const std::vector<std::string>& transcripts,
                                        const boost::json::object& metadata);

// An attendee's name: `name` when present (even empty), else `email`.
std::string attendee_name(const boost::json::value& attendee);

// The text of the first level-1 heading, else the calendar title, else
// "recording".
std::string event_page_title(std::string_view content, std::string_view calendar_title);
// The title lower-cased, runs of other characters than a-z and 0-9 as one
// "-", trimmed of "-", cut to 60 characters.
std::string event_slug_base(std::string_view title);

class MeetingPipeline {
 public:
  // The pause between two passes of the rolling task.
  static constexpr std::chrono::milliseconds kRollingInterval{15000};

  // The references must outlive the pipeline. Model calls go through
  // `model` with the settings' audio_model and reflect_model.
  MeetingPipeline(const Env& env, const ModelService& model) : env_(env), model_(model) {}

  // One chunk's transcript; empty when it cannot be read, is too small or
  // not a WAV file, the model fails, or nothing was said.
  std::string transcribe_meeting_chunk(const std::filesystem::path& chunk, long long number,
                                       const CancelToken* cancel = nullptr) const;

  // Passes over the session directory until the meeting is no longer
  // recording and every chunk present has been tried once, or `stop`.
  void transcribe_meeting_rolling(const std::filesystem::path& session_dir, MeetingState& state,
                                  StopSignal& stop,
                                  std::chrono::milliseconds interval = kRollingInterval) const;

  // Writes the event page and commits it; its slug ("<date>/<base>"), or
  // nullopt when the model or the write failed.
  std::optional<std::string> create_meeting_wiki_page(std::string_view transcript,
                                                      const boost::json::object& metadata) const;

  // The after-stop pipeline; the result for the stop route: status "empty"
  // with a reason, or "processed" with slug, chunks_transcribed,
  // duration_min and transcript_path. Throws when transcript.md cannot be
  // written (the audio then stays).
  boost::json::object process_completed_meeting(const std::filesystem::path& session_dir,
                                                MeetingState& state) const;

 private:
  void record_meeting(const boost::json::object& metadata, const std::string& session_id,
                      const std::vector<std::string>& transcripts,
                      const std::optional<std::string>& slug) const;

  const Env& env_;
  const ModelService& model_;
};

}  // namespace halvora
