#include "tests/support/fake_gws.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

namespace halvora::testing {
namespace {

std::string command_words(const std::vector<std::string>& call) {
  std::string words;
  for (const std::string& arg : call) {
    if (arg.rfind("--", 0) == 0) break;
    if (!words.empty()) words += ' ';
    words += arg;
  }
  return words;
}

}  // namespace

FakeGws::FakeGws(std::initializer_list<std::string_view> extra_tools) {
  std::filesystem::create_directories(bin());
  std::filesystem::create_symlink(HALVORA_FAKE_GWS, bin() / "gws");
  set_rules({});
  path_.emplace("PATH", controlled_path(bin(), extra_tools));
  fake_dir_.emplace("FAKE_GWS_DIR", dir().string());
}

void FakeGws::set_rules(const boost::json::array& rules) {
  rules_ = rules;
  write_text(dir() / "rules.json", boost::json::serialize(rules_));
}

void FakeGws::answer(std::string_view words, const boost::json::value& reply,
                     std::optional<boost::json::object> params) {
  boost::json::object rule{{"words", words}, {"stdout", reply}};
  if (params) rule["params"] = std::move(*params);
  rules_.insert(rules_.begin(), std::move(rule));
  write_text(dir() / "rules.json", boost::json::serialize(rules_));
}

void FakeGws::uninstall() { std::filesystem::remove(bin() / "gws"); }

std::vector<std::vector<std::string>> FakeGws::calls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(dir() / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const boost::json::value argv = boost::json::parse(line);
    std::vector<std::string> call;
    const auto& array = argv.as_array();
    for (std::size_t i = 1; i < array.size(); ++i) call.emplace_back(array[i].as_string());
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::vector<std::string>> FakeGws::calls_of(std::string_view words) const {
  std::vector<std::vector<std::string>> matching;
  for (auto& call : calls()) {
    if (command_words(call) == words) matching.push_back(std::move(call));
  }
  return matching;
}

boost::json::object params_of(const std::vector<std::string>& call) {
  for (std::size_t i = 0; i + 1 < call.size(); ++i) {
    if (call[i] == "--params") return boost::json::parse(call[i + 1]).as_object();
  }
  return {};
}

}  // namespace halvora::testing
