#include "halvora/core/workspace_tool.hpp"

#include <chrono>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "halvora/core/logging.hpp"
#include "tests/support/fake_gws.hpp"
#include "tests/support/log_capture.hpp"

namespace halvora {
namespace {

using testing::FakeGws;
using testing::LogCapture;
namespace json = boost::json;

GwsCall list_call() {
  GwsCall call;
  call.words = {"gmail", "users", "messages", "list"};
  call.params = json::object{{"userId", "me"}, {"q", "is:unread \"x\""}, {"maxResults", 5}};
  call.timeout = std::chrono::seconds(5);
  return call;
}

GwsCall write_call(std::vector<std::string> words) {
  GwsCall call;
  call.words = std::move(words);
  call.body = json::object{};
  call.format_json = false;
  return call;
}

// One-line JSON in the system's one written form, members in the order given.
TEST(WorkspaceToolTest, ArgumentVectorsCarryOneLineJsonInTheirOrder) {
  EXPECT_EQ(gws_argv(list_call()),
            (std::vector<std::string>{"gws", "gmail", "users", "messages", "list", "--params",
                                      R"({"userId": "me", "q": "is:unread \"x\"", "maxResults": 5})",
                                      "--format", "json"}));
  GwsCall write = write_call({"tasks", "tasks", "insert"});
  write.params = json::object{{"tasklist", "@default"}};
  write.body = json::object{{"title", "Ship it"}};
  EXPECT_EQ(gws_argv(write), (std::vector<std::string>{"gws", "tasks", "tasks", "insert", "--params",
                                                       R"({"tasklist": "@default"})", "--json",
                                                       R"({"title": "Ship it"})"}));
}

TEST(WorkspaceToolTest, ReadReturnsTheParsedReplyAndTheFakeSawTheCall) {
  FakeGws gws;
  gws.answer("gmail users messages list", json::parse(R"({"messages":[{"id":"m1"}]})"));
  const GwsReply reply = run_gws_read(system_process_runner(), list_call());
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.json.at("messages").at(0).at("id"), "m1");
  ASSERT_EQ(gws.calls().size(), 1u);
  EXPECT_EQ(testing::params_of(gws.calls()[0]).at("q"), "is:unread \"x\"");
}

