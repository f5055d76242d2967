// One start-up check's outcome, as the health report prints it.
#pragma once

#include <string>

namespace halvora {

struct CheckResult {
  std::string name;
  bool ok = false;
  std::string detail;
  std::string fix;  // what the user should do when the check failed
};

}  // namespace halvora
