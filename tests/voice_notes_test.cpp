// Voice notes through their routes, with a fake `ffmpeg` on PATH that
// records its argument vector, "captures" a prepared WAV and ends on SIGINT
// as the real one does, and the fake model service for the transcription.
#include "halvora/web/voice_notes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvora/base/digest.hpp"
#include "halvora/base/json.hpp"
#include "tests/support/audio.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/memory_keychain.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::read_text;
using testing::write_text;

constexpr char kSelfPage[] = "---\nself: true\n---\n\n# Ada Park\n";

// Appends its arguments to $FAKE_FFMPEG_DIR/argv (one per line, then "--"),
// copies capture.wav to the output path, and runs until interrupted; with
// the file exit-at-once present it fails at once, as without a microphone.
constexpr char kFakeFfmpeg[] = R"(#!/bin/sh
for out; do :; done
printf '%s\n' "$@" -- >> "$FAKE_FFMPEG_DIR/argv"
if [ -e "$FAKE_FFMPEG_DIR/exit-at-once" ]; then exit 1; fi
cp "$FAKE_FFMPEG_DIR/capture.wav" "$out"
trap 'exit 0' INT
while :; do sleep 0.05; done
)";

TEST(MicCapture, ArgumentVectorPerBackend) {
  const fs::path wav = "/h/audio/session-1.wav";
  const std::vector<std::string> tail = {"-ar", "16000",     "-ac",   "1",
                                         "-y",  "-loglevel", "error", wav.string()};
  std::vector<std::string> pulse = {"ffmpeg", "-f", "pulse", "-i", "default"};
  pulse.insert(pulse.end(), tail.begin(), tail.end());
  EXPECT_EQ(pulse, mic_capture_argv(MicBackend::kPulse, wav));
  std::vector<std::string> mac = mic_capture_argv(MicBackend::kAvfoundation, wav);
  // The Homebrew ffmpeg when installed there, else the one on PATH.
  EXPECT_TRUE(mac[0] == "ffmpeg" || mac[0] == "/opt/homebrew/bin/ffmpeg") << mac[0];
  mac.erase(mac.begin());
  std::vector<std::string> mac_rest = {"-f", "avfoundation", "-i", ":0"};
  mac_rest.insert(mac_rest.end(), tail.begin(), tail.end());
  EXPECT_EQ(mac_rest, mac);
}

class VoiceNotesTest : public ::testing::Test {
 protected:
  VoiceNotesTest() {
    write_text(config_.WIKI_DIR / "people/ada-park.md", kSelfPage);
    write_text(bin_ / "ffmpeg", kFakeFfmpeg);
    fs::permissions(bin_ / "ffmpeg", fs::perms::owner_all);
    write_text(fake_ / "capture.wav", testing::make_wav(16000));
  }

  // Before the services, which take the model's address when they are made.
  static Config config_for(const fs::path& root, const FakeModelServer& server) {
    Config config;
    config.HALVORA_HOME = root / "state";
    config.WIKI_DIR = root / "wiki";
    config.OBSERVATIONS_LOG = config.HALVORA_HOME / "observations.jsonl";
    config.CONVERSATION_PATH = config.HALVORA_HOME / "conversation.json";
    config.AUDIO_DIR = config.HALVORA_HOME / "audio";
    config.AUDIO_MODEL = "audio-model-x";
    config.GEMINI_BASE_URL = server.base_url();
    return config;
  }

  void make_routes(VoiceNoteOptions options = {.backend = MicBackend::kPulse}) {
    routes_ = std::make_unique<RouteTable>();
    add_voice_note_routes(*routes_, services_, conversation_, options);
  }

  json::object call(const std::string& method, const std::string& path) {
    HttpRequest request{method, path, {}, "", ""};
    const HttpReply reply = routes_->dispatch(request);
    EXPECT_EQ(200, reply.status) << reply.body;
    return parse_json_object(reply.body).value_or(json::object{});
  }

  std::size_t ffmpeg_runs() const {
    if (!fs::exists(fake_ / "argv")) return 0;
    const std::string text = read_text(fake_ / "argv");
    std::size_t runs = 0;
    for (std::size_t at = text.find("--\n"); at != std::string::npos;
         at = text.find("--\n", at + 1)) {
      ++runs;
    }
    return runs;
  }

  std::vector<fs::path> recordings() const {
    std::vector<fs::path> found;
    if (!fs::exists(config_.AUDIO_DIR)) return found;
    for (const auto& entry : fs::directory_iterator(config_.AUDIO_DIR))
      found.push_back(entry.path());
    return found;
  }

