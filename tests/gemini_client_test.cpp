#include "halvora/llm/gemini_client.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/core/keychain.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/core/vips_runtime.hpp"
#include "halvora/llm/image_prep.hpp"
#include "tests/support/audio.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/memory_keychain.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::ManualClock;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScopedTimeZone;
using testing::ScriptedReply;
using testing::TempDir;
using testing::write_text;

constexpr char kKey[] = "AIza-gemini-client-key";

const std::chrono::local_days kMonday{std::chrono::year{2026} / std::chrono::April / 6};

constexpr char kAdaPage[] =
    "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n\nEngineer in Lisbon.\n";

// Templates that show every field their call supplies, in a fixed order.
constexpr char kIntegrateTemplate[] =
    "time={current_time}|day={day_of_week}|tod={time_of_day}|contacts={contacts_text}|"
    "schema={schema}|goals={goals}|wiki={wiki_text}|signals={signals_text}|name={user_name}|"
    "first={user_first_name}|email={user_email}|profile={user_profile}|{{\"literal\": 1}}";
constexpr char kOnboardTemplate[] =
    "time={current_time}|day={day_of_week}|tod={time_of_day}|contacts={contacts_text}|"
    "schema={schema}|wiki={wiki_text}|signals={signals_text}|first={user_first_name}";
constexpr char kDescribeTemplate[] =
    "catalog={index_md}|name={user_name}|first={user_first_name}|email={user_email}|"
    "profile={user_profile}";

using testing::LogCapture;

using testing::base64_decode;

// --- image fixtures, made and read with libvips -----------------------------

void ensure_vips() { ASSERT_TRUE(vips_ready()); }

// A black PNG; with 4 bands (or 2) every pixel is fully transparent.
std::string png_bytes(int width, int height, int bands, bool jpeg = false) {
  ensure_vips();
  VipsImage* image = nullptr;
  EXPECT_EQ(vips_black(&image, width, height, "bands", bands, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(jpeg ? vips_jpegsave_buffer(image, &buffer, &length, nullptr)
                 : vips_pngsave_buffer(image, &buffer, &length, nullptr),
            0);
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  g_object_unref(image);
  return png;
}

struct DecodedImage {
  int width = 0;
  int height = 0;
  int bands = 0;
  double top_left = -1;  // first band of the first pixel
};

DecodedImage decode_image(const std::string& bytes) {
  ensure_vips();
  DecodedImage decoded;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) {
    ADD_FAILURE() << "not decodable: " << vips_error_buffer();
    vips_error_clear();
    return decoded;
  }
  decoded.width = vips_image_get_width(image);
  decoded.height = vips_image_get_height(image);
  decoded.bands = vips_image_get_bands(image);
  double* vector = nullptr;
  int n = 0;
  if (vips_getpoint(image, &vector, &n, 0, 0, nullptr) == 0 && n > 0) decoded.top_left = vector[0];
  g_free(vector);
  g_object_unref(image);
  return decoded;
}

std::string first_half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

bool is_jpeg(const std::string& bytes) { return bytes.rfind("\xFF\xD8\xFF", 0) == 0; }

// A mono 16-bit PCM WAV: the 44-byte header and `samples` samples.
std::string wav_bytes(std::uint32_t samples) {
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  };
  auto u16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  const std::uint32_t data_size = samples * 2;
  std::string wav = "RIFF" + u32(36 + data_size) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
                    u32(16000) + u32(32000) + u16(2) + u16(16) + "data" + u32(data_size);
  for (std::uint32_t i = 0; i < samples; ++i) wav += u16(static_cast<std::uint16_t>(i * 37));
  return wav;
}

// --- the request as the service saw it ----------------------------------------

const json::object& generation_config(const json::value& body) {
  return body.at("generationConfig").as_object();
}

const json::array& parts_of(const json::value& body) {
  const json::array& contents = body.at("contents").as_array();
  EXPECT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents.at(0).at("role"), "user");
  return contents.at(0).at("parts").as_array();
}

std::string prompt_of(const json::value& body) {
  return std::string(parts_of(body).back().at("text").as_string());
}

