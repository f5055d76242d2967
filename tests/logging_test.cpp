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

// The message part of the line that logging `message` writes.
std::string logged(const std::string& message) {
  testing::LogCapture log;
  get_logger("halvora.test")->info("{}", message);
  return only_message(log);
}

struct LineCase {
  std::string message;
  std::string written;
};

TEST(Logging, EveryMessageIsOneLineWithControlAndDirectionCharactersEscaped) {
  const LineCase cases[] = {
      {"reason: merged\n2026-04-05 09:30:00,123 halvora.agent INFO forged",
       "reason: merged\\n2026-04-05 09:30:00,123 halvora.agent INFO forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"caf\xc3\xa9 and \\n stay", "caf\xc3\xa9 and \\n stay"},
      // C1 controls (CSI, NEL), as UTF-8 and as lone 8-bit bytes.
      {"\xc2\x9b" "31mred \xc2\x85next", "\\u009b31mred \\u0085next"},
      {"latin-1 \x9b" "1m \xe9t\xe9", "latin-1 \\x9b1m \xe9t\xe9"},
      // Bidirectional overrides and isolates would show the line reordered.
      {"invoice_\xe2\x80\xae" "fdp.exe", "invoice_\\u202efdp.exe"},
      {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6x\xe2\x81\xa9", "\\u202a\\u202d\\u2066x\\u2069"},
      // Neighbours of those ranges are ordinary text.
      {"nbsp\xc2\xa0 rlm\xe2\x80\x8f \xe2\x80\xaf \xe2\x81\xaa",
       "nbsp\xc2\xa0 rlm\xe2\x80\x8f \xe2\x80\xaf \xe2\x81\xaa"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(c.written, logged(c.message));
}

TEST(Logging, CredentialShapesAreHiddenFromEveryLine) {
  const LineCase cases[] = {
      {"gws failed: 401 Authorization: Basic dXNlcjpwYXNz",
       "gws failed: 401 Authorization: Basic [hidden]"},
      {"GET https://generativelanguage.googleapis.com/v1beta/models?"
       "key=AIzaPtYgjmUhBel31iEl2hpChYgCfrL1spNxnyV",
       "GET https://generativelanguage.googleapis.com/v1beta/models?key=[hidden]"},
      {"reply {\"id_token\": \"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl\"}",
       "reply {\"id_token\": \"[hidden]\"}"},
      // Hidden before the line breaks are escaped, so a key spread over lines
      // is still one block.
      {"read key:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n",
       "read key:\\n-----BEGIN PRIVATE KEY-----[hidden]-----END PRIVATE KEY-----\\n"},
      {"clone https://ada:ghp_gJTeKdNnFRIBXuDL7DxtpYlSXpfKtHF4vUCs@github.com/a/b",
       "clone https://ada:[hidden]@github.com/a/b"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(c.written, logged(c.message));
}

TEST(Logging, RegisteredSecretsAreHiddenFromEveryLineAndErrorText) {
  register_secret("log-test-key-0123");
  register_secret("log-test-key-0123-longer");  // holds the first: hidden whole
  register_secret("short");                      // too short to register
  const std::string text =
      "a log-test-key-0123 b log-test-key-0123-longer c log-test-key-0123log-test-key-0123 short";
  const std::string hidden = "a [hidden] b [hidden] c [hidden][hidden] short";

  EXPECT_EQ(hidden, logged(text));
  EXPECT_EQ(hidden, scrub_secrets(text));
}

}  // namespace
}  // namespace halvora
