#include "halvora/app/process_services.hpp"

namespace halvora {
namespace {

std::unique_ptr<Keychain> keychain_unless_given(const Seams& seams, ProcessRunner& runner) {
  return seams.keychain != nullptr ? nullptr : make_platform_keychain(runner);
}

}  // namespace

ProcessServices::ProcessServices(const Config& config, Seams seams)
    : config_(config),
      clock_(seams.clock != nullptr ? *seams.clock : system_clock()),
      runner_(seams.runner != nullptr ? *seams.runner : system_process_runner()),
      own_keychain_(keychain_unless_given(seams, runner_)),
      secrets_(seams.keychain != nullptr ? *seams.keychain : *own_keychain_),
      contacts_(config.user_home),
      gemini_(config, secrets_, clock_, [this] { return contacts_.get_contacts_summary(); }),
      env_{config, clock_, runner_} {}

}  // namespace halvora
