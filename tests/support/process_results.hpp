// Hand-made process results for tests that script a ProcessRunner.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "halvora/platform/process_runner.hpp"

namespace halvora::testing {

inline ProcessResult exited(int code, std::string out = "", std::string err = "") {
  ProcessResult result;
  result.outcome = ProcessOutcome::kExited;
  result.exit_code = code;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

// A result of the given kind (a time-out, a missing program) without output.
inline ProcessResult outcome(ProcessOutcome kind) {
  ProcessResult result;
  result.outcome = kind;
  return result;
}

// A runner that answers every call with one result and keeps the requests,
// for the failures a real child would take seconds to show (a hang until
// the time limit).
class ScriptedRunner final : public ProcessRunner {
 public:
  explicit ScriptedRunner(ProcessResult result) : result_(std::move(result)) {}
  ProcessResult run(const ProcessRequest& request) override {
    requests.push_back(request);
    return result_;
  }
  std::vector<ProcessRequest> requests;

 private:
  ProcessResult result_;
};

}  // namespace halvora::testing
