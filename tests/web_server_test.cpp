// The web server as the menu-bar app meets it: the real `halvora web` on a
// free loopback port, driven over HTTP. Server internals that a process
// cannot show in a short test (time-outs, worker threads, the rules for
// object bodies) run on an in-process WebServer with short limits.
#include "halvora/web/web_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvora/app/process_services.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/config.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sqlite_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::Headers;
using testing::http_get;
using testing::http_request;
using testing::read_text;
using testing::write_text;

using testing::eventually;

std::string local_iso(std::chrono::seconds ago) {
  return format_iso(
      to_local(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago)));
}

class WebProcessTest : public ::testing::Test {
 protected:
  // Starts `halvora web` and waits until it answers.
  std::unique_ptr<ChildProcess> start_web(unsigned short port) {
    std::string error;
    auto web = ChildProcess::start({HALVORA_BINARY, "web", "--port", std::to_string(port)},
                                   tmp_ / ("web-" + std::to_string(port) + ".out"), &error);
    EXPECT_TRUE(web) << error;
    if (!web) return web;
    const bool up = eventually([&] {
      return read_text(tmp_ / ("web-" + std::to_string(port) + ".out"))
                     .find("Halvora: http://localhost:" + std::to_string(port) + "\n") !=
                 std::string::npos &&
             http_get(port, "/api/status", auth_).status != 0;
    });
    EXPECT_TRUE(up) << read_text(tmp_ / ("web-" + std::to_string(port) + ".out"));
    return web;
  }

  void SetUp() override {
    fs::create_directories(state());
    port_ = testing::free_port();
    web_ = start_web(port_);
    ASSERT_TRUE(web_);
  }

  void TearDown() override {
    if (web_) web_->kill();
  }

  fs::path state() const { return tmp_ / "state"; }
  testing::HttpAnswer get(const std::string& target, const Headers& headers = {}) {
    Headers all = auth_;
    all.insert(all.end(), headers.begin(), headers.end());
    return http_get(port_, target, all);
  }

  testing::TempDir tmp_;
  testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testing::ScopedEnv state_{"HALVORA_HOME", (tmp_ / "state").string()};
  testing::ScopedEnv wiki_{"HALVORA_WIKI", (tmp_ / "wiki").string()};
  testing::ScopedEnv base_url_{"HALVORA_GEMINI_BASE_URL", "http://127.0.0.1:9"};
  Headers auth_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> web_;
};

TEST_F(WebProcessTest, StatusReportsTheNewestRecordsAndTheMonitorsScreenPermission) {
  const fs::path signals = state() / "observations.jsonl";
  const fs::path integrations = state() / "integrations.jsonl";
  const fs::path screen = state() / "screen_recording.json";
  const std::string recent = local_iso(std::chrono::seconds(60));
  const std::string old = local_iso(std::chrono::seconds(600));
  const auto record = [](const std::string& ts) {
    return "{\"source\": \"imessage\", \"sender\": \"Ana\", \"text\": \"hi\", \"timestamp\": \"" +
           ts + "\", \"id_key\": \"k\"}\n";
  };
  const struct {
    const char* name;
    std::optional<std::string> signals, integrations, screen;
    json::value last_signal, last_analysis;
    bool running, screen_ok;
  } cases[] = {
      {"no files", {}, {}, {}, nullptr, nullptr, false, false},
      {"empty log", "", "", "{}", nullptr, nullptr, false, false},
      {"local time a minute ago", record(recent),
       "{\"timestamp\": \"2026-04-05T09:30:00+00:00\", \"matches\": []}\n",
       "{\"state\": \"granted\", \"updated\": \"2026-04-05T09:30:00+00:00\"}", json::value(recent),
       "2026-04-05T09:30:00+00:00", true, true},
      {"a cut last line",
       record(old) + "{\"source\": \"imessage\", \"timest",
       {},
       "{\"state\": \"denied\", \"updated\": \"x\"}",
       json::value(old),
       nullptr,
       false,
       false},
      {"an unreadable timestamp",
       record("yesterday"),
       {},
       "not json",
       "yesterday",
       nullptr,
       false,
       false},
      {"a record without one", "{\"source\": \"x\"}\n", {}, {}, nullptr, nullptr, false, false},
      // Only the last 4,096 bytes are read: a record further back is not found.
      {"a newest line longer than the tail",
       record(recent) + std::string(5000, 'x') + "\n",
       {},
       {},
       nullptr,
       nullptr,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, content] :
         {std::pair{signals, c.signals}, std::pair{integrations, c.integrations},
          std::pair{screen, c.screen}}) {
      fs::remove(path);
      if (content) write_text(path, *content);
    }
    testing::HttpAnswer answer = get("/api/status");
    ASSERT_EQ(200, answer.status) << answer.body;
    EXPECT_EQ("application/json", answer.headers["content-type"]);
    const json::value expected = json::object{{"monitor_running", c.running},
                                              {"last_signal_time", c.last_signal},
                                              {"last_analysis_time", c.last_analysis},
                                              {"screen_recording", c.screen_ok}};
    EXPECT_EQ(dump_json(expected), answer.body);
  }
  // Every request is logged at info level, and no answer grants cross-origin access.
  EXPECT_NE(std::string::npos,
            read_text(state() / "halvora.log").find("halvora.web.server INFO GET /api/status 200"));
  testing::HttpAnswer answer =
      get("/api/status", {{"Origin", "http://localhost:" + std::to_string(port_)}});
  EXPECT_EQ(200, answer.status);
  for (const auto& [name, value] : answer.headers)
    EXPECT_FALSE(name.starts_with("access-control-")) << name;
}

