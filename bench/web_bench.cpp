// What `halvora web` costs as the menu-bar app uses it, measured on the
// optimised program over real HTTP (bench/web.sh builds and runs it):
//
//   status  /api/status from 8 clients for 10 s, requests per second and
//           p99 latency, with an empty observation log (the baseline) and
//           with one of a million records: the answer reads the log's last
//           4 KB, so the two should match.
//   chat    POST /api/chat against a stand-in model service that answers
//           every call after 1 s: one chat alone (the baseline), then 20 at
//           once; all must complete and store their 40 messages, in about
//           the time of one.
//   idle    the server left alone: CPU time (its own and its children's)
//           and resident memory over a window (60 s unless given).
//
// Each part runs in temporary home, state and wiki folders, removed after.
// The model endpoint is a local stand-in, so nothing leaves the machine.
// Reads /proc for CPU and memory: the idle part needs Linux.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "halvora/base/json.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using halvora::testing::FakeModelServer;
using halvora::testing::http_get;
using halvora::testing::http_request;

// One `halvora web` in temporary folders of its own, asked to stop (SIGINT)
// at the end.
class WebProcess {
 public:
  explicit WebProcess(std::string model_url) : model_url_(std::move(model_url)) {
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(state());
    if (!halvora::prompts::install_defaults(wiki()).ok()) throw std::runtime_error("no templates");
    halvora::testing::write_text(
        wiki() / "people/ada-park.md",
        "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n\nEngineer.\n");
  }

  fs::path state() const { return tmp_.path() / "state"; }
  fs::path wiki() const { return tmp_.path() / "wiki"; }