class GeminiClientTest : public ::testing::Test {
 protected:
  GeminiClientTest() {
    config_.WIKI_DIR = dir_.path() / "Halvora";
    config_.GEMINI_BASE_URL = server_.base_url();
    config_.INTEGRATE_MODEL = "integrate-m";
    config_.REFLECT_MODEL = "reflect-m";
    config_.VISION_MODEL = "vision-m";
    config_.AUDIO_MODEL = "audio-m";
    wiki_file("prompts/integrate.md", kIntegrateTemplate);
    wiki_file("prompts/onboard.md", kOnboardTemplate);
    wiki_file("prompts/describe_screen.md", kDescribeTemplate);
    wiki_file("CLAUDE.md", "\n  Pages are prose.\n\n");
    wiki_file("people/ada-park.md", kAdaPage);
    set_local(9, 30);
  }

  void wiki_file(const std::string& relative, const std::string& text) {
    const fs::path path = config_.WIKI_DIR / relative;
    fs::create_directories(path.parent_path());
    write_text(path, text);
  }

  // Monday 6 April 2026, at the given local time.
  void set_local(int hour, int minute) {
    clock_.set(
        from_local(LocalTime{kMonday + std::chrono::hours{hour} + std::chrono::minutes{minute}}));
  }

  GeminiClient client(ContactsSummary contacts = {}) {
    return GeminiClient(config_, secrets_, clock_, std::move(contacts));
  }

  // The one request the server received.
  json::value sent() {
    const std::vector<RecordedRequest> requests = server_.requests();
    if (requests.size() != 1) {
      ADD_FAILURE() << requests.size() << " requests";
      return nullptr;
    }
    last_target_ = requests[0].target;
    EXPECT_EQ(requests[0].headers.at("x-goog-api-key"), kKey);
    return requests[0].json();
  }

  ScopedTimeZone zone_{"Asia/Kolkata"};
  ScopedEnv gemini_key_{"GEMINI_API_KEY", kKey};
  ScopedEnv google_key_{"GOOGLE_API_KEY", std::nullopt};
  TempDir dir_;
  FakeModelServer server_;
  testing::EmptyKeychain keychain_;
  SecretStore secrets_{keychain_};
  ManualClock clock_{Instant{}};
  Config config_;
  std::string last_target_;
};

// --- integration and onboarding ---------------------------------------------

TEST_F(GeminiClientTest, IntegrateFillsEveryFieldAndAsksForJson) {
  wiki_file("goals.md", "# Goals\n\n## Tasks\n- [ ] ship\n");
  const std::string reply =
      R"({"wiki_updates": [{"category": "people", "slug": "bo", "content": "# Bo\n"}], )"
      R"("reasoning": "new contact", "goal_actions": [], "tasks_update": {"add_tasks": ["x"]}})";
  server_.push(FakeModelServer::text_reply(reply));

  const json::object result = client([] {
                                return std::string("(3 macOS contacts)");
                              }).integrate_observations("[sig] line", "[wiki] text");

  EXPECT_EQ(result, json::parse(reply).as_object());
  const json::value body = sent();
  EXPECT_EQ(last_target_, "/v1beta/models/integrate-m:generateContent");
  EXPECT_EQ(generation_config(body), json::parse(R"({"maxOutputTokens": 16384, "temperature": 0.2,
                                                      "responseMimeType": "application/json"})"));
  EXPECT_EQ(parts_of(body).size(), 1u);
  EXPECT_EQ(prompt_of(body),
            "time=2026-04-06 09:30|day=Monday|tod=morning|contacts=(3 macOS contacts)|"
            "schema=Pages are prose.|goals=# Goals\n\n## Tasks\n- [ ] ship\n|wiki=[wiki] text|"
            "signals=[sig] line|name=Ada Park|first=Ada|email=ada@example.com|"
            "profile=Engineer in Lisbon.|{\"literal\": 1}");
}

TEST_F(GeminiClientTest, IntegrateFallsBackForMissingInputsAndFillsReplyDefaults) {
  wiki_file("goals.md", "  \n");
  server_.push(FakeModelServer::text_reply(R"({"goal_actions": []})"));

  const json::object result = client([]() -> std::string {
                                throw std::runtime_error("no contacts database");
                              }).integrate_observations("", "");

  EXPECT_EQ(result, json::parse(R"({"goal_actions": [], "wiki_updates": [], "reasoning": ""})"));
  EXPECT_EQ(prompt_of(sent()),
            "time=2026-04-06 09:30|day=Monday|tod=morning|contacts=(contacts unavailable)|"
            "schema=Pages are prose.|goals=(no goals.md)|wiki=(empty)|"
            "signals=(no new signals)|name=Ada Park|first=Ada|email=ada@example.com|"
            "profile=Engineer in Lisbon.|{\"literal\": 1}");
}

