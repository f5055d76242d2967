// A recorded meeting's session directory turned into text and a wiki page:
// the chunk protocol, the transcript document, the model calls against the
// fake model service (each request checked) and the after-stop pipeline
// with real git.
#include "halvora/meetings/meeting_transcribe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "halvora/base/digest.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "tests/support/audio.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::read_text;
using testing::write_text;

constexpr char kSelfPage[] = "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n\nbio\n";

// One second of tone: 32,044 bytes.
const std::string kChunk = testing::make_wav(16000);

TEST(ChunkProtocol, NamesNumbersAndReadiness) {
  for (const auto& [number, name] :
       std::vector<std::pair<long long, std::string>>{{0, "chunk-000.wav"},
                                                      {9, "chunk-009.wav"},
                                                      {10, "chunk-010.wav"},
                                                      {999, "chunk-999.wav"},
                                                      {1000, "chunk-1000.wav"}}) {
    EXPECT_EQ(name, chunk_file_name(number, ".wav"));
    EXPECT_EQ(number, chunk_number(name));
  }
  for (const char* bad :
       {"chunk-.wav", "chunk-1a.wav", "chunk-x.wav", "chunk.wav", "chunk--1.wav"}) {
    EXPECT_EQ(std::nullopt, chunk_number(bad)) << bad;
  }

  testing::TempDir dir;
  for (const char* file : {"chunk-002.wav", "chunk-002.done", "chunk-003.wav", "chunk-004.wav"}) {
    write_text(dir / file, "");
  }
  EXPECT_TRUE(chunk_is_complete(dir.path(), 2, true));   // its marker
  EXPECT_TRUE(chunk_is_complete(dir.path(), 3, true));   // the next chunk's file
  EXPECT_FALSE(chunk_is_complete(dir.path(), 4, true));  // still being written
  EXPECT_TRUE(chunk_is_complete(dir.path(), 4, false));  // the recorder was killed
}

TEST(MeetingTranscript, HeaderLinesFollowTheMetadata) {
  const json::object metadata = json::parse(R"({
      "title": "Launch", "started_at": "2026-04-06T07:13:00+00:00", "duration_min": 47,
      "attendees": [{"name": "Bo", "email": "bo@x.io"}, {"email": "cy@x.io"}, {"name": ""}, 5]})")
                                    .as_object();
  EXPECT_EQ(
      "# Launch\n\n**Date**: 2026-04-06\n**Attendees**: Bo, cy@x.io, , \n"
      "**Duration**: ~47 minutes\n\n## Transcript\n\nSpeaker 1: hi\n\nSpeaker 1: bye",
      assemble_meeting_transcript({"Speaker 1: hi", "", "Speaker 1: bye"}, metadata));
  EXPECT_EQ("# Meeting\n\n**Date**: unknown\n\n## Transcript\n\nx",
            assemble_meeting_transcript({"x"}, json::object{}));
  EXPECT_EQ(
      "# \n\n**Date**: unknown\n\n## Transcript\n\n",
      assemble_meeting_transcript(
          {}, json::object{{"title", ""}, {"attendees", json::array()}, {"duration_min", 0}}));
}

TEST(EventPage, FenceTitleAndSlug) {
  EXPECT_EQ("---\na: 1\n---\n# T", strip_code_fence("  ```markdown\n---\na: 1\n---\n# T\n```\n"));
  EXPECT_EQ("# T", strip_code_fence("```# T```"));
  EXPECT_EQ("# T\n```", strip_code_fence("# T\n```\n"));  // no opening fence: left as it is
  EXPECT_EQ("Planning with Bo",
            event_page_title("---\nx: 1\n---\n#nope\n#  Planning with Bo \n# Later", ""));
  EXPECT_EQ("Roadmap", event_page_title("no heading", "Roadmap"));
  EXPECT_EQ("recording", event_page_title("## Only level two", ""));
  EXPECT_EQ("q3-planning-with-ana-b-r", event_slug_base("  Q3 planning -- with Ana & B\xc3\xb6r!"));
  EXPECT_EQ(std::string(60, 'a'), event_slug_base(std::string(70, 'a')));
  // The cut may leave a hyphen at the end; the page's file name drops it.
  EXPECT_EQ(std::string(59, 'a') + "-", event_slug_base(std::string(59, 'a') + " bbb"));
}

