// The chat exchange without HTTP: its events as the stream would frame them,
// the texts it records, and the model conversation against the fake model
// service (the iteration ceiling, a failing call, bad tool calls, a stop).
#include "halvora/web/chat_exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/platform/cancel.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::read_text;
using testing::write_text;

constexpr const char* kSelfPage = "---\nself: true\nemail: ada@x.io\n---\n# Ada Park\nbio\n";
constexpr const char* kEllipsis = "\xe2\x80\xa6";

TEST(ChatEvents, FramesAreByteExactAsciiJson) {
  EXPECT_EQ("data: {\"chunk\": \"Caf\\u00e9 \\ud83d\\ude00\"}\n\n",
            event_frame(json::object{{"chunk", "Caf\xc3\xa9 \xf0\x9f\x98\x80"}}));
  EXPECT_EQ("data: {\"done\": true}\n\n", event_frame(json::object{{"done", true}}));
}

TEST(ChatEvents, ToolEventCutsLongTextArgumentsOnly) {
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += e_acute;
  std::string accented_cut;
  for (int i = 0; i < 200; ++i) accented_cut += e_acute;
  const struct {
    json::value given;
    json::value shown;
  } cases[] = {
      {json::value(std::string(199, 'a')), json::value(std::string(199, 'a'))},
      {json::value(std::string(200, 'a')), json::value(std::string(200, 'a') + kEllipsis)},
      {json::value(std::string(5000, 'a')), json::value(std::string(200, 'a') + kEllipsis)},
      {json::value(accented), json::value(accented_cut + kEllipsis)},
      {json::value(42), json::value(42)},
      {json::value(json::array{std::string(300, 'a')}),
       json::value(json::array{std::string(300, 'a')})},
  };
  for (const auto& c : cases) {
    const json::object event =
        tool_event("write_page", json::object{{"content", c.given}, {"slug", "bob"}},
                   wiki_tools::ToolResult{true, "created people/bob", std::nullopt});
    EXPECT_EQ(dump_json(json::object{{"tool", "write_page"},
                                     {"args", json::object{{"content", c.shown}, {"slug", "bob"}}},
                                     {"ok", true},
                                     {"message", "created people/bob"}}),
              dump_json(event));
  }
}

TEST(ChatRecords, ExchangeTextIdKeyAndCommitSummary) {
  const json::object read{
      {"tool", "read_page"}, {"args", json::object{{"slug", "bob"}}}, {"ok", true}};
  const json::object failed{
      {"tool", "write_page"}, {"args", json::object{{"slug", "x"}}}, {"ok", false}};
  ExchangeSummary exchange{
      "2026-04-05T09:30:00+00:00", "2026-04-05T09:41:12.5+00:00", "Ada", "Hi there", "Hello.", {}};
  EXPECT_EQ("CONVERSATION with Agent (1 exchange, 09:30-09:41):\n  Ada: Hi there\n  Agent: Hello.",
            exchange_text(exchange));
  exchange.tool_events = {read, failed};
  EXPECT_EQ(
      "CONVERSATION with Agent (1 exchange, 09:30-09:41):\n  Ada: Hi there\n  Agent: Hello.\n"
      "  Tools: read_page(ok); write_page(fail)",
      exchange_text(exchange));

  // MD5 of "2026-04-05T09:30:00+00:00-Hi there-Hello."; texts are cut to
  // 100 characters first.
  EXPECT_EQ("chat-1370060c71965a9c",
            chat_id_key("2026-04-05T09:30:00+00:00", "Hi there", "Hello."));
  EXPECT_EQ(chat_id_key("t", std::string(100, 'm'), "r"),
            chat_id_key("t", std::string(100, 'm') + "more", "r"));
  EXPECT_NE(chat_id_key("t", std::string(99, 'm') + "a", "r"),
            chat_id_key("t", std::string(99, 'm') + "b", "r"));

  const auto event = [](std::string tool, json::object args, bool ok = true) {
    return json::object{{"tool", tool}, {"args", std::move(args)}, {"ok", ok}};
  };
  std::vector<json::object> events{read, failed, event("list_pages", {})};
  for (int i = 1; i <= 7; ++i)
    events.push_back(event("write_page", {{"slug", "p" + std::to_string(i)}}));
  const std::vector<json::object> mutations = mutating_events(events);
  ASSERT_EQ(7u, mutations.size());
  EXPECT_EQ("write_page p1; write_page p2; write_page p3; write_page p4; write_page p5 (+2 more)",
            commit_summary(mutations));
  EXPECT_EQ("rename_page old-bob; delete_page ?; delete_page gone",
            commit_summary(mutating_events(
                {event("rename_page", {{"old_slug", "old-bob"}, {"new_slug", "bob"}}),
                 event("delete_page", {{"slug", ""}}), event("delete_page", {{"slug", "gone"}}),
                 event("rename_page", {{"old_slug", "a"}}, false)})));
}

