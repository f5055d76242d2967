// The meeting routes: GET /api/meeting/prompt (the monitor's offer to
// record), POST /api/meeting/start (the session directory for the recorder,
// and the rolling transcription), POST /api/meeting/unlink, POST
// /api/meeting/stop (the whole after-stop pipeline, answered with its
// result) and GET /api/meeting/status. Every handler runs on a worker; the
// rolling transcription has a thread of its own, so a long transcription
// holds no other request. Logger "halvora.meeting".
#pragma once

#include "halvora/app/process_services.hpp"
#include "halvora/web/route_table.hpp"

namespace halvora {

// `services` must outlive the table; the session's state lives with it.
void add_meeting_routes(RouteTable& routes, ProcessServices& services);

}  // namespace halvora