struct FailureCase {
  const char* name;
  const char* rule;  // JSON rule for the fake, or "" for no gws at all
  GwsOutcome outcome;
  const char* warning;
  int timeout_ms = 300;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WorkspaceToolFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WorkspaceToolFailureTest, BecomesAnEmptyResultWithItsWarning) {
  const FailureCase& c = GetParam();
  FakeGws gws;
  if (*c.rule == '\0') {
    gws.uninstall();
  } else {
    json::value rule = json::parse(c.rule);
    rule.as_object()["words"] = "gmail users messages list";
    gws.set_rules(json::array{rule});
  }
  GwsCall call = list_call();
  call.timeout = std::chrono::milliseconds(c.timeout_ms);
  LogCapture log;
  const GwsReply reply = run_gws_read(system_process_runner(), call);
  EXPECT_EQ(reply.outcome, c.outcome);
  EXPECT_TRUE(reply.json.is_null());
  report_gws_reply(*get_logger("halvora.test.gws"), reply, "gws gmail list", " (is:unread)");
  const auto lines = log.lines_of("halvora.test.gws");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WorkspaceToolFailureTest,
    ::testing::Values(
        FailureCase{"missing", "", GwsOutcome::kNotFound, "WARNING gws CLI not found on PATH"},
        FailureCase{"exit_status", R"({"exit": 1, "stderr": "quota exceeded"})",
                    GwsOutcome::kFailed, "gws gmail list failed (is:unread): quota exceeded"},
        FailureCase{"hangs", R"({"sleep_ms": 5000})", GwsOutcome::kTimedOut,
                    "gws gmail list timed out (is:unread)"},
        FailureCase{"not_json", R"({"stdout_text": "Please sign in first"})",
                    GwsOutcome::kInvalidJson, "gws gmail list returned invalid JSON (is:unread)"},
        FailureCase{"huge_output",
                    R"({"stdout_repeat": {"text": "[1234567890,", "times": 2000000}})",
                    GwsOutcome::kInvalidJson, "returned invalid JSON", 20000}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(WorkspaceToolTest, ErrorTextIsOneLineOfAtMost200CharactersWithoutCredentials) {
  FakeGws gws;
  const std::string secret = "ya29.a0AfH6SMBx-secret_token";
  json::object rule{{"words", "gmail users messages list"},
                    {"exit", 3},
                    {"stderr", "401 Unauthorized\nAuthorization: Bearer " + secret +
                                   "\n{\"access_token\": \"s3cr3t-value\"}\n" + std::string(500, 'e')}};
  gws.set_rules(json::array{rule});
  const GwsReply reply = run_gws_read(system_process_runner(), list_call());
  EXPECT_EQ(reply.outcome, GwsOutcome::kFailed);
  EXPECT_EQ(reply.error.find('\n'), std::string::npos);
  EXPECT_LE(reply.error.size(), 200u);
  EXPECT_EQ(reply.error.find("secret"), std::string::npos) << reply.error;
  EXPECT_EQ(reply.error.find("s3cr3t"), std::string::npos) << reply.error;
  EXPECT_EQ(reply.error.rfind("401 Unauthorized Authorization: Bearer [hidden]", 0), 0u)
      << reply.error;
}

TEST(WorkspaceToolTest, ErrorTextsHideEveryCredentialShape) {
  const std::string key = "AIzaPtYgjmUhBel31iEl2hpChYgCfrL1spNxnyV";
  struct Case {
    std::string text;
    std::string summary;
  } cases[] = {
      {"GET https://gmail.googleapis.com/gmail/v1/users/me/messages?key=" + key + "&alt=json: 403",
       "GET https://gmail.googleapis.com/gmail/v1/users/me/messages?key=[hidden]&alt=json: 403"},
      {"request headers:\nx-goog-api-key: " + key + "\nuser-agent: gws/1.2",
       "request headers: x-goog-api-key: [hidden] user-agent: gws/1.2"},
      {"stored token 1//0gs1VOqg6YYZYn9ZhyiA4uoRgnatmUdjAWtGSU8po_ was revoked",
       "stored token [hidden] was revoked"},
      {"{\n  \"id_token\": \"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMDk4In0.c2ln\",\n  \"scope\": \"email\"\n}",
       "{   \"id_token\": \"[hidden]\",   \"scope\": \"email\" }"},
      {"POST /token grant_type=refresh_token&token=abc123&client_id=x",
       "POST /token grant_type=refresh_token&token=[hidden]&client_id=x"},
      {"Authorization: Basic dXNlcjpwYXNz\r\nCookie: SID=abc; HSID=def\r\n",
       "Authorization: Basic [hidden]  Cookie: [hidden]"},
      {"proxy login failed: password=hunter2 user=ada", "proxy login failed: password=[hidden] user=ada"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_gws_error(c.text), c.summary) << c.text;
}

TEST(WorkspaceToolTest, WriteReportsExitStatusAndStandardError) {
  FakeGws gws;
  gws.set_rules(json::array{json::object{{"words", "tasks tasks insert"}, {"exit", 0}},
                            json::object{{"words", "tasks tasks patch"},
                                         {"exit", 2},
                                         {"stderr", "Task not found"}}});
  EXPECT_TRUE(run_gws_write(system_process_runner(), write_call({"tasks", "tasks", "insert"})).ok());
  const GwsReply failed =
      run_gws_write(system_process_runner(), write_call({"tasks", "tasks", "patch"}));
  EXPECT_EQ(failed.outcome, GwsOutcome::kFailed);
  EXPECT_EQ(failed.error, "Task not found");
}

}  // namespace
}  // namespace halvora
