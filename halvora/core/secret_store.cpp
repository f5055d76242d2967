#include "halvora/core/secret_store.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "halvora/base/strings.hpp"
#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

struct EnvKey {
  std::string label;
  std::string value;
};

// GEMINI_API_KEY, then the older GOOGLE_API_KEY; an empty value counts as
// unset.
std::optional<EnvKey> key_from_env() {
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return EnvKey{std::string("env:") + name, value};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SecretStore::get_api_key() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cache_valid_) return cached_;
  if (std::optional<EnvKey> env = key_from_env()) {
    cached_ = std::move(env->value);
  } else {
    cached_ = keychain_.read(kKeychainService, kKeychainAccount);
  }
  // Services have been seen echoing a key in their error texts; from here
  // on no log line shows it.
  if (cached_) register_secret(*cached_);
  cache_valid_ = true;
  return cached_;
}

void SecretStore::store_api_key(std::string_view key) {
  const std::string_view trimmed = trim(key);
  if (trimmed.empty()) throw std::invalid_argument("api key is empty");
  register_secret(trimmed);
  keychain_.write(kKeychainService, kKeychainAccount, trimmed);
  std::lock_guard<std::mutex> lock(mutex_);
  cache_valid_ = false;
  cached_.reset();
}

std::string SecretStore::api_key_source() {
  if (std::optional<EnvKey> env = key_from_env()) return env->label;
  if (keychain_.read(kKeychainService, kKeychainAccount)) {
    return "keychain:" + std::string(kKeychainService) + "/" + std::string(kKeychainAccount);
  }
  return "(not configured)";
}

}  // namespace halvora