class MeetingPipelineTest : public ::testing::Test {
 protected:
  MeetingPipelineTest() {
    config_.HALVORA_HOME = tmp_ / "state";
    config_.OBSERVATIONS_LOG = config_.HALVORA_HOME / "observations.jsonl";
    config_.AUDIO_MODEL = "audio-model-x";
    config_.REFLECT_MODEL = "reflect-model-y";
    fs::create_directories(session_);
  }

  fs::path chunk(long long number, const std::string& bytes = kChunk, bool done = true) {
    const fs::path path = session_ / chunk_file_name(number, ".wav");
    write_text(path, bytes);
    if (done) write_text(session_ / chunk_file_name(number, ".done"), "");
    return path;
  }

  static const json::object& generation_config(const json::value& body) {
    return body.at("generationConfig").as_object();
  }

  testing::ScopedTimeZone zone_{"Europe/Berlin"};
  testing::TempDir tmp_;
  fs::path session_ = tmp_ / "state/meeting_audio/meeting-1775459580";
  testing::ManualClock clock_{*parse_iso_instant("2026-04-06T08:00:30Z")};
  SystemProcessRunner runner_;
  Config config_ = testing::wiki_settings(tmp_ / "wiki", tmp_.path());
  Env env_{config_, clock_, runner_};
  FakeModelServer server_;
  ModelService service_{ServiceEndpoint{server_.base_url(), "AIza-test"}, clock_};
  MeetingPipeline pipeline_{env_, service_};
};

TEST_F(MeetingPipelineTest, AChunkGoesInlineToTheAudioModelWithItsOwnPrompt) {
  server_.push(FakeModelServer::text_reply("  Speaker 1: Hello there.\n"));
  EXPECT_EQ("Speaker 1: Hello there.", pipeline_.transcribe_meeting_chunk(chunk(0), 0));

  ASSERT_EQ(1u, server_.requests().size());
  const testing::RecordedRequest request = server_.requests()[0];
  EXPECT_EQ("/v1beta/models/audio-model-x:generateContent", request.target);
  const json::value body = request.json();
  const json::array& parts = body.at("contents").at(0).at("parts").as_array();
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ("audio/wav", parts[0].at("inlineData").at("mimeType"));
  EXPECT_EQ(kChunk, testing::base64_decode(parts[0].at("inlineData").at("data").as_string()));
  EXPECT_EQ(
      "Transcribe the speech in this audio. Include speaker labels (Speaker 1, Speaker 2, etc.) "
      "when you can distinguish different voices. Format as:\n\nSpeaker 1: [what they said]\n"
      "Speaker 2: [what they said]\n\nIf you cannot distinguish speakers, just transcribe the "
      "words in order. Return ONLY the transcript \xe2\x80\x94 no timestamps, no commentary, no "
      "preamble.",
      parts[1].at("text"));
  EXPECT_EQ(4096, generation_config(body).at("maxOutputTokens"));
  EXPECT_EQ(0.0, generation_config(body).at("temperature").to_number<double>());
}

