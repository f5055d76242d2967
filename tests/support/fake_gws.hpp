// The fake `gws` on PATH for a test: rules in, argument vectors out (see
// tests/fakes/fake_gws.cpp for the rule format). While it lives, PATH
// reaches only its folder (plus the tools named) and FAKE_GWS_DIR points
// at it, so children started by the real process runner find the fake.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tests/support/temp_dir.hpp"

namespace halvora::testing {

class FakeGws {
 public:
  // `extra_tools` are linked next to the fake (e.g. "git").
  explicit FakeGws(std::initializer_list<std::string_view> extra_tools = {});

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  // Replaces the rules; each call answers from the current ones.
  void set_rules(const boost::json::array& rules);
  // Adds a rule that answers `words` (and, when given, matching params)
  // with `reply` as JSON, in front of the existing ones.
  void answer(std::string_view words, const boost::json::value& reply,
              std::optional<boost::json::object> params = std::nullopt);
  // Removes `gws` from the folder, as on a machine without it.
  void uninstall();

  // Every argument vector received so far, in order (without argv[0]).
  std::vector<std::vector<std::string>> calls() const;
  // The calls whose command words are `words`.
  std::vector<std::vector<std::string>> calls_of(std::string_view words) const;

 private:
  TempDir dir_;
  boost::json::array rules_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> fake_dir_;
};

// The JSON of a `--params` argument in a recorded call (empty when absent).
boost::json::object params_of(const std::vector<std::string>& call);

}  // namespace halvora::testing
