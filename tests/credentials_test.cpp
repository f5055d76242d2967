#include "halvora/base/credentials.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvora {
namespace {

constexpr char kGoogleKey[] = "AIzaPtYgjmUhBel31iEl2hpChYgCfrL1spNxnyV";
constexpr char kJwt[] =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

TEST(Credentials, EveryShapeIsHiddenAndOnlyItsValue) {
  const std::string jwt = kJwt;
  const std::string key = kGoogleKey;
  struct Case {
    std::string text;
    std::string hidden;
  } cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7\n-----END RSA PRIVATE KEY-----\nok",
       "-----BEGIN RSA PRIVATE KEY-----[hidden]-----END RSA PRIVATE KEY-----\nok"},
      // Cut before its end line: the rest of the text is key.
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA",
       "-----BEGIN OPENSSH PRIVATE KEY-----[hidden]"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----[hidden]"},
      {"id AKIAIOSFODNN7EXAMPLE, temporary ASIAY34FZKBOKMUTVV7A.",
       "id [hidden], temporary [hidden]."},
      {"key " + key + " leaked", "key [hidden] leaked"},
      {"GET /v1/models?key=" + key + "&alt=json", "GET /v1/models?key=[hidden]&alt=json"},
      {"https://example.com/api?alt=json&key=abc123",
       "https://example.com/api?alt=json&key=[hidden]"},
      {"x-goog-api-key: abc123def456\nX-Api-Key=zz9",
       "x-goog-api-key: [hidden]\nX-Api-Key=[hidden]"},
      {"token ya29.a0AfH6SMBx-secret_token.x end", "token [hidden] end"},
      {"refresh 1//0gs1VOqg6YYZYn9ZhyiA4uoRgnatmUdjAWtGSU8po_", "refresh [hidden]"},
      {"{\"id_token\": \"" + jwt + "\", \"expires_in\": 3599}",
       "{\"id_token\": \"[hidden]\", \"expires_in\": 3599}"},
      {"{\\\"access_token\\\": \\\"s3cr3t\\\"}", "{\\\"access_token\\\": \\\"[hidden]\\\"}"},
      {"'password': 'correct horse', 'user': 'ada'", "'password': '[hidden]', 'user': 'ada'"},
      {"login?user=ada&password=hunter2&next=/", "login?user=ada&password=[hidden]&next=/"},
      {"token=abc123def (expired)", "token=[hidden] (expired)"},
      {"client_secret: GOCSPX-1a2b3c refreshToken=q",
       "client_secret: [hidden] refreshToken=[hidden]"},
      {"Authorization: Basic dXNlcjpwYXNz\n", "Authorization: Basic [hidden]\n"},
      {"authorization=Bearer abc.def", "authorization=Bearer [hidden]"},
      {"sent Bearer abcdef0123456789 to", "sent Bearer [hidden] to"},
      {"Cookie: SID=abc; HSID=d=ef\nnext", "Cookie: [hidden]\nnext"},
      {"Set-Cookie: NID=511=abc; Path=/; HttpOnly", "Set-Cookie: [hidden]; HttpOnly"},
      {"gh ghp_gJTeKdNnFRIBXuDL7DxtpYlSXpfKtHF4vUCs", "gh [hidden]"},
      {"github_pat_11MehGAkWvj7FAc9QeWJKY_"
       "40uvSwMFLZDe1f8rESQedUStPKR0CsTy4Qwb8DwkNhFdnXsiVpzz63FfkCz",
       "[hidden]"},
      {"gitlab glpat-Jr3J1TWDtkwtDDb_xHKa.", "gitlab [hidden]"},
      {"slack xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOp", "slack [hidden]"},
      {"xapp-1-A0123456789-abcdef", "[hidden]"},
      {"jwt " + jwt + ".", "jwt [hidden]."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hide_credentials(c.text), c.hidden) << c.text;
    EXPECT_TRUE(contains_credential(c.text)) << c.text;
    // Hidden once or twice reads the same (the process log hides again what
    // a tool's error text already had hidden).
    EXPECT_EQ(hide_credentials(c.hidden), c.hidden) << c.hidden;
  }
}

TEST(Credentials, OrdinaryTextIsLeftAlone) {
  const char* const texts[] = {
      "Lunch with Bea on Friday at 12:30, table for two",
      "https://github.com/halvora/halvora/pull/42?tab=files#diff-3",
      "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s",
      "https://docs.google.com/document/d/1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms/edit",
      "md5 9e107d9d372bb6826bd81d3542a419d6",
      "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "uuid 123e4567-e89b-12d3-a456-426614174000",
      "commit fa97151d6c1e0a3b6b6e0c5f6c0f3c2e1d4b5a69 (HEAD -> main)",
      "The bearer of this note may pass; bearer instruments",
      "Tokens used: 1532; max_output_tokens: 2048, token_count=12",
      "Secret Service: no such item; secret-tool lookup failed",
      "keyboard=us&monkey=2&keyword=ABCDEFGHIJKLMNOP",
      "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAK\n-----BEGIN PUBLIC KEY-----\nMFkw",
      "export GEMINI_API_KEY=<your key> in the shell",
      "Cookie: chocolate chip, two dozen",
      "ASIA and AKIA begin AWS key ids; eyJustine; 1//comment",
      "gws gmail users messages list --params {\"userId\": \"me\", \"q\": \"is:unread\"}",
      "ada@example.com, +44 20 7946 0958, 2026-04-05 09:30:00,123",
      "caf\xc3\xa9 \xff\xfe invalid bytes",
  };
  for (const char* text : texts) {
    EXPECT_EQ(hide_credentials(text), text);
    EXPECT_FALSE(contains_credential(text)) << text;
  }
}

TEST(Credentials, HostileRunsAreScannedWhole) {
  // Long runs of name and token characters, each a near miss, must neither
  // stop the scan nor hide anything; a credential after them is still found.
  std::string slug;
  for (int i = 0; i < 20000; ++i) slug += "a-";
  const std::string near_misses =
      slug + " " + std::string(100000, 'A') + " eyJ" + std::string(50000, 'x') + ". ";
  EXPECT_EQ(hide_credentials(near_misses), near_misses);
  EXPECT_EQ(hide_credentials(near_misses + "token=abc"), near_misses + "token=[hidden]");
}

}  // namespace
}  // namespace halvora