TEST_F(WebProcessTest, HostAndOriginMustBeThisServersOwn) {
  const std::string port = std::to_string(port_);
  const struct {
    Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "localhost"}}, 200},
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "localhost.evil.example:" + port}}, 403},
      {{{"Host", "localhost:1"}}, 403},
      {{{"Host", "localhost:" + port + "0"}}, 403},
      {{{"Host", ""}}, 403},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://[::1]:" + port}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://localhost"}}, 403},
      {{{"Origin", "https://localhost:" + port}}, 403},
      {{{"Origin", "http://localhost:" + port + ".evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers[0].first + ": " + c.headers[0].second);
    EXPECT_EQ(c.status, get("/api/status", c.headers).status);
  }
  // HTTP/1.0 without any Host header.
  const auto [raw, closed] =
      testing::send_raw(port_, "GET /api/status HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 403")) << raw;
  EXPECT_EQ(200, get("/api/status").status);
}

TEST_F(WebProcessTest, BadRequestsGetClearErrorsAndTheServerKeepsServing) {
  const std::string ten_megabytes(10u << 20, '{');
  const struct {
    const char* method;
    const char* target;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      // No API key and no chat template: the chat fails before its stream.
      {"POST", "/api/chat", {{"Content-Type", "application/json"}}, "{\"message\": \"hi\"}", 500},
      {"POST", "/api/chat", {{"Content-Type", "application/json"}}, "{\"message\": 7}", 422},
      // Routes of later builds are absent, not stubs.
      {"POST", "/api/mic/start", {}, "", 404},
      {"GET", "/api/meeting/status", {}, "", 404},
      {"GET", "/api/setup/status", {}, "", 404},
      {"GET", "/nowhere", {}, "", 404},
      {"POST", "/api/chat", {{"Content-Type", "application/json"}}, ten_megabytes, 413},
      {"POST", "/api/chat", {{"Content-Type", "text/plain"}}, "[1, 2]", 415},
      {"GET", "/api/chat?limit=ten", {}, "", 422},
      {"GET", "/api/chat?limit=", {}, "", 422},
      {"GET", "/api/chat?limit=3.5", {}, "", 422},
      {"GET", "/api/chat?limit=-1", {}, "", 422},
      {"GET", "/api/chat?limit=99999999999999999999999", {}, "", 422},
      {"GET", "/api/contacts/search?q=a&limit=%00", {}, "", 422},
      {"GET", "/api/status", {{"X-Filler", std::string(20000, 'x')}}, "", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " (" + std::to_string(c.body.size()) +
                 " bytes)");
    testing::HttpAnswer answer = http_request(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_TRUE(answer.json().is_object() && answer.json().as_object().contains("detail"))
        << answer.body;
    EXPECT_EQ(200, get("/api/status").status);
  }
  // A declared length over the limit is refused before any of it is sent.
  const auto [raw, closed] = testing::send_raw(
      port_,
      "POST /api/chat HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 10485760\r\n\r\n",
      std::chrono::seconds(30));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw;
}

TEST_F(WebProcessTest, ChatHistoryAnswersTheLastMessagesAsStored) {
  json::array stored;
  for (int i = 1; i <= 10; ++i) {
    stored.push_back(json::object{{"role", i % 2 ? "user" : "agent"},
                                  {"content", "m" + std::to_string(i) + " \xc3\xa9"},
                                  {"timestamp", "2026-04-05T09:30:00+00:00"}});
  }
  write_text(state() / "conversation.json", dump_json_indented(stored));
  const auto contents = [](const testing::HttpAnswer& answer) {
    std::vector<std::string> out;
    const json::value parsed = answer.json();
    for (const json::value& m : parsed.as_array()) {
      out.emplace_back(m.at("content").as_string());
    }
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"m8 \xc3\xa9", "m9 \xc3\xa9", "m10 \xc3\xa9"}),
            contents(get("/api/chat?limit=3")));
  EXPECT_EQ(10u, contents(get("/api/chat")).size());
  EXPECT_EQ(10u, contents(get("/api/chat?limit=0")).size());
  EXPECT_EQ(10u, contents(get("/api/chat?limit=50")).size());
  EXPECT_EQ(dump_json(json::array(stored.end() - 1, stored.end())), get("/api/chat?limit=1").body);

  for (const char* corrupt : {"[{\"role\": \"user\"", "{\"role\": \"user\"}", "", "\xff\xfe"}) {
    write_text(state() / "conversation.json", corrupt);
    testing::HttpAnswer answer = get("/api/chat");
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("[]", answer.body) << corrupt;
  }
}

