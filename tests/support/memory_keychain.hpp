// A keychain that holds nothing and forgets what it is given, for tests
// whose API key comes from the environment.
#pragma once

#include <map>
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

// A keychain that keeps what it is given for as long as it lives.
class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    const auto found = entries_.find(std::string(service) + "/" + std::string(account));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void write(std::string_view service, std::string_view account, std::string_view value) override {
    entries_[std::string(service) + "/" + std::string(account)] = std::string(value);
  }
  std::string_view kind() const override { return "memory"; }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace halvora::testing
