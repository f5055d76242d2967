// POST /api/chat: one chat exchange streamed as events. The preparation
// runs as the route's handler on a worker (a failure there answers 500
// before any event); the model conversation and the bookkeeping then run
// on a worker as the stream's producer.
#pragma once

#include "halvora/app/process_services.hpp"
#include "halvora/platform/cancel.hpp"
#include "halvora/web/conversation_store.hpp"
#include "halvora/web/route_table.hpp"

namespace halvora {

// `services`, `conversation` and `cancelled` must outlive the table; once
// `cancelled` is set, the exchanges' model calls end early.
void add_chat_route(RouteTable& routes, ProcessServices& services, ConversationStore& conversation,
                    const CancelToken& cancelled);

}  // namespace halvora
