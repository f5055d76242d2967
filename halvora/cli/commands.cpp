#include "halvora/cli/commands.hpp"

#include <algorithm>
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
#include "halvora/agent/monitor_hooks.hpp"
#include "halvora/app/process_services.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/cli/monitor_sources.hpp"
#include "halvora/cli/reports.hpp"
#include "halvora/cli/single_instance.hpp"
#include "halvora/cli/status.hpp"
#include "halvora/core/config.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/mcp/mcp_server.hpp"
#include "halvora/meetings/meeting_coordinator.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/protocol_stdio.hpp"
#include "halvora/upkeep/monitor_links.hpp"
#include "halvora/web/web_server.hpp"

namespace halvora {
namespace {

constexpr const char* kDescription =
    "Halvora \xe2\x80\x94 a personal AI agent that observes your digital life and maintains a "
    "living wiki about the people and projects that matter to you.";

// What every command is run with.
struct Context {
  const Config& config;
  Clock& clock;
};

using Runner = std::function<int(Context&)>;

// One subcommand: its name, its help text, and `define`, which adds the
// command's own options to its parser and returns the function that runs
// the command with the values parsed into them.
struct Command {
  const char* name;
  const char* help;
  std::function<Runner(CLI::App&)> define;
};

// Until a command's work is part of this build it says so plainly instead
// of pretending to have run.
int not_available(const char* name) {
  std::cerr << "halvora " << name << ": not available yet in this build\n";
  return 1;
}

std::function<Runner(CLI::App&)> without_options(Runner run) {
  return [run = std::move(run)](CLI::App&) { return run; };
}

int run_monitor(Context& ctx) {
  auto instance = SingleInstance::acquire(ctx.config.HALVORA_HOME, "monitor", ctx.clock);
  std::cout << "Monitor running. Press Ctrl+C to stop." << std::endl;
  ProcessServices services(ctx.config, Seams{.clock = &ctx.clock});
  const MonitorSources sources(services);
  Observer observer(ctx.config, sources.table(), services.contacts());
  auto hooks = std::make_shared<MonitorHooks>(*upkeep_hooks(services));
  hooks->meeting_poll_loop =
      make_meeting_poll_loop(ctx.config, services.runner(), services.clock());
  AgentLoop loop(services, observer, LoopOptions{.hooks = hooks, .sleeper = {}, .stop_on_signals = true});
  if (const Status ended = loop.run(); !ended) {
    // The loop cannot be destroyed while a worker still runs work that
    // ignored the stop: end the process now, pid file first.
    get_logger("halvora.cli")->error("Monitor stopped with work left behind: {}", ended.message());
    instance.reset();
    std::_Exit(1);
  }
  return 0;
}

int run_mcp(Context& ctx) {
  // Standard output is the protocol's from here on; nothing else may reach
  // it, whatever writes there.
  Result<ProtocolStdio> stdio = ProtocolStdio::open();
  if (!stdio) {
    get_logger("halvora.cli")->error("mcp: {}", stdio.error().message);
    return 1;
  }
  ProcessServices services(ctx.config, Seams{.clock = &ctx.clock});
  if (const Status served = serve_mcp(services, stdio.value()); !served) {
    // The call still running uses the services: end without destroying them.
    get_logger("halvora.cli")->warn("MCP server ended with {}", served.message());
    std::_Exit(0);
  }
  return 0;
}

Runner define_web(CLI::App& sub) {
  auto port = std::make_shared<int>(kDefaultWebPort);
  sub.add_option("--port", *port, "Port to listen on")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  return [port](Context& ctx) {
    auto instance = SingleInstance::acquire(ctx.config.HALVORA_HOME, "web", ctx.clock);
    ProcessServices services(ctx.config, Seams{.clock = &ctx.clock});
    return run_web(services, static_cast<unsigned short>(*port), std::cout);
  };
}

Runner define_linkify(CLI::App& sub) {
  auto dry_run = std::make_shared<bool>(false);
  sub.add_flag("--dry-run", *dry_run, "Report what would change without writing");
  return [dry_run](Context& ctx) {
    print_linkify(std::cout, linkify_wiki(ctx.config.WIKI_DIR, *dry_run, ctx.config.USER_SLUG),
                  *dry_run);
    return 0;
  };
}

Runner define_onboard(CLI::App& sub) {
  struct Options {
    int days = 30;
    bool force = false;
    std::string only;
  };
  auto options = std::make_shared<Options>();
  sub.add_option("--days", options->days,
                 "How many days of history to ingest per source (default: 30)")
      ->check(CLI::PositiveNumber);
  sub.add_flag("--force", options->force,
               "Re-run onboarding steps even if the marker says they're done");
  sub.add_option("--only", options->only, "Run only one step instead of all pending steps")
      ->check(CLI::IsMember({"email", "imessage", "whatsapp", "calendar", "meet"}));
  return [options](Context&) { return not_available("onboard"); };
}

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"configure",
       "Interactive first-run setup \xe2\x80\x94 store API key in keychain, create self-page",
       without_options([](Context&) { return not_available("configure"); })},
      {"health", "Run all startup checks and print current configuration state",
       without_options([](Context&) { return not_available("health"); })},
      {"monitor", "Run the headless observe/integrate/reflect loop", without_options(run_monitor)},
      {"mcp",
       "Start the MCP server (stdio transport) \xe2\x80\x94 connects to Claude Desktop/Code",
       without_options(run_mcp)},
      {"status", "Print liveness summary", without_options([](Context& ctx) {
         print_status(std::cout, ctx.config, ctx.clock);
         return 0;
       })},
      {"web", "starts the HTTP backend for the popover", define_web},
      {"linkify", "Sweep the wiki and wrap unlinked entity mentions in [[slug]] syntax",
       define_linkify},
      {"onboard",
       "One-time wiki bootstrap from historical context (sent email, iMessage, WhatsApp)",
       define_onboard},
  };
  return table;
}

}  // namespace

int run_cli(int argc, char** argv) {
  reload_time_zone();
  const Config config = load_config();

  CLI::App app(kDescription, "halvora");
  app.require_subcommand(0, 1);
  struct Parsed {
    CLI::App* sub;
    const Command* command;
    Runner run;
  };
  std::vector<Parsed> subcommands;
  for (const Command& command : command_table()) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    subcommands.push_back(Parsed{sub, &command, command.define(*sub)});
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

  const auto chosen = std::find_if(subcommands.begin(), subcommands.end(), [](const Parsed& p) {
    return p.sub->parsed();
  });
  // No subcommand: monitor.
  const Parsed& command =
      chosen != subcommands.end()
          ? *chosen
          : *std::find_if(subcommands.begin(), subcommands.end(), [](const Parsed& p) {
              return std::string_view(p.command->name) == "monitor";
            });

  Context ctx{config, system_clock()};
  const char* name = command.command->name;
  try {
    return command.run(ctx);
  } catch (const std::exception& e) {
    get_logger("halvora.cli")->error("{} failed: {}", name, e.what());
    std::cerr << "halvora " << name << ": " << scrub_secrets(e.what()) << '\n';
    return 1;
  }
}

}  // namespace halvora
