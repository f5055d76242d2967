// The text of one integration call's batch, and which batch a record
// belongs to.
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace halvora {

// The batch text of one integration call: "[timestamp] [source] sender:
// text" per record (text cut to 400 characters); beyond 200 records only the
// last 200, after a line saying how many older ones were left out.
std::string format_signals(const std::vector<boost::json::object>& records);

// Whether a record belongs to the "messages" batch (chat, email, iMessage,
// WhatsApp) rather than the "context" batch.
bool is_message_record(const boost::json::object& record);

}  // namespace halvora
