// GET /api/contacts/search: @-mention completion in the chat input, from the
// process's contact index.
#pragma once

#include <boost/json/array.hpp>
#include <string_view>

#include "halvora/observations/contacts.hpp"

namespace halvora {

// The contacts whose lower-cased name contains `q` (lower-cased, blanks
// trimmed), in alphabetical order, each {"name": title case, "phones": up
// to two numbers, "emails": [], "goals": []}. An empty `q` finds nothing;
// `q` of blanks only matches every name. The list stops once it holds
// `limit` entries, so a limit of 0 or less still gives one.
boost::json::array search_contacts(ContactIndex& contacts, std::string_view q, long long limit);

}  // namespace halvora
