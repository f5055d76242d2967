// Meetings as the menu-bar app drives them, against the real `halvora web`
// on a free loopback port: the prompt, a start that hands out the session
// directory, chunks written into it as the recorder writes them, and a stop
// that runs the whole pipeline. The fake model service answers every audio
// call and the page call and checks what each carries; real git holds the
// one commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "tests/support/audio.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::read_text;
using testing::write_text;

constexpr char kSelfPage[] = "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n";
constexpr char kPage[] = "---\ndate: today\n---\n\n# Ada and Bo settle the launch date\n\nBody\n";
constexpr char kSpoken[] = "Speaker 1: We ship on Friday.";

bool is_audio_call(const testing::RecordedRequest& request) {
  return request.body.find("\"inlineData\"") != std::string::npos;
}

class MeetingEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_);
    write_text(state_ / "config.yaml", "audio_model: audio-model-x\n");
    ASSERT_TRUE(prompts::install_defaults(wiki_).ok());
    write_text(wiki_ / "people/ada-park.md", kSelfPage);
    ASSERT_TRUE(ensure_repo(wiki_, system_process_runner()));
    // The rolling task may take a chunk before the stop does: every audio
    // call gets the same answer, whatever its order.
    server_.respond_with([this](const testing::RecordedRequest& request) {
      testing::ScriptedReply reply =
          FakeModelServer::text_reply(is_audio_call(request) ? kSpoken : kPage);
      reply.delay = audio_delay_;
      if (!is_audio_call(request)) reply.delay = {};
      return std::optional<testing::ScriptedReply>(reply);
    });
    port_ = testing::free_port();
    std::string error;
    web_ = ChildProcess::start({HALVORA_BINARY, "web", "--port", std::to_string(port_)},
                               tmp_ / "web.out", &error, {{"GEMINI_API_KEY", "AIza-meeting-key"}});
    ASSERT_TRUE(web_) << error;
    ASSERT_TRUE(testing::eventually([&] {
      return testing::http_get(port_, "/api/status").status != 0;
    })) << read_text(tmp_ / "web.out");
  }

  void TearDown() override {
    if (web_) web_->kill();
  }

  testing::HttpAnswer post(const std::string& path, const std::string& body = "{}") {
    return testing::http_request(port_, "POST", path, {{"Content-Type", "application/json"}}, body);
  }

  json::object ok_json(const testing::HttpAnswer& answer) {
    EXPECT_EQ(200, answer.status) << answer.body << read_text(tmp_ / "web.out");
    return answer.json().is_object() ? answer.json().as_object() : json::object{};
  }

  // Chunk NNN as the recorder leaves it: the WAV, then its marker.
  void record_chunk(const fs::path& session, int number, const std::string& wav) {
    char name[32];
    std::snprintf(name, sizeof name, "chunk-%03d", number);
    write_text(session / (std::string(name) + ".wav.part"), wav);
    fs::rename(session / (std::string(name) + ".wav.part"), session / (std::string(name) + ".wav"));
    write_text(session / (std::string(name) + ".done"), "");
  }

  std::vector<std::string> git_log() {
    ProcessRequest request;
    request.argv = {"git", "-C", wiki_.string(), "log", "--format=%s"};
    std::vector<std::string> subjects;
    std::istringstream lines(system_process_runner().run(request).out);
    for (std::string line; std::getline(lines, line);) subjects.push_back(line);
    return subjects;
  }

  testing::TempDir tmp_;
  fs::path state_ = tmp_ / "state";
  fs::path wiki_ = tmp_ / "wiki";
  FakeModelServer server_;
  std::chrono::milliseconds audio_delay_{0};
  testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testing::ScopedEnv state_env_{"HALVORA_HOME", state_.string()};
  testing::ScopedEnv wiki_env_{"HALVORA_WIKI", wiki_.string()};
  const std::string outer_path_ = std::getenv("PATH");
  testing::ScopedEnv path_{"PATH", testing::controlled_path(tmp_ / "bin", {"git"})};
  testing::ScopedEnv base_{"HALVORA_GEMINI_BASE_URL", server_.base_url()};
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> web_;
};