TEST_F(MeetingPipelineTest, BadChunksAndUnusableRepliesGiveEmptyTranscriptsAndALogLine) {
  const struct {
    const char* name;
    std::string bytes;
    const char* warning;
  } files[] = {
      {"empty", "", "too small (0 bytes), skipping"},
      {"4095 bytes", kChunk.substr(0, 4095), "too small (4095 bytes), skipping"},
      {"not a WAV", std::string(8000, 'x'), "is not a WAV file, skipping"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    testing::LogCapture log;
    EXPECT_EQ("", pipeline_.transcribe_meeting_chunk(chunk(1, f.bytes), 1));
    EXPECT_NE(std::string::npos, log.text().find(f.warning)) << log.text();
  }
  {
    testing::LogCapture log;
    EXPECT_EQ("", pipeline_.transcribe_meeting_chunk(session_ / "chunk-404.wav", 404));
    EXPECT_NE(std::string::npos, log.text().find("Could not read chunk")) << log.text();
  }
  EXPECT_TRUE(server_.requests().empty()) << "nothing unusable is sent";

  testing::ScriptedReply garbage;
  garbage.body = "<html>not the service</html>";
  const struct {
    const char* name;
    testing::ScriptedReply reply;
  } replies[] = {
      {"no speech, any case", FakeModelServer::text_reply("  No Speech DETECTED ")},
      {"(empty)", FakeModelServer::text_reply("(empty)")},
      {"a part that is not text",
       FakeModelServer::parts_reply({json::object{
           {"inlineData", json::object{{"mimeType", "audio/wav"}, {"data", "AAAA"}}}}})},
      {"not the service's JSON", garbage},
      {"refused", FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "bad audio")},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    server_.push(r.reply);
    EXPECT_EQ("", pipeline_.transcribe_meeting_chunk(chunk(2), 2));
  }
  EXPECT_EQ(std::size(replies), server_.requests().size());
}

TEST_F(MeetingPipelineTest, RollingTriesEachCompleteChunkOnceAndPadsTheList) {
  chunk(2);
  chunk(3, kChunk, false);
  chunk(4, kChunk, false);
  for (const char* text : {"two", "three", "four"}) server_.push(FakeModelServer::text_reply(text));
  MeetingState state;
  state.recording = true;
  StopSignal stop;
  std::thread rolling([&] {
    pipeline_.transcribe_meeting_rolling(session_, state, stop, std::chrono::milliseconds(5));
  });
  EXPECT_TRUE(testing::eventually([&] {
    const std::lock_guard lock(state.mutex);
    return state.chunks_transcribed == 2;
  }));
  {
    const std::lock_guard lock(state.mutex);
    EXPECT_EQ((std::vector<std::string>{"", "", "two", "three"}), state.transcripts);
    state.recording = false;  // the stopped recorder's last chunk is complete now
  }
  rolling.join();
  EXPECT_EQ((std::vector<std::string>{"", "", "two", "three", "four"}), state.transcripts);
  EXPECT_EQ(3, state.chunks_transcribed);
  EXPECT_EQ(3u, server_.requests().size()) << "every chunk is tried once";
}

TEST_F(MeetingPipelineTest, AStopEndsTheRollingTaskBetweenPasses) {
  MeetingState state;
  state.recording = true;
  StopSignal stop;
  std::thread rolling(
      [&] { pipeline_.transcribe_meeting_rolling(session_, state, stop, std::chrono::hours(1)); });
  stop.stop();
  rolling.join();  // does not wait out the hour
  EXPECT_TRUE(server_.requests().empty());
}

class CompletedMeetingTest : public MeetingPipelineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(prompts::install_defaults(config_.WIKI_DIR).ok());
    write_text(config_.WIKI_DIR / "people/ada-park.md", kSelfPage);
    write_text(config_.WIKI_DIR / "index.md", "# Wiki Index\n\n- [[bo-lund]]\n");
    ASSERT_TRUE(ensure_repo(config_.WIKI_DIR, runner_));
    write_text(session_ / "metadata.json", "{}");
    state_.recording = true;
    state_.session_id = "meeting-1775459580";
    state_.started_at = "2026-04-06T07:13:00+00:00";  // 47.5 minutes before the clock
    state_.metadata = json::parse(R"({"event_id": "e1", "title": "Launch sync",
        "attendees": [{"name": "Bo Lund", "email": "bo@x.io"}, {"name": "Cy", "email": "c@x.io"}],
        "started_at": "2026-04-06T07:13:00+00:00", "user_notes": "  ship Friday  "})")
                          .as_object();
    // What the rolling task found while the meeting ran.
    state_.transcripts = {"rolling zero", "rolling one"};
    state_.chunks_transcribed = 2;
  }

  std::string git(std::vector<std::string> args) {
    ProcessRequest request;
    request.argv = {"git", "-C", config_.WIKI_DIR.string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    return runner_.run(request).out;
  }

  MeetingState state_;
};

