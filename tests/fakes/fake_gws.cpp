// A stand-in for the Google Workspace command-line tool, installed by tests
// as `gws` on PATH. It appends its argument vector (a JSON array, one line)
// to $FAKE_GWS_DIR/calls.jsonl and answers from $FAKE_GWS_DIR/rules.json:
//
//   [{"words": "gmail users threads get",   // command words, joined by spaces
//     "params": {"id": "t1"},               // optional: these --params keys match
//     "stdout": {...} | "stdout_text": "...",
//     "stdout_repeat": {"text": "x", "times": 1000000},
//     "stderr": "...", "exit": 0, "sleep_ms": 0}]
//
// The first rule that matches answers. A call no rule matches exits 1 with
// "fake gws: no fixture for <words>" on standard error, so a test sees an
// unexpected call as a failure rather than an empty answer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace json = boost::json;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void record_call(const std::string& dir, const std::vector<std::string>& args) {
  json::array argv;
  for (const std::string& arg : args) argv.emplace_back(arg);
  // One write per call so calls from parallel children never interleave.
  const std::string line = json::serialize(argv) + "\n";
  if (std::FILE* f = std::fopen((dir + "/calls.jsonl").c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// The command words: everything before the first "--" option.
std::string command_words(const std::vector<std::string>& args) {
  std::string words;
  for (std::size_t i = 1; i < args.size() && args[i].rfind("--", 0) != 0; ++i) {
    if (!words.empty()) words += ' ';
    words += args[i];
  }
  return words;
}

json::object params_of(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "--params") continue;
    boost::system::error_code ec;
    json::value value = json::parse(args[i + 1], ec);
    if (!ec && value.is_object()) return value.as_object();
  }
  return {};
}

bool matches(const json::object& rule, const std::string& words, const json::object& params) {
  const json::value* rule_words = rule.if_contains("words");
  if (rule_words == nullptr || !rule_words->is_string() || rule_words->as_string() != words) {
    return false;
  }
  if (const json::value* wanted = rule.if_contains("params"); wanted && wanted->is_object()) {
    for (const auto& [key, value] : wanted->as_object()) {
      const json::value* got = params.if_contains(key);
      if (got == nullptr || *got != value) return false;
    }
  }
  return true;
}

int answer(const json::object& rule) {
  if (const json::value* sleep = rule.if_contains("sleep_ms"); sleep && sleep->is_int64()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep->as_int64()));
  }
  if (const json::value* out = rule.if_contains("stdout")) {
    std::cout << json::serialize(*out);
  }
  if (const json::value* text = rule.if_contains("stdout_text"); text && text->is_string()) {
    std::cout << text->as_string().c_str();
  }
  if (const json::value* repeat = rule.if_contains("stdout_repeat"); repeat && repeat->is_object()) {
    const std::string piece(repeat->as_object().at("text").as_string().c_str());
    const std::int64_t times = repeat->as_object().at("times").to_number<std::int64_t>();
    for (std::int64_t i = 0; i < times; ++i) std::cout << piece;
  }
  std::cout.flush();
  if (const json::value* err = rule.if_contains("stderr"); err && err->is_string()) {
    std::cerr << err->as_string().c_str();
  }
  if (const json::value* code = rule.if_contains("exit"); code && code->is_int64()) {
    return static_cast<int>(code->as_int64());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_GWS_DIR");
  if (dir == nullptr) {
    std::cerr << "fake gws: FAKE_GWS_DIR is not set\n";
    return 2;
  }
  const std::vector<std::string> args(argv, argv + argc);
  record_call(dir, args);

  boost::system::error_code ec;
  const json::value rules = json::parse(read_file(std::string(dir) + "/rules.json"), ec);
  const std::string words = command_words(args);
  if (!ec && rules.is_array()) {
    const json::object params = params_of(args);
    for (const json::value& rule : rules.as_array()) {
      if (rule.is_object() && matches(rule.as_object(), words, params)) {
        return answer(rule.as_object());
      }
    }
  }
  std::cerr << "fake gws: no fixture for " << words << "\n";
  return 1;
}