  // Starts the server and waits until it answers.
  void start() {
    port_ = halvora::testing::free_port();
    std::string error;
    child_ = halvora::ChildProcess::start(
        {HALVORA_BINARY, "web", "--port", std::to_string(port_)}, {}, &error,
        {{"HOME", (tmp_.path() / "home").string()},
         {"HALVORA_HOME", state().string()},
         {"HALVORA_WIKI", wiki().string()},
         {"GEMINI_API_KEY", "AIza-web-benchmark"},
         {"HALVORA_GEMINI_BASE_URL", model_url_}});
    if (!child_) throw std::runtime_error("cannot start halvora web: " + error);
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (http_get(port_, "/api/status").status != 200) {
      if (Clock::now() > give_up) throw std::runtime_error("halvora web did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~WebProcess() {
    if (!child_) return;
    child_->interrupt();
    if (!child_->wait_for(std::chrono::seconds(30))) child_->kill();
  }

  unsigned short port() const { return port_; }
  int pid() const { return child_->pid(); }

 private:
  halvora::testing::TempDir tmp_;
  std::string model_url_;
  std::unique_ptr<halvora::ChildProcess> child_;
  unsigned short port_ = 0;
};

struct Load {
  double per_second = 0;
  double p99_ms = 0;
  std::size_t failures = 0;
};

// `clients` threads asking /api/status one request after another.
Load status_load(unsigned short port, int clients, std::chrono::seconds length) {
  std::vector<std::future<std::pair<std::vector<double>, std::size_t>>> runs;
  const auto end = Clock::now() + length;
  for (int i = 0; i < clients; ++i) {
    runs.push_back(std::async(std::launch::async, [port, end] {
      std::vector<double> latencies;
      std::size_t failures = 0;
      while (Clock::now() < end) {
        const auto sent = Clock::now();
        const int status = http_get(port, "/api/status").status;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (status != 200) ++failures;
      }
      return std::make_pair(latencies, failures);
    }));
  }
  std::vector<double> all;
  Load load;
  for (auto& run : runs) {
    auto [latencies, failures] = run.get();
    all.insert(all.end(), latencies.begin(), latencies.end());
    load.failures += failures;
  }
  std::sort(all.begin(), all.end());
  load.per_second = static_cast<double>(all.size()) / static_cast<double>(length.count());
  load.p99_ms = all.empty() ? 0 : all[all.size() * 99 / 100];
  return load;
}

// A million records of the shape the sources write, about 200 bytes each.
void write_long_log(const fs::path& log) {
  std::ofstream out(log, std::ios::binary);
  for (int i = 0; i < 1'000'000; ++i) {
    out << fmt::format(
        "{{\"source\": \"imessage\", \"sender\": \"Bea Lund\", \"text\": \"message number {} about "
        "the plans for the weekend\", \"timestamp\": \"2026-12-19T09:{:02}:{:02}+00:00\", "
        "\"id_key\": \"k{}\"}}\n",
        i, (i / 60) % 60, i % 60, i);
  }
}

void run_status() {
  FakeModelServer model;
  Load baseline;
  Load long_log;
  std::uintmax_t log_bytes = 0;
  {
    WebProcess web(model.base_url());
    halvora::testing::write_text(web.state() / "observations.jsonl", "");
    web.start();
    baseline = status_load(web.port(), 8, std::chrono::seconds(10));
  }
  {
    WebProcess web(model.base_url());
    write_long_log(web.state() / "observations.jsonl");
    log_bytes = fs::file_size(web.state() / "observations.jsonl");
    web.start();
    long_log = status_load(web.port(), 8, std::chrono::seconds(10));
  }
  std::cout << fmt::format(
      "status, 8 clients, 10 s\n"
      "  empty log:               {:8.0f} req/s, p99 {:6.2f} ms, {} failed\n"
      "  1,000,000 records ({:3} MB): {:6.0f} req/s, p99 {:6.2f} ms, {} failed\n"
      "  ratio (long / empty):    {:.2f} req/s, {:.2f} p99\n",
      baseline.per_second, baseline.p99_ms, baseline.failures, log_bytes >> 20,
      long_log.per_second, long_log.p99_ms, long_log.failures,
      long_log.per_second / baseline.per_second, long_log.p99_ms / baseline.p99_ms);
}

// `count` chats at once; the seconds until the last stream ended, and how
// many ended with their "done" event.
std::pair<double, int> chats(WebProcess& web, FakeModelServer& model, int count) {
  for (int i = 0; i < count; ++i) {
    halvora::testing::ScriptedReply reply = FakeModelServer::text_reply("Noted.");
    reply.delay = std::chrono::seconds(1);
    model.push(reply);
  }
  const auto started = Clock::now();
  std::vector<std::future<bool>> streams;
  for (int i = 0; i < count; ++i) {
    streams.push_back(std::async(std::launch::async, [&web, i] {
      const std::string body = fmt::format("{{\"message\": \"note number {}\"}}", i);
      return http_request(web.port(), "POST", "/api/chat", {{"Content-Type", "application/json"}},
                          body)
                 .body.find("data: {\"done\": true}\n\n") != std::string::npos;
    }));
  }
  int done = 0;
  for (auto& stream : streams) done += stream.get() ? 1 : 0;
  return {std::chrono::duration<double>(Clock::now() - started).count(), done};
}

void run_chat() {
  FakeModelServer model;
  WebProcess web(model.base_url());
  web.start();
  const auto [alone, alone_done] = chats(web, model, 1);
  const auto [together, together_done] = chats(web, model, 20);
  const boost::json::value stored =
      halvora::parse_json(halvora::testing::read_text(web.state() / "conversation.json"))
          .value_or(boost::json::array());
  const std::size_t messages = stored.is_array() ? stored.as_array().size() : 0;
  std::cout << fmt::format(
      "chat, stand-in model answering after 1 s\n"
      "  1 chat:    {:.2f} s ({} done)\n"
      "  20 chats:  {:.2f} s ({} done), {} messages stored of 40 (+2 from the first)\n"
      "  ratio (20 at once / 1): {:.2f}\n",
      alone, alone_done, together, together_done, messages, together / alone);
}

// utime + stime + cutime + cstime, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 17; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void run_idle(int seconds) {
  FakeModelServer model;
  WebProcess web(model.base_url());
  web.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up settle
  const double before = cpu_seconds(web.pid());
  long peak = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = std::max(peak, resident_kib(web.pid()));
  }
  const double used = cpu_seconds(web.pid()) - before;
  std::cout << fmt::format(
      "idle, {} s\n  CPU {:.2f} s ({:.3f} % of one core), resident up to {:.1f} MB (aim: under "
      "30 MB)\n",
      seconds, used, 100 * used / seconds, static_cast<double>(peak) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool all = args.empty();
  const auto wants = [&](const std::string& part) {
    return all || std::find(args.begin(), args.end(), part) != args.end();
  };
  int idle_seconds = 60;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "idle" && std::all_of(args[i + 1].begin(), args[i + 1].end(),
                                           [](unsigned char c) { return std::isdigit(c) != 0; })) {
      idle_seconds = std::max(1, std::stoi(args[i + 1]));
    }
  }
  try {
    if (wants("status")) run_status();
    if (wants("chat")) run_chat();
    if (wants("idle")) run_idle(idle_seconds);
  } catch (const std::exception& e) {
    std::cerr << "web_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