TEST_F(CompletedMeetingTest, TheFinalPassMakesThePageTheRecordsAndOneCommitThenDropsTheAudio) {
  chunk(0);
  chunk(1);
  chunk(2, kChunk, false);  // a killed recorder's last chunk: no marker
  server_.push(FakeModelServer::text_reply("Speaker 1: final zero"));
  server_.push(FakeModelServer::text_reply("no speech"));  // keeps what the rolling task had
  server_.push(FakeModelServer::text_reply("Speaker 2: final two"));
  server_.push(FakeModelServer::text_reply(
      "```markdown\n---\ndate: 2026-04-06\n---\n\n# Bo and Ada plan the launch\n\nBody\n```"));
  const std::string commits_before = git({"rev-list", "--count", "HEAD"});

  const json::object result = pipeline_.process_completed_meeting(session_, state_);

  const fs::path transcript = session_ / "transcript.md";
  EXPECT_EQ(dump_json(json::object{{"status", "processed"},
                                   {"slug", "2026-04-06/bo-and-ada-plan-the-launch"},
                                   {"chunks_transcribed", 3},
                                   {"duration_min", 47},
                                   {"transcript_path", transcript.string()}}),
            dump_json(result));
  EXPECT_FALSE(state_.recording);
  const std::string document =
      "# Launch sync\n\n**Date**: 2026-04-06\n**Attendees**: Bo Lund, Cy\n"
      "**Duration**: ~47 minutes\n\n## Transcript\n\n"
      "Speaker 1: final zero\n\nrolling one\n\nSpeaker 2: final two";
  EXPECT_EQ(document, read_text(transcript));

  EXPECT_EQ("---\ndate: 2026-04-06\n---\n\n# Bo and Ada plan the launch\n\nBody\n",
            read_text(config_.WIKI_DIR / "events/2026-04-06/bo-and-ada-plan-the-launch.md"));
  EXPECT_NE(std::string::npos, read_text(config_.WIKI_DIR / "index.md").find("ada-park"))
      << "the catalog is rebuilt";
  EXPECT_EQ("recording: Bo and Ada plan the launch\n", git({"log", "-1", "--format=%s"}));
  EXPECT_EQ(std::to_string(std::stoi(commits_before) + 1) + "\n",
            git({"rev-list", "--count", "HEAD"}));

  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("/v1beta/models/reflect-model-y:generateContent", requests[3].target);
  const json::value page_call = requests[3].json();
  EXPECT_EQ(16384, generation_config(page_call).at("maxOutputTokens"));
  const std::string prompt(page_call.at("contents").at(0).at("parts").at(0).at("text").as_string());
  for (const std::string& expected :
       {std::string(
            "You are Ada's personal assistant. Create a wiki event page from this recording."),
        std::string("## Wiki index (for [[wiki-links]])\n# Wiki Index\n\n- [[bo-lund]]\n"),
        std::string("## Calendar event (linked)\n- Title: Launch sync\n- Attendees: Bo Lund, Cy\n"),
        std::string("\"## Notes\" section)\nship Friday\n"),
        std::string("## Recording info\n- Date: 2026-04-06\n- Time: 10:00\n- Duration: 47 minutes"),
        std::string("## Raw transcript\n" + document),
        std::string("Return ONLY the markdown content (including frontmatter).\n"
                    "Do not wrap in code fences. Start with --- for the frontmatter.")}) {
    EXPECT_NE(std::string::npos, prompt.find(expected)) << expected << "\n---\n" << prompt;
  }

  const std::string observation = read_text(config_.OBSERVATIONS_LOG);
  EXPECT_EQ(dump_json(json::object{
                {"source", "meeting_recording"},
                {"sender", "Meeting with Bo Lund, Cy"},
                {"text",
                 "MEETING RECORDED: Launch sync (47 min)\nAttendees: Bo Lund, Cy\n"
                 "Wiki page: events/2026-04-06/bo-and-ada-plan-the-launch\n\n"
                 "Transcript preview:\nSpeaker 1: final zero\nrolling one\n"
                 "Speaker 2: final two"},
                {"timestamp", "2026-04-06T08:00:30+00:00"},
                {"id_key", "meeting-" + md5_hex("meeting-1775459580-Launch sync").substr(0, 16)}}) +
                "\n",
            observation);
  EXPECT_NE(std::string::npos,
            read_text(config_.WIKI_DIR / "log.md")
                .find("meeting \xe2\x80\x94 Recorded: Launch sync (47min, 3 chunks) \xe2\x86\x92 "
                      "events/2026-04-06/bo-and-ada-plan-the-launch"));

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(session_)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"metadata.json", "transcript.md"}), left);
}