TEST_F(WebProcessTest, ContactSearchFindsNamesFromTheAddressBook) {
  // The contact index is built on first use, so the database may come now.
  const fs::path db = tmp_ / "home" / "Library" / "Application Support" / "AddressBook" /
                      "Sources" / "acct" / "AddressBook-v22.abcddb";
  fs::create_directories(db.parent_path());
  testing::exec_sql(
      testing::open_writable_db(db).get(),
      "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME TEXT, ZLASTNAME TEXT);"
      "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZFULLNUMBER TEXT);"
      "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', 'Park'), (2, 'ben', 'o''neil'), (3, 'Cy', NULL);"
      "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '+1 555 123 4567'), (2, 1, '555 000 1111'),"
      " (3, 1, '555 999 0000'), (4, 2, '030 123456');");
  const auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    const json::value parsed = get("/api/contacts/search" + query).json();
    for (const json::value& c : parsed.as_array()) {
      out.emplace_back(c.at("name").as_string());
    }
    return out;
  };
  EXPECT_EQ(dump_json(json::array{json::object{{"name", "Ada Park"},
                                               {"phones", json::array{"5550001111", "5551234567"}},
                                               {"emails", json::array()},
                                               {"goals", json::array()}}}),
            get("/api/contacts/search?q=ADA").body);
  const struct {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"?q=", {}},
      {"?q=%20%20", {"Ada Park", "Ben O'Neil", "Cy"}},
      {"?q=+&limit=2", {"Ada Park", "Ben O'Neil"}},
      {"?q=+&limit=0", {"Ada Park"}},
      {"?q=+&limit=-5", {"Ada Park"}},
      {"?q=%20NEI%20", {"Ben O'Neil"}},
      {"?q=zed", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.names, names(c.query)) << c.query;
}

class WebTokenTest : public WebProcessTest {
 protected:
  void SetUp() override {
    fs::create_directories(state());
    write_text(state() / "config.yaml", "web_token: \"" + std::string(kToken) + "\"\n");
    auth_ = {{"Authorization", "Bearer " + std::string(kToken)}};
    WebProcessTest::SetUp();
  }
  static constexpr const char* kToken = "s3cret-token-for-the-loopback";
};

TEST_F(WebTokenTest, EveryRequestMustCarryTheToken) {
  const struct {
    Headers headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", kToken}}, 401},
      {{{"Authorization", "Bearer "}}, 401},
      {{{"Authorization", "Bearer s3cret-token-for-the-loopbac"}}, 401},
      {{{"Authorization", "Bearer " + std::string(kToken) + "x"}}, 401},
      {{{"Authorization", "bearer " + std::string(kToken)}}, 401},
      {{{"Authorization", "Bearer " + std::string(kToken)}}, 200},
  };
  for (const auto& c : cases) {
    testing::HttpAnswer answer = http_get(port_, "/api/status", c.headers);
    EXPECT_EQ(c.status, answer.status) << (c.headers.empty() ? "none" : c.headers[0].second);
    if (c.status == 401) {
      EXPECT_EQ("Bearer", answer.headers["www-authenticate"]);
    }
  }
  // A wrong Host is refused before the token is looked at.
  EXPECT_EQ(403, get("/api/status", {{"Host", "evil.example"}}).status);
  EXPECT_EQ(std::string::npos, read_text(state() / "halvora.log").find(kToken));
}

