// The routes that record audio: meetings and voice notes.
#pragma once

#include "halvora/app/process_services.hpp"
#include "halvora/web/conversation_store.hpp"
#include "halvora/web/meeting_routes.hpp"
#include "halvora/web/route_table.hpp"
#include "halvora/web/voice_notes.hpp"

namespace halvora {

inline void add_recording_routes(RouteTable& routes, ProcessServices& services,
                                 ConversationStore& conversation) {
  add_meeting_routes(routes, services);
  add_voice_note_routes(routes, services, conversation);
}

}  // namespace halvora