TEST(ChatRecords, RecentObservationsAreTheLastThirtyRecordsFromTheLogsEnd) {
  testing::TempDir tmp;
  const fs::path log = tmp / "observations.jsonl";
  EXPECT_EQ("(none)", recent_observations(log));
  const auto record = [](const std::string& text) {
    return dump_json(json::object{{"source", "imessage"},
                                  {"sender", "Bea"},
                                  {"text", text},
                                  {"timestamp", "2026-04-05T09:30:00.123456"}}) +
           "\n";
  };
  std::string lines;
  std::string expected;
  for (int i = 1; i <= 40; ++i) {
    lines += record("m" + std::to_string(i));
    if (i > 12) expected += "[2026-04-05T09:30:00] [imessage] Bea: m" + std::to_string(i) + "\n";
    // Blank and broken lines are not records and do not count.
    if (i > 20) lines += "\n{broken\n";
  }
  lines += record(std::string(200, 'x'));
  expected += "[2026-04-05T09:30:00] [imessage] Bea: " + std::string(150, 'x') + "\n";
  lines += "{\"text\": \"no other members\"}\n";
  expected += "[] [] : no other members\n";
  write_text(log, lines);
  EXPECT_EQ(expected, recent_observations(log));

  // Long records: only the last 3000 characters are kept.
  lines.clear();
  for (int i = 0; i < 30; ++i) {
    lines += dump_json(json::object{{"text", std::string(300, 'y')}}) + "\n";
  }
  write_text(log, lines);
  EXPECT_EQ(3000u, recent_observations(log).size());
}

class ChatExchangeTest : public ::testing::Test {
 protected:
  ChatExchangeTest() {
    config_.HALVORA_HOME = tmp_ / "state";
    config_.OBSERVATIONS_LOG = config_.HALVORA_HOME / "observations.jsonl";
    fs::create_directories(config_.HALVORA_HOME);
    EXPECT_TRUE(prompts::install_defaults(config_.WIKI_DIR).ok());
    write_text(config_.WIKI_DIR / "people/ada.md", kSelfPage);
  }

  ChatContext context() {
    return ChatContext{env_, conversation_, [this]() -> const ModelService& { return service_; }};
  }

  // The events of one exchange, in order.
  std::vector<json::object> exchange(const std::string& message) {
    ChatExchange chat(context(), message);
    std::vector<json::object> events;
    chat.run([&events](const json::object& event) { events.push_back(event); });
    return events;
  }

  json::object stored_reply() const {
    const json::array history = conversation_.load();
    EXPECT_EQ(2u, history.size());
    return history.back().as_object();
  }

