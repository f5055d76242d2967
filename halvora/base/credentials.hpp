// Credential-shaped text: what a tool's error, a log line or the clipboard
// may carry that must never be written down or sent on.
//
// Recognised, in any text:
// - PEM private-key blocks (RSA, EC, OpenSSH, PGP, encrypted): the body
//   between the armour lines, or to the end of the text when the end line
//   is missing;
// - well-known token shapes: AWS access key ids (AKIA..., ASIA...), Google
//   API keys (AIza...), Google OAuth access tokens (ya29.) and refresh
//   tokens (1//...), GitHub tokens (ghp_, gho_, ghu_, ghs_, ghr_,
//   github_pat_), GitLab tokens (glpat-, gldt-, glrt- and the other gl...-
//   prefixes), Slack tokens (xoxb-, xoxp-, ..., xapp-), JSON Web Tokens
//   (eyJ....);
// - named values, a ":" or "=" right after the name (or after its closing
//   quote): the HTTP headers Authorization (any of its schemes, which stays
//   readable), Cookie and Set-Cookie, X-Api-Key and X-Goog-Api-Key, and
//   every field or parameter whose name ends in token, secret, password,
//   passwd, api_key or access_key (id_token, client_secret, refreshToken,
//   "password": "...", token=...); "Bearer <token>" on its own (the token
//   holding a digit, so English "bearer" is left alone); the URL parameter
//   key=. Only the value is hidden, so a reader still sees what was there.
//
// Ordinary text, URLs, hexadecimal digests, UUIDs and git hashes are not
// credentials. Matching is linear in the text's length; the patterns are
// compiled once per process. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace halvora {

// What a hidden credential reads as.
inline constexpr std::string_view kHiddenMark = "[hidden]";

// Whether the text holds a credential of a recognised shape.
bool contains_credential(std::string_view text);

// The text with every recognised credential replaced by "[hidden]".
// Applying it again changes nothing. Should matching ever fail (it has no
// input-dependent limit to hit), the rest of the text from there is hidden.
std::string hide_credentials(std::string_view text);

}  // namespace halvora
