// `halvora mcp` as a client runs it: a real process on pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stdio_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::StdioChild;
using testing::write_text;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
    "\n";

class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    write_text(tmp_ / "wiki/people/ada-park.md", "---\nself: true\n---\n# Ada Park\n");
  }

  std::unique_ptr<StdioChild> start() {
    return std::make_unique<StdioChild>(std::vector<std::string>{HALVORA_BINARY, "mcp"});
  }

  // The next reply, parsed; fails the test when none comes or it is not one
  // JSON-RPC message.
  static json::value reply(StdioChild& server) {
    const std::optional<std::string> line = server.read_line();
    if (!line) {
      ADD_FAILURE() << "no reply";
      return nullptr;
    }
    std::optional<json::value> message = parse_json(*line);
    if (!message || !message->is_object() || message->at("jsonrpc") != "2.0") {
      ADD_FAILURE() << "not a protocol message on standard output: " << line->substr(0, 200);
      return nullptr;
    }
    return *message;
  }

  std::string git(std::vector<std::string> args) {
    ProcessRequest request;
    request.argv = {"git", "-C", (tmp_ / "wiki").string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    const ProcessResult result = system_process_runner().run(request);
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out;
  }

  void fake_qmd(const std::string& body) {
    write_text(tmp_ / "bin/qmd", "#!/bin/sh\n" + body + "\n");
    ::chmod((tmp_ / "bin/qmd").c_str(), 0755);
  }

  testing::TempDir tmp_;
  testing::ScopedEnv home_{"HOME", tmp_.path().string()};
  testing::ScopedEnv state_{"HALVORA_HOME", (tmp_ / "state").string()};
  testing::ScopedEnv wiki_{"HALVORA_WIKI", (tmp_ / "wiki").string()};
  testing::ScopedEnv key_{"GEMINI_API_KEY", "test-key-0123456789"};
  testing::ScopedEnv path_{"PATH", testing::controlled_path(tmp_ / "bin", {"git", "sleep"})};
};

TEST_F(McpServerTest, FramesInAnyReadsAnswerInOrderAndOnlyProtocolReachesStandardOutput) {
  auto server = start();
  // One frame split over two writes, then two frames in one write.
  const std::string init = kInitialize;
  ASSERT_TRUE(server->write(init.substr(0, 30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(server->write(init.substr(30)));
  EXPECT_EQ(json::value(0), reply(*server).at("id"));
  ASSERT_TRUE(
      server->write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                    "not json\n"
                    "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"method\":\"resources/list\"}\n"));
  EXPECT_EQ(json::value(1), reply(*server).at("id"));
  EXPECT_EQ(json::value(-32700), reply(*server).at("error").at("code"));
  EXPECT_EQ(json::value("two"), reply(*server).at("id"));

  // A 10 MB frame arrives whole: its text comes back in the answer.
  const std::string big(10 << 20, 'x');
  ASSERT_TRUE(server->write(
      R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":")" + big + "\"}}\n"));
  const json::value echoed = reply(*server);
  EXPECT_EQ("(unknown resource: " + big + ")",
            echoed.at("result").at("contents").at(0).at("text").as_string());

  // End of input in the middle of a frame: the server ends normally.
  ASSERT_TRUE(server->write(R"({"jsonrpc":"2.0","id":4,"meth)"));
  server->close_stdin();
  EXPECT_EQ(std::nullopt, server->read_line(std::chrono::seconds(10)));
  EXPECT_EQ(0, server->wait(std::chrono::seconds(10)));
  const std::string err = server->error_text();
  EXPECT_NE(std::string::npos, err.find(" halvora.mcp.server INFO MCP server started")) << err;
  EXPECT_NE(std::string::npos, err.find("MCP input ended inside a message")) << err;
  EXPECT_NE(
      std::string::npos,
      testing::read_text(tmp_ / "state/halvora.log").find("MCP client closed the connection"));
}

TEST(ProtocolStdio, NothingButTheProtocolReachesStandardOutput) {
  StdioChild child({HALVORA_TEST_HELPER, "protocol-stdio"});
  ASSERT_TRUE(child.write("hello\n"));
  EXPECT_EQ("frame: hello", child.read_line());
  EXPECT_EQ(std::nullopt, child.read_line(std::chrono::seconds(10)));
  EXPECT_EQ(0, child.wait(std::chrono::seconds(10)));
  EXPECT_EQ("stray cout\nstray printf\nstray write\n", child.error_text());
}

TEST_F(McpServerTest, EndOfInputEndsTheServerWhileAToolCallStillRuns) {
  // qmd that would take far longer than any client waits.
  fake_qmd("echo $$ > " + (tmp_ / "qmd.pid").string() + "\nexec sleep 60");
  auto server = start();
  ASSERT_TRUE(server->write(kInitialize));
  (void)reply(*server);
  ASSERT_TRUE(server->write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_context","arguments":{"topic":"ada"}}})"
      "\n"));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp_ / "qmd.pid"); }));
  const auto closed = std::chrono::steady_clock::now();
  server->close_stdin();
  const std::optional<int> status = server->wait(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running 10 s after end of input";
  EXPECT_EQ(0, *status);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3))
      << "the qmd child kept it alive";
  // Nothing it started is left behind.
  const int qmd = std::stoi(testing::read_text(tmp_ / "qmd.pid"));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(qmd, 0) != 0; }, std::chrono::seconds(5)))
      << "qmd " << qmd << " still runs";
}

