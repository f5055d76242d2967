// Google Meet transcripts as observations. Meet saves each transcript to
// the organizer's Drive as a Google Doc named "<meeting> - Transcript"; the
// documents are found with `gws drive files list` and their text read with
// `gws docs documents get`. Two entry points: the steady-state collector
// for documents changed in the last minutes, and the onboarding backfill of
// the last N days.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "halvora/base/iso_time.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/observation_source.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

// The Drive entries (id, name, createdTime, modifiedTime) of transcript
// documents not in the trash, most recently changed first; with `after`,
// only those changed since. Empty on failure, whose warning passes through
// `repeats` when given.
std::vector<boost::json::object> list_transcript_docs(ProcessRunner& runner,
                                                      std::optional<Instant> after,
                                                      int max_results = 50,
                                                      RepeatFilter* repeats = nullptr);

// The plain text of a Docs document resource: the text runs of its
// top-level paragraphs in order, trimmed. Tables and other structures
// contribute nothing.
std::string document_text(const boost::json::value& document);

// The text of one document, or the empty text when it cannot be read.
std::string read_doc_text(ProcessRunner& runner, std::string_view document_id);

// "Quarterly review (2026-04-06) - Transcript" -> "Quarterly review (2026-04-06)".
std::string transcript_title(std::string_view file_name);

// Transcripts changed in the last `since_minutes` minutes (at most 10
// documents, each read). `skip` names documents not to read again; the
// listing's warnings pass through `repeats` when given.
std::vector<Observation> collect_recent_transcripts(
    ProcessRunner& runner, const Clock& clock, int since_minutes = 15,
    const std::unordered_set<std::string>* skip = nullptr, RepeatFilter* repeats = nullptr);

// Transcripts of the last `days` days (at most 200), oldest first.
std::vector<Observation> fetch_meet_transcripts_backfill(ProcessRunner& runner, const Clock& clock,
                                                         int days = 30);

// The steady-state source. A document it has already turned into an
// observation is not read again: its key stays the same whatever its text,
// so the Observer would drop it anyway, and each read is one more child on
// every fifth cycle. Documents that gave nothing (still empty) are read
// again until they do.
class MeetTranscriptsSource final : public ObservationSource {
 public:
  MeetTranscriptsSource(ProcessRunner& runner, const Clock& clock, RepeatFilter* repeats = nullptr)
      : runner_(runner), clock_(clock), repeats_(repeats) {}
  SourceId id() const override { return SourceId::kMeetTranscripts; }
  std::vector<Observation> collect() override;

 private:
  ProcessRunner& runner_;
  const Clock& clock_;
  RepeatFilter* repeats_;
  std::unordered_set<std::string> built_;  // document ids
};

}  // namespace halvora