TEST_F(WebProcessTest, ANewInstanceReplacesTheRunningOneEvenWithoutItsPidFile) {
  fs::remove(state() / "web.pid");
  const unsigned short second_port = testing::free_port();
  auto second = start_web(second_port);
  ASSERT_TRUE(second);
  EXPECT_TRUE(web_->wait_for(std::chrono::seconds(30)).has_value()) << "two servers running";
  EXPECT_EQ(200, http_get(second_port, "/api/status").status);
  EXPECT_EQ(std::to_string(second->pid()), read_text(state() / "web.pid"));
  second->kill();
}

TEST_F(WebProcessTest, OfSeveralStartedAtOnceExactlyOneServes) {
  web_->kill();
  web_.reset();
  std::vector<std::pair<unsigned short, std::unique_ptr<ChildProcess>>> servers;
  for (int i = 0; i < 3; ++i) {
    const unsigned short port = testing::free_port();
    std::string error;
    servers.emplace_back(
        port, ChildProcess::start({HALVORA_BINARY, "web", "--port", std::to_string(port)},
                                  tmp_ / "race.out", &error));
    ASSERT_TRUE(servers.back().second) << error;
  }
  const auto running = [&] {
    std::vector<std::pair<unsigned short, ChildProcess*>> alive;
    for (auto& [port, server] : servers) {
      if (!server->wait_for(std::chrono::milliseconds(0))) alive.emplace_back(port, server.get());
    }
    return alive;
  };
  EXPECT_TRUE(eventually([&] {
    const auto alive = running();
    return alive.size() == 1 && fs::exists(state() / "web.pid") &&
           read_text(state() / "web.pid") == std::to_string(alive[0].second->pid());
  })) << running().size()
      << " servers running\n"
      << read_text(tmp_ / "race.out");
  const auto alive = running();
  ASSERT_EQ(1u, alive.size());
  EXPECT_TRUE(eventually([&] { return http_get(alive[0].first, "/api/status").status == 200; }));
  alive[0].second->kill();
}

// In-process: limits that a test can make short, and routes it can add.
class WebServerTest : public ::testing::Test {
 protected:
  WebServerTest() { fs::create_directories(config_.HALVORA_HOME); }

  ~WebServerTest() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(WebOptions options) {
    options.port = 0;
    server_ = std::make_unique<WebServer>(services_, options);
  }
  void run() {
    thread_ = std::thread([this] { server_->run(); });
  }

  static Config config_for(const fs::path& root) {
    Config config;
    config.HALVORA_HOME = root / "state";
    config.WIKI_DIR = root / "wiki";
    config.user_home = root / "home";
    config.OBSERVATIONS_LOG = config.HALVORA_HOME / "observations.jsonl";
    config.INTEGRATIONS_LOG = config.HALVORA_HOME / "integrations.jsonl";
    config.CONVERSATION_PATH = config.HALVORA_HOME / "conversation.json";
    return config;
  }

  testing::TempDir tmp_;
  Config config_ = config_for(tmp_.path());
  ProcessServices services_{config_};
  std::unique_ptr<WebServer> server_;
  std::thread thread_;
};