  testing::TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path fake_ = tmp_ / "fake";
  const std::string outer_path_ = std::getenv("PATH");
  testing::ScopedEnv path_{"PATH", testing::controlled_path(bin_, {"sh", "cp", "sleep"})};
  testing::ScopedEnv fake_dir_{"FAKE_FFMPEG_DIR", fake_.string()};
  testing::ScopedEnv key_{"GEMINI_API_KEY", "AIza-voice"};
  testing::ScopedTimeZone zone_{"Europe/Berlin"};
  FakeModelServer server_;
  testing::ManualClock clock_{*parse_iso_instant("2026-04-06T08:00:00Z")};
  testing::EmptyKeychain keychain_;
  Config config_ = config_for(tmp_.path(), server_);
  ProcessServices services_{config_, Seams{.clock = &clock_, .keychain = &keychain_}};
  ConversationStore conversation_{tmp_ / "state/conversation.json"};
  std::unique_ptr<RouteTable> routes_;
};

TEST_F(VoiceNotesTest, OneRecordingAtATimeAndAStopWithoutOne) {
  make_routes();
  EXPECT_EQ(dump_json(json::object{{"recording", false}, {"reason", "no active session"}}),
            dump_json(call("POST", "/api/mic/stop")));
  EXPECT_EQ(dump_json(json::object{{"recording", false}, {"started_at", nullptr}}),
            dump_json(call("GET", "/api/mic/status")));

  EXPECT_EQ(dump_json(json::object{{"recording", true},
                                   {"started_at", "2026-04-06T08:00:00+00:00"},
                                   {"auto_stop_sec", 300}}),
            dump_json(call("POST", "/api/mic/start")));
  clock_.sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(dump_json(json::object{{"recording", true},
                                   {"reason", "already recording"},
                                   {"started_at", "2026-04-06T08:00:00+00:00"}}),
            dump_json(call("POST", "/api/mic/start")));
  EXPECT_EQ(
      dump_json(json::object{{"recording", true}, {"started_at", "2026-04-06T08:00:00+00:00"}}),
      dump_json(call("GET", "/api/mic/status")));
  EXPECT_EQ(1u, ffmpeg_runs());
  const fs::path wav = config_.AUDIO_DIR / "session-1775462400.wav";
  EXPECT_EQ("-f\npulse\n-i\ndefault\n-ar\n16000\n-ac\n1\n-y\n-loglevel\nerror\n" + wav.string() +
                "\n--\n",
            read_text(fake_ / "argv"));
  server_.push(FakeModelServer::text_reply("Hello."));
  EXPECT_EQ("Hello.", text_field(call("POST", "/api/mic/stop"), "transcript"));
  EXPECT_EQ(dump_json(json::object{{"recording", false}, {"started_at", nullptr}}),
            dump_json(call("GET", "/api/mic/status")));
}

TEST_F(VoiceNotesTest, ANoteLandsInTheChatTheObservationsAndTheLogAndItsAudioGoes) {
  make_routes();
  call("POST", "/api/mic/start");
  server_.push(FakeModelServer::text_reply("  Remind me to call Bo\n about   Lisbon.  "));
  clock_.sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(dump_json(json::object{{"recording", false},
                                   {"reason", "manual"},
                                   {"started_at", "2026-04-06T08:00:00+00:00"},
                                   {"transcript", "Remind me to call Bo\n about   Lisbon."}}),
            dump_json(call("POST", "/api/mic/stop")));

  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/v1beta/models/audio-model-x:generateContent", requests[0].target);
  EXPECT_EQ(read_text(fake_ / "capture.wav"), testing::base64_decode(requests[0]
                                                                         .json()
                                                                         .at("contents")
                                                                         .at(0)
                                                                         .at("parts")
                                                                         .at(0)
                                                                         .at("inlineData")
                                                                         .at("data")
                                                                         .as_string()));

  const std::string timestamp = "2026-04-06T08:00:12+00:00";
  const std::string transcript = "Remind me to call Bo\n about   Lisbon.";
  EXPECT_EQ(dump_json(json::array{json::object{{"role", "user"},
                                               {"content", transcript},
                                               {"timestamp", timestamp},
                                               {"source", "voice"}}}),
            dump_json(conversation_.load()));
  EXPECT_EQ(dump_json(json::object{
                {"source", "chat"},
                {"sender", "You"},
                {"text", "[spoken] " + transcript},
                {"timestamp", timestamp},
                {"id_key", "mic-" + md5_hex(timestamp + "-" + transcript).substr(0, 16)}}) +
                "\n",
            read_text(config_.OBSERVATIONS_LOG));
  EXPECT_NE(std::string::npos, read_text(config_.WIKI_DIR / "log.md")
                                   .find("chat \xe2\x80\x94 Ada (spoken): Remind me to call Bo "
                                         "about Lisbon.\n"));
  EXPECT_TRUE(recordings().empty());
}

