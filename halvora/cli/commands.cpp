#include "halvora/cli/commands.hpp"

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "halvora/agent/agent_loop.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/cli/monitor_sources.hpp"
#include "halvora/cli/single_instance.hpp"
#include "halvora/cli/status.hpp"
#include "halvora/core/config.hpp"
#include "halvora/core/keychain.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/secret_store.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/wiki_env.hpp"

namespace halvora {
namespace {

constexpr const char* kDescription =
    "Halvora \xe2\x80\x94 a personal AI agent that observes your digital life and maintains a "
    "living wiki about the people and projects that matter to you.";

// Option values of the subcommands that take some.
struct Options {
  int port = 5055;
  bool dry_run = false;
  int days = 30;
  bool force = false;
  std::string only;
};

struct Context {
  const Config& config;
  const Options& options;
  Clock& clock;
};

// Until a command's work is part of this build it says so plainly instead
// of pretending to have run.
int not_available(const char* name) {
  std::cerr << "halvora " << name << ": not available yet in this build\n";
  return 1;
}

int run_monitor(Context& ctx) {
  auto instance = SingleInstance::acquire(ctx.config.HALVORA_HOME, "monitor", ctx.clock);
  std::cout << "Monitor running. Press Ctrl+C to stop." << std::endl;
  ProcessRunner& runner = system_process_runner();
  const std::unique_ptr<Keychain> keychain = make_platform_keychain(runner);
  SecretStore secrets(*keychain);
  ContactIndex contacts(ctx.config.user_home);
  GeminiClient gemini(ctx.config, secrets, ctx.clock,
                      [&contacts] { return contacts.get_contacts_summary(); });
  const MonitorSources sources(MonitorSourceEnv{
      .config = ctx.config,
      .runner = runner,
      .clock = ctx.clock,
      .contacts = contacts,
      .user_name = [&config = ctx.config] {
        return load_user(config.WIKI_DIR, config.USER_SLUG).name;
      }});
  Observer observer(ctx.config, sources.table(), contacts);
  AgentLoop loop(gemini, observer,
                 AgentLoopEnv{.config = ctx.config,
                              .wiki = WikiEnv{ctx.config.WIKI_DIR, ctx.config.user_home,
                                              ctx.clock, runner, ctx.config.USER_SLUG},
                              .contacts = contacts,
                              .hooks = nullptr,
                              .sleeper = {},
                              .stop_on_signals = true});
  if (const Status ended = loop.run(); !ended) {
    // The loop cannot be destroyed while a worker still runs work that
    // ignored the stop: end the process now, pid file first.
    get_logger("halvora.cli")->error("Monitor stopped with work left behind: {}", ended.message());
    instance.reset();
    std::_Exit(1);
  }
  return 0;
}

int run_web(Context& ctx) {
  auto instance = SingleInstance::acquire(ctx.config.HALVORA_HOME, "web", ctx.clock);
  return not_available("web");
}

int run_status(Context& ctx) {
  print_status(std::cout, ctx.config, ctx.clock);
  return 0;
}

struct Command {
  const char* name;
  const char* help;
  std::function<int(Context&)> run;
};

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"configure",
       "Interactive first-run setup \xe2\x80\x94 store API key in keychain, create self-page",
       [](Context&) { return not_available("configure"); }},
      {"health", "Run all startup checks and print current configuration state",
       [](Context&) { return not_available("health"); }},
      {"monitor", "Run the headless observe/integrate/reflect loop", run_monitor},
      {"mcp",
       "Start the MCP server (stdio transport) \xe2\x80\x94 connects to Claude Desktop/Code",
       [](Context&) { return not_available("mcp"); }},
      {"status", "Print liveness summary", run_status},
      {"web", "starts the HTTP backend for the popover", run_web},
      {"linkify", "Sweep the wiki and wrap unlinked entity mentions in [[slug]] syntax",
       [](Context&) { return not_available("linkify"); }},
      {"onboard",
       "One-time wiki bootstrap from historical context (sent email, iMessage, WhatsApp)",
       [](Context&) { return not_available("onboard"); }},
  };
  return table;
}

void add_options(CLI::App& sub, std::string_view name, Options& options) {
  if (name == "web") {
    sub.add_option("--port", options.port, "Port to listen on")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
  } else if (name == "linkify") {
    sub.add_flag("--dry-run", options.dry_run, "Report what would change without writing");
  } else if (name == "onboard") {
    sub.add_option("--days", options.days,
                   "How many days of history to ingest per source (default: 30)")
        ->check(CLI::PositiveNumber);
    sub.add_flag("--force", options.force,
                 "Re-run onboarding steps even if the marker says they're done");
    sub.add_option("--only", options.only, "Run only one step instead of all pending steps")
        ->check(CLI::IsMember({"email", "imessage", "whatsapp", "calendar", "meet"}));
  }
}

}  // namespace

int run_cli(int argc, char** argv) {
  reload_time_zone();
  const Config config = load_config();

  Options options;
  CLI::App app(kDescription, "halvora");
  app.require_subcommand(0, 1);
  std::vector<std::pair<CLI::App*, const Command*>> subcommands;
  for (const Command& command : command_table()) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    add_options(*sub, command.name, options);
    subcommands.emplace_back(sub, &command);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help requests end normally; every other parse failure is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    setup_logging(config.HALVORA_HOME);
  } catch (const std::system_error& e) {
    std::cerr << "halvora: " << e.what() << '\n';
    return 1;
  }
  auto log = get_logger("halvora.config");
  for (const std::string& warning : config.warnings) log->warn(warning);

  const Command* chosen = nullptr;
  for (const auto& [sub, command] : subcommands) {
    if (sub->parsed()) chosen = command;
  }
  if (chosen == nullptr) {  // no subcommand: monitor
    for (const Command& command : command_table()) {
      if (std::string_view(command.name) == "monitor") chosen = &command;
    }
  }

  Context ctx{config, options, system_clock()};
  try {
    return chosen->run(ctx);
  } catch (const std::exception& e) {
    get_logger("halvora.cli")->error("{} failed: {}", chosen->name, e.what());
    std::cerr << "halvora " << chosen->name << ": " << scrub_secrets(e.what()) << '\n';
    return 1;
  }
}

}  // namespace halvora
