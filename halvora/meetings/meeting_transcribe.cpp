#include "halvora/meetings/meeting_transcribe.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "halvora/base/digest.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/pages.hpp"
#include "halvora/wiki/wiki_git.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::uintmax_t kMinChunkBytes = 4096;
// A 300-second chunk is about 9.6 MB; the service takes inline data well
// under 20 MB per request, so a larger file is refused here, not there.
constexpr std::uintmax_t kMaxChunkBytes = std::uintmax_t{20} << 20;
constexpr int kChunkMaxOutputTokens = 4096;
constexpr int kPageMaxOutputTokens = 16384;
constexpr double kPageTemperature = 0.2;
constexpr std::chrono::seconds kChunkTimeout{300};
constexpr std::chrono::seconds kPageTimeout{300};
constexpr std::size_t kPageTranscriptChars = 50000;
constexpr std::size_t kPreviewChars = 500;
constexpr std::size_t kSlugBaseChars = 60;

constexpr std::string_view kChunkPrompt =
    "Transcribe the speech in this audio. Include speaker labels (Speaker 1, Speaker 2, etc.) "
    "when you can distinguish different voices. Format as:\n"
    "\n"
    "Speaker 1: [what they said]\n"
    "Speaker 2: [what they said]\n"
    "\n"
    "If you cannot distinguish speakers, just transcribe the words in order. Return ONLY the "
    "transcript \xe2\x80\x94 no timestamps, no commentary, no preamble.";

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.meeting_transcribe"); }

std::optional<std::string> read_bytes(const fs::path& path, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    problem = "read error";
    return std::nullopt;
  }
  return bytes;
}

bool looks_like_wav(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

std::vector<std::string> attendee_names(const json::object& metadata) {
  std::vector<std::string> names;
  const json::value* attendees = metadata.if_contains("attendees");
  if (attendees == nullptr || !attendees->is_array()) return names;
  for (const json::value& attendee : attendees->as_array()) {
    names.push_back(attendee_name(attendee));
  }
  return names;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator,
                 std::size_t limit = std::string::npos) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> non_empty(const std::vector<std::string>& transcripts) {
  std::vector<std::string> kept;
  std::copy_if(transcripts.begin(), transcripts.end(), std::back_inserter(kept),
               [](const std::string& text) { return !text.empty(); });
  return kept;
}

// The title as the transcript and the records name it: "Meeting" only when
// the key is missing, so an unlinked meeting keeps its empty title.
std::string meeting_title(const json::object& metadata) {
  const json::value* title = metadata.if_contains("title");
  if (title == nullptr) return "Meeting";
  return title->is_string() ? std::string(title->as_string()) : "";
}

long long duration_minutes(const json::object& metadata) {
  const json::value* minutes = metadata.if_contains("duration_min");
  return minutes != nullptr && minutes->is_int64() ? minutes->as_int64() : 0;
}

// Chunk files of the session in name order, with their numbers.
std::vector<std::pair<fs::path, long long>> list_chunks(const fs::path& session_dir) {
  std::vector<std::pair<fs::path, long long>> chunks;
  std::error_code ec;
  for (fs::directory_iterator it(session_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("chunk-") || !name.ends_with(".wav")) continue;
    const std::optional<long long> number = chunk_number(name);
    if (number) chunks.emplace_back(it->path(), *number);
  }
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

void delete_audio(const fs::path& session_dir) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(session_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("chunk-") && (name.ends_with(".wav") || name.ends_with(".done"))) {
      doomed.push_back(it->path());
    }
  }
  for (const fs::path& path : doomed) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

std::string event_page_prompt(std::string_view first_name, std::string_view index_text,
                              const std::string& calendar_title,
                              const std::vector<std::string>& names, std::string_view notes,
                              std::string_view date, std::string_view time, long long duration,
                              std::string_view transcript) {
  std::ostringstream out;
  out << "You are " << first_name
      << "'s personal assistant. Create a wiki event page from this recording.\n\n";
  out << "## Wiki index (for [[wiki-links]])\n" << index_text << "\n\n";
  if (!calendar_title.empty()) {
    out << "## Calendar event (linked)\n- Title: " << calendar_title
        << "\n- Attendees: " << join(names, ", ")
        << "\nUse this as context, but let the page's title reflect what was actually "
           "discussed rather than the invitation's name.\n\n";
  }
  if (!notes.empty()) {
    out << "## User's notes (include these verbatim in the page under a \"## Notes\" "
           "section)\n"
        << notes << "\n\n";
  }
  out << "## Recording info\n- Date: " << date << "\n- Time: " << time
      << "\n- Duration: " << duration << " minutes\n\n";
  out << "## Raw transcript\n" << truncate_code_points(transcript, kPageTranscriptChars) << "\n\n";
  out << "## Instructions\n"
         "Write a polished event page with, in this order:\n"
         "1. YAML frontmatter with `date`, `time`, `people` (slugs from the wiki index) and "
         "`projects` (slugs from the wiki index).\n"
         "2. A concise, descriptive title as a level-1 heading, based on what was actually "
         "discussed and not on the calendar invitation's title. For example: \"Q3 planning "
         "with Ana and Bob\", \"Design review of the onboarding flow\", \"Quick check-in "
         "about the kitchen renovation\", \""
      << first_name
      << " thinking through the job offer\".\n"
         "3. A summary section of three to five bullet points: topics discussed, decisions, "
         "action items and commitments, open questions.\n"
         "4. The user's notes, when given, verbatim under a \"## Notes\" section, unedited.\n"
         "5. The full transcript, cleaned up (obvious speech-to-text errors fixed, paragraph "
         "breaks at topic changes, speakers labelled when distinguishable, filler words "
         "removed only when excessive), inside a collapsible <details> block.\n\n"
         "Use [[wiki-links]] for people and projects that appear in the wiki index.\n"
         "Return ONLY the markdown content (including frontmatter).\n"
         "Do not wrap in code fences. Start with --- for the frontmatter.";
  return out.str();
}

}  // namespace

