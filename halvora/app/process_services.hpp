// The long-lived services of one halvora process, built once at start and
// owned here for the life of the process: the settings, the clock, the
// process runner, the API-key store, the model client, the contact index
// and the bundle of seams the units below take (Env). Every service
// (monitor, web, mcp, onboarding) takes what it needs from one of these
// instead of wiring its own; the
// process log is set up before, by the command line, for every command.
//
// A test replaces the seams (clock, process runner, keychain) and points
// the settings at temporary roots. Build and use on one thread; the
// services themselves say which of their calls may run on workers.
#pragma once

#include <memory>

#include "halvora/core/config.hpp"
#include "halvora/core/env.hpp"
#include "halvora/core/keychain.hpp"
#include "halvora/core/secret_store.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

// Seams a process may replace; each null one is the real thing.
struct Seams {
  Clock* clock = nullptr;
  ProcessRunner* runner = nullptr;
  Keychain* keychain = nullptr;
};

class ProcessServices {
 public:
  // `config` must outlive this object.
  explicit ProcessServices(const Config& config, Seams seams = {});
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  const Config& config() const { return config_; }
  Clock& clock() { return clock_; }
  ProcessRunner& runner() { return runner_; }
  SecretStore& secrets() { return secrets_; }
  GeminiClient& gemini() { return gemini_; }
  ContactIndex& contacts() { return contacts_; }
  // The settings, the clock and the runner, as the units below the
  // services take them.
  const Env& env() const { return env_; }

 private:
  const Config& config_;
  Clock& clock_;
  ProcessRunner& runner_;
  std::unique_ptr<Keychain> own_keychain_;  // when no keychain was given
  SecretStore secrets_;
  ContactIndex contacts_;
  GeminiClient gemini_;
  Env env_;
};

}  // namespace halvora
