// The agent's typed access to the model service: the integration and
// onboarding calls that turn a batch of observations into wiki updates, the
// description of a screenshot, and the transcription of a voice recording.
// Each call reads its template, the schema, goals and the catalog from the
// wiki at call time, so the user's edits apply at once. Logger
// "halvora.gemini".
//
// Calls block; the monitor runs them on worker threads. The client holds no
// mutable state and may serve several calls at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvora/core/config.hpp"
#include "halvora/core/secret_store.hpp"
#include "halvora/llm/model_service.hpp"
#include "halvora/platform/clock.hpp"

namespace halvora {

// The one-line summary of the address book for prompts; may throw, which
// the prompt shows as "(contacts unavailable)". Empty: not available.
using ContactsSummary = std::function<std::string()>;

struct ScreenDescription {
  std::string summary;
  std::string app;          // always empty
  std::string key_details;  // always empty
};

// A reply that could not be read as the JSON the call promised. The message
// names the model's finish reason, so the log says why (e.g. MAX_TOKENS).
class ModelReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GeminiClient {
 public:
  // Builds the service on the secret store's API key (environment, then
  // keychain), asked at every call, so a key stored later in the process is
  // used. Throws ModelError(kBadRequest) for an unsafe base address; a
  // missing key surfaces at the first call. `secrets` must outlive it.
  GeminiClient(const Config& config, SecretStore& secrets, Clock& clock,
               ContactsSummary contacts_summary = {});

  const ModelService& client() const { return service_; }
  const Config& config() const { return config_; }
  Clock& clock() const { return clock_; }

  // The reply object with `wiki_updates` (array) and `reasoning` (text)
  // always present. Throws prompts::NotFoundError, the template filling
  // errors, ModelError or ModelReplyError.
  boost::json::object integrate_observations(std::string_view signals_text,
                                             std::string_view wiki_text,
                                             const CancelToken* cancel = nullptr) const;
  boost::json::object onboard_from_observations(std::string_view signals_text,
                                                std::string_view wiki_text,
                                                const CancelToken* cancel = nullptr) const;

  // An empty reply is not an error: the summary says the analysis failed.
  ScreenDescription describe_screen(const std::filesystem::path& image,
                                    const CancelToken* cancel = nullptr) const;

  // Empty when the file cannot be read or holds no speech.
  std::string transcribe_audio(const std::filesystem::path& wav,
                               const CancelToken* cancel = nullptr) const;

 private:
  const Config& config_;
  Clock& clock_;
  ContactsSummary contacts_summary_;
  ModelService service_;
};

// One transcription call: the WAV's bytes inline, then the prompt, to the
// audio_model setting at temperature 0. The reply's text as it came;
// throws ModelError.
struct AudioCall {
  std::string_view prompt;
  int max_output_tokens = 2048;
  std::chrono::seconds timeout{120};
};
std::string audio_transcript_reply(const ModelService& service, const Config& config,
                                   std::string_view wav, const AudioCall& call,
                                   const CancelToken* cancel = nullptr);

// Whether a transcription reply says that nothing was said ("", "empty",
// "(empty)", "no speech", "no speech detected", in any case and spacing
// around it).
bool means_no_speech(std::string_view reply);

// The reply without white space around it and without a Markdown code
// fence around it: a first line that opens with three backticks (and a
// language name, say) and closing backticks at the end.
std::string_view strip_code_fence(std::string_view reply);

// The value in a model's JSON reply: the whole text, or else the text inside
// a code fence, or else the outermost [...] then {...}. Throws
// ModelReplyError when nothing parses.
boost::json::value extract_json(std::string_view text);

// "list", "str", "int", "float", "bool", "NoneType" or "dict": how the
// error messages name a JSON value's kind.
std::string json_kind_name(const boost::json::value& value);

// "morning" before 12:00, "afternoon" before 17:00, else "evening".
std::string time_of_day(LocalTime local);

}  // namespace halvora