TEST_F(CompletedMeetingTest, AFailedPageCallStillKeepsTheTranscriptAndTheRecords) {
  chunk(0);
  server_.push(FakeModelServer::text_reply("Speaker 1: hi"));
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "too long"));
  testing::LogCapture log;
  const json::object result = pipeline_.process_completed_meeting(session_, state_);
  EXPECT_TRUE(result.at("slug").is_null());
  EXPECT_NE(std::string::npos, log.text().find("Meeting wiki page creation failed"));
  EXPECT_TRUE(fs::exists(session_ / "transcript.md"));
  EXPECT_EQ(std::string::npos, read_text(config_.OBSERVATIONS_LOG).find("Wiki page:"));
  EXPECT_FALSE(fs::exists(session_ / "chunk-000.wav"));
}

TEST_F(CompletedMeetingTest, AMeetingWithoutSpeechKeepsItsAudioAndMakesNothing) {
  state_.transcripts.clear();
  chunk(0);
  chunk(1, "");
  server_.push(FakeModelServer::text_reply("EMPTY"));
  const std::string head = git({"rev-parse", "HEAD"});
  EXPECT_EQ(
      dump_json(json::object{{"status", "empty"}, {"reason", "no speech detected in any chunk"}}),
      dump_json(pipeline_.process_completed_meeting(session_, state_)));
  for (const char* file : {"chunk-000.wav", "chunk-000.done", "chunk-001.wav", "chunk-001.done"}) {
    EXPECT_TRUE(fs::exists(session_ / file)) << file;
  }
  EXPECT_FALSE(fs::exists(session_ / "transcript.md"));
  EXPECT_FALSE(fs::exists(config_.OBSERVATIONS_LOG));
  EXPECT_EQ(head, git({"rev-parse", "HEAD"}));
}

TEST_F(CompletedMeetingTest, AnUnwritableTranscriptFailsThePipelineAndKeepsTheAudio) {
  chunk(0);
  fs::create_directories(session_ / "transcript.md" / "in-the-way");
  server_.push(FakeModelServer::text_reply("Speaker 1: hi"));
  EXPECT_THROW(pipeline_.process_completed_meeting(session_, state_), std::runtime_error);
  EXPECT_TRUE(fs::exists(session_ / "chunk-000.wav"));
  EXPECT_EQ(1u, server_.requests().size()) << "no page call";
}

}  // namespace
}  // namespace halvora
