#include "halvora/llm/model_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "halvora/core/logging.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"

namespace halvora {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ManualClock;
using testing::ScriptedReply;

constexpr char kKey[] = "AIza-test-key-0123";
const Instant kStart{std::chrono::seconds(1775361600)};

using testing::LogCapture;

json::object retry_info(std::string delay) {
  return {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", delay}};
}

json::object quota_failure(std::string quota_id) {
  json::object violation{{"quotaMetric", "generativelanguage.googleapis.com/requests"},
                         {"quotaId", quota_id}};
  return {{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
          {"violations", json::array{violation}}};
}

json::object invalid_key_info() {
  return {{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
          {"reason", "API_KEY_INVALID"},
          {"domain", "googleapis.com"}};
}

ScriptedReply invalid_key_reply() {
  return FakeModelServer::error_reply(400, "INVALID_ARGUMENT",
                                      "API key not valid. Please pass a valid API key.",
                                      json::array{invalid_key_info()});
}

ScriptedReply overloaded_reply() {
  return FakeModelServer::error_reply(503, "UNAVAILABLE",
                                      "The model is overloaded. Please try again later.");
}

ScriptedReply json_reply(std::string_view body) {
  ScriptedReply reply;
  reply.body = std::string(body);
  return reply;
}

GenerationConfig flash_config() {
  GenerationConfig config;
  config.model = "gemini-2.5-flash";
  config.model_setting = "integrate_model";
  config.max_output_tokens = 2048;
  config.temperature = 0.1;
  return config;
}

// A service pointed at a fresh fake server, with a clock that records waits.
class ModelServiceTest : public ::testing::Test {
 protected:
  ModelError generate_error(const ModelRequest& request, const CancelToken* cancel = nullptr) {
    try {
      service_.generate(request, cancel);
    } catch (const ModelError& error) {
      return error;
    }
    ADD_FAILURE() << "generate did not throw";
    return ModelError(ModelError::Kind::kHttp, "none");
  }

  FakeModelServer server_;
  ManualClock clock_{kStart};
  ModelService service_{ServiceEndpoint{server_.base_url(), kKey}, clock_};
};

// --- what is sent -----------------------------------------------------

TEST_F(ModelServiceTest, TextRequestSendsSettingsWithTheKeyOnlyInItsHeader) {
  server_.push(FakeModelServer::text_reply("{\"ok\": true}"));
  server_.push(FakeModelServer::text_reply("plain"));
  GenerationConfig config = flash_config();
  config.json_reply = true;
  EXPECT_EQ(service_.generate(text_request(config, "Summarise this")).text, "{\"ok\": true}");
  config.json_reply = false;
  EXPECT_EQ(service_.generate(text_request(config, "Again")).text, "plain");

  std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const testing::RecordedRequest& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(first.headers.at("x-goog-api-key"), kKey);
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(first.target.find(kKey), std::string::npos);
  EXPECT_EQ(first.body.find(kKey), std::string::npos);

  json::object body = first.json().as_object();
  EXPECT_EQ(body.at("contents"),
            json::parse(R"([{"role": "user", "parts": [{"text": "Summarise this"}]}])"));
  const json::object& generation = body.at("generationConfig").as_object();
  EXPECT_EQ(generation.at("maxOutputTokens").to_number<int>(), 2048);
  EXPECT_DOUBLE_EQ(generation.at("temperature").to_number<double>(), 0.1);
  EXPECT_EQ(generation.at("responseMimeType").as_string(), "application/json");
  EXPECT_FALSE(body.contains("systemInstruction"));
  EXPECT_FALSE(body.contains("tools"));

  EXPECT_FALSE(requests[1]
                   .json()
                   .as_object()
                   .at("generationConfig")
                   .as_object()
                   .contains("responseMimeType"));
}

TEST_F(ModelServiceTest, ConversationSendsInstructionAndToolsAndKeepsReturnedContent) {
  json::value call_content = json::parse(R"({"role": "model", "parts": [
      {"functionCall": {"name": "search_wiki", "args": {"query": "Ana"}, "id": "c1"},
       "thoughtSignature": "c2lnbmF0dXJl"}]})");
  server_.push(json_reply(json::serialize(json::object{
      {"candidates",
       json::array{json::object{{"content", call_content}, {"finishReason", "STOP"}}}}})));

  ModelRequest request;
  request.config = flash_config();
  request.contents = json::parse(R"([
      {"role": "user", "parts": [{"text": "Who is Ana?"}]},
      {"role": "model", "parts": [{"functionCall": {"name": "read_page", "args": {"slug": "ana"}}}]},
      {"role": "user", "parts": [{"functionResponse": {"name": "read_page",
                                                       "response": {"text": "Ana is ..."}}}]}
  ])")
                         .as_array();
  request.system_instruction = "Answer briefly.";
  request.function_declarations = json::parse(R"([
      {"name": "search_wiki", "description": "Search pages",
       "parameters": {"type": "OBJECT", "properties": {"query": {"type": "STRING"}},
                      "required": ["query"]}}])")
                                      .as_array();
  ModelReply reply = service_.generate(request);

