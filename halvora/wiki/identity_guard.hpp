// Keeps text a model wrote from changing who the user is. The self-page's
// frontmatter says who the user is (identity.hpp) and goes into every
// prompt; a reply that rewrote it, or marked another page `self: true`,
// would speak for the user from then on. Every writer of model-written pages
// (the integration cycle, onboarding, reflection, chat, tools) passes the
// text through guard_identity; write_model_page in pages.hpp does it for
// them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

// The self-page's frontmatter keys that say who the user is; `self` first,
// the one key guarded on every page.
inline constexpr std::array<std::string_view, 6> kIdentityKeys = {
    "self", "email", "emails", "phone", "phones", "preferred_name"};

struct GuardedText {
  std::string text;
  // The keys the new text would have changed, in kIdentityKeys order.
  std::vector<std::string> restored;
};

// `new_text` as a model wrote it for a page whose current text is
// `old_text` (empty for a new page). On the self-page every identity key, on
// any other page the `self` key, comes out as the old text has it: the same
// value, or absent. The old entries are copied line for line into the new
// frontmatter, where the model's first such entry stood; the rest of the new
// text stays as written. When the frontmatter cannot be edited that way
// (YAML the line edit cannot follow), the old page's frontmatter is used
// whole, or, for a page that had none, the new one is dropped. A new text
// without frontmatter gets the old page's block back, as write_page would.
// Frontmatter is read exactly as the identity reader reads it.
GuardedText guard_identity(std::string_view new_text, std::string_view old_text, bool self_page);

}  // namespace halvora
