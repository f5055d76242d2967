#include "halvora/core/keychain.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#endif

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

constexpr std::chrono::seconds kReadTimeout{5};
constexpr std::string_view kSecretToolLabel = "Halvora API key";
constexpr std::chrono::seconds kSecretToolWriteTimeout{10};
// Writing to a locked login keychain brings up the unlock dialog; the user
// needs time to answer it.
constexpr std::chrono::seconds kSecurityWriteTimeout{60};
// Far above any real answer; a runaway tool cannot fill memory.
constexpr std::size_t kMaxToolOutput = std::size_t{64} << 10;
// `security -i` reads its input in lines of at most this many bytes, line
// feed included; a longer line would be split into two commands.
constexpr std::size_t kSecurityMaxLine = 4095;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.secret_store"); }

std::optional<std::string> read_secret(ProcessRunner& runner, std::vector<std::string> argv) {
  ProcessRequest request;
  request.argv = std::move(argv);
  request.timeout = kReadTimeout;
  request.max_output_bytes = kMaxToolOutput;
  const ProcessResult result = runner.run(request);
  if (result.outcome != ProcessOutcome::kExited) {
    logger()->debug("keychain read failed: {}", result.error_message);
    return std::nullopt;
  }
  // A non-zero status is how both tools say "no such entry".
  if (result.exit_code != 0) return std::nullopt;
  const std::string_view secret = trim(result.out);
  if (secret.empty()) return std::nullopt;
  return std::string(secret);
}

// The tool's own complaint, with the secret cut out should a tool ever echo
// it.
[[noreturn]] void throw_store_failure(const ProcessResult& result, std::string_view tool,
                                      std::string_view secret) {
  const std::string err = sanitize_utf8(result.err);
  std::string message(trim(err));
  if (message.empty()) message = result.error_message;
  if (message.empty()) {
    message = std::string(tool) + " exited with status " + std::to_string(result.exit_code);
  }
  if (!secret.empty()) {
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at)) {
      message.replace(at, secret.size(), "[hidden]");
    }
  }
  throw std::runtime_error(message);
}

class SecretToolKeychain final : public Keychain {
 public:
  explicit SecretToolKeychain(ProcessRunner& runner) : runner_(runner) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    return read_secret(runner_, {"secret-tool", "lookup", "service", std::string(service),
                                 "account", std::string(account)});
  }

  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    ProcessRequest request;
    request.argv = {"secret-tool", "store", "--label=" + std::string(kSecretToolLabel), "service",
                    std::string(service), "account", std::string(account)};
    request.timeout = kSecretToolWriteTimeout;
    request.stdin_data = std::string(secret);
    request.max_output_bytes = kMaxToolOutput;
    const ProcessResult result = runner_.run(request);
    if (!result.ok()) throw_store_failure(result, "secret-tool", secret);
  }

  std::string_view kind() const override { return "Secret Service"; }

 private:
  ProcessRunner& runner_;
};

// One argument for the line parser of `security -i`: inside double quotes a
// backslash takes the next character literally. The line ends at a line
// feed or NUL, so control characters cannot be passed at all.
std::string quote_for_security(std::string_view arg, std::string_view what) {
  const bool has_control = std::any_of(arg.begin(), arg.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (has_control) {
    throw std::invalid_argument(std::string(what) +
                                " holds a control character and cannot be passed to security");
  }
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// API keys are printable ASCII without spaces; anything else is a pasting
// accident rather than a key.
void check_plain_secret(std::string_view secret) {
  const bool plain = std::all_of(secret.begin(), secret.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '\\';
  });
  if (secret.empty() || !plain) {
    throw std::invalid_argument(
        "api key may hold only printable ASCII characters other than quotes, backslashes and "
        "spaces");
  }
}

std::string security_add_line(std::string_view service, std::string_view account,
                              std::string_view secret,
                              const std::vector<std::string>& trusted_apps) {
  check_plain_secret(secret);
  std::string line = "add-generic-password -U -s " + quote_for_security(service, "service") +
                     " -a " + quote_for_security(account, "account");
  for (const std::string& app : trusted_apps) {
    line += " -T " + quote_for_security(app, "application path");
  }
  line += " -w " + quote_for_security(secret, "api key") + "\n";
  if (line.size() > kSecurityMaxLine) {
    throw std::invalid_argument("keychain command too long for security (application path?)");
  }
  return line;
}

class SecurityKeychain final : public Keychain {
 public:
  SecurityKeychain(ProcessRunner& runner, std::vector<std::string> trusted_apps)
      : runner_(runner), trusted_apps_(std::move(trusted_apps)) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    return read_secret(runner_, {"security", "find-generic-password", "-s", std::string(service),
                                 "-a", std::string(account), "-w"});
  }

  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    ProcessRequest request;
    request.argv = {"security", "-i"};
    request.timeout = kSecurityWriteTimeout;
    request.stdin_data = security_add_line(service, account, secret, trusted_apps_);
    request.max_output_bytes = kMaxToolOutput;
    // With its input at an end, `security -i` exits with the status of the
    // last command it ran.
    const ProcessResult result = runner_.run(request);
    if (!result.ok()) throw_store_failure(result, "security", secret);
  }

  std::string_view kind() const override { return "keychain"; }

 private:
  ProcessRunner& runner_;
  std::vector<std::string> trusted_apps_;
};

// One word for a POSIX shell: single quotes, unless nothing needs them.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '/' || c == '=';
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

#if defined(__APPLE__)
// This program's real path, symbolic links resolved; empty when unknown.
std::string running_executable_path() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);  // reports the size it needs
  std::string raw(size + 1, '\0');
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) return {};
  raw.resize(raw.find('\0'));
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(raw, ec);
  return ec ? std::string() : real.string();
}
#endif

}  // namespace

std::unique_ptr<Keychain> make_security_keychain(ProcessRunner& runner,
                                                 std::vector<std::string> trusted_apps) {
  return std::make_unique<SecurityKeychain>(runner, std::move(trusted_apps));
}

std::unique_ptr<Keychain> make_secret_tool_keychain(ProcessRunner& runner) {
  return std::make_unique<SecretToolKeychain>(runner);
}

std::unique_ptr<Keychain> make_platform_keychain(ProcessRunner& runner) {
#if defined(__APPLE__)
  std::vector<std::string> trusted = {"/usr/bin/security"};
  if (std::string self = running_executable_path(); !self.empty()) {
    trusted.push_back(std::move(self));
  }
  return make_security_keychain(runner, std::move(trusted));
#else
  return make_secret_tool_keychain(runner);
#endif
}

std::string secret_tool_store_command(std::string_view service, std::string_view account) {
  // Asks for the secret on the terminal, or reads it from standard input.
  return "secret-tool store --label=" + shell_word(kSecretToolLabel) + " service " +
         shell_word(service) + " account " + shell_word(account);
}

std::string security_store_command(std::string_view service, std::string_view account) {
  // With -w last and no value, security asks for the secret twice.
  return "security add-generic-password -U -s " + shell_word(service) + " -a " +
         shell_word(account) + " -w";
}

KeychainHelp platform_keychain_help(std::string_view service, std::string_view account) {
#if defined(__APPLE__)
  return {"the macOS keychain", security_store_command(service, account)};
#else
  return {"the Secret Service", secret_tool_store_command(service, account)};
#endif
}

}  // namespace halvora