TEST_F(MeetingEndpoint, ARecordedMeetingBecomesAnEventPageAndItsAudioGoes) {
  write_text(state_ / "meeting_prompt.json",
             "{\n  \"event_id\": \"e1\",\n  \"title\": \"Launch\",\n  \"status\": \"active\"\n}");
  EXPECT_EQ(
      dump_json(json::object{
          {"available", true}, {"event_id", "e1"}, {"title", "Launch"}, {"status", "active"}}),
      dump_json(ok_json(testing::http_get(port_, "/api/meeting/prompt"))));

  const json::object started = ok_json(post(
      "/api/meeting/start",
      R"({"event_id": "e1", "title": "Launch", "attendees": [{"name": "Bo Lund", "email": "bo@x.io"}]})"));
  ASSERT_TRUE(started.at("recording").as_bool());
  const std::string session_id = text_field(started, "session_id");
  const fs::path session = text_field(started, "session_dir");
  EXPECT_EQ(state_ / "meeting_audio" / session_id, session);
  EXPECT_EQ(
      "{\n  \"event_id\": \"e1\",\n  \"title\": \"Launch\",\n  \"attendees\": [\n    {\n"
      "      \"name\": \"Bo Lund\",\n      \"email\": \"bo@x.io\"\n    }\n  ],\n"
      "  \"started_at\": \"" +
          text_field(started, "started_at") + "\"\n}",
      read_text(session / "metadata.json"));
  EXPECT_FALSE(fs::exists(state_ / "meeting_prompt.json")) << "the offer is taken";
  EXPECT_EQ(json::value(true),
            parse_json(read_text(state_ / "meeting_state.json"))->at("recording"));
  EXPECT_EQ(dump_json(json::object{{"available", false}}),
            dump_json(ok_json(testing::http_get(port_, "/api/meeting/prompt"))));
  const json::object status = ok_json(testing::http_get(port_, "/api/meeting/status"));
  EXPECT_EQ(session_id, text_field(status, "session_id"));
  EXPECT_EQ("Launch", text_field(status, "title"));

  const std::vector<std::string> chunks = {testing::make_wav(16000, 0.2),
                                           testing::make_wav(8000, 0.4)};
  for (int i = 0; i < 2; ++i) record_chunk(session, i, chunks[static_cast<std::size_t>(i)]);
  write_text(session / ".stop", "");  // the app ends the recorder

  const json::object stopped = ok_json(post("/api/meeting/stop", R"({"notes": "Bring the cake"})"));
  const std::string slug_base = "ada-and-bo-settle-the-launch-date";
  EXPECT_EQ(false, stopped.at("recording").as_bool());
  EXPECT_EQ(session_id, text_field(stopped, "session_id"));
  EXPECT_EQ("processed", text_field(stopped, "status"));
  EXPECT_EQ(2, stopped.at("chunks_transcribed").to_number<int>());
  EXPECT_EQ(0, stopped.at("duration_min").to_number<int>());
  EXPECT_EQ((session / "transcript.md").string(), text_field(stopped, "transcript_path"));
  const std::string slug = text_field(stopped, "slug");
  ASSERT_EQ(11 + slug_base.size(), slug.size()) << slug;
  EXPECT_EQ(slug_base, slug.substr(11));

  // Every audio call carried one of the chunks, inline, to the audio model.
  std::size_t audio_calls = 0;
  for (const testing::RecordedRequest& request : server_.requests()) {
    if (!is_audio_call(request)) {
      EXPECT_EQ("/v1beta/models/gemini-2.5-pro:generateContent", request.target);
      EXPECT_NE(std::string::npos, request.body.find("Bring the cake"));
      continue;
    }
    ++audio_calls;
    EXPECT_EQ("/v1beta/models/audio-model-x:generateContent", request.target);
    EXPECT_EQ("AIza-meeting-key", request.headers.at("x-goog-api-key"));
    const json::value body = request.json();
    const json::object& inline_data =
        body.at("contents").at(0).at("parts").at(0).at("inlineData").as_object();
    EXPECT_EQ("audio/wav", inline_data.at("mimeType"));
    const std::string sent = testing::base64_decode(inline_data.at("data").as_string());
    EXPECT_TRUE(sent == chunks[0] || sent == chunks[1]);
  }
  EXPECT_GE(audio_calls, 2u);

  EXPECT_NE(std::string::npos, read_text(session / "transcript.md").find(kSpoken));
  EXPECT_EQ(std::string(kPage),
            read_text(wiki_ / "events" / slug.substr(0, 10) / (slug_base + ".md")));
  const std::vector<std::string> log = git_log();
  ASSERT_EQ(2u, log.size()) << "the initial snapshot and one recording";
  EXPECT_EQ("recording: Ada and Bo settle the launch date", log[0]);
  const json::object observation = *parse_json_object(read_text(state_ / "observations.jsonl"));
  EXPECT_EQ("meeting_recording", text_field(observation, "source"));
  EXPECT_EQ("Meeting with Bo Lund", text_field(observation, "sender"));
  EXPECT_NE(std::string::npos,
            read_text(wiki_ / "log.md").find("meeting \xe2\x80\x94 Recorded: Launch"));

  EXPECT_FALSE(fs::exists(session / "chunk-000.wav"));
  EXPECT_FALSE(fs::exists(session / "chunk-001.done"));
  EXPECT_TRUE(fs::exists(session / "metadata.json"));
  EXPECT_FALSE(fs::exists(state_ / "meeting_state.json"));
  EXPECT_EQ(dump_json(json::object{{"recording", false}}),
            dump_json(ok_json(testing::http_get(port_, "/api/meeting/status"))));
}

