#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/mcp/frame_reader.hpp"
#include "halvora/mcp/protocol.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora::mcp {
namespace {

namespace json = boost::json;

TEST(McpFrameReader, FramesSplitAcrossReadsAndSeveralInOneRead) {
  FrameReader reader(64);
  EXPECT_TRUE(reader.feed("{\"a\":").empty());
  EXPECT_EQ(5u, reader.pending_bytes());
  std::vector<Frame> frames = reader.feed("1}\n{\"b\":2}\r\n\n  \n{\"c\"");
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ("{\"a\":1}", frames[0].text);
  EXPECT_EQ("{\"b\":2}", frames[1].text);  // CR of a CRLF dropped, blank lines are no frames
  EXPECT_EQ(4u, reader.pending_bytes());
  frames = reader.feed(":3}\n");
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ("{\"c\":3}", frames[0].text);
  EXPECT_EQ(0u, reader.pending_bytes());
}

TEST(McpFrameReader, OverlongLineIsReportedNotHeldAndTheNextOneIsRead) {
  FrameReader reader(8);
  EXPECT_TRUE(reader.feed("0123456789").empty());
  EXPECT_TRUE(reader.feed("0123456789").empty());
  const std::vector<Frame> frames = reader.feed("x\n{}\n");
  ASSERT_EQ(2u, frames.size());
  EXPECT_TRUE(frames[0].oversized);
  EXPECT_TRUE(frames[0].text.empty());
  EXPECT_FALSE(frames[1].oversized);
  EXPECT_EQ("{}", frames[1].text);
}

class McpSessionTest : public ::testing::Test {
 protected:
  // The reply to one line, parsed; null when there is none.
  json::value send(std::string_view line) {
    const std::optional<std::string> reply = session_.handle(Frame{std::string(line), false});
    if (!reply) return nullptr;
    EXPECT_EQ(std::string::npos, reply->find('\n')) << *reply;
    return parse_json(*reply).value();
  }

  json::value initialize(std::string_view version = "2025-11-25") {
    return send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                std::string(version) +
                R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  }

  static json::value error_code(const json::value& reply) {
    if (!reply.is_object() || !reply.as_object().contains("error")) return nullptr;
    return reply.at("error").at("code");
  }

  testing::TempDir tmp_;
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
  SystemProcessRunner runner_;
  Config config_ = testing::wiki_settings(tmp_ / "wiki", tmp_.path());
  Env env_{config_, clock_, runner_};
  McpSession session_{env_};
};

TEST_F(McpSessionTest, HandshakeNamesTheServerAndNegotiatesTheVersion) {
  const json::value reply = initialize("2025-06-18");
  const json::object& result = reply.at("result").as_object();
  EXPECT_EQ(json::value(0), reply.at("id"));
  EXPECT_EQ("2025-06-18", result.at("protocolVersion"));
  EXPECT_EQ(json::parse(R"({"name":"halvora","version":"0.2.0"})"), result.at("serverInfo"));
  EXPECT_EQ(json::parse(R"({"tools":{},"resources":{}})"), result.at("capabilities"));
  EXPECT_EQ(server_instructions(), result.at("instructions").as_string());
  // Four paragraphs, one blank line between each.
  const std::string_view text = server_instructions();
  EXPECT_EQ(6, std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(std::string_view::npos, text.find("\n\n\n"));
  EXPECT_TRUE(text.ends_with(
      ".\n\nWhen the user asks \"what have I been doing\" or wants real-time context, use "
      "recent_activity to see their observation stream."));
  // Only one handshake per connection.
  EXPECT_EQ(json::value(-32600), error_code(initialize()));

  for (const char* version : {"2024-11-05", "2025-03-26", "2025-11-25"}) {
    McpSession fresh(env_);
    const std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
        std::string(version) + R"("}})";
    EXPECT_EQ(version, parse_json(*fresh.handle(Frame{line, false}))
                           ->at("result")
                           .at("protocolVersion")
                           .as_string());
  }
  // A version this server does not know: it answers with its newest.
  McpSession newer(env_);
  EXPECT_EQ(
      "2025-11-25",
      parse_json(
          *newer.handle(Frame{
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
              false}))
          ->at("result")
          .at("protocolVersion")
          .as_string());
}

