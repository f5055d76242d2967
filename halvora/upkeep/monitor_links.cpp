#include "halvora/upkeep/monitor_links.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "halvora/agent/monitor_hooks.hpp"
#include "halvora/app/process_services.hpp"
#include "halvora/base/json.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/upkeep/goal_actions.hpp"
#include "halvora/upkeep/goals_file.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

struct Upkeep {
  Upkeep(ProcessServices& services, ReflectionOptions options)
      : book(services.config().user_home),
        pass({services.env(), services.gemini(), services.contacts(), book, services.secrets()},
             std::move(options)) {}
  AddressBook book;
  ReflectionPass pass;
};

ReflectionOutcome outcome_of(const json::object& result) {
  ReflectionOutcome outcome;
  const json::value* error = result.if_contains("error");
  outcome.error = error != nullptr && error->is_bool() && error->get_bool();
  outcome.skipped = text_field(result, "skipped");
  if (const json::value* updates = result.if_contains("wiki_updates");
      updates != nullptr && updates->is_array()) {
    outcome.wiki_updates = updates->get_array().size();
  }
  outcome.thoughts_chars = count_code_points(text_field(result, "thoughts"));
  return outcome;
}

}  // namespace

std::shared_ptr<const MonitorHooks> upkeep_hooks(ProcessServices& services,
                                                 ReflectionOptions options) {
  auto upkeep = std::make_shared<Upkeep>(services, options);
  auto hooks = std::make_shared<MonitorHooks>();
  hooks->should_run_reflection = [upkeep](const CancelToken&) { return upkeep->pass.should_run(); };
  hooks->run_reflection = [upkeep](const CancelToken& stop) {
    return outcome_of(upkeep->pass.run(&stop));
  };
  const Env& env = services.env();
  hooks->execute_goal_actions = [&env, actions = options.actions](const json::array& list,
                                                                  const CancelToken&) {
    return execute_all(env, list, actions);
  };
  hooks->apply_tasks_update = [&env](const json::object& update, const CancelToken&) {
    return apply_tasks_update(env.config.WIKI_DIR, env.clock, update);
  };
  return hooks;
}

}  // namespace halvora