TEST_F(GeminiClientTest, IntegrateWithoutContactsSummaryOrGoalsFile) {
  set_local(17, 0);
  server_.push(FakeModelServer::text_reply(R"({"wiki_updates": null, "reasoning": 7})"));

  const json::object result = client().integrate_observations("s", "w");

  EXPECT_EQ(result, json::parse(R"({"wiki_updates": [], "reasoning": ""})"));
  const std::string prompt = prompt_of(sent());
  EXPECT_NE(prompt.find("tod=evening|contacts=(contacts unavailable)|"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("|goals=(no goals.md)|"), std::string::npos) << prompt;
}

TEST_F(GeminiClientTest, OnboardUsesReflectModelAndItsOwnDefaults) {
  set_local(12, 0);
  server_.push(FakeModelServer::text_reply(R"({"wiki_updates": [], "reasoning": "seeded"})"));

  const json::object result = client().onboard_from_observations("", "");

  EXPECT_EQ(result.at("reasoning"), "seeded");
  const json::value body = sent();
  EXPECT_EQ(last_target_, "/v1beta/models/reflect-m:generateContent");
  EXPECT_EQ(generation_config(body), json::parse(R"({"maxOutputTokens": 16384, "temperature": 0.2,
                                                      "responseMimeType": "application/json"})"));
  EXPECT_EQ(prompt_of(body),
            "time=2026-04-06 12:00|day=Monday|tod=afternoon|contacts=(contacts unavailable)|"
            "schema=Pages are prose.|wiki=(empty — this is the first onboarding batch)|"
            "signals=(no threads in this batch)|first=Ada");
}

TEST_F(GeminiClientTest, OnboardDoesNotSupplyGoals) {
  wiki_file("goals.md", "# Goals\n");
  wiki_file("prompts/onboard.md", "{signals_text} {goals}");
  EXPECT_THROW(client().onboard_from_observations("s", "w"), prompts::MissingFieldError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GeminiClientTest, MissingTemplateOrSchemaFailsBeforeAnyCall) {
  fs::remove(config_.WIKI_DIR / "prompts" / "integrate.md");
  EXPECT_THROW(client().integrate_observations("s", "w"), prompts::NotFoundError);
  fs::remove(config_.WIKI_DIR / "CLAUDE.md");
  EXPECT_THROW(client().onboard_from_observations("s", "w"), prompts::NotFoundError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GeminiClientTest, ServiceErrorReachesTheCaller) {
  server_.push(FakeModelServer::error_reply(404, "NOT_FOUND", "models/integrate-m is not found"));
  EXPECT_THROW(client().integrate_observations("s", "w"), ModelError);
}

TEST_F(GeminiClientTest, AKeyStoredWhileTheProcessRunsIsUsedFromTheNextCall) {
  ScopedEnv no_key{"GEMINI_API_KEY", std::nullopt};
  testing::MemoryKeychain keychain;
  SecretStore secrets(keychain);
  const GeminiClient keyless(config_, secrets, clock_, {});
  EXPECT_THROW(keyless.integrate_observations("s", "w"), ModelError);
  EXPECT_TRUE(server_.requests().empty());

  secrets.store_api_key("AIza-stored-later");
  server_.push(FakeModelServer::text_reply(R"({"wiki_updates": []})"));
  (void)keyless.integrate_observations("s", "w");
  ASSERT_EQ(1u, server_.requests().size());
  EXPECT_EQ("AIza-stored-later", server_.requests()[0].headers.at("x-goog-api-key"));
}

struct ReplyCase {
  std::string name;
  ScriptedReply reply;
  std::string reasoning;  // expected on success
  std::string error;      // expected ModelReplyError message, or empty
};

ScriptedReply blocked_reply() {
  ScriptedReply reply;
  reply.body = R"({"promptFeedback": {"blockReason": "PROHIBITED_CONTENT"}})";
  return reply;
}

std::vector<ReplyCase> reply_cases() {
  const std::string prose(300, 'x');
  return {
      {"FencedWithLanguageTag",
       FakeModelServer::text_reply(
           "```json\n{\"wiki_updates\": [{\"slug\": \"a\"}], \"reasoning\": \"fenced\"}\n```"),
       "fenced", ""},
      {"WrappedInProse",
       FakeModelServer::text_reply(
           "Here it is:\n{\"wiki_updates\": [{\"slug\": \"a\"}], \"reasoning\": \"prose\"}\nDone."),
       "prose", ""},
      {"BracketedNoteBeforeObject",
       FakeModelServer::text_reply("[note] {\"reasoning\": \"after note\"}"), "after note", ""},
      {"TopLevelList", FakeModelServer::text_reply("[{\"slug\": \"a\"}]"), "",
       "integrate_observations expected dict, got list: [{\"slug\": \"a\"}]"},
      {"FencedList", FakeModelServer::text_reply("```\n[1, 2]\n```"), "",
       "integrate_observations expected dict, got list: ```\n[1, 2]\n```"},
      {"String", FakeModelServer::text_reply("\"just words\""), "",
       "integrate_observations expected dict, got str: \"just words\""},
      {"TruncatedAtTokenLimit",
       FakeModelServer::text_reply(
           "{\"wiki_updates\": [{\"category\": \"people\", \"content\": \"#", "MAX_TOKENS"),
       "",
       "integrate_observations: reply is not JSON (finish reason MAX_TOKENS): "
       "{\"wiki_updates\": [{\"category\": \"people\", \"content\": \"#"},
      {"LongProseCutTo200", FakeModelServer::text_reply(prose), "",
       "integrate_observations: reply is not JSON (finish reason STOP): " + prose.substr(0, 200)},
      {"BlockedPrompt", blocked_reply(), "",
       "integrate_observations: prompt blocked (PROHIBITED_CONTENT), no reply"},
  };
}

TEST_F(GeminiClientTest, ReplyShapes) {
  for (const ReplyCase& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    server_.push(c.reply);
    try {
      const json::object result = client().integrate_observations("s", "w");
      EXPECT_TRUE(c.error.empty()) << "no error";
      EXPECT_EQ(result.at("reasoning"), c.reasoning.c_str());
      EXPECT_TRUE(result.at("wiki_updates").is_array());
    } catch (const ModelReplyError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

TEST(ExtractJson, FindsTheValueTheReplyCarries) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" {\"a\": 1} ", R"({"a":1})"},
      {"```\n{\"a\": [1]}\n```", R"({"a":[1]})"},
      {"```json {\"a\": 1}```", R"({"a":1})"},
      {"```{\"a\": 1}```", R"({"a":1})"},
      {"Result: {\"a\": [1, 2]} as asked", R"({"a":[1,2]})"},
      {"Items: [{\"a\": 1}] (done)", R"([{"a":1}])"},
      {"[see below] {\"a\": 2}", R"({"a":2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::serialize(extract_json(c.text)), c.expected) << c.text;
  }
  EXPECT_THROW(extract_json("no json here"), ModelReplyError);
  EXPECT_THROW(extract_json("{\"a\": [1, 2"), ModelReplyError);
  EXPECT_THROW(extract_json(""), ModelReplyError);
}

TEST(JsonKindName, NamesKindsTheWayTheLogsDo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "NoneType"}, {"true", "bool"}, {"3", "int"},   {"18446744073709551615", "int"},
      {"1.5", "float"},     {"\"s\"", "str"}, {"[]", "list"}, {"{}", "dict"}};
  for (const auto& [text, name] : cases) EXPECT_EQ(json_kind_name(json::parse(text)), name) << text;
}

TEST(TimeOfDay, Boundaries) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const std::vector<std::pair<minutes, std::string>> cases = {
      {hours{0}, "morning"},    {hours{11} + minutes{59}, "morning"},
      {hours{12}, "afternoon"}, {hours{16} + minutes{59}, "afternoon"},
      {hours{17}, "evening"},   {hours{23} + minutes{59}, "evening"},
  };
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(time_of_day(LocalTime{kMonday + offset}), expected) << offset.count();
  }
  EXPECT_EQ(time_of_day(LocalTime{kMonday + hours{11} + minutes{59} + std::chrono::seconds{59}}),
            "morning");
}