  EXPECT_TRUE(reply.has_candidate);
  EXPECT_EQ(reply.text, "");
  EXPECT_EQ(json::value(reply.content), call_content);

  json::object body = server_.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("contents"), json::value(request.contents));
  EXPECT_EQ(body.at("systemInstruction"),
            json::parse(R"({"parts": [{"text": "Answer briefly."}]})"));
  EXPECT_EQ(body.at("tools"), json::value(json::array{json::object{
                                  {"functionDeclarations", request.function_declarations}}}));
}

TEST_F(ModelServiceTest, InlineRequestSendsBase64DataBeforeThePrompt) {
  server_.push(FakeModelServer::text_reply("a greeting"));
  const std::string audio("RIFF\x00\x01\xfe\xff\x80?", 10);
  service_.generate(inline_request(flash_config(), "audio/wav", audio, "Transcribe"));

  json::object body = server_.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("contents"), json::parse(R"([{"role": "user", "parts": [
      {"inlineData": {"mimeType": "audio/wav", "data": "UklGRgAB/v+APw=="}},
      {"text": "Transcribe"}]}])"));
}

TEST_F(ModelServiceTest, RefusesBeforeSendingWithoutKeyOrWithAPathInTheModelId) {
  ManualClock clock(kStart);
  ModelService keyless(ServiceEndpoint{server_.base_url(), ""}, clock);
  try {
    keyless.generate(text_request(flash_config(), "hi"));
    ADD_FAILURE() << "no error without a key";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.kind(), ModelError::Kind::kBadRequest);
    // Only what works in this build: the environment and the keychain tool.
#if defined(__APPLE__)
    const std::string store = "the macOS keychain: security add-generic-password -U -s halvora "
                              "-a gemini-api-key -w";
#else
    const std::string store = "the Secret Service: secret-tool store --label='Halvora API key' "
                              "service halvora account gemini-api-key";
#endif
    EXPECT_EQ("no API key configured; export GEMINI_API_KEY=<your key> in the shell that starts "
              "halvora, or store the key in " + store,
              std::string(error.what()));
  }
  EXPECT_THROW(service_.list_models(""), ModelError);

  for (std::string model : {"../../v1/files", "gemini?alt=sse", "a/b", "gemini 2", ""}) {
    GenerationConfig config = flash_config();
    config.model = model;
    EXPECT_EQ(generate_error(text_request(config, "hi")).kind(), ModelError::Kind::kBadRequest)
        << model;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelServiceTest, AcceptsTheModelsPrefixThatListingReports) {
  server_.push(FakeModelServer::text_reply("ok"));
  GenerationConfig config = flash_config();
  config.model = "models/gemini-2.5-pro";
  service_.generate(text_request(config, "hi"));
  EXPECT_EQ(server_.requests().at(0).target, "/v1beta/models/gemini-2.5-pro:generateContent");
}

// --- what comes back --------------------------------------------------

struct ReplyCase {
  const char* name;
  const char* body;
  bool has_candidate;
  const char* text;
  const char* finish_reason;
  const char* block_reason;
};
void PrintTo(const ReplyCase& reply_case, std::ostream* out) { *out << reply_case.name; }


