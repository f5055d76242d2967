// Looking at other processes: what they run, and signalling them. The only
// place that knows how each platform exposes another process's arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvora {

// The argument vector of a running process (argv[0] first); nullopt when no
// such process exists, it has already ended, or it may not be inspected.
std::optional<std::vector<std::string>> process_arguments(int pid);

// Whether a process with this identifier exists (possibly another user's).
bool process_exists(int pid);

enum class SignalResult { kSent, kNoProcess, kNotPermitted };

SignalResult send_signal(int pid, int signal_number);

}  // namespace halvora