void StopSignal::stop() {
  {
    const std::lock_guard lock(mutex_);
    token_.cancel();
  }
  woken_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return !woken_.wait_for(lock, limit, [this] { return token_.cancelled(); });
}

std::optional<long long> chunk_number(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  const std::string_view stem = file_name.substr(0, dot);
  const std::size_t hyphen = stem.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  const std::string_view digits = stem.substr(hyphen + 1);
  long long number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      number < 0) {
    return std::nullopt;
  }
  return number;
}

std::string chunk_file_name(long long number, std::string_view extension) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%03lld", number);
  return "chunk-" + std::string(digits) + std::string(extension);
}

bool chunk_is_complete(const fs::path& session_dir, long long number, bool recording) {
  std::error_code ec;
  return !recording || fs::exists(session_dir / chunk_file_name(number, ".done"), ec) ||
         fs::exists(session_dir / chunk_file_name(number + 1, ".wav"), ec);
}

std::string attendee_name(const json::value& attendee) {
  if (!attendee.is_object()) return "";
  const json::object& fields = attendee.as_object();
  if (fields.contains("name")) return text_field(fields, "name");
  return text_field(fields, "email");
}

std::string assemble_meeting_transcript(const std::vector<std::string>& transcripts,
                                        const json::object& metadata) {
  std::string out = "# " + meeting_title(metadata) + "\n\n";
  const std::string started_at = text_field(metadata, "started_at");
  out += "**Date**: " + (started_at.empty() ? std::string("unknown") : started_at.substr(0, 10)) +
         "\n";
  const std::vector<std::string> names = attendee_names(metadata);
  if (!names.empty()) out += "**Attendees**: " + join(names, ", ") + "\n";
  if (const long long minutes = duration_minutes(metadata); minutes != 0) {
    out += "**Duration**: ~" + std::to_string(minutes) + " minutes\n";
  }
  out += "\n## Transcript\n\n" + join(non_empty(transcripts), "\n\n");
  return out;
}

std::string event_page_title(std::string_view content, std::string_view calendar_title) {
  std::istringstream lines{std::string(content)};
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[0] != '#' || !is_space(line[1])) continue;
    const std::string_view title = trim(std::string_view(line).substr(1));
    if (!title.empty()) return std::string(title);
  }
  return calendar_title.empty() ? "recording" : std::string(calendar_title);
}

std::string event_slug_base(std::string_view title) {
  std::string base;
  for (const char c : to_lower_ascii(title)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      base += c;
    } else if (!base.empty() && base.back() != '-') {
      base += '-';
    }
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  return base.substr(0, kSlugBaseChars);
}