  testing::TempDir tmp_;
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775381400))};  // 09:30 UTC
  SystemProcessRunner runner_;
  Config config_ = testing::wiki_settings(tmp_ / "wiki", tmp_.path());
  Env env_{config_, clock_, runner_};
  FakeModelServer server_;
  ModelService service_{ServiceEndpoint{server_.base_url(), "AIza-test"}, clock_};
  ConversationStore conversation_{tmp_ / "state/conversation.json"};
};

TEST_F(ChatExchangeTest, AModelThatKeepsCallingToolsStopsAtTheCeiling) {
  for (int i = 0; i < kChatIterationLimit + 1; ++i) {
    server_.push(FakeModelServer::parts_reply(
        {FakeModelServer::call_part("list_pages", {{"category", "people"}})}));
  }
  const std::vector<json::object> events = exchange("list everything, forever");

  EXPECT_EQ(static_cast<std::size_t>(kChatIterationLimit), server_.requests().size());
  ASSERT_EQ(static_cast<std::size_t>(kChatIterationLimit) + 2, events.size());
  for (std::size_t i = 0; i < static_cast<std::size_t>(kChatIterationLimit); ++i) {
    EXPECT_EQ("1 page(s)", events[i].at("tool_call").at("message").as_string());
  }
  EXPECT_EQ(json::object({{"chunk", "[chat tool loop hit 8-round ceiling]"}}),
            events[static_cast<std::size_t>(kChatIterationLimit)]);
  EXPECT_EQ(json::object({{"done", true}}), events.back());
  const json::object reply = stored_reply();
  EXPECT_EQ("(no narration)", reply.at("content").as_string());
  EXPECT_EQ(static_cast<std::size_t>(kChatIterationLimit),
            reply.at("tool_calls").as_array().size());
  // The last request carries every turn: the user's, then a model turn and
  // its function responses per iteration before it.
  const json::value last = server_.requests().back().json();
  EXPECT_EQ(static_cast<std::size_t>(1 + 2 * (kChatIterationLimit - 1)),
            last.at("contents").as_array().size());
}

TEST_F(ChatExchangeTest, BadToolCallsAreShownToTheModelAndAFailingCallEndsTheLoop) {
  json::object thinking{{"text", "Checking."}};
  json::object signed_call = FakeModelServer::call_part(
      "delete_page", {{"category", "people"}, {"slug", "ada"}, {"reason", "asked"}});
  signed_call["thoughtSignature"] = "c2lnbmF0dXJl";
  server_.push(FakeModelServer::parts_reply(
      {thinking, json::object{{"text", "hidden"}, {"thought", true}},
       FakeModelServer::call_part("read_page", {{"category", "people"}}),
       FakeModelServer::call_part("read_page", {{"category", "people"}, {"slug", 7}}),
       FakeModelServer::call_part("shred_page", {{"slug", "ada"}}), signed_call,
       json::object{{"functionCall", json::object{{"name", "list_pages"}}}}}));
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT",
                                            "Request contains an invalid argument."));

  const std::vector<json::object> events = exchange("Tidy up");

  ASSERT_EQ(8u, events.size());
  EXPECT_EQ(json::object({{"chunk", "Checking."}}), events[0]);
  const std::vector<std::pair<std::string, bool>> results = {{"read_page", false},
                                                             {"read_page", false},
                                                             {"shred_page", false},
                                                             {"delete_page", false},
                                                             {"list_pages", true}};
  for (std::size_t i = 0; i < results.size(); ++i) {
    const json::object& event = events[1 + i].at("tool_call").as_object();
    EXPECT_EQ(results[i].first, event.at("tool").as_string()) << i;
    EXPECT_EQ(results[i].second, event.at("ok").as_bool()) << event.at("message");
  }
  EXPECT_EQ(0u, events[6].at("chunk").as_string().find("[error] chat LLM call failed: "));
  EXPECT_EQ(json::object({{"done", true}}), events[7]);
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/ada.md"));

  // The model turn went back exactly as it came, signature included,
  // followed by one function response per call in call order.
  ASSERT_EQ(2u, server_.requests().size());
  const json::value first = server_.requests()[0].json();
  const json::value second = server_.requests()[1].json();
  EXPECT_EQ(first.at("contents"), json::array({second.at("contents").at(0)}));
  const json::array& sent = second.at("contents").as_array();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ("model", sent[1].at("role").as_string());
  EXPECT_EQ(signed_call, sent[1].at("parts").at(5));
  EXPECT_EQ(7u, sent[1].at("parts").as_array().size());
  const json::array& responses = sent[2].at("parts").as_array();
  ASSERT_EQ(5u, responses.size());
  EXPECT_EQ("shred_page", responses[2].at("functionResponse").at("name").as_string());
  EXPECT_EQ(json::object({{"ok", false}, {"message", "unknown tool 'shred_page'"}}),
            responses[2].at("functionResponse").at("response"));
  EXPECT_EQ("user", sent[2].at("role").as_string());

  const json::object reply = stored_reply();
  EXPECT_EQ("Checking.", reply.at("content").as_string());
  EXPECT_EQ(5u, reply.at("tool_calls").as_array().size());
  EXPECT_FALSE(fs::exists(config_.WIKI_DIR / "index.md")) << "no change, no catalog";
}