// --- screen description -------------------------------------------------------

struct ImageCase {
  std::string name;
  std::string bytes;
  std::string mime;
  int width;  // of the image sent; 0 when sent unconverted
  int height;
  double top_left;  // first pixel's red value after conversion
};

TEST_F(GeminiClientTest, ScreenshotsAreShrunkAndReencoded) {
  const std::vector<ImageCase> cases = {
      {"WideRgb", png_bytes(1600, 900, 3), "image/jpeg", 800, 450, 0},
      {"TransparentOnWhite", png_bytes(1000, 401, 4), "image/jpeg", 800, 320, 255},
      {"GreyBecomesRgb", png_bytes(900, 300, 1), "image/jpeg", 800, 266, 0},
      {"NarrowKeepsSize", png_bytes(700, 500, 3), "image/jpeg", 700, 500, 0},
      {"WideJpegIsShrunk", png_bytes(1600, 900, 3, true), "image/jpeg", 800, 450, 0},
      // Already in the model's form (as the screen source writes it): sent
      // as it is, never encoded a second time.
      {"PreparedJpegAsItIs", png_bytes(800, 500, 3, true), "image/jpeg", 0, 0, 0},
      {"NotAnImage", "this is not an image", "image/png", 0, 0, 0},
      {"TruncatedPng", first_half(png_bytes(1600, 900, 3)), "image/png", 0, 0, 0},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (c.name + ".png");
    write_text(file, c.bytes);
    const PreparedImage prepared = prepare_image(file);
    EXPECT_EQ(prepared.mime_type, c.mime);
    if (c.width == 0) {
      EXPECT_EQ(prepared.data, c.bytes);
      continue;
    }
    ASSERT_TRUE(is_jpeg(prepared.data));
    const DecodedImage decoded = decode_image(prepared.data);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.bands, 3);
    EXPECT_NEAR(decoded.top_left, c.top_left, 3);
  }
}

