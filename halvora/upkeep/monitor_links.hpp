// The monitor's links to the wiki's upkeep: the reflection pass (with the
// address book it enriches from, read once for the monitor's life), goal
// actions and the goals file. The hooks are blocking and run on the
// monitor's worker threads, so a pass of several minutes never holds up
// collection on the event loop.
#pragma once

#include <memory>

#include "halvora/upkeep/reflection.hpp"

namespace halvora {

class ProcessServices;
struct MonitorHooks;

// `services` must outlive the hooks.
std::shared_ptr<const MonitorHooks> upkeep_hooks(ProcessServices& services,
                                                 ReflectionOptions options = {});

}  // namespace halvora
