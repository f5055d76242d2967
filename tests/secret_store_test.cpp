#include "halvora/core/secret_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/core/keychain.hpp"
#include "halvora/core/logging.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Answers every run with one scripted result and keeps the requests.
class FakeRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  std::vector<ProcessRequest> requests;
  ProcessResult answer;
};

using testing::exited;

ProcessResult not_run(ProcessOutcome outcome) {
  ProcessResult result;
  result.outcome = outcome;
  result.error_message = "tool did not run";
  return result;
}

// How `security -i` cuts a command line into arguments: white space
// separates them; '"' or '\'' quote one; a backslash takes the next
// character literally, inside quotes or not.
std::vector<std::string> split_security_line(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!in_arg) {
      if (c == ' ' || c == '\t') continue;
      in_arg = true;
      if (c == '"' || c == '\'') {
        quote = c;
        continue;
      }
    }
    if (c == '\\' && i + 1 < line.size()) {
      current += line[++i];
    } else if ((quote != 0 && c == quote) || (quote == 0 && (c == ' ' || c == '\t'))) {
      args.push_back(current);
      current.clear();
      in_arg = false;
      quote = 0;
    } else {
      current += c;
    }
  }
  if (in_arg) args.push_back(current);
  return args;
}

bool argv_mentions(const std::vector<ProcessRequest>& requests, const std::string& secret) {
  for (const ProcessRequest& request : requests) {
    for (const std::string& arg : request.argv) {
      if (arg.find(secret) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(SecurityKeychain, WriteFeedsOneQuotedLineOnStandardInput) {
  FakeRunner runner;
  runner.answer = exited(0);
  const std::string odd_app = "/Apps/My \"Halvora\" \\ 'x'/halvora";
  auto keychain = make_security_keychain(runner, {"/usr/bin/security", odd_app});
  keychain->write("halvora", "gemini-api-key", "AIza-Sy_9~key");

  ASSERT_EQ(1u, runner.requests.size());
  const ProcessRequest& request = runner.requests[0];
  EXPECT_EQ((std::vector<std::string>{"security", "-i"}), request.argv);
  ASSERT_TRUE(request.stdin_data.has_value());
  const std::string& line = *request.stdin_data;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ('\n', line.back());
  EXPECT_EQ(line.size() - 1, line.find('\n'));
  EXPECT_EQ((std::vector<std::string>{"add-generic-password", "-U", "-s", "halvora", "-a",
                                      "gemini-api-key", "-T", "/usr/bin/security", "-T", odd_app,
                                      "-w", "AIza-Sy_9~key"}),
            split_security_line(std::string_view(line).substr(0, line.size() - 1)));
  EXPECT_FALSE(argv_mentions(runner.requests, "AIza-Sy_9~key"));
}

TEST(SecurityKeychain, RefusesWhatCannotBeQuotedSafely) {
  struct Case {
    std::string secret;
    std::string app;
  } cases[] = {
      {"has space", "/a"},        {"has\"quote", "/a"},
      {"has'quote", "/a"},        {"back\\slash", "/a"},
      {"tab\there", "/a"},        {"line\nbreak", "/a"},
      {"caf\xc3\xa9", "/a"},      {"del\x7f", "/a"},
      {"ok-key", "/app\nrm -rf"}, {"ok-key", "/" + std::string(5000, 'a')},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.answer = exited(0);
    auto keychain = make_security_keychain(runner, {c.app});
    EXPECT_THROW(keychain->write("halvora", "gemini-api-key", c.secret), std::invalid_argument)
        << c.secret << " " << c.app;
    EXPECT_TRUE(runner.requests.empty());
  }
}

TEST(SecurityKeychain, FailedWriteCarriesTheToolMessage) {
  FakeRunner runner;
  runner.answer = exited(1, "",
                         "security: SecKeychainItemCreateFromContent (<default>): User interaction "
                         "is not allowed.\nadd-generic-password: returned 36\n  ");
  auto keychain = make_security_keychain(runner, {"/usr/bin/security"});
  try {
    keychain->write("halvora", "gemini-api-key", "k-123");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(
        "security: SecKeychainItemCreateFromContent (<default>): User interaction is not "
        "allowed.\nadd-generic-password: returned 36",
        std::string(e.what()));
  }
}

// The read rule both tools share: status 0 with non-blank output is the key.
TEST(KeychainRead, OnlyACleanNonBlankAnswerIsAKey) {
  struct Case {
    const char* label;
    ProcessResult answer;
    std::optional<std::string> key;
  } cases[] = {
      {"found", exited(0, "  AIza-key\n"), "AIza-key"},
      {"no entry", exited(44, "AIza-key"), std::nullopt},
      {"blank", exited(0, " \n"), std::nullopt},
      {"timed out", not_run(ProcessOutcome::kTimedOut), std::nullopt},
      {"missing tool", not_run(ProcessOutcome::kNotFound), std::nullopt},
      {"cannot start", not_run(ProcessOutcome::kFailedToStart), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.answer = c.answer;
    EXPECT_EQ(c.key, make_security_keychain(runner, {})->read("halvora", "gemini-api-key"))
        << c.label;
    EXPECT_EQ(c.key, make_secret_tool_keychain(runner)->read("halvora", "gemini-api-key"))
        << c.label;
    ASSERT_EQ(2u, runner.requests.size());
    EXPECT_EQ((std::vector<std::string>{"security", "find-generic-password", "-s", "halvora", "-a",
                                        "gemini-api-key", "-w"}),
              runner.requests[0].argv);
    EXPECT_EQ((std::vector<std::string>{"secret-tool", "lookup", "service", "halvora", "account",
                                        "gemini-api-key"}),
              runner.requests[1].argv);
    for (const ProcessRequest& request : runner.requests) {
      EXPECT_EQ(std::chrono::milliseconds(5000), request.timeout);
    }
  }
}

// A fake `secret-tool` on PATH backed by files: "secret" is the stored
// entry, "fail" (when present) is what a failing store prints, and every
// call appends its arguments to "argv.log".
class SecretStoreTest : public ::testing::Test {
 protected:
  SecretStoreTest() {
    write_text(dir_ / "bin/secret-tool", "#!/bin/bash\nd='" + dir_.path().string() + R"('
printf '%s\n' "$@" >> "$d/argv.log"
if [[ "$1" == lookup ]]; then
  [[ -f "$d/secret" ]] || exit 1
  exec /bin/cat "$d/secret"
fi
if [[ "$1" == store ]]; then
  if [[ -f "$d/fail" ]]; then /bin/cat "$d/fail" >&2; exit 1; fi
  exec /bin/cat > "$d/secret"
fi
exit 2
)");
    fs::permissions(dir_ / "bin/secret-tool", fs::perms::owner_all);
  }

  void put_secret_by_hand(const std::string& key) { write_text(dir_ / "secret", key); }
  void fail_stores_with(const std::string& message) { write_text(dir_ / "fail", message); }
  std::string stored() const { return read_text(dir_ / "secret"); }
  std::string argv_log() const { return read_text(dir_ / "argv.log"); }

  TempDir dir_;
  ScopedEnv path_{"PATH", (dir_ / "bin").string()};
  ScopedEnv gemini_{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv google_{"GOOGLE_API_KEY", std::nullopt};
  SystemProcessRunner runner_;
  std::unique_ptr<Keychain> keychain_ = make_secret_tool_keychain(runner_);
  SecretStore store_{*keychain_};
};

TEST_F(SecretStoreTest, EnvironmentWinsAndAnEmptyVariableCountsAsUnset) {
  put_secret_by_hand("from-keychain");
  {
    ScopedEnv gemini("GEMINI_API_KEY", "");
    ScopedEnv google("GOOGLE_API_KEY", "from-google");
    EXPECT_EQ("from-google", store_.get_api_key());
    EXPECT_EQ("env:GOOGLE_API_KEY", store_.api_key_source());
    ScopedEnv gemini_set("GEMINI_API_KEY", "from-gemini");
    EXPECT_EQ("env:GEMINI_API_KEY", store_.api_key_source());
    SecretStore fresh(*keychain_);
    EXPECT_EQ("from-gemini", fresh.get_api_key());
  }
  EXPECT_EQ("keychain:halvora/gemini-api-key", store_.api_key_source());
  SecretStore fresh(*keychain_);
  EXPECT_EQ("from-keychain", fresh.get_api_key());
}

TEST_F(SecretStoreTest, MissIsCachedUntilTheKeyIsStoredHere) {
  EXPECT_EQ(std::nullopt, store_.get_api_key());
  EXPECT_EQ("(not configured)", store_.api_key_source());

  put_secret_by_hand("added-by-hand");
  EXPECT_EQ(std::nullopt, store_.get_api_key());
  EXPECT_EQ("keychain:halvora/gemini-api-key", store_.api_key_source());

  store_.store_api_key("  AIza-stored \n");
  EXPECT_EQ("AIza-stored", stored());
  EXPECT_EQ("AIza-stored", store_.get_api_key());
  EXPECT_EQ(std::string::npos, argv_log().find("AIza-stored"));
  EXPECT_NE(std::string::npos,
            argv_log().find("store\n--label=Halvora API key\nservice\nhalvora\naccount\n"
                            "gemini-api-key\n"))
      << argv_log();
}

TEST_F(SecretStoreTest, BlankKeyIsRejectedBeforeTheKeychain) {
  try {
    store_.store_api_key(" \t\n");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string("api key is empty"), e.what());
  }
  EXPECT_FALSE(fs::exists(dir_ / "argv.log"));
}

TEST_F(SecretStoreTest, FailedStoreCarriesTheToolMessageButNeverTheKey) {
  fail_stores_with("  Cannot create an item in a locked collection\n");
  try {
    store_.store_api_key("AIza-1");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("Cannot create an item in a locked collection"), e.what());
  }
  fail_stores_with("rejected AIza-1: malformed\n");
  try {
    store_.store_api_key("AIza-1");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("rejected [hidden]: malformed"), e.what());
  }
  EXPECT_FALSE(fs::exists(dir_ / "secret"));
}

TEST_F(SecretStoreTest, MissingToolMeansNotConfigured) {
  TempDir empty_bin;
  ScopedEnv path("PATH", empty_bin.path().string());
  EXPECT_EQ(std::nullopt, store_.get_api_key());
  EXPECT_EQ("(not configured)", store_.api_key_source());
  EXPECT_THROW(store_.store_api_key("AIza-1"), std::runtime_error);
}

TEST_F(SecretStoreTest, KeysItObtainsAreHiddenFromTheLog) {
  put_secret_by_hand("AIza-from-the-keychain-7");
  {
    ScopedEnv gemini("GEMINI_API_KEY", "AIza-from-the-environment-7");
    SecretStore from_env(*keychain_);
    ASSERT_EQ("AIza-from-the-environment-7", from_env.get_api_key());
  }
  ASSERT_EQ("AIza-from-the-keychain-7", store_.get_api_key());
  store_.store_api_key("AIza-stored-here-7");

  testing::LogCapture log;
  get_logger("halvora.test")->info(
      "echoed AIza-from-the-environment-7, AIza-from-the-keychain-7, AIza-stored-here-7");
  EXPECT_NE(std::string::npos, log.text().find("echoed [hidden], [hidden], [hidden]\n"))
      << log.text();
}

TEST_F(SecretStoreTest, StoreCommandInMessagesPutsTheKeyWhereItIsRead) {
  // Run by a user in a shell, with the key typed on standard input.
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c",
                  secret_tool_store_command(kKeychainService, kKeychainAccount)};
  request.stdin_data = "AIza-typed-by-hand";
  const ProcessResult result = runner_.run(request);
  ASSERT_TRUE(result.ok()) << result.err;
  EXPECT_EQ("AIza-typed-by-hand", store_.get_api_key());
  EXPECT_EQ("keychain:halvora/gemini-api-key", store_.api_key_source());
}

}  // namespace
}  // namespace halvora