std::string MeetingPipeline::transcribe_meeting_chunk(const fs::path& chunk, long long number,
                                                      const CancelToken* cancel) const {
  std::string problem;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(chunk, ec);
  if (!ec && size > kMaxChunkBytes) {
    logger()->warn("Chunk {} too large ({} bytes) to send, skipping", chunk.string(), size);
    return "";
  }
  const std::optional<std::string> audio = read_bytes(chunk, problem);
  if (!audio) {
    logger()->warn("Could not read chunk {}: {}", chunk.string(), problem);
    return "";
  }
  if (audio->size() < kMinChunkBytes) {
    logger()->warn("Chunk {} too small ({} bytes), skipping", chunk.string(), audio->size());
    return "";
  }
  if (!looks_like_wav(*audio)) {
    logger()->warn("Chunk {} is not a WAV file, skipping", chunk.string());
    return "";
  }
  logger()->info("Transcribing chunk {}: {} ({} bytes)", number, chunk.filename().string(),
                 audio->size());
  try {
    const std::string reply = audio_transcript_reply(
        model_, env_.config, *audio, {kChunkPrompt, kChunkMaxOutputTokens, kChunkTimeout}, cancel);
    return means_no_speech(reply) ? "" : std::string(trim(reply));
  } catch (const std::exception& error) {
    logger()->error("Transcription failed for chunk {}: {}", number, error.what());
    return "";
  }
}

void MeetingPipeline::transcribe_meeting_rolling(const fs::path& session_dir, MeetingState& state,
                                                 StopSignal& stop,
                                                 std::chrono::milliseconds interval) const {
  std::set<long long> handled;
  for (;;) {
    const std::vector<std::pair<fs::path, long long>> chunks = list_chunks(session_dir);
    for (const auto& [path, number] : chunks) {
      if (handled.contains(number)) continue;
      bool recording = false;
      {
        const std::lock_guard lock(state.mutex);
        recording = state.recording;
      }
      if (!chunk_is_complete(session_dir, number, recording)) continue;
      const std::string text = transcribe_meeting_chunk(path, number, &stop.token());
      // Cut short by the stop: the final pass transcribes it again.
      if (stop.stopped()) return;
      handled.insert(number);
      if (text.empty()) continue;
      const std::lock_guard lock(state.mutex);
      const auto index = static_cast<std::size_t>(number);
      if (state.transcripts.size() <= index) state.transcripts.resize(index + 1);
      state.transcripts[index] = text;
      state.chunks_transcribed = static_cast<int>(non_empty(state.transcripts).size());
      logger()->info("Chunk {} transcribed ({} chars), {}/{} done", number, count_code_points(text),
                     state.chunks_transcribed, chunks.size());
    }
    bool recording = false;
    {
      const std::lock_guard lock(state.mutex);
      recording = state.recording;
    }
    const bool all_handled = std::all_of(chunks.begin(), chunks.end(), [&](const auto& chunk) {
      return handled.contains(chunk.second);
    });
    if (!recording && all_handled) {
      logger()->info("All {} chunks transcribed", handled.size());
      return;
    }
    if (!stop.wait_for(interval)) return;
  }
}

std::optional<std::string> MeetingPipeline::create_meeting_wiki_page(
    std::string_view transcript, const json::object& metadata) const {
  const Config& config = env_.config;
  const std::string calendar_title = text_field(metadata, "title");
  const std::vector<std::string> names = attendee_names(metadata);
  const std::string index_text = load_index_md(config.WIKI_DIR);
  const std::string first_name = load_user(config.WIKI_DIR, config.USER_SLUG).first_name;
  const LocalTime now = env_.clock.now_local();
  const std::string date = format_local(now, "%Y-%m-%d");
  const std::string notes(trim(text_field(metadata, "user_notes")));
  const std::string prompt =
      event_page_prompt(first_name, index_text, calendar_title, names, notes, date,
                        format_local(now, "%H:%M"), duration_minutes(metadata), transcript);
  std::string content;
  try {
    ModelRequest request = text_request({.model = config.REFLECT_MODEL,
                                         .model_setting = "reflect_model",
                                         .max_output_tokens = kPageMaxOutputTokens,
                                         .temperature = kPageTemperature},
                                        sanitize_utf8(prompt));
    request.timeout = kPageTimeout;
    content = std::string(strip_code_fence(model_.generate(request).text));
  } catch (const std::exception& error) {
    logger()->error("Meeting wiki page creation failed: {}", error.what());
    return std::nullopt;
  }
  const std::string title = event_page_title(content, calendar_title);
  const std::string slug = date + "/" + event_slug_base(title);
  try {
    write_model_page(env_, "events", slug, content);
    rebuild_index(config.WIKI_DIR);
    commit_changes(config.WIKI_DIR, env_.runner, "recording: " + title);
  } catch (const std::exception& error) {
    logger()->error("Failed to write event page: {}", error.what());
    return std::nullopt;
  }
  logger()->info("Created event page: events/{}", slug);
  return slug;
}

