// Hand-made process results for tests that script a ProcessRunner.
#pragma once

#include <string>
#include <utility>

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

}  // namespace halvora::testing
