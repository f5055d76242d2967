// POST /api/chat as the menu-bar app meets it: the real `halvora web` on a
// free loopback port, the fake model service scripted with a tool sequence,
// real git for the commit, and the event stream compared byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::eventually;
using testing::FakeModelServer;
using testing::read_text;
using testing::write_text;

constexpr char kSelfPage[] =
    "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n\nEngineer in Lisbon.\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ChatEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_);
    ASSERT_TRUE(prompts::install_defaults(wiki_).ok());
    write_text(wiki_ / "people/ada-park.md", kSelfPage);
    ASSERT_TRUE(ensure_repo(wiki_, system_process_runner()));
    port_ = testing::free_port();
    std::string error;
    web_ = ChildProcess::start({HALVORA_BINARY, "web", "--port", std::to_string(port_)},
                               tmp_ / "web.out", &error,
                               {{"GEMINI_API_KEY", "AIza-end-to-end-key"}});
    ASSERT_TRUE(web_) << error;
    ASSERT_TRUE(eventually([&] { return testing::http_get(port_, "/api/status").status != 0; }))
        << read_text(tmp_ / "web.out");
  }

  void TearDown() override {
    if (web_) web_->kill();
  }

  std::string chat_request(const std::string& body) const {
    return "POST /api/chat HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string last_commit() {
    ProcessRequest request;
    request.argv = {"git", "-C", wiki_.string(), "log", "-1", "--format=%s"};
    return system_process_runner().run(request).out;
  }

  testing::TempDir tmp_;
  fs::path state_ = tmp_ / "state";
  fs::path wiki_ = tmp_ / "wiki";
  FakeModelServer server_;
  testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testing::ScopedEnv state_env_{"HALVORA_HOME", state_.string()};
  testing::ScopedEnv wiki_env_{"HALVORA_WIKI", wiki_.string()};
  testing::ScopedEnv key_{"GEMINI_API_KEY", "AIza-end-to-end-key"};
  testing::ScopedEnv path_{"PATH", testing::controlled_path(tmp_ / "bin", {"git"})};
  testing::ScopedEnv base_{"HALVORA_GEMINI_BASE_URL", server_.base_url()};
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> web_;
};