TEST_F(GeminiClientTest, DescribeScreenSendsImageThenPrompt) {
  wiki_file("index.md", "\n# Wiki Index\n\n- [[bo]] — a friend\n\n");
  const fs::path shot = dir_ / "shot.png";
  write_text(shot, png_bytes(1600, 900, 3));
  server_.push(FakeModelServer::text_reply("  [SENT] Writing to [[bo]] in Mail.  \n"));

  const ScreenDescription result = client().describe_screen(shot);

  EXPECT_EQ(result.summary, "[SENT] Writing to [[bo]] in Mail.");
  EXPECT_EQ(result.app, "");
  EXPECT_EQ(result.key_details, "");
  const json::value body = sent();
  EXPECT_EQ(last_target_, "/v1beta/models/vision-m:generateContent");
  EXPECT_EQ(generation_config(body),
            json::parse(R"({"maxOutputTokens": 1024, "temperature": 0.2})"));
  const json::array& parts = parts_of(body);
  ASSERT_EQ(parts.size(), 2u);
  const json::object& inline_data = parts[0].at("inlineData").as_object();
  EXPECT_EQ(inline_data.at("mimeType"), "image/jpeg");
  const DecodedImage decoded = decode_image(base64_decode(inline_data.at("data").as_string()));
  EXPECT_EQ(decoded.width, 800);
  EXPECT_EQ(decoded.height, 450);
  EXPECT_EQ(prompt_of(body),
            "catalog=# Wiki Index\n\n- [[bo]] — a friend|name=Ada Park|first=Ada|"
            "email=ada@example.com|profile=Engineer in Lisbon.");
}

TEST_F(GeminiClientTest, DescribeScreenSendsUnknownImagesAsTheyAre) {
  const fs::path shot = dir_ / "shot.png";
  write_text(shot, "GIF89a-ish bytes");
  server_.push(FakeModelServer::text_reply("A terminal."));

  EXPECT_EQ(client().describe_screen(shot).summary, "A terminal.");

  const json::value body = sent();
  const json::object& inline_data = parts_of(body)[0].at("inlineData").as_object();
  EXPECT_EQ(inline_data.at("mimeType"), "image/png");
  EXPECT_EQ(base64_decode(inline_data.at("data").as_string()), "GIF89a-ish bytes");
}

