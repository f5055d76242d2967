// The platform's secret store behind one interface: the login keychain
// through `security` on macOS, the Secret Service through `secret-tool`
// (libsecret) elsewhere. A secret never appears on any process's argument
// list, in a log line or in an error message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/platform/process_runner.hpp"

namespace halvora {

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored secret, or nullopt for any problem (missing entry, missing
  // tool, timeout); problems other than a missing entry are logged at DEBUG.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;

  // Creates or replaces the entry. Throws std::runtime_error carrying the
  // tool's message when storing fails.
  virtual void write(std::string_view service, std::string_view account,
                     std::string_view secret) = 0;

  // Where `read` looks, for display: e.g. "keychain".
  virtual std::string_view kind() const = 0;
};

// The platform's keychain, running its tool through `runner`: the
// `security` keychain on macOS (trusting /usr/bin/security and this
// program's real path), the `secret-tool` one elsewhere.
std::unique_ptr<Keychain> make_platform_keychain(ProcessRunner& runner);

// The login keychain through `security`. A write feeds one command line to
// `security -i` on standard input, so the secret stays off every argument
// list; the entry is replaced when it exists, and `trusted_apps` may read it
// without a prompt. write() throws std::invalid_argument for a secret that
// is not printable ASCII or holds a quote, a backslash or white space, and
// for an application path that cannot be quoted on one line.
std::unique_ptr<Keychain> make_security_keychain(ProcessRunner& runner,
                                                 std::vector<std::string> trusted_apps);

// The Secret Service through `secret-tool`; a write hands it the secret on
// standard input.
std::unique_ptr<Keychain> make_secret_tool_keychain(ProcessRunner& runner);

// How a user stores a secret by hand where the keychain of this platform
// reads it, for messages that tell them. The commands ask for the secret
// themselves, so it never lands in a shell's history.
struct KeychainHelp {
  std::string_view name;  // "the macOS keychain", "the Secret Service"
  std::string command;    // one shell line
};
KeychainHelp platform_keychain_help(std::string_view service, std::string_view account);

// The lines for each tool, whatever the platform.
std::string secret_tool_store_command(std::string_view service, std::string_view account);
std::string security_store_command(std::string_view service, std::string_view account);

}  // namespace halvora