TEST_F(ChatEndpoint, AToolSequenceStreamsItsEventsAndEndsInOneCommitAndTheRecords) {
  const std::string page =
      "# Bob Lund\n\nWorks at Acme since April. " + std::string(300, 'x') + "\n";
  json::object signed_read =
      FakeModelServer::call_part("read_page", {{"category", "people"}, {"slug", "bob-lund"}});
  signed_read["thoughtSignature"] = "c2lnLTE=";
  server_.push(FakeModelServer::parts_reply(
      {json::object{{"text", "Let me look \xe2\x80\x94 one moment."}}, signed_read}));
  server_.push(FakeModelServer::parts_reply(
      {FakeModelServer::call_part("write_page", {{"category", "people"},
                                                 {"slug", "bob-lund"},
                                                 {"content", page},
                                                 {"reason", "Ada said Bob joined Acme"}})}));
  server_.push(FakeModelServer::text_reply("Done: Bob's page is new."));

  const std::string body = "{\"message\": \"Bob joined   Acme\\nin April\"}";
  const auto [answer, closed] =
      testing::send_raw(port_, chat_request(body), std::chrono::seconds(60));
  ASSERT_TRUE(closed);
  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, head_end) << answer;
  const std::string head = answer.substr(0, head_end);
  EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("Content-Type: text/event-stream\r\n")) << head;
  EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
  EXPECT_EQ(
      "data: {\"chunk\": \"Let me look \\u2014 one moment.\"}\n\n"
      "data: {\"tool_call\": {\"tool\": \"read_page\", \"args\": {\"category\": \"people\", "
      "\"slug\": \"bob-lund\"}, \"ok\": true, \"message\": \"people/bob-lund does not exist\"}}\n\n"
      "data: {\"tool_call\": {\"tool\": \"write_page\", \"args\": {\"category\": \"people\", "
      "\"slug\": \"bob-lund\", \"content\": \"" +
          std::string("# Bob Lund\\n\\nWorks at Acme since April. ") + std::string(161, 'x') +
          "\\u2026\", \"reason\": \"Ada said Bob joined Acme\"}, \"ok\": true, \"message\": "
          "\"created people/bob-lund\"}}\n\n"
          "data: {\"chunk\": \"Done: Bob's page is new.\"}\n\n"
          "data: {\"done\": true}\n\n",
      answer.substr(head_end + 4));

  // The tool got the whole page; the model got its turn back with the
  // signature, then the responses.
  EXPECT_EQ(page, read_text(wiki_ / "people/bob-lund.md"));
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(3u, requests.size());
  const json::value second = requests[1].json();
  const json::array& contents = second.at("contents").as_array();
  ASSERT_EQ(3u, contents.size());
  EXPECT_EQ(signed_read, contents[1].at("parts").at(1));
  EXPECT_NE(std::string::npos, requests[0].target.find("/models/gemini-2.5-pro:generateContent"));
  EXPECT_NE(std::string::npos, requests[0]
                                   .json()
                                   .at("systemInstruction")
                                   .at("parts")
                                   .at(0)
                                   .at("text")
                                   .as_string()
                                   .find("Ada: Bob joined   Acme\nin April"));

  // The bookkeeping, all done before the stream ended.
  EXPECT_EQ("chat: write_page bob-lund\n", last_commit());
  EXPECT_NE(std::string::npos, read_text(wiki_ / "index.md").find("bob-lund"));
  const json::array history = parse_json(read_text(state_ / "conversation.json"))->as_array();
  ASSERT_EQ(2u, history.size());
  EXPECT_EQ("user", history[0].at("role").as_string());
  EXPECT_EQ("Bob joined   Acme\nin April", history[0].at("content").as_string());
  EXPECT_EQ("Let me look \xe2\x80\x94 one moment.Done: Bob's page is new.",
            history[1].at("content").as_string());
  EXPECT_EQ(2u, history[1].at("tool_calls").as_array().size());
  const std::vector<std::string> observations = lines_of(read_text(state_ / "observations.jsonl"));
  ASSERT_EQ(1u, observations.size());
  const json::object observation = parse_json_object(observations[0]).value();
  const std::string start = std::string(history[0].at("timestamp").as_string());
  EXPECT_EQ(0u, observations[0].find("{\"source\": \"chat\", \"sender\": \"Agent \\u2194 Ada\", "
                                     "\"text\": \"CONVERSATION with Agent (1 exchange, " +
                                     start.substr(11, 5) + "-"))
      << observations[0];
  EXPECT_EQ(start, observation.at("timestamp").as_string());
  EXPECT_NE(std::string::npos,
            observation.at("text").as_string().find("\n  Tools: read_page(ok); write_page(ok)"));
  EXPECT_EQ(0u, observation.at("id_key").as_string().find("chat-"));
  EXPECT_NE(std::string::npos, read_text(wiki_ / "log.md")
                                   .find("chat \xe2\x80\x94 Ada: Bob joined Acme in April "
                                         "[1 wiki edit(s)]\n"));
}

TEST_F(ChatEndpoint, AClientThatGoesAwayMidStreamDoesNotLoseTheExchange) {
  server_.push(FakeModelServer::parts_reply(
      {json::object{{"text", "Looking."}}, FakeModelServer::call_part("list_pages", {})}));
  // The client is gone before the next rounds are written: the first write
  // after it left still succeeds, the ones after it fail.
  testing::ScriptedReply slow = FakeModelServer::parts_reply(
      {json::object{{"text", "Noted."}}, FakeModelServer::call_part("list_pages", {})});
  slow.delay = std::chrono::milliseconds(500);
  server_.push(slow);
  testing::ScriptedReply last = FakeModelServer::text_reply("Bye.");
  last.delay = std::chrono::milliseconds(300);
  server_.push(last);
  const auto [answer, closed] =
      testing::send_raw(port_, chat_request("{\"message\": \"Remember the keys\"}"),
                        std::chrono::seconds(60), "Looking.");
  EXPECT_FALSE(closed);
  EXPECT_EQ(std::string::npos, answer.find("done"));

  EXPECT_TRUE(eventually([&] {
    return fs::exists(state_ / "observations.jsonl") &&
           read_text(wiki_ / "log.md").find("Ada: Remember the keys") != std::string::npos;
  }));
  const json::array history = parse_json(read_text(state_ / "conversation.json"))->as_array();
  ASSERT_EQ(2u, history.size());
  EXPECT_EQ("Looking.Noted.Bye.", history[1].at("content").as_string());
  EXPECT_EQ(2u, history[1].at("tool_calls").as_array().size());
}

}  // namespace
}  // namespace halvora
