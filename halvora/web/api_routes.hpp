// The routes of this build: status, contact search and the chat history.
// Every handler blocks (files, the contact index) and runs on a worker.
#pragma once

#include "halvora/app/process_services.hpp"
#include "halvora/web/conversation_store.hpp"
#include "halvora/web/route_table.hpp"

namespace halvora {

// `services` and `conversation` must outlive the table.
void add_api_routes(RouteTable& routes, ProcessServices& services,
                    const ConversationStore& conversation);

}  // namespace halvora