TEST_F(McpServerTest, TwoServersWritingAtOnceEachLandWithTheirOwnCommit) {
  {
    ProcessRequest init;
    init.argv = {"git", "init", "-q", "-b", "main", (tmp_ / "wiki").string()};
    ASSERT_TRUE(system_process_runner().run(init).ok());
    git({"-c", "user.name=t", "-c", "user.email=t@x", "add", "-A"});
    git({"-c", "user.name=t", "-c", "user.email=t@x", "commit", "-qm", "seed"});
  }
  constexpr int kWritesEach = 4;
  std::vector<std::unique_ptr<StdioChild>> servers;
  for (int s = 0; s < 2; ++s) {
    servers.push_back(start());
    ASSERT_TRUE(servers.back()->write(kInitialize));
  }
  for (auto& server : servers) (void)reply(*server);
  // Every write sent before any answer is read, so both servers work at once.
  for (int s = 0; s < 2; ++s) {
    std::string frames;
    for (int i = 0; i < kWritesEach; ++i) {
      const std::string slug = "page-" + std::to_string(s) + "-" + std::to_string(i);
      frames +=
          R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
          R"(,"method":"tools/call","params":{"name":"update_wiki","arguments":{"category":"projects","slug":")" +
          slug + R"(","content":"# )" + slug + std::string(20000, '.') +
          R"(\n","reason":"r"}}})"
          "\n";
    }
    ASSERT_TRUE(servers[static_cast<std::size_t>(s)]->write(frames));
  }
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < kWritesEach; ++i) {
      const json::value answer = reply(*servers[static_cast<std::size_t>(s)]);
      EXPECT_EQ("created projects/page-" + std::to_string(s) + "-" + std::to_string(i),
                answer.at("result").at("content").at(0).at("text").as_string());
    }
  }
  for (auto& server : servers) {
    server->close_stdin();
    EXPECT_EQ(0, server->wait(std::chrono::seconds(20)));
  }
  const std::string subjects = git({"log", "--format=%s"});
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < kWritesEach; ++i) {
      const std::string slug = "page-" + std::to_string(s) + "-" + std::to_string(i);
      EXPECT_NE(std::string::npos, subjects.find("mcp: created projects/" + slug + "\n"))
          << subjects;
      EXPECT_EQ("# " + slug + std::string(20000, '.') + "\n",
                testing::read_text(tmp_ / "wiki/projects" / (slug + ".md")));
      // Each commit holds its own page and none of the other server's.
      std::string pages;
      std::istringstream files(git({"log", "-1", "--format=", "--name-only",
                                    "--grep=^mcp: created projects/" + slug + "$"}));
      for (std::string file; std::getline(files, file);) {
        if (file.rfind("projects/", 0) == 0) pages += file + "\n";
      }
      EXPECT_EQ("projects/" + slug + ".md\n", pages);
    }
  }
  EXPECT_EQ("", git({"status", "--porcelain"}));
  EXPECT_FALSE(fs::exists(tmp_ / "wiki/.git/index.lock"));
}

}  // namespace
}  // namespace halvora
