// `halvora mcp`: the MCP server over standard input and output, for one
// client that started this process. The calling thread reads the client's
// bytes and splits them into messages; one worker thread answers them in
// order, one at a time, and is the only writer of standard output. Reading
// goes on while a tool runs, so end of input is seen at once: the messages
// already received are still answered for a short grace, then the children
// still running are cancelled and the server ends, whatever a call in
// flight is doing. Logger "halvora.mcp.server".
#pragma once

#include "halvora/app/process_services.hpp"
#include "halvora/base/result.hpp"
#include "halvora/platform/protocol_stdio.hpp"

namespace halvora {

// Serves until end of input. A failure means a call was still running past
// the grace (stuck on something that ignores cancellation); the caller must
// then end the process without running destructors, since that call still
// uses `services`.
Status serve_mcp(ProcessServices& services, ProtocolStdio& stdio);

}  // namespace halvora