class ModelServiceReplyTest : public ModelServiceTest,
                              public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ModelServiceReplyTest, ReadsTheFirstCandidate) {
  const ReplyCase& c = GetParam();
  server_.push(json_reply(c.body));
  ModelReply reply = service_.generate(text_request(flash_config(), "hi"));
  EXPECT_EQ(reply.has_candidate, c.has_candidate);
  EXPECT_EQ(reply.text, c.text);
  EXPECT_EQ(reply.finish_reason, c.finish_reason);
  EXPECT_EQ(reply.block_reason, c.block_reason);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ModelServiceReplyTest,
    ::testing::Values(
        ReplyCase{"ThoughtsSkippedTextsJoined",
                  R"({"candidates": [{"content": {"role": "model", "parts": [
                      {"text": "planning...", "thought": true}, {"text": "Hello, "},
                      {"functionCall": {"name": "f", "args": {}}}, {"text": "world"}]},
                      "finishReason": "STOP"},
                     {"content": {"parts": [{"text": "second candidate"}]}}]})",
                  true, "Hello, world", "STOP", ""},
        ReplyCase{"BlockedPrompt",
                  R"({"promptFeedback": {"blockReason": "SAFETY"}, "usageMetadata": {}})", false,
                  "", "", "SAFETY"},
        ReplyCase{"NoCandidates", R"({"candidates": []})", false, "", "", ""},
        ReplyCase{
            "CutByTokenLimitWithoutParts",
            R"({"candidates": [{"content": {"role": "model"}, "finishReason": "MAX_TOKENS"}]})",
            true, "", "MAX_TOKENS", ""},
        ReplyCase{"HostileShapes",
                  R"({"candidates": [{"content": {"parts": [7, {"text": 3}, {"text": "x"}]},
                      "finishReason": 1}], "promptFeedback": "no"})",
                  true, "x", "", ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& param_info) { return param_info.param.name; });

TEST_F(ModelServiceTest, AnswerThatIsNotJsonIsABadReply) {
  server_.push(json_reply("<html>upstream says hi</html>"));
  ModelError error = generate_error(text_request(flash_config(), "hi"));
  EXPECT_EQ(error.kind(), ModelError::Kind::kBadReply);
  EXPECT_NE(std::string(error.what()).find("upstream says hi"), std::string::npos);
}

// --- errors and retries -------------------------------------------------