TEST_F(McpSessionTest, EveryMalformedMessageGetsItsErrorAndNotificationsNoAnswer) {
  EXPECT_EQ(json::value(-32600),
            error_code(send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")))
      << "before initialize";
  EXPECT_EQ(json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
            send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"))
      << "ping is allowed before initialize";
  initialize();
  struct Case {
    const char* line;
    json::value code;  // null: no reply at all
    json::value id;
  } cases[] = {
      {"{not json", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list")", -32700, nullptr},
      {"42", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":3})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", -32600, 4},
      {R"({"id":5,"method":"ping"})", -32600, 5},
      {R"({"jsonrpc":"1.0","id":6,"method":"ping"})", -32600, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"prompts/list"})", -32601, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"no/such"})", -32601, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":3}})", -32602, 9},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"get_context","arguments":[1]}})",
       -32602, 10},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":"get_context"})", -32602, 11},
      {R"({"jsonrpc":"2.0","id":12,"method":"resources/read","params":{"uri":{"x":1}}})", -32602,
       12},
      {R"({"jsonrpc":"2.0","id":13,"method":"resources/read"})", -32602, 13},
      // Ids: strings and integers are echoed exactly, anything else refused.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", -32600, nullptr},
      // No answer: notifications, known or not, and responses.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", nullptr,
       nullptr},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"update_wiki"}})", nullptr,
       nullptr},
      {R"({"jsonrpc":"2.0","id":99,"result":{}})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const json::value reply = send(c.line);
    if (c.code.is_null()) {
      EXPECT_TRUE(reply.is_null()) << c.line << " -> " << reply;
      continue;
    }
    EXPECT_EQ(c.code, error_code(reply)) << c.line << " -> " << reply;
    EXPECT_EQ(c.id, reply.at("id")) << c.line;
    EXPECT_EQ("2.0", reply.at("jsonrpc")) << c.line;
  }
  for (const char* id :
       {R"("abc")", R"("")", "0", "-7", "9007199254740993", "18446744073709551615"}) {
    const json::value reply =
        send(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})");
    EXPECT_EQ(json::parse(id), reply.at("id")) << id;
    EXPECT_EQ(std::string(R"({"jsonrpc": "2.0", "id": )") + id + R"(, "result": {}})",
              dump_json(reply))
        << "echoed exactly";
  }
}

TEST_F(McpSessionTest, BatchesOnlyUnderTheRevisionThatHasThem) {
  initialize("2025-06-18");
  const json::value refused = send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(json::value(-32600), error_code(refused));

  McpSession batching(env_);
  (void)batching.handle(Frame{
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
      false});
  const auto batch = [&](std::string_view line) -> json::value {
    const std::optional<std::string> reply = batching.handle(Frame{std::string(line), false});
    return reply ? parse_json(*reply).value() : json::value(nullptr);
  };
  const json::value replies = batch(
      R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"nope"},7])");
  ASSERT_TRUE(replies.is_array()) << replies;
  ASSERT_EQ(3u, replies.as_array().size());
  EXPECT_EQ(json::parse(R"({"jsonrpc":"2.0","id":"a","result":{}})"), replies.at(0));
  EXPECT_EQ(json::value(-32601), error_code(replies.at(1)));
  EXPECT_EQ(json::value(-32600), error_code(replies.at(2)));
  EXPECT_EQ(json::value(-32600), error_code(batch("[]")));
  EXPECT_TRUE(batch(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])").is_null());
}

TEST_F(McpSessionTest, ToolsAndResourcesAnswerInTheirShapes) {
  initialize();
  const json::value tools = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  std::vector<std::string> names;
  for (const json::value& tool : tools.at("result").at("tools").as_array()) {
    names.emplace_back(tool.at("name").as_string());
    EXPECT_EQ("object", tool.at("inputSchema").at("type")) << tool;
  }
  EXPECT_EQ((std::vector<std::string>{"get_context", "update_wiki", "recent_activity"}), names);
  const json::array& declared = tools.at("result").at("tools").as_array();
  const json::object& update = declared.at(1).at("inputSchema").as_object();
  EXPECT_EQ(json::parse(R"(["write", "delete"])"), update.at("properties").at("action").at("enum"));
  EXPECT_EQ(json::parse(R"(["people", "projects"])"),
            update.at("properties").at("category").at("enum"));
  EXPECT_EQ(json::parse(R"(["action", "category", "slug", "reason"])"), update.at("required"));
  const json::object& recent = declared.at(2).at("inputSchema").as_object();
  const json::value minutes = json::parse(
      R"j({"type": "integer", "default": 30,
          "description": "How many minutes of history (default 30, max 1440)"})j");
  EXPECT_EQ(minutes, recent.at("properties").at("minutes"));
  EXPECT_FALSE(recent.contains("required")) << "nothing is required";

  EXPECT_EQ(json::parse(
                R"j({"content":[{"type":"text","text":"(unknown tool: nope)"}],"isError":true})j"),
            send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})")
                .at("result"));
  EXPECT_EQ(
      json::parse(
          R"j({"contents":[{"uri":"halvora://index","mimeType":"text/markdown","text":"(no index)"}]})j"),
      send(
          R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"halvora://index"}})")
          .at("result"));
  const json::value listed =
      send(R"({"jsonrpc":"2.0","id":4,"method":"resources/list","params":{"cursor":"x"}})");
  EXPECT_EQ(2u, listed.at("result").at("resources").as_array().size());
  EXPECT_FALSE(listed.at("result").as_object().contains("nextCursor"));
}

TEST_F(McpSessionTest, OversizedFrameIsAnInvalidRequest) {
  const std::optional<std::string> reply = session_.handle(Frame{{}, true});
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::value(-32600), error_code(parse_json(*reply).value()));
}

}  // namespace
}  // namespace halvora::mcp
