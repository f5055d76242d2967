#include "halvora/core/logging.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.hpp"

namespace halvora {
namespace {

// The message part of the only captured line, which must end the capture.
std::string only_message(const testing::LogCapture& log) {
  const std::string text = log.text();
  EXPECT_EQ(text.size() - 1, text.find('\n')) << text;
  const std::string marker = " halvora.test INFO ";
  const std::size_t at = text.find(marker);
  EXPECT_NE(std::string::npos, at) << text;
  return text.substr(at + marker.size(), text.size() - at - marker.size() - 1);
}

TEST(Logging, EveryMessageIsOneLineWithControlCharactersEscaped) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"reason: merged\n2026-04-05 09:30:00,123 halvora.agent INFO forged",
       "reason: merged\\n2026-04-05 09:30:00,123 halvora.agent INFO forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"caf\xc3\xa9 and \\n stay", "caf\xc3\xa9 and \\n stay"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    get_logger("halvora.test")->info("{}", c.message);
    EXPECT_EQ(c.written, only_message(log));
  }
}

TEST(Logging, RegisteredSecretsAreHiddenFromEveryLineAndErrorText) {
  register_secret("log-test-key-0123");
  register_secret("log-test-key-0123-longer");  // holds the first: hidden whole
  register_secret("short");                      // too short to register
  const std::string text =
      "a log-test-key-0123 b log-test-key-0123-longer c log-test-key-0123log-test-key-0123 short";
  const std::string hidden = "a [hidden] b [hidden] c [hidden][hidden] short";

  testing::LogCapture log;
  get_logger("halvora.test")->info("{}", text);
  EXPECT_EQ(hidden, only_message(log));
  EXPECT_EQ(hidden, scrub_secrets(text));
}

}  // namespace
}  // namespace halvora