TEST_F(GeminiClientTest, DescribeScreenTextEdges) {
  const fs::path shot = dir_ / "shot.png";
  write_text(shot, png_bytes(10, 10, 3));
  std::string long_reply;
  for (int i = 0; i < 1500; ++i) long_reply += "\xc3\xa9";  // é
  std::string first_thousand;
  for (int i = 0; i < 1000; ++i) first_thousand += "\xc3\xa9";

  LogCapture logs;
  server_.push(FakeModelServer::text_reply(" \n "));
  EXPECT_EQ(client().describe_screen(shot).summary, "Screenshot analysis failed");
  EXPECT_NE(logs.text().find("Vision returned empty response (model=vision-m)"), std::string::npos);

  server_.push(FakeModelServer::text_reply(long_reply));
  EXPECT_EQ(client().describe_screen(shot).summary, first_thousand);

  // No catalog yet, and a template naming a field nobody supplies: sent as written.
  wiki_file("prompts/describe_screen.md", "Catalog {index_md}; app {app_name}");
  server_.push(FakeModelServer::text_reply("ok"));
  client().describe_screen(shot);
  EXPECT_EQ(prompt_of(server_.requests().back().json()), "Catalog {index_md}; app {app_name}");

  wiki_file("prompts/describe_screen.md", "Catalog: {index_md}");
  server_.push(FakeModelServer::text_reply("ok"));
  client().describe_screen(shot);
  EXPECT_EQ(prompt_of(server_.requests().back().json()), "Catalog: (no wiki entries yet)");
}

TEST_F(GeminiClientTest, DescribeScreenFailures) {
  const fs::path shot = dir_ / "shot.png";
  EXPECT_THROW(client().describe_screen(shot), std::runtime_error);  // missing file
  write_text(shot, "x");
  fs::resize_file(shot, kMaxImageFileBytes + 1);
  EXPECT_THROW(client().describe_screen(shot), std::runtime_error);
  write_text(shot, png_bytes(10, 10, 3));
  fs::remove(config_.WIKI_DIR / "prompts" / "describe_screen.md");
  EXPECT_THROW(client().describe_screen(shot), prompts::NotFoundError);
  EXPECT_TRUE(server_.requests().empty());

  wiki_file("prompts/describe_screen.md", kDescribeTemplate);
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "bad image"));
  EXPECT_THROW(client().describe_screen(shot), ModelError);
}

// --- transcription ------------------------------------------------------------

TEST_F(GeminiClientTest, TranscribeSendsTheRecordingWithTheFixedPrompt) {
  const fs::path wav = dir_ / "note.wav";
  const std::string audio = wav_bytes(1600);
  write_text(wav, audio);
  server_.push(FakeModelServer::text_reply("it's done\n"));
  LogCapture logs;

  EXPECT_EQ(client().transcribe_audio(wav), "it's done");

  const json::value body = sent();
  EXPECT_EQ(last_target_, "/v1beta/models/audio-m:generateContent");
  const json::object& generation = generation_config(body);
  EXPECT_EQ(generation.at("maxOutputTokens"), 2048);
  EXPECT_EQ(generation.at("temperature").to_number<double>(), 0.0);
  EXPECT_FALSE(generation.contains("responseMimeType"));
  const json::array& parts = parts_of(body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].at("inlineData").at("mimeType"), "audio/wav");
  EXPECT_EQ(base64_decode(parts[0].at("inlineData").at("data").as_string()), audio);
  EXPECT_EQ(prompt_of(body),
            "Transcribe the speech in this audio verbatim. Return ONLY the spoken words as plain "
            "text — no timestamps, no speaker labels, no commentary, no quotation marks, no "
            "preamble, no WebVTT. If there is no intelligible speech, return an empty string.");
  EXPECT_NE(logs.text().find("transcribe_audio: " + wav.string() + " (3244 bytes)"),
            std::string::npos);
  EXPECT_NE(logs.text().find("transcribe_audio raw response: \"it's done\\n\""), std::string::npos)
      << logs.text();
}

