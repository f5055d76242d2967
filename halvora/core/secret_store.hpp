// The one secret: the model service's API key. Environment variables
// GEMINI_API_KEY, then GOOGLE_API_KEY, override the keychain entry
// (service "halvora", account "gemini-api-key"). The resolved key is cached
// for the life of the process, because every model call wants it. A key the
// store obtains or stores is registered with the process log's secrets
// (register_secret), so no log line ever shows it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/core/keychain.hpp"

namespace halvora {

inline constexpr std::string_view kKeychainService = "halvora";
inline constexpr std::string_view kKeychainAccount = "gemini-api-key";

// One per process, owned by the entry point. Thread-safe.
class SecretStore {
 public:
  explicit SecretStore(Keychain& keychain) : keychain_(keychain) {}

  // The cached key when the cache is valid (even when it holds "none"),
  // else the environment, else the keychain; the result is cached.
  std::optional<std::string> get_api_key();

  // Stores the trimmed key in the keychain and invalidates the cache.
  // Throws std::invalid_argument("api key is empty") for a blank key and
  // std::runtime_error with the keychain's message when storing fails.
  void store_api_key(std::string_view key);

  // "env:GEMINI_API_KEY", "env:GOOGLE_API_KEY",
  // "keychain:halvora/gemini-api-key" (read afresh) or "(not configured)".
  std::string api_key_source();

 private:
  Keychain& keychain_;
  std::mutex mutex_;
  bool cache_valid_ = false;
  std::optional<std::string> cached_;
};

}  // namespace halvora
