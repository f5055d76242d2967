// The process log: halvora.log in the state folder plus standard error,
// never standard output (under `mcp`, standard output carries the protocol).
//
// Line form: "2026-04-05 09:30:00,123 halvora.agent.loop INFO message", local
// time with milliseconds, the dotted unit name, the level name. Every process
// appends to the same file; each line reaches it in one write, so lines of
// different processes interleave but never mix.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace halvora {

// Opens halvora.log for appending, creating the folder as needed, and sends
// every logger's lines there and to standard error from now on. Throws
// std::system_error carrying the platform's message when the folder cannot
// be created or the file cannot be opened.
void setup_logging(const std::filesystem::path& halvora_home);

// The logger for a unit, e.g. get_logger("halvora.config"). Before
// setup_logging (in tests) lines go only to sinks added with add_log_sink.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

// Adds a destination, with the process log's line form and level (tests
// capture lines this way). Thread-safe.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace halvora