json::object MeetingPipeline::process_completed_meeting(const fs::path& session_dir,
                                                        MeetingState& state) const {
  std::string session_id;
  {
    const std::lock_guard lock(state.mutex);
    state.recording = false;
    session_id = state.session_id.empty() ? "unknown" : state.session_id;
  }
  StopSignal never;
  transcribe_meeting_rolling(session_dir, state, never);

  json::object metadata;
  std::vector<std::string> transcripts;
  std::string started_at;
  {
    const std::lock_guard lock(state.mutex);
    if (state.metadata) metadata = *state.metadata;
    transcripts = state.transcripts;
    started_at = state.started_at;
  }
  if (non_empty(transcripts).empty()) {
    logger()->warn("No transcript content from meeting");
    return json::object{{"status", "empty"}, {"reason", "no speech detected in any chunk"}};
  }
  if (const std::optional<Instant> start = parse_iso_instant(started_at)) {
    const auto minutes =
        std::chrono::floor<std::chrono::minutes>(env_.clock.now_utc() - *start).count();
    metadata["duration_min"] = static_cast<long long>(minutes);
    const std::lock_guard lock(state.mutex);
    if (state.metadata) (*state.metadata)["duration_min"] = static_cast<long long>(minutes);
  }

  const std::string document = assemble_meeting_transcript(transcripts, metadata);
  const fs::path transcript_path = session_dir / "transcript.md";
  if (const Status saved = write_file_atomic(transcript_path, document); !saved) {
    throw std::runtime_error("cannot save the transcript: " + saved.message());
  }
  logger()->info("Saved raw transcript to {}", transcript_path.string());

  const std::optional<std::string> slug = create_meeting_wiki_page(document, metadata);
  record_meeting(metadata, session_id, transcripts, slug);
  delete_audio(session_dir);
  return json::object{{"status", "processed"},
                      {"slug", slug ? json::value(*slug) : json::value(nullptr)},
                      {"chunks_transcribed", non_empty(transcripts).size()},
                      {"duration_min", duration_minutes(metadata)},
                      {"transcript_path", transcript_path.string()}};
}

void MeetingPipeline::record_meeting(const json::object& metadata, const std::string& session_id,
                                     const std::vector<std::string>& transcripts,
                                     const std::optional<std::string>& slug) const {
  const std::string title = meeting_title(metadata);
  const std::vector<std::string> names = attendee_names(metadata);
  const long long duration = duration_minutes(metadata);
  std::string text = "MEETING RECORDED: " + title + " (" + std::to_string(duration) + " min)\n";
  text += "Attendees: " + join(names, ", ", 5) + "\n";
  if (slug) text += "Wiki page: events/" + *slug + "\n";
  const std::string preview =
      truncate_code_points(join(non_empty(transcripts), "\n"), kPreviewChars);
  if (!preview.empty()) text += "\nTranscript preview:\n" + preview;

  Observation observation;
  observation.source = "meeting_recording";
  observation.sender = names.empty() ? "Meeting: " + title : "Meeting with " + join(names, ", ", 3);
  observation.text = text;
  observation.timestamp = format_iso_utc(env_.clock.now_utc());
  observation.id_key = "meeting-" + md5_hex(session_id + "-" + title).substr(0, 16);
  if (!append_observation(env_.config.OBSERVATIONS_LOG, observation, ObservationWriter::kMeeting)) {
    logger()->error("Failed to persist meeting observation");
  }

  std::string summary = "Recorded: " + title + " (" + std::to_string(duration) + "min, " +
                        std::to_string(transcripts.size()) + " chunks)";
  if (slug) summary += " \xe2\x86\x92 events/" + *slug;
  (void)append_log_entry(env_.config.WIKI_DIR, env_.clock, "meeting", summary);  // best effort
}

}  // namespace halvora