TEST_F(MeetingEndpoint, TheRealRecorderOnAPulseAudioNullSinkFeedsTheMeeting) {
  std::optional<testing::ScopedEnv> outer{std::in_place, "PATH", outer_path_};
  const std::string path = testing::controlled_path(
      tmp_ / "audio-bin", {"git", "ffmpeg", "pulseaudio", "pactl", "paplay", "espeak-ng"});
  outer.reset();
  const testing::ScopedEnv tools{"PATH", path};
  const testing::PulseServer pulse;
  ASSERT_EQ("", pulse.error());
  const fs::path speech = tmp_ / "speech.wav";
  ASSERT_TRUE(testing::speak_to_file("We ship the launch on Friday, Bo.", speech));

  const json::object started =
      ok_json(post("/api/meeting/start", R"({"title": "Launch", "attendees": [{"name": "Bo"}]})"));
  const fs::path session = text_field(started, "session_dir");
  std::string error;
  auto recorder = ChildProcess::start(
      {HALVORA_RECORDER, session.string(), "--chunk-seconds", "2", "--silence-seconds", "300"},
      tmp_ / "recorder.log", &error);
  ASSERT_TRUE(recorder) << error;
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(session / "chunk-000.wav"); }))
      << read_text(tmp_ / "recorder.log");
  ASSERT_TRUE(pulse.play(speech));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(session / "chunk-001.done"); }))
      << read_text(tmp_ / "recorder.log");
  write_text(session / ".stop", "");
  EXPECT_EQ(0, recorder->wait_for(std::chrono::seconds(60))) << read_text(tmp_ / "recorder.log");

  const json::object stopped = ok_json(post("/api/meeting/stop"));
  EXPECT_EQ("processed", text_field(stopped, "status")) << dump_json(stopped);
  double loudest = 0;
  for (const testing::RecordedRequest& request : server_.requests()) {
    if (!is_audio_call(request)) continue;
    const json::value body = request.json();
    const std::string wav = testing::base64_decode(
        body.at("contents").at(0).at("parts").at(0).at("inlineData").at("data").as_string());
    EXPECT_EQ("RIFF", wav.substr(0, 4));
    loudest = std::max(loudest, testing::wav_rms(wav));
  }
  EXPECT_GT(loudest, 0.01) << "the speech played reached the model";
  EXPECT_TRUE(fs::exists(session / "transcript.md"));
  EXPECT_EQ("recording: Ada and Bo settle the launch date", git_log().at(0));
  for (const auto& entry : fs::directory_iterator(session)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("chunk-")) << entry.path();
  }
}

