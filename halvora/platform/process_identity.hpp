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

// The short name the system gives a running process (at most 15 bytes on
// Linux, from /proc/<pid>/comm); nullopt when there is no such process.
// The name is the process's own choice: treat it as outside text.
std::optional<std::string> process_name(int pid);

// Whether a process with this identifier exists (possibly another user's).
bool process_exists(int pid);

enum class SignalResult { kSent, kNoProcess, kNotPermitted };

SignalResult send_signal(int pid, int signal_number);

}  // namespace halvora