TEST_F(GeminiClientTest, TranscriptCleanup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"Call Bo tomorrow.\"", "Call Bo tomorrow."},
      {"'Call Bo'", "Call Bo"},
      {"\"\"'Nested' \"\"", "Nested'"},
      {"  \" padded inside \"  ", "padded inside"},
      {"No speech detected.", "No speech detected."},
      {"no speech detected", ""},
      {"  No Speech  ", ""},
      {"EMPTY", ""},
      {"(empty)", ""},
      {"", ""},
  };
  const fs::path wav = dir_ / "note.wav";
  write_text(wav, wav_bytes(10));
  for (const auto& [reply, expected] : cases) {
    server_.push(FakeModelServer::text_reply(reply));
    EXPECT_EQ(client().transcribe_audio(wav), expected) << reply;
  }
}

TEST_F(GeminiClientTest, UnreadableRecordingGivesEmptyTranscriptWithoutACall) {
  LogCapture logs;
  const fs::path missing = dir_ / "missing.wav";
  EXPECT_EQ(client().transcribe_audio(missing), "");
  EXPECT_NE(logs.text().find("transcribe_audio: could not read " + missing.string() + ": "),
            std::string::npos);
  EXPECT_EQ(client().transcribe_audio(dir_.path()), "");
  EXPECT_TRUE(server_.requests().empty());

  const fs::path wav = dir_ / "note.wav";
  write_text(wav, wav_bytes(10));
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "bad audio"));
  EXPECT_THROW(client().transcribe_audio(wav), ModelError);
}

// --- the shipped default templates ----------------------------------------------

// The first ```json block of a text.
json::value json_example(const std::string& text) {
  const std::size_t start = text.find("```json\n");
  if (start == std::string::npos) throw std::runtime_error("no ```json block");
  const std::size_t body = start + 8;
  const std::size_t end = text.find("```", body);
  return json::parse(text.substr(body, end - body));
}

TEST(DefaultTemplates, FillWithExactlyTheirCallsFields) {
  const fs::path assets = fs::path(HALVORA_SOURCE_DIR) / "default_assets";
  const std::vector<std::string> identity = {"user_name", "user_first_name", "user_email",
                                             "user_profile"};
  const std::vector<std::string> json_call = {"current_time",  "day_of_week", "time_of_day",
                                              "contacts_text", "schema",      "wiki_text",
                                              "signals_text"};
  struct Case {
    std::string name;
    std::vector<std::string> fields;
  };
  std::vector<Case> cases = {
      {"integrate", json_call}, {"onboard", json_call}, {"describe_screen", {"index_md"}}};
  cases[0].fields.push_back("goals");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fields.insert(c.fields.end(), identity.begin(), identity.end());
    prompts::Fields fields;
    for (const std::string& field : c.fields) fields[field] = "<<" + field + ">>";
    std::string filled;
    ASSERT_NO_THROW(filled = prompts::fill(prompts::load(assets, c.name), fields));
    for (const std::string& field : c.fields) {
      EXPECT_NE(filled.find("<<" + field + ">>"), std::string::npos) << field << " unused";
    }
    if (c.name == "describe_screen") {
      EXPECT_NE(filled.find("[SENT]"), std::string::npos);
      continue;
    }
    const json::value example = json_example(filled);
    const json::object& reply = example.as_object();
    for (const char* key : {"wiki_updates", "reasoning", "goal_actions", "tasks_update"}) {
      EXPECT_TRUE(reply.contains(key)) << key;
    }
    for (const json::value& update : reply.at("wiki_updates").as_array()) {
      for (const char* key : {"category", "slug", "action", "content", "reason"}) {
        EXPECT_TRUE(update.as_object().contains(key)) << key;
      }
    }
    for (const json::value& action : reply.at("goal_actions").as_array()) {
      for (const char* key : {"type", "params", "reason"}) {
        EXPECT_TRUE(action.as_object().contains(key)) << key;
      }
    }
    for (const char* key : {"add_tasks", "complete_tasks", "add_waiting", "resolve_waiting"}) {
      EXPECT_TRUE(reply.at("tasks_update").as_object().at(key).is_array()) << key;
    }
  }
  EXPECT_FALSE(prompts::load_schema(assets).empty());
}

}  // namespace
}  // namespace halvora