TEST_F(VoiceNotesTest, NotesThatCannotBeUsedAreNotStoredAndSaySo) {
  make_routes();
  const struct {
    const char* name;
    std::string capture;
    std::optional<testing::ScriptedReply> reply;
    json::object answer;
    bool wav_kept;
  } cases[] = {
      {"a press too short", testing::make_wav(100), std::nullopt,
       json::object{{"recording", false}, {"reason", "no audio captured (manual)"}}, false},
      {"silence", testing::make_wav(16000, 0.0), FakeModelServer::text_reply("No speech"),
       json::object{{"recording", false},
                    {"reason", "manual"},
                    {"transcript", ""},
                    {"error", "no speech detected"}},
       true},
      {"a failed transcription", testing::make_wav(16000),
       FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "Audio refused"),
       json::object{{"recording", false}, {"reason", "manual"}, {"transcript", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(fake_ / "capture.wav", c.capture);
    if (c.reply) server_.push(*c.reply);
    ASSERT_TRUE(call("POST", "/api/mic/start").at("recording").as_bool());
    json::object answer = call("POST", "/api/mic/stop");
    if (!c.answer.contains("error") && answer.contains("error")) {
      EXPECT_NE(std::string::npos, text_field(answer, "error").find("Audio refused"));
      answer.erase("error");
    }
    EXPECT_EQ(dump_json(c.answer), dump_json(answer));
    EXPECT_EQ(c.wav_kept ? 1u : 0u, recordings().size());
    for (const fs::path& kept : recordings()) fs::remove(kept);
    clock_.sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(conversation_.load().empty());
  EXPECT_FALSE(fs::exists(config_.OBSERVATIONS_LOG));
  EXPECT_EQ(2u, server_.requests().size()) << "the short press is never sent";
}

TEST_F(VoiceNotesTest, AForgottenRecordingStopsItselfAndIsStored) {
  make_routes({.auto_stop = std::chrono::milliseconds(50), .backend = MicBackend::kPulse});
  server_.push(FakeModelServer::text_reply("Left running."));
  call("POST", "/api/mic/start");
  EXPECT_TRUE(testing::eventually(
      [&] { return !call("GET", "/api/mic/status").at("recording").as_bool(); }));
  EXPECT_TRUE(testing::eventually([&] { return conversation_.load().size() == 1; }));
  EXPECT_EQ("Left running.", conversation_.load()[0].at("content"));
  EXPECT_EQ(dump_json(json::object{{"recording", false}, {"reason", "no active session"}}),
            dump_json(call("POST", "/api/mic/stop")));
}

TEST_F(VoiceNotesTest, AMissingOrFailingFfmpegIsAnswerNotARecording) {
  make_routes();
  write_text(fake_ / "exit-at-once", "");
  const json::object failed = call("POST", "/api/mic/start");
  EXPECT_FALSE(failed.at("recording").as_bool());
  EXPECT_EQ(0u, text_field(failed, "error").find("ffmpeg exited at once (status 1)"));
  EXPECT_FALSE(call("GET", "/api/mic/status").at("recording").as_bool());
  EXPECT_TRUE(recordings().empty());

  fs::remove(bin_ / "ffmpeg");
  EXPECT_EQ(dump_json(json::object{{"recording", false}, {"error", "ffmpeg not installed"}}),
            dump_json(call("POST", "/api/mic/start")));
}

TEST_F(VoiceNotesTest, TheRealFfmpegRecordsWhatIsSaidThroughPulseAudio) {
  fs::remove(bin_ / "ffmpeg");
  std::optional<testing::ScopedEnv> outer{std::in_place, "PATH", outer_path_};
  const std::string path =
      testing::controlled_path(bin_, {"ffmpeg", "pulseaudio", "pactl", "paplay", "espeak-ng"});
  outer.reset();
  const testing::ScopedEnv tools{"PATH", path};
  const testing::PulseServer pulse;
  ASSERT_EQ("", pulse.error());
  const fs::path speech = tmp_ / "speech.wav";
  ASSERT_TRUE(testing::speak_to_file("Remind me to call Bo about Lisbon", speech));
  make_routes();
  server_.push(FakeModelServer::text_reply("Remind me to call Bo about Lisbon."));

  ASSERT_TRUE(call("POST", "/api/mic/start").at("recording").as_bool());
  ASSERT_TRUE(pulse.play(speech));
  const json::object stopped = call("POST", "/api/mic/stop");
  EXPECT_EQ("Remind me to call Bo about Lisbon.", text_field(stopped, "transcript"));

  ASSERT_EQ(1u, server_.requests().size());
  const json::value body = server_.requests()[0].json();
  const std::string sent = testing::base64_decode(
      body.at("contents").at(0).at("parts").at(0).at("inlineData").at("data").as_string());
  EXPECT_EQ("RIFF", sent.substr(0, 4));
  EXPECT_GT(testing::wav_rms(sent), 0.01) << "the speech was recorded, not silence";
  EXPECT_TRUE(recordings().empty());
}

}  // namespace
}  // namespace halvora
