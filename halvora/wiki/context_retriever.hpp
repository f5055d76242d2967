// The wiki context for one integration cycle: the catalog, the full text of
// at most six people or project pages that keyword and vector searches find
// relevant to the observations, and the names of the pages left out. Messages
// the user sent weigh more at every step. Logger "halvora.wiki.context".
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/core/env.hpp"

namespace halvora {

// Short entity-like tokens for keyword search, as written: proper nouns,
// domain stems and e-mail parts, outbound observations first, without stop
// words, the user's own names or repeats (compared in lower case); at most
// 10. `user_first_name` and `user_name` come from the identity profile.
std::vector<std::string> entity_tokens(const std::vector<boost::json::object>& observations,
                                       std::string_view user_first_name,
                                       std::string_view user_name);

// The prose query for vector search, at most 400 characters; empty when no
// observation has 20 characters of text. Outbound pieces come twice, ahead
// of the inbound ones.
std::string vector_query(const std::vector<boost::json::object>& observations,
                         std::string_view user_first_name);

// The text for the integration prompt's wiki field. `observations` are
// records in map form; the self-page is the one the user_slug setting names. A failing
// or missing search tool only narrows the context to the catalog; any other
// failure (std::exception) reaches the caller, which falls back to the whole
// wiki. Search results can only name pages found by listing people/ and
// projects/, so no result reaches a file outside those folders. With no
// people or project page at all, returns the whole-wiki rendering.
std::string build_analysis_context(const Env& env,
                                   const std::vector<boost::json::object>& observations);

}  // namespace halvora
