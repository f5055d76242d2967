// Who the user is, read afresh from the self-page: the people/ page whose
// frontmatter says `self: true` (or the page named by the user_slug
// setting). Without one the system runs on a generic profile that speaks of
// "the user". Never fails: problems degrade to a fallback profile and a log
// line (logger "halvora.wiki.identity").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/core/templates.hpp"

namespace halvora {

inline constexpr std::string_view kGenericProfileText =
    "(No self-page configured. Create one at Halvora/people/<your-slug>.md with `self: true` in "
    "YAML frontmatter.)";

struct UserProfile {
  std::string slug;  // empty only for the generic profile
  std::string name;
  std::string first_name;
  std::string email;
  std::string phone;
  std::string profile_md;  // the body without its first level-1 heading, trimmed

  bool is_generic() const { return slug.empty(); }
};

// Reads the wiki on every call (no cache). `user_slug` is the setting of the
// same name; empty means "find the page marked self: true".
UserProfile load_user(const std::filesystem::path& wiki_dir, std::string_view user_slug);

// True when the page's frontmatter says `self: true` within the start of the
// page that the search for the self-page looks at.
bool marks_self(std::string_view page_text);

// The slug of the page load_user reads: the user_slug setting when it names
// a page inside people/ (whether or not that page exists yet), else the
// first page in name order marked `self: true`; nullopt when neither.
std::optional<std::string> self_page_slug(const std::filesystem::path& wiki_dir,
                                          std::string_view user_slug);

// The four template fields: user_name, user_first_name, user_email,
// user_profile (the generic profile text when the profile body is empty).
prompts::Fields as_prompt_fields(const UserProfile& profile);

}  // namespace halvora
