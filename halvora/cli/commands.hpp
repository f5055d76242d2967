// The `halvora` command line: one table of subcommands, their options and
// help texts, and the steps every command starts with (settings, logging,
// the state folder).
#pragma once

namespace halvora {

// Runs one invocation and returns the process's exit status: 0 on success,
// 1 on a failed command, 2 on a usage error.
int run_cli(int argc, char** argv);

}  // namespace halvora