TEST_F(ModelServiceTest, InvalidKeyIsReportedOnceWithoutRetry) {
  server_.push(invalid_key_reply());
  ModelError error = generate_error(text_request(flash_config(), "hi"));
  EXPECT_EQ(error.kind(), ModelError::Kind::kHttp);
  EXPECT_EQ(error.http_status(), 400);
  EXPECT_EQ(error.status(), "INVALID_ARGUMENT");
  EXPECT_NE(std::string(error.what()).find("API key not valid"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(clock_.slept(), milliseconds(0));
}

TEST_F(ModelServiceTest, OverloadIsRetriedWithGrowingWaitsAndLogged) {
  LogCapture log;
  server_.push(overloaded_reply());
  server_.push(overloaded_reply());
  server_.push(FakeModelServer::text_reply("finally"));
  EXPECT_EQ(service_.generate(text_request(flash_config(), "secret prompt")).text, "finally");

  EXPECT_EQ(server_.requests().size(), 3u);
  // 1 s and 2 s, each within 20%.
  EXPECT_GE(clock_.slept(), milliseconds(2400));
  EXPECT_LE(clock_.slept(), milliseconds(3600));
  std::string lines = log.text();
  EXPECT_NE(lines.find("model call to gemini-2.5-flash failed (HTTP 503 UNAVAILABLE: The model is "
                       "overloaded. Please try again later.); retry 1 in "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("retry 2 in "), std::string::npos) << lines;
  EXPECT_EQ(lines.find(kKey), std::string::npos);
  EXPECT_EQ(lines.find("secret prompt"), std::string::npos);
}

TEST_F(ModelServiceTest, KeyEchoedByTheServiceReachesNoErrorTextOrLogLine) {
  const std::string echo = std::string("API key ") + kKey + " not valid";
  // Cut at 200 characters, an excerpt would end inside the key.
  const std::string page = "<html>" + std::string(180, '.') + kKey + "</html>";
  struct Case {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"service error", FakeModelServer::error_reply(400, "INVALID_ARGUMENT", echo)},
      {"error page", ScriptedReply{404, page, {{"Content-Type", "text/html"}}, {}, false}},
      {"answer that is not JSON", ScriptedReply{200, page, {}, {}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    server_.push(FakeModelServer::error_reply(503, "UNAVAILABLE", echo));  // retried, logged
    server_.push(c.reply);
    const std::string what = generate_error(text_request(flash_config(), "hi")).what();
    EXPECT_EQ(std::string::npos, what.find("AIza-test")) << what;
    EXPECT_NE(std::string::npos, what.find("[hidden]")) << what;
    EXPECT_EQ(std::string::npos, log.text().find("AIza-test")) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("API key [hidden] not valid")) << log.text();
  }

  // A key being tried out is hidden as well.
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "bad key candidate-key-77"));
  try {
    service_.list_models("candidate-key-77");
    ADD_FAILURE() << "no error";
  } catch (const ModelError& error) {
    const std::string what = error.what();
    EXPECT_EQ(std::string::npos, what.find("candidate-key-77")) << what;
  }
}

TEST_F(ModelServiceTest, RateLimitWaitsAtLeastTheServiceRetryDelay) {
  server_.push(FakeModelServer::error_reply(429, "RESOURCE_EXHAUSTED", "Quota exceeded.",
                                            json::array{retry_info("22s")}));
  server_.push(FakeModelServer::text_reply("ok"));
  EXPECT_EQ(service_.generate(text_request(flash_config(), "hi")).text, "ok");
  EXPECT_GE(clock_.slept(), 22s);
  EXPECT_LT(clock_.slept(), 23s);
}

TEST_F(ModelServiceTest, DailyQuotaIsNotRetried) {
  server_.push(FakeModelServer::error_reply(
      429, "RESOURCE_EXHAUSTED", "You exceeded your current quota.",
      json::array{quota_failure("GenerateRequestsPerDayPerProjectPerModel-FreeTier"),
                  retry_info("40s")}));
  ModelError error = generate_error(text_request(flash_config(), "hi"));
  EXPECT_EQ(error.http_status(), 429);
  EXPECT_EQ(error.status(), "RESOURCE_EXHAUSTED");
  EXPECT_NE(std::string(error.what()).find("daily quota"), std::string::npos) << error.what();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(clock_.slept(), milliseconds(0));
}

TEST_F(ModelServiceTest, ErrorPageThatIsNotJsonShowsStatusAndItsStart) {
  std::string page = "<html><body>Forbidden by proxy" + std::string(300, '.') + "END";
  ScriptedReply reply;
  reply.status = 403;
  reply.body = page;
  reply.headers = {{"Content-Type", "text/html"}};
  server_.push(reply);
  ModelError error = generate_error(text_request(flash_config(), "hi"));
  std::string message = error.what();
  EXPECT_EQ(error.kind(), ModelError::Kind::kHttp);
  EXPECT_NE(message.find("HTTP 403"), std::string::npos) << message;
  EXPECT_NE(message.find(page.substr(0, 200)), std::string::npos) << message;
  EXPECT_EQ(message.find(page.substr(0, 201)), std::string::npos) << message;
}

TEST_F(ModelServiceTest, UnknownModelNamesTheSettingToChange) {
  server_.push(FakeModelServer::error_reply(404, "NOT_FOUND", "models/gemini-0.9 is not found."));
  GenerationConfig config = flash_config();
  config.model = "gemini-0.9";
  config.model_setting = "audio_model";
  ModelError error = generate_error(text_request(config, "hi"));
  EXPECT_EQ(error.http_status(), 404);
  EXPECT_NE(std::string(error.what())
                .find("model 'gemini-0.9' not found (HTTP 404); set audio_model in config.yaml "
                      "to a current model"),
            std::string::npos)
      << error.what();
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ModelServiceTest, SlowAnswerPastTheLimitTimesOutWithoutRetry) {
  ScriptedReply slow = FakeModelServer::text_reply("late");
  slow.delay = 3s;
  server_.push(slow);
  ModelRequest request = text_request(flash_config(), "hi");
  request.timeout = 1s;
  EXPECT_EQ(generate_error(request).kind(), ModelError::Kind::kTimeout);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ModelServiceTest, DroppedConnectionIsRetried) {
  ScriptedReply drop;
  drop.drop_connection = true;
  server_.push(drop);
  server_.push(FakeModelServer::text_reply("second time"));
  EXPECT_EQ(service_.generate(text_request(flash_config(), "hi")).text, "second time");
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST(ModelServiceTransportTest, RefusedConnectionFailsAfterFiveAttempts) {
  std::string closed_url;
  {
    FakeModelServer gone;
    closed_url = gone.base_url();
  }
  ManualClock clock(kStart);
  ModelService service(ServiceEndpoint{closed_url, kKey}, clock);
  try {
    service.generate(text_request(flash_config(), "hi"));
    ADD_FAILURE() << "no error from a closed port";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.kind(), ModelError::Kind::kTransport) << error.what();
    EXPECT_FALSE(is_invalid_key_error(error));
  }
  // Four waits of 1, 2, 4 and 8 s, each within 20%.
  EXPECT_GE(clock.slept(), milliseconds(12000));
  EXPECT_LE(clock.slept(), milliseconds(18000));
}

// --- cancellation -------------------------------------------------------

TEST_F(ModelServiceTest, CancelFromAnotherThreadStopsAWaitingCall) {
  ScriptedReply slow = FakeModelServer::text_reply("late");
  slow.delay = 3s;
  server_.push(slow);
  CancelToken token;
  std::thread canceller([&token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  ModelError error = generate_error(text_request(flash_config(), "hi"), &token);
  canceller.join();
  EXPECT_EQ(error.kind(), ModelError::Kind::kCancelled) << error.what();
}

TEST_F(ModelServiceTest, CancelledTokenSendsNothing) {
  CancelToken token;
  token.cancel();
  EXPECT_EQ(generate_error(text_request(flash_config(), "hi"), &token).kind(),
            ModelError::Kind::kCancelled);
  EXPECT_TRUE(server_.requests().empty());
}

// Cancels while the service waits between attempts.
class CancellingClock final : public Clock {
 public:
  explicit CancellingClock(CancelToken& token) : token_(token) {}
  Instant now_utc() const override { return kStart; }
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
  void sleep_for(std::chrono::microseconds) override { token_.cancel(); }

 private:
  CancelToken& token_;
};

TEST_F(ModelServiceTest, CancelDuringTheWaitBetweenAttemptsStopsRetrying) {
  CancelToken token;
  CancellingClock clock(token);
  ModelService service(ServiceEndpoint{server_.base_url(), kKey}, clock);
  server_.push(overloaded_reply());
  server_.push(FakeModelServer::text_reply("too late"));
  try {
    service.generate(text_request(flash_config(), "hi"), &token);
    ADD_FAILURE() << "the cancel was not noticed";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.kind(), ModelError::Kind::kCancelled);
  }
  EXPECT_EQ(server_.requests().size(), 1u);
}

// --- listing models -----------------------------------------------------

TEST_F(ModelServiceTest, ListModelsFollowsPagesWithTheGivenKey) {
  server_.push(json_reply(R"({"models": [{"name": "models/gemini-2.5-flash"},
                                         {"name": "models/gemini-2.5-pro"}],
                              "nextPageToken": "p/2+="})"));
  server_.push(json_reply(R"({"models": [{"name": "models/embedding-001"}]})"));
  ManualClock clock(kStart);
  ModelService slashed(ServiceEndpoint{server_.base_url() + "/", kKey}, clock);

  EXPECT_EQ(slashed.list_models("candidate-key"),
            (std::vector<std::string>{"models/gemini-2.5-flash", "models/gemini-2.5-pro",
                                      "models/embedding-001"}));
  std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1beta/models?pageSize=1000");
  EXPECT_EQ(requests[1].target, "/v1beta/models?pageSize=1000&pageToken=p%2F2%2B%3D");
  EXPECT_EQ(requests[0].headers.at("x-goog-api-key"), "candidate-key");
  EXPECT_EQ(requests[0].target.find("candidate-key"), std::string::npos);
}

TEST_F(ModelServiceTest, ListModelsWithABadKeyIsAnInvalidKeyError) {
  server_.push(invalid_key_reply());
  server_.push(FakeModelServer::error_reply(403, "PERMISSION_DENIED",
                                            "Method doesn't allow "
                                            "unregistered callers."));
  for (int i = 0; i < 2; ++i) {
    try {
      service_.list_models("bad-key");
      ADD_FAILURE() << "no error for a bad key";
    } catch (const ModelError& error) {
      EXPECT_TRUE(is_invalid_key_error(error)) << error.what();
    }
  }
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST(ModelServiceKeyErrorTest, OnlyServiceAnswersJudgeTheKey) {
  EXPECT_FALSE(is_invalid_key_error(ModelError(
      ModelError::Kind::kTransport, "Failed to connect to 127.0.0.1 port 40313: refused")));
  EXPECT_FALSE(is_invalid_key_error(
      ModelError(ModelError::Kind::kHttp, "HTTP 503 UNAVAILABLE: overloaded", 503)));
}

// --- base address -------------------------------------------------------

struct BaseUrlCase {
  const char* url;
  bool accepted;
};
void PrintTo(const BaseUrlCase& url_case, std::ostream* out) { *out << url_case.url; }


class ModelServiceBaseUrlTest : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(ModelServiceBaseUrlTest, OnlyHttpsOrLoopbackHttp) {
  ManualClock clock(kStart);
  const BaseUrlCase& c = GetParam();
  if (c.accepted) {
    EXPECT_NO_THROW(ModelService(ServiceEndpoint{c.url, kKey}, clock)) << c.url;
  } else {
    try {
      ModelService service(ServiceEndpoint{c.url, kKey}, clock);
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const ModelError& error) {
      EXPECT_EQ(error.kind(), ModelError::Kind::kBadRequest) << c.url;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ModelServiceBaseUrlTest,
    ::testing::Values(
        BaseUrlCase{"https://generativelanguage.googleapis.com", true},
        BaseUrlCase{"https://gateway.example:8443/gemini/", true},
        BaseUrlCase{"HTTPS://generativelanguage.googleapis.com", true},
        BaseUrlCase{"http://127.0.0.1:8080", true}, BaseUrlCase{"http://127.3.2.1", true},
        BaseUrlCase{"http://localhost:1234", true}, BaseUrlCase{"http://[::1]:9000", true},
        BaseUrlCase{"http://example.com", false}, BaseUrlCase{"http://127.0.0.1.evil.com", false},
        BaseUrlCase{"http://127.0.0.1@evil.com", false},
        BaseUrlCase{"http://evil.com#@127.0.0.1", false},
        BaseUrlCase{"http://localhost.evil.com", false}, BaseUrlCase{"http://128.0.0.1", false},
        BaseUrlCase{"http://[::2]", false}, BaseUrlCase{"ftp://127.0.0.1", false},
        BaseUrlCase{"https://", false}, BaseUrlCase{"https://host:99999", false},
        BaseUrlCase{"https://host/v1?key=x", false}, BaseUrlCase{"https://ho st", false},
        BaseUrlCase{"", false}));

// --- the retry rule -----------------------------------------------------

struct RetryCase {
  const char* name;
  int status;
  std::string body;
  const char* retry_after;
  int attempts;
  double jitter;
  std::optional<milliseconds> delay;
  const char* reason_part;  // "" when no reason is expected
};
void PrintTo(const RetryCase& retry_case, std::ostream* out) { *out << retry_case.name; }


std::string error_body(int status, json::array details) {
  return json::serialize(json::object{
      {"error", json::object{{"code", status}, {"status", "X"}, {"details", details}}}});
}

class RetryPolicyTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryPolicyTest, Decides) {
  const RetryCase& c = GetParam();
  RetryDecision decision = decide_retry(c.status, c.body, c.retry_after, c.attempts, c.jitter);
  EXPECT_EQ(decision.delay, c.delay);
  if (*c.reason_part == '\0') {
    EXPECT_EQ(decision.reason, "");
  } else {
    EXPECT_NE(decision.reason.find(c.reason_part), std::string::npos) << decision.reason;
  }
}

const std::string kPlain503 = error_body(503, {});

INSTANTIATE_TEST_SUITE_P(
    Table, RetryPolicyTest,
    ::testing::Values(
        RetryCase{"BadRequest", 400, error_body(400, {}), "", 1, 0, std::nullopt, ""},
        RetryCase{"Unauthorised", 401, "", "", 1, 0, std::nullopt, ""},
        RetryCase{"Forbidden", 403, "", "", 1, 0, std::nullopt, ""},
        RetryCase{"NotFound", 404, "", "", 1, 0, std::nullopt, ""},
        RetryCase{"NotFoundEvenWithRetryAfter", 404, "", "1", 1, 0, std::nullopt, ""},
        RetryCase{"RequestTimeout", 408, "", "", 1, 0, 1000ms, ""},
        RetryCase{"Internal", 500, "", "", 1, 0, 1000ms, ""},
        RetryCase{"BadGateway", 502, "<html>", "", 1, 0, 1000ms, ""},
        RetryCase{"GatewayTimeout", 504, "", "", 1, 0, 1000ms, ""},
        RetryCase{"NoAnswer", 0, "", "", 1, 0, 1000ms, ""},
        RetryCase{"SecondWait", 503, kPlain503, "", 2, 0, 2000ms, ""},
        RetryCase{"ThirdWait", 503, kPlain503, "", 3, 0, 4000ms, ""},
        RetryCase{"FourthWait", 503, kPlain503, "", 4, 0, 8000ms, ""},
        RetryCase{"FifthAttemptIsTheLast", 503, kPlain503, "", 5, 0, std::nullopt, "5 attempts"},
        RetryCase{"JitterUp", 503, kPlain503, "", 1, 1.0, 1200ms, ""},
        RetryCase{"JitterDown", 503, kPlain503, "", 2, -1.0, 1600ms, ""},
        RetryCase{"RetryInfo", 429, error_body(429, {retry_info("22s")}), "", 1, 0, 22000ms, ""},
        RetryCase{"FractionalRetryInfoBelowBackoff", 429, error_body(429, {retry_info("1.5s")}), "",
                  2, 0, 2000ms, ""},
        RetryCase{"FractionalRetryInfoAboveJitteredBackoff", 429,
                  error_body(429, {retry_info("1.5s")}), "", 1, -1.0, 1500ms, ""},
        RetryCase{"RetryAfterHeader", 503, kPlain503, "7", 1, 0, 7000ms, ""},
        RetryCase{"RetryInfoOverAMinute", 429, error_body(429, {retry_info("120s")}), "", 1, 0,
                  std::nullopt, "120s"},
        RetryCase{"RetryAfterOverAMinute", 503, kPlain503, "61", 1, 0, std::nullopt, "61s"},
        RetryCase{"DailyQuota", 429,
                  error_body(429, {quota_failure("GenerateRequestsPerDayPerProjectPerModel"),
                                   retry_info("5s")}),
                  "", 1, 0, std::nullopt, "daily quota"},
        RetryCase{"MinuteQuota", 429,
                  error_body(429, {quota_failure("GenerateRequestsPerMinutePerProjectPerModel"),
                                   retry_info("30s")}),
                  "", 1, 0, 30000ms, ""},
        RetryCase{"UnreadableDelaysIgnored", 429, error_body(429, {retry_info("soon")}), "later", 1,
                  0, 1000ms, ""},
        RetryCase{"HugeDelayDoesNotOverflow", 429,
                  error_body(429, {retry_info("99999999999999999999s")}), "", 1, 0, std::nullopt,
                  "no retry"}),
    [](const ::testing::TestParamInfo<RetryCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvora
