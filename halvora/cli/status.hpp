// `halvora status`: where the state lives and whether signals still arrive.
#pragma once

#include <ostream>

#include "halvora/core/config.hpp"
#include "halvora/platform/clock.hpp"

namespace halvora {

// Prints the state folder, the newest readable record of the observation
// log (only its last 20 lines are looked at) and RUNNING when that record is
// under two minutes old, else STALE.
void print_status(std::ostream& out, const Config& config, const Clock& clock);

}  // namespace halvora
