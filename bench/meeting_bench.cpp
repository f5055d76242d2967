// The web server while a meeting's stop transcribes a full 300-second chunk
// (9.6 MB of WAV sent inline): the latency of other requests (status, the
// meeting's own status) must stay that of an idle server. The fake model
// service of the tests holds the audio call for 5 s, as a slow transcription
// would; the benchmark measures requests made meanwhile, then the idle
// server for comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "halvora/app/process_services.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/config.hpp"
#include "halvora/web/web_server.hpp"
#include "tests/support/audio.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/memory_keychain.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunkSamples = 300 * 16000;

struct Server {
  explicit Server(std::chrono::milliseconds audio_delay) {
    model.respond_with([audio_delay](const testing::RecordedRequest& request) {
      testing::ScriptedReply reply = testing::FakeModelServer::text_reply("Speaker 1: hello");
      if (request.body.find("\"inlineData\"") != std::string::npos) reply.delay = audio_delay;
      return std::optional<testing::ScriptedReply>(reply);
    });
    services = std::make_unique<ProcessServices>(config, Seams{.keychain = &keychain});
    web = std::make_unique<WebServer>(*services, WebOptions{.port = 0});
    thread = std::thread([this] { web->run(); });
  }
  ~Server() {
    web->stop();
    thread.join();
  }

  testing::TempDir tmp;
  testing::ScopedEnv key{"GEMINI_API_KEY", "AIza-bench"};
  testing::FakeModelServer model;
  testing::EmptyKeychain keychain;
  testing::ScopedEnv home{"HALVORA_HOME", (tmp / "state").string()};
  testing::ScopedEnv wiki{"HALVORA_WIKI", (tmp / "wiki").string()};
  testing::ScopedEnv base{"HALVORA_GEMINI_BASE_URL", model.base_url()};
  Config config = load_config();
  std::unique_ptr<ProcessServices> services;
  std::unique_ptr<WebServer> web;
  std::thread thread;
};

void request_status(benchmark::State& state, Server& server) {
  for (auto _ : state) {
    const testing::HttpAnswer answer = testing::http_get(server.web->port(), "/api/meeting/status");
    if (answer.status != 200) state.SkipWithError("status request failed");
  }
}

void BM_StatusWhileAChunkTranscribes(benchmark::State& state) {
  Server server(std::chrono::seconds(5));
  const testing::HttpAnswer started =
      testing::http_request(server.web->port(), "POST", "/api/meeting/start",
                            {{"Content-Type", "application/json"}}, "{}");
  const fs::path session = text_field(parse_json(started.body)->as_object(), "session_dir");
  testing::write_text(session / "chunk-000.wav", testing::make_wav(kChunkSamples));
  testing::write_text(session / "chunk-000.done", "");
  std::thread stopper([&server] {
    (void)testing::http_request(server.web->port(), "POST", "/api/meeting/stop", {}, "");
  });
  while (server.model.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  request_status(state, server);
  state.counters["chunk_bytes"] = static_cast<double>(fs::file_size(session / "chunk-000.wav"));
  server.web->stop();  // the held stop ends with the server
  stopper.join();
}
BENCHMARK(BM_StatusWhileAChunkTranscribes)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_StatusOfAnIdleServer(benchmark::State& state) {
  Server server(std::chrono::milliseconds(0));
  request_status(state, server);
}
BENCHMARK(BM_StatusOfAnIdleServer)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
