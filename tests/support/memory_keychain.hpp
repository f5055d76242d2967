// A keychain that holds nothing and forgets what it is given, for tests
// whose API key comes from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvora/core/keychain.hpp"

namespace halvora::testing {

class EmptyKeychain final : public Keychain {
 public:
  std::optional<std::string> read(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void write(std::string_view, std::string_view, std::string_view) override {}
  std::string_view kind() const override { return "memory"; }
};

}  // namespace halvora::testing
