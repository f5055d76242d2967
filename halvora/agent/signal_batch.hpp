// The text of one integration call's batch (which batch a record belongs
// to is the observation layer's is_message_record).
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace halvora {

// The batch text of one integration call: "[timestamp] [source] sender:
// text" per record (text cut to 400 characters); beyond 200 records only the
// last 200, after a line saying how many older ones were left out.
std::string format_signals(const std::vector<boost::json::object>& records);

}  // namespace halvora