TEST_F(ChatExchangeTest, ACancelledExchangeEndsItsModelCallAndStillKeepsItsRecords) {
  server_.push(FakeModelServer::parts_reply(
      {json::object{{"text", "Working on it."}},
       FakeModelServer::call_part("list_pages", {{"category", "people"}})}));
  testing::ScriptedReply late = FakeModelServer::text_reply("Too late.");
  late.delay = std::chrono::seconds(30);
  server_.push(late);
  CancelToken stop;
  std::thread stopper([&] {
    (void)testing::eventually([&] { return server_.requests().size() == 2; });
    stop.cancel();
  });
  ChatContext cancellable = context();
  cancellable.cancel = &stop;
  ChatExchange chat(cancellable, "List my people");
  std::vector<json::object> events;
  chat.run([&events](const json::object& event) { events.push_back(event); });
  stopper.join();

  ASSERT_EQ(4u, events.size());
  EXPECT_EQ(json::object({{"chunk", "Working on it."}}), events[0]);
  EXPECT_EQ(0u, events[2].at("chunk").as_string().find("[error] chat LLM call failed: "));
  EXPECT_EQ(json::object({{"done", true}}), events[3]);
  EXPECT_EQ("Working on it.", stored_reply().at("content").as_string());
  EXPECT_NE(std::string::npos, read_text(config_.OBSERVATIONS_LOG).find("List my people"));
}

TEST_F(ChatExchangeTest, NoCandidateIsNoNarrationAndAMissingTemplateFailsBeforeTheStream) {
  server_.push(testing::ScriptedReply{
      200, "{\"promptFeedback\": {\"blockReason\": \"OTHER\"}}", {}, {}, false});
  const std::vector<json::object> events = exchange("Hello");
  ASSERT_EQ(1u, events.size());
  const json::object reply = stored_reply();
  EXPECT_EQ("(no narration)", reply.at("content").as_string());
  EXPECT_TRUE(reply.at("tool_calls").is_null());
  const std::string observation = read_text(config_.OBSERVATIONS_LOG);
  EXPECT_NE(std::string::npos,
            observation.find("\"text\": \"CONVERSATION with Agent (1 exchange, 09:30-09:30):\\n  "
                             "Ada: Hello\\n  Agent: (no narration)\""));

  fs::remove(config_.WIKI_DIR / "prompts/chat.md");
  EXPECT_THROW(ChatExchange(context(), "Are you there?"), prompts::NotFoundError);
  const json::array history = conversation_.load();
  ASSERT_EQ(3u, history.size());
  EXPECT_EQ("Are you there?", history.back().at("content").as_string());
}

}  // namespace
}  // namespace halvora
