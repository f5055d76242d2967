#include "halvora/base/credentials.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>

#include "halvora/base/strings.hpp"

namespace halvora {
namespace {

// One pattern of alternatives, so a text is scanned once whatever the
// number of shapes. Every alternative puts what is hidden in group 1 (the
// branch resets "(?|"). The scan is linear on hostile text and cheap on
// ordinary text: repeats are possessive; each alternative starts with a
// character that is rare in prose (a named value is found at its ":" or "="
// and its name checked behind it); a token is tried only at the start of
// its run of token characters, never again inside it. Byte mode: the shapes
// are ASCII, and invalid UTF-8 must not stop a scan.

// The names of named values, as a look-behind must spell them: every
// fixed-length form, the name bare or closed by a quote (escaped or not),
// then the separator.
std::string names_before(std::initializer_list<std::string_view> names,
                         std::string_view separator) {
  std::string out = "(?i)";
  bool first = true;
  for (const std::string_view name : names) {
    for (const std::string_view quote : {"", "\"", "'", "\\\\\"", "\\\\'"}) {
      if (!first) out += '|';
      first = false;
      out.append(name).append(quote).append(separator);
    }
  }
  return out;
}

// The pattern, its look-behinds of names written as @authorization@,
// @cookie@ and @named@ (see build_pattern).
constexpr std::string_view kPattern = R"re(
(?|
  # A PEM private key: its body, up to the end line or the end of the text.
  -----BEGIN[ A-Z0-9]{0,40}PRIVATE[ ]KEY(?:[ ]BLOCK)?-----
  ((?:(?!-----END)[\s\S])++)
|
  # Named values, at their separator.
  [:=]
  (?|
    # HTTP Authorization: the credential after the scheme, which stays.
    (?<=@authorization@)
    \s*(?:\\?["'])?
    (?>(?:(?i:bearer|basic|token|digest|negotiate)\s+)?)
    ([A-Za-z0-9._~+/=-]++)
  |
    # Cookie and Set-Cookie: the name=value pairs.
    (?<=@cookie@)
    \s*([^\s;,="'\\]++=[^\s;,"'\\]*+(?:;[ ]?[^\s;,="'\\]++=[^\s;,"'\\]*+)*+)
  |
    # A name that ends in one of these words (id_token, client_secret,
    # X-Goog-Api-Key, refreshToken, ...), then the value, quoted or bare.
    (?<=@named@)
    \s*
    (?| \\"([^"\\]*+)
      | "((?:[^"\\]|\\.)*+)
      | '([^'\\]*+)
      | ([^\s"'&,;\\(){}<>\[\]]++) )
  )
|
  # "Bearer <token>" without its header. English "bearer" is followed by a
  # word without digits.
  \b(?i:bearer)\s+
  ((?=[A-Za-z._~+/=-]*+[0-9])[A-Za-z0-9._~+/=-]{8,}+)
|
  # The API key parameter of a URL.
  [?&](?i:key)=([^\s&\#"'<>]++)
|
  # Tokens of known shapes, each at the start of its run.
  (?<![A-Za-z0-9_.-])
  (?|
    # AWS access key ids.
    ((?:AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16})(?![A-Za-z0-9])
    # Google API keys and OAuth access tokens.
  | (AIza[0-9A-Za-z_-]{35})(?![0-9A-Za-z_-])
  | (ya29\.[0-9A-Za-z_.~+/-]++)
    # GitHub and GitLab tokens.
  | (gh[pousr]_[A-Za-z0-9]{36,}+|github_pat_[A-Za-z0-9_]{22,}+)
  | (gl(?:pat|dt|rt|ptt|cbt|imt|oas|soat|ffct|agent)-[A-Za-z0-9_.-]{20,}+)
    # Slack tokens.
  | (xox[abeoprs]-[A-Za-z0-9-]{10,}+|xapp-[0-9]-[A-Za-z0-9-]{10,}+)
    # JSON Web Tokens: a header that starts a JSON object, a payload, a
    # signature (empty for unsigned ones).
  | (eyJ[A-Za-z0-9_-]{8,}+\.[A-Za-z0-9_-]{8,}+\.[A-Za-z0-9_-]*+)
  )
|
  # Google OAuth refresh tokens, never part of a path or a URL.
  (?<![A-Za-z0-9_/.:-])(1//[0-9A-Za-z_-]{20,}+)
)
)re";

std::string build_pattern() {
  std::string pattern =
      replace_all(kPattern, "@authorization@", names_before({"authorization"}, "[:=]"));
  pattern = replace_all(pattern, "@cookie@", names_before({"cookie"}, ":"));
  return replace_all(pattern, "@named@",
                     names_before({"token", "secret", "password", "passwd", "api_key", "api-key",
                                   "apikey", "access_key", "access-key", "accesskey"},
                                  "[:=]"));
}

const pcre2_code* compiled_pattern() {
  // Never freed: a log line may be written while the process's statics are
  // destroyed.
  static const pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::string pattern = build_pattern();
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                         pattern.size(), PCRE2_EXTENDED, &error, &offset, nullptr);
    if (compiled == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::logic_error("credential pattern, offset " + std::to_string(offset) + ": " +
                             reinterpret_cast<const char*>(message));
    }
    // Where the platform has no JIT the interpreter matches the same.
    static_cast<void>(pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE));
    return compiled;
  }();
  return code;
}

struct Hit {
  std::size_t begin = 0;  // the span hidden (empty for an empty quoted value)
  std::size_t end = 0;
  std::size_t next = 0;  // where the search goes on
};

class Scanner {
 public:
  Scanner() : data_(pcre2_match_data_create_from_pattern(compiled_pattern(), nullptr)) {}

  // The first credential at or after `from`. A failed match (no memory for
  // its data, an internal limit) covers the rest of the text, so what could
  // not be checked is never let through.
  std::optional<Hit> find(std::string_view text, std::size_t from) {
    const Hit rest{from, text.size(), text.size()};
    if (!data_) return rest;
    const int rc = pcre2_match(compiled_pattern(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                               text.size(), from, 0, data_.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 2) return rest;
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data_.get());
    Hit hit{span[2], span[3], span[1]};
    if (span[2] == PCRE2_UNSET) hit.begin = hit.end = span[0];
    if (hit.next <= from) hit.next = from + 1;
    return hit;
  }

 private:
  struct Free {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
  };
  std::unique_ptr<pcre2_match_data, Free> data_;
};

}  // namespace

bool contains_credential(std::string_view text) {
  Scanner scanner;
  for (std::size_t from = 0; from < text.size();) {
    const std::optional<Hit> hit = scanner.find(text, from);
    if (!hit) return false;
    if (hit->end > hit->begin) return true;
    from = hit->next;
  }
  return false;
}

std::string hide_credentials(std::string_view text) {
  Scanner scanner;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t from = 0; from < text.size();) {
    const std::optional<Hit> hit = scanner.find(text, from);
    if (!hit) break;
    if (hit->end > hit->begin) {
      out.append(text.substr(copied, hit->begin - copied));
      out += kHiddenMark;
      copied = hit->end;
    }
    from = hit->next;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace halvora