TEST_F(MeetingEndpoint, WrongRequestsGetClearAnswersAndLoseNothing) {
  EXPECT_EQ(dump_json(json::object{{"recording", false}, {"reason", "no active session"}}),
            dump_json(ok_json(post("/api/meeting/stop", ""))));
  EXPECT_EQ(dump_json(json::object{{"unlinked", true}}),
            dump_json(ok_json(post("/api/meeting/unlink", ""))));
  for (const char* body :
       {R"({"title": 5})", R"({"event_id": null})", R"({"attendees": "Bo"})",
        R"({"attendees": [{"name": ["Bo"]}]})", R"({"attendees": [7]})", "[1]"}) {
    EXPECT_EQ(422, post("/api/meeting/start", body).status) << body;
  }
  EXPECT_FALSE(fs::exists(state_ / "meeting_audio")) << "no session from a refused start";
  // A session directory that cannot be made: a failure of the server, and
  // no meeting runs.
  write_text(state_ / "meeting_audio", "a file in the way");
  EXPECT_EQ(500, post("/api/meeting/start").status);
  EXPECT_EQ(dump_json(json::object{{"recording", false}}),
            dump_json(ok_json(testing::http_get(port_, "/api/meeting/status"))));
  EXPECT_FALSE(fs::exists(state_ / "meeting_state.json"));
  fs::remove(state_ / "meeting_audio");

  const json::object first = ok_json(post("/api/meeting/start"));
  const fs::path session = text_field(first, "session_dir");
  EXPECT_EQ(
      "{\n  \"event_id\": \"\",\n  \"title\": \"Meeting\",\n  \"attendees\": [],\n"
      "  \"started_at\": \"" +
          text_field(first, "started_at") + "\"\n}",
      read_text(session / "metadata.json"));
  EXPECT_EQ(dump_json(json::object{{"recording", true},
                                   {"reason", "already recording"},
                                   {"session_id", first.at("session_id")}}),
            dump_json(ok_json(post("/api/meeting/start", R"({"title": "Other"})"))));
  const std::string metadata = read_text(session / "metadata.json");
  EXPECT_EQ(dump_json(json::object{{"unlinked", true}}),
            dump_json(ok_json(post("/api/meeting/unlink"))));
  EXPECT_EQ(metadata, read_text(session / "metadata.json")) << "unlink changes memory only";
  EXPECT_EQ("", text_field(ok_json(testing::http_get(port_, "/api/meeting/status")), "title"));

  // Chunks without speech: an empty one and one that is not a WAV.
  write_text(session / "chunk-000.wav", "");
  write_text(session / "chunk-001.wav", std::string(9000, 'x'));
  EXPECT_EQ(dump_json(json::object{{"recording", false},
                                   {"session_id", first.at("session_id")},
                                   {"status", "empty"},
                                   {"reason", "no speech detected in any chunk"}}),
            dump_json(ok_json(post("/api/meeting/stop", "not json"))));
  EXPECT_TRUE(fs::exists(session / "chunk-000.wav"));
  EXPECT_TRUE(fs::exists(session / "chunk-001.wav"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(state_ / "meeting_state.json"));
  EXPECT_EQ(1u, git_log().size());
}

TEST_F(MeetingEndpoint, ALongTranscriptionHoldsNoOtherRequest) {
  audio_delay_ = std::chrono::seconds(20);
  const json::object started = ok_json(post("/api/meeting/start"));
  record_chunk(text_field(started, "session_dir"), 0, testing::make_wav(16000));
  std::atomic<bool> stop_answered{false};
  std::thread stopper([&] {
    post("/api/meeting/stop");
    stop_answered = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return !server_.requests().empty(); }));
  // The model is still thinking about the chunk: other requests go on.
  EXPECT_EQ(dump_json(json::object{{"recording", false}}),
            dump_json(ok_json(testing::http_get(port_, "/api/meeting/status"))));
  EXPECT_EQ(200, testing::http_get(port_, "/api/status").status);
  EXPECT_EQ(dump_json(json::object{{"recording", false}, {"reason", "no active session"}}),
            dump_json(ok_json(post("/api/meeting/stop"))));
  EXPECT_FALSE(stop_answered);
  web_->kill();  // ends the held request
  stopper.join();
}

}  // namespace
}  // namespace halvora