TEST_F(WebServerTest, ObjectBodiesAreCheckedBeforeTheHandlerAndFailuresStayInTheirRequest) {
  start(WebOptions{});
  server_->routes().add("POST", "/echo", Body::kJsonObject,
                        [](const HttpRequest&, const json::object& body) -> json::value {
                          if (body.contains("fail")) throw std::runtime_error("boom");
                          if (body.contains("invalid")) throw InvalidRequest("no such thing");
                          return body;
                        });
  run();
  const unsigned short port = server_->port();
  const Headers json_type = {{"Content-Type", "application/json; charset=utf-8"}};
  const struct {
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {json_type, "{\"a\": 1}", 200},
      {json_type, "[1, 2]", 422},
      {json_type, "\"text\"", 422},
      {json_type, "not json", 422},
      {json_type, "", 422},
      {json_type, "{\"a\": 1} {}", 422},
      {{{"Content-Type", "text/plain"}}, "{\"a\": 1}", 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", 415},
      {{}, "{\"a\": 1}", 415},
      {json_type, "{\"fail\": true}", 500},
      {json_type, "{\"invalid\": true}", 422},
      {json_type, "{\"big\": \"" + std::string(1u << 20, 'x') + "\"}", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    testing::HttpAnswer answer = http_request(port, "POST", "/echo", c.headers, c.body);
    EXPECT_EQ(c.status, answer.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(c.body, answer.body);
    }
  }
  EXPECT_EQ(200, http_get(port, "/api/status").status);
}

TEST_F(WebServerTest, SlowAndSilentClientsAreCutOff) {
  start(WebOptions{.timeout = std::chrono::milliseconds(200)});
  run();
  for (const char* partial :
       {"", "GET /api/status HTTP/1.1\r\nHost: local",
        "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{"}) {
    const auto [got, closed] =
        testing::send_raw(server_->port(), partial, std::chrono::seconds(30));
    EXPECT_TRUE(closed) << partial;
    EXPECT_EQ("", got) << partial;
  }
}

TEST_F(WebServerTest, ASlowHandlerDoesNotHoldBackOtherRequests) {
  start(WebOptions{});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> was_released{false};
  server_->routes().add(
      "GET", "/slow", Body::kNone, [&](const HttpRequest&, const json::object&) -> json::value {
        entered.set_value();
        was_released = released.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        return "done";
      });
  run();
  auto slow = std::async(std::launch::async, [&] { return http_get(server_->port(), "/slow"); });
  entered.get_future().wait();
  // The status request is answered while /slow still waits.
  EXPECT_EQ(200, http_get(server_->port(), "/api/status").status);
  release.set_value();
  EXPECT_EQ(200, slow.get().status);
  EXPECT_TRUE(was_released);
}

// Streams wait for each other here: each producer goes on only once all of
// them have started, which they can only do side by side.
TEST_F(WebServerTest, ManyStreamsRunSideBySide) {
  constexpr int kStreams = 10;
  start(WebOptions{.workers = 2});
  std::mutex mutex;
  std::condition_variable all_in;
  int started = 0;
  server_->routes().add_stream(
      "POST", "/together", Body::kJsonObject, "text/event-stream",
      [&](const HttpRequest&, const json::object&) -> StreamProducer {
        return [&](const StreamWriter& write) {
          std::unique_lock lock(mutex);
          ++started;
          all_in.notify_all();
          const bool met = all_in.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return started == kStreams; });
          write(met ? "met" : "alone");
        };
      });
  run();
  std::vector<std::future<testing::HttpAnswer>> answers;
  for (int i = 0; i < kStreams; ++i) {
    answers.push_back(std::async(std::launch::async, [this] {
      return http_request(server_->port(), "POST", "/together",
                          {{"Content-Type", "application/json"}}, "{}");
    }));
  }
  for (auto& answer : answers) EXPECT_EQ("met", answer.get().body);
}

// The stream ends while its first piece is still being written to a client
// that is slow to read: the end must not be missed, or the answer would
// never close.
TEST_F(WebServerTest, AStreamThatEndsDuringAWriteStillCloses) {
  start(WebOptions{});
  const std::string big(32u << 20, 'x');
  server_->routes().add_stream(
      "POST", "/big", Body::kJsonObject, "text/event-stream",
      [&](const HttpRequest&, const json::object&) -> StreamProducer {
        return [&](const StreamWriter& write) {
          write(big);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
      });
  run();
  const std::string request =
      "POST /big HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const auto [got, closed] = testing::send_raw(server_->port(), request, std::chrono::seconds(20),
                                               {}, std::chrono::milliseconds(500));
  EXPECT_TRUE(closed);
  EXPECT_EQ(big.size(), got.size() - got.find("\r\n\r\n") - 4);
}

// A stop waits for the streams in flight; one still running when the grace
// is over is told to end early, and its last words still reach the client.
TEST_F(WebServerTest, AStopLetsTheStreamsInFlightFinish) {
  start(WebOptions{.stop_grace = std::chrono::milliseconds(100)});
  std::promise<void> streaming;
  server_->routes().add_stream(
      "POST", "/long", Body::kJsonObject, "text/event-stream",
      [&](const HttpRequest&, const json::object&) -> StreamProducer {
        return [&](const StreamWriter& write) {
          write("started;");
          streaming.set_value();
          const bool told = testing::eventually([&] { return server_->cancelled().cancelled(); },
                                                std::chrono::seconds(30));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its own last steps
          write(told ? "ended early" : "never told");
        };
      });
  run();
  auto answer = std::async(std::launch::async, [this] {
    return http_request(server_->port(), "POST", "/long", {{"Content-Type", "application/json"}},
                        "{}");
  });
  streaming.get_future().wait();
  server_->stop();
  thread_.join();
  EXPECT_EQ("started;ended early", answer.get().body);
  EXPECT_EQ(0, http_get(server_->port(), "/api/status").status) << "no longer listening";
}

}  // namespace
}  // namespace halvora
