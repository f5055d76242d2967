#include "halvora/cli/monitor_sources.hpp"

#include <utility>

#include "halvora/observations/sources/browser_history.hpp"

namespace halvora {

MonitorSources::MonitorSources(const MonitorSourceEnv& env) {
  // Sources are registered in the order the Observer polls them.
  add(std::make_unique<BrowserHistorySource>(env.config.user_home, env.clock));
  if (probe_) table_.set_active_app_probe(*probe_);
}

MonitorSources::~MonitorSources() = default;

void MonitorSources::add(std::unique_ptr<ObservationSource> source) {
  table_.add(*source);
  owned_.push_back(std::move(source));
}

}  // namespace halvora
